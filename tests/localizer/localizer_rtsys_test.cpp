// The localizer system driven only through rtsys: GridHostComp, PoseFinderComp and
// LocalizerProbeComp (the robot's base and laser at a known pose) are configured,
// connected and activated with rtsys commands; the estimates are read from what the
// probe prints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/naming_path.h"
#include "tests/support/naming_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using movo::test::ChildOptions;
using movo::test::ChildProcess;
using movo::test::waitFor;

// Same room as the other system tests: 12 m x 8 m with three boxes.
cv::Mat testMapImage() {
  cv::Mat map(80, 120, CV_8UC1, cv::Scalar(0));
  cv::rectangle(map, cv::Rect(0, 0, 120, 80), cv::Scalar(255), 1);
  cv::rectangle(map, cv::Rect(60, 10, 8, 25), cv::Scalar(255), cv::FILLED);
  cv::rectangle(map, cv::Rect(15, 55, 20, 6), cv::Scalar(255), cv::FILLED);
  cv::rectangle(map, cv::Rect(90, 50, 12, 12), cv::Scalar(255), cv::FILLED);
  return map;
}

struct Estimate {
  double x = 0, y = 0, heading = 0;
};

std::vector<Estimate> estimatesIn(const std::string& text) {
  std::vector<Estimate> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string kind;
    unsigned long sec = 0, nsec = 0;
    Estimate e;
    if (in >> kind >> sec >> nsec >> e.x >> e.y >> e.heading && kind == "estimate")
      out.push_back(e);
  }
  return out;
}

class LocalizerRtsysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(naming_.start()) << naming_.error();
    ::mkdir(dir_.file("data").c_str(), 0755);
    ASSERT_TRUE(cv::imwrite(dir_.file("data/gmap.png"), testMapImage()));
    const std::string ns = "corba.nameservers:" + naming_.address();
    ASSERT_TRUE(start(mapServer_, {GRID_HOST_COMP, "-o", ns}, {}));
    ASSERT_TRUE(
        start(localizer_, {POSE_FINDER_COMP, "-o", ns, "-o", "exec_cxt.periodic.rate:100"}, {}));
    ASSERT_TRUE(start(
        probe_, {LOCALIZER_PROBE_COMP, "-o", ns, "-o", "exec_cxt.periodic.rate:5"},
        {{"MOVO_PROBE_MAP", dir_.file("data/gmap.png")}, {"MOVO_PROBE_POSE", "3.0 2.5 0.4"}}));
    for (const char* name : {"GridHost0", "Localization0", "LocalizerProbe0"}) {
      ASSERT_TRUE(waitFor(
          [&] {
            return rtsys({"cat", path(name)}).exit_status == 0;
          },
          10s))
          << name;
    }
  }

  void TearDown() override {
    // In sanitizer builds the localizer reports its own faults on its error stream.
    const std::string err = localizer_.stderrText();
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << tail(err);
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << tail(err);
    if (HasFailure())
      std::cerr << "--- PoseFinderComp stderr (tail) ---\n" << tail(localizer_.stderrText());
  }

  static std::string tail(const std::string& text) {
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
  }

  bool start(ChildProcess& child, std::vector<std::string> argv,
             std::vector<std::pair<std::string, std::string>> env) {
    ChildOptions options;
    options.argv = std::move(argv);
    options.env = std::move(env);
    options.working_dir = dir_.path();
    return child.start(options);
  }

  std::string path(const std::string& instance) const {
    return movo::test::componentPath(naming_.port(), instance);
  }

  movo::test::RunResult rtsys(std::vector<std::string> args) {
    args.insert(args.begin(), RTSYS);
    return movo::test::runProgram(args, 15s);
  }

  // Runs an rtsys command that must succeed.
  void ok(std::vector<std::string> args) {
    const movo::test::RunResult r = rtsys(args);
    std::string line;
    for (const auto& a : args) line += a + " ";
    ASSERT_EQ(r.exit_status, 0) << "rtsys " << line << "\n" << r.out << r.err;
  }

  void connectAll() {
    const std::string loc = path("Localization0");
    const std::string probe = path("LocalizerProbe0");
    ok({"connect", loc + ":AbsoluteMapService", path("GridHost0") + ":AbsoluteMapService"});
    ok({"connect", probe + ":RobotPose", loc + ":RobotPose"});
    ok({"connect", probe + ":RangeData", loc + ":RangeData"});
    ok({"connect", loc + ":EstimatedPose", probe + ":EstimatedPose"});
    ok({"connect", loc + ":PosePair", probe + ":PosePair"});
  }

  movo::test::NamingService naming_;
  movo::test::TempDir dir_{"localizer_rtsys"};
  ChildProcess mapServer_, localizer_, probe_;
};

TEST_F(LocalizerRtsysTest, ConnectedAndActivatedThroughRtsysTheEstimateIsNearTheTruth) {
  const std::string loc = path("Localization0");
  // Seeded: the bounds below hold for the noise draws of this seed, not for every one
  // the clock could pick (30 particles, the heaviest one published).
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"seed", "11"},
                                                        {"Particle", "30"},
                                                        {"USE_INIT_POSE", "1"},
                                                        {"INIT_X", "3.0"},
                                                        {"INIT_Y", "2.5"},
                                                        {"INIT_HEADING", "0.4"}})
    ok({"conf", loc, "set", name, value});
  connectAll();
  ok({"activate", path("LocalizerProbe0")});
  rtsys({"activate", loc});  // may report a time-out: the activation waits for a pose

  ASSERT_TRUE(waitFor([&] { return estimatesIn(probe_.stdoutText()).size() >= 6; }, 20s))
      << probe_.stdoutText();
  // Single estimates of the standing robot wander by a few decimetres (100 mm of
  // prediction noise per cycle); on average they stay at the truth.
  const std::vector<Estimate> estimates = estimatesIn(probe_.stdoutText());
  double sumDistance = 0.0, sumTurn = 0.0;
  for (const Estimate& e : estimates) {
    const double distance = std::hypot(e.x - 3.0, e.y - 2.5);
    const double turn = std::abs(e.heading - 0.4);
    EXPECT_LT(distance, 1.0);
    EXPECT_LT(turn, 0.5);
    sumDistance += distance;
    sumTurn += turn;
  }
  EXPECT_LT(sumDistance / static_cast<double>(estimates.size()), 0.4);
  EXPECT_LT(sumTurn / static_cast<double>(estimates.size()), 0.2);
  EXPECT_NE(probe_.stdoutText().find("pair "), std::string::npos);

  ok({"deactivate", loc});
  EXPECT_TRUE(waitFor(
      [&] { return localizer_.stdoutText().find("The end of Localization.") != std::string::npos; },
      5s));
}

TEST_F(LocalizerRtsysTest, FiveCentimetreMapShowsTheLocalizerInErrorInRtsys) {
  const std::string loc = path("Localization0");
  ok({"conf", path("GridHost0"), "set", "InputMapScale", "0.05"});
  connectAll();
  ok({"activate", path("LocalizerProbe0")});
  // The activation ran and failed: rtsys says so with the component's own reason.
  const movo::test::RunResult failed = rtsys({"-t", "20", "activate", loc});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_NE(failed.err.find("activate failed: component is Error (its activate callback "
                            "failed): Maps with a scale other than 0.1 m/cell are not supported "
                            "yet (this map: 0.05 x 0.05 m per cell)."),
            std::string::npos)
      << failed.err;
  EXPECT_EQ(failed.err.find("PRECONDITION_NOT_MET"), std::string::npos) << failed.err;
  ASSERT_TRUE(waitFor(
      [&] {
        return rtsys({"cat", loc}).out.find("component Error") != std::string::npos;
      },
      10s))
      << rtsys({"cat", loc}).out;
  EXPECT_NE(
      localizer_.stderrText().find("マップスケールが0.1m/cell以外の地図は現時点で未対応です！"),
      std::string::npos);
  EXPECT_TRUE(localizer_.running());
}

// A value its parameter refuses used to be stored (rtsys status 0, "get" showing it),
// and the activation then fell back to the default ("keeping "100"") instead of the
// value accepted before it. Now it is refused when set, with status 1 and the reason,
// the last accepted value stays, and that is what the activation uses.
TEST_F(LocalizerRtsysTest, RefusedValuesAreRefusedWhenSetAndTheLastAcceptedOneRuns) {
  const std::string loc = path("Localization0");
  ok({"conf", loc, "set", "Particle", "20"});
  const struct {
    const char* name;
    const char* value;
    const char* why;
  } refusals[] = {
      {"Particle", "abc", "must be a whole number"},
      {"Particle", "4294967297", "must be a whole number"},
      {"Particle", "1000000000", "must be a whole number from 1 to 100000"},
      {"Particle", "0", "must be a whole number from 1 to 100000"},
      {"INIT_X", "1e300", "must be a number of m from -1e+06 to 1e+06"},
      {"INIT_HEADING", "nan", "must be a number"},
      {"USE_INIT_POSE", "2", "from 0 to 1"},
      {"profile", "fast", "must be classic or robust"},
      {"laser_hit_sigma", "-1", "must be a number from 0.01 to 5"},
      {"motion_alpha1", "nan", "must be a number from"},
      {"laser_model", "beam", "must be one of"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(std::string(r.name) + " " + r.value);
    const movo::test::RunResult set = rtsys({"conf", loc, "set", r.name, r.value});
    EXPECT_EQ(set.exit_status, 1) << set.out << set.err;
    EXPECT_NE(set.err.find("setting " + std::string(r.name) + " to \"" + r.value + "\" refused"),
              std::string::npos)
        << set.err;
    EXPECT_NE(set.err.find(r.why), std::string::npos) << set.err;
  }
  EXPECT_EQ(rtsys({"conf", loc, "get", "Particle"}).out, "20\n");
  EXPECT_EQ(rtsys({"conf", loc, "get", "laser_hit_sigma"}).out, "0.15\n");
  EXPECT_EQ(rtsys({"conf", loc, "get", "INIT_X"}).out, "0.0\n");
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"USE_INIT_POSE", "1"}, {"INIT_X", "3.0"}, {"INIT_Y", "2.5"}, {"INIT_HEADING", "0.4"}})
    ok({"conf", loc, "set", name, value});
  connectAll();
  ok({"activate", path("LocalizerProbe0")});
  ok({"-t", "20", "activate", loc});
  const std::string said = localizer_.stderrText();
  EXPECT_NE(said.find("particle[19]"), std::string::npos) << tail(said);
  EXPECT_EQ(said.find("particle[20]"), std::string::npos) << tail(said);
  EXPECT_EQ(said.find("keeping"), std::string::npos) << tail(said);
  EXPECT_TRUE(localizer_.running());
}

// A map server whose cell size is no number used to leave the localizer's activation
// waiting for good ("GlobalMapData is not completed." every second); a 4200 x 4200 map
// did the same, its whole float reply being larger than any message. Now the first ends
// the activation in the error state at once, and the large map arrives in windows.
// rtsys follows each activation to its end: the one that outlasts the execution
// context's time-out succeeds with status 0 once the component is Active.
TEST_F(LocalizerRtsysTest, BadMapScaleFailsTheActivationAndALargeMapIsFetchedInWindows) {
  const std::string loc = path("Localization0");
  const std::string host = path("GridHost0");
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"Particle", "20"},
                                                        {"USE_INIT_POSE", "1"},
                                                        {"INIT_X", "3.0"},
                                                        {"INIT_Y", "2.5"},
                                                        {"INIT_HEADING", "0.4"}})
    ok({"conf", loc, "set", name, value});
  ok({"conf", host, "set", "InputMapScale", "0"});
  connectAll();
  ok({"activate", path("LocalizerProbe0")});

  const movo::test::RunResult refused = rtsys({"-t", "20", "activate", loc});
  EXPECT_EQ(refused.exit_status, 1) << refused.err;
  EXPECT_NE(rtsys({"cat", loc}).out.find("component Error"), std::string::npos);
  const std::string said = localizer_.stderrText();
  EXPECT_NE(said.find("The map service reports a cell size of 0 x 0 m, which is no positive "
                      "number of metres"),
            std::string::npos)
      << tail(said);
  EXPECT_EQ(said.find("GlobalMapData is not completed."), std::string::npos) << tail(said);
  EXPECT_TRUE(localizer_.running());

  // The room in the lower left corner of a 4200 x 4200 map of 0.1 m cells.
  cv::Mat big(4200, 4200, CV_8UC1, cv::Scalar(0));
  testMapImage().copyTo(big(cv::Rect(0, 4200 - 80, 120, 80)));
  ASSERT_TRUE(cv::imwrite(dir_.file("data/big.png"), big));
  ok({"conf", host, "set", "InputMapScale", "0.1"});
  ok({"conf", host, "set", "MapData", "data/big.png"});
  ok({"reset", loc});
  const movo::test::RunResult activated = rtsys({"-t", "20", "activate", loc});
  EXPECT_EQ(activated.exit_status, 0) << activated.err;
  EXPECT_EQ(activated.err.find("refused"), std::string::npos) << activated.err;
  EXPECT_NE(rtsys({"cat", loc}).out.find("component Active"), std::string::npos);
  EXPECT_NE(localizer_.stderrText().find("The map is 4200 x 4200 cells; its 1225 x 1225 cells "
                                         "from the lower left corner are used"),
            std::string::npos)
      << tail(localizer_.stderrText());
  ASSERT_TRUE(waitFor([&] { return estimatesIn(probe_.stdoutText()).size() >= 3; }, 20s))
      << probe_.stdoutText();
  const Estimate last = estimatesIn(probe_.stdoutText()).back();
  EXPECT_LT(std::hypot(last.x - 3.0, last.y - 2.5), 1.0);

  // The map server said each problem once: one line for the scale of 0 (asked once),
  // none for the large map.
  const std::string server = mapServer_.stderrText();
  EXPECT_EQ(server.find("InputMapScale 0 is not a positive"),
            server.rfind("InputMapScale 0 is not a positive"))
      << server;
  EXPECT_EQ(server.find("more than the largest message"), std::string::npos) << server;
}

}  // namespace
