// Lines of the recorded log files longer than the format's 1000 characters: read as
// the following lines, so no value is lost, and said once per file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "input/slam_input_from_log.h"
#include "tests/support/message_log.h"

namespace fs = std::filesystem;

namespace {

class LogFolder {
 public:
  LogFolder() {
    std::string pattern = (fs::temp_directory_path() / "log_lines_XXXXXX").string();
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

// A range line of exactly `length` characters holding the number `value` (leading zeros).
std::string paddedNumber(const std::string& value, std::size_t length) {
  return std::string(length - value.size(), '0') + value;
}

}  // namespace

TEST(SLAMinputFromLogLines, LinesBeyondAThousandCharactersContinueAsTheNextLines) {
  // Ranges in mm; the long lines are the ones that used to lose their tail.
  struct Case {
    const char* what;
    std::string lrfText;
    std::vector<double> ranges;
    std::string note;  // "" when no line is longer than 1000 characters
  };
  const std::string thousand = paddedNumber("1500", 1000);
  // 1000 characters of a number, then "2500": two lines, 1500 and 2500 (the tail was
  // cut off before, losing the range 2500).
  const std::string split = paddedNumber("1500", 1000) + "2500";
  // 2500 characters: lines of 1000, 1000 and 500 characters.
  const std::string threeLines =
      paddedNumber("700", 1000) + paddedNumber("800", 1000) + paddedNumber("900", 500);
  const Case cases[] = {
      {"exactly 1000 characters", "0\n180\n2\n" + thousand + "\n600\n", {1500, 600}, ""},
      {"1004 characters",
       "0\n180\n3\n" + split + "\n600\n",
       {1500, 2500, 600},
       ": line 4 has 1004 characters and is read as 2 lines of at most 1000 characters.\n"},
      {"2500 characters and a second long line",
       "0\n180\n4\n" + threeLines + "\n" + split + "\n",
       {700, 800, 900, 1500, 2500},
       ": line 4 has 2500 characters and is read as 3 lines of at most 1000 characters (and 1 "
       "more lines like it).\n"},
      {"line end CR LF",
       "0\r\n180\r\n3\r\n" + split + "\r\n600\r\n",
       {1500, 2500, 600},
       ": line 4 has 1004 characters and is read as 2 lines of at most 1000 characters.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogFolder log;
    log.write("lrf000000.txt", c.lrfText);
    movo::test::MessageLog messages;
    SLAMinputFromLog input(log.path(), messages.stream());
    const std::string err = messages.take();
    ASSERT_TRUE(input.isLaserNew());
    const LaserScan scan = input.takeLaserScan();
    EXPECT_EQ(scan.ranges, c.ranges);
    EXPECT_EQ(scan.count, static_cast<int>(c.ranges.size()));
    const std::string file = log.path() + "/data/lrf000000.txt";
    EXPECT_NE(err.find(file + " is Finished.\n" + (c.note.empty() ? "" : file + c.note)),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("characters and is read as") != std::string::npos, !c.note.empty()) << err;
  }
}

TEST(SLAMinputFromLogLines, LongPoseLineIsReadAsTheFormatDefinesAndSaid) {
  // Line 1 of 1003 characters: its first 1000 are x (0.5 m), the rest ("7.5") is read
  // as line 2 (y), and the file's own line 2 becomes the heading.
  LogFolder log;
  log.write("pose000000.txt", paddedNumber("0.5", 1000) + "7.5\n0.25\n-1\n");
  movo::test::MessageLog messages;
  SLAMinputFromLog input(log.path(), messages.stream());
  const std::string err = messages.take();
  ASSERT_TRUE(input.isPoseNew());
  const PoseMm pose = input.takeRobotPose();
  EXPECT_EQ(pose.x, 500.0);
  EXPECT_EQ(pose.y, 7500.0);
  EXPECT_EQ(pose.heading, 0.25);
  EXPECT_NE(err.find("pose000000.txt: line 1 has 1003 characters and is read as 2 lines of at "
                     "most 1000 characters.\n"),
            std::string::npos)
      << err;
}
