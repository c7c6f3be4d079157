// The offline runner given what a user mistypes: every option with hostile values, and
// log folders and map paths that are missing, empty or damaged. Whatever comes, the
// runner ends with a status of its own (0 run, 1 unusable input, 2 unusable option) and
// says why; it never ends on an uncaught exception (status 134) or reports a failed run
// as a success.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/models/filter_profile.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

using movo::engine::ProfileParameter;
using movo::engine::robustParameterList;

namespace fs = std::filesystem;

namespace {

struct RunnerRun {
  std::vector<std::string> arguments;
  int status = -1;
  std::string out, err;
};

// A 4 x 3 m room (0.1 m cells) and a log of `steps` steps standing in it.
class RunnerInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    cv::Mat map(30, 40, CV_8UC1, cv::Scalar(0));
    cv::rectangle(map, cv::Rect(0, 0, 40, 30), cv::Scalar(255), 1);
    ASSERT_TRUE(cv::imwrite(dir_.file("map.png"), map));
    writeLog("log", 4);
  }

  void writeLog(const std::string& name, int steps) {
    fs::create_directories(dir_.file(name + "/data"));
    for (int n = 0; n < steps; ++n) {
      char stem[32];
      std::snprintf(stem, sizeof stem, "%06d.txt", n);
      std::ofstream(dir_.file(name + "/data/pose" + stem)) << 0.01 * n << "\n0\n0\n";
      std::ofstream lrf(dir_.file(name + "/data/lrf" + stem));
      lrf << "0\n180\n181\n";
      for (int b = 0; b < 181; ++b) lrf << 1400 << "\n";
    }
  }

  std::vector<std::string> base() const {
    return {"--log",           dir_.file("log"),
            "--map",           dir_.file("map.png"),
            "--USE_INIT_POSE", "1",
            "--INIT_X",        "2",
            "--INIT_Y",        "1.5",
            "--seed",          "1"};
  }

  // Runs the runner once per argument list, several at a time, in the folder.
  void runAll(std::vector<RunnerRun>& runs) const {
    constexpr std::size_t kAtOnce = 8;
    for (std::size_t first = 0; first < runs.size(); first += kAtOnce) {
      std::vector<std::unique_ptr<movo::test::ChildProcess>> children;
      for (std::size_t i = first; i < runs.size() && i < first + kAtOnce; ++i) {
        movo::test::ChildOptions options;
        options.argv = {POSE_FINDER_OFFLINE};
        options.argv.insert(options.argv.end(), runs[i].arguments.begin(), runs[i].arguments.end());
        options.working_dir = dir_.path();
        children.push_back(std::make_unique<movo::test::ChildProcess>());
        EXPECT_TRUE(children.back()->start(options)) << children.back()->error();
      }
      for (std::size_t k = 0; k < children.size(); ++k) {
        RunnerRun& run = runs[first + k];
        run.status = children[k]->waitExit(std::chrono::seconds(60)).value_or(-1);
        run.out = children[k]->stdoutText();
        run.err = children[k]->stderrText();
      }
    }
  }

  static std::string shown(const RunnerRun& run) {
    std::string text;
    for (const std::string& a : run.arguments) text += " '" + a + "'";
    return text + "\n  status " + std::to_string(run.status) + ", stderr: " + run.err;
  }

  movo::test::TempDir dir_;
};

// Every option that takes a value, with an empty, negative, zero, huge (as a number and
// as a whole number beyond 64 bits), NaN and non-numeric value, after a valid command
// line. A value may be taken (a zero seed); a refused one must be said.
TEST_F(RunnerInputs, EveryOptionWithHostileValuesEndsWithItsOwnStatusAndAMessage) {
  std::vector<std::string> options = {
      "--log",     "--map",          "--Particle",   "--USE_INIT_POSE", "--INIT_X",
      "--INIT_Y",  "--INIT_HEADING", "--threads",    "--steps",         "--seed",
      "--profile", "--trajectory",   "--scan-every", "--view",          "--image-scale",
      "--states",  "--cycle-ms",     "--first-scan", "--html",          "--reference"};
  for (const ProfileParameter& p : robustParameterList()) options.push_back("--" + p.name);
  const std::vector<std::string> values = {"",    "-1", "0", "1e300", "99999999999999999999",
                                           "nan", "abc"};
  std::vector<RunnerRun> runs;
  for (const std::string& option : options) {
    for (const std::string& value : values) {
      RunnerRun run;
      run.arguments = base();
      run.arguments.insert(run.arguments.end(), {"--steps", "1"});
      if (option == "--view" || option == "--image-scale" || option == "--scan-every")
        run.arguments.insert(run.arguments.end(), {"--trajectory", "t.png"});
      run.arguments.insert(run.arguments.end(), {option, value});
      runs.push_back(run);
    }
  }
  runAll(runs);
  int refused = 0;
  for (const RunnerRun& run : runs) {
    SCOPED_TRACE(shown(run));
    const std::string& option = run.arguments[run.arguments.size() - 2];
    const std::string& value = run.arguments.back();
    EXPECT_TRUE(run.status == 0 || run.status == 1 || run.status == 2);
    EXPECT_EQ(run.err.find("terminate called"), std::string::npos);
    if (run.status == 0) continue;
    ++refused;
    // The message names the option or the value that was refused.
    const bool named = run.err.find(option) != std::string::npos ||
                       (!value.empty() && run.err.find(value) != std::string::npos);
    EXPECT_TRUE(named);
    EXPECT_TRUE(run.out.empty());  // nothing was run
  }
  // Most of these values are wrong for most options.
  EXPECT_GT(refused, static_cast<int>(runs.size()) * 3 / 4);
}

// The values the review found passing or crashing, each with the message it gets now.
TEST_F(RunnerInputs, ValuesThatUsedToRunOrCrashAreRefusedWithTheirReason) {
  const struct {
    std::vector<std::string> extra;
    int status;
    const char* said;
  } cases[] = {
      {{"--INIT_X", "nan"}, 2, "Option --INIT_X has an unusable value \"nan\""},
      {{"--INIT_X", "1e300"}, 2, "from -1e6 to 1e6"},
      {{"--INIT_HEADING", "inf"}, 2, "Option --INIT_HEADING"},
      {{"--Particle", "100000000"}, 2, "a whole number from 1 to 100000"},
      {{"--Particle", "4294967297"}, 2, "a whole number from 1 to 100000"},
      {{"--Particle", "0"}, 2, "Option --Particle"},
      {{"--USE_INIT_POSE", "2"}, 2, "0 or 1"},
      {{"--laser_hit_sigma", "-1"}, 2, "must be a number from 0.01"},
      {{"--motion_alpha1", "nan"}, 2, "Option --motion_alpha1"},
      {{"--view", "0,0,nan,1", "--trajectory", "t.png"}, 2, "four numbers"},
      {{"--trajectory", "t.unknown"}, 2, "must end in an image type"},
      {{"--map", "."}, 1, "it is a folder, not an image file"},
      {{"--map", "missing.png"}, 1, "Cannot read the map missing.png"},
      {{"--log", "missing"}, 1, "Cannot replay the log: the log folder missing does not exist"},
      {{"--log", "map.png"}, 1, "map.png is neither a log folder nor a CARMEN log"},
      {{"--log", "."}, 1, "the log folder . has no data folder"},
  };
  std::vector<RunnerRun> runs;
  for (const auto& c : cases) {
    RunnerRun run;
    run.arguments = base();
    run.arguments.insert(run.arguments.end(), c.extra.begin(), c.extra.end());
    runs.push_back(run);
  }
  runAll(runs);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(shown(runs[i]));
    EXPECT_EQ(runs[i].status, cases[i].status);
    EXPECT_NE(runs[i].err.find(cases[i].said), std::string::npos);
    EXPECT_TRUE(runs[i].out.empty());
  }
}

// A log with an empty data folder, a gap and a pose file with text in it: the first is
// an error, the others are said (also without --verbose) and the run goes on.
TEST_F(RunnerInputs, EmptyGappedAndDamagedLogsAreSaid) {
  fs::create_directories(dir_.file("empty/data"));
  writeLog("gap", 6);
  fs::remove(dir_.file("gap/data/pose000003.txt"));
  fs::remove(dir_.file("gap/data/lrf000003.txt"));
  writeLog("text", 6);
  std::ofstream(dir_.file("text/data/pose000002.txt")) << "abc\n0\n0\n";
  std::vector<RunnerRun> runs(4);
  for (RunnerRun& run : runs) run.arguments = base();
  runs[0].arguments[1] = dir_.file("empty");
  runs[1].arguments[1] = dir_.file("gap");
  runs[2].arguments[1] = dir_.file("text");
  runs[3].arguments = runs[1].arguments;
  runs[3].arguments.push_back("--verbose");
  runAll(runs);
  EXPECT_EQ(runs[0].status, 1) << shown(runs[0]);
  EXPECT_NE(runs[0].err.find("has no steps"), std::string::npos) << shown(runs[0]);
  for (const RunnerRun* run : {&runs[1], &runs[3]}) {
    // Steps 1, 2, 4, 5 run (step 0 gives the starting odometry); step 3 is said.
    EXPECT_EQ(run->status, 0) << shown(*run);
    EXPECT_EQ(std::count(run->out.begin(), run->out.end(), '\n'), 4) << shown(*run);
    EXPECT_NE(run->err.find("log step 3 is missing"), std::string::npos) << shown(*run);
  }
  EXPECT_EQ(runs[2].status, 0) << shown(runs[2]);
  EXPECT_EQ(std::count(runs[2].out.begin(), runs[2].out.end(), '\n'), 4) << shown(runs[2]);
  EXPECT_NE(runs[2].err.find("pose000002.txt: line 1 (x) \"abc\" is not a finite number; the pose "
                             "is dropped."),
            std::string::npos)
      << shown(runs[2]);
}

}  // namespace
