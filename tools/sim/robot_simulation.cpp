/*
 * Samples the route and integrates its odometry once, at construction, then builds scans and
 * images on demand in frame(). Odometry is computed ahead because each pose adds to the one
 * before, whereas the laser and camera are given just the map, the true pose, the seed and the
 * frame number.
 */
#include "tools/sim/robot_simulation.h"

#include <cassert>

namespace movo::sim {

RobotSimulation::RobotSimulation(SimMap map, const SimRoute& route, SimulationOptions options)
    : map_(std::move(map)), options_(options), camera_(options.camera) {
  truth_ = route.sample(options_.route);
  odometry_ = simulateOdometry(truth_, options_.odometry, options_.seed);
}

std::vector<int> RobotSimulation::framesInsideWalls() const {
  std::vector<int> frames;
  for (int k = 0; k < frameCount(); ++k) {
    // Tests the single cell under the pose, not the robot's extent.
    if (map_.occupiedAt(truth_[k].x, truth_[k].y)) frames.push_back(k);
  }
  return frames;
}

SimFrame RobotSimulation::frame(int k) const {
  assert(k >= 0 && k < frameCount());
  SimFrame out;
  out.index = k;
  out.time = k * options_.route.framePeriod;
  out.truth = truth_[k];
  out.odometry = odometry_[k];
  out.laser = simulateLaser(map_, truth_[k], options_.laser, options_.seed, k);
  if (options_.cameraEnabled) {
    out.hasCamera = true;
    out.camera = camera_.render(map_, truth_[k], options_.seed, k);
  }
  return out;
}

}  // namespace movo::sim
