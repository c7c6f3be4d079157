// The Localization component driven directly, without an execution context: samples
// are handed to its in-ports as the transport would, the map service is an
// in-process servant, and the callbacks and handlers are called in the order the
// execution context calls them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <limits>
#include <sstream>
#include <thread>

#include "engine/localization_engine.h"
#include "input/slam_input.h"
#include "localizer/localization.h"
#include "localizer/time_statistics.h"

using movo::engine::Particle;

namespace {

using namespace std::chrono_literals;

// Runs the component inside the test process on one ORB, one root POA and one manager, each made
// on first use and shared by the tests. The fixture gives each test its own map servant and
// component; a test then sets parameters through the exposed members, queues samples as encoded
// bytes and calls the lifecycle methods itself. Results are read from the engine, the input
// buffer, the output samples and the captured stream text. Activation waits for a robot pose, so a
// test that expects it to get past that point must queue one beforehand.
CORBA::ORB_ptr testOrb() {
  static CORBA::ORB_var orb = [] {
    int argc = 0;
    // ORB_init takes argc by reference, hence the named variable. With a count of zero, the test
    // program's own options never reach the ORB.
    return CORBA::ORB_init(argc, nullptr);
  }();
  // The static _var keeps ownership; callers borrow the pointer and must not release it.
  return orb.in();
}

// A POA manager starts in the holding state, where requests are queued and not dispatched. Without
// activate(), a call to the map servant would not be answered.
PortableServer::POA_ptr testPoa() {
  static PortableServer::POA_var poa = [] {
    CORBA::Object_var obj = testOrb()->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var manager = root->the_POAManager();
    manager->activate();
    return root;
  }();
  return poa.in();
}

RTC::Manager* testManager() {
  static RTC::Manager* manager = [] {
    // The argument has to be a writable array because init takes a char**. Being static, it also
    // stays valid after the call returns.
    static char arg0[] = "localization_component_test";
    static char* argv[] = {arg0, nullptr};
    return RTC::Manager::init(1, argv);
  }();
  return manager;
}

// A 20 x 10 map of 0.1 m cells (free inside, occupied border), or any scale.
class FakeMapService : public POA_Movo::AbsoluteMapService {
 public:
  // Metres per cell on both axes. config() reads it on each call, so a test can change it between
  // two activations of the same component.
  double scale = 0.1;
  bool allOccupied = false;  // no free cell for a random start
  bool failMapCall = false;  // the map call fails as with a vanished server
  // Counts requests for the float map, including failing ones, but not config calls. A test can
  // therefore tell a refusal before the fetch (0) from a fetch that went wrong. It is atomic in
  // case the ORB runs the call on another thread.
  std::atomic<int> mapCalls{0};

  RTC::OGMapConfig getAbsoluteOGMapConfig() override { return config(); }
  Movo::TimedAbsoluteOGMapData* getAbsoluteOGMap(CORBA::Double, CORBA::Double, CORBA::ULong,
                                                 CORBA::ULong) override {
    return new Movo::TimedAbsoluteOGMapData();
  }
  // Ignores the two coordinates and draws the border round whatever window is requested, so the
  // result matches the 20 x 10 map only when the whole map is asked for.
  Movo::TimedFloatAbsoluteOGMapData* getFloatAbsoluteOGMap(CORBA::Double, CORBA::Double,
                                                           CORBA::ULong width,
                                                           CORBA::ULong height) override {
    ++mapCalls;
    // Thrown before the reply is allocated, so nothing leaks on this path.
    if (failMapCall) throw CORBA::COMM_FAILURE();
    auto* reply = new Movo::TimedFloatAbsoluteOGMapData();
    reply->mapconfig = config();
    reply->cells.length(width * height);
    for (CORBA::ULong i = 0; i < width * height; ++i) {
      // Cells are stored row by row. With width 20, i = 45 gives cx 5, cy 2, a free inner cell; i
      // = 39 gives cx 19, cy 1, which is border.
      const CORBA::ULong cx = i % width, cy = i / width;
      const bool border = cx == 0 || cy == 0 || cx == width - 1 || cy == height - 1;
      reply->cells[i] = border || allOccupied ? 1.0f : 0.0f;
    }
    return reply;
  }

 private:
  RTC::OGMapConfig config() const {
    RTC::OGMapConfig c{};
    c.xScale = scale;
    c.yScale = scale;
    c.width = 20;
    c.height = 10;
    return c;
  }
};

// The component with its ports, parameters and owned objects reachable.
class TestLocalization : public Localization {
 public:
  TestLocalization() : Localization(testManager()) {}
  using Localization::m_debugWindow;
  using Localization::m_estimatedPose;
  using Localization::m_imageIn;
  using Localization::m_initHeading;
  using Localization::m_initX;
  using Localization::m_initY;
  using Localization::m_input;
  using Localization::m_laserOffsetX;
  using Localization::m_mapService;
  using Localization::m_odometryIn;
  using Localization::m_particle;
  using Localization::m_posePair;
  using Localization::m_profile;
  using Localization::m_quality;
  using Localization::m_rangeDataIn;
  using Localization::m_rangeIn;
  using Localization::m_robotPoseIn;
  using Localization::m_staleInputS;
  using Localization::m_stereoDataIn;
  using Localization::m_useInitPose;
  using Localization::m_worldPose;
};

// Captures one standard stream for the life of the object.
class Capture {
 public:
  // text_ must be declared before old_: members are initialised in declaration order, and the
  // initialiser of old_ already installs the buffer of text_ in the stream.
  explicit Capture(std::ostream& stream) : stream_(stream), old_(stream.rdbuf(text_.rdbuf())) {}
  // Puts the old buffer back before text_ is destroyed; otherwise the stream would keep writing to
  // a dead buffer. Two captures of the same stream must end in reverse order of creation.
  ~Capture() { stream_.rdbuf(old_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostream& stream_;
  std::ostringstream text_;
  std::streambuf* old_;
};

// Encodes the sample to CDR and pushes the bytes into the port, so the port's decoding is tested
// too. Encode and receive get the same flag and must stay in step. A failed ASSERT leaves only
// this function; the calling test carries on.
template <class T>
void deliver(RTC::InPortBase& port, const T& sample) {
  OpenRTM::CdrData data;
  rtm::CdrCodec::encode(sample, data, true);
  ASSERT_EQ(port.receive(data, true), OpenRTM::PORT_OK);
}

// A timed pose sample of either odometry port's type (m, m, rad).
template <class TimedPose>
TimedPose timedPose(double x, double y, double heading, CORBA::ULong sec) {
  TimedPose p;
  p.tm.sec = sec;
  p.tm.nsec = 0;
  p.data.position.x = x;
  p.data.position.y = y;
  p.data.heading = heading;
  return p;
}

Tesk::TimedPose2D pose(double x, double y, double heading, CORBA::ULong sec = 1) {
  return timedPose<Tesk::TimedPose2D>(x, y, heading, sec);
}

SensorRTC::LaserRangeSensor::idl::TimedMeasuredData scan(CORBA::ULong sec = 1) {
  SensorRTC::LaserRangeSensor::idl::TimedMeasuredData d;
  d.tm.sec = sec;
  d.tm.nsec = 0;
  d.data.startPosition = 0.0f;
  d.data.endPosition = 180.0f;
  d.data.scanInterval = 0;
  d.data.dataGroupingNumber = 1;
  d.data.dataInterval = 1.0f;
  d.data.distance.length(181);
  for (CORBA::ULong i = 0; i < 181; ++i) d.data.distance[i] = 500;
  return d;
}

Vantra::TimedImageData image(int width, int height, int depth = 8, CORBA::ULong sec = 1) {
  Vantra::TimedImageData m;
  m.tm.sec = sec;
  m.tm.nsec = 0;
  m.data.width = width;
  m.data.height = height;
  m.data.nChannels = 3;
  m.data.depth = depth;
  m.data.origin = 0;
  m.data.widthStep = width * 3;
  m.data.imageSize = width * height * 3;
  m.data.imgData.length(static_cast<CORBA::ULong>(width * height * 3));
  for (CORBA::ULong i = 0; i < m.data.imgData.length(); ++i) m.data.imgData[i] = 7;
  return m;
}

Vantra::TimedStereoData stereo(int width, int height, CORBA::ULong sec = 1) {
  Vantra::TimedStereoData s;
  s.tm.sec = sec;
  s.tm.nsec = 0;
  s.width = width;
  s.height = height;
  s.data.length(1);
  s.data[0].x = 0.1;
  s.data[0].y = 0.2;
  s.data[0].z = 1.5;
  return s;
}

RTC::TimedPose2D odometry(double x, double y, double heading, CORBA::ULong sec = 1) {
  return timedPose<RTC::TimedPose2D>(x, y, heading, sec);
}

// 181 beams of 0.5 m over 180 degrees; the laser `ahead` metres before the centre.
RTC::RangeData range(double ahead = 0.0) {
  RTC::RangeData r{};
  r.tm.sec = 1;
  r.config.minAngle = -M_PI / 2;
  r.config.maxAngle = M_PI / 2;
  r.config.angularRes = M_PI / 180;
  r.ranges.length(181);
  for (CORBA::ULong i = 0; i < 181; ++i) r.ranges[i] = 0.5;
  r.geometry.geometry.pose.position.x = ahead;
  return r;
}

class LocalizationComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testPoa();
    servant_ = new FakeMapService();
    // The POA takes its own reference to the servant here, besides the one from new. TearDown
    // gives up both.
    oid_ = testPoa()->activate_object(servant_);
    CORBA::Object_var obj = testPoa()->id_to_reference(oid_.in());
    {
      // The inner scope ends the capture straight after construction, so error output from the
      // later steps is visible again.
      Capture banner(std::cerr);
      component_ = std::make_unique<TestLocalization>();
      EXPECT_EQ(banner.text(),
                "--------------------------------------------------\n"
                "  Localization (Ver. 8th October 2011)\n"
                "--------------------------------------------------\n\n");
    }
    ASSERT_EQ(component_->onInitialize(), RTC::RTC_OK);
    // Hands the servant's reference straight to the consumer, in place of a port connection.
    ASSERT_TRUE(component_->m_mapService.setObject(obj.in()));
  }
  void TearDown() override {
    // The component goes first, while the servant it refers to is still active. Deactivation then
    // ends the POA's use of the servant, and _remove_ref drops the reference held since new.
    component_.reset();
    testPoa()->deactivate_object(oid_.in());
    servant_->_remove_ref();
  }

  TestLocalization& c() { return *component_; }
  // Five particles at (1 m, 0.5 m, 0), activated, and the first cycle run on a pose and
  // scan stamped 7 s; its messages go to err's stream.
  void activateAndRunTheFirstCycle(const Capture& err) {
    c().m_particle = 5;
    c().m_useInitPose = 1;
    c().m_initX = 1.0;
    c().m_initY = 0.5;
    deliver(c().m_robotPoseIn, pose(0.0, 0.0, 0.0));
    ASSERT_EQ(c().onActivated(0), RTC::RTC_OK) << err.text();
    deliver(c().m_rangeDataIn, scan());
    deliver(c().m_robotPoseIn, pose(0.0, 0.0, 0.0, 7));
    ASSERT_EQ(c().onExecute(0), RTC::RTC_OK);
    ASSERT_EQ(c().m_quality.data.length(), 7u);
  }
  // A buffer for the handlers outside an activation.
  SLAMinput& freshInput() {
    c().m_input = std::make_unique<SLAMinput>();
    return *c().m_input;
  }

  FakeMapService* servant_ = nullptr;
  PortableServer::ObjectId_var oid_;
  std::unique_ptr<TestLocalization> component_;
};

TEST_F(LocalizationComponentTest, ThreeQueuedPosesAreDrainedToTheLast) {
  SLAMinput& input = freshInput();
  deliver(c().m_robotPoseIn, pose(1.0, 1.0, 0.1));
  deliver(c().m_robotPoseIn, pose(2.0, 2.0, 0.2));
  deliver(c().m_robotPoseIn, pose(1.5, -0.5, 3.0));
  Capture err(std::cerr);
  EXPECT_TRUE(c().readRobotPose());
  // One line for three samples: the message belongs to the read, not to each queued pose.
  EXPECT_EQ(err.text(), "Input Robot Pose\n");
  EXPECT_TRUE(c().m_robotPoseIn.isEmpty());
  ASSERT_TRUE(input.isPoseNew());
  const PoseMm stored = input.takeRobotPose();
  // Metres become millimetres, 1.5 to 1500 and -0.5 to -500, while the heading stays in radians.
  EXPECT_DOUBLE_EQ(stored.x, 1500.0);
  EXPECT_DOUBLE_EQ(stored.y, -500.0);
  EXPECT_DOUBLE_EQ(stored.heading, 3.0);
  EXPECT_FALSE(c().readRobotPose());  // nothing new
}

TEST_F(LocalizationComponentTest, NonFinitePoseIsDroppedAndThePortKeepsWorking) {
  SLAMinput& input = freshInput();
  deliver(c().m_robotPoseIn, pose(std::nan(""), 0.0, 0.0));
  {
    Capture err(std::cerr);
    EXPECT_FALSE(c().readRobotPose());
    EXPECT_EQ(err.text(), "RobotPose sample dropped: the pose is not finite.\n");
  }
  EXPECT_FALSE(input.isPoseNew());
  deliver(c().m_robotPoseIn, pose(0.5, 0.25, 0.0));
  Capture err(std::cerr);
  EXPECT_TRUE(c().readRobotPose());
  EXPECT_DOUBLE_EQ(input.takeRobotPose().x, 500.0);
}

// Odometry on both "RobotPose" and "odometry" while neither port is connected: the
// first to deliver is read for the activation, the other dropped with one line.
TEST_F(LocalizationComponentTest, FirstPortOfAPairToDeliverIsReadTheOtherDroppedOnce) {
  SLAMinput& input = freshInput();
  deliver(c().m_odometryIn, odometry(1.0, 2.0, 0.5));
  Capture err(std::cerr);
  EXPECT_TRUE(c().readRobotPose());
  EXPECT_DOUBLE_EQ(input.takeRobotPose().y, 2000.0);
  for (int round = 0; round < 2; ++round) {
    deliver(c().m_robotPoseIn, pose(5.0, 5.0, 0.0));
    deliver(c().m_odometryIn, odometry(1.5, 2.0, 0.5));
    EXPECT_TRUE(c().readRobotPose());
    EXPECT_DOUBLE_EQ(input.takeRobotPose().x, 1500.0);
    EXPECT_TRUE(c().m_robotPoseIn.isEmpty());
  }
  EXPECT_EQ(err.text(),
            "Input Robot Pose\n"
            "Samples on \"RobotPose\" dropped: this activation reads \"odometry\".\n"
            "Input Robot Pose\nInput Robot Pose\n");
}

// The laser 0.25 m ahead, said by the scans' geometry or by laser_offset_x: the engine
// starts at the laser's pose and the estimate on every out-port is the robot's centre.
TEST_F(LocalizationComponentTest, LaserAheadOfTheCentreMovesTheTrackedPoseNotTheEstimate) {
  for (const bool fromGeometry : {true, false}) {
    SCOPED_TRACE(fromGeometry ? "geometry" : "parameter");
    c().m_particle = 3;
    c().m_useInitPose = 1;
    c().m_initX = 1.0;
    c().m_initY = 0.5;
    c().m_initHeading = M_PI / 2;
    c().m_laserOffsetX = fromGeometry ? 0.0 : 0.25;
    deliver(c().m_rangeIn, range(fromGeometry ? 0.25 : 0.0));
    deliver(c().m_odometryIn, odometry(0.0, 0.0, 0.0));
    Capture err(std::cerr);
    ASSERT_EQ(c().onActivated(0), RTC::RTC_OK) << err.text();
    EXPECT_EQ(c().laserMount(), (LaserMount{0.25, 0.0, 0.0}));
    for (const Particle& p : c().engine()->particles()) {
      EXPECT_NEAR(p.lastPose().x, 1000.0, 1e-9);
      EXPECT_NEAR(p.lastPose().y, 750.0, 1e-9);
    }
    // The starting odometry is the laser's too.
    EXPECT_NEAR(c().engine()->odometry().x, 250.0, 1e-9);
    deliver(c().m_odometryIn, odometry(0.0, 0.0, 0.0, 2));
    ASSERT_EQ(c().onExecute(0), RTC::RTC_OK);
    ASSERT_EQ(c().statistics()->count(0), 1u);
    // The first cycle adds no noise: back at the start pose, in both frames.
    EXPECT_NEAR(c().m_estimatedPose.data.position.x, 1.0, 1e-9);
    EXPECT_NEAR(c().m_estimatedPose.data.position.y, 0.5, 1e-9);
    EXPECT_NEAR(c().m_worldPose.data.position.x, 1.0, 1e-9);
    EXPECT_NEAR(c().m_worldPose.data.position.y, 0.5, 1e-9);
    EXPECT_EQ(c().m_worldPose.tm.sec, 2u);
    EXPECT_EQ(err.text().find("laser sits") != std::string::npos, fromGeometry) << err.text();
    Capture out(std::cout);
    c().onDeactivated(0);
  }
}

// A slow localizer may get a frame's samples in any order from the connections'
// senders: a scan late, after the next frame's pose, or before its own pose. Each scan
// runs its cycle with the pose of its own time stamp (the estimate carries that stamp
// and that odometry), and camera data of a later frame waits for its own cycle. Sources
// whose scan and pose stamps never agree pair the newest pose with a new scan as before.
TEST_F(LocalizationComponentTest, ScanRunsWithThePoseOfItsOwnFrame) {
  // p: pose (stamp, x), s: scan (stamp), i: image and stereo (stamp), e: execute and
  // expect `cycles` cycles so far, the last one on the pose of stamp `stamp` at x.
  struct Step {
    char what;
    CORBA::ULong stamp;
    double x = 0.0;
    unsigned cycles = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool laterImageWaits = false;  // after the last step
  };
  // Every case starts with frame 1 (pose and scan stamped 1) answered: one cycle.
  const std::vector<Case> cases = {
      {"in order",
       {{'s', 2}, {'p', 2, 0.1}, {'e', 2, 0.1, 2}, {'s', 3}, {'p', 3, 0.2}, {'e', 3, 0.2, 3}}},
      {"scan after the next frame's pose",
       {{'p', 2, 0.1},
        {'p', 3, 0.2},
        {'e', 1, 0.0, 1},
        {'s', 2},
        {'e', 2, 0.1, 2},
        {'s', 3},
        {'e', 3, 0.2, 3}}},
      {"scan before its pose, then a newer frame",
       {{'p', 2, 0.1},
        {'e', 1, 0.0, 1},
        {'s', 3},
        {'e', 1, 0.0, 1},
        {'p', 3, 0.2},
        {'e', 3, 0.2, 2}}},
      {"camera of the next frame", {{'s', 2}, {'p', 2, 0.1}, {'i', 3}, {'e', 2, 0.1, 2}}, true},
      // Once camera data has come, a frame waits for its own camera data (the camera's
      // samples, larger, may come after the frame's scan and pose).
      {"camera after its pose",
       {{'i', 1},
        {'s', 2},
        {'p', 2, 0.1},
        {'e', 1, 0.0, 1},
        {'i', 2},
        {'e', 2, 0.1, 2},
        {'s', 3},
        {'p', 3, 0.2},
        {'e', 2, 0.1, 2},
        {'i', 3},
        {'e', 3, 0.2, 3}}},
      // A scan whose own pose never came, after a later pose: the newest, not a stall.
      {"own pose lost", {{'p', 3, 0.2}, {'s', 2}, {'e', 3, 0.2, 2}}},
      {"unrelated clocks", {{'s', 7}, {'p', 20, 0.1}, {'e', 20, 0.1, 2}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c().m_particle = 3;
    c().m_useInitPose = 1;
    const bool unrelated = std::string(k.name) == "unrelated clocks";
    deliver(c().m_robotPoseIn, pose(0.0, 0.0, 0.0, unrelated ? 10 : 1));
    Capture err(std::cerr);
    ASSERT_EQ(c().onActivated(0), RTC::RTC_OK);
    deliver(c().m_rangeDataIn, scan(unrelated ? 5 : 1));
    deliver(c().m_robotPoseIn, pose(0.0, 0.0, 0.0, unrelated ? 11 : 1));
    ASSERT_EQ(c().onExecute(0), RTC::RTC_OK);
    ASSERT_EQ(c().statistics()->count(0), 1u);
    for (const Step& step : k.steps) {
      if (step.what == 'p') deliver(c().m_robotPoseIn, pose(step.x, 0.0, 0.0, step.stamp));
      if (step.what == 's') deliver(c().m_rangeDataIn, scan(step.stamp));
      if (step.what == 'i') {
        deliver(c().m_imageIn, image(4, 2, 8, step.stamp));
        deliver(c().m_stereoDataIn, stereo(4, 2, step.stamp));
      }
      if (step.what != 'e') continue;
      ASSERT_EQ(c().onExecute(0), RTC::RTC_OK);
      ASSERT_EQ(c().statistics()->count(0), step.cycles);
      EXPECT_EQ(c().m_posePair.tm.sec, step.stamp);
      EXPECT_DOUBLE_EQ(c().m_posePair.ododata.position.x, step.x);
    }
    EXPECT_EQ(c().input()->isImageNew(), k.laterImageWaits);
    Capture out(std::cout);
    c().onDeactivated(0);
  }
}

TEST_F(LocalizationComponentTest, ImageWaitsInItsPortUntilAStereoSampleArrives) {
  SLAMinput& input = freshInput();
  deliver(c().m_imageIn, image(640, 480));
  Capture err(std::cerr);
  EXPECT_FALSE(c().readStereoAndImage());
  EXPECT_EQ(c().m_imageIn.unreadCount(), 1u);
  EXPECT_FALSE(input.isImageNew());

  deliver(c().m_stereoDataIn, stereo(640, 480));
  EXPECT_TRUE(c().readStereoAndImage());
  // The capture spans both reads, so an exact match also proves that the first, incomplete read
  // printed nothing.
  EXPECT_EQ(err.text(), "Input Stereo Data\n");
  ASSERT_TRUE(input.isImageNew());
  ASSERT_TRUE(input.isStereoNew());
  const cv::Mat stored = input.takeImage();
  EXPECT_EQ(stored.cols, 640);
  EXPECT_EQ(stored.rows, 480);
  EXPECT_EQ(stored.type(), CV_8UC3);
  const StereoGrid grid = input.takeStereo();
  EXPECT_EQ(grid.width, 640);
  // The point's x of 0.1 m is stored as -100 mm: scaled by 1000 and with its sign reversed.
  EXPECT_DOUBLE_EQ(grid.at(0, 0).x, -100.0);
}

TEST_F(LocalizationComponentTest, UnusableImageDropsThePairAndTheNextPairGetsThrough) {
  SLAMinput& input = freshInput();
  deliver(c().m_imageIn, image(4, 2, 16));
  deliver(c().m_stereoDataIn, stereo(4, 2));
  {
    Capture err(std::cerr);
    EXPECT_FALSE(c().readStereoAndImage());
    EXPECT_EQ(err.text(), "Image sample dropped: depth 16 (only 8 bits per channel).\n");
  }
  // The stereo sample was usable, yet it must not be stored without its image, or the two halves
  // could come from different moments.
  EXPECT_FALSE(input.isImageNew());
  EXPECT_FALSE(input.isStereoNew());
  deliver(c().m_imageIn, image(4, 2));
  deliver(c().m_stereoDataIn, stereo(4, 2));
  Capture err(std::cerr);
  EXPECT_TRUE(c().readStereoAndImage());
  EXPECT_TRUE(input.isImageNew());
  EXPECT_TRUE(input.isStereoNew());
}

TEST_F(LocalizationComponentTest, InitialPoseConfiguredPutsEveryParticleThere) {
  c().m_particle = 4;
  c().m_useInitPose = 1;
  c().m_initX = 1.5;
  c().m_initY = -0.5;
  c().m_initHeading = 0.3;
  // Differs from the configured start on purpose: the particles must take 1.5 m from the
  // parameters, the odometry 0.25 m from this sample.
  deliver(c().m_robotPoseIn, pose(0.25, 0.5, 0.125));
  Capture err(std::cerr);
  ASSERT_EQ(c().onActivated(0), RTC::RTC_OK) << err.text();
  ASSERT_NE(c().engine(), nullptr);
  ASSERT_NE(c().statistics(), nullptr);
  EXPECT_EQ(servant_->mapCalls, 1);
  const auto& particles = c().engine()->particles();
  ASSERT_EQ(particles.size(), 4u);
  for (const Particle& p : particles) {
    EXPECT_DOUBLE_EQ(p.lastPose().x, 1500.0);
    EXPECT_DOUBLE_EQ(p.lastPose().y, -500.0);
    EXPECT_DOUBLE_EQ(p.lastPose().heading, 0.3);
  }
  // The pose waited for became the engine's starting odometry (mm, rad).
  EXPECT_DOUBLE_EQ(c().engine()->odometry().x, 250.0);
  EXPECT_DOUBLE_EQ(c().engine()->odometry().y, 500.0);
  // The size is in metres: 20 cells and 10 cells of 0.1 m make 2 by 1.
  EXPECT_NE(err.text().find("map size = ( 2, 1 );\n"), std::string::npos) << err.text();

  // Deactivation before any cycle: zeros, and everything torn down.
  Capture out(std::cout);
  EXPECT_EQ(c().onDeactivated(0), RTC::RTC_OK);
  // With no cycle measured, the average has no count to divide by and the minimum has no sample;
  // each must be reported as 0.
  EXPECT_NE(out.text().find("Required Time per cycle\n"
                            "  Average : 0 [ms/cycle]\n"
                            "  Maximum : 0 [ms]\n"
                            "  Minimum : 0 [ms]\n\n"),
            std::string::npos)
      << out.text();
  // rfind with position 0 can match only at the start, so this checks that the output begins with
  // the closing message.
  EXPECT_EQ(out.text().rfind("\n\nThe end of Localization.\n\nTotal Execution Time : ", 0), 0u);
  EXPECT_EQ(c().engine(), nullptr);
  EXPECT_EQ(c().input(), nullptr);
  EXPECT_EQ(c().statistics(), nullptr);
}

TEST_F(LocalizationComponentTest, CycleRunsOnlyWithANewPoseAndANewScan) {
  c().m_particle = 3;
  c().m_useInitPose = 1;
  deliver(c().m_robotPoseIn, pose(0.0, 0.0, 0.0));
  Capture err(std::cerr);
  ASSERT_EQ(c().onActivated(0), RTC::RTC_OK);

  // Activation has used up the first pose, so this scan has no partner and the next execution must
  // not run a cycle.
  deliver(c().m_rangeDataIn, scan());
  EXPECT_EQ(c().onExecute(0), RTC::RTC_OK);
  EXPECT_EQ(c().statistics()->count(0), 0u);
  EXPECT_TRUE(c().input()->isLaserNew());  // waits for its partner
  // The step counter starts at 1 and moves on only with a completed cycle, so it reads 2 after the
  // pair below.
  EXPECT_EQ(c().engine()->step(), 1);

  deliver(c().m_robotPoseIn, pose(0.1, 0.0, 0.0, 2));
  EXPECT_EQ(c().onExecute(0), RTC::RTC_OK);
  EXPECT_EQ(c().statistics()->count(0), 1u);
  EXPECT_EQ(c().engine()->step(), 2);
  EXPECT_FALSE(c().input()->isLaserNew());
  EXPECT_NE(err.text().find("Output Estimated Robot Pose ( "), std::string::npos);

  EXPECT_EQ(c().onExecute(0), RTC::RTC_OK);  // nothing new
  EXPECT_EQ(c().statistics()->count(0), 1u);
  Capture out(std::cout);
  c().onDeactivated(0);
}

// A lockstep source sends its first frame again until it is answered. A copy of its
// pose that arrives after the first cycle, met by the next frame's scan, must not run a
// cycle on the old pose (the next frame's pose would then find no new scan and the
// source would wait for an answer that never comes). A source without time stamps
// cannot be told to repeat itself: its equal samples are new ones.
TEST_F(LocalizationComponentTest, OldPoseBesideTheNextScanRunsNoCycle) {
  struct Case {
    const char* what;
    CORBA::ULong stamp;     // of the first frame's pose and scan
    CORBA::ULong nextScan;  // stamp of the scan that comes with the copy of the pose
    bool cycleOnTheCopy;    // a cycle on the copy of the pose
  };
  const Case cases[] = {
      {"copy of the pose, then the next frame's scan", 1, 2, false},
      {"a source without stamps", 0, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c().m_particle = 3;
    c().m_useInitPose = 1;
    deliver(c().m_robotPoseIn, pose(0.0, 0.0, 0.0, k.stamp));
    Capture err(std::cerr);
    ASSERT_EQ(c().onActivated(0), RTC::RTC_OK);
    deliver(c().m_rangeDataIn, scan(k.stamp));  // the first frame again: its cycle
    deliver(c().m_robotPoseIn, pose(0.0, 0.0, 0.0, k.stamp));
    ASSERT_EQ(c().onExecute(0), RTC::RTC_OK);
    ASSERT_EQ(c().statistics()->count(0), 1u);

    deliver(c().m_robotPoseIn, pose(0.0, 0.0, 0.0, k.stamp));  // a late copy of the pose
    deliver(c().m_rangeDataIn, scan(k.nextScan));
    ASSERT_EQ(c().onExecute(0), RTC::RTC_OK);
    EXPECT_EQ(c().statistics()->count(0), k.cycleOnTheCopy ? 2u : 1u);
    if (!k.cycleOnTheCopy) {
      EXPECT_TRUE(c().input()->isLaserNew());
      deliver(c().m_robotPoseIn, pose(0.1, 0.0, 0.0, 2));  // the next frame's own pose
      ASSERT_EQ(c().onExecute(0), RTC::RTC_OK);
      EXPECT_EQ(c().statistics()->count(0), 2u);
      EXPECT_EQ(c().m_estimatedPose.tm.sec, 2u);
    }
    Capture out(std::cout);
    c().onDeactivated(0);
  }
}

// A copy of the whole last frame, scan and pose (its answer lost, or a late copy of a
// frame a lockstep source sent until it was answered), in whichever order its samples
// come: answered with the last cycle's estimate again, without a second cycle (which
// would move the filter and make the estimates depend on how many copies came).
TEST_F(LocalizationComponentTest, WholeFrameSentAgainIsAnsweredWithoutASecondCycle) {
  enum class Order { kTogether, kScanFirst, kPoseFirst };
  for (Order order : {Order::kTogether, Order::kScanFirst, Order::kPoseFirst}) {
    SCOPED_TRACE(static_cast<int>(order));
    c().m_particle = 3;
    c().m_useInitPose = 1;
    deliver(c().m_robotPoseIn, pose(0.2, 0.1, 0.3, 1));
    Capture err(std::cerr);
    ASSERT_EQ(c().onActivated(0), RTC::RTC_OK);
    deliver(c().m_rangeDataIn, scan(1));  // the first frame again (as in lockstep): its cycle
    deliver(c().m_robotPoseIn, pose(0.2, 0.1, 0.3, 1));
    ASSERT_EQ(c().onExecute(0), RTC::RTC_OK);
    ASSERT_EQ(c().statistics()->count(0), 1u);
    const Movo::TimedEstimatedPose2D pair = c().m_posePair;
    const RTC::TimedDoubleSeq quality = c().m_quality;

    if (order != Order::kPoseFirst) deliver(c().m_rangeDataIn, scan(1));
    if (order != Order::kScanFirst) deliver(c().m_robotPoseIn, pose(0.2, 0.1, 0.3, 1));
    if (order != Order::kTogether) {
      ASSERT_EQ(c().onExecute(0), RTC::RTC_OK);
      if (order == Order::kScanFirst) deliver(c().m_robotPoseIn, pose(0.2, 0.1, 0.3, 1));
      if (order == Order::kPoseFirst) deliver(c().m_rangeDataIn, scan(1));
    }
    ASSERT_EQ(c().onExecute(0), RTC::RTC_OK);
    EXPECT_EQ(c().statistics()->count(0), 1u);
    const std::string said = err.text();
    std::size_t answers = 0;
    for (std::size_t at = said.find("Output Estimated Robot Pose"); at != std::string::npos;
         at = said.find("Output Estimated Robot Pose", at + 1)) {
      ++answers;
    }
    EXPECT_EQ(answers, 2u) << said;
    EXPECT_EQ(c().m_posePair.tm.sec, 1u);
    EXPECT_EQ(c().m_posePair.estdata.position.x, pair.estdata.position.x);
    EXPECT_EQ(c().m_posePair.estdata.position.y, pair.estdata.position.y);
    EXPECT_EQ(c().m_posePair.estdata.heading, pair.estdata.heading);
    EXPECT_EQ(c().m_posePair.ododata.position.x, pair.ododata.position.x);
    ASSERT_EQ(c().m_quality.data.length(), quality.data.length());
    for (CORBA::ULong i = 0; i < quality.data.length(); ++i) {
      EXPECT_EQ(c().m_quality.data[i], quality.data[i]) << i;
    }
    EXPECT_FALSE(c().input()->isLaserNew());
    EXPECT_FALSE(c().input()->isPoseNew());

    deliver(c().m_robotPoseIn, pose(0.3, 0.1, 0.3, 2));  // the next frame: its own cycle
    deliver(c().m_rangeDataIn, scan(2));
    ASSERT_EQ(c().onExecute(0), RTC::RTC_OK);
    EXPECT_EQ(c().statistics()->count(0), 2u);
    EXPECT_EQ(c().m_posePair.tm.sec, 2u);
    Capture out(std::cout);
    c().onDeactivated(0);
  }
}

// "LocalizationQuality" per cycle: {quality, covariance xx, xy, yy, heading variance,
// state, jumps}, stamped like "EstimatedPose"; classic does not measure the quality.
TEST_F(LocalizationComponentTest, QualityPortCarriesFigureCovarianceAndStateWithThePoseTime) {
  for (const char* profile : {"classic", "robust"}) {
    SCOPED_TRACE(profile);
    c().m_profile = profile;
    Capture err(std::cerr);
    ASSERT_NO_FATAL_FAILURE(activateAndRunTheFirstCycle(err));
    EXPECT_EQ(c().m_quality.tm.sec, 7u);
    EXPECT_EQ(c().m_quality.tm.sec, c().m_estimatedPose.tm.sec);
    EXPECT_EQ(c().m_quality.tm.nsec, c().m_estimatedPose.tm.nsec);
    if (std::string(profile) == "classic") {
      EXPECT_EQ(c().m_quality.data[0], -1.0);
    } else {
      EXPECT_GE(c().m_quality.data[0], 0.0);
      EXPECT_LE(c().m_quality.data[0], 1.0);
    }
    // Every particle still at the start pose (the first cycle adds no noise).
    for (int i = 1; i <= 4; ++i) EXPECT_NEAR(c().m_quality.data[i], 0.0, 1e-12) << i;
    EXPECT_EQ(c().m_quality.data[5], 0.0);  // tracking
    EXPECT_EQ(c().m_quality.data[6], 0.0);  // no jump
    Capture out(std::cout);
    c().onDeactivated(0);
  }
}

// No new odometry and scan for stale_input_s: state 3 on "LocalizationQuality" (the
// last record, stamped with the last estimate's time), said once; a new cycle writes
// the filter's own state again and says that the input is back.
TEST_F(LocalizationComponentTest, QualityPortSaysStaleInputUntilACycleRunsAgain) {
  c().m_staleInputS = 0.05;
  Capture err(std::cerr);
  ASSERT_NO_FATAL_FAILURE(activateAndRunTheFirstCycle(err));
  EXPECT_EQ(c().m_quality.data[5], 0.0);
  ASSERT_EQ(c().onExecute(0), RTC::RTC_OK);  // nothing new, not yet stale
  EXPECT_EQ(c().m_quality.data[5], 0.0);

  for (int period = 0; period < 2; ++period) {
    std::this_thread::sleep_for(60ms);
    ASSERT_EQ(c().onExecute(0), RTC::RTC_OK);
    EXPECT_EQ(c().m_quality.data[5], 3.0);
    EXPECT_EQ(c().m_quality.tm.sec, 7u);
  }
  const std::string stale = "input stale";
  const std::size_t said = err.text().find(stale);
  ASSERT_NE(said, std::string::npos) << err.text();
  EXPECT_EQ(err.text().find(stale, said + 1), std::string::npos) << "said more than once";

  deliver(c().m_rangeDataIn, scan());
  deliver(c().m_robotPoseIn, pose(0.05, 0.0, 0.0, 8));
  ASSERT_EQ(c().onExecute(0), RTC::RTC_OK);
  EXPECT_EQ(c().m_quality.data[5], 0.0);
  EXPECT_EQ(c().m_quality.tm.sec, 8u);
  EXPECT_NE(err.text().find("Input again after"), std::string::npos) << err.text();
  Capture out(std::cout);
  c().onDeactivated(0);
}

TEST_F(LocalizationComponentTest, SecondActivationFetchesTheMapAgain) {
  c().m_particle = 2;
  c().m_useInitPose = 1;
  Capture err(std::cerr);
  Capture out(std::cout);
  for (int round = 1; round <= 2; ++round) {
    // Each activation waits for a pose of its own, so one is queued per round.
    deliver(c().m_robotPoseIn, pose(0.0, 0.0, 0.0));
    ASSERT_EQ(c().onActivated(0), RTC::RTC_OK);
    EXPECT_EQ(servant_->mapCalls, round);
    c().onDeactivated(0);
  }
}

TEST_F(LocalizationComponentTest, FailedActivationsReturnAnError) {
  Capture out(std::cout);
  {
    c().m_particle = 0;
    Capture err(std::cerr);
    EXPECT_EQ(c().onActivated(0), RTC::RTC_ERROR);
    EXPECT_NE(err.text().find("Particle is 0 but must be from 1 to 100000"), std::string::npos);
    EXPECT_EQ(c().failureMessage(),
              "Particle is 0 but must be from 1 to 100000; Localization is not activated.");
    EXPECT_EQ(servant_->mapCalls, 0);
    EXPECT_EQ(c().engine(), nullptr);
  }
  {
    // A start pose that is no pose (set-time checks keep it out of the configuration;
    // the variable itself is checked again).
    c().m_particle = 5;
    const int useInitPose = c().m_useInitPose;
    c().m_useInitPose = 1;
    c().m_initX = 1e300;
    Capture err(std::cerr);
    EXPECT_EQ(c().onActivated(0), RTC::RTC_ERROR);
    EXPECT_NE(
        c().failureMessage().find("USE_INIT_POSE is 1, but the initial pose (INIT_X 1e+300 m"),
        std::string::npos)
        << c().failureMessage();
    EXPECT_EQ(servant_->mapCalls, 0);
    c().m_initX = 0.0;
    c().m_useInitPose = useInitPose;
  }
  {
    c().m_particle = 5;
    servant_->scale = 0.05;
    deliver(c().m_robotPoseIn, pose(0.0, 0.0, 0.0));
    Capture err(std::cerr);
    EXPECT_EQ(c().onActivated(0), RTC::RTC_ERROR);
    EXPECT_NE(err.text().find("\nマップスケールが0.1m/cell以外の地図は現時点で未対応です！\n"),
              std::string::npos);
    // The failure as tools read it: the English line of the message.
    EXPECT_EQ(c().failureMessage(),
              "Maps with a scale other than 0.1 m/cell are not supported yet (this map: 0.05 x "
              "0.05 m per cell).");
    EXPECT_EQ(err.text().find("particle["), std::string::npos);
    EXPECT_EQ(c().engine(), nullptr);
    EXPECT_EQ(c().input(), nullptr);
  }
  {
    // A random start on a map without any free cell.
    servant_->scale = 0.1;
    servant_->allOccupied = true;
    c().m_useInitPose = 0;
    deliver(c().m_robotPoseIn, pose(0.0, 0.0, 0.0));
    Capture err(std::cerr);
    EXPECT_EQ(c().onActivated(0), RTC::RTC_ERROR);
    EXPECT_NE(err.text().find("Localization is not activated.\n"), std::string::npos) << err.text();
    EXPECT_EQ(c().engine(), nullptr);
  }
  {
    // The map server goes away in the middle of the fetch.
    servant_->allOccupied = false;
    servant_->failMapCall = true;
    deliver(c().m_robotPoseIn, pose(0.0, 0.0, 0.0));
    Capture err(std::cerr);
    EXPECT_EQ(c().onActivated(0), RTC::RTC_ERROR);
    EXPECT_NE(err.text().find("Map service call failed (COMM_FAILURE)"), std::string::npos)
        << err.text();
    EXPECT_EQ(c().engine(), nullptr);
    EXPECT_EQ(c().input(), nullptr);
  }
  EXPECT_EQ(out.text(), "");  // no activation completed
}

// A map server whose InputMapScale is 0, negative or no number answers without cells;
// the activation used to wait for them for good. It now fails at once, naming the cell
// size, before any map request.
TEST_F(LocalizationComponentTest, MapCellSizeThatIsNoPositiveNumberFailsTheActivation) {
  Capture out(std::cout);
  c().m_particle = 5;
  // NaN is in the list because it compares false with everything: a test for scale <= 0 would let
  // it through.
  for (const double scale : {0.0, -0.1, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(scale);
    servant_->scale = scale;
    deliver(c().m_robotPoseIn, pose(0.0, 0.0, 0.0));
    Capture err(std::cerr);
    EXPECT_EQ(c().onActivated(0), RTC::RTC_ERROR);
    // The searched text starts after the reported size, so one string fits all three scales.
    EXPECT_NE(err.text().find("which is no positive number of metres (the map server's "
                              "InputMapScale); the map cannot be used.\n"
                              "Localization is not activated.\n"),
              std::string::npos)
        << err.text();
    EXPECT_EQ(err.text().find("GlobalMapData is not completed."), std::string::npos);
    EXPECT_EQ(servant_->mapCalls, 0);
    EXPECT_EQ(c().engine(), nullptr);
  }
}

TEST_F(LocalizationComponentTest, DeactivationWithoutActivationPrintsNothing) {
  Capture out(std::cout);
  EXPECT_EQ(c().onDeactivated(0), RTC::RTC_OK);
  EXPECT_EQ(out.text(), "");
}

TEST_F(LocalizationComponentTest, WaitForTheFirstPoseCanBeCalledOff) {
  Capture err(std::cerr);
  // With no pose queued, activation blocks until cancelWaits() is called. The 300 ms give it time
  // to reach the wait first.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    c().cancelWaits();
  });
  const auto t0 = std::chrono::steady_clock::now();
  // EXPECT, not ASSERT: leaving the test before join() would destroy a joinable thread, which
  // terminates the program.
  EXPECT_EQ(c().onActivated(0), RTC::RTC_ERROR);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_NE(err.text().find("Waiting input initial pose.\n"), std::string::npos);
  EXPECT_EQ(c().input(), nullptr);
}

}  // namespace
