// The simulated robot without any middleware: a map, a route sampled into frames and,
// per frame, the ground truth, the odometry, a laser scan and (optionally) a camera
// image with its stereo grid. Everything is a pure function of the options and the
// seed, so a frame can be produced again (resent) and a run repeats exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/sim/camera_model.h"
#include "tools/sim/changed_world.h"
#include "tools/sim/laser_model.h"
#include "tools/sim/odometry_model.h"
#include "tools/sim/sim_map.h"
#include "tools/sim/sim_pose.h"
#include "tools/sim/sim_route.h"

namespace movo::sim {

struct SimulationOptions {
  RouteOptions route;
  OdometryOptions odometry;
  LaserOptions laser;
  CameraOptions camera;
  bool cameraEnabled = true;
  uint64_t seed = 1;
  // How the world differs from the map (nothing by default): the laser and the camera
  // see the changed world, the map stays what the localizer is served.
  WorldOptions world;
};

struct SimFrame {
  int index = 0;
  double time = 0.0;  // s of simulated time since the start of the route
  SimPose truth;      // map frame
  SimPose odometry;   // odometry frame
  LaserReading laser;
  bool hasCamera = false;
  CameraFrame camera;
};

class RobotSimulation {
 public:
  RobotSimulation(SimMap map, const SimRoute& route, SimulationOptions options);

  int frameCount() const { return static_cast<int>(truth_.size()); }
  const std::vector<SimPose>& truth() const { return truth_; }
  const std::vector<SimPose>& odometry() const { return odometry_; }
  const SimMap& map() const { return map_; }
  // The world the sensors see (the map when nothing was changed).
  const ChangedWorld& world() const { return world_; }
  const SimulationOptions& options() const { return options_; }
  // Route poses that stand on a blocking cell (a route through a wall); empty if none.
  std::vector<int> framesInsideWalls() const;

  // Frame k, 0 <= k < frameCount().
  SimFrame frame(int k) const;

 private:
  SimMap map_;
  SimulationOptions options_;
  CameraModel camera_;
  std::vector<SimPose> truth_;
  std::vector<SimPose> odometry_;
  ChangedWorld world_;
};

}  // namespace movo::sim
