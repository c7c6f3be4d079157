// The result window on a (virtual) desktop: a few cycles of the simulated robot on the
// sample map, fed through the same port conversions the localizer uses, with the
// window on; then a screenshot of the whole screen. Needs an X display (the test is
// run under xvfb-run); the screenshot is written beside the test binary.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

#include "engine/initial_particles.h"
#include "engine/localization_engine.h"
#include "input/slam_input.h"
#include "localizer/port_conversion.h"
#include "tests/support/child_process.h"
#include "tests/support/message_log.h"
#include "tests/support/wait_for.h"
#include "tools/offline/offline_map.h"
#include "tools/sim/port_frame.h"
#include "tools/sim/robot_simulation.h"

using movo::engine::GlobalMapStaging;
using movo::engine::LocalizationEngine;
using movo::engine::makeClassicProfile;
using movo::engine::placeParticles;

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

// The simulated robot on the sample map and an engine with the window on, started at
// the route's first pose with its first frame fed; empty (after a failure) when the
// sample files cannot be read.
struct SampleTour {
  OfflineMap map;
  std::unique_ptr<movo::sim::SimMap> simMap;
  movo::sim::SimRoute route;
  std::unique_ptr<movo::sim::RobotSimulation> simulation;
  SLAMinput input;
  movo::test::MessageLog messages;  // the engine's
  std::unique_ptr<LocalizationEngine> engine;

  // Feeds frames first..last and runs a cycle after each.
  void run(int first, int last) {
    for (int k = first; k <= last; ++k) {
      feed(simulation->frame(k), input);
      engine->processCycle();
    }
  }
};

std::unique_ptr<SampleTour> startSampleTour(int particles) {
  const std::string root = MOVO_SOURCE_DIR;
  auto tour = std::make_unique<SampleTour>();
  std::optional<OfflineMap> map = loadMapImage(root + "/maps/sample_map.png", 0.1);
  std::string error;
  if (!map || !tour->route.load(root + "/tools/sim/routes/sample_tour.txt", &error)) {
    ADD_FAILURE() << "sample map or route not readable " << error;
    return nullptr;
  }
  tour->map = std::move(*map);
  tour->simMap = std::make_unique<movo::sim::SimMap>(tour->map.grey, 0.1);
  movo::sim::SimulationOptions options;
  options.seed = 7;
  tour->simulation =
      std::make_unique<movo::sim::RobotSimulation>(*tour->simMap, tour->route, options);
  const movo::sim::SimPose start = tour->simulation->truth().front();
  GlobalMapStaging staging;
  staging.useInitialPose = true;
  staging.initialPoseX = start.x;
  staging.initialPoseY = start.y;
  staging.initialPoseHeading = start.heading;
  auto set = placeParticles(staging, tour->map.cells, particles);
  if (!set) {
    ADD_FAILURE() << "no particle set";
    return nullptr;
  }
  feed(tour->simulation->frame(0), tour->input);
  tour->engine =
      std::make_unique<LocalizationEngine>(particles, &tour->input, false, true, std::move(*set),
                                           makeClassicProfile(), tour->messages.stream());
  return tour;
}

TEST(ResultWindow, ShowsTheResultViewOnTheDesktop) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run)";
  const std::unique_ptr<SampleTour> tour = startSampleTour(50);
  ASSERT_TRUE(tour);
  ASSERT_GT(tour->simulation->frameCount(), 10);
  tour->run(1, 6);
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

// The window's X server goes away while the filter runs (an ssh -X connection that
// drops): the window's process ends, the engine says so once and runs on. Before, the
// window toolkit ended the whole localizer ("The X11 connection broke", status 1). The
// test starts an X server of its own and kills it.
TEST(ResultWindow, LosingTheXServerEndsTheWindowNotTheFilter) {
  // A free display number: no socket and no lock file for it.
  int number = 90 + static_cast<int>(::getpid() % 400);
  while (::access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0 ||
         ::access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0)
    ++number;
  const std::string display = ":" + std::to_string(number);
  movo::test::ChildProcess server;
  ASSERT_TRUE(server.start({XVFB, display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"}))
      << server.error();
  ASSERT_TRUE(movo::test::waitFor(
      [&] { return ::access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0; },
      std::chrono::seconds(10)));
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("QT_QPA_PLATFORM");

  const std::unique_ptr<SampleTour> tour = startSampleTour(20);
  ASSERT_TRUE(tour);
  tour->run(1, 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the window is up
  const int before = tour->engine->step();
  tour->messages.take();
  server.signal(SIGKILL);
  server.waitExit(std::chrono::seconds(5));
  // Cycles go on for a while; one of the first frames after the loss finds the window
  // process gone (its toolkit ends it within its next event round).
  for (int k = 5; k < 25; ++k) {
    tour->run(k, k);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string said = tour->messages.take();
  EXPECT_EQ(tour->engine->step(), before + 20);  // every cycle ran
  const std::size_t at = said.find("The result window is gone: ");
  EXPECT_NE(at, std::string::npos) << said;
  EXPECT_EQ(said.find("The result window is gone", at + 1), std::string::npos) << said;
  EXPECT_NE(said.find("the localizer runs on without the window.\n", at), std::string::npos)
      << said;
}

}  // namespace
