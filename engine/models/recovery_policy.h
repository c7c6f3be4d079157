// Recovery policies: re-seeding the particle set when the filter is lost (and, for a
// start without a known pose, seeding it from a search of the map). The engine holds at
// most one; without one nothing is re-seeded.
//
// A policy replaces particles by taking over another particle's state
// (Particle::assignFrom keeps tiles and landmarks shared) and moving its last path pose
// (Particle::setLastPose); it never changes the number of particles.
#pragma once

#include <vector>

#include "engine/initial_particles.h"
#include "engine/particle.h"
#include "input/laser_scan.h"
#include "input/pose_mm.h"

// What the engine hands a recovery policy in an update cycle.
struct RecoveryContext {
  std::vector<Particle>& particles;
  const LaserScan& scan;   // the cycle's raw scan (mm, buffer degrees)
  const PoseMm& odometry;  // this cycle's odometry pose (odometry frame)
  int step;                // the engine's cycle counter
  bool firstCycle;
  bool resampled;  // whether the resampler drew a new set in this cycle
};

class RecoveryPolicy {
 public:
  virtual ~RecoveryPolicy() = default;
  // The global map, once per engine before the first cycle.
  virtual void setMap(const FloatMap& /*map*/) {}
  // Update cycles, after the weighting and the resampler, before the estimate. The
  // laser likelihoods of the cycle are still in the particles when resampled is false.
  virtual void afterUpdate(RecoveryContext& context) = 0;
};
