#include "input/slam_input.h"
#include "input/slam_input_from_log.h"
#include "tests/support/message_log.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

namespace fs = std::filesystem;

namespace {

// A log folder with a data/ subfolder, removed afterwards.
class LogFolder {
 public:
  LogFolder() {
    std::string pattern = (fs::temp_directory_path() / "slam_input_XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    fs::create_directories(root_ / "data");
  }
  ~LogFolder() { fs::remove_all(root_); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(root_ / "data" / name) << text;
  }
  std::string path() const { return root_.string(); }

 private:
  fs::path root_;
};

LaserScan scanOf(double start, double end, std::vector<double> ranges) {
  LaserScan s;
  s.startAngle = start;
  s.endAngle = end;
  s.count = static_cast<int>(ranges.size());
  s.ranges = std::move(ranges);
  return s;
}

}  // namespace

TEST(SLAMinput, FlagsFollowStoresAndTakes) {
  SLAMinput input;
  EXPECT_FALSE(input.isImageNew() || input.isStereoNew() || input.isPoseNew() ||
               input.isLaserNew());

  // A fresh stereo grid is 0 x 0 and taking it leaves the flag false.
  const StereoGrid fresh = input.takeStereo();
  EXPECT_EQ(fresh.width, 0);
  EXPECT_EQ(fresh.height, 0);
  EXPECT_TRUE(fresh.cells.empty());
  EXPECT_FALSE(input.isStereoNew());

  // An empty image changes nothing.
  input.setImage(cv::Mat());
  EXPECT_FALSE(input.isImageNew());
  EXPECT_TRUE(input.takeImage().empty());
  const cv::Mat image(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  input.setImage(image);
  input.setImage(cv::Mat());
  EXPECT_TRUE(input.isImageNew());
  EXPECT_EQ(input.takeImage().data, image.data);
  EXPECT_FALSE(input.isImageNew());

  // Only the newer of two scans stays; the flag holds until taken.
  input.setLaserScan(scanOf(-90, 90, {1000, 2000}));
  input.setLaserScan(scanOf(-45, 45, {3000}));
  EXPECT_TRUE(input.isLaserNew());
  const LaserScan taken = input.takeLaserScan();
  EXPECT_EQ(taken.count, 1);
  EXPECT_EQ(taken.ranges.at(0), 3000);
  EXPECT_FALSE(input.isLaserNew());
  // A take returns the content again, new or not.
  EXPECT_EQ(input.takeLaserScan().ranges.at(0), 3000);

  input.setRobotPose(1.0, 2.0, 0.5);
  EXPECT_TRUE(input.isPoseNew());
  const PoseMm pose = input.takeRobotPose();
  EXPECT_EQ(pose.x, 1.0);
  EXPECT_EQ(pose.y, 2.0);
  EXPECT_EQ(pose.heading, 0.5);
  EXPECT_FALSE(input.isPoseNew());
}

TEST(SLAMinputFromLog, FolderWithoutDataReportsFourFailures) {
  const fs::path empty = fs::temp_directory_path() / "slam_input_missing_folder";
  movo::test::MessageLog messages;
  SLAMinputFromLog input(empty.string(), messages.stream());
  const std::string err = messages.take();
  EXPECT_FALSE(input.isImageNew() || input.isStereoNew() || input.isPoseNew() ||
               input.isLaserNew());
  const std::string base = empty.string() + "/data/";
  EXPECT_EQ(err, "Loading image " + base + "image000000.jpg is NG!\n" +
                     "Reading Stereo Data from " + base + "stereo000000.txt is NG!\n" +
                     "Reading Robot Pose Data from " + base + "pose000000.txt is NG!\n" +
                     "Reading LRF Range Data from " + base + "lrf000000.txt is NG!\n");
  EXPECT_EQ(input.currentFrameIndex(), 1);
  EXPECT_FALSE(input.loadNext());
}

TEST(SLAMinputFromLog, ReadsPoseAndRangesWithTheirLimits) {
  LogFolder log;
  // Two pose lines only: heading 0, pose still new.
  log.write("pose000000.txt", "1.5\n-0.25\n");
  // Sensor degrees 0..180 become -90..90; the count line (5) differs from the 7 ranges.
  log.write("lrf000000.txt", "0\n180\n5\n10\n30000\n9\n30001\nabc\n29999.5\n100\n");
  movo::test::MessageLog messages;
  SLAMinputFromLog input(log.path(), messages.stream());
  const std::string err = messages.take();
  EXPECT_NE(err.find("pose000000.txt is Finished.\npose( 1500, -250, 0 )\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("lrf000000.txt is Finished.\n"), std::string::npos);

  ASSERT_TRUE(input.isPoseNew());
  const PoseMm pose = input.takeRobotPose();
  EXPECT_EQ(pose.x, 1500.0);
  EXPECT_EQ(pose.y, -250.0);
  EXPECT_EQ(pose.heading, 0.0);

  ASSERT_TRUE(input.isLaserNew());
  const LaserScan scan = input.takeLaserScan();
  EXPECT_EQ(scan.startAngle, -90.0);
  EXPECT_EQ(scan.endAngle, 90.0);
  EXPECT_EQ(scan.count, 7);
  const std::vector<double> expected = {10, 30000, -1, -1, -1, 29999.5, 100};
  EXPECT_EQ(scan.ranges, expected);
}

TEST(SLAMinputFromLog, ReadsStereoLinesAndSkipsBadOnes) {
  LogFolder log;
  log.write("stereo000000.txt",
            "0.1 0.2 0 5\n"         // z = 0 is kept: column 5, row 0
            "0.1 0.2 -0.5 6\n"      // negative depth: skipped
            "0.1 0.2 1.0 196608\n"  // k = 512 * 384: outside, skipped
            "0.1 0.2\n"             // too few values: skipped
            "0.3 0.4 2.0 1025\n"    // column 1, row 2
            "0.5 0.6 3.0 1025\n");  // same pixel again: overwrites
  movo::test::MessageLog messages;
  SLAMinputFromLog input(log.path(), messages.stream());
  ASSERT_TRUE(input.isStereoNew());
  const StereoGrid grid = input.takeStereo();
  ASSERT_EQ(grid.width, 512);
  ASSERT_EQ(grid.height, 384);
  EXPECT_EQ(grid.at(5, 0), (StereoPoint{-100.0, 200.0, 0.0}));
  EXPECT_EQ(grid.at(6, 0), kNoStereoPoint);
  EXPECT_EQ(grid.at(1, 2), (StereoPoint{-500.0, 600.0, 3000.0}));
  EXPECT_EQ(grid.at(511, 383), kNoStereoPoint);
  // Only the cells up to the last point are stored (pixel 1025 is the last).
  EXPECT_EQ(grid.cells.size(), 1026u);
}

// The stereo grid stores its cells flat, up to the last cell set; lookups of every
// other cell, and of positions outside the grid, give the no-point value.
TEST(StereoGrid, LookupsOfStoredUnstoredAndOutsideCells) {
  StereoGrid grid;
  grid.width = 4;
  grid.height = 3;
  EXPECT_EQ(grid.at(0, 0), kNoStereoPoint);
  grid.set(2, 1, StereoPoint{1.0, 2.0, 3.0});  // cell 6
  EXPECT_EQ(grid.cells.size(), 7u);
  grid.set(1, 0, StereoPoint{4.0, 5.0, 6.0});  // cell 1: no growth
  EXPECT_EQ(grid.cells.size(), 7u);
  grid.set(4, 0, StereoPoint{7.0, 8.0, 9.0});  // outside: ignored
  grid.set(0, -1, StereoPoint{7.0, 8.0, 9.0});
  EXPECT_EQ(grid.cells.size(), 7u);
  EXPECT_EQ(grid.at(2, 1), (StereoPoint{1.0, 2.0, 3.0}));
  EXPECT_EQ(grid.at(1, 0), (StereoPoint{4.0, 5.0, 6.0}));
  const std::pair<int, int> empty[] = {{0, 0}, {3, 1}, {3, 2}, {4, 0}, {0, 3}, {-1, 0}};
  for (const auto& [column, row] : empty)
    EXPECT_EQ(grid.at(column, row), kNoStereoPoint) << column << ", " << row;
  EXPECT_EQ(kNoStereoPoint, (StereoPoint{-1.0, -1.0, -1.0}));
}

// A pose file that is no pose is refused with one message and the slot keeps its pose,
// as for an unreadable file: finite but absurd values used to give an infinite position
// (1e308 m in millimetres) or a heading of 1e300 rad, and text used to read as 0 m
// without a word (a jump to the origin). The message is also kept for callers that
// silence the progress messages.
TEST(SLAMinputFromLog, PoseFileThatIsNoPoseIsRefusedWithOneMessage) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"1e308\n0\n0\n", "the pose (1e+308 m, 0 m, 0 rad) is beyond 1e+06 m or 1000 rad"},
      {"0\n-2e6\n0\n", "the pose (0 m, -2e+06 m, 0 rad) is beyond"},
      {"0\n0\n1e300\n", "is beyond"},
      {"abc\n10.5\n0\n", "line 1 (x) \"abc\" is not a finite number"},
      {"3\n10.5 m\n0\n", "line 2 (y) \"10.5 m\" is not a finite number"},
      {"3\n10.5\nnan\n", "line 3 (heading) \"nan\" is not a finite number"},
      {"3\n1e999\n0\n", "line 2 (y) \"1e999\" is not a finite number"},
      {"3\n", "the pose file has 1 line (x and y are needed)"},
      {"", "the pose file has 0 lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogFolder log;
    log.write("pose000000.txt", "1\n2\n0.5\n");
    log.write("pose000001.txt", c.text);
    movo::test::MessageLog messages;
    SLAMinputFromLog input(log.path(), messages.stream());
    input.takeRobotPose();
    input.loadNext();
    const std::string err = messages.take();
    EXPECT_FALSE(input.isPoseNew());
    const PoseMm pose = input.takeRobotPose();
    EXPECT_EQ(pose.x, 1000.0);
    EXPECT_EQ(pose.y, 2000.0);
    EXPECT_EQ(pose.heading, 0.5);
    const std::string file = log.path() + "/data/pose000001.txt";
    const std::size_t at = err.find(file + " is NG!\n" + file + ": ");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.find(c.why, at), std::string::npos) << err;
    EXPECT_EQ(err.find("pose(", at), std::string::npos) << err;
    const std::vector<std::string> problems = input.takeProblems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].rfind(file + ": ", 0), 0u) << problems[0];
    EXPECT_NE(problems[0].find(c.why), std::string::npos) << problems[0];
    EXPECT_TRUE(input.takeProblems().empty());
  }
}

TEST(SLAMinputFromLog, MissingFileKeepsSlotImageDoesNot) {
  LogFolder log;
  cv::imwrite(log.path() + "/data/image000000.jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 20, 30)));
  log.write("pose000000.txt", "1\n2\n0.5\n");
  log.write("lrf000001.txt", "0\n180\n1\n500\n");
  movo::test::MessageLog messages;
  SLAMinputFromLog input(log.path(), messages.stream());
  EXPECT_TRUE(input.isImageNew());
  EXPECT_TRUE(input.isPoseNew());
  // Set 1 has only a scan: the pose stays as it was and stays new; the image is gone.
  EXPECT_TRUE(input.loadNext());
  const std::string err = messages.take();
  EXPECT_NE(err.find("image000001.jpg is NG!\n"), std::string::npos);
  EXPECT_FALSE(input.isImageNew());
  EXPECT_TRUE(input.takeImage().empty());
  EXPECT_TRUE(input.isPoseNew());
  EXPECT_EQ(input.takeRobotPose().x, 1000.0);
  EXPECT_TRUE(input.isLaserNew());
  EXPECT_EQ(input.takeLaserScan().ranges, std::vector<double>{500.0});
  // Set 2 does not exist: nothing new is left.
  EXPECT_FALSE(input.loadNext());
  EXPECT_EQ(input.currentFrameIndex(), 3);
}
