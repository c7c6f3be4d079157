/*
 * Derives one run from a map and a route, then builds its frames on demand. The constructor fixes
 * the true poses, the odometry and the changed world, in that order because the later ones are
 * computed from the true poses. frame() only reads these and hands the seed and k to the sensor
 * models, so it changes no state.
 */
#include "tools/sim/robot_simulation.h"

#include <cassert>

namespace movo::sim {

RobotSimulation::RobotSimulation(SimMap map, const SimRoute& route, SimulationOptions options)
    : map_(std::move(map)), options_(options), camera_(options.camera) {
  truth_ = route.sample(options_.route);
  odometry_ = simulateOdometry(truth_, options_.odometry, options_.seed);
  std::vector<double> times(truth_.size());
  // Same formula as out.time in frame(), which asks for the people's legs at that time; change
  // both together.
  for (std::size_t k = 0; k < times.size(); ++k) times[k] = k * options_.route.framePeriod;
  world_ = ChangedWorld(map_, truth_, times, options_.world);
}

std::vector<int> RobotSimulation::framesInsideWalls() const {
  std::vector<int> frames;
  for (int k = 0; k < frameCount(); ++k) {
    // Tests the unchanged map, so furniture added to the world is not reported. Poses off the map
    // count as free.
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
  const SimMap& seen = world_.staticWorld();
  const LaserOptions& laser = options_.laser;
  const SimPose sensor = laser.mountX == 0.0 && laser.mountY == 0.0 && laser.mountYaw == 0.0
                             ? truth_[k]
                             : compose(truth_[k], {laser.mountX, laser.mountY, laser.mountYaw});
  out.laser =
      simulateLaser(seen, sensor, laser, options_.seed, k, world_.people().legsAt(out.time));
  if (options_.cameraEnabled) {
    out.hasCamera = true;
    out.camera = camera_.render(seen, truth_[k], options_.seed, k);
  }
  return out;
}

}  // namespace movo::sim
