// Short lockstep runs through the real programs: a private naming service,
// GridHostComp with the sample map, PoseFinderComp, a sensor source (SimRobotComp, or
// LogPlayerComp on a log written by movo_sim_log) and PoseRecorderComp, connected,
// configured and activated with rtsys as the demo does. Checks that every frame got
// its estimate, that the estimates follow the true path, and that the camera frames
// give the localizer enough stereo-placed SIFT features.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/naming_path.h"
#include "tests/support/naming_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tools/eval/pose_log.h"

namespace movo::test {
namespace {

using std::chrono::milliseconds;

const std::string kRtsys = MOVO_RTSYS;
const std::string kGridHost = MOVO_GRIDHOSTCOMP;
const std::string kPoseFinder = MOVO_POSEFINDERCOMP;
const std::string kSimRobot = MOVO_SIMROBOTCOMP;
const std::string kLogPlayer = MOVO_LOGPLAYERCOMP;
const std::string kRecorder = MOVO_POSERECORDERCOMP;
const std::string kSimLog = MOVO_SIM_LOG;
const std::string kSourceDir = MOVO_SOURCE_DIR;

class SimSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string* program : {&kRtsys, &kGridHost, &kPoseFinder, &kRecorder}) {
      if (program->empty()) {
        GTEST_SKIP() << "a program of the run is not built yet (rtsys, GridHostComp, "
                        "PoseFinderComp, PoseRecorderComp)";
      }
    }
    ASSERT_TRUE(names_.start()) << names_.error();
  }

  void start(ChildProcess& child, const std::string& program) {
    ChildOptions options;
    options.argv = {program, "-o", "corba.nameservers:" + names_.address()};
    options.working_dir = dir_.path();
    ASSERT_TRUE(child.start(options)) << child.error();
  }

  // rtsys with the arguments; the test fails when it fails.
  void rtsys(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kRtsys};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = runProgram(argv, milliseconds(15000));
    ASSERT_EQ(r.exit_status, 0) << "rtsys " << args.front() << ": " << r.err;
  }

  std::string path(const std::string& instance) const {
    return componentPath(names_.port(), instance);
  }

  // Runs the source program (instance `source`) in lockstep against the localizer
  // until `finished_text` appears in its output. `configure` sets the source's own
  // parameters. The recorder's CSV is read into `log`; the localizer's output is kept.
  void runLockstep(const std::string& program, const std::string& source,
                   const std::string& finished_text, bool with_truth,
                   const std::function<void(const std::string&)>& configure) {
    ChildProcess map_server, recorder, source_process;
    start(map_server, kGridHost);
    start(localizer_, kPoseFinder);
    start(source_process, program);
    start(recorder, kRecorder);
    const std::string map = path("GridHost0"), loc = path("Localization0"), src = path(source),
                      rec = path("PoseRecorder0");
    for (const std::string& p : {map, loc, src, rec}) {
      ASSERT_TRUE(waitFor(
          [&] {
            return runProgram({kRtsys, "-t", "1", "cat", p}, milliseconds(5000)).exit_status == 0;
          },
          milliseconds(15000)))
          << p << " did not appear";
    }
    rtsys({"connect", loc + ":AbsoluteMapService", map + ":AbsoluteMapService"});
    for (const char* port : {"RobotPose", "RangeData", "Image", "StereoData"}) {
      rtsys({"connect", src + ":" + port, loc + ":" + port});
    }
    rtsys({"connect", loc + ":PosePair", src + ":PosePair"});
    rtsys({"connect", loc + ":PosePair", rec + ":PosePair"});
    if (with_truth) rtsys({"connect", src + ":GroundTruth", rec + ":GroundTruth"});
    rtsys({"conf", map, "set", "MapData", kSourceDir + "/maps/sample_map.png"});
    rtsys({"conf", rec, "set", "output_file", dir_.file("poses.csv")});
    configure(src);
    rtsys({"conf", loc, "set", "Particle", "50"});
    // A fixed seed: with the clock's, one draw in many ended just past the error bounds.
    rtsys({"conf", loc, "set", "seed", "1"});
    // The default route starts at (3.0, 10.5) looking along +x.
    rtsys({"conf", loc, "set", "USE_INIT_POSE", "1"});
    rtsys({"conf", loc, "set", "INIT_X", "3.0"});
    rtsys({"conf", loc, "set", "INIT_Y", "10.5"});
    rtsys({"conf", loc, "set", "INIT_HEADING", "0.0"});
    rtsys({"activate", rec});
    rtsys({"activate", src});
    // May return before the localizer's activation (waiting for the first pose) ends.
    runProgram({kRtsys, "activate", loc}, milliseconds(15000));

    const bool finished = waitFor(
        [&] { return source_process.stderrText().find(finished_text) != std::string::npos; },
        milliseconds(60000), milliseconds(200));
    const std::string loc_err = localizer_.stderrText();
    ASSERT_TRUE(finished) << "source output:\n"
                          << source_process.stderrText() << "\nlocalizer output (end):\n"
                          << loc_err.substr(loc_err.size() > 3000 ? loc_err.size() - 3000 : 0);
    rtsys({"deactivate", rec});
    std::ifstream in(dir_.file("poses.csv"));
    ASSERT_TRUE(in) << "no recorder output";
    std::string error;
    ASSERT_TRUE(eval::readPoseLog(in, log_, &error)) << error;
  }

  // Checks the joined steps against the reference and the localizer's feature counts.
  void expectTracked(int frames) {
    ASSERT_EQ(log_.steps.size(), static_cast<size_t>(frames));
    for (int k = 0; k < frames; ++k) {
      EXPECT_EQ(log_.steps[k].step, k);
      ASSERT_TRUE(log_.steps[k].reference.has_value()) << "no reference for step " << k;
    }
    const eval::ErrorSummary summary = eval::summarise(log_.steps);
    EXPECT_LT(summary.positionRmse, 0.5) << "position RMSE";
    EXPECT_LT(summary.positionMax, 1.0) << "largest position error";
    EXPECT_LT(summary.headingMax, 0.5) << "largest heading error";
    // The odometry the localizer saw is the simulator's, which starts at the origin.
    EXPECT_NEAR(log_.steps[0].odometry.x, 0.0, 1e-6);

    // The camera frames placed enough SIFT features in the stereo window to count.
    const std::string loc_err = localizer_.stderrText();
    const std::string marker = "Number of matched SIFT features = ";
    int cycles_with_enough = 0, cycles = 0;
    for (size_t at = loc_err.find(marker); at != std::string::npos;
         at = loc_err.find(marker, at + 1)) {
      ++cycles;
      if (std::atoi(loc_err.c_str() + at + marker.size()) > 200) ++cycles_with_enough;
    }
    EXPECT_GE(cycles, frames - 1) << "the camera frames did not reach the localizer";
    EXPECT_GE(cycles_with_enough, cycles / 2) << "too few stereo-placed features";
  }

  NamingService names_;
  TempDir dir_{"movo-sim-system"};
  ChildProcess localizer_;
  eval::PoseLog log_;
};

TEST_F(SimSystemTest, SimulatedRobotInLockstepFollowsTheTruth) {
  if (kSimRobot.empty()) GTEST_SKIP() << "SimRobotComp is not built yet";
  constexpr int kFrames = 12;
  runLockstep(kSimRobot, "SimRobot0", "Simulation finished", true, [&](const std::string& src) {
    rtsys({"conf", src, "set", "map_file", kSourceDir + "/maps/sample_map.png"});
    rtsys({"conf", src, "set", "route_file", kSourceDir + "/tools/sim/routes/sample_tour.txt"});
    rtsys({"conf", src, "set", "max_frames", std::to_string(kFrames)});
  });
  if (HasFatalFailure()) return;
  eval::joinSteps(log_);
  expectTracked(kFrames);
}

TEST_F(SimSystemTest, LogPlayerReplaysASimulatedLogWithCamera) {
  if (kLogPlayer.empty() || kSimLog.empty()) {
    GTEST_SKIP() << "LogPlayerComp or movo_sim_log is not built yet";
  }
  constexpr int kFrames = 6;
  const std::string log_dir = dir_.file("log");
  const RunResult written = runProgram({kSimLog, "--map", kSourceDir + "/maps/sample_map.png",
                                        "--route", kSourceDir + "/tools/sim/routes/sample_tour.txt",
                                        "--out", log_dir, "--frames", std::to_string(kFrames)},
                                       milliseconds(30000));
  ASSERT_EQ(written.exit_status, 0) << written.err;
  runLockstep(kLogPlayer, "LogPlayer0", "Replay finished", false, [&](const std::string& src) {
    rtsys({"conf", src, "set", "log_dir", log_dir});
  });
  if (HasFatalFailure()) return;
  std::ifstream truth(log_dir + "/truth.csv");
  std::string error;
  ASSERT_TRUE(eval::readReference(truth, log_, &error)) << error;
  eval::joinSteps(log_);
  expectTracked(kFrames);
}

// The same simulated log as a CARMEN log (FLASER lines with the laser's pose, ranges in
// metres): the player replays it as it replays the folder, and with the same localizer
// seed the estimates are the same.
TEST_F(SimSystemTest, LogPlayerReplaysACarmenLogAsItsFolder) {
  if (kLogPlayer.empty() || kSimLog.empty()) {
    GTEST_SKIP() << "LogPlayerComp or movo_sim_log is not built yet";
  }
  constexpr int kFrames = 8;
  const std::string log_dir = dir_.file("log");
  const RunResult written =
      runProgram({kSimLog, "--map", kSourceDir + "/maps/sample_map.png", "--route",
                  kSourceDir + "/tools/sim/routes/sample_tour.txt", "--out", log_dir, "--frames",
                  std::to_string(kFrames), "--camera", "off"},
                 milliseconds(30000));
  ASSERT_EQ(written.exit_status, 0) << written.err;
  std::ofstream carmen(dir_.file("run.clf"));
  carmen << "# CARMEN Logfile\n";
  for (int k = 0; k < kFrames; ++k) {
    char name[64];
    std::snprintf(name, sizeof name, "/data/pose%06d.txt", k);
    std::ifstream pose(log_dir + name);
    std::string x, y, heading;
    pose >> x >> y >> heading;
    std::snprintf(name, sizeof name, "/data/lrf%06d.txt", k);
    std::ifstream lrf(log_dir + name);
    std::string start, end, count;
    lrf >> start >> end >> count;
    ASSERT_EQ(end, "181.0000");  // 181 beams of 1 degree: FLASER's 180 degrees, both ends
    carmen << "FLASER " << count;
    for (long mm = 0; lrf >> mm;) {
      char metres[32];
      std::snprintf(metres, sizeof metres, " %.3f", mm / 1000.0);
      carmen << metres;
    }
    carmen << " " << x << " " << y << " " << heading << " " << x << " " << y << " " << heading
           << " " << k << " sim " << k << "\n";
  }
  carmen.close();
  auto estimates = [&] {
    std::ifstream in(dir_.file("poses.csv"));
    std::string line, rows;
    while (std::getline(in, line))
      if (line.rfind("PosePair,", 0) == 0) rows += line + "\n";
    return rows;
  };
  for (const std::string& source : {log_dir, dir_.file("run.clf")}) {
    SCOPED_TRACE(source);
    runLockstep(kLogPlayer, "LogPlayer0", "Replay finished", false, [&](const std::string& src) {
      rtsys({"conf", src, "set", "log_dir", source});
      rtsys({"conf", src, "set", "camera", "0"});
      rtsys({"conf", path("Localization0"), "set", "seed", "3"});
    });
    if (HasFatalFailure()) return;
    localizer_.stop();
    if (source == log_dir) {
      std::rename(dir_.file("poses.csv").c_str(), dir_.file("folder.csv").c_str());
      continue;
    }
    const std::string fromCarmen = estimates();
    std::rename(dir_.file("folder.csv").c_str(), dir_.file("poses.csv").c_str());
    const std::string fromFolder = estimates();
    EXPECT_EQ(std::count(fromFolder.begin(), fromFolder.end(), '\n'), kFrames);
    EXPECT_EQ(fromCarmen, fromFolder);
  }
}

}  // namespace
}  // namespace movo::test
