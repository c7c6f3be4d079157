/*
 * Feeds the steps of a CARMEN log held in memory to the input buffer, converting metres to
 * millimetres; loadNext overwrites the pose and scan and raises their flags, or clears all four
 * flags at the end.
 */
#include "input/slam_input_from_carmen.h"

#include <algorithm>

// Clamping keeps stepCount at 0, not wrapped, when firstStep lies past the end.
SLAMinputFromCarmen::SLAMinputFromCarmen(const carmen::Log& log, std::size_t firstStep)
    : log_(log), first_(std::min(firstStep, log.steps.size())), next_(first_) {
  loadNext();
}

int SLAMinputFromCarmen::stepCount() const { return static_cast<int>(log_.steps.size() - first_); }

bool SLAMinputFromCarmen::loadNext() {
  if (next_ >= log_.steps.size()) {
    imageNew = stereoNew = poseNew = laserNew = false;
    return false;
  }
  const carmen::LaserStep& step = log_.steps[next_++];
  robotPose = PoseMm{step.laser.x * 1000.0, step.laser.y * 1000.0, step.laser.heading};
  poseNew = true;
  laserScan = engineScan(step);
  laserNew = true;
  return true;
}

LaserScan engineScan(const carmen::LaserStep& step) {
  LaserScan scan;
  scan.count = static_cast<int>(step.rangesMm.size());
  scan.startAngle = step.startDeg - 90.0;
  // 180 ranges of 1 degree from 0 give -90 to 90.
  scan.endAngle = step.startDeg + scan.count * step.stepDeg - 90.0;
  scan.ranges.reserve(step.rangesMm.size());
  for (double range : step.rangesMm)
    scan.ranges.push_back(range >= kLogMinValidRangeMm && range <= kLogMaxValidRangeMm ? range
                                                                                       : -1.0);
  return scan;
}
