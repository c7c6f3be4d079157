// How well a laser scan lines up with the map at a given pose: the fraction of valid
// beams whose end point lies within a tolerance of an occupied map cell. Used to judge
// estimates where no reference trajectory exists (recorded logs). Beam i points at
// startPosition + i * (endPosition - startPosition) / count sensor degrees, 90 straight
// ahead; ranges of 10 to 30000 mm count, as in the localizer.
#pragma once

#include <opencv2/core.hpp>

#include "tools/sim/laser_model.h"
#include "tools/sim/sim_map.h"
#include "tools/sim/sim_pose.h"

namespace movo::eval {

class ScanFit {
 public:
  static constexpr int kOccupiedGrey = 204;  // 0.8 of white

  ScanFit(const sim::SimMap& map, double tolerance_m);
  // -1 when the scan has no valid beam.
  double fit(const sim::SimPose& laser_pose, const sim::LaserReading& scan) const;

 private:
  const sim::SimMap& map_;
  cv::Mat distance_cells_;  // CV_32F, distance of each cell to the nearest occupied one, image rows
  double tolerance_cells_;
};

}  // namespace movo::eval
