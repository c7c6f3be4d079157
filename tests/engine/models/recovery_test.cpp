// The robust profile's laser model (conflict count times likelihood-field evidence),
// the quality figure and the recovery: a start without a pose, and a kidnap.
#include "engine/models/recovery.h"
#include "engine/search_worker.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/localization_engine.h"
#include "engine/models/filter_profile.h"
#include "engine/models/likelihood_field_laser_model.h"
#include "engine/parallel_runner.h"
#include "engine/random_source.h"
#include "input/angles.h"
#include "tests/support/all_threads.h"
#include "tests/support/message_log.h"
#include "tests/support/test_world.h"

using movo::engine::BlockStore;
using movo::engine::ClassicLaserModel;
using movo::engine::EndPointMm;
using movo::engine::FloatMap;
using movo::engine::GlobalMapStaging;
using movo::engine::GlobalSearch;
using movo::engine::GlobalSearchOptions;
using movo::engine::InitialParticleSet;
using movo::engine::LaserModel;
using movo::engine::LaserUpdateContext;
using movo::engine::LikelihoodField;
using movo::engine::LikelihoodFieldLaserModel;
using movo::engine::LikelihoodFieldOptions;
using movo::engine::LocalizationEngine;
using movo::engine::LocalizationState;
using movo::engine::makeRobustProfile;
using movo::engine::ParallelRunner;
using movo::engine::Particle;
using movo::engine::particleSpread;
using movo::engine::placeParticles;
using movo::engine::PoseHypothesis;
using movo::engine::RecoveryStatus;
using movo::engine::RobustParameters;
using movo::engine::scanEndPoints;
using movo::engine::ScanGrid;
using movo::engine::ScanScratch;
using movo::engine::SearchRecovery;
using movo::engine::SearchWorker;
using movo::engine::seedRandomForTest;

namespace {

// A 12 m x 8 m floor with walls, pillars and a side room: no symmetry a scan could
// confuse.
FloatMap floorMap() {
  std::vector<std::string> rows(80, std::string(120, '.'));
  auto box = [&](int x0, int y0, int x1, int y1) {  // rows counted from the top
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) rows[y][x] = '#';
  };
  box(0, 0, 119, 0);
  box(0, 79, 119, 79);
  box(0, 0, 0, 79);
  box(119, 0, 119, 79);
  box(80, 0, 81, 35);   // side room wall ...
  box(80, 45, 81, 79);  // ... with a door
  box(20, 20, 23, 23);
  box(45, 50, 52, 52);
  box(60, 15, 61, 30);
  box(95, 55, 105, 56);
  box(30, 60, 31, 70);
  return test_world::mapFromRows(rows);
}

struct Pose {
  double x, y, heading;  // mm, rad
};

// The robot's way: straight legs between waypoints in 80 mm steps, turning on the spot.
std::vector<Pose> path(const std::vector<Pose>& waypoints) {
  std::vector<Pose> out;
  for (std::size_t i = 0; i + 1 < waypoints.size(); ++i) {
    const Pose a = waypoints[i], b = waypoints[i + 1];
    const double heading = std::atan2(b.y - a.y, b.x - a.x);
    const int steps = static_cast<int>(std::hypot(b.x - a.x, b.y - a.y) / 80.0);
    for (int k = 0; k < steps; ++k) {
      out.push_back(Pose{a.x + (b.x - a.x) * k / steps, a.y + (b.y - a.y) * k / steps, heading});
    }
  }
  return out;
}

// Runs cycles: the odometry is the true motion, in an odometry frame turned and shifted
// against the map (the filter must not need the two to agree).
class Replay {
 public:
  Replay(const FloatMap& map, int particles, bool knownStart, const Pose& start,
         const RobustParameters& parameters = RobustParameters{})
      : map_(map) {
    seedRandomForTest(11);
    input_.setRobotPose(odometryOf(start).x, odometryOf(start).y, odometryOf(start).heading);
    GlobalMapStaging staging;
    staging.useInitialPose = knownStart;
    staging.initialPoseX = start.x / 1000.0;
    staging.initialPoseY = start.y / 1000.0;
    staging.initialPoseHeading = start.heading;
    std::optional<InitialParticleSet> set =
        placeParticles(staging, map, particles, messages_.stream());
    EXPECT_TRUE(set);
    engine_ =
        std::make_unique<LocalizationEngine>(particles, &input_, false, false, std::move(*set),
                                             makeRobustProfile(parameters), messages_.stream());
    engine_->setGlobalMap(map);
    last_ = start;
  }
  // One cycle with the robot at truth; odometry follows the motion since the last step.
  // clutterEvery > 0: the beams of every clutterEvery-th run of three end 0.6 m ahead
  // on something the map does not hold (legs of people around the robot). Runs, not
  // single beams: every k-th beam would coincide with the laser model's subsampling
  // for some beam counts and clutter all or none of the beams it reads. reversedOdometry: the
  // odometry moves the other way round (it reports a reverse drive as forward).
  void step(const Pose& truth, bool teleported = false, int clutterEvery = 0,
            bool reversedOdometry = false) {
    if (reversedOdometry) {
      odometry_ = advance(odometry_, truth, last_);
    } else if (!teleported) {
      odometry_ = advance(odometry_, last_, truth);
    }
    last_ = truth;
    input_.setRobotPose(odometry_.x, odometry_.y, odometry_.heading);
    LaserScan scan = test_world::simulateScan(world_ != nullptr ? *world_ : map_, truth.x, truth.y,
                                              truth.heading, 181, 360.0);
    constexpr std::size_t kRun = 3;
    for (std::size_t i = 0; clutterEvery > 0 && i < scan.ranges.size(); ++i) {
      if ((i / kRun) % static_cast<std::size_t>(clutterEvery) == 0) scan.ranges[i] = 600.0;
    }
    input_.setLaserScan(scan);
    engine_->processCycle();
  }
  const SearchRecovery& recovery() const {
    return *dynamic_cast<const SearchRecovery*>(engine_->recovery());
  }
  PoseMm estimate() const { return engine_->estimatedPose(); }
  // What the engine and its parts said since the last call.
  std::string takeMessages() { return messages_.take(); }
  // The laser sees this world instead of the map (kept by the caller).
  void seeWorld(const FloatMap& world) { world_ = &world; }

 private:
  PoseMm odometryOf(const Pose& p) const {
    // Odometry frame: turned by 1 rad, shifted by (-3 m, 5 m).
    const double c = std::cos(1.0), s = std::sin(1.0);
    return PoseMm{c * p.x - s * p.y - 3000.0, s * p.x + c * p.y + 5000.0, p.heading + 1.0};
  }
  PoseMm advance(const PoseMm& odometry, const Pose& from, const Pose& to) const {
    if (!started_) {
      started_ = true;
      return odometryOf(from);
    }
    // The motion from -> to in the robot frame, applied to the running odometry.
    const double c = std::cos(from.heading), s = std::sin(from.heading);
    const double fx = c * (to.x - from.x) + s * (to.y - from.y);
    const double fy = -s * (to.x - from.x) + c * (to.y - from.y);
    const double oc = std::cos(odometry.heading), os = std::sin(odometry.heading);
    return PoseMm{odometry.x + oc * fx - os * fy, odometry.y + os * fx + oc * fy,
                  odometry.heading + (to.heading - from.heading)};
  }

  const FloatMap& map_;
  const FloatMap* world_ = nullptr;
  movo::test::MessageLog messages_;
  SLAMinput input_;
  std::unique_ptr<LocalizationEngine> engine_;
  mutable bool started_ = false;
  PoseMm odometry_;
  Pose last_;
};

double positionError(const PoseMm& e, const Pose& t) { return std::hypot(e.x - t.x, e.y - t.y); }

TEST(SearchRecovery, FindsTheRobotWithoutAStartPose) {
  const FloatMap map = floorMap();
  const std::vector<Pose> way =
      path({{1500, 1500, 0}, {7000, 1500, 0}, {7000, 6500, 0}, {3000, 6500, 0}});
  Replay replay(map, 300, false, way.front());
  int firstGood = -1;
  for (std::size_t i = 0; i < way.size(); ++i) {
    replay.step(way[i]);
    const bool good =
        positionError(replay.estimate(), way[i]) < 200.0 &&
        std::fabs(std::remainder(replay.estimate().heading - way[i].heading, 2 * kPi)) < 0.1;
    if (good && firstGood < 0) firstGood = static_cast<int>(i);
    if (!good) firstGood = -1;
  }
  const std::string messages = replay.takeMessages();
  ASSERT_GE(firstGood, 0) << "never settled on the true pose";
  EXPECT_LT(firstGood, 30);
  EXPECT_EQ(replay.recovery().status().state, LocalizationState::kTracking);
  EXPECT_GT(replay.recovery().status().quality, 0.9);
  EXPECT_LT(replay.recovery().status().covarianceXX, 200.0 * 200.0);
  EXPECT_NE(messages.find("No start pose: searched the map"), std::string::npos);
  // Found once, never lost.
  const std::size_t found = messages.find("Localization found");
  ASSERT_NE(found, std::string::npos);
  EXPECT_EQ(messages.find("Localization found", found + 1), std::string::npos);
  EXPECT_EQ(messages.find("Localization lost"), std::string::npos);
}

TEST(SearchRecovery, KidnapIsReportedOnceAndTheRobotFoundAgain) {
  const FloatMap map = floorMap();
  const std::vector<Pose> before = path({{1500, 1500, 0}, {6000, 1500, 0}});
  const std::vector<Pose> after =
      path({{9000, 6000, 0}, {9000, 1500, 0}, {11000, 1500, 0}, {11000, 6000, 0}});
  Replay replay(map, 300, true, before.front());
  for (const Pose& p : before) replay.step(p);
  EXPECT_EQ(replay.recovery().status().state, LocalizationState::kTracking);
  EXPECT_LT(positionError(replay.estimate(), before.back()), 200.0);
  std::vector<LocalizationState> states;
  for (std::size_t i = 0; i < after.size(); ++i) {
    replay.step(after[i], i == 0);
    if (states.empty() || states.back() != replay.recovery().status().state)
      states.push_back(replay.recovery().status().state);
  }
  const std::string messages = replay.takeMessages();
  const std::vector<LocalizationState> expected = {
      LocalizationState::kTracking, LocalizationState::kLost, LocalizationState::kSearching,
      LocalizationState::kTracking};
  EXPECT_EQ(states, expected);
  EXPECT_LT(positionError(replay.estimate(), after.back()), 200.0);
  const std::size_t lost = messages.find("Localization lost");
  ASSERT_NE(lost, std::string::npos);
  EXPECT_EQ(messages.find("Localization lost", lost + 1), std::string::npos);
  EXPECT_NE(messages.find("Localization found", lost), std::string::npos);
  EXPECT_GE(replay.recovery().status().searches, 1);
  // The new place had to stay better for several updates, and the move of the estimate
  // there is reported as a jump.
  EXPECT_NE(messages.find("in 2 updates in a row", lost), std::string::npos);
  EXPECT_NE(messages.find("Localization jumped", lost), std::string::npos);
  EXPECT_GE(replay.recovery().status().jumps, 1);
}

// The same kidnap with the map search beside the filter: the cycle that finds the
// filter lost only starts the search (state searching at once, no "lost" yet), the
// filter keeps cycling, and a later update applies the result and finds the robot.
TEST(SearchRecovery, SearchBesideTheFilterFindsTheKidnappedRobotInALaterUpdate) {
  const FloatMap map = floorMap();
  const std::vector<Pose> before = path({{1500, 1500, 0}, {6000, 1500, 0}});
  const std::vector<Pose> after =
      path({{9000, 6000, 0}, {9000, 1500, 0}, {11000, 1500, 0}, {11000, 6000, 0}});
  RobustParameters parameters;
  parameters.recoveryAsync = 1.0;
  Replay replay(map, 300, true, before.front(), parameters);
  for (const Pose& p : before) replay.step(p);
  int searchingFrom = -1;
  for (std::size_t i = 0; i < after.size(); ++i) {
    replay.step(after[i], i == 0);
    if (searchingFrom < 0 && replay.recovery().status().state == LocalizationState::kSearching) {
      searchingFrom = static_cast<int>(i);
      EXPECT_EQ(replay.takeMessages().find("Localization lost"), std::string::npos);
    }
    // The sensor's pace: the worker gets time between cycles.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string messages = replay.takeMessages();
  ASSERT_GE(searchingFrom, 0);
  EXPECT_NE(messages.find("searched beside the filter"), std::string::npos) << messages;
  EXPECT_NE(messages.find("Localization found"), std::string::npos) << messages;
  EXPECT_EQ(replay.recovery().status().state, LocalizationState::kTracking);
  EXPECT_LT(positionError(replay.estimate(), after.back()), 200.0);
}

// A search on a large map stops when cancelled (a deactivation, a new map) and gives
// nothing; one that runs to its end gives the same hypotheses as on the calling thread.
TEST(SearchWorker, CancelledSearchGivesNothingAFinishedOneTheSameHypotheses) {
  const FloatMap room = floorMap();
  const LikelihoodField field(room);
  const GlobalSearch search(field, 4);
  const std::vector<EndPointMm> points =
      scanEndPoints(test_world::simulateScan(room, 3000.0, 2000.0, 0.3, 181, 360.0), 2);
  GlobalSearchOptions options;
  options.hypotheses = 3;
  SearchWorker worker;
  worker.start(search, points, options);
  const std::optional<std::vector<PoseHypothesis>> finished = worker.take(true);
  ASSERT_TRUE(finished);
  const std::vector<PoseHypothesis> here = search.search(points, options);
  ASSERT_EQ(finished->size(), here.size());
  for (std::size_t i = 0; i < here.size(); ++i) {
    EXPECT_EQ((*finished)[i].cx, here[i].cx);
    EXPECT_EQ((*finished)[i].cy, here[i].cy);
    EXPECT_EQ((*finished)[i].headingIndex, here[i].headingIndex);
  }
  EXPECT_FALSE(worker.busy());

  // 4000 x 4000 cells of rooms: long enough that the cancel comes while it runs.
  FloatMap large;
  large.xScale = large.yScale = 0.1;
  large.width = large.height = 4000;
  large.cells.assign(static_cast<std::size_t>(large.width) * large.height, 0.0f);
  for (int cy = 0; cy < large.height; ++cy) {
    for (int cx = 0; cx < large.width; ++cx) {
      if (cx % 37 == 0 || cy % 41 == 0)
        large.cells[static_cast<std::size_t>(cy) * large.width + cx] = 1.0f;
    }
  }
  const LikelihoodField largeField(large);
  const GlobalSearch largeSearch(largeField, 8);
  // On one thread and on four (every thread of the search stops).
  for (int threads : {1, 4}) {
    options.threads = threads;
    worker.start(largeSearch, points, options);
    worker.cancel();
    EXPECT_FALSE(worker.busy());
    EXPECT_FALSE(worker.take(true));
    // Destroyed while running: the destructor cancels and waits.
    {
      SearchWorker running;
      running.start(largeSearch, points, options);
    }
  }
}

TEST(SearchRecovery, ClutterThatFitsNowhereIsNoReasonToJump) {
  const FloatMap map = floorMap();
  const std::vector<Pose> way = path({{1500, 1500, 0}, {7000, 1500, 0}, {7000, 6500, 0}});
  Replay replay(map, 200, true, way.front());
  double worstQuality = 1.0;
  for (std::size_t i = 0; i < way.size(); ++i) {
    replay.step(way[i], false, i > 20 ? 3 : 0);  // a third of the beams cluttered after step 20
    if (i > 30) worstQuality = std::min(worstQuality, replay.recovery().status().quality);
    EXPECT_EQ(replay.recovery().status().state, LocalizationState::kTracking) << "step " << i;
  }
  const std::string messages = replay.takeMessages();
  EXPECT_LT(worstQuality, 0.7);  // the figure saw the clutter ...
  EXPECT_EQ(messages.find("Localization lost"),
            std::string::npos);  // ... the search found no better place
  EXPECT_GE(replay.recovery().status().searches, 1);
  EXPECT_LT(positionError(replay.estimate(), way.back()), 200.0);
  EXPECT_EQ(replay.recovery().status().jumps, 0);
}

TEST(SearchRecovery, PlaceWhoseScansPassThroughWallsIsNoReasonToJump) {
  // A hall (x 0-10 m) and, beyond a wall and unknown ground, a closed 2 m x 2 m room at
  // x 12-14 m. In the
  // world three sides of such a room stand unmapped in the hall around the robot, open
  // towards the hall's far wall. Most of the scan then ends on walls at the room (a far
  // place that fits the end points clearly better), but there the beams through the
  // open side pass through the room's wall; at the track they only end short.
  std::vector<std::string> rows(80, std::string(160, '.'));
  auto box = [](std::vector<std::string>& r, int x0, int y0, int x1, int y1) {
    for (int y = y0; y <= y1; ++y)  // rows counted from the top
      for (int x = x0; x <= x1; ++x) r[y][x] = '#';
  };
  box(rows, 0, 0, 159, 0);
  box(rows, 0, 79, 159, 79);
  box(rows, 0, 0, 0, 79);
  box(rows, 159, 0, 159, 79);
  box(rows, 100, 0, 100, 79);
  for (int y = 1; y < 79; ++y)
    for (int x = 101; x < 159; ++x)
      rows[y][x] = (x > 120 && x < 140 && y > 30 && y < 50) ? '.' : '?';
  box(rows, 120, 30, 140, 30);  // the room: top, bottom, left and right walls
  box(rows, 120, 50, 140, 50);
  box(rows, 120, 30, 120, 50);
  box(rows, 140, 30, 140, 50);
  std::vector<std::string> worldRows = rows;
  box(worldRows, 40, 30, 60, 30);  // its three sides in the hall, open to +x
  box(worldRows, 40, 50, 60, 50);
  box(worldRows, 40, 30, 40, 50);
  const FloatMap map = test_world::mapFromRows(rows);
  const FloatMap world = test_world::mapFromRows(worldRows);
  const std::vector<Pose> way =
      path({{4600, 4000, 0}, {5400, 4000, 0}, {4600, 4000, 0}, {5400, 4000, 0}, {4600, 4000, 0}});
  Replay replay(map, 300, true, way.front());
  replay.seeWorld(world);
  for (std::size_t i = 0; i < way.size(); ++i) {
    replay.step(way[i]);
    EXPECT_EQ(replay.recovery().status().state, LocalizationState::kTracking) << "step " << i;
  }
  const std::string messages = replay.takeMessages();
  EXPECT_EQ(messages.find("Localization lost"), std::string::npos) << messages;
  EXPECT_NE(messages.find("Localization kept"), std::string::npos) << messages;
  EXPECT_GE(replay.recovery().status().rejectedJumps, 1);
  EXPECT_EQ(replay.recovery().status().jumps, 0);
  EXPECT_LT(positionError(replay.estimate(), way.back()), 200.0);
}

TEST(SearchRecovery, ReverseDriveReportedAsForwardIsCorrectedNearTheEstimate) {
  // Along the room, 2 m back with the odometry moving 2 m ahead, then on. No particle
  // takes the motion the other way round (motion_reverse_share 0), so only the search
  // near the estimate can bring the set back; without it the filter is lost.
  const FloatMap map = floorMap();
  const std::vector<Pose> ahead = path({{1500, 4000, 0}, {7000, 4000, 0}});
  const std::vector<Pose> back = path({{7000, 4000, 0}, {5000, 4000, 0}});
  const std::vector<Pose> on = path({{5000, 4000, 0}, {5000, 6500, 0}, {2000, 6500, 0}});
  for (const double radiusM : {3.0, 0.0}) {
    SCOPED_TRACE(testing::Message() << "recovery_local_radius " << radiusM);
    RobustParameters parameters;
    parameters.motion.reverseShare = 0.0;
    parameters.recoveryLocalRadiusM = radiusM;
    Replay replay(map, 200, true, ahead.front(), parameters);
    for (const Pose& p : ahead) replay.step(p);
    for (const Pose& p : back) replay.step(Pose{p.x, p.y, 0.0}, false, 0, true);
    double worstAfter = 0.0;  // from the 10th step on (the set settles)
    bool alwaysTracking = true;
    for (std::size_t i = 0; i < on.size(); ++i) {
      replay.step(on[i]);
      if (i >= 10) worstAfter = std::max(worstAfter, positionError(replay.estimate(), on[i]));
      alwaysTracking =
          alwaysTracking && replay.recovery().status().state == LocalizationState::kTracking;
    }
    const std::string messages = replay.takeMessages();
    if (radiusM > 0.0) {
      EXPECT_NE(messages.find("Localization corrected"), std::string::npos);
      EXPECT_EQ(messages.find("Localization lost"), std::string::npos);
      EXPECT_GE(replay.recovery().status().corrections, 1);
      EXPECT_TRUE(alwaysTracking);
      EXPECT_LT(worstAfter, 200.0);
    } else {
      // The fault this guards against.
      EXPECT_TRUE(!alwaysTracking || worstAfter > 1000.0);
      EXPECT_EQ(replay.recovery().status().corrections, 0);
    }
  }
}

TEST(LikelihoodFieldLaserModel, EvidenceWithAndWithoutTheConflictCountOnAnyThreadCount) {
  const FloatMap map = floorMap();
  const Pose truth{3000, 4000, 0.4};
  const LaserScan scan = test_world::simulateScan(map, truth.x, truth.y, truth.heading, 181, 360.0);
  // Candidate poses: the truth, shifted, turned, and far off in the side room.
  const std::vector<Pose> poses = {truth, {3300, 4000, 0.4}, {3000, 4000, 0.6}, {10000, 2000, 0.4}};
  auto likelihoods = [&](LaserModel& model, int threads, bool drawGrid = true) {
    GlobalMapStaging staging;
    staging.useInitialPose = true;
    std::optional<InitialParticleSet> set =
        placeParticles(staging, map, static_cast<int>(poses.size()));
    std::vector<Particle> particles = std::move(set->particles);
    for (std::size_t i = 0; i < poses.size(); ++i) {
      particles[i].appendPose(poses[i].x, poses[i].y, poses[i].heading);
      particles[i].appendPose(poses[i].x, poses[i].y, poses[i].heading);
    }
    ScanGrid grid;
    if (drawGrid) grid.setScan(scan, 30000.0);
    AllThreadsForAnyWork all;
    ParallelRunner runner(threads);
    std::vector<std::unique_ptr<ScanScratch>> scratch;
    for (int t = 0; t < threads; ++t) scratch.push_back(std::make_unique<ScanScratch>());
    BlockStore store;
    model.update(particles, LaserUpdateContext{grid, scan, runner, scratch, store});
    std::vector<double> out;
    for (const Particle& p : particles) out.push_back(p.laserLikelihood());
    return out;
  };
  ClassicLaserModel classic;
  const std::vector<double> conflict = likelihoods(classic, 1);
  LikelihoodFieldOptions withConflict;
  withConflict.beams = 60;
  withConflict.evidenceWeight = 0.2;
  withConflict.conflict = true;
  withConflict.unexplainedShare = 0.0;  // every beam: the plain product over the beams
  LikelihoodFieldLaserModel withoutMap(withConflict);
  EXPECT_EQ(likelihoods(withoutMap, 1), conflict);  // no map: the conflict count alone
  LikelihoodFieldLaserModel model(withConflict);
  EXPECT_TRUE(model.usesScanGrid());
  model.setMap(map);
  const std::vector<double> one = likelihoods(model, 1);
  EXPECT_EQ(likelihoods(model, 3), one);
  const int stride = (181 + 59) / 60;
  const std::vector<EndPointMm> points = scanEndPoints(scan, stride);
  for (std::size_t i = 0; i < poses.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "pose " << i);
    EXPECT_DOUBLE_EQ(one[i], conflict[i] * model.evidenceFactor(points, poses[i].x, poses[i].y,
                                                                poses[i].heading));
    if (i > 0) {
      EXPECT_LT(one[i], 0.1 * one[0]);
    }
  }
  // The evidence alone already separates the truth from a shift of 0.3 m.
  EXPECT_LT(model.evidenceFactor(points, 3300, 4000, 0.4),
            0.5 * model.evidenceFactor(points, 3000, 4000, 0.4));

  // Without the conflict count the likelihood is the evidence alone, and the scan grid
  // is not read (an empty grid gives the same).
  LikelihoodFieldOptions evidenceOnly = withConflict;
  evidenceOnly.conflict = false;
  LikelihoodFieldLaserModel fieldModel(evidenceOnly);
  EXPECT_FALSE(fieldModel.usesScanGrid());
  fieldModel.setMap(map);
  const std::vector<double> alone = likelihoods(fieldModel, 1, false);
  EXPECT_EQ(likelihoods(fieldModel, 3, true), alone);
  for (std::size_t i = 0; i < poses.size(); ++i) {
    EXPECT_EQ(alone[i],
              fieldModel.evidenceFactor(points, poses[i].x, poses[i].y, poses[i].heading));
  }

  // Conflicts counted only near the best evidence: the shifted and turned poses are
  // within exp(-16) of the truth's evidence here (about exp(-5) and exp(-13)), the side
  // room is not (about exp(-20)); it takes the smallest counted conflict factor, the
  // others keep theirs exactly.
  constexpr double kRange = 16.0;
  LikelihoodFieldOptions limited = withConflict;
  limited.conflictRange = kRange;
  LikelihoodFieldLaserModel limitedModel(limited);
  limitedModel.setMap(map);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const std::vector<double> near = likelihoods(limitedModel, threads);
    const double best = alone[0];
    double smallest = 1.0;
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_GE(alone[i], best * std::exp(-kRange)) << "pose " << i;
      EXPECT_EQ(near[i], one[i]) << "pose " << i;
      smallest = std::min(smallest, conflict[i]);
    }
    ASSERT_LT(alone[3], best * std::exp(-kRange));
    EXPECT_LT(smallest, 0.5);
    EXPECT_DOUBLE_EQ(near[3], smallest * alone[3]);
  }
}

// Beams that end on something the map lacks for most particles (people, furniture) are
// left out: each particle's factor is the product over the other beams alone.
TEST(LikelihoodFieldLaserModel, BeamsUnexplainedForMostParticlesAreLeftOut) {
  const FloatMap map = floorMap();
  const Pose truth{3000, 4000, 0.4};
  LaserScan scan = test_world::simulateScan(map, truth.x, truth.y, truth.heading, 181, 360.0);
  for (std::size_t i = 0; i < scan.ranges.size(); ++i) {
    if ((i / 3) % 3 == 0) scan.ranges[i] = 600.0;  // runs of legs 0.6 m ahead
  }
  const std::vector<Pose> poses = {truth, {3050, 4000, 0.4}, {3000, 4050, 0.4}, {3000, 4000, 0.42}};
  GlobalMapStaging staging;
  staging.useInitialPose = true;
  std::optional<InitialParticleSet> set = placeParticles(staging, map, 4);
  std::vector<Particle> particles = std::move(set->particles);
  for (std::size_t i = 0; i < poses.size(); ++i) {
    particles[i].appendPose(poses[i].x, poses[i].y, poses[i].heading);
    particles[i].appendPose(poses[i].x, poses[i].y, poses[i].heading);
  }
  LikelihoodFieldOptions options;
  options.conflict = false;
  options.unexplainedShare = 0.5;
  LikelihoodFieldLaserModel model(options);
  model.setMap(map);
  ScanGrid grid;
  AllThreadsForAnyWork all;
  ParallelRunner runner(2);
  std::vector<std::unique_ptr<ScanScratch>> scratch;
  for (int t = 0; t < 2; ++t) scratch.push_back(std::make_unique<ScanScratch>());
  BlockStore store;
  model.update(particles, LaserUpdateContext{grid, scan, runner, scratch, store});
  // The end points of the beams that met no leg, at the model's beam stride.
  const int stride = (181 + options.beams - 1) / options.beams;
  std::vector<EndPointMm> clean;
  const std::vector<EndPointMm> all_points = scanEndPoints(scan, stride);
  for (const EndPointMm& p : all_points)
    if (std::hypot(p.x, p.y) > 700.0) clean.push_back(p);
  ASSERT_LT(clean.size(), all_points.size());
  for (std::size_t i = 0; i < poses.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "pose " << i);
    EXPECT_DOUBLE_EQ(particles[i].laserLikelihood(),
                     model.evidenceFactor(clean, poses[i].x, poses[i].y, poses[i].heading));
  }
}

TEST(LikelihoodFieldLaserModel, EndPointsOnTheNearFacesDoNotPullThePoseIntoTheWalls) {
  // A 180-degree scan ahead whose end points lie on the near faces of the walls, 10 mm
  // in front of or behind them in turn (range noise). Moving the pose ahead puts the
  // points in front into the walls; with a distance measured from each point's own
  // position that gains almost nothing, so the true pose scores within a few per cent
  // of the best shift (a distance from the point's cell centre would score a point
  // 10 mm in front of a face as a whole cell off and favour the shifted poses several
  // times over). Moving back takes every point off its face and costs clearly.
  const FloatMap map = floorMap();
  LikelihoodFieldOptions options;
  options.evidenceWeight = 0.2;
  LikelihoodFieldLaserModel model(options);
  model.setMap(map);
  const LikelihoodField& field = *model.field();
  const Pose truth{4000, 3000, 0.0};
  std::vector<EndPointMm> points;
  for (int i = 0; i <= 90; ++i) {
    const double a = (-90.0 + 2.0 * i) * kPi / 180.0;
    double r = 0.0;  // 1 mm steps to the first wall cell: the face
    while (r < 20000.0 && !field.isOccupied(field.cellX(truth.x + r * std::cos(a)),
                                            field.cellY(truth.y + r * std::sin(a)))) {
      r += 1.0;
    }
    ASSERT_LT(r, 20000.0);
    r += i % 2 == 0 ? -10.0 : 10.0;
    points.push_back(EndPointMm{r * std::cos(a), r * std::sin(a)});
  }
  auto factorAt = [&](double shiftMm) {
    return model.evidenceFactor(points, truth.x + shiftMm, truth.y, truth.heading);
  };
  const double atTruth = factorAt(0.0);
  for (double shift : {10.0, 20.0, 40.0, 60.0}) {
    SCOPED_TRACE(testing::Message() << "shift " << shift << " mm ahead");
    EXPECT_GT(atTruth, 0.97 * factorAt(shift));
  }
  EXPECT_LT(factorAt(-60.0), 0.8 * atTruth);
}

TEST(LikelihoodFieldLaserModel, EvidenceIsTheProductOfTheBeamTermsForAnyOptions) {
  // The model reads each beam's log term from a table over the squared distance; against
  // the term computed from the field's distance, for poses at, near and far from the
  // truth (end points deep in free space, inside walls, off the map) and for options
  // that move the table's range (sigma), its floor (zHit 1: no floor, so the far end
  // point counts with its full distance) and the exponent.
  const FloatMap map = floorMap();
  const Pose truth{3000, 4000, 0.4};
  std::vector<EndPointMm> points =
      scanEndPoints(test_world::simulateScan(map, truth.x, truth.y, truth.heading, 181, 360.0), 3);
  points.push_back(EndPointMm{800.0, 0.0});  // clutter in the open, about 1.5 m from any wall
  const Pose poses[] = {
      truth, {3040, 3970, 0.42}, {3300, 4000, 0.4}, {6000, 2500, -1.0}, {11500, 7600, 2.0}};
  struct Options {
    double sigmaMm, zHit, weight;
  };
  for (const Options& o :
       {Options{150.0, 0.9, 0.2}, Options{50.0, 0.9, 0.2}, Options{400.0, 0.5, 1.0},
        Options{150.0, 1.0, 0.2}, Options{50.0, 1.0, 0.2}}) {
    LikelihoodFieldOptions options;
    options.hitSigmaMm = o.sigmaMm;
    options.zHit = o.zHit;
    options.evidenceWeight = o.weight;
    LikelihoodFieldLaserModel model(options);
    model.setMap(map);
    for (const Pose& pose : poses) {
      SCOPED_TRACE(testing::Message() << "sigma " << o.sigmaMm << " zHit " << o.zHit << " pose "
                                      << pose.x << "," << pose.y);
      const double c = std::cos(pose.heading), s = std::sin(pose.heading);
      double logSum = 0.0;
      for (const EndPointMm& p : points) {
        const double d =
            model.field()->wallDistanceAtMm(pose.x + c * p.x - s * p.y, pose.y + s * p.x + c * p.y);
        const double h = d < 0.0 ? 0.0 : std::exp(-d * d / (2.0 * o.sigmaMm * o.sigmaMm));
        logSum += std::log(std::max(o.zHit * h + 1.0 - o.zHit, 1e-300));
      }
      // Relative to the factor (which may underflow to 0 far off, as it should).
      const double expected = std::exp(o.weight * logSum);
      EXPECT_NEAR(model.evidenceFactor(points, pose.x, pose.y, pose.heading), expected,
                  1e-4 * expected);
    }
  }
}

TEST(SearchRecovery, ParticleSpreadAroundAPose) {
  // Four particles around (1000, 0) facing -pi / +pi: headings across the seam.
  const FloatMap map = test_world::mapFromRows({"....", "...."});
  GlobalMapStaging staging;
  staging.useInitialPose = true;
  std::optional<InitialParticleSet> set = placeParticles(staging, map, 4);
  std::vector<Particle>& particles = set->particles;
  const Pose poses[] = {
      {1100, 0, kPi - 0.1}, {900, 0, -kPi + 0.1}, {1000, 100, kPi - 0.1}, {5000, -100, -kPi + 0.1}};
  for (int i = 0; i < 4; ++i) particles[i].appendPose(poses[i].x, poses[i].y, poses[i].heading);
  particles[3].setWeight(0.0);  // the far one carries no weight
  RecoveryStatus status;
  particleSpread(particles, PoseMm{1000, 0, kPi}, 500.0, 0.5, status);
  EXPECT_NEAR(status.covarianceXX, (100.0 * 100.0 + 100.0 * 100.0) / 3.0, 1e-6);
  EXPECT_NEAR(status.covarianceYY, 100.0 * 100.0 / 3.0, 1e-6);
  EXPECT_NEAR(status.covarianceXY, 0.0, 1e-6);
  EXPECT_NEAR(status.varianceHeading, 0.01, 1e-9);
  EXPECT_DOUBLE_EQ(status.clusterShare, 0.75);
}

}  // namespace
