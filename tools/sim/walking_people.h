// People walking through the simulated world, as a laser at knee height sees them: two
// legs (discs) per person that swing as the person walks. Some people walk along the
// robot's route (ahead of the robot, the same way) or towards the robot on it; the
// others wander between free places of the map on straight, unobstructed lines.
//
// Everything is a pure function of the options, the seed and the time, so a frame can
// be produced again and a run repeats exactly. A person standing where the robot is
// (within stepAsideM of the laser) has stepped aside and is not drawn; so is one whose
// centre is inside an occupied cell (a route walker beside a wall). Metres, seconds,
// radians, map frame.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/sim/sim_map.h"
#include "tools/sim/sim_pose.h"

namespace movo::sim {

struct PeopleOptions {
  int count = 0;              // people in the world
  double onRouteShare = 0.5;  // share of them walking along or towards the route
  double minSpeedMps = 0.5;   // walking speed, drawn per person (and per stint)
  double maxSpeedMps = 1.3;
  double legRadiusM = 0.07;    // each leg a disc of this radius ...
  double legSpacingM = 0.22;   // ... this far apart across the walking direction
  double strideM = 0.3;        // swing of a leg back and forth along the walking direction
  double stepAsideM = 0.5;     // a person this close to the laser is not drawn
  double stintSeconds = 30.0;  // a route walker starts again near the robot this often
};

// A timed pose of the robot (map frame): the route the people walk along.
struct TimedPose {
  double time = 0.0;  // s
  SimPose pose;
};

// A disc seen by the laser (a leg).
struct Disc {
  double x = 0.0;  // m, map frame
  double y = 0.0;
  double radius = 0.0;
};

class WalkingPeople {
 public:
  WalkingPeople() = default;
  // `world` is the map the people avoid (walls and furniture), `robotPath` the robot's
  // poses in time order (at least one).
  WalkingPeople(const SimMap& world, std::vector<TimedPose> robotPath, const PeopleOptions& options,
                uint64_t seed);

  int count() const { return options_.count; }
  // The legs of every person present at time t (s).
  std::vector<Disc> legsAt(double time) const;

 private:
  struct Waypoint {
    double time;  // s, arrival (the walk to it ends here)
    double x, y;
    double leaveTime;  // s, after a pause
  };
  struct Person {
    bool onRoute = false;
    bool towards = false;  // on the route: walking against the robot's direction
    double stintOffset = 0.0;
    uint64_t seed = 0;
    std::vector<Waypoint> waypoints;  // wanderers
  };
  // Position along the route at arc length s (m), with its direction.
  bool routeAt(double s, double& x, double& y, double& heading) const;
  double robotArcLengthAt(double time) const;
  SimPose robotAt(double time) const;
  // Appends the two legs of a person at (x, y) walking along heading; the gait phase
  // follows the distance walked.
  void addLegs(double x, double y, double heading, double walkedM, bool walking,
               std::vector<Disc>& legs) const;
  // On the map and not in an occupied cell.
  bool freeAt(double x, double y) const;
  bool wanderTarget(uint64_t& state, double fromX, double fromY, double& toX, double& toY) const;

  SimMap world_;  // shares the image; never changed
  PeopleOptions options_;
  std::vector<TimedPose> robotPath_;
  std::vector<double> robotArc_;  // arc length of the robot path at each pose
  std::vector<Person> people_;
};

// Distance from (x, y) along angle to the nearest disc that the ray enters, or a
// negative value when it meets none within maxRange. A disc holding the origin is
// ignored.
double rayToDiscs(const std::vector<Disc>& discs, double x, double y, double angle,
                  double maxRange);

}  // namespace movo::sim
