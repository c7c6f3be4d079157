/*
 * Turns a pose in the map into one laser scan: each beam takes the nearer of wall and leg, adds
 * noise and is stored in millimetres. No state is kept between calls, so equal arguments give
 * equal scans.
 */
#include "tools/sim/laser_model.h"

#include <cmath>
#include <random>

namespace movo::sim {

namespace {
double beamStepDeg(const LaserOptions& options) {
  return options.beams > 1 ? options.fieldOfViewDeg / (options.beams - 1) : 0.0;
}
}  // namespace

// With 181 beams over 180 degrees the step is 1, so beam 0 lies at 0, beam 90 straight ahead at 90
// and beam 180 at 180.
double beamAngleDeg(const LaserOptions& options, int beam) {
  return 90.0 - options.fieldOfViewDeg / 2.0 + beam * beamStepDeg(options);
}

LaserReading simulateLaser(const SimMap& map, const SimPose& pose, const LaserOptions& options,
                           uint64_t seed, int frame, const std::vector<Disc>& legs) {
  LaserReading reading;
  const int beams = std::max(0, options.beams);
  const double step = beamStepDeg(options);
  reading.startPosition = static_cast<float>(beamAngleDeg(options, 0));
  reading.endPosition = static_cast<float>(beamAngleDeg(options, 0) + beams * step);
  reading.dataInterval = static_cast<float>(step);
  reading.distance.resize(beams, 0);
  std::mt19937_64 generator(seed * 0x9e3779b97f4a7c15ULL +
                            static_cast<uint64_t>(frame) * 0x2545f4914f6cdd1dULL +
                            0x6c61736572ULL);  // "laser"
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int i = 0; i < beams; ++i) {
    // Drawing before any beam is dropped keeps each beam's noise the same whatever the other beams
    // hit.
    const double noise = normal(generator) * options.rangeNoise;  // drawn for every beam
    const double angle = pose.heading + (beamAngleDeg(options, i) - 90.0) * M_PI / 180.0;
    const RayHit hit = map.castRay(pose.x, pose.y, angle, options.maxRange);
    double distance = hit.hit ? hit.distance : -1.0;
    if (!legs.empty()) {
      const double leg = rayToDiscs(legs, pose.x, pose.y, angle, options.maxRange);
      if (leg >= 0.0 && (distance < 0.0 || leg < distance)) distance = leg;
    }
    if (distance < 0.0) continue;
    const double range = distance + noise;
    // The limits apply after the noise: a wall at 19.995 m with noise 0.01 gives 20.005, beyond a
    // maxRange of 20, and the beam keeps its initial 0.
    if (range < options.minRange || range > options.maxRange) continue;
    reading.distance[i] = static_cast<int32_t>(std::lround(range * 1000.0));
  }
  return reading;
}

}  // namespace movo::sim
