// CARMEN logs: the message kinds and their beam geometry, the laser offset, plain, gzip
// and bzip2 files (cut ones too), malformed lines named and dropped; and, on the shared
// raw logs, that a replay from the log feeds the engine and the log player exactly what
// the converted log folders do.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "input/angles.h"
#include "input/carmen_log.h"
#include "input/slam_input_from_carmen.h"
#include "input/slam_input_from_log.h"
#include "tests/support/temp_dir.h"
#include "tools/player/log_reader.h"

namespace {

std::string ranges(int n, double metres) {
  std::ostringstream out;
  for (int i = 0; i < n; ++i) out << metres + 0.01 * i << " ";
  return out.str();
}

void writePlain(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void writeGzip(const std::string& path, const std::string& text) {
  gzFile file = gzopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  gzwrite(file, text.data(), static_cast<unsigned>(text.size()));
  gzclose(file);
}

std::string bzip2(const std::string& text) {
  std::vector<char> out(text.size() * 2 + 1024);
  unsigned int size = static_cast<unsigned int>(out.size());
  std::string copy = text;
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, copy.data(),
                                     static_cast<unsigned int>(copy.size()), 9, 0, 0),
            BZ_OK);
  return std::string(out.data(), size);
}

// Two FLASER scans of 180 beams among ODOM lines, a rear laser and a comment.
std::string flaserLog() {
  return "# CARMEN Logfile\n"
         "PARAM robot_frontlaser_offset 0.25 nohost 0\n"
         "ODOM 1.000000 2.000000 0.500000 0 0 0 10.0 nohost 0.0\n"
         "FLASER 180 " +
         ranges(180, 1.0) +
         "1.219396 2.119856 0.500000 1.000000 2.000000 0.500000 10.5 nohost 0.5\n"
         "RLASER 180 " +
         ranges(180, 2.0) +
         "0 0 0 0 0 0 10.6 nohost 0.6\n"
         "ODOM 1.100000 2.000000 0.500000 0 0 0 11.0 nohost 1.0\r\n"
         "FLASER 180 " +
         ranges(180, 1.5) +
         "1.319396 2.119856 0.500000 1.100000 2.000000 0.500000 11.5 nohost 1.5\n";
}

TEST(CarmenLog, FlaserScansWithTheirLaserPoseAndOffsetFromAnyCompression) {
  movo::test::TempDir dir("carmen");
  const std::string text = flaserLog();
  writePlain(dir.file("plain.clf"), text);
  writeGzip(dir.file("log.clf.gz"), text);
  writePlain(dir.file("log.clf.bz2"), bzip2(text));
  // bzip2 files may be several streams one after the other.
  writePlain(dir.file("two.bz2"), bzip2(text.substr(0, 300)) + bzip2(text.substr(300)));
  for (const char* name : {"plain.clf", "log.clf.gz", "log.clf.bz2", "two.bz2"}) {
    SCOPED_TRACE(name);
    std::string error;
    const std::optional<carmen::Log> log = carmen::readLog(dir.file(name), error);
    ASSERT_TRUE(log) << error;
    EXPECT_EQ(log->laserMessage, "FLASER");
    EXPECT_EQ(log->odometry, 2u);
    EXPECT_EQ(log->malformed, 0u);
    ASSERT_EQ(log->steps.size(), 2u);
    const carmen::LaserStep& first = log->steps[0];
    EXPECT_EQ(first.line, 4u);
    EXPECT_EQ(first.laser.x, 1.219396);
    EXPECT_EQ(first.robot.x, 1.0);
    EXPECT_EQ(first.startDeg, 0.0);
    EXPECT_EQ(first.stepDeg, 1.0);
    ASSERT_EQ(first.rangesMm.size(), 180u);
    EXPECT_EQ(first.rangesMm[0], 1000.0);
    EXPECT_EQ(first.rangesMm[179], 2790.0);  // 1.0 + 1.79 m, whole millimetres
    EXPECT_EQ(first.time_s, 10.5);
    EXPECT_EQ(log->steps[1].rangesMm[0], 1500.0);
    // The laser 0.25 m ahead of the robot's centre (to the printed 6 digits).
    ASSERT_TRUE(log->offset);
    EXPECT_NEAR(log->offset->forward_m, 0.25, 1e-6);
    EXPECT_NEAR(log->offset->left_m, 0.0, 1e-6);
    EXPECT_NEAR(log->offset->yaw_rad, 0.0, 1e-12);
  }
}

TEST(CarmenLog, RobotLaserAndRawLaserGeometry) {
  movo::test::TempDir dir("carmen");
  // ROBOTLASER1: 0.5 degree beams from -90 degrees; laser 0.2 m ahead, 0.1 m left,
  // turned 0.1 rad, of a robot heading pi/2. Its log also has FLASER: not used.
  const std::string robot =
      "ROBOTLASER1 0 -1.5707963267948966 3.14159 0.008726646259971648 81.9 0.01 0 361 " +
      ranges(361, 1.0) + "2 0.5 0.5 " + "4.900000 3.200000 1.670796 5.000000 3.000000 1.570796" +
      " 0 0 0 0 0 20.0 nohost 1.0\n";
  writePlain(dir.file("robot.log"),
             "FLASER 180 " + ranges(180, 1.0) + "0 0 0 0 0 0 1 h 1\n" + robot + robot);
  std::string error;
  std::optional<carmen::Log> log = carmen::readLog(dir.file("robot.log"), error);
  ASSERT_TRUE(log) << error;
  EXPECT_EQ(log->laserMessage, "ROBOTLASER1");
  ASSERT_EQ(log->steps.size(), 2u);
  EXPECT_NEAR(log->steps[0].startDeg, 0.0, 1e-9);
  EXPECT_NEAR(log->steps[0].stepDeg, 0.5, 1e-9);
  EXPECT_EQ(log->steps[0].rangesMm.size(), 361u);
  EXPECT_EQ(log->steps[0].time_s, 20.0);
  ASSERT_TRUE(log->offset);
  EXPECT_NEAR(log->offset->forward_m, 0.2, 1e-6);
  EXPECT_NEAR(log->offset->left_m, 0.1, 1e-6);
  EXPECT_NEAR(log->offset->yaw_rad, 0.1, 1e-6);

  // RAWLASER1 has no pose: the last ODOM moved by the front laser's PARAMs.
  const std::string raw =
      "RAWLASER1 0 -1.5707963267948966 3.14159 0.017453292519943295 81.9 "
      "0.01 0 181 " +
      ranges(181, 1.0) + "0 30.0 nohost 1.0\n";
  writePlain(dir.file("raw.log"), raw + "PARAM robot_frontlaser_offset 0.3 nohost 0\n" +
                                      "ODOM 1.0 2.0 " + std::to_string(kPi / 2) + " 0 0 0 1 h 1\n" +
                                      raw);
  log = carmen::readLog(dir.file("raw.log"), error);
  ASSERT_TRUE(log) << error;
  EXPECT_EQ(log->laserMessage, "RAWLASER1");
  ASSERT_EQ(log->steps.size(), 1u);  // the first one came before any pose
  EXPECT_EQ(log->malformed, 1u);
  EXPECT_NE(log->problems.at(0).find("line 1: RAWLASER1"), std::string::npos) << log->problems[0];
  EXPECT_NEAR(log->steps[0].laser.x, 1.0, 1e-6);  // the heading has 6 digits
  EXPECT_NEAR(log->steps[0].laser.y, 2.3, 1e-6);
  EXPECT_NEAR(log->steps[0].stepDeg, 1.0, 1e-9);
  EXPECT_NEAR(log->offset->forward_m, 0.3, 1e-12);

  // FLASER beam counts: 180 and 360 beams of 180 / n degrees, 181 and 361 with both ends.
  for (const auto& [n, step] :
       std::vector<std::pair<int, double>>{{180, 1.0}, {360, 0.5}, {181, 1.0}, {361, 0.5}}) {
    writePlain(dir.file("n.log"),
               "FLASER " + std::to_string(n) + " " + ranges(n, 1.0) + "0 0 0 0 0 0 1 h 1\n");
    log = carmen::readLog(dir.file("n.log"), error);
    ASSERT_TRUE(log) << error;
    EXPECT_EQ(log->steps.at(0).stepDeg, step) << n << " beams";
  }
}

TEST(CarmenLog, MalformedMessagesAreNamedByLineAndDropped) {
  movo::test::TempDir dir("carmen");
  const std::string good = "FLASER 3 1 1 1 0 0 0 0 0 0 1 h 1\n";
  const std::pair<std::string, std::string> cases[] = {
      {"FLASER 3 1 1 1 0 0 0\n", "has 8 fields, needs 11"},
      {"FLASER x 1 1\n", "beam count"},
      {"FLASER 1e12 1\n", "beam count"},
      {"FLASER 3 1 nan 1 0 0 0 0 0 0\n", "range"},
      {"FLASER 3 1 1 1 0 0 inf 0 0 0\n", "pose"},
      {"FLASER 3 1 1 1 1e300 0 0 0 0 0\n", "pose"},
      {"ODOM 1 2\n", "has 3 fields, needs 4"},
      {"ROBOTLASER1 0 -1.57 3.14 0 81 0 0 3 1 1 1 0 0 0 0 0 0 0\n", "angular resolution"},
      {"ROBOTLASER1 0 -1.57 3.14 0.01 81 0 0 3 1 1 1 2 5\n", "fields"},
  };
  for (const auto& [bad, expected] : cases) {
    writePlain(dir.file("bad.log"), good + bad + good);
    std::string error;
    const std::optional<carmen::Log> log = carmen::readLog(dir.file("bad.log"), error);
    ASSERT_TRUE(log) << bad << error;
    EXPECT_EQ(log->steps.size(), 2u) << bad;
    ASSERT_EQ(log->problems.size(), 1u) << bad;
    EXPECT_NE(log->problems[0].find("line 2: "), std::string::npos) << log->problems[0];
    EXPECT_NE(log->problems[0].find(expected), std::string::npos) << log->problems[0];
  }

  // The replay's messages name the file and the line; a log without scans is an error.
  writePlain(dir.file("bad.log"), good + "FLASER 3 1\n" + good);
  std::ostringstream said;
  EXPECT_TRUE(carmen::readLogAndSay(dir.file("bad.log"), 0, said));
  EXPECT_NE(said.str().find(dir.file("bad.log") + " line 2: FLASER"), std::string::npos)
      << said.str();
  EXPECT_FALSE(carmen::readLogAndSay(dir.file("bad.log"), 2, said));  // only 2 scans
  writePlain(dir.file("none.log"), "ODOM 0 0 0 0 0 0\nFLASER 2\n");
  said.str("");
  EXPECT_FALSE(carmen::readLogAndSay(dir.file("none.log"), 0, said));
  EXPECT_NE(said.str().find("no laser message"), std::string::npos) << said.str();
  EXPECT_NE(said.str().find("line 2"), std::string::npos) << said.str();
  EXPECT_FALSE(carmen::readLogAndSay(dir.file("missing.log"), 0, said));

  // A cut bzip2 file keeps the scans before the cut and says where it ends.
  std::string many;
  for (int i = 0; i < 3000; ++i)
    many += "FLASER 180 " + ranges(180, 1.0 + i) + "0 0 0 0 0 0 1 h 1\n";
  const std::string packed = bzip2(many);
  writePlain(dir.file("cut.bz2"), packed.substr(0, packed.size() / 2));
  std::string error;
  const std::optional<carmen::Log> cut = carmen::readLog(dir.file("cut.bz2"), error);
  ASSERT_TRUE(cut) << error;
  EXPECT_GT(cut->steps.size(), 100u);
  EXPECT_LT(cut->steps.size(), 3000u);
  ASSERT_FALSE(cut->problems.empty());
  EXPECT_NE(cut->problems.back().find("cut"), std::string::npos) << cut->problems.back();
  // Bytes after the last stream: the scans before them are kept, and it is said.
  writePlain(dir.file("tail.bz2"), bzip2(flaserLog()) + "trailing bytes");
  const std::optional<carmen::Log> tail = carmen::readLog(dir.file("tail.bz2"), error);
  ASSERT_TRUE(tail) << error;
  EXPECT_EQ(tail->steps.size(), 2u);
  ASSERT_EQ(tail->problems.size(), 1u);
  EXPECT_NE(tail->problems[0].find("after its last bzip2 stream"), std::string::npos)
      << tail->problems[0];
  // Damaged from the first byte: nothing to read.
  writePlain(dir.file("junk.bz2"), "BZh9 this is no bzip2 data at all");
  EXPECT_FALSE(carmen::readLog(dir.file("junk.bz2"), error));
}

// The raw logs of the shared data sets against their converted folders: converted step
// k is laser message first + k (the data sets' README).
struct Converted {
  const char* name;
  std::size_t first;
};

TEST(CarmenLog, RawSharedLogsReplayExactlyAsTheirConvertedFolders) {
  const std::filesystem::path root(MOVO_DATASETS);
  for (const Converted& set : {Converted{"intel", 169}, Converted{"fr079", 1}}) {
    SCOPED_TRACE(set.name);
    const std::filesystem::path raw = root / set.name / "log.clf.bz2";
    const std::filesystem::path folder = root / set.name / "log";
    if (!std::filesystem::exists(raw) || !std::filesystem::exists(folder / "data"))
      GTEST_SKIP() << "shared data set " << set.name << " not found under " << root;
    std::string error;
    const std::optional<carmen::Log> log = carmen::readLog(raw.string(), error);
    ASSERT_TRUE(log) << error;
    EXPECT_EQ(log->malformed, 0u);

    // The engine's input: every step's pose and scan bit for bit.
    std::ostringstream progress;
    std::streambuf* saved = std::cerr.rdbuf(progress.rdbuf());
    SLAMinputFromLog fromFolder(folder.string());
    std::cerr.rdbuf(saved);
    SLAMinputFromCarmen fromLog(*log, set.first);
    const movo::player::LogReader reader(folder.string());
    const int frames = reader.countFrames();
    ASSERT_GT(frames, 1000);
    ASSERT_GE(fromLog.stepCount(), frames);
    for (int k = 0; k < frames; ++k) {
      ASSERT_TRUE(fromFolder.isPoseNew() && fromFolder.isLaserNew()) << "step " << k;
      ASSERT_TRUE(fromLog.isPoseNew() && fromLog.isLaserNew()) << "step " << k;
      const PoseMm a = fromFolder.takeRobotPose(), b = fromLog.takeRobotPose();
      ASSERT_TRUE(a.x == b.x && a.y == b.y && a.heading == b.heading) << "step " << k;
      const LaserScan sa = fromFolder.takeLaserScan(), sb = fromLog.takeLaserScan();
      ASSERT_TRUE(sa.startAngle == sb.startAngle && sa.endAngle == sb.endAngle &&
                  sa.count == sb.count && sa.ranges == sb.ranges)
          << "step " << k;
      saved = std::cerr.rdbuf(progress.rdbuf());
      fromFolder.loadNext();
      progress.str("");
      std::cerr.rdbuf(saved);
      fromLog.loadNext();

      // The log player's frames, every 25th step (reading the folder's files is slow).
      if (k % 25 != 0) continue;
      const movo::player::LogFrame fa = reader.read(k, false);
      const movo::player::LogFrame fb =
          movo::player::frameOfCarmenStep(log->steps[set.first + static_cast<std::size_t>(k)]);
      ASSERT_TRUE(fa.pose && fb.pose && fa.laser && fb.laser) << "step " << k;
      ASSERT_TRUE(fa.pose->x == fb.pose->x && fa.pose->y == fb.pose->y &&
                  fa.pose->heading == fb.pose->heading)
          << "step " << k;
      ASSERT_TRUE(fa.laser->startPosition == fb.laser->startPosition &&
                  fa.laser->endPosition == fb.laser->endPosition &&
                  fa.laser->dataInterval == fb.laser->dataInterval &&
                  fa.laser->distance == fb.laser->distance)
          << "step " << k;
    }
  }
}

}  // namespace
