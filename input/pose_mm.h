// A planar pose in the engine's units: x and y in millimetres, heading in radians.
// Used for the odometry pose of the input buffer, the engine's odometry and its
// estimate. Frame: whichever frame the producer states (odometry or world).
#pragma once

struct PoseMm {
  double x = 0.0;        // mm
  double y = 0.0;        // mm
  double heading = 0.0;  // rad
};

// Largest odometry pose taken from outside (a port sample or a log file): 10^6 m along
// each axis and 10^3 rad of accumulated heading. Anything larger is no measurement of
// a robot (1e308 m overflows to infinity in millimetres; a heading of 1e300 rad has no
// usable angle left in a double), and is dropped like a value that is not finite.
constexpr double kMaxPlausiblePositionM = 1e6;
constexpr double kMaxPlausibleHeadingRad = 1e3;

// True when all three values are finite and within the limits above (metres, radians).
inline bool plausiblePoseInMetres(double xM, double yM, double headingRad) {
  // Written as negated comparisons so that NaN fails too.
  return xM <= kMaxPlausiblePositionM && xM >= -kMaxPlausiblePositionM &&
         yM <= kMaxPlausiblePositionM && yM >= -kMaxPlausiblePositionM &&
         headingRad <= kMaxPlausibleHeadingRad && headingRad >= -kMaxPlausibleHeadingRad;
}
