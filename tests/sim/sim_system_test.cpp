// A short lockstep run through the real programs: a private naming service,
// GridHostComp with the sample map, PoseFinderComp, SimRobotComp and
// PoseRecorderComp, connected, configured and activated with rtsys as the demo does.
// Checks that every frame got its estimate, that the estimates follow the true path,
// and that the camera frames give the localizer enough stereo-placed SIFT features.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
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
const std::string kRecorder = MOVO_POSERECORDERCOMP;
const std::string kSourceDir = MOVO_SOURCE_DIR;
constexpr int kFrames = 12;

class SimSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string* program : {&kRtsys, &kGridHost, &kPoseFinder, &kSimRobot, &kRecorder}) {
      if (program->empty())
        GTEST_SKIP() << "a program of the run is not built yet (rtsys, GridHostComp, "
                        "PoseFinderComp, SimRobotComp, PoseRecorderComp)";
    }
    ASSERT_TRUE(names_.start()) << names_.error();
  }

  void start(ChildProcess& child, const std::string& program) {
    ChildOptions options;
    options.argv = {program, "-o", "corba.nameservers:" + names_.address()};
    options.working_dir = dir_.path();
    ASSERT_TRUE(child.start(options)) << child.error();
  }

  // rtsys with the arguments; the test fails with its output when it fails.
  void rtsys(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kRtsys};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = runProgram(argv, milliseconds(15000));
    ASSERT_EQ(r.exit_status, 0) << "rtsys";
  }

  std::string path(const std::string& instance) const {
    return componentPath(names_.port(), instance);
  }

  NamingService names_;
  TempDir dir_{"movo-sim-system"};
};

TEST_F(SimSystemTest, LockstepRunFollowsTheTruth) {
  ChildProcess map_server, localizer, sim, recorder;
  start(map_server, kGridHost);
  start(localizer, kPoseFinder);
  start(sim, kSimRobot);
  start(recorder, kRecorder);
  const std::string map = path("GridHost0"), loc = path("Localization0"), robot = path("SimRobot0"),
                    rec = path("PoseRecorder0");
  for (const std::string& p : {map, loc, robot, rec}) {
    ASSERT_TRUE(waitFor(
        [&] {
          return runProgram({kRtsys, "-t", "1", "cat", p}, milliseconds(5000)).exit_status == 0;
        },
        milliseconds(15000)))
        << p << " did not appear";
  }
  rtsys({"connect", loc + ":AbsoluteMapService", map + ":AbsoluteMapService"});
  for (const char* port : {"RobotPose", "RangeData", "Image", "StereoData"}) {
    rtsys({"connect", robot + ":" + port, loc + ":" + port});
  }
  rtsys({"connect", loc + ":PosePair", robot + ":PosePair"});
  rtsys({"connect", loc + ":PosePair", rec + ":PosePair"});
  rtsys({"connect", robot + ":GroundTruth", rec + ":GroundTruth"});
  const std::string map_file = kSourceDir + "/maps/sample_map.png";
  rtsys({"conf", map, "set", "MapData", map_file});
  rtsys({"conf", robot, "set", "map_file", map_file});
  rtsys({"conf", robot, "set", "route_file", kSourceDir + "/tools/sim/routes/sample_tour.txt"});
  rtsys({"conf", robot, "set", "max_frames", std::to_string(kFrames)});
  rtsys({"conf", rec, "set", "output_file", dir_.file("poses.csv")});
  rtsys({"conf", loc, "set", "Particle", "50"});
  // The default route starts at (3.0, 10.5) looking along +x.
  rtsys({"conf", loc, "set", "USE_INIT_POSE", "1"});
  rtsys({"conf", loc, "set", "INIT_X", "3.0"});
  rtsys({"conf", loc, "set", "INIT_Y", "10.5"});
  rtsys({"conf", loc, "set", "INIT_HEADING", "0.0"});
  rtsys({"activate", rec});
  rtsys({"activate", robot});
  runProgram({kRtsys, "activate", loc},
             milliseconds(15000));  // may return before the activation ends

  const bool finished =
      waitFor([&] { return sim.stderrText().find("Simulation finished") != std::string::npos; },
              milliseconds(60000), milliseconds(200));
  ASSERT_TRUE(finished) << "simulator output:\n"
                        << sim.stderrText() << "\nlocalizer output (end):\n"
                        << localizer.stderrText().substr(localizer.stderrText().size() > 3000
                                                             ? localizer.stderrText().size() - 3000
                                                             : 0);
  rtsys({"deactivate", rec});

  std::ifstream in(dir_.file("poses.csv"));
  ASSERT_TRUE(in) << "no recorder output";
  eval::PoseLog log;
  std::string error;
  ASSERT_TRUE(eval::readPoseLog(in, log, &error)) << error;
  eval::joinSteps(log);
  ASSERT_EQ(log.steps.size(), static_cast<size_t>(kFrames));
  for (int k = 0; k < kFrames; ++k) {
    EXPECT_EQ(log.steps[k].step, k);
    ASSERT_TRUE(log.steps[k].reference.has_value()) << "no ground truth for step " << k;
  }
  const eval::ErrorSummary summary = eval::summarise(log.steps);
  EXPECT_LT(summary.positionRmse, 0.5) << "position RMSE";
  EXPECT_LT(summary.positionMax, 1.0) << "largest position error";
  EXPECT_LT(summary.headingMax, 0.5) << "largest heading error";
  // The odometry the localizer saw is the simulator's, which starts at the origin.
  EXPECT_NEAR(log.steps[0].odometry.x, 0.0, 1e-9);

  // The camera frames placed enough SIFT features in the stereo window to count.
  const std::string loc_err = localizer.stderrText();
  const std::string marker = "Number of matched SIFT features = ";
  int cycles_with_enough = 0, cycles = 0;
  for (size_t at = loc_err.find(marker); at != std::string::npos;
       at = loc_err.find(marker, at + 1)) {
    ++cycles;
    if (std::atoi(loc_err.c_str() + at + marker.size()) > 200) ++cycles_with_enough;
  }
  EXPECT_GE(cycles, kFrames - 1) << "the camera frames did not reach the localizer";
  EXPECT_GE(cycles_with_enough, cycles / 2) << "too few stereo-placed features";
}

}  // namespace
}  // namespace movo::test
