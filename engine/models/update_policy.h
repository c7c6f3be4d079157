// Update policies: which processed cycles run the filter update (landmark and laser
// weighting, resampling, tile claiming). In the other cycles the particles only follow
// the odometry and the estimate is still published.
#pragma once

#include "input/pose_mm.h"

namespace movo::engine {

class UpdatePolicy {
 public:
  virtual ~UpdatePolicy() = default;
  // odometryAtLastUpdate: the odometry pose of the last update cycle (the engine's
  // starting odometry before the first one); odometry: this cycle's pose (mm, rad).
  virtual bool shouldUpdate(const PoseMm& odometryAtLastUpdate, const PoseMm& odometry,
                            bool firstCycle) const = 0;
};

// Every processed cycle is an update cycle.
class EveryCycleUpdate : public UpdatePolicy {
 public:
  bool shouldUpdate(const PoseMm&, const PoseMm&, bool) const override { return true; }
};

// An update once the odometry has moved at least distanceMm or turned at least
// angleRad (wrapped difference) since the last update, and always in the first cycle.
class MotionGateUpdate : public UpdatePolicy {
 public:
  // The robust profile's gate.
  static constexpr double kDefaultDistanceMm = 250.0;
  static constexpr double kDefaultAngleRad = 0.35;
  MotionGateUpdate(double distanceMm, double angleRad)
      : distanceMm_(distanceMm), angleRad_(angleRad) {}
  bool shouldUpdate(const PoseMm& odometryAtLastUpdate, const PoseMm& odometry,
                    bool firstCycle) const override;
  double distanceMm() const { return distanceMm_; }
  double angleRad() const { return angleRad_; }

 private:
  double distanceMm_;
  double angleRad_;
};

}  // namespace movo::engine
