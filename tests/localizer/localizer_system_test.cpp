// PoseFinderComp as a program among others: a private naming service, GridHostComp
// serving a small test map, and this test as the robot's base and laser (sending
// odometry and scans of a known pose) and as the consumer of the estimate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>

#include "LaserRangeSensorData.hh"
#include "Movo.hh"
#include "Tesk2.hh"
#include "tests/localizer/rtc_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/naming_path.h"
#include "tests/support/naming_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tools/sim/laser_model.h"
#include "tools/sim/sim_map.h"

namespace {

using namespace std::chrono_literals;
using movo::test::ChildOptions;
using movo::test::ChildProcess;
using movo::test::waitFor;

// The localizer accepts only cells of 0.1 m, so the served map and the map the scans are computed
// from both use this size; 120 x 80 pixels then make the 12 m x 8 m room.
constexpr double kCellM = 0.1;
// Where the simulated robot stands (map frame, m and rad).
const movo::sim::SimPose kTruth{3.0, 2.5, 0.4};

// 12 m x 8 m room, walls one cell thick, with a few boxes so that scans differ from
// place to place. Black free, white occupied; row 0 of the image is the top.
cv::Mat testMapImage() {
  // OpenCV takes rows first here, so 80 is the height and 120 the width, while cv::Rect below
  // takes x, y, width, height.
  cv::Mat map(80, 120, CV_8UC1, cv::Scalar(0));
  // A thickness of 1 draws just the outline, so the inside of the room stays free; cv::FILLED
  // makes the boxes solid.
  cv::rectangle(map, cv::Rect(0, 0, 120, 80), cv::Scalar(255), 1);
  cv::rectangle(map, cv::Rect(60, 10, 8, 25), cv::Scalar(255), cv::FILLED);
  cv::rectangle(map, cv::Rect(15, 55, 20, 6), cv::Scalar(255), cv::FILLED);
  cv::rectangle(map, cv::Rect(90, 50, 12, 12), cv::Scalar(255), cv::FILLED);
  return map;
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The pose and the scan of a frame both take their time from here, so the two records of one frame
// carry equal stamps. Frame 8 becomes 1008 s and 250000000 ns; the nanoseconds are not zero, so a
// lost nsec field would show.
RTC::Time stamp(int frame) {
  RTC::Time tm;
  tm.sec = 1000 + static_cast<CORBA::ULong>(frame);
  tm.nsec = 250000000;
  return tm;
}

Tesk::TimedPose2D poseRecord(int frame, const movo::sim::SimPose& pose) {
  Tesk::TimedPose2D p;
  p.tm = stamp(frame);
  p.data.position.x = pose.x;
  p.data.position.y = pose.y;
  p.data.heading = pose.heading;
  return p;
}

// Turns a simulated reading into the record the range port takes. The scan shows the room as seen
// from the given pose, so it fits the served map only if map was made from the same picture.
SensorRTC::LaserRangeSensor::idl::TimedMeasuredData scanRecord(int frame,
                                                               const movo::sim::SimMap& map,
                                                               const movo::sim::SimPose& pose) {
  movo::sim::LaserOptions options;
  // Range noise is off, so it adds nothing to the spread of the estimates that the bounds below
  // allow for.
  options.rangeNoise = 0.0;
  const movo::sim::LaserReading reading = movo::sim::simulateLaser(map, pose, options, 7, frame);
  SensorRTC::LaserRangeSensor::idl::TimedMeasuredData d;
  d.tm = stamp(frame);
  d.data.startPosition = reading.startPosition;
  d.data.endPosition = reading.endPosition;
  d.data.dataInterval = reading.dataInterval;
  d.data.scanInterval = 0;
  d.data.dataGroupingNumber = 1;
  // A CORBA sequence has to get its length before its elements are written; indexing past the
  // length is not allowed.
  d.data.distance.length(static_cast<CORBA::ULong>(reading.distance.size()));
  for (std::size_t i = 0; i < reading.distance.size(); ++i)
    d.data.distance[static_cast<CORBA::ULong>(i)] = reading.distance[i];
  // The string member takes over the pointer and frees it with the record, so it needs a copy from
  // string_dup.
  d.data.sensorState = CORBA::string_dup("");
  return d;
}

// Each test gets its own naming service, directory, map server and localizer. SetUp leaves the
// ports unconnected and the localizer inactive, because the tests differ in what they connect, and
// when.
class LocalizerSystemTest : public ::testing::Test {
 protected:
  // The naming service has to run first, since both programs get its address on their command
  // line. A failed ASSERT ends SetUp, and gtest then skips the test body but still runs TearDown.
  void SetUp() override {
    ASSERT_TRUE(naming_.start()) << naming_.error();
    ::mkdir(dir_.file("data").c_str(), 0755);
    // Both programs run with dir_ as their working directory, so to them this is data/gmap.png.
    // map_ is built from the same picture, so scans and served map agree.
    ASSERT_TRUE(cv::imwrite(dir_.file("data/gmap.png"), testMapImage()));
    map_ = movo::sim::SimMap(testMapImage(), kCellM);
    ASSERT_TRUE(startMapServer());
    ChildOptions localizer;
    // At a rate of 100 Hz the execution context runs a cycle every 10 ms.
    localizer.argv = {POSE_FINDER_COMP, "-o", "corba.nameservers:" + naming_.address(), "-o",
                      "exec_cxt.periodic.rate:100"};
    localizer.working_dir = dir_.path();
    ASSERT_TRUE(localizerProcess_.start(localizer)) << localizerProcess_.error();
    localization_ = waitComponent("Localization0");
    ASSERT_FALSE(CORBA::is_nil(localization_.in())) << localizerProcess_.stderrText();
    // Activating, deactivating and resetting go through the execution context and not through the
    // component, and state() needs it as well.
    context_ = loc_test::ownedContext(localization_.in());
    ASSERT_FALSE(CORBA::is_nil(context_.in()));
  }

  void TearDown() override {
    // In sanitizer builds the localizer reports its own faults on its error stream.
    const std::string err = localizerProcess_.stderrText();
    // These checks are EXPECTs so that the output below is still printed after one of them fails.
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << tail(err);
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << tail(err);
    // HasFailure also counts the two checks above, so a sanitizer report alone is enough to print
    // the output of both programs.
    if (HasFailure()) {
      std::cerr << "--- PoseFinderComp stderr (tail) ---\n"
                << tail(localizerProcess_.stderrText()) << "--- GridHostComp stderr (tail) ---\n"
                << tail(mapServerProcess_.stderrText());
    }
  }

  // Keeps the last 3000 bytes: of 5000, those from position 2000 on. The cut can fall inside a
  // line or a multibyte character.
  static std::string tail(const std::string& text) {
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
  }

  // Also used to start a second server after the first was killed. gridHost_ then changes to the
  // new component, whose ports have to be connected anew.
  bool startMapServer() {
    ChildOptions server;
    server.argv = {GRID_HOST_COMP, "-o", "corba.nameservers:" + naming_.address()};
    server.working_dir = dir_.path();
    if (!mapServerProcess_.start(server)) return false;
    gridHost_ = waitComponent("GridHost0");
    return !CORBA::is_nil(gridHost_.in());
  }

  // Polls every 50 ms for up to 10 s. A name in the naming service does not prove that the
  // component lives, so the object itself is asked too.
  RTC::RTObject_var waitComponent(const std::string& instance) {
    RTC::RTObject_var found;
    const std::string path = movo::test::componentPath(naming_.port(), instance);
    waitFor(
        [&] {
          found = movo::test::resolveComponent(path);
          if (CORBA::is_nil(found.in())) return false;
          try {
            return !found->_non_existent();
          } catch (const CORBA::Exception&) {
            // A name left behind by a killed server can still resolve, but a call to it raises.
            // That counts as not there yet, and polling goes on until a live component has taken
            // the name.
            return false;
          }
        },
        10s, 50ms);
    return found;
  }

  RTC::LifeCycleState state() { return context_->get_component_state(localization_.in()); }

  // The state is sampled every 20 ms, so this suits states that last; one that comes and goes
  // between two samples can be missed.
  bool waitState(RTC::LifeCycleState wanted, std::chrono::milliseconds timeout) {
    return waitFor([&] { return state() == wanted; }, timeout, 20ms);
  }

  // Uses the current gridHost_, so it has to be called again after startMapServer has replaced the
  // server.
  bool connectMapService() {
    RTC::PortService_var ours = loc_test::findPort(localization_.in(), "AbsoluteMapService");
    RTC::PortService_var theirs = loc_test::findPort(gridHost_.in(), "AbsoluteMapService");
    if (CORBA::is_nil(ours.in()) || CORBA::is_nil(theirs.in())) return false;
    return loc_test::connectPorts(ours.in(), theirs.in(), false) == RTC::RTC_OK;
  }

  // The nil checks stand before the connects, and && stops at the first false, so no connect is
  // tried with a missing port.
  bool connectSensors() {
    RTC::PortService_var pose = loc_test::findPort(localization_.in(), "RobotPose");
    RTC::PortService_var range = loc_test::findPort(localization_.in(), "RangeData");
    return !CORBA::is_nil(pose.in()) && !CORBA::is_nil(range.in()) &&
           poseSender_.connect(pose.in(), "IDL:Tesk/TimedPose2D:1.0") &&
           rangeSender_.connect(range.in(), "");
  }

  // To be called before the first frame is sent: the test counts one estimate per frame, and one
  // published earlier would be missing from the count.
  bool connectOutputs() {
    RTC::PortService_var estimate = loc_test::findPort(localization_.in(), "EstimatedPose");
    RTC::PortService_var pair = loc_test::findPort(localization_.in(), "PosePair");
    return !CORBA::is_nil(estimate.in()) && !CORBA::is_nil(pair.in()) &&
           estimates_.connect(estimate.in(), "IDL:Tesk/TimedPose2D:1.0") &&
           pairs_.connect(pair.in(), "IDL:Movo/TimedEstimatedPose2D:1.0");
  }

  // One frame of the standing robot: odometry (equal to the map pose here) and a scan.
  void sendFrame(int frame) {
    // A failed ASSERT here leaves just this helper; the caller goes on and fails at its own wait
    // for the estimate.
    ASSERT_EQ(poseSender_.send(poseRecord(frame, kTruth)), OpenRTM::PORT_OK);
    ASSERT_EQ(rangeSender_.send(scanRecord(frame, map_, kTruth)), OpenRTM::PORT_OK);
  }

  // Called before activation in the tests, so that the values are in place when the localizer sets
  // itself up.
  bool configure(const std::vector<std::pair<std::string, std::string>>& values) {
    return loc_test::setConfiguration(localization_.in(), values);
  }

  // The test's own port ends outlive the processes (members end in reverse order).
  loc_test::DataSender poseSender_;
  loc_test::DataSender rangeSender_;
  loc_test::DataReceiver<Tesk::TimedPose2D> estimates_;
  loc_test::DataReceiver<Movo::TimedEstimatedPose2D> pairs_;
  movo::test::NamingService naming_;
  movo::test::TempDir dir_{"localizer_system"};
  movo::sim::SimMap map_;
  // Both processes are declared after naming_ and dir_ and so are destroyed before them: the
  // naming service and the working directory outlast the programs that use them.
  ChildProcess mapServerProcess_;
  ChildProcess localizerProcess_;
  RTC::RTObject_var gridHost_;
  RTC::RTObject_var localization_;
  RTC::ExecutionContext_var context_;
};

// Runs one whole session: configure, connect, activate, feed eight frames one by one, check the
// estimates, deactivate and read the closing report.
TEST_F(LocalizerSystemTest, EstimateOfAStandingRobotStaysAtTheTruth) {
  // The INIT values repeat kTruth as text, so the filter starts at the right place; whoever
  // changes kTruth has to change them too.
  ASSERT_TRUE(configure({{"Particle", "30"},
                         {"USE_INIT_POSE", "1"},
                         {"INIT_X", "3.0"},
                         {"INIT_Y", "2.5"},
                         {"INIT_HEADING", "0.4"}}));
  ASSERT_TRUE(connectMapService());
  ASSERT_TRUE(connectSensors());
  ASSERT_TRUE(connectOutputs());

  context_->activate_component(localization_.in());
  // Activation waits for the first pose.
  ASSERT_TRUE(waitFor(
      [&] {
        // The message shows that the activation has reached its wait. Without this the state check
        // below could pass merely because nothing had happened yet.
        return localizerProcess_.stderrText().find("Waiting input initial pose.") !=
               std::string::npos;
      },
      5s));
  EXPECT_NE(state(), RTC::ACTIVE_STATE);
  // Frame 0 is a pose without a scan; it just ends the wait, and the counted frames start at 1.
  ASSERT_EQ(poseSender_.send(poseRecord(0, kTruth)), OpenRTM::PORT_OK);
  ASSERT_TRUE(waitState(RTC::ACTIVE_STATE, 10s));

  const int kFrames = 8;
  for (int frame = 1; frame <= kFrames; ++frame) {
    sendFrame(frame);
    // The next frame is sent only when this one has its estimate: frame 3 waits for a count of 3.
    // Frames therefore cannot pile up or replace each other on the way.
    ASSERT_TRUE(waitFor([&] { return estimates_.count() >= static_cast<std::size_t>(frame); }, 10s))
        << "no estimate for frame " << frame;
  }
  // The pairs come over a connection of their own and can arrive after the estimates.
  ASSERT_TRUE(waitFor([&] { return pairs_.count() >= kFrames; }, 5s));

  // The filter adds 100 mm of noise per cycle even to a standing robot and reports
  // its best particle, so single estimates wander by a few decimetres; on average
  // they stay at the truth.
  double sumDistance = 0.0, sumTurn = 0.0;
  for (const Tesk::TimedPose2D& e : estimates_.samples()) {
    // An estimate at (3.3, 2.9) is off by 0.3 m and 0.4 m, so by 0.5 m: fine for a single one, but
    // an average of 0.5 m would fail the limit of 0.4 m.
    const double distance = std::hypot(e.data.position.x - kTruth.x, e.data.position.y - kTruth.y);
    // A plain difference is enough because 0.4 rad is far from the jump at pi; a heading of 0.3
    // gives 0.1.
    const double turn = std::abs(e.data.heading - kTruth.heading);
    EXPECT_LT(distance, 1.0);
    EXPECT_LT(turn, 0.5);
    sumDistance += distance;
    sumTurn += turn;
  }
  // The loop above has seen at least eight estimates, so this is never zero.
  const double n = static_cast<double>(estimates_.count());
  EXPECT_LT(sumDistance / n, 0.4);
  EXPECT_LT(sumTurn / n, 0.2);
  const Tesk::TimedPose2D last = estimates_.samples().back();
  // An estimate has to carry the time of the frame it was made from, 1008 s for the last one, and
  // not the time of its computation.
  EXPECT_EQ(last.tm.sec, stamp(kFrames).sec);
  EXPECT_EQ(last.tm.nsec, stamp(kFrames).nsec);

  const Movo::TimedEstimatedPose2D pair = pairs_.samples().back();
  EXPECT_EQ(pair.tm.sec, stamp(kFrames).sec);
  EXPECT_EQ(pair.ododata.position.x, kTruth.x);  // exactly as sent
  EXPECT_EQ(pair.ododata.position.y, kTruth.y);
  EXPECT_EQ(pair.ododata.heading, kTruth.heading);
  // Compared exactly, because both ports should publish the same estimate of the same cycle.
  EXPECT_EQ(pair.estdata.position.x, last.data.position.x);
  EXPECT_EQ(pair.estdata.heading, last.data.heading);

  ASSERT_EQ(context_->deactivate_component(localization_.in()), RTC::RTC_OK);
  // The output of the child arrives with a delay, so the test polls for a line of the report
  // before it reads the text.
  ASSERT_TRUE(waitFor(
      [&] { return localizerProcess_.stdoutText().find("  Minimum : ") != std::string::npos; },
      5s));
  const std::string out = localizerProcess_.stdoutText();
  EXPECT_NE(out.find("The end of Localization."), std::string::npos) << out;
  EXPECT_NE(out.find("Total Execution Time : "), std::string::npos) << out;
}

TEST_F(LocalizerSystemTest, MapOfFiveCentimetreCellsPutsTheLocalizerInError) {
  // Set before activation, because the localizer fetches the map while it is being activated.
  ASSERT_TRUE(loc_test::setConfiguration(gridHost_.in(), {{"InputMapScale", "0.05"}}));
  ASSERT_TRUE(connectMapService());
  ASSERT_TRUE(connectSensors());
  // Sent beforehand so that the activation gets past its wait for a pose and reaches the map
  // check.
  ASSERT_EQ(poseSender_.send(poseRecord(0, kTruth)), OpenRTM::PORT_OK);

  context_->activate_component(localization_.in());
  ASSERT_TRUE(waitState(RTC::ERROR_STATE, 10s)) << "state " << state();
  const std::string err = localizerProcess_.stderrText();
  EXPECT_NE(err.find("\nマップスケールが0.1m/cell以外の地図は現時点で未対応です！\n"),
            std::string::npos);
  // The scale has to be refused before any particle is reported.
  EXPECT_EQ(err.find("particle["), std::string::npos);
  EXPECT_TRUE(localizerProcess_.running());

  // Back from the error state and activated again with the right map: it works.
  ASSERT_TRUE(loc_test::setConfiguration(gridHost_.in(), {{"InputMapScale", "0.1"}}));
  ASSERT_TRUE(configure({{"Particle", "5"}, {"USE_INIT_POSE", "1"}}));
  // A component in the error state cannot be activated directly; the reset first takes it back to
  // inactive.
  ASSERT_EQ(context_->reset_component(localization_.in()), RTC::RTC_OK);
  ASSERT_TRUE(waitState(RTC::INACTIVE_STATE, 5s));
  // Every activation needs a pose to start from, so a new one is sent for the second try.
  ASSERT_EQ(poseSender_.send(poseRecord(1, kTruth)), OpenRTM::PORT_OK);
  context_->activate_component(localization_.in());
  EXPECT_TRUE(waitState(RTC::ACTIVE_STATE, 10s)) << "state " << state();
}

TEST_F(LocalizerSystemTest, MapServerKilledWhileWaitingLeavesTheLocalizerWaiting) {
  ASSERT_TRUE(configure({{"Particle", "5"}, {"USE_INIT_POSE", "1"}}));
  ASSERT_TRUE(connectMapService());
  ASSERT_TRUE(connectSensors());
  // SIGKILL leaves the server no chance to disconnect or to remove its name. The localizer keeps a
  // reference to a dead process, hence the message about a provider that is not activated and not
  // the one about a missing connection.
  mapServerProcess_.signal(SIGKILL);
  ASSERT_TRUE(mapServerProcess_.waitExit(5s));

  ASSERT_EQ(poseSender_.send(poseRecord(0, kTruth)), OpenRTM::PORT_OK);
  context_->activate_component(localization_.in());
  ASSERT_TRUE(waitFor(
      [&] {
        return localizerProcess_.stderrText().find("Service provider is not activated.") !=
               std::string::npos;
      },
      10s));
  std::this_thread::sleep_for(1500ms);  // a further round of the wait
  EXPECT_TRUE(localizerProcess_.running());
  EXPECT_NE(state(), RTC::ACTIVE_STATE);

  // A new map server connected to the waiting localizer ends the wait.
  ASSERT_TRUE(startMapServer());
  ASSERT_TRUE(connectMapService());
  // No second activate call is made: the activation still waiting has to find the new server by
  // itself.
  EXPECT_TRUE(waitState(RTC::ACTIVE_STATE, 10s)) << "state " << state();
  EXPECT_TRUE(localizerProcess_.running());
}

TEST_F(LocalizerSystemTest, ShutdownEndsTheWaitForTheFirstPose) {
  context_->activate_component(localization_.in());
  ASSERT_TRUE(waitFor(
      [&] {
        return localizerProcess_.stderrText().find("Waiting input initial pose.") !=
               std::string::npos;
      },
      5s));
  localizerProcess_.signal(SIGTERM);
  const auto status = localizerProcess_.waitExit(8s);
  ASSERT_TRUE(status.has_value()) << "PoseFinderComp still waits after SIGTERM";
  // An exit status of 0 means that the program handled the signal and ended in order.
  EXPECT_EQ(*status, 0);
}

TEST_F(LocalizerSystemTest, ExitEndsTheWaitForTheMapService) {
  ASSERT_TRUE(connectSensors());  // the map service port stays unconnected
  // The pose gets the activation past its first wait, so what exit has to break is the wait for
  // the map service.
  ASSERT_EQ(poseSender_.send(poseRecord(0, kTruth)), OpenRTM::PORT_OK);
  context_->activate_component(localization_.in());
  ASSERT_TRUE(waitFor(
      [&] {
        return localizerProcess_.stderrText().find(
                   "Service port is not conected with service provider.") != std::string::npos;
      },
      5s));
  // The call has to return although the activation is still waiting.
  EXPECT_EQ(localization_->exit(), RTC::RTC_OK);
  // The last component is gone, so the program ends.
  EXPECT_TRUE(localizerProcess_.waitExit(8s).has_value())
      << "PoseFinderComp still waits after exit";
}

TEST_F(LocalizerSystemTest, SecondActivationFetchesTheMapAgain) {
  ASSERT_TRUE(configure({{"Particle", "3"}, {"USE_INIT_POSE", "1"}}));
  ASSERT_TRUE(connectMapService());
  ASSERT_TRUE(connectSensors());
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(poseSender_.send(poseRecord(round, kTruth)), OpenRTM::PORT_OK);
    context_->activate_component(localization_.in());
    ASSERT_TRUE(waitState(RTC::ACTIVE_STATE, 10s)) << "round " << round;
    ASSERT_EQ(context_->deactivate_component(localization_.in()), RTC::RTC_OK);
    ASSERT_TRUE(waitState(RTC::INACTIVE_STATE, 5s));
  }
  // The line is printed once per fetched map, so two rounds must show it twice; a map kept from
  // round 0 would leave it at one.
  EXPECT_EQ(occurrences(localizerProcess_.stderrText(), "map size = ( "), 2u);
  // No cycle ran: both statistics reports show zero cycle times.
  ASSERT_TRUE(waitFor(
      [&] { return occurrences(localizerProcess_.stdoutText(), "  Minimum : ") >= 2; }, 5s));
  // Only poses were sent, never a scan. The report must then give plain zeros and not the start
  // values of a minimum or maximum search.
  EXPECT_EQ(occurrences(localizerProcess_.stdoutText(),
                        "  Average : 0 [ms/cycle]\n  Maximum : 0 [ms]\n  Minimum : 0 [ms]\n"),
            2u)
      << localizerProcess_.stdoutText();
}

}  // namespace
