// One laser scan in the engine's convention: angles in degrees, 0 straight ahead,
// counter-clockwise positive (the sensor's own angles minus 90 degrees); ranges in
// millimetres from the first to the last angle, -1 for an invalid beam.
#pragma once

#include <vector>

// Ranges the log replays take as measurements, mm; others become -1.
constexpr double kLogMinValidRangeMm = 10.0;
constexpr double kLogMaxValidRangeMm = 30000.0;

struct LaserScan {
  double endAngle = 0.0;    // degrees, angle of the last range
  double startAngle = 0.0;  // degrees, angle of the first range
  int count = 0;            // number of ranges
  std::vector<double> ranges;
};
