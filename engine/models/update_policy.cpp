/*
 * Gates the filter update on net odometry change, not path length, so a short move out and back
 * adds up to nothing.
 */
#include "engine/models/update_policy.h"

#include <cmath>

namespace movo::engine {

bool MotionGateUpdate::shouldUpdate(const PoseMm& odometryAtLastUpdate, const PoseMm& odometry,
                                    bool firstCycle) const {
  if (firstCycle) return true;
  const double travelled =
      std::hypot(odometry.x - odometryAtLastUpdate.x, odometry.y - odometryAtLastUpdate.y);
  const double d = odometry.heading - odometryAtLastUpdate.heading;
  // Wrapped so that crossing pi stays small: from 3.1 to -3.1, d is -6.2 but turned about 0.083.
  const double turned = std::fabs(std::atan2(std::sin(d), std::cos(d)));
  return travelled >= distanceMm_ || turned >= angleRad_;
}

}  // namespace movo::engine
