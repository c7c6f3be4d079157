#include "tools/eval/scan_fit.h"

#include <cmath>
#include <opencv2/imgproc.hpp>

namespace movo::eval {

ScanFit::ScanFit(const sim::SimMap& map, double tolerance_m)
    : map_(map), tolerance_cells_(tolerance_m / map.cellSize()) {
  // Zero at occupied cells: grey levels of 0.8 and above, what the localizer's scan
  // matching counts as occupied. Unknown grey is not a wall: a beam ending in unknown
  // space does not fit.
  cv::Mat free_mask = map.image() < kOccupiedGrey;
  cv::distanceTransform(free_mask, distance_cells_, cv::DIST_L2, cv::DIST_MASK_PRECISE);
}

double ScanFit::fit(const sim::SimPose& pose, const sim::LaserReading& scan) const {
  const int count = static_cast<int>(scan.distance.size());
  if (count == 0) return -1.0;
  const double step = (scan.endPosition - scan.startPosition) / count;
  int valid = 0, near = 0;
  for (int i = 0; i < count; ++i) {
    const int32_t r = scan.distance[i];
    if (r < 10 || r > 30000) continue;
    ++valid;
    const double angle = pose.heading + (scan.startPosition + i * step - 90.0) * M_PI / 180.0;
    const double x = pose.x + r * 0.001 * std::cos(angle);
    const double y = pose.y + r * 0.001 * std::sin(angle);
    const int cx = map_.cellIndex(x), cy = map_.cellIndex(y);
    if (!map_.inside(cx, cy)) continue;
    if (distance_cells_.at<float>(map_.height() - 1 - cy, cx) <= tolerance_cells_) ++near;
  }
  return valid > 0 ? static_cast<double>(near) / valid : -1.0;
}

}  // namespace movo::eval
