// The log player's file reading: the log format's pose, scan and stereo files, and
// lenient handling of malformed or missing content.
#include "tools/player/log_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace movo::player {
namespace {

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(LogReaderTest, ReadsPoseScanAndStereoFiles) {
  movo::test::TempDir dir;
  const std::string data = dir.path() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  write(data + "/pose000000.txt", "1.5\n-0.5\n3.0\n");
  write(data + "/lrf000000.txt", "0\n180\n3\n9\n1000\n81830\n");
  write(data + "/pose000001.txt", "2.0\n1.0\n");             // heading line missing: 0
  write(data + "/lrf000001.txt", "0\n180\n5\n1000\nabc\n");  // count differs, one bad range
  write(data + "/stereo000001.txt",
        "0.1 0.2 1.5 513\n"
        "0.3 0.3 -1.0 514\n"    // negative depth: skipped
        "0.1 0.1 1.0 196608\n"  // pixel index out of range: skipped
        "garbage\n"
        "0.4 0.5 2.0 513\n");  // later line for the same pixel wins
  const LogReader reader(dir.path());
  EXPECT_EQ(reader.countFrames(), 2);
  const LogFrame f0 = reader.read(0, true);
  ASSERT_TRUE(f0.pose && f0.laser);
  EXPECT_DOUBLE_EQ(f0.pose->x, 1.5);
  EXPECT_DOUBLE_EQ(f0.pose->heading, 3.0);
  EXPECT_EQ(f0.laser->distance, (std::vector<int32_t>{9, 1000, 81830}));  // sent as recorded
  EXPECT_FLOAT_EQ(f0.laser->endPosition, 180.0f);
  EXPECT_FALSE(f0.stereo.has_value());
  EXPECT_TRUE(f0.image.empty());
  const LogFrame f1 = reader.read(1, true);
  EXPECT_DOUBLE_EQ(f1.pose->heading, 0.0);
  EXPECT_EQ(f1.laser->distance, (std::vector<int32_t>{1000, 0}));
  ASSERT_TRUE(f1.stereo.has_value());
  ASSERT_EQ(f1.stereo->size(), 512u * 384u);
  EXPECT_FLOAT_EQ((*f1.stereo)[513].x, 0.4f);
  EXPECT_FLOAT_EQ((*f1.stereo)[513].z, 2.0f);
  EXPECT_FALSE((*f1.stereo)[514].valid());
  // Without the camera nothing of it is read.
  EXPECT_FALSE(reader.read(1, false).stereo.has_value());
  // A folder without data has no frames.
  EXPECT_EQ(LogReader(dir.path() + "/none").countFrames(), 0);
}

// The player reads pose files and the folder index with the offline runner's reader:
// a pose with text in it is dropped (the player repeats the last pose), a gap in the
// numbering is said once and played over, and the frame count runs to the last frame.
TEST(LogReaderTest, TextPosesAndMissingFramesAreSaidNotReadAsZeroOrTheEnd) {
  movo::test::TempDir dir;
  const std::string data = dir.path() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  write(data + "/pose000000.txt", "1.5\n-0.5\n3.0\n");
  write(data + "/pose000001.txt", "abc\n-0.5\n3.0\n");
  write(data + "/lrf000004.txt", "0\n180\n1\n1000\n");
  std::ostringstream messages;
  const LogReader reader(dir.path(), messages);
  EXPECT_EQ(reader.countFrames(), 5);
  EXPECT_FALSE(reader.read(1, false).pose.has_value());
  const LogFrame missing = reader.read(2, false);
  reader.read(3, false);
  const std::string err = messages.str();
  EXPECT_FALSE(missing.pose || missing.laser);
  EXPECT_TRUE(reader.read(4, false).laser.has_value());
  EXPECT_NE(err.find(data + "/pose000001.txt: line 1 (x) \"abc\" is not a finite number; the "
                            "pose is dropped.\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("log steps 2 to 3 are missing (no " + data + "/pose000002.txt"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("are missing", err.find("are missing") + 1), std::string::npos) << err;
}

}  // namespace
}  // namespace movo::player
