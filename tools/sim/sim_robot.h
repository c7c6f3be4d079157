// SimRobot: a simulated robot as an RT-Component. Drives a route through a map image
// and publishes odometry ("RobotPose"), laser scans ("RangeData"), camera images
// ("Image") and stereo grids ("StereoData") like the robot's own components, plus
// its true pose on "GroundTruth" (Tesk::TimedPose2D, map frame, metres and radians,
// the same time stamp as the frame). Progress with the current position error goes to
// the error stream, one line per answered frame.
//
// Configuration (read at activation): map_file, cell_size (m), route_file, speed (m/s),
// turn_rate (rad/s), frame_period (s of simulated time per frame), max_frames (0 = the
// whole route), odom_translation_noise, odom_rotation_noise, odom_rotation_per_metre,
// odom_scale_error, odom_heading_drift (see OdometryModel; by default the odometry
// runs 3 % long and turns 0.01 rad per metre, so that it visibly drifts), laser_beams,
// laser_fov (degrees), laser_range_noise (m), laser_max_range (m), laser_offset_x (m
// ahead of the robot's centre), laser_geometry (1: "range" says where the laser sits;
// 0: its geometry stays zero, as from a laser component that does not know),
// stereo_noise (m per m^2 of depth), seed; the changed world's world_* (see
// ChangedWorld: furniture, doors and people the sensors see and the map does not show);
// and those of FrameSource (mode, rate, resend_ms, timeout_ms, camera).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/sim/frame_source.h"
#include "tools/sim/robot_simulation.h"

namespace movo::sim {

class SimRobot : public FrameSource {
 public:
  explicit SimRobot(RTC::Manager* manager);
  RTC::ReturnCode_t onInitialize() override;

 protected:
  bool prepare() override;
  int frameCount() const override;
  bool makeFrame(int k, PortFrame& frame) override;
  void frameSent(int k, const RTC::Time& stamp) override;
  void estimateReceived(int k, const Movo::TimedEstimatedPose2D& pair) override;
  void finished() override;
  double frameTime(int k) const override;

 private:
  Tesk::TimedPose2D truth_value_;
  RTC::OutPort<Tesk::TimedPose2D> truth_out_;

  std::string map_file_;
  double cell_size_ = 0.1;
  std::string route_file_;
  double speed_ = 0.6;
  double turn_rate_ = 0.8;
  double frame_period_ = 0.4;
  int max_frames_ = 0;
  double odom_translation_noise_ = 0.02;
  double odom_rotation_noise_ = 0.02;
  double odom_rotation_per_metre_ = 0.01;
  double odom_scale_error_ = 0.03;
  double odom_heading_drift_ = 0.01;
  int laser_beams_ = 181;
  double laser_fov_ = 180.0;
  double laser_range_noise_ = 0.01;
  double laser_max_range_ = 20.0;
  double laser_offset_x_ = 0.0;  // m ahead of the robot's centre
  int laser_geometry_ = 1;       // 1: "range" carries the laser's pose on the robot
  double stereo_noise_ = 0.005;
  int seed_ = 1;
  std::map<std::string, double> world_;  // world_* parameters by name

  std::unique_ptr<RobotSimulation> simulation_;
  std::vector<double> squared_errors_;
  double max_error_ = 0.0;
};

}  // namespace movo::sim
