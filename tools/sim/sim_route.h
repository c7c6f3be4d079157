// The route of the simulated robot, sampled into one ground-truth pose per frame.
// Either waypoints (the robot turns on the spot toward the next waypoint, then drives
// straight to it) or a trajectory (one pose per frame, taken as it is). Metres,
// radians, map frame.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "tools/sim/sim_pose.h"

namespace movo::sim {

struct RouteOptions {
  double speed = 0.5;        // m/s along straight segments
  double turnRate = 0.8;     // rad/s when turning on the spot at a waypoint
  double framePeriod = 0.2;  // s of simulated time between frames
};

class SimRoute {
 public:
  // Text: '#' comments and blank lines ignored; every other line holds either
  // "x y" (a waypoint) or "x y heading" (a trajectory pose), the same kind throughout.
  // False and a message in *error on malformed text.
  bool parse(std::istream& in, std::string* error);
  bool load(const std::string& path, std::string* error);

  void setWaypoints(std::vector<SimPose> waypoints) {
    points_ = std::move(waypoints);
    trajectory_ = false;
  }
  bool isTrajectory() const { return trajectory_; }
  const std::vector<SimPose>& points() const { return points_; }

  // One pose per frame, frame 0 at the first point. Waypoints: the start heading
  // looks at the second waypoint; the last frame stands on the last waypoint.
  std::vector<SimPose> sample(const RouteOptions& options) const;

 private:
  std::vector<SimPose> points_;
  bool trajectory_ = false;
};

}  // namespace movo::sim
