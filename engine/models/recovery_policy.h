// Recovery policies: re-seeding the particle set when the filter is lost (and, for a
// start without a known pose, seeding it from a search of the map). The engine holds at
// most one; without one nothing is re-seeded.
//
// A policy replaces particles by taking over another particle's state
// (Particle::assignFrom keeps tiles and landmarks shared) and moving its last path pose
// (Particle::setLastPose); it never changes the number of particles.
#pragma once

#include <memory>
#include <vector>

#include "engine/initial_particles.h"
#include "engine/likelihood_field.h"
#include "engine/messages.h"
#include "engine/particle.h"
#include "input/laser_scan.h"
#include "input/pose_mm.h"

namespace movo::engine {

enum class LocalizationState : int { kTracking = 0, kLost = 1, kSearching = 2 };
const char* localizationStateName(LocalizationState state);

// What a policy measured of the filter, as the component publishes it per cycle.
struct RecoveryStatus {
  LocalizationState state = LocalizationState::kTracking;
  double quality = -1.0;  // the last update's figure, 0..1 (-1 before the first)
  double shortAverage = -1.0;
  double longAverage = -1.0;
  double clusterShare = 0.0;  // share of particles near the estimate
  PoseMm estimate;            // where the quality was measured (world mm, rad)
  double covarianceXX = 0.0;  // weighted particle covariance around the estimate (mm^2)
  double covarianceXY = 0.0;
  double covarianceYY = 0.0;
  double varianceHeading = 0.0;  // rad^2
  int searches = 0;              // map searches so far (local and whole-map)
  int corrections = 0;           // slips corrected near the estimate
  int jumps = 0;                 // updates in which the estimate jumped (far off the odometry)
  int rejectedJumps = 0;         // far places that fit better but did not stay better
  double lastSearchMs = 0.0;     // duration of the last search (one thread)
  double searchMsTotal = 0.0;
};

// What the engine hands a recovery policy in an update cycle.
struct RecoveryContext {
  std::vector<Particle>& particles;
  const LaserScan& scan;   // the cycle's raw scan (mm, buffer degrees)
  const PoseMm& odometry;  // this cycle's odometry pose (odometry frame)
  int step;                // the engine's cycle counter
  bool firstCycle;
  bool resampled;  // whether the resampler drew a new set in this cycle
};

// A policy says what it finds and does (lost, found, corrected, jumped) on its message
// stream (messages.h).
class RecoveryPolicy : public MessageWriter {
 public:
  virtual ~RecoveryPolicy() = default;
  // The global map, once per engine before the first cycle. cells: the laser model's
  // likelihood field of the same map when it has one (null otherwise), whose cells a
  // policy shares instead of building its own.
  virtual void setMap(const FloatMap& /*map*/,
                      const std::shared_ptr<const LikelihoodField>& /*cells*/) {}
  // Update cycles, after the weighting and the resampler, before the estimate. The
  // laser likelihoods of the cycle are still in the particles when resampled is false.
  virtual void afterUpdate(RecoveryContext& context) = 0;
  // The state and quality figure of the last update; a policy that measures neither
  // reports the defaults (tracking, no figure).
  virtual const RecoveryStatus& status() const {
    static const RecoveryStatus none;
    return none;
  }
};

// The status of the engine's policy, or the defaults when it holds none.
inline const RecoveryStatus& recoveryStatus(const RecoveryPolicy* policy) {
  static const RecoveryStatus none;
  return policy != nullptr ? policy->status() : none;
}

}  // namespace movo::engine
