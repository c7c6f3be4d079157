// Wheel odometry of the simulated robot. The odometry frame starts at (0, 0, 0) where
// the route starts; every frame the true motion since the previous frame, taken in
// the robot's own frame, is disturbed (scale error, per-step Gaussian noise, a
// heading drift per metre) and integrated. Metres and radians.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/sim/sim_pose.h"

namespace movo::sim {

struct OdometryOptions {
  // Per-step standard deviations, proportional to the step's own motion.
  double translationNoise = 0.02;  // of the distance, as a fraction of it
  double rotationNoise = 0.02;     // of the heading change, rad per rad turned
  double rotationPerMetre = 0.01;  // of the heading change, rad per metre travelled
  double scaleError = 0.0;         // systematic fraction of the distance (0.02 = 2 % long)
  double headingDrift = 0.0;       // systematic heading drift, rad per metre travelled
};

// Odometry poses for the given ground-truth poses (one per frame). Deterministic for a
// seed. With every option 0 the result is the truth seen from the first truth pose.
std::vector<SimPose> simulateOdometry(const std::vector<SimPose>& truth,
                                      const OdometryOptions& options, uint64_t seed);

}  // namespace movo::sim
