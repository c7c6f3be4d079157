#include "tools/sim/odometry_model.h"

#include <cmath>
#include <random>

namespace movo::sim {

std::vector<SimPose> simulateOdometry(const std::vector<SimPose>& truth,
                                      const OdometryOptions& options, uint64_t seed) {
  std::vector<SimPose> odometry;
  if (truth.empty()) return odometry;
  std::mt19937_64 generator(seed ^ 0x6f646f6d65747279ULL);  // own stream: "odometry"
  std::normal_distribution<double> normal(0.0, 1.0);
  odometry.reserve(truth.size());
  odometry.push_back({0.0, 0.0, 0.0});
  for (size_t k = 1; k < truth.size(); ++k) {
    const SimPose step = relative(truth[k - 1], truth[k]);  // in the robot's frame at k-1
    const double distance = std::hypot(step.x, step.y);
    const double turn = std::abs(step.heading);
    // Three draws every step, in a fixed order, so the stream does not depend on values.
    const double n1 = normal(generator), n2 = normal(generator), n3 = normal(generator);
    const double scale = 1.0 + options.scaleError + options.translationNoise * n1;
    const double heading_noise = options.rotationNoise * turn * n2 +
                                 options.rotationPerMetre * distance * n3 +
                                 options.headingDrift * distance;
    SimPose noisy{step.x * scale, step.y * scale, step.heading + heading_noise};
    odometry.push_back(compose(odometry.back(), noisy));
  }
  return odometry;
}

}  // namespace movo::sim
