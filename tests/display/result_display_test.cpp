// Pixel and file checks of the result view and the saved outputs on small engines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "engine/localization_engine.h"
#include "engine/map_block.h"
#include "engine/particle.h"
#include "input/slam_input.h"
#include "tests/support/message_log.h"

using movo::engine::InitialParticleSet;
using movo::engine::Landmark;
using movo::engine::LandmarkDescriptor;
using movo::engine::LocalizationEngine;
using movo::engine::makeClassicProfile;
using movo::engine::MapBlock;
using movo::engine::Particle;

namespace {

// Bytes of a colour given as red, green, blue.
cv::Vec3b bytes(int red, int green, int blue) {
  return cv::Vec3b(static_cast<uchar>(blue), static_cast<uchar>(green), static_cast<uchar>(red));
}

// A radius-1 circle of thickness 1 paints the four pixels around its centre.
void expectRing(const cv::Mat& image, int column, int row, const cv::Vec3b& colour) {
  for (const cv::Point offset :
       {cv::Point(1, 0), cv::Point(-1, 0), cv::Point(0, 1), cv::Point(0, -1)}) {
    EXPECT_EQ(image.at<cv::Vec3b>(row + offset.y, column + offset.x), colour)
        << "ring pixel at column " << column + offset.x << ", row " << row + offset.y;
  }
}

bool anyPixelOf(const cv::Mat& image, const cv::Rect& area, const cv::Vec3b& colour) {
  const cv::Mat part = image(area);
  for (int r = 0; r < part.rows; ++r)
    for (int c = 0; c < part.cols; ++c)
      if (part.at<cv::Vec3b>(r, c) == colour) return true;
  return false;
}

// An engine whose particles share one tile at block (25, 25): world x from -2500 to
// 2499 mm and y from -2500 to 2499 mm. Cells start unknown; `values` sets cells
// (cell x, cell y) -> value.
struct SmallEngine {
  SLAMinput input;
  movo::test::MessageLog messages;  // the engine's
  std::unique_ptr<LocalizationEngine> engine;

  SmallEngine(const std::vector<PoseMm>& poses,
              const std::vector<std::tuple<int, int, double>>& values) {
    InitialParticleSet set;
    set.tiles.push_back(std::make_unique<MapBlock>());  // head, never attached
    auto tile = std::make_unique<MapBlock>();
    for (const auto& [cx, cy, v] : values) tile->setCell(cx, cy, v);
    for (const PoseMm& pose : poses) {
      Particle particle;
      particle.appendPose(pose.x, pose.y, pose.heading);
      particle.attachBlock(25, 25, tile.get());
      set.particles.push_back(particle);
    }
    set.tiles.push_back(std::move(tile));
    engine = std::make_unique<LocalizationEngine>(static_cast<int>(poses.size()), &input, false,
                                                  false, std::move(set), makeClassicProfile(),
                                                  messages.stream());
  }

  const cv::Mat& draw(const cv::Mat& image = cv::Mat(),
                      const std::vector<SiftFeature>& features = {},
                      const std::vector<bool>& distinct = {},
                      const StereoGrid& stereo = StereoGrid()) {
    engine->drawResult(engine->step(), image, static_cast<int>(features.size()), features, distinct,
                       stereo, {});
    return engine->display();
  }
};

TEST(ParticleDrawing, PathAndPositionDotsAtTheirViewPositions) {
  Particle particle;  // path starts with (0, 0, 0)
  particle.appendPose(1000.0, 2000.0, 0.0);
  particle.appendPose(-1550.0, 320.0, 0.0);  // last pose: quotients truncate toward zero
  cv::Mat image(600, 600, CV_8UC3, cv::Scalar::all(0));

  particle.drawPath(image, 155, 100, 0);
  expectRing(image, 400, 200, bytes(155, 100, 0));            // (0, 0)
  expectRing(image, 400 - 20, 200 - 10, bytes(155, 100, 0));  // (1000, 2000)
  EXPECT_EQ(image.at<cv::Vec3b>(200 + 15, 400 - 3 + 1), cv::Vec3b(0, 0, 0))
      << "the last pose belongs to drawPosition, not to the path";

  particle.drawPosition(image, 0, 255, 255);
  expectRing(image, 400 - 3, 200 + 15, bytes(0, 255, 255));  // (-1550, 320): column 397, row 215
}

TEST(ParticleDrawing, PathOfOnePoseDrawsNothing) {
  Particle particle;
  cv::Mat image(600, 600, CV_8UC3, cv::Scalar::all(0));
  particle.drawPath(image, 255, 255, 255);
  EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);
}

TEST(ParticleDrawing, MapGreyLevelsAndUnknownColour) {
  auto tile = std::make_unique<MapBlock>();
  // value -> expected grey: floor(255 v + 0.5)
  const std::vector<std::pair<double, int>> cases = {
      {0.0, 0}, {1.0, 255}, {0.5, 128}, {0.2, 51}, {0.3, 77}, {1.0 / 255.0, 1}, {0.998, 254}};
  for (std::size_t i = 0; i < cases.size(); ++i)
    tile->setCell(static_cast<int>(i), 10, cases[i].first);
  Particle particle;
  particle.attachBlock(25, 25, tile.get());
  cv::Mat image(600, 600, CV_8UC3, cv::Scalar::all(0));
  particle.drawMap(image);
  // Global cell (1250 + cx, 1250 + cy) sits at row 1475 - gx, column 1675 - gy.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const int grey = cases[i].second;
    EXPECT_EQ(
        image.at<cv::Vec3b>(225 - static_cast<int>(i), 425 - 10),
        cv::Vec3b(static_cast<uchar>(grey), static_cast<uchar>(grey), static_cast<uchar>(grey)))
        << "value " << cases[i].first;
  }
  EXPECT_EQ(image.at<cv::Vec3b>(225 - 40, 425 - 40), cv::Vec3b(255, 100, 100)) << "unknown cell";
  // Only the tile's 50 x 50 pixels are drawn.
  EXPECT_EQ(image.at<cv::Vec3b>(225 + 1, 425), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(image.at<cv::Vec3b>(225, 425 + 1), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(image.at<cv::Vec3b>(225 - 49, 425 - 49), cv::Vec3b(255, 100, 100));
}

TEST(ParticleDrawing, LandmarkArrowAndSeenDot) {
  Particle particle;
  Landmark matched;
  matched.x = 3000.0;
  matched.y = -1000.0;  // view column 410, row 170
  matched.matchedObservation = 0;
  matched.seenCount = 5;
  Landmark quiet;
  quiet.x = -2000.0;
  quiet.y = 2000.0;     // view column 380, row 220
  quiet.seenCount = 4;  // not more than 4: no dot
  particle.addLandmark(matched);
  particle.addLandmark(quiet);
  VisualObservation observation;
  observation.column = 100;
  observation.row = 60;  // with scale 2: drawn from (100, 60)
  cv::Mat image(600, 600, CV_8UC3, cv::Scalar::all(0));
  particle.drawLandmarks(image, {observation}, 2.0);
  EXPECT_EQ(image.at<cv::Vec3b>(60, 100), cv::Vec3b(255, 255, 255))
      << "arrow starts at the image point";
  expectRing(image, 410, 170, bytes(150, 255, 0));
  EXPECT_FALSE(anyPixelOf(image, cv::Rect(375, 215, 11, 11), bytes(150, 255, 0)));
}

TEST(ResultDisplay, ParticleColoursFollowTheMapValueUnderThem) {
  // Particles at cells 25 (unknown), 30 (0.2) and 35 (exactly 0.3) along x.
  SmallEngine small({{0.0, 0.0, 0.0}, {500.0, 0.0, 0.0}, {1000.0, 0.0, 0.0}},
                    {{30, 25, 0.2}, {35, 25, 0.3}});
  const cv::Mat& display = small.draw();
  expectRing(display, 400, 200, bytes(0, 255, 0));    // -1: green
  expectRing(display, 400, 195, bytes(255, 0, 0));    // 0.2: red
  expectRing(display, 400, 190, bytes(0, 255, 255));  // 0.3: cyan
}

TEST(ResultDisplay, CycleWithoutCameraImageDrawsMapPathAndParticlesButNoTiles) {
  SmallEngine small({{0.0, 0.0, 0.0}}, {{10, 10, 1.0}});
  const cv::Mat& display = small.draw();
  EXPECT_EQ(cv::countNonZero(display(cv::Rect(0, 0, 256, 192)).reshape(1)), 0);
  EXPECT_EQ(cv::countNonZero(display(cv::Rect(0, 240, 256, 192)).reshape(1)), 0);
  EXPECT_EQ(display.at<cv::Vec3b>(225 - 10, 425 - 10), cv::Vec3b(255, 255, 255)) << "map drawn";
  expectRing(display, 400, 200, bytes(0, 255, 0));
  // The initial path pose (0, 0, 0) is drawn as a path dot under the particle's ring.
}

TEST(ResultDisplay, FeatureDotsScaleWithTheImageWidthAndRedOnlyInsideTheWindow) {
  struct Case {
    int width;
    double x, y;
    int dotColumn, dotRow;
  };
  // s = 512 / width: 256 -> 2 (dots on the feature's own tile pixel), 640 -> 0.8.
  for (const Case& c : {Case{256, 100.7, 50.2, 100, 50}, Case{640, 300.0, 200.0, 120, 80}}) {
    SCOPED_TRACE(c.width);
    SmallEngine small({{0.0, 0.0, 0.0}}, {});
    const int height = c.width * 3 / 4;
    cv::Mat image(height, c.width, CV_8UC3, cv::Scalar::all(0));
    StereoGrid stereo;
    stereo.width = c.width;
    stereo.height = height;
    stereo.cells.assign(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(height),
                        kNoStereoPoint);
    SiftFeature feature;
    feature.x = c.x;
    feature.y = c.y;
    const cv::Mat& display = small.draw(image, {feature}, {false}, stereo);
    expectRing(display, c.dotColumn, c.dotRow, bytes(0, 0, 255));
  }
  // Red dots: a distinctive feature whose stereo point lies in 1500 < z < 8000 and
  // -800 < y < 800 (mm). z = 1500 or y = 800 exactly stay blue.
  struct Point {
    double y, z;
    bool red;
  };
  for (const Point p : {Point{0.0, 3000.0, true}, Point{0.0, 1500.0, false},
                        Point{800.0, 3000.0, false}, Point{-799.0, 7999.0, true}}) {
    SCOPED_TRACE(::testing::Message() << "y " << p.y << " z " << p.z);
    SmallEngine small({{0.0, 0.0, 0.0}}, {});
    cv::Mat image(192, 256, CV_8UC3, cv::Scalar::all(0));
    StereoGrid stereo;
    stereo.width = 256;
    stereo.height = 192;
    stereo.set(40, 30, StereoPoint{0.0, p.y, p.z});  // the cells before it hold no point
    SiftFeature feature;
    feature.x = 40.3;
    feature.y = 30.9;
    const cv::Mat& display = small.draw(image, {feature}, {true}, stereo);
    expectRing(display, 40, 30, p.red ? bytes(255, 0, 0) : bytes(0, 0, 255));
  }
}

// Runs body in a fresh temporary working directory (with a save/ folder).
class SavedOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    folder_ = std::filesystem::temp_directory_path() /
              ("movo_save_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "save");
    std::filesystem::current_path(folder_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(folder_);
  }
  static std::string read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path previous_, folder_;
};

TEST_F(SavedOutputs, TextFilesByteForByte) {
  SmallEngine small({{100.0, -200.5, 0.25}, {0.0, 0.0, -1.0}}, {{3, 4, 0.5}, {0, 49, 1.0}});
  small.engine->particles()[1].setWeight(2.0);  // the best particle is 1
  small.engine->particles()[0].setCombinedLikelihood(0.125);
  small.engine->saveResults();

  EXPECT_EQ(read("save/map_likehood.txt"), "0 0.125000 1.000000\n1 1.000000 2.000000\n");
  // Cells in block order, then cell y outer, cell x inner.
  EXPECT_EQ(read("save/map0.txt"), "25\t25\t3\t4\t0.500000\n25\t25\t0\t49\t1.000000\n");
  EXPECT_EQ(read("save/path.txt"),
            "0\t0.000000\t0.000000\t0.000000\n1\t0.000000\t0.000000\t-1.000000\n");
  EXPECT_EQ(read("save/landmark.txt"), "0\n");
  EXPECT_TRUE(std::filesystem::exists("save/GmapA.png"));
  EXPECT_TRUE(std::filesystem::exists("save/GmapB.png"));
}

TEST_F(SavedOutputs, LandmarkFileLayout) {
  SmallEngine small({{0.0, 0.0, 0.0}}, {});
  Landmark seen;
  seen.seenCount = 3;
  seen.x = 1.5;
  seen.y = -2.0;
  seen.z = 250.0;
  LandmarkDescriptor sevens;
  sevens.fill(7.0);
  seen.setDescriptor(sevens);
  seen.addSighting(12, 0.5);
  seen.meanBearing = 0.5;
  Landmark young;
  young.seenCount = 2;  // not more than 2: not written
  small.engine->particles()[0].addLandmark(young);
  small.engine->particles()[0].addLandmark(seen);
  small.engine->saveResults();

  std::string expected = "1\n3.000000\n1.500000\t-2.000000\t250.000000\n";
  for (int i = 0; i < 128; ++i) expected += "7.000000\n";
  expected += "12\n";
  for (int i = 1; i < 100; ++i) expected += "0\n";
  expected += "0.500000\n";
  for (int i = 1; i < 100; ++i) expected += "-1.000000\n";
  expected += "0.500000\n";
  EXPECT_EQ(read("save/landmark.txt"), expected);
}

TEST_F(SavedOutputs, MissingFolderIsSkippedSilently) {
  std::filesystem::remove_all("save");
  SmallEngine small({{0.0, 0.0, 0.0}}, {{1, 1, 0.0}});
  small.messages.take();
  small.engine->saveResults();
  EXPECT_EQ(small.messages.take(), "");
  EXPECT_FALSE(std::filesystem::exists("save"));
}

TEST_F(SavedOutputs, PruningBetweenTheTwoMapImages) {
  // Origin cell (25, 25) free and connected to (26, 25); (40, 40) free but cut off by
  // unknown cells: GmapB loses it, GmapA of a second call no longer shows it.
  SmallEngine small({{0.0, 0.0, 0.0}}, {{25, 25, 0.0}, {26, 25, 0.0}, {40, 40, 0.0}});
  small.engine->saveResults();
  const cv::Mat a = cv::imread("save/GmapA.png");
  const cv::Mat b = cv::imread("save/GmapB.png");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(a.at<cv::Vec3b>(225 - 40, 425 - 40), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(b.at<cv::Vec3b>(225 - 40, 425 - 40), cv::Vec3b(255, 100, 100));
  EXPECT_EQ(b.at<cv::Vec3b>(225 - 26, 425 - 25), cv::Vec3b(0, 0, 0));
  small.engine->saveResults();
  const cv::Mat again = cv::imread("save/GmapA.png");
  EXPECT_EQ(again.at<cv::Vec3b>(225 - 40, 425 - 40), cv::Vec3b(255, 100, 100));
}

}  // namespace

namespace {

// Without the window the cycle never touches the GUI: with no display at all, a
// cycle that draws (frame files on) still runs and writes its frame.
TEST_F(SavedOutputs, CyclesWithoutWindowNeedNoDisplay) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  std::filesystem::create_directories("gmap");
  SLAMinput input;
  input.setRobotPose(0.0, 0.0, 0.0);
  InitialParticleSet set;
  set.tiles.push_back(std::make_unique<MapBlock>());
  auto tile = std::make_unique<MapBlock>();
  tile->fill(0.0);
  Particle particle;
  particle.appendPose(0.0, 0.0, 0.0);
  particle.attachBlock(25, 25, tile.get());
  set.particles.push_back(particle);
  set.tiles.push_back(std::move(tile));
  LocalizationEngine engine(1, &input, true, false, std::move(set));
  LaserScan scan;
  scan.startAngle = -90.0;
  scan.endAngle = 90.0;
  scan.count = 181;
  scan.ranges.assign(181, 2000.0);
  input.setRobotPose(10.0, 0.0, 0.0);
  input.setLaserScan(scan);
  engine.processCycle();
  EXPECT_TRUE(std::filesystem::exists("gmap/gmapB000001.jpg"));
}

// A display number that no X server serves here (no socket, no lock file).
std::string unservedDisplay() {
  for (int n = 97; n < 1000; ++n) {
    const std::string number = std::to_string(n);
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + number) &&
        !std::filesystem::exists("/tmp/.X" + number + "-lock"))
      return ":" + number;
  }
  return ":999";
}

// Sets or unsets (nullptr) an environment variable for one scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnvironment() { set(old_ ? old_->c_str() : nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void set(const char* value) {
    if (value == nullptr) {
      ::unsetenv(name_.c_str());
    } else {
      ::setenv(name_.c_str(), value, 1);
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// The window with no display to show it on used to end the program (the window
// toolkit aborts when it cannot connect). The engine now checks the display first,
// says once why there is no window, and runs its cycles without it; the frame files
// are still written.
TEST_F(SavedOutputs, WindowWithoutADisplayRunsWithoutItAndSaysSoOnce) {
  const std::string unserved = unservedDisplay();
  struct Case {
    const char* what;
    const char* display;    // nullptr: unset
    const char* platforms;  // QT_QPA_PLATFORM, nullptr: unset
    const char* reason;     // in the one message
  };
  const Case cases[] = {
      {"DISPLAY unset", nullptr, nullptr, "DISPLAY is not set"},
      {"no X server on the display", unserved.c_str(), nullptr, "no X server answers on display"},
      {"X platform named, no server", unserved.c_str(), "xcb", "no X server answers on display"},
      {"a platform that cannot be checked", nullptr, "nonesuch", "QT_QPA_PLATFORM=nonesuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnvironment display("DISPLAY", c.display);
    ScopedEnvironment platforms("QT_QPA_PLATFORM", c.platforms);
    ScopedEnvironment wayland("WAYLAND_DISPLAY", nullptr);
    std::filesystem::remove_all("gmap");
    std::filesystem::create_directories("gmap");
    SLAMinput input;
    input.setRobotPose(0.0, 0.0, 0.0);
    std::ostringstream messages;
    {
      InitialParticleSet set;
      set.tiles.push_back(std::make_unique<MapBlock>());
      auto tile = std::make_unique<MapBlock>();
      tile->fill(0.0);
      Particle particle;
      particle.appendPose(0.0, 0.0, 0.0);
      particle.attachBlock(25, 25, tile.get());
      set.particles.push_back(particle);
      set.tiles.push_back(std::move(tile));
      LocalizationEngine engine(1, &input, true, true, std::move(set), makeClassicProfile(),
                                messages);
      LaserScan scan;
      scan.startAngle = -90.0;
      scan.endAngle = 90.0;
      scan.count = 181;
      scan.ranges.assign(181, 2000.0);
      for (int cycle = 1; cycle <= 2; ++cycle) {
        input.setRobotPose(10.0 * cycle, 0.0, 0.0);
        input.setLaserScan(scan);
        engine.processCycle();
      }
    }
    const std::string err = messages.str();
    const std::size_t first = err.find("No result window: ");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("No result window: ", first + 1), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason, first), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::exists("gmap/gmapB000001.jpg"));
    EXPECT_TRUE(std::filesystem::exists("gmap/gmapB000002.jpg"));
  }
}

// A platform that draws into memory needs no display: the window is opened there.
TEST_F(SavedOutputs, WindowOnAnOffscreenPlatformIsOpened) {
  ScopedEnvironment display("DISPLAY", nullptr);
  ScopedEnvironment platforms("QT_QPA_PLATFORM", "offscreen");
  SLAMinput input;
  input.setRobotPose(0.0, 0.0, 0.0);
  std::ostringstream messages;
  {
    LocalizationEngine engine(1, &input, false, true, InitialParticleSet(), makeClassicProfile(),
                              messages);
  }
  const std::string err = messages.str();
  EXPECT_EQ(err.find("No result window"), std::string::npos) << err;
}

}  // namespace
