// The Localization component of PoseFinderComp: owns the localizer's data ports, its
// map-service consumer, its configuration parameters and its life cycle.
//
// At activation it waits for a first odometry pose, fetches the global map from the
// map service, builds the initial particle set and the engine around a fresh input
// buffer. Every execution drains the ports into the buffer (mm, rad, shifted laser
// degrees) and, when a new pose and a new laser scan are both buffered, runs one
// engine cycle and writes the estimate in metres and radians. Deactivation prints
// the run-time statistics and tears the engine down.
//
// Threads: every callback and handler runs on the component's execution-context
// thread; port buffers are filled by ORB threads behind the framework's in-ports.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "BasicDataType.hh"
#include "LaserRangeSensorData.hh"
#include "Movo.hh"
#include "StereoCameraService.hh"
#include "Tesk2.hh"
#include "engine/initial_particles.h"
#include "input/laser_scan.h"
#include "rtm/rtm.h"

class SLAMinput;
class LocalizationEngine;
class TimeStatistics;

class Localization : public RTC::DataFlowComponentBase {
 public:
  explicit Localization(RTC::Manager* manager);
  ~Localization() override;

  RTC::ReturnCode_t onInitialize() override;
  // Fails (the component goes to its error state) when Particle is below 1, when
  // the map's cell size is not 0.1 m, when no initial particle set can be built, when
  // a call to the map service fails, or when the wait is called off by shutdown.
  RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onDeactivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;

  // Input handlers: each drains its port(s), converts the newest sample and stores
  // it in the input buffer; true if something new was stored. A sample that does
  // not convert is dropped with one line on the error stream.
  bool readRobotPose();
  bool readLaserScan();
  // Only when both "Image" and "StereoData" hold new samples; otherwise neither
  // port is read. The image and the grid are stored together or not at all.
  bool readStereoAndImage();
  // The engine's estimate to "EstimatedPose" and "PosePair".
  void writeEstimatedPose();
  // The filter's quality to "LocalizationQuality", with the time stamp of the last
  // "EstimatedPose": data = {quality, covariance xx, xy, yy (m^2), heading variance
  // (rad^2), state}. quality is the share of the last update's scan end points within
  // 0.2 m of a map wall at the estimate (0..1; -1 when the profile does not measure it);
  // state 0 tracking, 1 lost, 2 searching (classic: always 0); the covariance is the
  // weighted spread of the particles around the estimate.
  void writeQuality();
  // What a viewer draws of this cycle to "LocalizationView" (Movo::TimedLocalizationView),
  // only while the port has a connection: the estimate with the covariance and state
  // just written to "LocalizationQuality", an even subsample of at most
  // kViewParticlesMax particles, the scan end points at the estimate, and the cycle's
  // engine time (ms).
  void writeView(double cycleTimeMs);

  // Waits for the map service and the map, then builds the initial particle set of
  // Particle particles. Nothing (after a message) when the activation must fail.
  // wholeMap: fetch the whole map (the profile's parts read all of it); otherwise only
  // the part the world grid holds.
  // Messages (why it failed) go to err.
  std::optional<InitialParticleSet> createInitialParticles(bool wholeMap, std::ostream& err);

  // Read access for tests and tools; null outside an activation.
  const SLAMinput* input() const { return m_input.get(); }
  const LocalizationEngine* engine() const { return m_engine.get(); }
  const TimeStatistics* statistics() const { return m_statistics.get(); }
  // Ends waits inside onActivated early (also ended by program shutdown).
  void cancelWaits() { m_cancelWaits = true; }

 protected:
  // True when a wait inside onActivated must end: the program or the component is
  // shutting down, or cancelWaits was called.
  bool waitCancelled();

  // Members are protected so that tests can drive the ports and parameters of a
  // component that runs without an execution context.

  // Bound port variables and their ports, in registration order.
  SensorRTC::LaserRangeSensor::idl::TimedMeasuredData m_rangeData;
  RTC::InPort<SensorRTC::LaserRangeSensor::idl::TimedMeasuredData> m_rangeDataIn;
  Tesk::TimedPose2D m_robotPose;
  RTC::InPort<Tesk::TimedPose2D> m_robotPoseIn;
  Vantra::TimedImageData m_image;
  RTC::InPort<Vantra::TimedImageData> m_imageIn;
  Vantra::TimedStereoData m_stereoData;
  RTC::InPort<Vantra::TimedStereoData> m_stereoDataIn;
  Tesk::TimedPose2D m_estimatedPose;
  RTC::OutPort<Tesk::TimedPose2D> m_estimatedPoseOut;
  Movo::TimedEstimatedPose2D m_posePair;
  RTC::OutPort<Movo::TimedEstimatedPose2D> m_posePairOut;
  RTC::TimedDoubleSeq m_quality;
  RTC::OutPort<RTC::TimedDoubleSeq> m_qualityOut;
  Movo::TimedLocalizationView m_view;
  RTC::OutPort<Movo::TimedLocalizationView> m_viewOut;
  RTC::CorbaPort m_mapServicePort;
  RTC::CorbaConsumer<Movo::AbsoluteMapService> m_mapService;

  // The last odometry sample that was stored in the buffer (a dropped sample never
  // reaches the estimate's records).
  Tesk::TimedPose2D m_lastRobotPose;
  // The last laser scan stored in the buffer (for "LocalizationView"), and the cycles
  // of this activation.
  LaserScan m_lastScan;
  unsigned long m_cycles = 0;

  // Configuration parameters, read at activation.
  int m_particle = 100;
  int m_debugWindow = 0;
  int m_useInitPose = 0;
  double m_initX = 0.0;        // m
  double m_initY = 0.0;        // m
  double m_initHeading = 0.0;  // rad
  // Worker threads for the particle updates: 0 all hardware threads, 1 on the
  // execution context's thread. Estimates do not depend on it.
  int m_threads = 0;
  // The filter's parts: "classic" (default) or "robust"; the robust parts read the
  // parameters of robustParameterList (engine/models/filter_profile.h), bound here
  // by their names.
  std::string m_profile = "classic";
  std::map<std::string, std::string> m_profileValues;
  // Random source: 0 seeds it from the clock at the first noisy prediction; any
  // other value seeds it with that value at every activation (a repeatable run).
  int m_seed = 0;
  // The map the initial set was built from, kept until the engine has it.
  std::optional<FloatMap> m_globalMap;

  // Owned for one activation; the engine refers to the buffer, so it is declared
  // after it (destroyed first).
  std::unique_ptr<SLAMinput> m_input;
  std::unique_ptr<LocalizationEngine> m_engine;
  std::unique_ptr<TimeStatistics> m_statistics;

  std::atomic<bool> m_cancelWaits{false};
};

extern "C" {
// Registers the Localization factory with the manager.
void LocalizationInit(RTC::Manager* manager);
}
