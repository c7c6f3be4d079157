// Pi and the wrapping of angles (rad), for the input layer and everything built on it.
#pragma once

#include <cmath>

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kTwoPi = 2.0 * kPi;
inline constexpr double kDegToRad = kPi / 180.0;

// The angle in [-pi, pi] that equals a modulo 2 pi, without rounding (the remainder
// of a by 2 pi is exact).
inline double wrapAngle(double a) { return std::remainder(a, kTwoPi); }

// The same angle found through its sine and cosine: within a few rounding steps of
// wrapAngle, differing from it in the last bits of about one value in six. The
// odometry motion model and the cluster estimator have always wrapped this way, and
// the robust profile's estimates keep those bits; new code uses wrapAngle.
inline double wrapAngleByAtan2(double a) { return std::atan2(std::sin(a), std::cos(a)); }

// The same angle in (-pi, pi] by the remainder of a by 2 pi and one correction step (a
// rounding of 2 pi off the exact wrap near the ends); the log readers' laser offsets
// keep it.
inline double wrapAngleByFmod(double a) {
  a = std::fmod(a, kTwoPi);
  if (a <= -kPi) a += kTwoPi;
  if (a > kPi) a -= kTwoPi;
  return a;
}
