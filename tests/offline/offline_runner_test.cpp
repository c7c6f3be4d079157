// The offline runner as a user runs it: a log folder and a map image on disk, the
// program started with the localizer's parameters, one output line per cycle.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>
#include <opencv2/imgcodecs.hpp>

#include "input/map_file.h"
#include "tests/support/test_world.h"
#include "tools/offline/offline_log.h"
#include "tools/offline/offline_map.h"
#include "tools/offline/start_pose_search.h"

using movo::engine::FloatMap;

namespace fs = std::filesystem;

namespace {

struct Row {
  int step;
  double x, y, heading, ms;
};

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "offline_runner_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    fs::create_directories(path_ / "data");
  }
  ~Folder() {
    if (!std::getenv("KEEP")) fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<Row> runRunner(const std::string& arguments, const fs::path& output) {
  const std::string command =
      std::string(POSE_FINDER_OFFLINE) + " " + arguments + " > " + output.string();
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<Row> rows;
  std::ifstream in(output);
  Row r;
  while (in >> r.step >> r.x >> r.y >> r.heading >> r.ms) rows.push_back(r);
  return rows;
}

// A corridor of 30 m x 2.4 m with wall pieces jutting out on both sides and pillars, drawn as the
// map server's image (black free, white occupied, row 0 at the top).
std::vector<std::string> corridorRows() {
  const int w = 300, h = 24;
  std::vector<std::string> rows(h, std::string(w, '.'));
  rows.front() = rows.back() = std::string(w, '#');
  for (auto& r : rows) r.front() = r.back() = '#';
  for (int x = 20; x < w - 20; x += 37) {  // wall pieces of 0.6 x 0.4 m, alternating sides
    const bool top = (x / 37) % 2 == 0;
    for (int d = 1; d <= 4; ++d)
      for (int k = 0; k < 6; ++k)
        rows[static_cast<std::size_t>(top ? d : h - 1 - d)][static_cast<std::size_t>(x + k)] = '#';
  }
  for (int x = 45; x < w - 20; x += 61) {  // short pillars in the middle
    rows[12][static_cast<std::size_t>(x)] = '#';
    rows[12][static_cast<std::size_t>(x + 1)] = '#';
  }
  return rows;
}

// The corridor's rows shifted right by `offset` cells of unknown ground ('?').
std::vector<std::string> shiftedRows(const std::vector<std::string>& rows, int offset) {
  std::vector<std::string> out;
  for (const std::string& r : rows)
    out.push_back(std::string(static_cast<std::size_t>(offset), '?') + r);
  return out;
}

// Writes the map image of rows (black free, white occupied, grey unknown, row 0 at the top).
fs::path writeMapImage(const std::vector<std::string>& rows, const fs::path& path) {
  cv::Mat image(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()), CV_8UC1);
  for (int r = 0; r < image.rows; ++r)
    for (int c = 0; c < image.cols; ++c)
      image.at<unsigned char>(r, c) = rows[r][c] == '#' ? 255 : rows[r][c] == '?' ? 128 : 0;
  EXPECT_TRUE(cv::imwrite(path.string(), image));
  return path;
}

// The robot drives 24 m along the corridor's middle (from 2 m past its left end at
// xStartMm) with a slight weave; writes the log and returns the true poses.
std::vector<PoseMm> writeCorridorDrive(const FloatMap& map, double xStartMm, const fs::path& log) {
  std::vector<PoseMm> truth;
  for (int k = 0; k <= 160; ++k) {
    const double x = xStartMm + 2000.0 + 150.0 * k;
    const double y = 1200.0 + 150.0 * std::sin(k * 0.05);
    const double heading = std::atan2(150.0 * 0.05 * std::cos(k * 0.05), 150.0);
    truth.push_back(PoseMm{x, y, heading});
    const LaserScan scan = test_world::simulateScan(map, x, y, heading, 180, 180.0);
    char name[64];
    std::snprintf(name, sizeof name, "data/pose%06d.txt", k);
    std::ofstream(log / name) << x / 1000.0 << "\n" << y / 1000.0 << "\n" << heading << "\n";
    std::snprintf(name, sizeof name, "data/lrf%06d.txt", k);
    std::ofstream lrf(log / name);
    lrf << "0\n180\n180\n";
    for (double range : scan.ranges) lrf << (range < 0 ? 81830.0 : range) << "\n";
  }
  return truth;
}

// Position errors (mm) of the rows against the true poses.
std::vector<double> positionErrors(const std::vector<Row>& rows, const std::vector<PoseMm>& truth) {
  std::vector<double> errors;
  for (const Row& r : rows) {
    EXPECT_GE(r.step, 1);
    if (r.step < 1 || static_cast<std::size_t>(r.step) >= truth.size()) continue;
    const PoseMm& t = truth[static_cast<std::size_t>(r.step)];
    errors.push_back(std::hypot(r.x * 1000.0 - t.x, r.y * 1000.0 - t.y));
  }
  return errors;
}

TEST(OfflineRunner, FollowsARobotDrivingDownASimulatedCorridor) {
  Folder log;
  const std::vector<std::string> rows = corridorRows();
  const FloatMap map = test_world::mapFromRows(rows);
  const fs::path mapPath = writeMapImage(rows, log.path() / "corridor.png");
  const std::vector<PoseMm> truth = writeCorridorDrive(map, 0.0, log.path());

  std::ostringstream args;
  args << "--log " << log.path() << " --map " << mapPath << " --Particle 60 --USE_INIT_POSE 1"
       << " --INIT_X 2.0 --INIT_Y 1.2 --INIT_HEADING " << truth[0].heading
       << " --seed 3 --threads 2";
  const std::vector<Row> rows2 = runRunner(args.str(), log.path() / "out.txt");
  ASSERT_EQ(rows2.size(), truth.size() - 1);  // the first file set is the starting pose
  for (const Row& r : rows2) EXPECT_GE(r.ms, 0.0);
  std::vector<double> errors = positionErrors(rows2, truth);
  // The reported particle is the heaviest one, and right after a resampling it is
  // particle 0, a fresh draw: single cycles jump, the estimate as a whole follows.
  double sum = 0.0;
  for (double e : errors) sum += e;
  std::sort(errors.begin(), errors.end());
  EXPECT_LT(sum / errors.size(), 350.0);             // mm, mean
  EXPECT_LT(errors[errors.size() * 9 / 10], 700.0);  // 90 % of the cycles
  EXPECT_LT(errors.back(), 1500.0);                  // never lost
}

// The same corridor 110 m out, so the drive crosses the world grid's end (122.5 m):
// classic gets the map cut there and says so, and says when the robot leaves the cut
// map (its estimate stays at the edge); robust takes the map whole and tracks the drive
// to its end, silently.
TEST(OfflineRunner, TracksBeyondTheWorldGridOnlyWithTheWholeMap) {
  Folder log;
  constexpr int kOffsetCells = 1100;
  const std::vector<std::string> rows = shiftedRows(corridorRows(), kOffsetCells);
  const FloatMap map = test_world::mapFromRows(rows);
  const fs::path mapPath = writeMapImage(rows, log.path() / "far.png");
  const std::vector<PoseMm> truth = writeCorridorDrive(map, kOffsetCells * 100.0, log.path());
  struct Case {
    const char* profile;
    bool cut;
  };
  for (const Case& c : {Case{"classic", true}, Case{"robust", false}}) {
    SCOPED_TRACE(c.profile);
    std::ostringstream args;
    args << "--log " << log.path() << " --map " << mapPath << " --profile " << c.profile
         << " --Particle 60 --USE_INIT_POSE 1 --INIT_X " << truth[0].x / 1000.0
         << " --INIT_Y 1.2 --INIT_HEADING " << truth[0].heading << " --seed 3 2> "
         << (log.path() / "err.txt");
    const std::vector<Row> out = runRunner(args.str(), log.path() / "out.txt");
    ASSERT_EQ(out.size(), truth.size() - 1);
    std::ifstream in(log.path() / "err.txt");
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(err.find("The map is 1400 x 24 cells; its 1225 x 24 cells from the lower left "
                       "corner are used") != std::string::npos,
              c.cut)
        << err;
    EXPECT_EQ(err.find("the robot left the map") != std::string::npos, c.cut) << err;
    if (!c.cut) {
      std::vector<double> errors = positionErrors(out, truth);
      std::sort(errors.begin(), errors.end());
      EXPECT_LT(errors[errors.size() * 9 / 10], 700.0);  // mm
      EXPECT_LT(errors.back(), 1500.0);
    }
  }
}

TEST(OfflineRunner, TracksTheWeanLogFromTheSearchedStartPose) {
  const fs::path dataset = fs::path(MOVO_DATASETS) / "wean";
  if (!fs::exists(dataset / "map.png") || !fs::exists(dataset / "log1" / "data")) {
    GTEST_SKIP() << "datasets not found at " << dataset;
  }
  std::optional<OfflineMap> map = loadMapImage((dataset / "map.png").string());
  ASSERT_TRUE(map);
  const std::vector<LogStep> steps = readLogSteps((dataset / "log1").string(), 300);
  StartSearchOptions options;
  options.threads = 2;
  const std::vector<StartPoseCandidate> found = searchStartPose(map->cells, steps, options);
  ASSERT_FALSE(found.empty());
  const StartPoseCandidate start = found.front();
  // A second-best candidate elsewhere scores lower.
  if (found.size() > 1) {
    EXPECT_GT(start.score, found[1].score);
  }

  Folder out;
  std::ostringstream args;
  args << "--log " << (dataset / "log1") << " --map " << (dataset / "map.png") << " --Particle 100"
       << " --USE_INIT_POSE 1 --INIT_X " << start.xM << " --INIT_Y " << start.yM
       << " --INIT_HEADING " << start.headingRad << " --seed 5 --threads 2 --steps 150";
  const std::vector<Row> rows = runRunner(args.str(), out.path() / "out.txt");
  ASSERT_EQ(rows.size(), 150u);
  // Along the way, the scans taken at the estimated poses fall on the map's walls:
  // the same end-point score as the search, per cycle, from the estimate.
  double sum = 0.0;
  for (const Row& r : rows) {
    const std::vector<LogStep> one{steps[static_cast<std::size_t>(r.step)]};
    sum += scoreStartPose(map->cells, one, StartPoseCandidate{r.x, r.y, r.heading, 0.0}, 1, 1, 2.0);
  }
  EXPECT_GT(sum / rows.size(), 0.6);
}

// The same run from other files: the log as a gzip CARMEN log instead of the folder, the
// map as a ROS-style map.yaml at 0.05 m per cell with an origin and a yaw instead of the
// 0.1 m image. The estimates are the same, reported in the YAML's world frame.
TEST(OfflineRunner, CarmenLogAndYamlMapGiveTheRunOfTheFolderAndTheImage) {
  Folder log;
  const std::vector<std::string> rows = corridorRows();
  const FloatMap map = test_world::mapFromRows(rows);
  cv::Mat image(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()), CV_8UC1);
  for (int r = 0; r < image.rows; ++r)
    for (int c = 0; c < image.cols; ++c)
      image.at<unsigned char>(r, c) = rows[r][c] == '#' ? 255 : 0;
  ASSERT_TRUE(cv::imwrite((log.path() / "corridor.png").string(), image));
  // ROS convention: black occupied, white free; every cell drawn as 2 x 2 pixels.
  cv::Mat ros(image.rows * 2, image.cols * 2, CV_8UC1);
  for (int r = 0; r < ros.rows; ++r)
    for (int c = 0; c < ros.cols; ++c)
      ros.at<unsigned char>(r, c) = image.at<unsigned char>(r / 2, c / 2) == 255 ? 0 : 254;
  ASSERT_TRUE(cv::imwrite((log.path() / "corridor.pgm").string(), ros));
  const MapWorldFrame frame{0.05, 5.0, -3.0, 0.4};
  std::ofstream(log.path() / "corridor.yaml")
      << "image: corridor.pgm\nresolution: 0.05\norigin: [5.0, -3.0, 0.4]\nnegate: 0\n"
         "occupied_thresh: 0.65\nfree_thresh: 0.196\nmode: trinary\n";

  std::string carmen = "# CARMEN Logfile\n";
  for (int k = 0; k <= 60; ++k) {
    const double x = 2000.0 + 150.0 * k, y = 1200.0 + 150.0 * std::sin(k * 0.05);
    const double heading = std::atan2(150.0 * 0.05 * std::cos(k * 0.05), 150.0);
    const LaserScan scan = test_world::simulateScan(map, x, y, heading, 180, 180.0);
    char pose[128];
    std::snprintf(pose, sizeof pose, "%.6f %.6f %.6f", x / 1000.0, y / 1000.0, heading);
    char name[64];
    std::snprintf(name, sizeof name, "data/pose%06d.txt", k);
    {
      std::ofstream poseFile(log.path() / name);
      char line[96];
      std::snprintf(line, sizeof line, "%.6f\n%.6f\n%.6f\n", x / 1000.0, y / 1000.0, heading);
      poseFile << line;
    }
    std::snprintf(name, sizeof name, "data/lrf%06d.txt", k);
    std::ofstream lrf(log.path() / name);
    lrf << "0\n180\n180\n";
    carmen += "ODOM " + std::string(pose) + " 0 0 0 " + std::to_string(k) + " sim 0\n";
    carmen += "FLASER 180";
    for (double range : scan.ranges) {
      const long mm = range < 0 ? 81830 : std::lround(range);
      lrf << mm << "\n";
      char metres[32];
      std::snprintf(metres, sizeof metres, " %.3f", mm / 1000.0);
      carmen += metres;
    }
    carmen += " " + std::string(pose) + " " + pose + " " + std::to_string(k) + " sim 0\n";
  }
  {
    gzFile gz = gzopen((log.path() / "run.clf.gz").string().c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    gzwrite(gz, carmen.data(), static_cast<unsigned>(carmen.size()));
    gzclose(gz);
  }

  const PoseMm start{2000.0, 1200.0, std::atan2(150.0 * 0.05, 150.0)};
  auto runWith = [&](const std::string& logArg, const std::string& mapArg, const PlanarPose& init,
                     const char* out) {
    std::ostringstream args;
    char initText[160];
    std::snprintf(initText, sizeof initText, " --INIT_X %.17g --INIT_Y %.17g --INIT_HEADING %.17g",
                  init.x, init.y, init.heading);
    args << "--log " << logArg << " --map " << mapArg << " --Particle 50 --USE_INIT_POSE 1"
         << initText << " --seed 4 --profile robust 2>/dev/null";
    return runRunner(args.str(), log.path() / out);
  };
  // The world start pose the YAML run is given, and the map-frame pose the runner turns
  // it into, given to the image runs: both filters start from the same bits.
  const PlanarPose worldStart =
      frame.toWorld(PlanarPose{start.x / 1000.0, start.y / 1000.0, start.heading});
  const PlanarPose mapStart = frame.toMap(worldStart);
  const std::vector<Row> folder =
      runWith(log.path().string(), (log.path() / "corridor.png").string(), mapStart, "a.txt");
  ASSERT_EQ(folder.size(), 60u);
  const std::vector<Row> fromCarmen =
      runWith((log.path() / "run.clf.gz").string(), (log.path() / "corridor.png").string(),
              mapStart, "b.txt");
  ASSERT_EQ(fromCarmen.size(), folder.size());
  for (std::size_t i = 0; i < folder.size(); ++i) {
    EXPECT_EQ(fromCarmen[i].step, folder[i].step);
    EXPECT_EQ(fromCarmen[i].x, folder[i].x) << "row " << i;
    EXPECT_EQ(fromCarmen[i].y, folder[i].y) << "row " << i;
    EXPECT_EQ(fromCarmen[i].heading, folder[i].heading) << "row " << i;
  }
  // The start pose is given in the world frame too; the table comes back in it.
  const std::vector<Row> world =
      runWith((log.path() / "run.clf.gz").string(), (log.path() / "corridor.yaml").string(),
              worldStart, "c.txt");
  ASSERT_EQ(world.size(), folder.size());
  for (std::size_t i = 0; i < folder.size(); ++i) {
    const PlanarPose expected =
        frame.toWorld(PlanarPose{folder[i].x, folder[i].y, folder[i].heading});
    // The table's 4 (5 for headings) decimals, rounded before and after the turn.
    EXPECT_NEAR(world[i].x, expected.x, 2e-4) << "row " << i;
    EXPECT_NEAR(world[i].y, expected.y, 2e-4) << "row " << i;
    EXPECT_NEAR(world[i].heading, expected.heading, 2e-5) << "row " << i;
  }
}

}  // namespace
