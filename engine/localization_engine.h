// The particle filter of the localizer. One processed cycle takes the newest odometry
// pose, laser scan, stereo grid and (when both are new) camera image out of the input
// buffer, then: visual observations, scan grid, prediction, landmark and laser
// updates, weights, resampling, block collection, result display. Lengths in mm,
// angles in rad; laser angles in degrees as the buffer holds them.
//
// Threads: used from one thread. Internally the landmark and laser updates can run
// on several worker threads (setThreadCount), each with its own scan scratch; the
// block store is touched in particle order afterwards, so every estimate, likelihood,
// weight and the block store itself are identical to a single-threaded run.
//
// Parts: the engine runs the cycle and owns the particles, tiles and scratch; what
// the steps do is given by a FilterProfile (engine/models/filter_profile.h): the
// motion model moves the particles, the update policy says whether the cycle weights
// and resamples, the visual and laser models score the camera's observations and the
// scan, the resampler draws, the estimator gives the published pose, an optional
// recovery policy re-seeds. The default
// profile is `classic`.
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/block_store.h"
#include "engine/initial_particles.h"
#include "engine/models/filter_profile.h"
#include "engine/particle.h"
#include "input/pose_mm.h"
#include "input/slam_input.h"
#include "input/stereo_grid.h"
#include "vision/sift_features.h"
#include "vision/visual_observation.h"

namespace movo::engine {

class ScanGrid;
class ParallelRunner;

class LocalizationEngine {
 public:
  // particleCount: N (below 1 is taken as 1, with a message). input: not owned, must
  // outlive the engine. initial: the set built by placeParticles (the engine takes
  // the particles and their tiles); with no particles the engine makes N default
  // particles at (0, 0, 0) with empty maps. When initial has particles, N is their
  // number. Takes the buffered odometry pose as the starting odometry. profile: the
  // filter's parts (classic when not given). messages: where the engine and its parts
  // write their messages (not owned, must outlive the engine; the error stream when
  // not given).
  LocalizationEngine(int particleCount, SLAMinput* input, bool saveFrames, bool showWindow,
                     InitialParticleSet initial = InitialParticleSet(),
                     FilterProfile profile = makeClassicProfile(),
                     std::ostream& messages = std::cerr);
  ~LocalizationEngine();
  LocalizationEngine(const LocalizationEngine&) = delete;
  LocalizationEngine& operator=(const LocalizationEngine&) = delete;

  // One filter cycle; does nothing unless the input holds a new laser scan and a new
  // odometry pose.
  void processCycle();
  // Index of the particle with the largest weight (ties to the lower index; 0 if no
  // weight is above 0).
  int bestParticle() const;
  // The profile's estimate (classic: last path pose of the best particle), world
  // frame, mm and rad.
  PoseMm estimatedPose() const;
  // Hands the global map (the one the initial set was built from) to the parts that
  // need it (laser model, recovery). Call once before the first cycle. From then on the
  // error stream says when the estimate leaves the part of the map the laser model
  // scores against (the map, or its world-grid part for a model that reads only the
  // particles' tiles), or most particles' predicted poses do (the robot drove off it
  // while the laser update holds the estimate at its edge), and when it is back: a
  // pose there is not checked against any map.
  void setGlobalMap(const FloatMap& map);
  // The same with a map the caller no longer needs: its cells are released as soon as
  // the parts hold what they read of them (the laser model's field, which the recovery
  // shares), before the recovery builds its search maps, so the map and the search
  // maps are never held at once.
  void setGlobalMap(FloatMap&& map);
  // Whether the robot is taken to be off that part of the map since the last cycle.
  bool estimateOffMap() const { return offMap_; }
  // Writes the result files of the save folder (not called by the component).
  void saveResults();

  // Worker threads for the landmark and laser updates (1 = on the calling thread;
  // 0 = all hardware threads; at most 256). Results do not depend on it.
  void setThreadCount(int threads);
  int threadCount() const;

  // --- the filter steps of a cycle, public for tests and tools ---
  // predict: the motion model's prediction from previousOdometry to odometry (as an
  // update cycle when called outside processCycle), then previousOdometry = odometry.
  void predict(bool withoutNoise);
  // combined = laser likelihood x the visual model's factor / the largest laser
  // likelihood; the weights are multiplied by it and likelihoodSum is its sum.
  void computeWeights(const std::vector<VisualObservation>& observations);
  // When every particle's laser likelihood is 0 (not a number counts as 0), sets them
  // all to 1; when the largest is above 0 but below the smallest normalised double
  // (a long product of small factors), scales them all by the same power of two so
  // that the largest is in [0.5, 1). Either way the weighting goes on instead of
  // stopping for good; the first time each happens it is said on the error stream.
  // Changes nothing otherwise. Returns true when it changed the likelihoods.
  bool keepLaserLikelihoodsUsable();
  void resample();
  void collectBlocks() { blockStore_.collectBlocks(); }
  // Draws the result view of one cycle into display() (camera and depth tiles when
  // image is not empty, the best particle's map, path and landmarks, every particle's
  // position), shows it when the window is on and writes the frame file when asked.
  void drawResult(int step, const cv::Mat& image, int featureCount,
                  const std::vector<SiftFeature>& features, const std::vector<bool>& distinct,
                  const StereoGrid& stereo, const std::vector<VisualObservation>& observations);

  // --- read access (tests, tools, display) ---
  int particleCount() const { return particleCount_; }
  const std::string& profileName() const { return profile_.name; }
  // Whether the last processed cycle was an update cycle (weighting, resampling).
  bool updatedLastCycle() const { return updatedLastCycle_; }
  // Whether the last update cycle resampled.
  bool resampledLastUpdate() const { return resampledLastUpdate_; }
  // The odometry pose of the last update cycle (the starting odometry before one).
  const PoseMm& odometryAtLastUpdate() const { return odometryAtLastUpdate_; }
  // The recovery part, if the profile has one (null otherwise).
  const RecoveryPolicy* recovery() const { return profile_.recovery.get(); }
  RecoveryPolicy* recovery() { return profile_.recovery.get(); }
  int step() const { return step_; }
  bool firstCycle() const { return firstCycle_; }
  double likelihoodSum() const { return likelihoodSum_; }
  const std::vector<int>& drawIndices() const { return drawIndices_; }
  const PoseMm& odometry() const { return odometry_; }
  const PoseMm& previousOdometry() const { return previousOdometry_; }
  std::vector<Particle>& particles() { return particles_; }
  const std::vector<Particle>& particles() const { return particles_; }
  BlockStore& blockStore() { return blockStore_; }
  const ScanGrid& scanGrid() const { return *scanGrid_; }
  const cv::Mat& display() const { return display_; }

 private:
  void landmarkUpdate(const std::vector<VisualObservation>& observations);
  // The stereo grid is read in place from the input buffer (not copied): the buffer
  // does not change during a cycle.
  bool takeCycleInput(cv::Mat& image, const StereoGrid*& stereo, LaserScan& scan);
  void laserUpdate(const LaserScan& scan);

  // Result display (window, drawing) and saved outputs.
  // The window lives in a process of its own (movo_result_window), so that losing its
  // X display ends that process and not the localizer.
  void createResultWindow();
  void destroyResultWindow();
  void sendToResultWindow();
  // The window process ended or stopped reading: said once, the window is dropped.
  void resultWindowLost(const char* why);
  int windowSocket_ = -1;  // the window process's standard input
  int windowPid_ = -1;

  std::ostream& messages_;  // not owned
  int particleCount_;
  bool firstCycle_ = true;
  int step_ = 1;
  bool showWindow_;
  bool saveFrames_;
  SLAMinput* input_;  // not owned
  BlockStore blockStore_;
  std::vector<std::unique_ptr<MapBlock>> initialTiles_;  // shared tiles of the initial set
  std::unique_ptr<ScanGrid> scanGrid_;
  std::vector<Particle> particles_;
  double likelihoodSum_ = 0.0;
  std::vector<int> drawIndices_;
  PoseMm odometry_;
  PoseMm previousOdometry_;
  cv::Mat display_;  // 600 wide, 450 high, 8-bit BGR

  // Parallel updates: one scratch set per worker.
  std::unique_ptr<ParallelRunner> runner_;
  std::vector<std::unique_ptr<ScanScratch>> scratch_;

  FilterProfile profile_;
  std::vector<double> visualFactors_;  // computeWeights' scratch, one per particle
  PoseMm odometryAtLastUpdate_;
  bool updatedLastCycle_ = false;
  bool updateCycle_ = true;  // the running cycle's decision (true outside a cycle)
  bool resampledLastUpdate_ = false;
  bool toldAllZero_ = false;
  bool toldUnderflow_ = false;
  // The scored part of the global map, world mm from the origin (none before setGlobalMap).
  bool haveMapExtent_ = false;
  double mapExtentXMm_ = 0.0;
  double mapExtentYMm_ = 0.0;
  bool offMap_ = false;
  double predictedOffShare_ = 0.0;  // share of predicted poses off it, this cycle
  bool offScoredMap(double xMm, double yMm) const {
    return !(xMm >= 0.0 && yMm >= 0.0 && xMm < mapExtentXMm_ && yMm < mapExtentYMm_);
  }
  void watchMapExtent();
  void setMapExtent(const FloatMap& map);
};

}  // namespace movo::engine
