// Where the laser sits on the robot, and the change of frame between the robot's
// centre and the laser.
//
// The localization engine treats the pose it tracks as the laser's own pose: its scan
// rays start there. With the laser mounted away from the centre, the odometry is moved
// to the laser before it reaches the engine (the laser's path is the robot's path
// composed with the mount) and the engine's estimate is moved back to the centre
// before it is published. A zero mount changes nothing: the poses pass unchanged.
#pragma once

#include <cmath>

#include "input/pose_mm.h"

struct LaserMount {
  double x = 0.0;    // m, ahead of the robot's centre
  double y = 0.0;    // m, to the left of the robot's centre
  double yaw = 0.0;  // rad, the laser's zero direction from the robot's heading

  bool isZero() const { return x == 0.0 && y == 0.0 && yaw == 0.0; }
  bool isFinite() const { return std::isfinite(x) && std::isfinite(y) && std::isfinite(yaw); }
  bool operator==(const LaserMount& o) const { return x == o.x && y == o.y && yaw == o.yaw; }
  bool operator!=(const LaserMount& o) const { return !(*this == o); }
};

// The laser's pose (mm, mm, rad) for the robot's pose; headings are not wrapped.
inline PoseMm laserPoseFromRobot(const PoseMm& robot, const LaserMount& mount) {
  if (mount.isZero()) return robot;
  const double c = std::cos(robot.heading), s = std::sin(robot.heading);
  const double dx = mount.x * 1000.0, dy = mount.y * 1000.0;
  return {robot.x + c * dx - s * dy, robot.y + s * dx + c * dy, robot.heading + mount.yaw};
}

// The robot's pose (mm, mm, rad) for the laser's pose; the inverse of the above.
inline PoseMm robotPoseFromLaser(const PoseMm& laser, const LaserMount& mount) {
  if (mount.isZero()) return laser;
  const double heading = laser.heading - mount.yaw;
  const double c = std::cos(heading), s = std::sin(heading);
  const double dx = mount.x * 1000.0, dy = mount.y * 1000.0;
  return {laser.x - (c * dx - s * dy), laser.y - (s * dx + c * dy), heading};
}
