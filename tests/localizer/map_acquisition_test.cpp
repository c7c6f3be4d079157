/*
 * Checks how a global map is fetched from a CORBA map service: whether the provider is reachable,
 * waiting for a connection and for cells, cancelling, retrying after timeouts, and validating the
 * reply. A fake servant runs in the test process; the fixture activates it in a shared POA and
 * hands out references to it, so its counters show how many remote calls each fetch made. Tests
 * set the fake's failure fields before acquiring, then compare status, call counts and the exact
 * text written to the error stream. Waits are cut to 1 ms to keep the retry loops quick.
 */
#include "localizer/map_acquisition.h"

#include <gtest/gtest.h>
#include <omniORB4/minorCode.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One ORB and root POA for the whole test program; the fake services live in it.
struct Orb {
  CORBA::ORB_var orb;
  PortableServer::POA_var poa;
  static Orb& get() {
    // The static local is set up on the first call and then shared, so every fixture gets the same
    // POA.
    static Orb instance = [] {
      Orb o;
      int argc = 0;
      o.orb = CORBA::ORB_init(argc, nullptr);
      CORBA::Object_var obj = o.orb->resolve_initial_references("RootPOA");
      o.poa = PortableServer::POA::_narrow(obj);
      PortableServer::POAManager_var manager = o.poa->the_POAManager();
      // A root POA's manager starts in the holding state, where requests are queued; without this
      // step calls to the fake would not be answered.
      manager->activate();
      return o;
    }();
    return instance;
  }
};

// A map service with a configurable reply that records the requests it gets.
class FakeMapService : public POA_Movo::AbsoluteMapService {
 public:
  RTC::OGMapConfig config{};
  std::vector<float> cells;
  int emptyRepliesFirst = 0;  // replies with no cells before the real one
  bool failMapCall = false;   // the map call raises TRANSIENT (server gone)
  int timeoutsFirst = 0;      // map calls that time out (a cut link) before the others
  std::atomic<int> configCalls{0};
  std::atomic<int> mapCalls{0};
  double lastX = 0, lastY = 0;
  CORBA::ULong lastWidth = 0, lastHeight = 0;

  RTC::OGMapConfig getAbsoluteOGMapConfig() override {
    ++configCalls;
    return config;
  }
  Movo::TimedAbsoluteOGMapData* getAbsoluteOGMap(CORBA::Double, CORBA::Double, CORBA::ULong,
                                                 CORBA::ULong) override {
    return new Movo::TimedAbsoluteOGMapData();
  }
  Movo::TimedFloatAbsoluteOGMapData* getFloatAbsoluteOGMap(CORBA::Double x, CORBA::Double y,
                                                           CORBA::ULong width,
                                                           CORBA::ULong height) override {
    // Counted before any failure is chosen, so calls that throw are included, and the comparisons
    // below see the number of the current call, starting at 1.
    ++mapCalls;
    // Raised without a minor code, which is what sets this failure apart from the timeout below.
    if (failMapCall) throw CORBA::TRANSIENT();
    // With timeoutsFirst = 2, calls 1 and 2 throw and call 3 goes through. The lastX to lastHeight
    // fields are left alone by a call that throws.
    if (mapCalls <= timeoutsFirst)
      throw CORBA::TRANSIENT(omni::TRANSIENT_CallTimedout, CORBA::COMPLETED_NO);
    lastX = x;
    lastY = y;
    lastWidth = width;
    lastHeight = height;
    // Under the CORBA C++ mapping the caller takes ownership of the returned structure, so a new
    // one is allocated per call.
    auto* reply = new Movo::TimedFloatAbsoluteOGMapData();
    reply->mapconfig = config;
    // An early reply still carries the map configuration but has zero cells. With
    // emptyRepliesFirst = 2, call 3 is the first with cells; timed-out calls count towards this
    // number too.
    if (mapCalls > emptyRepliesFirst) {
      reply->cells.length(static_cast<CORBA::ULong>(cells.size()));
      for (std::size_t i = 0; i < cells.size(); ++i)
        reply->cells[static_cast<CORBA::ULong>(i)] = cells[i];
    }
    return reply;
  }
};

// Gives each test a freshly activated fake that serves a complete 3 x 2 map, plus a reference to
// it. Tests change the fake through servant_ and reach it as a client through ref_.
class MapAcquisitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Orb& o = Orb::get();
    servant_ = new FakeMapService();
    servant_->config.xScale = 0.1;
    servant_->config.yScale = 0.1;
    servant_->config.width = 3;
    servant_->config.height = 2;
    servant_->config.origin.position.x = -1.5;
    servant_->config.origin.position.y = 2.25;
    servant_->cells = {0.0f, 0.5f, 1.0f, -1.0f, 0.2f, 0.0f};
    // The POA takes its own reference to the servant here; the one from new stays with the fixture
    // until TearDown.
    oid_ = o.poa->activate_object(servant_);
    CORBA::Object_var obj = o.poa->id_to_reference(oid_.in());
    ref_ = Movo::AbsoluteMapService::_narrow(obj);
  }
  void TearDown() override {
    // Deactivating an object id a second time raises ObjectNotActive, so a test that already
    // called deactivate() skips this.
    if (active_) Orb::get().poa->deactivate_object(oid_.in());
    servant_->_remove_ref();
  }
  void deactivate() {
    Orb::get().poa->deactivate_object(oid_.in());
    active_ = false;
  }
  MapServiceSource source() {
    // The returned _var releases its reference when destroyed, so it gets a duplicate and ref_
    // stays valid for later looks.
    return [this] { return Movo::AbsoluteMapService::_duplicate(ref_.in()); };
  }

  FakeMapService* servant_ = nullptr;
  PortableServer::ObjectId_var oid_;
  Movo::AbsoluteMapService_var ref_;
  bool active_ = true;
};

TEST_F(MapAcquisitionTest, CheckMapServiceDistinguishesNilGoneAndAlive) {
  std::ostringstream err;
  EXPECT_FALSE(checkMapService(Movo::AbsoluteMapService::_nil(), err));
  EXPECT_EQ(err.str(), "Service port is not conected with service provider.\n");

  err.str("");
  EXPECT_TRUE(checkMapService(ref_.in(), err));
  EXPECT_EQ(err.str(), "");

  // The reference stays non-nil but its object no longer exists, which must give a different
  // message from the nil case.
  deactivate();
  err.str("");
  EXPECT_FALSE(checkMapService(ref_.in(), err));
  EXPECT_EQ(err.str(), "Service provider is not activated.\n");
}

TEST_F(MapAcquisitionTest, CheckMapServiceTreatsAnUnreachableProviderAsNotActivated) {
  // A reference to a port where nothing listens (the provider's process is gone).
  CORBA::Object_var obj = Orb::get().orb->string_to_object("corbaloc::127.0.0.1:9/NoSuchObject");
  // A plain _narrow may contact the object to check its type and would fail on this dead address;
  // the unchecked one makes no call, leaving the failure to checkMapService.
  Movo::AbsoluteMapService_var dead = Movo::AbsoluteMapService::_unchecked_narrow(obj);
  std::ostringstream err;
  EXPECT_FALSE(checkMapService(dead.in(), err));
  EXPECT_EQ(err.str(), "Service provider is not activated.\n");
}

TEST_F(MapAcquisitionTest, FetchAsksForTheWholeConfiguredMap) {
  auto map = fetchGlobalMap(ref_.in());
  ASSERT_TRUE(map);
  EXPECT_EQ(servant_->configCalls, 1);
  EXPECT_EQ(servant_->lastX, -1.5);
  EXPECT_EQ(servant_->lastY, 2.25);
  EXPECT_EQ(servant_->lastWidth, 3u);
  EXPECT_EQ(servant_->lastHeight, 2u);
  ASSERT_EQ(map->cells.size(), 6u);
  EXPECT_EQ(map->cells[2], 1.0f);

  // One map call has been made already, so the next is number 2; as 2 is not above 100, its reply
  // has no cells and the fetch yields no map.
  servant_->emptyRepliesFirst = 100;
  EXPECT_FALSE(fetchGlobalMap(ref_.in()));
}

TEST_F(MapAcquisitionTest, WaitsForConnectionThenForAMapWithCells) {
  servant_->emptyRepliesFirst = 2;
  int asked = 0;
  // The port is connected only at the third look.
  MapServiceSource service = [&]() -> Movo::AbsoluteMapService_var {
    if (++asked < 3) return Movo::AbsoluteMapService::_nil();
    return Movo::AbsoluteMapService::_duplicate(ref_.in());
  };
  std::ostringstream err;
  GlobalMapResult result = acquireGlobalMap(service, nullptr, err, 1);
  ASSERT_EQ(result.status, MapAcquisition::kReady);
  ASSERT_TRUE(result.map);
  EXPECT_EQ(result.map->cells.size(), 6u);
  EXPECT_EQ(asked, 3);  // the port check is not repeated while the map is incomplete
  EXPECT_EQ(servant_->mapCalls, 3);
  // Looks 1 and 2 each report the missing connection. Map calls 1 and 2 come back empty: the first
  // gets the long explanation, the second the short line, and call 3 succeeds silently.
  EXPECT_EQ(err.str(),
            "Service port is not conected with service provider.\n"
            "Service port is not conected with service provider.\n"
            "GlobalMapData is not completed: the map service holds no map yet (the map server "
            "says why, e.g. a MapData file it cannot read); waiting for it.\n"
            "GlobalMapData is not completed.\n");
}

TEST_F(MapAcquisitionTest, WaitingEndsWhenCancelled) {
  int looks = 0;
  // Returns false three times and true from the fourth call on, so a loop that polls it ends after
  // a few rounds.
  CancelCheck cancelAfterThreeLooks = [&] { return ++looks > 3; };
  std::ostringstream err;
  GlobalMapResult unconnected = acquireGlobalMap([] { return Movo::AbsoluteMapService::_nil(); },
                                                 cancelAfterThreeLooks, err, 1);
  EXPECT_EQ(unconnected.status, MapAcquisition::kCancelled);
  EXPECT_FALSE(unconnected.map);

  // The lambda holds looks by reference, so resetting it gives the second acquisition its own
  // three rounds.
  looks = 0;
  servant_->emptyRepliesFirst = 1000;
  GlobalMapResult incomplete = acquireGlobalMap(source(), cancelAfterThreeLooks, err, 1);
  EXPECT_EQ(incomplete.status, MapAcquisition::kCancelled);
  EXPECT_FALSE(incomplete.map);
}

TEST_F(MapAcquisitionTest, CancelInterruptsTheOneSecondSleep) {
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleepUnlessCancelled(10000, [&] { return stop.load(); }));
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  // Joined before stop goes out of scope, as the thread writes to it; destroying an unjoined
  // thread would also terminate the program.
  canceller.join();
  // The cancel comes after about 100 ms. Five seconds leaves room for a slow machine yet stays
  // well under the full 10 s sleep.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  // A null check means the sleep cannot be cancelled; it runs its full time and returns true.
  EXPECT_TRUE(sleepUnlessCancelled(1, nullptr));
}

TEST_F(MapAcquisitionTest, FailedRemoteCallEndsTheAcquisition) {
  servant_->failMapCall = true;
  std::ostringstream err;
  // No cancel check is given and the fake fails on each call, so this returns only if the failure
  // ends the loop.
  GlobalMapResult result = acquireGlobalMap(source(), nullptr, err, 1);
  EXPECT_EQ(result.status, MapAcquisition::kServiceFailed);
  EXPECT_FALSE(result.map);
  EXPECT_NE(err.str().find("TRANSIENT"), std::string::npos) << err.str();
}

TEST(CheckMapScale, OnlyExactlyOneDecimetreOnBothAxes) {
  struct Case {
    double xs, ys;
    bool ok;
  };
  // The comparison has no tolerance: 0.1 + 1e-12 is refused. Both axes count, so one correct scale
  // is not enough.
  for (const Case c :
       {Case{0.1, 0.1, true}, Case{0.05, 0.05, false}, Case{0.1, 0.05, false},
        Case{0.2, 0.1, false}, Case{0.1 + 1e-12, 0.1, false}, Case{0.0, 0.0, false}}) {
    RTC::OGMapConfig config{};
    config.xScale = c.xs;
    config.yScale = c.ys;
    std::ostringstream err;
    EXPECT_EQ(checkMapScale(config, err), c.ok) << c.xs << " " << c.ys;
    // The original Japanese line, and the same in English with the scale found.
    std::ostringstream english;
    // Default stream precision is six digits, so the 0.1 + 1e-12 case appears as 0.1 in the
    // expected text although it is refused.
    english << "Maps with a scale other than 0.1 m/cell are not supported yet (this map: " << c.xs
            << " x " << c.ys << " m per cell).\n";
    EXPECT_EQ(err.str(), c.ok ? ""
                              : "\nマップスケールが0.1m/cell以外の地図は現時点で未対応です！\n" +
                                    english.str());
  }
}

TEST(CheckMapReply, CellsMustFillWidthTimesHeight) {
  struct Case {
    CORBA::ULong width, height, cells;
    bool ok;
  };
  // The last case guards against 32-bit arithmetic: 0xFFFFFFFF times itself wraps to 1, which
  // would match its single cell. Too many cells are refused as well as too few.
  for (const Case c : {Case{3, 2, 6, true}, Case{3, 2, 5, false}, Case{3, 2, 7, false},
                       Case{0, 2, 6, false}, Case{0xFFFFFFFFu, 0xFFFFFFFFu, 1, false}}) {
    Movo::TimedFloatAbsoluteOGMapData map;
    map.mapconfig.width = c.width;
    map.mapconfig.height = c.height;
    map.cells.length(c.cells);
    std::ostringstream err;
    EXPECT_EQ(checkMapReply(map, err), c.ok) << c.width << " x " << c.height << ", " << c.cells;
    EXPECT_EQ(err.str().empty(), c.ok);
  }
}

// A call that timed out (the link to the map server cut or lossy) is tried again,
// from the port check on; only other failures end the acquisition (test above).
TEST_F(MapAcquisitionTest, TimedOutMapCallIsTriedAgain) {
  servant_->timeoutsFirst = 2;
  std::ostringstream err;
  GlobalMapResult result = acquireGlobalMap(source(), nullptr, err, 1);
  ASSERT_EQ(result.status, MapAcquisition::kReady) << err.str();
  ASSERT_TRUE(result.map);
  EXPECT_EQ(result.map->cells.size(), 6u);
  EXPECT_EQ(servant_->mapCalls, 3);
  // Each of the three tries asks for the configuration again, so a map is not paired with a
  // configuration read before a timeout.
  EXPECT_EQ(servant_->configCalls, 3);
  EXPECT_EQ(err.str(),
            "Map service call timed out (TRANSIENT); the map is fetched again in 1 ms.\n"
            "Map service call timed out (TRANSIENT); the map is fetched again in 1 ms.\n");
}

}  // namespace
