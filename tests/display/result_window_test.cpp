// The result window on a (virtual) desktop: a few cycles of the simulated robot on the
// sample map, fed through the same port conversions the localizer uses, with the
// window on; then a screenshot of the whole screen. Needs an X display (the test is
// run under xvfb-run); the screenshot is written beside the test binary.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

#include "engine/initial_particles.h"
#include "engine/localization_engine.h"
#include "input/slam_input.h"
#include "localizer/port_conversion.h"
#include "tools/offline/offline_map.h"
#include "tools/sim/port_frame.h"
#include "tools/sim/robot_simulation.h"

#ifndef MOVO_SOURCE_DIR
#error "MOVO_SOURCE_DIR must name the project root"
#endif

namespace {

// The whole X screen as a BGR image; empty when there is no display.
cv::Mat screenshot() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return cv::Mat();
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  cv::Mat shot;
  if (image != nullptr) {
    shot.create(attributes.height, attributes.width, CV_8UC3);
    for (int row = 0; row < attributes.height; ++row) {
      for (int column = 0; column < attributes.width; ++column) {
        const unsigned long pixel = XGetPixel(image, column, row);
        shot.at<cv::Vec3b>(row, column) =
            cv::Vec3b(static_cast<uchar>(pixel & 0xff), static_cast<uchar>((pixel >> 8) & 0xff),
                      static_cast<uchar>((pixel >> 16) & 0xff));
      }
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return shot;
}

// Feeds one simulated frame into the input buffer the way the localizer's port
// handlers do (port records, then the localizer's conversions).
void feed(const movo::sim::SimFrame& frame, SLAMinput& input) {
  movo::sim::PortFrame port;
  const RTC::Time tm = movo::sim::stampFromSeconds(frame.time);
  movo::sim::fillPose(port.pose, tm, frame.odometry);
  movo::sim::fillRange(port.range, tm, frame.laser);
  std::ostringstream err;
  if (frame.hasCamera) {
    const int width = frame.camera.image.cols;
    const int height = frame.camera.image.rows;
    movo::sim::fillImage(port.image, tm, frame.camera.image);
    movo::sim::fillStereo(port.stereo, tm, width, height, frame.camera.stereo);
    const cv::Mat image = imageFromPort(port.image.data, err);
    const auto grid = stereoGridFromPort(port.stereo, err);
    if (!image.empty() && grid) {
      input.setImage(image);
      input.setStereo(*grid);
    }
  }
  const auto pose = robotPoseFromPort(port.pose.data, err);
  const auto scan = laserScanFromPort(port.range.data, err);
  ASSERT_TRUE(pose && scan) << err.str();
  input.setRobotPose(pose->x, pose->y, pose->heading);
  input.setLaserScan(*scan);
}

TEST(ResultWindow, ShowsTheResultViewOnTheDesktop) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run)";
  const std::string root = MOVO_SOURCE_DIR;
  auto map = loadMapImage(root + "/maps/sample_map.png", 0.1);
  ASSERT_TRUE(map);
  movo::sim::SimMap simMap(map->grey, 0.1);
  movo::sim::SimRoute route;
  std::string error;
  ASSERT_TRUE(route.load(root + "/tools/sim/routes/sample_tour.txt", &error)) << error;
  movo::sim::SimulationOptions options;
  options.seed = 7;
  movo::sim::RobotSimulation simulation(simMap, route, options);
  ASSERT_GT(simulation.frameCount(), 10);

  const movo::sim::SimPose start = simulation.truth().front();
  GlobalMapStaging staging;
  staging.useInitialPose = true;
  staging.initialPoseX = start.x;
  staging.initialPoseY = start.y;
  staging.initialPoseHeading = start.heading;
  auto set = placeParticles(staging, map->cells, 50);
  ASSERT_TRUE(set);

  SLAMinput input;
  feed(simulation.frame(0), input);
  LocalizationEngine engine(50, &input, false, true, std::move(*set));
  for (int k = 1; k <= 6; ++k) {
    feed(simulation.frame(k), input);
    engine.processCycle();
  }
  for (int i = 0; i < 10; ++i) cv::waitKey(50);  // let the window paint

  const cv::Mat shot = screenshot();
  ASSERT_FALSE(shot.empty());
  const std::string path = "result_window.png";
  ASSERT_TRUE(cv::imwrite(path, shot));
  std::cout << "screenshot: " << path << "\n";
  // The map of the best particle is on screen: many pixels of the unknown colour and
  // of white walls.
  int unknown = 0;
  int walls = 0;
  for (int r = 0; r < shot.rows; ++r) {
    for (int c = 0; c < shot.cols; ++c) {
      const cv::Vec3b p = shot.at<cv::Vec3b>(r, c);
      if (p == cv::Vec3b(255, 100, 100)) ++unknown;
      if (p == cv::Vec3b(255, 255, 255)) ++walls;
    }
  }
  EXPECT_GT(unknown, 1000);
  EXPECT_GT(walls, 500);
}

}  // namespace
