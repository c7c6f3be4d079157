// Planar pose of the simulated robot: x and y in metres, heading in radians
// (counter-clockwise from the world x axis). Frame as the owner states: the map frame
// for the ground truth, the robot's odometry frame for odometry.
#pragma once

#include <cmath>

#include "input/angles.h"

namespace movo::sim {

struct SimPose {
  double x = 0.0;        // m
  double y = 0.0;        // m
  double heading = 0.0;  // rad
};

// Heading brought into (-pi, pi].
inline double wrapAngle(double angle_rad) { return wrapAngleByFmod(angle_rad); }

// a * b: b given in a's frame, result in a's parent frame.
inline SimPose compose(const SimPose& a, const SimPose& b) {
  const double c = std::cos(a.heading), s = std::sin(a.heading);
  return {a.x + c * b.x - s * b.y, a.y + s * b.x + c * b.y, wrapAngle(a.heading + b.heading)};
}

// a^-1 * b: b expressed in a's frame.
inline SimPose relative(const SimPose& a, const SimPose& b) {
  const double c = std::cos(a.heading), s = std::sin(a.heading);
  const double dx = b.x - a.x, dy = b.y - a.y;
  return {c * dx + s * dy, -s * dx + c * dy, wrapAngle(b.heading - a.heading)};
}

}  // namespace movo::sim
