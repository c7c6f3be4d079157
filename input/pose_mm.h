// A planar pose in the engine's units: x and y in millimetres, heading in radians.
// Used for the odometry pose of the input buffer, the engine's odometry and its
// estimate. Frame: whichever frame the producer states (odometry or world).
#pragma once

struct PoseMm {
  double x = 0.0;        // mm
  double y = 0.0;        // mm
  double heading = 0.0;  // rad
};
