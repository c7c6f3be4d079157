// The localizer among misbehaving neighbours, with real processes under a private
// naming service: hostile samples from a well-formed sender, a map server that stops
// answering, is killed while the map is fetched and comes back, a sensor component
// killed and restarted, a restarted naming service, and many activations in a row.
// Each scenario takes a few seconds; the localizer must keep running throughout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>

#include "LaserRangeSensorData.hh"
#include "Movo.hh"
#include "StereoCameraService.hh"
#include "Tesk2.hh"
#include "rtm/cdr_codec.h"
#include "tests/localizer/rtc_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/naming_path.h"
#include "tests/support/naming_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tools/sim/laser_model.h"
#include "tools/sim/sim_map.h"

namespace {

// True once every thread of process `pid` has stopped (state T in /proc/PID/task/*/stat):
// kill() returns before a busy process has stopped, and a stopped server must not
// answer any call the test makes afterwards.
bool waitUntilStopped(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (;;) {
    bool all = true, any = false;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size()) continue;
      any = true;
      const char state = line[close + 2];
      if (state != 'T' && state != 't') all = false;
    }
    if (any && all) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

using namespace std::chrono_literals;
using movo::test::ChildOptions;
using movo::test::ChildProcess;
using movo::test::waitFor;
using LaserData = SensorRTC::LaserRangeSensor::idl::TimedMeasuredData;

constexpr double kCellM = 0.1;
const movo::sim::SimPose kTruth{3.0, 2.5, 0.4};
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// 12 m x 8 m room with a few boxes (black free, white occupied, row 0 on top).
cv::Mat roomImage() {
  cv::Mat map(80, 120, CV_8UC1, cv::Scalar(0));
  cv::rectangle(map, cv::Rect(0, 0, 120, 80), cv::Scalar(255), 1);
  cv::rectangle(map, cv::Rect(60, 10, 8, 25), cv::Scalar(255), cv::FILLED);
  cv::rectangle(map, cv::Rect(15, 55, 20, 6), cv::Scalar(255), cv::FILLED);
  cv::rectangle(map, cv::Rect(90, 50, 12, 12), cv::Scalar(255), cv::FILLED);
  return map;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string tail(const std::string& text) {
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

// Resident set size of a process in KiB (0 if it cannot be read).
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    std::getline(status, key);
  }
  return 0;
}

Tesk::TimedPose2D poseRecord(int frame, double x, double y, double heading) {
  Tesk::TimedPose2D p;
  p.tm.sec = 1000 + static_cast<CORBA::ULong>(frame);
  p.tm.nsec = 0;
  p.data.position.x = x;
  p.data.position.y = y;
  p.data.heading = heading;
  return p;
}

LaserData scanRecord(int frame, const movo::sim::SimMap& map) {
  movo::sim::LaserOptions options;
  options.rangeNoise = 0.0;
  const movo::sim::LaserReading reading = movo::sim::simulateLaser(map, kTruth, options, 7, frame);
  LaserData d;
  d.tm.sec = 1000 + static_cast<CORBA::ULong>(frame);
  d.tm.nsec = 0;
  d.data.startPosition = reading.startPosition;
  d.data.endPosition = reading.endPosition;
  d.data.dataInterval = reading.dataInterval;
  d.data.scanInterval = 0;
  d.data.dataGroupingNumber = 1;
  d.data.distance.length(static_cast<CORBA::ULong>(reading.distance.size()));
  for (std::size_t i = 0; i < reading.distance.size(); ++i)
    d.data.distance[static_cast<CORBA::ULong>(i)] = reading.distance[i];
  d.data.sensorState = CORBA::string_dup("");
  return d;
}

Vantra::TimedImageData imageRecord(int width, int height, int size, int bytes) {
  Vantra::TimedImageData im;
  im.tm.sec = 1;
  im.tm.nsec = 0;
  im.data.nChannels = 3;
  im.data.depth = 8;
  im.data.origin = 0;
  im.data.width = width;
  im.data.height = height;
  // Row bytes as a sender's 32-bit arithmetic gives them: the hostile sizes wrap
  // (computed unsigned, where the wrap is defined) instead of overflowing here.
  im.data.widthStep = static_cast<CORBA::Long>(static_cast<std::uint32_t>(width) * 3u);
  im.data.imageSize = size;
  im.data.imgData.length(static_cast<CORBA::ULong>(bytes));
  for (int i = 0; i < bytes; ++i)
    im.data.imgData[static_cast<CORBA::ULong>(i)] = static_cast<CORBA::Char>(i);
  return im;
}

Vantra::TimedStereoData stereoRecord(int width, int height, int points) {
  Vantra::TimedStereoData st;
  st.tm.sec = 1;
  st.tm.nsec = 0;
  st.width = width;
  st.height = height;
  st.data.length(static_cast<CORBA::ULong>(points));
  for (int i = 0; i < points; ++i) {
    st.data[static_cast<CORBA::ULong>(i)].x = 0.1;
    st.data[static_cast<CORBA::ULong>(i)].y = kNaN;
    st.data[static_cast<CORBA::ULong>(i)].z = 1.0;
  }
  return st;
}

class FaultScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(naming_.start()) << naming_.error();
    ::mkdir(dir_.file("data").c_str(), 0755);
    ASSERT_TRUE(cv::imwrite(dir_.file("data/gmap.png"), roomImage()));
    map_ = movo::sim::SimMap(roomImage(), kCellM);
  }

  void TearDown() override {
    if (localizerProcess_.pid() > 0) {
      const std::string err = localizerProcess_.stderrText();
      EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << tail(err);
      EXPECT_EQ(err.find("runtime error:"), std::string::npos) << tail(err);
    }
    if (HasFailure()) {
      std::cerr << "--- PoseFinderComp stderr (tail) ---\n"
                << tail(localizerProcess_.stderrText()) << "--- GridHostComp stderr (tail) ---\n"
                << tail(mapServerProcess_.stderrText());
    }
    // A stopped map server must be able to take its SIGTERM.
    if (mapServerProcess_.running()) mapServerProcess_.signal(SIGCONT);
  }

  std::vector<std::string> common() const {
    return {"-o", "corba.nameservers:" + naming_.address(), "-o", "naming.update.interval:1"};
  }

  bool startMapServer(const std::string& image = "data/gmap.png") {
    ChildOptions server;
    server.argv = {GRID_HOST_COMP};
    for (const std::string& a : common()) server.argv.push_back(a);
    server.working_dir = dir_.path();
    if (!mapServerProcess_.start(server)) return false;
    gridHost_ = waitComponent("GridHost0");
    if (CORBA::is_nil(gridHost_.in())) return false;
    return loc_test::setConfiguration(gridHost_.in(),
                                      {{"MapData", image}, {"InputMapScale", "0.1"}});
  }

  bool startLocalizer(const std::vector<std::string>& extra = {}) {
    ChildOptions localizer;
    localizer.argv = {POSE_FINDER_COMP, "-o", "exec_cxt.periodic.rate:200"};
    for (const std::string& a : common()) localizer.argv.push_back(a);
    for (const std::string& a : extra) localizer.argv.push_back(a);
    localizer.working_dir = dir_.path();
    if (!localizerProcess_.start(localizer)) return false;
    localization_ = waitComponent("Localization0");
    if (CORBA::is_nil(localization_.in())) return false;
    context_ = loc_test::ownedContext(localization_.in());
    return !CORBA::is_nil(context_.in());
  }

  RTC::RTObject_var waitComponent(const std::string& instance,
                                  std::chrono::milliseconds timeout = 10s) {
    RTC::RTObject_var found;
    const std::string path = movo::test::componentPath(naming_.port(), instance);
    waitFor(
        [&] {
          found = movo::test::resolveComponent(path);
          if (CORBA::is_nil(found.in())) return false;
          try {
            return !found->_non_existent();
          } catch (const CORBA::Exception&) {
            return false;
          }
        },
        timeout, 50ms);
    return found;
  }

  RTC::LifeCycleState state() { return context_->get_component_state(localization_.in()); }
  bool waitState(RTC::LifeCycleState wanted, std::chrono::milliseconds timeout) {
    return waitFor([&] { return state() == wanted; }, timeout, 20ms);
  }

  bool connectMapService() {
    RTC::PortService_var ours = loc_test::findPort(localization_.in(), "AbsoluteMapService");
    RTC::PortService_var theirs = loc_test::findPort(gridHost_.in(), "AbsoluteMapService");
    if (CORBA::is_nil(ours.in()) || CORBA::is_nil(theirs.in())) return false;
    return loc_test::connectPorts(ours.in(), theirs.in(), false) == RTC::RTC_OK;
  }

  bool connectSensors() {
    RTC::PortService_var pose = loc_test::findPort(localization_.in(), "RobotPose");
    RTC::PortService_var range = loc_test::findPort(localization_.in(), "RangeData");
    RTC::PortService_var image = loc_test::findPort(localization_.in(), "Image");
    RTC::PortService_var stereo = loc_test::findPort(localization_.in(), "StereoData");
    RTC::PortService_var estimate = loc_test::findPort(localization_.in(), "EstimatedPose");
    return poseSender_.connect(pose.in(), rtm::repositoryIdOf<Tesk::TimedPose2D>()) &&
           rangeSender_.connect(range.in(), rtm::repositoryIdOf<LaserData>()) &&
           imageSender_.connect(image.in(), rtm::repositoryIdOf<Vantra::TimedImageData>()) &&
           stereoSender_.connect(stereo.in(), rtm::repositoryIdOf<Vantra::TimedStereoData>()) &&
           estimates_.connect(estimate.in(), rtm::repositoryIdOf<Tesk::TimedPose2D>());
  }

  bool configure(const std::vector<std::pair<std::string, std::string>>& values) {
    return loc_test::setConfiguration(localization_.in(), values);
  }

  // Activates from another thread (activation blocks while the localizer waits for the
  // first pose and the map) and returns at once.
  void activateInBackground() {
    if (activator_.joinable()) activator_.join();
    RTC::ExecutionContext_ptr context = context_.in();
    RTC::RTObject_ptr rtc = localization_.in();
    activator_ = std::thread([context, rtc] {
      try {
        context->activate_component(rtc);
      } catch (const CORBA::Exception&) {
      }
    });
  }

  bool sendGoodFrame(int frame) {
    return poseSender_.send(poseRecord(frame, kTruth.x, kTruth.y, kTruth.heading)) ==
               OpenRTM::PORT_OK &&
           rangeSender_.send(scanRecord(frame, map_)) == OpenRTM::PORT_OK;
  }

  // Sends good frames until `more` further estimates have arrived.
  bool estimatesKeepComing(int& frame, std::size_t more) {
    const std::size_t wanted = estimates_.count() + more;
    for (int tries = 0; tries < 200 && estimates_.count() < wanted; ++tries) {
      if (!sendGoodFrame(++frame)) return false;
      const std::size_t before = estimates_.count();
      waitFor([&] { return estimates_.count() > before; }, 2s, 5ms);
    }
    return estimates_.count() >= wanted;
  }

  bool saysMore(const std::string& message, std::size_t before,
                std::chrono::milliseconds timeout = 5s) {
    return waitFor([&] { return occurrences(localizerProcess_.stderrText(), message) > before; },
                   timeout, 10ms);
  }

  void joinActivator() {
    if (activator_.joinable()) activator_.join();
  }

  ~FaultScenarioTest() override { joinActivator(); }

  loc_test::DataSender poseSender_;
  loc_test::DataSender rangeSender_;
  loc_test::DataSender imageSender_;
  loc_test::DataSender stereoSender_;
  loc_test::DataReceiver<Tesk::TimedPose2D> estimates_;
  movo::test::NamingService naming_;
  movo::test::TempDir dir_{"robust_faults"};
  movo::sim::SimMap map_;
  ChildProcess mapServerProcess_;
  ChildProcess localizerProcess_;
  RTC::RTObject_var gridHost_;
  RTC::RTObject_var localization_;
  RTC::ExecutionContext_var context_;
  std::thread activator_;
};

// A sender that speaks the protocol correctly but sends values no sensor produces.
// Each bad sample is dropped with its one line; the component stays active and the
// good frames after it still give estimates.
TEST_F(FaultScenarioTest, HostileSamplesAreDroppedAndEstimatesGoOn) {
  ASSERT_TRUE(startMapServer());
  ASSERT_TRUE(startLocalizer());
  ASSERT_TRUE(configure({{"Particle", "20"},
                         {"USE_INIT_POSE", "1"},
                         {"INIT_X", "3.0"},
                         {"INIT_Y", "2.5"},
                         {"INIT_HEADING", "0.4"}}));
  ASSERT_TRUE(connectMapService());
  ASSERT_TRUE(connectSensors());
  ASSERT_EQ(poseSender_.send(poseRecord(0, kTruth.x, kTruth.y, kTruth.heading)), OpenRTM::PORT_OK);
  activateInBackground();
  ASSERT_TRUE(waitState(RTC::ACTIVE_STATE, 15s)) << "state " << state();
  joinActivator();
  int frame = 0;
  ASSERT_TRUE(estimatesKeepComing(frame, 2));

  struct Case {
    const char* what;
    std::function<OpenRTM::PortStatus()> send;
    const char* message;
  };
  const LaserData good_scan = scanRecord(1, map_);
  LaserData nan_angle = good_scan;
  nan_angle.data.startPosition = std::numeric_limits<float>::quiet_NaN();
  LaserData inf_angle = good_scan;
  inf_angle.data.endPosition = std::numeric_limits<float>::infinity();
  OpenRTM::CdrData truncated;
  rtm::CdrCodec::encode(good_scan, truncated, true);
  truncated.length(truncated.length() / 2);
  OpenRTM::CdrData huge_count;
  rtm::CdrCodec::encode(poseRecord(1, 1, 2, 3), huge_count, true);
  OpenRTM::CdrData garbage;
  garbage.length(40);
  for (CORBA::ULong i = 0; i < 40; ++i) garbage[i] = static_cast<CORBA::Octet>(0xff);
  const Case cases[] = {
      {"NaN x", [&] { return poseSender_.send(poseRecord(1, kNaN, 1, 0)); },
       "RobotPose sample dropped: the pose is not finite."},
      {"infinite y", [&] { return poseSender_.send(poseRecord(1, 1, -kInf, 0)); },
       "RobotPose sample dropped: the pose is not finite."},
      {"NaN heading", [&] { return poseSender_.send(poseRecord(1, 1, 1, kNaN)); },
       "RobotPose sample dropped: the pose is not finite."},
      {"NaN start angle", [&] { return rangeSender_.send(nan_angle); },
       "RangeData sample dropped: the start or end angle is not finite."},
      {"infinite end angle", [&] { return rangeSender_.send(inf_angle); },
       "RangeData sample dropped: the start or end angle is not finite."},
      {"truncated scan payload", [&] { return rangeSender_.sendRaw(truncated); },
       "dropped a payload of"},
      {"image shorter than its size",
       [&] {
         stereoSender_.send(stereoRecord(4, 2, 8));
         return imageSender_.send(imageRecord(4, 2, 2400, 24));
       },
       "Image sample dropped: imageSize"},
      {"image of negative width",
       [&] {
         stereoSender_.send(stereoRecord(4, 2, 8));
         return imageSender_.send(imageRecord(-4, 2, 24, 24));
       },
       "Image sample dropped: size"},
      {"image of 2^30 x 2^30 pixels",
       [&] {
         stereoSender_.send(stereoRecord(4, 2, 8));
         return imageSender_.send(imageRecord(1 << 30, 1 << 30, 24, 24));
       },
       "Image sample dropped: size"},
      {"stereo grid of 2^30 x 2^30 points",
       [&] {
         stereoSender_.send(stereoRecord(1 << 30, 1 << 30, 3));
         return imageSender_.send(imageRecord(4, 2, 24, 24));
       },
       "StereoData sample dropped:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = occurrences(localizerProcess_.stderrText(), c.message);
    c.send();
    EXPECT_TRUE(saysMore(c.message, before)) << "no \"" << c.message << "\"";
    EXPECT_TRUE(localizerProcess_.running());
    EXPECT_EQ(state(), RTC::ACTIVE_STATE);
    // One line per bad sample, not one per period.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(occurrences(localizerProcess_.stderrText(), c.message), before + 1);
  }
  // Garbage on the pose port and an odometry record on the laser port: the in-port
  // refuses them (its report is rate-limited, so only the refusal is checked).
  EXPECT_NE(poseSender_.sendRaw(garbage), OpenRTM::PORT_OK);
  EXPECT_NE(rangeSender_.sendRaw(huge_count), OpenRTM::PORT_OK);

  // A laser record without ranges (count 0) and a stereo grid of negative size are
  // absorbed: the cycle runs on what there is, or the sample is dropped.
  LaserData empty = good_scan;
  empty.data.distance.length(0);
  ASSERT_EQ(poseSender_.send(poseRecord(++frame, kTruth.x, kTruth.y, kTruth.heading)),
            OpenRTM::PORT_OK);
  ASSERT_EQ(rangeSender_.send(empty), OpenRTM::PORT_OK);
  stereoSender_.send(stereoRecord(-5, 3, 4));
  imageSender_.send(imageRecord(4, 2, 24, 24));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(localizerProcess_.running());
  EXPECT_EQ(state(), RTC::ACTIVE_STATE);

  // A scan of a million ranges (4 MB, well within the message limit): one cycle on
  // it, in bounded time.
  LaserData million = good_scan;
  million.data.distance.length(1000000);
  for (CORBA::ULong i = 0; i < million.data.distance.length(); ++i)
    million.data.distance[i] = 500 + static_cast<CORBA::Long>(i % 4000);
  million.data.endPosition = 180;
  {
    const std::size_t count = estimates_.count();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(poseSender_.send(poseRecord(++frame, kTruth.x, kTruth.y, kTruth.heading)),
              OpenRTM::PORT_OK);
    ASSERT_EQ(rangeSender_.send(million), OpenRTM::PORT_OK);
    EXPECT_TRUE(waitFor([&] { return estimates_.count() > count; }, 20s));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    std::cout << "scan of 1000000 ranges: estimate after " << seconds << " s\n";
    EXPECT_LT(seconds, 10.0);
  }

  // Good frames still give estimates near the truth.
  const std::size_t before = estimates_.count();
  ASSERT_TRUE(estimatesKeepComing(frame, 3)) << "estimates stopped after the bad samples";
  const Tesk::TimedPose2D last = estimates_.samples().back();
  EXPECT_TRUE(std::isfinite(last.data.position.x) && std::isfinite(last.data.heading));
  EXPECT_LT(std::hypot(last.data.position.x - kTruth.x, last.data.position.y - kTruth.y), 1.0);
  EXPECT_GT(estimates_.count(), before);
}

// A map server that accepts the connection but never answers (stopped with SIGSTOP):
// the localizer's calls time out after corba.client_call_timeout_ms, it says so and
// keeps waiting; its own ports and state still answer tools; when the server answers
// again the activation completes.
TEST_F(FaultScenarioTest, MapServerThatNeverAnswersTimesOutAndIsWaitedFor) {
  ASSERT_TRUE(startMapServer());
  ASSERT_TRUE(startLocalizer({"-o", "corba.client_call_timeout_ms:1000"}));
  ASSERT_TRUE(configure({{"Particle", "5"}, {"USE_INIT_POSE", "1"}}));
  ASSERT_TRUE(connectMapService());
  ASSERT_TRUE(connectSensors());
  ASSERT_EQ(poseSender_.send(poseRecord(0, kTruth.x, kTruth.y, kTruth.heading)), OpenRTM::PORT_OK);
  mapServerProcess_.signal(SIGSTOP);
  ASSERT_TRUE(waitUntilStopped(mapServerProcess_.pid(), 5s)) << "the map server did not stop";
  const auto started = std::chrono::steady_clock::now();
  activateInBackground();
  ASSERT_TRUE(saysMore("Service provider is not activated.", 0, 5s));
  const double first_report_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(first_report_s, 4.0);
  // Still waiting, still answering.
  ASSERT_TRUE(saysMore("Service provider is not activated.", 1, 5s));
  EXPECT_TRUE(localizerProcess_.running());
  EXPECT_NE(state(), RTC::ACTIVE_STATE);
  RecordProperty("first_time_out_report_s", std::to_string(first_report_s));
  std::cout << "hanging map server: first time-out reported after " << first_report_s << " s\n";

  mapServerProcess_.signal(SIGCONT);
  EXPECT_TRUE(waitState(RTC::ACTIVE_STATE, 15s)) << "state " << state();
}

// The map server killed at several moments of the map fetch of a large map (23 MB
// float reply), then started again and connected: the localizer never ends; it either
// completed the fetch, still waits, or failed the activation with one line, and in
// every case it becomes active with the new server.
TEST_F(FaultScenarioTest, MapServerKilledDuringTheFetchAndRestarted) {
  cv::Mat big(2400, 2400, CV_8UC1, cv::Scalar(0));
  cv::rectangle(big, cv::Rect(0, 0, 2400, 2400), cv::Scalar(255), 2);
  ASSERT_TRUE(cv::imwrite(dir_.file("data/big.png"), big));
  ASSERT_TRUE(startMapServer("data/big.png"));
  ASSERT_TRUE(startLocalizer({"-o", "corba.client_call_timeout_ms:3000"}));
  ASSERT_TRUE(configure({{"Particle", "5"}, {"USE_INIT_POSE", "1"}}));
  ASSERT_TRUE(connectMapService());
  ASSERT_TRUE(connectSensors());
  std::string outcomes;
  std::size_t failures = 0;
  const int delays_ms[] = {0, 15, 40, 80, 160};
  for (int delay : delays_ms) {
    SCOPED_TRACE("kill after " + std::to_string(delay) + " ms");
    ASSERT_EQ(poseSender_.send(poseRecord(delay, kTruth.x, kTruth.y, kTruth.heading)),
              OpenRTM::PORT_OK);
    activateInBackground();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    mapServerProcess_.signal(SIGKILL);
    ASSERT_TRUE(mapServerProcess_.waitExit(5s));
    joinActivator();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(localizerProcess_.running());
    const RTC::LifeCycleState after_kill = state();
    if (after_kill == RTC::ERROR_STATE) {
      // The failed call is said once, naming the ORB's exception.
      EXPECT_EQ(occurrences(localizerProcess_.stderrText(), "Map service call failed ("),
                ++failures);
    }
    outcomes += std::to_string(delay) + " ms: " +
                (after_kill == RTC::ACTIVE_STATE  ? "fetched"
                 : after_kill == RTC::ERROR_STATE ? "failed"
                                                  : "waiting") +
                "; ";

    ASSERT_TRUE(startMapServer("data/big.png"));
    ASSERT_TRUE(connectMapService());
    if (after_kill == RTC::ERROR_STATE) {
      ASSERT_EQ(context_->reset_component(localization_.in()), RTC::RTC_OK);
      ASSERT_TRUE(waitState(RTC::INACTIVE_STATE, 5s));
    }
    if (state() == RTC::INACTIVE_STATE && after_kill != RTC::INACTIVE_STATE) {
      ASSERT_EQ(poseSender_.send(poseRecord(delay, kTruth.x, kTruth.y, kTruth.heading)),
                OpenRTM::PORT_OK);
      activateInBackground();
    }
    ASSERT_TRUE(waitState(RTC::ACTIVE_STATE, 20s)) << "state " << state();
    joinActivator();
    ASSERT_EQ(context_->deactivate_component(localization_.in()), RTC::RTC_OK);
    ASSERT_TRUE(waitState(RTC::INACTIVE_STATE, 5s));
  }
  std::cout << "map server killed during the fetch: " << outcomes << "\n";
  RecordProperty("outcomes", outcomes);
}

// The naming service restarted on its port with an empty database: both programs
// bind their names again within their re-bind interval, and a tool that finds them
// there can connect and activate them.
TEST_F(FaultScenarioTest, RestartedNamingServiceGetsBothProgramsBack) {
  ASSERT_TRUE(startMapServer());
  ASSERT_TRUE(startLocalizer());
  const int port = naming_.port();
  naming_.stop();
  movo::test::TempDir fresh("robust_naming_restart");
  ChildProcess restarted;
  ASSERT_TRUE(restarted.start({"omniNames", "-start", std::to_string(port), "-always", "-datadir",
                               fresh.path(), "-ORBendPoint",
                               "giop:tcp:127.0.0.1:" + std::to_string(port)}));
  gridHost_ = waitComponent("GridHost0", 15s);
  localization_ = waitComponent("Localization0", 15s);
  ASSERT_FALSE(CORBA::is_nil(gridHost_.in())) << mapServerProcess_.stderrText();
  ASSERT_FALSE(CORBA::is_nil(localization_.in())) << localizerProcess_.stderrText();
  context_ = loc_test::ownedContext(localization_.in());
  ASSERT_TRUE(configure({{"Particle", "5"}, {"USE_INIT_POSE", "1"}}));
  ASSERT_TRUE(connectMapService());
  ASSERT_TRUE(connectSensors());
  ASSERT_EQ(poseSender_.send(poseRecord(0, kTruth.x, kTruth.y, kTruth.heading)), OpenRTM::PORT_OK);
  activateInBackground();
  EXPECT_TRUE(waitState(RTC::ACTIVE_STATE, 10s));
  restarted.stop();
}

// A sensor component (the simulated robot, sending at its own pace) killed in the
// middle of a run: the localizer stays active and drops the dead connection; the
// restarted sensor is connected again and the estimates resume.
TEST_F(FaultScenarioTest, SensorKilledMidRunRestartedAndReconnected) {
  const std::string sample_map = std::string(PROJECT_SOURCE_DIR) + "/maps/sample_map.png";
  const std::string route = std::string(PROJECT_SOURCE_DIR) + "/tools/sim/routes/sample_tour.txt";
  ASSERT_TRUE(startMapServer(sample_map));
  ASSERT_TRUE(startLocalizer());
  ASSERT_TRUE(configure({{"Particle", "30"},
                         {"USE_INIT_POSE", "1"},
                         {"INIT_X", "3.0"},
                         {"INIT_Y", "10.5"},
                         {"INIT_HEADING", "0"}}));
  ASSERT_TRUE(connectMapService());
  RTC::PortService_var estimate = loc_test::findPort(localization_.in(), "EstimatedPose");
  ASSERT_TRUE(estimates_.connect(estimate.in(), rtm::repositoryIdOf<Tesk::TimedPose2D>()));

  ChildProcess sim;
  auto startSensor = [&]() -> bool {
    ChildOptions options;
    options.argv = {SIM_ROBOT_COMP};
    for (const std::string& a : common()) options.argv.push_back(a);
    options.working_dir = dir_.path();
    if (!sim.start(options)) return false;
    RTC::RTObject_var robot = waitComponent("SimRobot0");
    if (CORBA::is_nil(robot.in())) return false;
    if (!loc_test::setConfiguration(robot.in(), {{"map_file", sample_map},
                                                 {"route_file", route},
                                                 {"mode", "realtime"},
                                                 {"camera", "0"},
                                                 {"frame_period", "0.05"}}))
      return false;
    for (const char* port : {"RobotPose", "RangeData"}) {
      RTC::PortService_var out = loc_test::findPort(robot.in(), port);
      RTC::PortService_var in = loc_test::findPort(localization_.in(), port);
      if (loc_test::connectPorts(out.in(), in.in(), true) != RTC::RTC_OK) return false;
    }
    RTC::ExecutionContext_var context = loc_test::ownedContext(robot.in());
    return context->activate_component(robot.in()) == RTC::RTC_OK;
  };
  ASSERT_TRUE(startSensor()) << sim.stderrText();
  activateInBackground();
  ASSERT_TRUE(waitState(RTC::ACTIVE_STATE, 15s));
  ASSERT_TRUE(waitFor([&] { return estimates_.count() >= 5; }, 15s)) << sim.stderrText();

  sim.signal(SIGKILL);
  ASSERT_TRUE(sim.waitExit(5s));
  std::this_thread::sleep_for(500ms);
  const std::size_t after_kill = estimates_.count();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(localizerProcess_.running());
  EXPECT_EQ(state(), RTC::ACTIVE_STATE);
  EXPECT_EQ(estimates_.count(), after_kill) << "estimates without a sensor";

  ASSERT_TRUE(startSensor()) << sim.stderrText();
  EXPECT_TRUE(waitFor([&] { return estimates_.count() >= after_kill + 5; }, 15s))
      << "no estimates after the sensor came back";
  EXPECT_EQ(state(), RTC::ACTIVE_STATE);
  sim.stop();
}

// A consumer of the estimate that stops answering (a stopped process that still
// accepts connections): the localizer's push to it times out after the put time-out
// (3 s, or the call time-out when shorter: 1 s here); the connection is then no longer
// waited for (it stays, so that a healed link delivers again), and the estimates go on
// to the other consumers without further delay.
TEST_F(FaultScenarioTest, ConsumerThatNeverAnswersIsNoLongerWaitedForAndEstimatesGoOn) {
  ASSERT_TRUE(startMapServer());
  ASSERT_TRUE(startLocalizer({"-o", "corba.client_call_timeout_ms:1000"}));
  ASSERT_TRUE(configure({{"Particle", "10"},
                         {"USE_INIT_POSE", "1"},
                         {"INIT_X", "3.0"},
                         {"INIT_Y", "2.5"},
                         {"INIT_HEADING", "0.4"}}));
  ASSERT_TRUE(connectMapService());
  ASSERT_TRUE(connectSensors());
  ChildProcess recorder;
  ChildOptions options;
  options.argv = {POSE_RECORDER_COMP};
  for (const std::string& a : common()) options.argv.push_back(a);
  options.working_dir = dir_.path();
  ASSERT_TRUE(recorder.start(options));
  RTC::RTObject_var consumer = waitComponent("PoseRecorder0");
  ASSERT_FALSE(CORBA::is_nil(consumer.in()));
  RTC::PortService_var out = loc_test::findPort(localization_.in(), "EstimatedPose");
  RTC::PortService_var in = loc_test::findPort(consumer.in(), "EstimatedPose");
  ASSERT_EQ(loc_test::connectPorts(out.in(), in.in(), true), RTC::RTC_OK);
  ASSERT_EQ(poseSender_.send(poseRecord(0, kTruth.x, kTruth.y, kTruth.heading)), OpenRTM::PORT_OK);
  activateInBackground();
  ASSERT_TRUE(waitState(RTC::ACTIVE_STATE, 15s));
  int frame = 0;
  ASSERT_TRUE(estimatesKeepComing(frame, 2));

  recorder.signal(SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(estimatesKeepComing(frame, 1));
  const double first_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  const auto later = std::chrono::steady_clock::now();
  ASSERT_TRUE(estimatesKeepComing(frame, 5));
  const double next_five_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - later).count();
  std::cout << "stopped consumer: next estimate after " << first_s << " s, five more in "
            << next_five_s << " s\n";
  EXPECT_LT(first_s, 5.0);
  EXPECT_LT(next_five_s, 3.0) << "every push still waits for the stopped consumer";
  EXPECT_EQ(state(), RTC::ACTIVE_STATE);
  recorder.signal(SIGCONT);
  recorder.stop();
}

// A map server whose replies are well-formed but wrong: cells that do not fill the
// stated size (one short, one over, a size of 2^31 x 2^31) fail the activation with
// one line and no allocation for the stated size; cells that are no number, infinite,
// negative or far above 1 are absorbed and the estimates stay finite. After a reset
// a good reply is accepted.
TEST_F(FaultScenarioTest, WrongMapRepliesAreRefusedOrAbsorbed) {
  ChildOptions server;
  server.argv = {HOSTILE_MAP_COMP};
  for (const std::string& a : common()) server.argv.push_back(a);
  server.working_dir = dir_.path();
  ASSERT_TRUE(mapServerProcess_.start(server));
  gridHost_ = waitComponent("HostileMap0");
  ASSERT_FALSE(CORBA::is_nil(gridHost_.in())) << mapServerProcess_.stderrText();
  ASSERT_TRUE(startLocalizer());
  ASSERT_TRUE(configure({{"Particle", "20"},
                         {"USE_INIT_POSE", "1"},
                         {"INIT_X", "3.0"},
                         {"INIT_Y", "2.5"},
                         {"INIT_HEADING", "0.4"}}));
  ASSERT_TRUE(connectMapService());
  ASSERT_TRUE(connectSensors());
  int frame = 0;
  std::size_t refusals = 0;
  for (const char* mode : {"short", "long", "huge"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(loc_test::setConfiguration(gridHost_.in(), {{"mode", mode}}));
    ASSERT_EQ(poseSender_.send(poseRecord(++frame, kTruth.x, kTruth.y, kTruth.heading)),
              OpenRTM::PORT_OK);
    activateInBackground();
    ASSERT_TRUE(waitState(RTC::ERROR_STATE, 10s)) << "state " << state();
    joinActivator();
    EXPECT_EQ(occurrences(localizerProcess_.stderrText(), "GlobalMapData refused: "), ++refusals);
    EXPECT_EQ(localizerProcess_.stderrText().find("particle["), std::string::npos);
    EXPECT_TRUE(localizerProcess_.running());
    ASSERT_EQ(context_->reset_component(localization_.in()), RTC::RTC_OK);
    ASSERT_TRUE(waitState(RTC::INACTIVE_STATE, 5s));
  }
  ASSERT_TRUE(loc_test::setConfiguration(gridHost_.in(), {{"mode", "odd_cells"}}));
  ASSERT_EQ(poseSender_.send(poseRecord(++frame, kTruth.x, kTruth.y, kTruth.heading)),
            OpenRTM::PORT_OK);
  activateInBackground();
  ASSERT_TRUE(waitState(RTC::ACTIVE_STATE, 10s)) << "state " << state();
  joinActivator();
  ASSERT_TRUE(estimatesKeepComing(frame, 5));
  for (const Tesk::TimedPose2D& e : estimates_.samples()) {
    EXPECT_TRUE(std::isfinite(e.data.position.x) && std::isfinite(e.data.position.y) &&
                std::isfinite(e.data.heading));
  }
  const Tesk::TimedPose2D last = estimates_.samples().back();
  EXPECT_LT(std::hypot(last.data.position.x - kTruth.x, last.data.position.y - kTruth.y), 1.0);
}

// Activated and deactivated many times in a row (each activation fetches the map and
// builds a particle set; each deactivation releases it): the resident memory after
// the last round is back near where it was after the first few.
TEST_F(FaultScenarioTest, ManyActivationsLeaveMemoryWhereItWas) {
  int rounds = 100;
  if (const char* text = std::getenv("ROBUST_ACTIVATION_ROUNDS"))
    rounds = std::max(12, std::atoi(text));
  ASSERT_TRUE(startMapServer());
  ASSERT_TRUE(startLocalizer());
  ASSERT_TRUE(configure({{"Particle", "50"},
                         {"USE_INIT_POSE", "1"},
                         {"INIT_X", "3.0"},
                         {"INIT_Y", "2.5"},
                         {"INIT_HEADING", "0.4"}}));
  ASSERT_TRUE(connectMapService());
  ASSERT_TRUE(connectSensors());
  long warm = 0;
  long peak = 0;
  int frame = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(poseSender_.send(poseRecord(++frame, kTruth.x, kTruth.y, kTruth.heading)),
              OpenRTM::PORT_OK);
    // A transition that outlasts the context's time-out (on a loaded machine) is
    // answered RTC_ERROR while it goes on; the state reached decides.
    const RTC::ReturnCode_t activated = context_->activate_component(localization_.in());
    ASSERT_TRUE(activated == RTC::RTC_OK || activated == RTC::RTC_ERROR);
    ASSERT_TRUE(waitState(RTC::ACTIVE_STATE, 10s));
    // One cycle per round, so the engine has grown its per-cycle state too.
    const std::size_t before = estimates_.count();
    ASSERT_TRUE(sendGoodFrame(++frame));
    ASSERT_TRUE(waitFor([&] { return estimates_.count() > before; }, 5s));
    const RTC::ReturnCode_t deactivated = context_->deactivate_component(localization_.in());
    ASSERT_TRUE(deactivated == RTC::RTC_OK || deactivated == RTC::RTC_ERROR);
    ASSERT_TRUE(waitState(RTC::INACTIVE_STATE, 5s));
    const long rss = residentKiB(localizerProcess_.pid());
    peak = std::max(peak, rss);
    if (round == 10) warm = rss;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long last = residentKiB(localizerProcess_.pid());
  std::cout << "activation cycles: " << rounds << " rounds in " << seconds
            << " s, RSS after round 10 " << warm << " KiB, after round " << rounds << " " << last
            << " KiB, peak " << peak << " KiB\n";
  RecordProperty("rss_warm_kib", std::to_string(warm));
  RecordProperty("rss_last_kib", std::to_string(last));
  ASSERT_GT(warm, 0);
  // Allocator slack, not growth per round: 90 rounds leaking even 100 KiB each would
  // exceed this.
  EXPECT_LT(last - warm, 8 * 1024)
      << "resident memory grew from " << warm << " to " << last << " KiB";
  EXPECT_TRUE(localizerProcess_.running());
}

}  // namespace
