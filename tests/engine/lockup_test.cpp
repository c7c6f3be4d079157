// The filter goes on weighting when every particle's laser likelihood is 0 or
// underflows, in both profiles: one odometry spike, a start one cell into a wall,
// every particle off the map, and a long run with no wall in view. Before, the
// weighting and resampling never ran again once this happened.
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/localization_engine.h"
#include "engine/random_source.h"
#include "tests/support/test_world.h"

using movo::engine::FloatMap;
using movo::engine::GlobalMapStaging;
using movo::engine::InitialParticleSet;
using movo::engine::LocalizationEngine;
using movo::engine::makeClassicProfile;
using movo::engine::makeProfile;
using movo::engine::placeParticles;
using movo::engine::readRobustParameters;
using movo::engine::seedRandomSource;

namespace {

using test_world::roomMap;
using test_world::simulateScan;

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct LockupCase {
  const char* name;
  double startX, startY;  // initial pose of every particle (m)
  int cycles;
  // The robot's true pose of cycle c (mm), what the odometry reports, and whether its
  // scan sees anything.
  std::function<PoseMm(int)> truth;
  std::function<PoseMm(int)> odometry;
  bool blind;
  const char* message;  // what the engine says once
};

struct Outcome {
  std::string errors;
  int resamplingsAfterTrouble = 0;
  bool likelihoodsUsable = true;
  double finalErrorMm = 0.0;
};

Outcome run(const LockupCase& c, const std::string& profileName, int troubleUntil,
            const FloatMap& map = roomMap(100, 70)) {
  seedRandomSource(11);
  GlobalMapStaging staging;
  staging.useInitialPose = true;
  staging.initialPoseX = c.startX;
  staging.initialPoseY = c.startY;
  std::ostringstream messages;
  auto set = placeParticles(staging, map, 30, messages);
  SLAMinput input;
  input.setRobotPose(0.0, 0.0, 0.0);
  LocalizationEngine engine(30, &input, false, false, std::move(*set),
                            *makeProfile(profileName, readRobustParameters({}, messages)),
                            messages);
  engine.setGlobalMap(map);
  Outcome out;
  LaserScan blindScan;
  blindScan.startAngle = -90.0;
  blindScan.endAngle = 90.0;
  blindScan.count = 181;
  blindScan.ranges.assign(181, -1.0);  // nothing in range
  for (int k = 1; k <= c.cycles; ++k) {
    const PoseMm odo = c.odometry(k);
    const PoseMm truth = c.truth(k);
    input.setRobotPose(odo.x, odo.y, odo.heading);
    input.setLaserScan(c.blind ? blindScan
                               : simulateScan(map, truth.x, truth.y, truth.heading, 181));
    engine.processCycle();
    if (k > troubleUntil && engine.updatedLastCycle()) {
      out.likelihoodsUsable = out.likelihoodsUsable && engine.likelihoodSum() > 0.0 &&
                              std::isfinite(engine.likelihoodSum());
      if (engine.resampledLastUpdate()) ++out.resamplingsAfterTrouble;
    }
  }
  out.errors = messages.str();
  const PoseMm e = engine.estimatedPose();
  const PoseMm t = c.truth(c.cycles);
  out.finalErrorMm = std::hypot(e.x - t.x, e.y - t.y);
  return out;
}

const char kAllZero[] = "Every particle's laser likelihood is 0";
const char kUnderflow[] = "Every particle's laser likelihood fell below";

}  // namespace

// The room is 10 m x 7 m with walls on its border; the robot starts at (2, 3) m and
// drives along x (100 mm per cycle, world and odometry axes aligned, odometry origin
// at the start pose).
TEST(FilterLockup, WeightingGoesOnAfterEveryLikelihoodIsLost) {
  const auto along = [](double x0, double y0) {
    return [x0, y0](int k) { return PoseMm{x0 + 100.0 * k, y0, 0.0}; };
  };
  const auto odometryAlong = [](int spikeCycle) {
    return [spikeCycle](int k) {
      PoseMm p{100.0 * k, 0.0, 0.0};
      if (k == spikeCycle) p.y += 10000.0;  // one reading 10 m off: off the map
      return p;
    };
  };
  const std::vector<LockupCase> cases = {
      {"one odometry spike", 2.0, 3.0, 40, along(2000.0, 3000.0), odometryAlong(10), false,
       kAllZero},
      // The bottom wall is the cell row 0 (y 0 to 0.1 m); the robot drives along it at
      // y = 0.25 m.
      {"start one cell into a wall", 2.0, 0.05, 40, along(2000.0, 250.0), odometryAlong(-1), false,
       kAllZero},
      {"every particle off the map", -20.0, -20.0, 20, along(2000.0, 3000.0), odometryAlong(-1),
       false, kAllZero},
  };
  for (const LockupCase& c : cases) {
    for (const std::string profile : {"classic", "robust"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + profile);
      const Outcome o = run(c, profile, 12);
      // Said once (the robust noise scatters a spiked set so far that some particles
      // stay on the map: there it need not happen at all).
      if (profile == "classic") {
        EXPECT_EQ(occurrences(o.errors, c.message), 1);
      }
      EXPECT_LE(occurrences(o.errors, c.message), 1);
      EXPECT_TRUE(o.likelihoodsUsable);
      if (std::string(c.name) != "every particle off the map") {
        // The set is weighted and resampled again and ends near the robot. (The robust
        // motion noise follows the odometry: after a 10 m spike it spreads the set by
        // metres, which a set of 30 does not come back from; only classic is held to
        // the end error there.)
        EXPECT_GT(o.resamplingsAfterTrouble, 0);
        if (profile == "classic" || std::string(c.name) != "one odometry spike") {
          EXPECT_LT(o.finalErrorMm, 400.0);
        }
      }
    }
  }
}

// 1100 cycles with no wall in view (a 30 m x 30 m free floor, every beam out of range)
// multiply every likelihood by 0.5 each time: the product would reach 0 after about
// 1075 cycles (classic resamples only when the likelihoods differ, so nothing resets it).
TEST(FilterLockup, LongRunWithoutWallsStaysNormalised) {
  const FloatMap floor =
      test_world::mapFromRows(std::vector<std::string>(300, std::string(300, '.')));
  const LockupCase blind = {"long underflow",
                            15.0,
                            15.0,
                            1100,
                            [](int k) {
                              return PoseMm{15000.0 + (k % 2) * 200.0, 15000.0, 0.0};
                            },
                            [](int k) {
                              return PoseMm{(k % 2) * 200.0, 0.0, 0.0};
                            },
                            true,
                            kUnderflow};
  const Outcome classic = run(blind, "classic", 0, floor);
  EXPECT_EQ(occurrences(classic.errors, kUnderflow), 1);
  EXPECT_EQ(occurrences(classic.errors, kAllZero), 0);
  EXPECT_TRUE(classic.likelihoodsUsable);
  // The robust profile resamples at every update, so its likelihoods never get there.
  const Outcome robust = run(blind, "robust", 0, floor);
  EXPECT_EQ(occurrences(robust.errors, kUnderflow), 0);
  EXPECT_TRUE(robust.likelihoodsUsable);
}

// The guard changes nothing while a likelihood is usable (the classic results stay
// as they were): the largest exactly at the smallest normalised double is left alone.
TEST(FilterLockup, UsableLikelihoodsAreLeftAlone) {
  SLAMinput input;
  std::ostringstream ignored;
  LocalizationEngine engine(3, &input, false, false, InitialParticleSet(), makeClassicProfile(),
                            ignored);
  const double values[] = {2.2250738585072014e-308, 1e-310, 0.0};
  for (int i = 0; i < 3; ++i)
    engine.particles()[static_cast<std::size_t>(i)].setLaserLikelihood(values[i]);
  EXPECT_FALSE(engine.keepLaserLikelihoodsUsable());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(engine.particles()[static_cast<std::size_t>(i)].laserLikelihood(), values[i]);
  // Below it: scaled by one power of two, ratios kept.
  engine.particles()[0].setLaserLikelihood(1e-310);
  engine.particles()[1].setLaserLikelihood(0.5e-310);
  EXPECT_TRUE(engine.keepLaserLikelihoodsUsable());
  EXPECT_GE(engine.particles()[0].laserLikelihood(), 0.5);
  EXPECT_LT(engine.particles()[0].laserLikelihood(), 1.0);
  EXPECT_NEAR(engine.particles()[1].laserLikelihood() / engine.particles()[0].laserLikelihood(),
              0.5, 1e-3);
  EXPECT_EQ(engine.particles()[2].laserLikelihood(), 0.0);
}

// The robust profile on the room crossing: it follows the robot, publishes an estimate
// for every pose (also between updates), and a seeded run repeats exactly.
TEST(RobustProfile, TracksTheRoomAndSeededRunsRepeat) {
  const LockupCase crossing = {"room crossing",
                               2.0,
                               3.0,
                               60,
                               [](int k) {
                                 return PoseMm{2000.0 + 60.0 * k, 3000.0 + 10.0 * k, 0.01 * k};
                               },
                               [](int k) {
                                 return PoseMm{60.0 * k, 10.0 * k, 0.01 * k};
                               },
                               false,
                               kAllZero};
  const Outcome first = run(crossing, "robust", 0);
  const Outcome again = run(crossing, "robust", 0);
  EXPECT_LT(first.finalErrorMm, 150.0);
  EXPECT_EQ(first.finalErrorMm, again.finalErrorMm);
  EXPECT_EQ(occurrences(first.errors, kAllZero), 0);
  EXPECT_GT(first.resamplingsAfterTrouble, 0);
}
