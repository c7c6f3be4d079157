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
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "BasicDataType.hh"
#include "ExtendedDataTypes.hh"
#include "InterfaceDataTypes.hh"
#include "LaserRangeSensorData.hh"
#include "MobileRobot.hh"
#include "Movo.hh"
#include "StereoCameraService.hh"
#include "Tesk2.hh"
#include "engine/initial_particles.h"
#include "input/laser_mount.h"
#include "input/laser_scan.h"
#include "localizer/community_map.h"
#include "rtm/rtm.h"

class SLAMinput;
namespace movo::engine {
class LocalizationEngine;
}  // namespace movo::engine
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
  //
  // Odometry comes from "RobotPose" or "odometry", scans from "RangeData" or "range",
  // one port of each pair per activation: the specified port ("RobotPose",
  // "RangeData") when it is connected at activation, otherwise the other one when it
  // is connected, otherwise the first of the two to deliver. Samples on the other
  // port of a pair are dropped (said once per activation). Odometry is moved to the
  // laser's pose on the robot (laserMount) before it is stored.
  bool readRobotPose();
  bool readLaserScan();
  // Only when both "Image" and "StereoData" hold new samples; otherwise neither
  // port is read. The image and the grid are stored together or not at all.
  bool readStereoAndImage();
  // Whether the buffer holds a scan and the pose to run a cycle on, choosing that pose.
  // Once a scan and a pose with the same non-zero time stamp were seen in an activation,
  // the source stamps both with its frame's time, and a scan runs only with the pose of
  // its own stamp, among the poses read since the last cycle (the newest pose may
  // belong to a later frame whose scan is still on its way: the connections' senders
  // may deliver a frame's samples in any order when the localizer is slow to take
  // them); it waits up to kPoseWaitMs for that pose while no later pose has come, and
  // otherwise runs with the newest. Once camera data has come, a frame also waits so
  // for its own camera data (until one such wait ends without it: a camera on another
  // clock); camera data of another stamp is kept out of the cycle (an older image is
  // dropped, a newer one waits for its frame). Sources that
  // stamp by their own clocks, or not at all, pair the newest new pose with a new scan.
  bool pairScanWithPose();
  // Keeps a pose read behind a newer one in the same drain for pairing (not the buffer's).
  void rememberPose(const RTC::Time& stamp, const RTC::Pose2D& data);
  // The engine's estimate to "EstimatedPose" and "PosePair" (map frame) and to
  // "estimatedPose" (the map's world frame), each moved back from the laser to the
  // robot's centre.
  void writeEstimatedPose();
  // The filter's quality to "LocalizationQuality", with the time stamp of the last
  // "EstimatedPose": data = {quality, covariance xx, xy, yy (m^2), heading variance
  // (rad^2), state}. quality is the share of the last update's scan end points within
  // 0.2 m of a map wall at the estimate (0..1; -1 when the profile does not measure it);
  // state 0 tracking, 1 lost, 2 searching (classic: always 0), 3 stale input (see
  // writeStaleInput); the covariance is the weighted spread of the particles around the
  // estimate.
  void writeQuality();
  // While no cycle ran for stale_input_s seconds (no new odometry and scan: a sensor
  // link cut, a sensor stopped), once per stale_input_s: the last quality record again
  // with state 3, still stamped with the last estimate's time (all zero and quality -1
  // before the first cycle). Said once on the error stream when the input goes stale
  // and once when it comes back.
  void writeStaleInput();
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
  std::optional<movo::engine::InitialParticleSet> createInitialParticles(bool wholeMap,
                                                                         std::ostream& err);

  // Where the laser sits on the robot in this activation (metres, radians).
  const LaserMount& laserMount() const { return m_laserMount; }
  // Where the map's frame lies in the world (identity for the specified map service).
  const MapPlacement& mapPlacement() const { return m_mapPlacement; }

  // Read access for tests and tools; null outside an activation.
  const SLAMinput* input() const { return m_input.get(); }
  const movo::engine::LocalizationEngine* engine() const { return m_engine.get(); }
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
  // The OpenRTM mobile-robot components' ports: laser, odometry, estimate in the
  // world frame, and their map service.
  RTC::RangeData m_range;
  RTC::InPort<RTC::RangeData> m_rangeIn;
  RTC::TimedPose2D m_odometry;
  RTC::InPort<RTC::TimedPose2D> m_odometryIn;
  RTC::TimedPose2D m_worldPose;
  RTC::OutPort<RTC::TimedPose2D> m_worldPoseOut;
  RTC::CorbaPort m_ogMapServerPort;
  RTC::CorbaConsumer<RTC::OGMapServer> m_ogMapServer;

  // Which port of a pair an activation reads (see readRobotPose).
  enum class InputPort { kUndecided, kSpecified, kCommunity };
  InputPort m_poseSource = InputPort::kUndecided;
  InputPort m_scanSource = InputPort::kUndecided;
  bool m_saidPoseDropped = false;
  bool m_saidScanDropped = false;
  InputPort choosePort(std::size_t specifiedConnections, std::size_t communityConnections,
                       const char* specified, const char* community, const char* what);
  // The odometry pose of the last stored sample (m, m, rad), before the laser mount.
  PoseMm m_lastOdometryMm;
  // Sets the laser mount; the pose waiting in the buffer is moved to the new mount.
  void setLaserMount(const LaserMount& mount);
  LaserMount m_laserMount;
  MapPlacement m_mapPlacement;
  bool m_saidGeometry = false;

  // The last odometry sample that was stored in the buffer (a dropped sample never
  // reaches the estimate's records).
  Tesk::TimedPose2D m_lastRobotPose;
  // The odometry sample and the scan the last cycle of this activation ran on (time
  // stamps; the pose in m, m, rad). A later pose with the same non-zero stamp and the
  // same values is a copy (a source sending a frame again, as a lockstep source does
  // until its first frame is answered). A copy met by a newer scan is an old pose paired
  // with the next frame's scan: no cycle runs on it (the scan waits for its own pose,
  // which would otherwise find the scan used and get no cycle). A copy of the whole
  // frame, scan and pose (sent again because its answer was lost, or a late copy of a
  // frame sent until it was answered), runs no cycle: answerRepeatedFrame writes the
  // last cycle's estimate again (same stamp), so the source gets an answer and the
  // filter's state does not depend on how many copies came.
  bool repeatsLastCycle(const RTC::Time& stamp, const PoseMm& odometryMm) const;
  bool answerRepeatedFrame();
  bool m_cycled = false;
  RTC::Time m_cyclePoseTime{};
  RTC::Time m_cycleScanTime{};
  PoseMm m_cycleOdometryMm;
  bool m_poseRepeatsCycle = false;  // the stored pose is a copy of the last cycle's
  RTC::Time m_scanTime{};           // stamp of the stored scan
  // Frame pairing (pairScanWithPose): the poses read and not yet used by a cycle, oldest
  // first (at most kRecentPoses), whether this activation's scans and poses carry the
  // same stamps, the stamps of the buffer's scan and camera data, and camera data of a
  // later frame held back during a cycle.
  struct ReceivedPose {
    Tesk::TimedPose2D record;
    PoseMm odometryMm;
  };
  static constexpr std::size_t kRecentPoses = 64;
  std::deque<ReceivedPose> m_recentPoses;
  bool m_framesStamped = false;
  bool m_cameraWait = true;  // a frame waits for its own camera data (see pairScanWithPose)
  RTC::Time m_cameraTime{};
  uint32_t m_scanReadMs = 0;                    // when the buffer's scan was read
  static constexpr uint32_t kPoseWaitMs = 500;  // longest wait of a scan for its own pose
  // The last laser scan stored in the buffer (for "LocalizationView"), and the cycles
  // of this activation.
  LaserScan m_lastScan;
  unsigned long m_cycles = 0;
  // The end of the last cycle (or of the activation), and of the last stale report.
  std::chrono::steady_clock::time_point m_lastInputTime;
  std::chrono::steady_clock::time_point m_lastStaleReport;
  bool m_inputStale = false;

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
  // Seconds without a cycle after which the input is reported stale (0: never).
  double m_staleInputS = 1.0;
  // The laser's pose on the robot (m, m, rad) when the scans do not carry it.
  double m_laserOffsetX = 0.0;
  double m_laserOffsetY = 0.0;
  double m_laserOffsetYaw = 0.0;
  // The map the initial set was built from, kept until the engine has it.
  std::optional<movo::engine::FloatMap> m_globalMap;

  // Owned for one activation; the engine refers to the buffer, so it is declared
  // after it (destroyed first).
  std::unique_ptr<SLAMinput> m_input;
  std::unique_ptr<movo::engine::LocalizationEngine> m_engine;
  std::unique_ptr<TimeStatistics> m_statistics;

  std::atomic<bool> m_cancelWaits{false};
};

extern "C" {
// Registers the Localization factory with the manager.
void LocalizationInit(RTC::Manager* manager);
}
