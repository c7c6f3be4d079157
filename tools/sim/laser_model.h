// Simulated laser range sensor: rays cast in the map from the robot pose. Output in
// the sensor's own convention as it travels on "RangeData": degrees with 90 straight
// ahead and counter-clockwise positive, ranges in whole millimetres. The localizer
// spaces beam i at startPosition + i * (endPosition - startPosition) / count, so
// endPosition is written as startPosition + count * step (one step past the last
// beam), the same header convention as the recorded logs.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/sim/sim_map.h"
#include "tools/sim/sim_pose.h"
#include "tools/sim/walking_people.h"

namespace movo::sim {

struct LaserOptions {
  int beams = 181;
  double fieldOfViewDeg = 180.0;  // centred on straight ahead
  double rangeNoise = 0.01;       // m, standard deviation of each range
  double maxRange = 20.0;         // m; no return beyond it
  double minRange = 0.02;         // m; shorter returns are reported as no return
  // Where the laser sits on the robot: m ahead, m to the left, rad from the heading.
  double mountX = 0.0;
  double mountY = 0.0;
  double mountYaw = 0.0;
};

struct LaserReading {
  float startPosition = 0.0f;  // sensor degrees of beam 0
  float endPosition = 0.0f;    // startPosition + count * step
  float dataInterval = 0.0f;   // step between beams, degrees
  // mm per beam; 0 means no return (the localizer drops ranges below 10 mm).
  std::vector<int32_t> distance;
};

// Sensor angle of beam i in degrees (90 = straight ahead).
double beamAngleDeg(const LaserOptions& options, int beam);

// One scan from `pose` (map frame). The noise of frame `frame` is drawn from a stream
// of its own, so resending a frame gives the same scan. `legs` (map frame) stand in the
// way of the beams as well as the map's walls.
LaserReading simulateLaser(const SimMap& map, const SimPose& pose, const LaserOptions& options,
                           uint64_t seed, int frame, const std::vector<Disc>& legs = {});

}  // namespace movo::sim
