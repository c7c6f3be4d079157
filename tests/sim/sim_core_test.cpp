// The simulated robot's core: ray casting, laser header convention, odometry, camera
// and stereo geometry, route sampling and repeatability.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "tools/sim/camera_model.h"
#include "tools/sim/laser_model.h"
#include "tools/sim/odometry_model.h"
#include "tools/sim/robot_simulation.h"
#include "tools/sim/sim_map.h"
#include "tools/sim/sim_route.h"

namespace movo::sim {
namespace {

// width x height cells, all free; image row 0 is the top (largest y).
cv::Mat freeImage(int width, int height) { return cv::Mat(height, width, CV_8UC1, cv::Scalar(0)); }
void setCell(cv::Mat& image, int cx, int cy, unsigned char grey) {
  image.at<unsigned char>(image.rows - 1 - cy, cx) = grey;
}

TEST(SimMapTest, RayCastDistancesOnTinyMap) {
  // 5 x 5 cells of 0.1 m; an occupied cell (4, 2) and (0, 0). Cell c spans
  // [c * 0.1, (c + 1) * 0.1].
  cv::Mat image = freeImage(5, 5);
  setCell(image, 4, 2, 255);
  setCell(image, 0, 0, 255);
  setCell(image, 2, 4, 128);  // unknown grey blocks as well
  const SimMap map(image, 0.1);
  struct Case {
    double x, y, angle;
    bool hit;
    double distance;
    bool constant_x;
  } cases[] = {
      {0.1, 0.2, 0.0, true, 0.3, true},        // east to the face x = 0.4
      {0.1, 0.2, M_PI, false, 0.0, false},     // west: leaves the map
      {0.2, 0.1, M_PI / 2, true, 0.3, false},  // north to the grey cell
      {0.2, 0.2, -3 * M_PI / 4, true, 0.1 * std::sqrt(2.0),
       false},                            // diagonal onto the corner of (0, 0)
      {0.4, 0.2, 0.3, true, 0.0, false},  // starting inside a wall
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.x << "," << c.y << " angle " << c.angle);
    const RayHit hit = map.castRay(c.x, c.y, c.angle, 10.0);
    ASSERT_EQ(hit.hit, c.hit);
    if (!c.hit) continue;
    EXPECT_NEAR(hit.distance, c.distance, 1e-9);
    if (c.distance > 0 && std::abs(std::cos(c.angle)) > 0.9) {
      EXPECT_EQ(hit.faceOfConstantX, c.constant_x);
    }
  }
  // Beyond the maximum range nothing is hit.
  EXPECT_FALSE(map.castRay(0.1, 0.2, 0.0, 0.2).hit);
}

TEST(SimMapTest, ImageRowsAreFlippedIntoMapCells) {
  cv::Mat image = freeImage(3, 2);
  image.at<unsigned char>(0, 2) = 255;  // top-right pixel = map cell (2, 1)
  const SimMap map(image, 0.1);
  EXPECT_TRUE(map.occupied(2, 1));
  EXPECT_FALSE(map.occupied(2, 0));
  EXPECT_TRUE(map.occupiedAt(0.2, 0.1));
  EXPECT_FALSE(map.occupied(-1, 0));  // off the map is free
}

TEST(LaserModelTest, HeaderGivesTheLocalizerTheTrueBeamAngles) {
  cv::Mat image = freeImage(40, 40);
  for (int cy = 0; cy < 40; ++cy) setCell(image, 30, cy, 255);  // wall face at x = 3.0
  const SimMap map(image, 0.1);
  LaserOptions options;
  options.beams = 3;
  options.fieldOfViewDeg = 180.0;
  options.rangeNoise = 0.0;
  const LaserReading reading = simulateLaser(map, {1.0, 2.0, 0.0}, options, 1, 0);
  EXPECT_FLOAT_EQ(reading.startPosition, 0.0f);
  EXPECT_FLOAT_EQ(reading.endPosition, 270.0f);
  ASSERT_EQ(reading.distance.size(), 3u);
  // The localizer places beam i at start + i * (end - start) / count, minus 90.
  const double step = (reading.endPosition - reading.startPosition) / reading.distance.size();
  EXPECT_DOUBLE_EQ(reading.startPosition + 1 * step - 90.0, 0.0);
  EXPECT_EQ(reading.distance[1], 2000);  // straight ahead to the wall, mm
  // The beam to the right (-90 degrees) runs along y to the bottom of the map: no wall.
  EXPECT_EQ(reading.distance[0], 0);
  // Facing the wall from the other side swaps nothing but the heading.
  const LaserReading turned = simulateLaser(map, {1.0, 2.0, M_PI / 2}, options, 1, 0);
  EXPECT_EQ(turned.distance[0], 2000);
}

TEST(LaserModelTest, NoiseIsRepeatablePerFrame) {
  cv::Mat image = freeImage(40, 40);
  for (int cy = 0; cy < 40; ++cy) setCell(image, 30, cy, 255);
  const SimMap map(image, 0.1);
  LaserOptions options;
  options.rangeNoise = 0.05;
  const auto a = simulateLaser(map, {1.0, 2.0, 0.0}, options, 7, 3);
  const auto b = simulateLaser(map, {1.0, 2.0, 0.0}, options, 7, 3);
  const auto c = simulateLaser(map, {1.0, 2.0, 0.0}, options, 7, 4);
  EXPECT_EQ(a.distance, b.distance);
  EXPECT_NE(a.distance, c.distance);
}

TEST(OdometryModelTest, NoiseFreeOdometryIsTheTruthSeenFromTheStart) {
  const std::vector<SimPose> truth = {
      {2.0, 1.0, 0.5}, {2.3, 1.2, 0.6}, {2.5, 1.6, 1.4}, {2.5, 1.6, -3.0}};
  OdometryOptions options;
  options.translationNoise = options.rotationNoise = options.rotationPerMetre = 0.0;
  const auto odometry = simulateOdometry(truth, options, 5);
  ASSERT_EQ(odometry.size(), truth.size());
  for (size_t k = 0; k < truth.size(); ++k) {
    const SimPose expected = relative(truth[0], truth[k]);
    EXPECT_NEAR(odometry[k].x, expected.x, 1e-12);
    EXPECT_NEAR(odometry[k].y, expected.y, 1e-12);
    EXPECT_NEAR(wrapAngle(odometry[k].heading - expected.heading), 0.0, 1e-12);
  }
}

TEST(OdometryModelTest, ScaleErrorAndDriftAccumulate) {
  std::vector<SimPose> truth;
  for (int k = 0; k <= 10; ++k) truth.push_back({0.1 * k, 0.0, 0.0});  // 1 m straight
  OdometryOptions options;
  options.translationNoise = options.rotationNoise = options.rotationPerMetre = 0.0;
  options.scaleError = 0.1;
  const auto scaled = simulateOdometry(truth, options, 1);
  EXPECT_NEAR(scaled.back().x, 1.1, 1e-9);
  options.scaleError = 0.0;
  options.headingDrift = 0.05;
  const auto drifting = simulateOdometry(truth, options, 1);
  EXPECT_NEAR(drifting.back().heading, 0.05, 1e-9);
  EXPECT_GT(drifting.back().y, 0.0);
}

TEST(CameraModelTest, StereoPointOfAKnownPixel) {
  // A wall whose face is the plane x = 3.9 m, seen square on from (0.5, 5.0).
  cv::Mat image = freeImage(40, 100);
  for (int cy = 0; cy < 100; ++cy) setCell(image, 39, cy, 255);
  const SimMap map(image, 0.1);
  CameraOptions options;
  options.stereoNoise = 0.0;
  const CameraModel camera(options);
  const CameraFrame frame = camera.render(map, {0.5, 5.0, 0.0}, 1, 0);
  ASSERT_EQ(frame.image.cols, 512);
  ASSERT_EQ(frame.image.rows, 384);
  ASSERT_EQ(frame.image.type(), CV_8UC3);
  ASSERT_EQ(frame.stereo.size(), 512u * 384u);
  const StereoPoint& p = frame.stereo[100 * 512 + 300];  // column 300, row 100
  ASSERT_TRUE(p.valid());
  const double depth = 3.4;
  EXPECT_NEAR(p.z, depth, 1e-4);
  EXPECT_NEAR(p.x, (300 - 255.5) / 300.0 * depth, 1e-4);  // right of the axis: positive
  EXPECT_NEAR(p.y, (191.5 - 100) / 300.0 * depth, 1e-4);  // above the axis: positive
  const cv::Point2d pixel = camera.project(p);
  EXPECT_NEAR(pixel.x, 300.0, 1e-3);
  EXPECT_NEAR(pixel.y, 100.0, 1e-3);
  // The floor (bottom row) has no point.
  EXPECT_FALSE(frame.stereo[383 * 512 + 256].valid());
  // The wall is textured: its pixels are not all one colour.
  cv::Scalar mean, stddev;
  cv::meanStdDev(frame.image(cv::Rect(0, 150, 512, 80)), mean, stddev);
  EXPECT_GT(stddev[0] + stddev[1] + stddev[2], 30.0);
}

TEST(CameraModelTest, TextureStaysOnTheWallWhenTheRobotMoves) {
  cv::Mat image = freeImage(40, 100);
  for (int cy = 0; cy < 100; ++cy) setCell(image, 39, cy, 255);
  const SimMap map(image, 0.1);
  CameraOptions options;
  options.stereoNoise = 0.0;
  const CameraModel camera(options);
  // Moving 1 m sideways shifts the same wall point by 300 * 1 / 3.35 pixels.
  const CameraFrame a = camera.render(map, {0.5, 5.0, 0.0}, 1, 0);
  const CameraFrame b = camera.render(map, {0.5, 4.0, 0.0}, 1, 0);
  const StereoPoint& p = a.stereo[150 * 512 + 200];
  ASSERT_TRUE(p.valid());
  const double shift = 300.0 * 1.0 / 3.35;
  const int u_b = static_cast<int>(std::lround(200 - shift));
  int equal = 0;
  for (int du = -1; du <= 1; ++du)
    equal += a.image.at<cv::Vec3b>(150, 200) == b.image.at<cv::Vec3b>(150, u_b + du);
  EXPECT_GE(equal, 1);
}

TEST(SimRouteTest, WaypointsAreDrivenAtSpeedAndTurnedOnTheSpot) {
  SimRoute route;
  std::istringstream text("# square corner\n0 0\n1 0\n1 1\n");
  std::string error;
  ASSERT_TRUE(route.parse(text, &error)) << error;
  RouteOptions options;
  options.speed = 0.5;
  options.turnRate = M_PI / 2;  // the corner takes 1 s
  options.framePeriod = 0.2;
  const auto poses = route.sample(options);
  // 2 s + 1 s + 2 s = 5 s: frames at 0, 0.2, ... 5.0.
  ASSERT_EQ(poses.size(), 26u);
  EXPECT_NEAR(poses[5].x, 0.5, 1e-9);
  EXPECT_NEAR(poses[10].x, 1.0, 1e-9);
  EXPECT_NEAR(poses[10].heading, 0.0, 1e-9);
  EXPECT_NEAR(poses[15].heading, M_PI / 2, 1e-9);
  EXPECT_NEAR(poses.back().y, 1.0, 1e-9);
  EXPECT_NEAR(poses.back().x, 1.0, 1e-9);
}

TEST(SimRouteTest, RejectsMalformedRoutes) {
  const char* bad[] = {"1 2\n3 4 5\n", "1\n", "1 2\n", "1 x\n2 3\n", "", "nan 1\n2 2\n"};
  for (const char* text : bad) {
    SimRoute route;
    std::istringstream in(text);
    std::string error;
    EXPECT_FALSE(route.parse(in, &error)) << text;
    EXPECT_FALSE(error.empty());
  }
  SimRoute trajectory;
  std::istringstream in("0 0 0\n0.1 0 0.1\n");
  std::string error;
  ASSERT_TRUE(trajectory.parse(in, &error));
  EXPECT_TRUE(trajectory.isTrajectory());
  EXPECT_EQ(trajectory.sample({}).size(), 2u);
}

TEST(RobotSimulationTest, SameSeedSameFrames) {
  cv::Mat image = freeImage(60, 60);
  for (int c = 0; c < 60; ++c) {
    setCell(image, c, 0, 255);
    setCell(image, c, 59, 255);
    setCell(image, 0, c, 255);
    setCell(image, 59, c, 255);
  }
  SimRoute route;
  route.setWaypoints({{1.0, 1.0, 0.0}, {4.0, 1.0, 0.0}, {4.0, 4.0, 0.0}});
  SimulationOptions options;
  options.seed = 42;
  const RobotSimulation a(SimMap(image, 0.1), route, options);
  const RobotSimulation b(SimMap(image, 0.1), route, options);
  ASSERT_EQ(a.frameCount(), b.frameCount());
  EXPECT_TRUE(a.framesInsideWalls().empty());
  const int k = a.frameCount() / 2;
  const SimFrame fa = a.frame(k), fb = b.frame(k);
  EXPECT_EQ(fa.laser.distance, fb.laser.distance);
  EXPECT_DOUBLE_EQ(fa.odometry.x, fb.odometry.x);
  EXPECT_EQ(cv::norm(fa.camera.image, fb.camera.image, cv::NORM_INF), 0.0);
  options.seed = 43;
  const RobotSimulation c(SimMap(image, 0.1), route, options);
  EXPECT_NE(c.frame(k).odometry.x, fa.odometry.x);
  options.cameraEnabled = false;
  const RobotSimulation d(SimMap(image, 0.1), route, options);
  EXPECT_FALSE(d.frame(k).hasCamera);
}

}  // namespace
}  // namespace movo::sim
