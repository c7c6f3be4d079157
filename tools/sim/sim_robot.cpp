/*
 * Turns the component's parameters into a RobotSimulation, serves its frames by index and scores
 * the returned estimates against the true poses. prepare() has to succeed first: it checks the
 * parameters, loads map and route and builds simulation_, from which makeFrame(), frameSent() and
 * estimateReceived() read. estimateReceived() collects squared errors and the largest error, which
 * finished() reports and the next prepare() clears. The index k means the same frame in all of
 * these methods, so frame, truth and estimate belong together.
 */
#include "tools/sim/sim_robot.h"

#include <cmath>
#include <cstdio>
#include <iostream>

namespace movo::sim {

// truth_out_ is tied to truth_value_ here, so a write() on the port sends whatever that member
// holds at that moment.
SimRobot::SimRobot(RTC::Manager* manager)
    : FrameSource(manager), truth_out_("GroundTruth", truth_value_) {}

RTC::ReturnCode_t SimRobot::onInitialize() {
  FrameSource::onInitialize();
  addOutPort("GroundTruth", truth_out_);
  bindParameter("map_file", map_file_, "maps/sample_map.png");
  bindParameter("cell_size", cell_size_, "0.1");
  bindParameter("route_file", route_file_, "tools/sim/routes/sample_tour.txt");
  bindParameter("speed", speed_, "0.6");
  bindParameter("turn_rate", turn_rate_, "0.8");
  bindParameter("frame_period", frame_period_, "0.4");
  bindParameter("max_frames", max_frames_, "0");
  bindParameter("odom_translation_noise", odom_translation_noise_, "0.02");
  bindParameter("odom_rotation_noise", odom_rotation_noise_, "0.02");
  bindParameter("odom_rotation_per_metre", odom_rotation_per_metre_, "0.01");
  bindParameter("odom_scale_error", odom_scale_error_, "0.03");
  bindParameter("odom_heading_drift", odom_heading_drift_, "0.01");
  bindParameter("laser_beams", laser_beams_, "181");
  bindParameter("laser_fov", laser_fov_, "180.0");
  bindParameter("laser_range_noise", laser_range_noise_, "0.01");
  bindParameter("laser_max_range", laser_max_range_, "20.0");
  bindParameter("laser_offset_x", laser_offset_x_, "0.0");
  bindParameter("laser_geometry", laser_geometry_, "1");
  bindParameter("stereo_noise", stereo_noise_, "0.005");
  bindParameter("seed", seed_, "1");
  // The bound variables are elements of world_. A std::map leaves its elements in place while
  // others are added, so earlier bindings stay valid; erasing an entry would leave its binding
  // dangling.
  for (const WorldParameter& p : worldParameterList())
    bindParameter(p.name, world_[p.name], p.defaultValue);
  return RTC::RTC_OK;
}

bool SimRobot::prepare() {
  // Dropping the old simulation first means that the early returns below leave simulation_ null;
  // frameCount() then gives 0 and makeFrame() false.
  simulation_.reset();
  squared_errors_.clear();
  max_error_ = 0.0;
  // Frames at least 1 ms apart keep their time stamps distinct.
  if (!(cell_size_ > 0.0) || !(speed_ > 0.0) || !(turn_rate_ > 0.0) || !(frame_period_ >= 0.001)) {
    // The conditions are written as !(a > b) because a comparison with NaN is false, so NaN is
    // turned away along with zero and negative values.
    std::cerr << "cell_size, speed and turn_rate must be positive, frame_period at least 0.001 s"
              << std::endl;
    return false;
  }
  if (laser_beams_ < 1 || laser_beams_ > 10000 || !(laser_fov_ > 0.0 && laser_fov_ <= 360.0) ||
      !(laser_max_range_ > 0.0) || laser_range_noise_ < 0.0) {
    std::cerr << "laser_beams must lie in 1..10000, laser_fov in (0, 360], laser_max_range above 0"
              << std::endl;
    return false;
  }
  if (!(std::fabs(laser_offset_x_) <= 5.0)) {
    std::cerr << "laser_offset_x must lie within 5 m of the robot's centre" << std::endl;
    return false;
  }
  SimMap map;
  std::string error;
  if (!map.load(map_file_, cell_size_, &error)) {
    std::cerr << error << std::endl;
    return false;
  }
  SimRoute route;
  if (!route.load(route_file_, &error)) {
    std::cerr << error << std::endl;
    return false;
  }
  SimulationOptions options;
  options.route.speed = speed_;
  options.route.turnRate = turn_rate_;
  options.route.framePeriod = frame_period_;
  options.odometry.translationNoise = odom_translation_noise_;
  options.odometry.rotationNoise = odom_rotation_noise_;
  options.odometry.rotationPerMetre = odom_rotation_per_metre_;
  options.odometry.scaleError = odom_scale_error_;
  options.odometry.headingDrift = odom_heading_drift_;
  options.laser.beams = laser_beams_;
  options.laser.fieldOfViewDeg = laser_fov_;
  options.laser.rangeNoise = laser_range_noise_;
  options.laser.maxRange = laser_max_range_;
  options.laser.mountX = laser_offset_x_;
  // The simulated laser is mounted at laser_offset_x_ either way; the choice below affects only
  // the reported geometry. With an offset of 0.2 and laser_geometry 0, scans are taken 0.2 m ahead
  // of the centre while the reported x is 0.
  LaserGeometry geometry;
  geometry.x = laser_geometry_ != 0 ? laser_offset_x_ : 0.0;
  setLaserGeometry(geometry);
  options.camera.stereoNoise = stereo_noise_;
  options.cameraEnabled = cameraEnabled();
  // A negative seed wraps to a large unsigned value, so different int seeds remain different.
  options.seed = static_cast<uint64_t>(seed_);
  for (const auto& [name, value] : world_) {
    if (!setWorldParameter(options.world, name, value, &error)) {
      std::cerr << error << std::endl;
      return false;
    }
  }
  // map is moved from here and must not be used afterwards.
  simulation_ = std::make_unique<RobotSimulation>(std::move(map), route, options);
  // A route through walls is only reported; the run goes ahead.
  const auto inside = simulation_->framesInsideWalls();
  if (!inside.empty()) {
    std::cerr << "warning: the route crosses occupied cells (first at frame " << inside.front()
              << ")" << std::endl;
  }
  const WorldChanges& changes = simulation_->world().changes();
  if (options.world.changesMap() || options.world.people.count > 0) {
    std::cerr << "Changed world: " << changes.moved << " of " << changes.furniture
              << " pieces of furniture moved, " << changes.removed << " removed, " << changes.added
              << " boxes added, " << changes.doorsClosed << " of " << changes.doors
              << " doors closed, " << changes.doorsOpened << " openings, "
              << simulation_->world().people().count() << " people" << std::endl;
  }
  const SimPose start = simulation_->truth().front();
  std::cerr << "Simulated route: " << frameCount() << " frames of " << frame_period_
            << " s, start pose ( " << start.x << ", " << start.y << ", " << start.heading << " )"
            << std::endl;
  return true;
}

int SimRobot::frameCount() const {
  if (!simulation_) return 0;
  const int n = simulation_->frameCount();
  // Zero or a negative max_frames_ means no limit. With 250 simulated frames, a limit of 100 gives
  // 100 and a limit of 400 gives 250.
  return max_frames_ > 0 ? std::min(n, max_frames_) : n;
}

double SimRobot::frameTime(int k) const { return k * frame_period_; }

bool SimRobot::makeFrame(int k, PortFrame& frame) {
  if (!simulation_ || k < 0 || k >= simulation_->frameCount()) return false;
  const SimFrame f = simulation_->frame(k);
  // All parts of the frame carry this one stamp, which ties pose, scan, image and stereo grid to
  // the same instant.
  const RTC::Time tm = stampFromSeconds(frameTime(k));
  fillPose(frame.pose, tm, f.odometry);
  fillRange(frame.range, tm, f.laser);
  frame.hasLaser = true;
  if (f.hasCamera) {
    const CameraOptions& camera = simulation_->options().camera;
    fillImage(frame.image, tm, f.camera.image);
    fillStereo(frame.stereo, tm, camera.width, camera.height, f.camera.stereo);
    frame.hasImage = frame.hasStereo = true;
  }
  return true;
}

void SimRobot::frameSent(int k, const RTC::Time& stamp) {
  // The value has to be filled before write(). k is used as an index without a check, so it must
  // be a frame of the current simulation.
  fillPose(truth_value_, stamp, simulation_->truth()[k]);
  truth_out_.write();
}

void SimRobot::estimateReceived(int k, const Movo::TimedEstimatedPose2D& pair) {
  if (!simulation_ || k >= simulation_->frameCount()) return;
  const SimPose& truth = simulation_->truth()[k];
  const double error =
      std::hypot(pair.estdata.position.x - truth.x, pair.estdata.position.y - truth.y);
  // The difference is wrapped so that headings on either side of pi compare as close: 3.1 against
  // -3.1 differs by 6.2, which wraps to about -0.083 and counts as 0.083 rad.
  const double heading_error = std::abs(wrapAngle(pair.estdata.heading - truth.heading));
  squared_errors_.push_back(error * error);
  max_error_ = std::max(max_error_, error);
  char line[160];
  std::snprintf(line, sizeof line, "step %d of %d: position error %.3f m, heading error %.3f rad",
                k + 1, frameCount(), error, heading_error);
  std::cerr << line << std::endl;
}

void SimRobot::finished() {
  double sum = 0.0;
  for (double e2 : squared_errors_) sum += e2;
  // Errors of 0.3 m and 0.4 m sum to 0.25 squared, giving sqrt(0.25 / 2), about 0.354 m. Frames
  // without an estimate do not enter the mean, and with no estimates at all the result is 0
  // instead of a division by zero.
  const double rmse = squared_errors_.empty() ? 0.0 : std::sqrt(sum / squared_errors_.size());
  char line[160];
  std::snprintf(line, sizeof line,
                "Simulation finished: %d frames, %zu estimates, position RMSE %.3f m, max %.3f m",
                frameCount(), squared_errors_.size(), rmse, max_error_);
  std::cerr << line << std::endl;
}

}  // namespace movo::sim
