// The likelihood field and the global pose search: distances and scores on a drawn
// map, and the branch and bound against scoring every pose of the same grid.
#include "engine/global_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "engine/likelihood_field.h"
#include "engine/parallel_runner.h"
#include "input/angles.h"
#include "tests/support/test_world.h"

using movo::engine::EndPointMm;
using movo::engine::FloatMap;
using movo::engine::GlobalSearch;
using movo::engine::GlobalSearchOptions;
using movo::engine::GlobalSearchStatistics;
using movo::engine::LikelihoodField;
using movo::engine::ParallelRunner;
using movo::engine::PoseHypothesis;
using movo::engine::scanEndPoints;
using movo::engine::scanFitAt;
using movo::engine::ScanFitFigures;

namespace {

FloatMap searchMap();

TEST(LikelihoodField, DistancesAndScoresPerCellKind) {
  // Row 0 is the top (cy = 3); the wall is cell (1, 2).
  const FloatMap map = test_world::mapFromRows({
      "?.....",
      ".#...o",
      "......",
      "......",
  });
  const LikelihoodField field(map, 100.0);
  struct Case {
    long cx, cy;
    double distanceMm;
    float hit;
    bool free;
  };
  const float two = static_cast<float>(std::exp(-4.0 / 2.0));  // two cells away, sigma one cell
  const Case cases[] = {
      {1, 2, 0.0, 1.0f, false},                                  // the wall itself
      {3, 2, 200.0, two, true},                                  // two cells along x
      {1, 0, 200.0, two, true},                                  // two cells along y
      {0, 3, std::sqrt(2.0) * 100.0, 0.0f, false},               // unknown: distance, no score
      {5, 2, 400.0, static_cast<float>(std::exp(-8.0)), false},  // grey ground: known, not free
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cell " << c.cx << "," << c.cy);
    EXPECT_NEAR(field.distanceMm(c.cx, c.cy), c.distanceMm, 1e-3);
    EXPECT_NEAR(field.hitScore(c.cx, c.cy), c.hit, 1e-6);
    EXPECT_EQ(field.isFree(c.cx, c.cy), c.free);
  }
  EXPECT_EQ(field.hitScore(-1, 0), 0.0f);
  EXPECT_EQ(field.hitScore(6, 0), 0.0f);
  EXPECT_GT(field.distanceMm(0, 4), 1e9);
  EXPECT_EQ(field.freeCellCount(), 21);
  // Positions in mm: cell (1, 2) spans [100, 200) x [200, 300).
  EXPECT_EQ(field.hitScoreAtMm(199.9, 200.0), 1.0f);
  EXPECT_LT(field.hitScoreAtMm(200.0, 200.0), 1.0f);
}

TEST(LikelihoodField, DistanceFromTheEndPointToTheNearestWallSquare) {
  // Row 0 is the top (cy = 4). The wall cells (2, 2) and (3, 2) form the square
  // [200, 400) x [200, 300) mm; the thick wall x 8..10, y 1..3 covers [800, 1100) x
  // [100, 400), its middle cell (9, 2) has no free neighbour; cell (0, 4) is unknown.
  const FloatMap map = test_world::mapFromRows({
      "?...........",
      "........###.",
      "..##....###.",
      "........###.",
      "............",
  });
  const LikelihoodField field(map, 100.0, true);
  struct Case {
    double x, y;
    double distanceMm;  // -1: no evidence
  };
  const Case cases[] = {
      {250.0, 250.0, 0.0},   // inside
      {200.0, 250.0, 0.0},   // on the left face
      {400.0, 250.0, 0.0},   // on the right face, which is in the free cell (4, 2)
      {300.0, 300.0, 0.0},   // on the top face
      {430.0, 250.0, 30.0},  // in front of the right face
      {170.0, 250.0, 30.0},  // in front of the left face
      {300.0, 340.0, 40.0},  // above the top face
      {330.0, 180.0, 20.0},  // below the bottom face
      {430.0, 340.0, 50.0},  // beyond the corner (400, 300)
      {150.0, 150.0, std::hypot(50.0, 50.0)},   // beyond the corner (200, 200)
      {560.0, 60.0, std::hypot(160.0, 140.0)},  // between the walls, nearer the thin one
      {780.0, 260.0, 20.0},                     // in front of the thick wall
      {850.0, 250.0, 0.0},                      // in its surface cell
      {900.0, 250.0, 0.0},                      // on the inner face of that cell
      {905.0, 250.0, 5.0},                      // just inside the middle cell: off the surface
      {950.0, 250.0, 50.0},                     // the middle of the thick wall
      {50.0, 450.0, -1.0},                      // unknown ground
      {-10.0, 250.0, -1.0},                     // outside the map
      {250.0, 500.0, -1.0},
      {std::nan(""), 250.0, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "at " << c.x << "," << c.y);
    EXPECT_NEAR(field.wallDistanceAtMm(c.x, c.y), c.distanceMm, 1e-9);
    const double hit =
        c.distanceMm < 0.0 ? 0.0 : std::exp(-c.distanceMm * c.distanceMm / (2.0 * 100.0 * 100.0));
    EXPECT_NEAR(field.hitScoreNearMm(c.x, c.y), hit, 1e-12);
  }
  // A map without walls gives no evidence anywhere, nor a field built without the tables.
  EXPECT_EQ(LikelihoodField(test_world::mapFromRows({"...", "..."}), 100.0, true)
                .wallDistanceAtMm(150.0, 150.0),
            -1.0);
  EXPECT_EQ(LikelihoodField(map, 100.0).wallDistanceAtMm(250.0, 250.0), -1.0);
}

TEST(LikelihoodField, WallSquareDistanceEqualsTheSmallestOverAllSurfaceSquaresNearWalls) {
  // On a floor with pillars, an alcove and unknown ground: at random positions the
  // lookup against every surface wall square of the map. It never measures less than
  // the truth (it measures to a real surface square), it is exact within a cell of a
  // wall, where most end points land and the score changes fastest, and off by less
  // than half a cell farther away (where a tie between wall centres picked another).
  const FloatMap map = searchMap();
  const LikelihoodField field(map, 150.0, true);
  std::mt19937 random(3);
  std::uniform_real_distribution<double> ux(0.0, map.width * 100.0), uy(0.0, map.height * 100.0);
  int near = 0;
  for (int i = 0; i < 20000; ++i) {
    const double x = ux(random), y = uy(random);
    const double d = field.wallDistanceAtMm(x, y);
    const long cx = field.cellX(x), cy = field.cellY(y);
    if (!field.isKnown(cx, cy)) {
      EXPECT_EQ(d, -1.0);
      continue;
    }
    double truth2 = std::numeric_limits<double>::infinity();
    for (int wy = 0; wy < map.height; ++wy) {
      for (int wx = 0; wx < map.width; ++wx) {
        if (!field.isWallSurface(wx, wy)) continue;
        const double gx = std::max({0.0, wx * 100.0 - x, x - (wx + 1) * 100.0});
        const double gy = std::max({0.0, wy * 100.0 - y, y - (wy + 1) * 100.0});
        truth2 = std::min(truth2, gx * gx + gy * gy);
      }
    }
    const double truth = std::sqrt(truth2);
    ASSERT_GE(d, truth - 1e-9) << "at " << x << "," << y;
    ASSERT_LT(d, truth + 50.0) << "at " << x << "," << y;
    if (truth <= 100.0) {
      ++near;
      ASSERT_NEAR(d, truth, 1e-9) << "at " << x << "," << y;
    }
  }
  EXPECT_GT(near, 2000);
}

TEST(LikelihoodField, GroundFarFromWallsIsSharedAndScoresAsTheExactDistances) {
  // A 300 x 260-cell map (several bands of tiles): a room near the bottom, a thick
  // block and a single wall cell near the top, in a sea of free, grey or unknown
  // ground. Within the field's reach every distance is the exact one (centre to
  // centre, to the nearest wall cell); beyond it the tiles share their cells, read as
  // far, and score 0 as the exact distance does.
  const char seas[] = {'.', 'o', '?'};
  for (const char sea : seas) {
    SCOPED_TRACE(testing::Message() << "ground '" << sea << "'");
    std::vector<std::string> rows(260, std::string(300, sea));
    auto wall = [&](int x, int y) {
      rows[static_cast<std::size_t>(259 - y)][static_cast<std::size_t>(x)] = '#';
    };
    for (int x = 40; x <= 90; ++x) wall(x, 30), wall(x, 70);
    for (int y = 30; y <= 70; ++y) wall(40, y), wall(90, y);
    for (int x = 41; x < 90; ++x)
      for (int y = 31; y < 70; ++y)
        rows[static_cast<std::size_t>(259 - y)][static_cast<std::size_t>(x)] = '.';
    for (int x = 200; x < 210; ++x)
      for (int y = 150; y < 160; ++y) wall(x, y);
    wall(270, 255);
    const FloatMap map = test_world::mapFromRows(rows);
    const LikelihoodField field(map, 150.0, true);
    std::vector<std::pair<int, int>> walls;
    for (int y = 0; y < map.height; ++y)
      for (int x = 0; x < map.width; ++x)
        if (field.isOccupied(x, y)) walls.emplace_back(x, y);
    const double reachMm = LikelihoodField::kMinReachCells * 100.0;
    int far = 0;
    for (int y = 0; y < map.height; ++y) {
      for (int x = 0; x < map.width; ++x) {
        long best = std::numeric_limits<long>::max();
        for (const auto& w : walls) {
          best =
              std::min<long>(best, (w.first - x) * (w.first - x) + (w.second - y) * (w.second - y));
        }
        // As the field scores: the square root in float, a spread of 1.5 cells.
        const float cells = std::sqrt(static_cast<float>(best));
        const double truth = cells * 100.0;
        const float hit = sea == '?' && !field.isKnown(x, y)
                              ? 0.0f
                              : static_cast<float>(std::exp(-cells * cells / (2.0 * 1.5 * 1.5)));
        ASSERT_EQ(field.hitScore(x, y), hit) << x << "," << y;
        if (truth < reachMm) {
          ASSERT_EQ(field.distanceMm(x, y), truth) << x << "," << y;
        } else {
          ASSERT_GE(field.distanceMm(x, y), reachMm) << x << "," << y;
          ++far;
        }
        const double at = field.wallDistanceAtMm(x * 100.0 + 50.0, y * 100.0 + 50.0);
        if (truth >= reachMm + 100.0 && field.isKnown(x, y)) {
          ASSERT_GE(at, reachMm) << x << "," << y;
        }
      }
    }
    EXPECT_GT(far, 30000);
    // The tiles within the reach of a wall keep cells; the rest (more than half) do not.
    EXPECT_LT(field.tilesWithOwnCells() * 2, field.tileCount());
    EXPECT_GT(field.tilesWithOwnCells(), 0u);
  }
}

TEST(LikelihoodField, MapWithoutWallsOrCells) {
  const LikelihoodField open(test_world::mapFromRows({"...", "..."}));
  EXPECT_EQ(open.hitScore(1, 1), 0.0f);
  EXPECT_GT(open.distanceMm(1, 1), 1e9);
  const LikelihoodField none{FloatMap{}};
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.hitScore(0, 0), 0.0f);
  EXPECT_FALSE(none.isFree(0, 0));
}

TEST(LikelihoodField, EndPointsOfValidBeamsAndTheirFit) {
  LaserScan scan;
  scan.startAngle = -90.0;
  scan.endAngle = 90.0;
  scan.count = 4;  // beams at -90, -45, 0, 45 degrees
  scan.ranges = {1000.0, 100.0, 2000.0, 30001.0};
  const std::vector<EndPointMm> all = scanEndPoints(scan);
  ASSERT_EQ(all.size(), 2u);  // 100 mm and beyond 30 m are not end points
  EXPECT_NEAR(all[0].x, 0.0, 1e-9);
  EXPECT_NEAR(all[0].y, -1000.0, 1e-9);
  EXPECT_NEAR(all[1].x, 2000.0, 1e-9);
  EXPECT_EQ(scanEndPoints(scan, 2).size(), 2u);  // beams 0 and 2
  EXPECT_EQ(scanEndPoints(scan, 3).size(), 1u);  // beams 0 and 3

  // A room: a scan simulated at a pose fits there and not when turned by 90 degrees.
  const FloatMap map = test_world::roomMap(60, 40);
  const LikelihoodField field(map);
  const PoseMm pose{2000.0, 1500.0, 0.3};
  const std::vector<EndPointMm> points =
      scanEndPoints(test_world::simulateScan(map, pose.x, pose.y, pose.heading));
  const ScanFitFigures there = scanFitAt(field, points, pose);
  EXPECT_GT(there.nearShare, 0.99);
  EXPECT_GT(there.meanHit, 0.9);
  const ScanFitFigures turned =
      scanFitAt(field, points, PoseMm{pose.x, pose.y, pose.heading + kPi / 2});
  EXPECT_LT(turned.nearShare, 0.5);
}

// An asymmetric floor: a room with pillars, an alcove and a corridor stub, plus
// unknown ground outside.
FloatMap searchMap() {
  std::vector<std::string> rows(40, std::string(56, '?'));
  for (int y = 2; y < 36; ++y)
    for (int x = 2; x < 50; ++x) rows[y][x] = (y == 2 || y == 35 || x == 2 || x == 49) ? '#' : '.';
  for (int y = 10; y < 14; ++y)
    for (int x = 12; x < 15; ++x) rows[y][x] = '#';
  for (int y = 24; y < 26; ++y)
    for (int x = 30; x < 38; ++x) rows[y][x] = '#';
  for (int x = 40; x < 49; ++x) rows[16][x] = '#';
  for (int y = 16; y < 22; ++y) rows[y][49] = '.';  // a gap in the right wall ...
  for (int y = 15; y < 23; ++y)
    for (int x = 50; x < 55; ++x)
      rows[y][x] = (y == 15 || y == 22 || x == 54) ? '#' : '.';  // ... into an alcove
  return test_world::mapFromRows(rows);
}

// The pruned search must give the same pose and the same score as scoring every pose.
void expectSameHypothesis(const PoseHypothesis& fast, const PoseHypothesis& all, std::size_t i) {
  EXPECT_EQ(fast.cx, all.cx) << "hypothesis " << i;
  EXPECT_EQ(fast.cy, all.cy) << "hypothesis " << i;
  EXPECT_EQ(fast.headingIndex, all.headingIndex) << "hypothesis " << i;
  EXPECT_EQ(fast.score, all.score) << "hypothesis " << i;
}

TEST(GlobalSearch, BranchAndBoundEqualsScoringEveryPose) {
  const FloatMap map = searchMap();
  const LikelihoodField field(map);
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 30.0);
  struct Case {
    PoseMm truth;
    int levels;
    int headings;
    int hypotheses;
    double minScore;
    bool noisy;
    double scoreRange = HUGE_VAL;
    std::size_t enumerationBytes = std::size_t{64} << 20;
  };
  const Case cases[] = {
      {{2050.0, 1550.0, 0.0}, 4, 72, 1, 0.0, false},  // on the grid
      {{1810.0, 2830.0, 2.2}, 3, 60, 3, 0.0, true},   // off the grid, noisy ranges
      {{4020.0, 800.0, -2.9}, 5, 90, 4, 0.2, true},   // deeper tree, minimum score
      {{3300.0, 3000.0, 1.0}, 0, 36, 2, 0.0, false},  // no pooling at all
      {{5200.0, 1900.0, -1.5}, 6, 45, 3, 0.0, true},  // in the alcove; root block covers the map
      // Only poses near the best, and an enumeration that runs out of room half way
      // (a queue of about 50 blocks).
      {{1810.0, 2830.0, 2.2}, 3, 60, 6, 0.0, true, 0.15},
      {{4020.0, 800.0, -2.9}, 5, 90, 4, 0.2, true, HUGE_VAL, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "truth " << c.truth.x << "," << c.truth.y << " levels " << c.levels);
    LaserScan scan =
        test_world::simulateScan(map, c.truth.x, c.truth.y, c.truth.heading, 181, 270.0);
    if (c.noisy) {
      for (double& r : scan.ranges) {
        if (r > 0.0) r += noise(random);
      }
    }
    const std::vector<EndPointMm> points = scanEndPoints(scan, 2);
    ASSERT_GT(points.size(), 40u);
    const GlobalSearch search(field, c.levels, 8000.0);
    GlobalSearchOptions options;
    options.headingCount = c.headings;
    options.hypotheses = c.hypotheses;
    options.minScore = c.minScore;
    options.scoreRange = c.scoreRange;
    options.enumerationBytes = c.enumerationBytes;
    const std::vector<PoseHypothesis> all = search.searchExhaustive(points, options);
    ASSERT_FALSE(all.empty());
    GlobalSearchStatistics statistics;
    // One thread, and three that share every batch of blocks however small.
    ParallelRunner::setWorkPerThread(0.0);
    options.threadedRoots = 0;
    for (int threads : {3, 1}) {
      options.threads = threads;
      const std::vector<PoseHypothesis> fast = search.search(points, options, &statistics);
      ASSERT_EQ(fast.size(), all.size()) << threads << " threads";
      for (std::size_t i = 0; i < all.size(); ++i) expectSameHypothesis(fast[i], all[i], i);
    }
    ParallelRunner::setWorkPerThread(-1.0);
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_DOUBLE_EQ(
          search.scoreAt(points, all[i].cx, all[i].cy, all[i].headingIndex, c.headings),
          all[i].score);
      if (i > 0) {
        EXPECT_LE(all[i].score, all[i - 1].score);
      }
    }
    // The best pose is the true one, to a cell and a heading step.
    EXPECT_LT(std::hypot(all[0].xMm - c.truth.x, all[0].yMm - c.truth.y), 150.0);
    EXPECT_LT(std::fabs(std::remainder(all[0].headingRad - c.truth.heading, 2 * kPi)),
              2 * kPi / c.headings);
    // Hypotheses keep their distance from each other.
    for (std::size_t i = 0; i < all.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        const bool near =
            std::hypot(all[i].xMm - all[j].xMm, all[i].yMm - all[j].yMm) < options.separationMm;
        const bool turned = std::fabs(std::remainder(all[i].headingRad - all[j].headingRad,
                                                     2 * kPi)) >= options.separationRad;
        EXPECT_TRUE(!near || turned);
      }
    }
    // The bound prunes: far fewer poses scored than the grid has.
    if (c.levels >= 3) {
      EXPECT_LT(statistics.leaves * 10, field.freeCellCount() * c.headings * c.hypotheses);
    }
  }
}

TEST(GlobalSearch, WindowHoldsEveryAnswerAndEqualsScoringItsPoses) {
  const FloatMap map = searchMap();
  const LikelihoodField field(map);
  const PoseMm truth{2050.0, 1550.0, 0.4};
  const std::vector<EndPointMm> points =
      scanEndPoints(test_world::simulateScan(map, truth.x, truth.y, truth.heading, 181, 270.0), 2);
  const GlobalSearch search(field, 4, 8000.0);
  const int headings = 72;
  struct Case {
    double x, y, radius, heading, range;  // mm, rad
    bool holdsTruth;
  };
  const Case cases[] = {
      {2500.0, 1200.0, 800.0, 0.0, 1.0, true},     // the truth inside, off the window's centre
      {2100.0, 1500.0, 150.0, 0.4, 0.1, true},     // a few cells and headings
      {4000.0, 3000.0, 700.0, 0.4, 0.3, false},    // another part of the room: its own best only
      {2050.0, 1550.0, 1000.0, -2.0, 0.5, false},  // the right place at the wrong headings
  };
  GlobalSearchOptions whole;
  whole.headingCount = headings;
  const double bestAnywhere = search.search(points, whole).front().score;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "window at " << c.x << "," << c.y << " heading " << c.heading);
    GlobalSearchOptions options = whole;
    options.hypotheses = 3;
    options.window = true;
    options.windowXMm = c.x;
    options.windowYMm = c.y;
    options.windowRadiusMm = c.radius;
    options.windowHeadingRad = c.heading;
    options.windowHeadingRangeRad = c.range;
    const std::vector<PoseHypothesis> fast = search.search(points, options);
    const std::vector<PoseHypothesis> all = search.searchExhaustive(points, options);
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(fast.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      expectSameHypothesis(fast[i], all[i], i);
      EXPECT_LE(std::fabs(all[i].xMm - c.x), c.radius);
      EXPECT_LE(std::fabs(all[i].yMm - c.y), c.radius);
      EXPECT_LE(std::fabs(std::remainder(all[i].headingRad - c.heading, 2 * kPi)), c.range + 1e-9);
    }
    if (c.holdsTruth) {
      EXPECT_LT(std::hypot(all[0].xMm - truth.x, all[0].yMm - truth.y), 150.0);
      EXPECT_EQ(all[0].score, bestAnywhere);
    } else {
      EXPECT_LT(all[0].score, bestAnywhere - 0.1);
    }
  }
  // A window off the map, or without headings, holds nothing.
  GlobalSearchOptions off = whole;
  off.window = true;
  off.windowXMm = -3000.0;
  off.windowRadiusMm = 1000.0;
  EXPECT_TRUE(search.search(points, off).empty());
  off.windowXMm = truth.x;
  off.windowYMm = truth.y;
  off.windowHeadingRangeRad = -1.0;
  EXPECT_TRUE(search.search(points, off).empty());
}

TEST(GlobalSearch, NothingToFind) {
  const FloatMap map = searchMap();
  const LikelihoodField field(map);
  const GlobalSearch search(field, 4, 8000.0);
  GlobalSearchOptions options;
  EXPECT_TRUE(search.search({}, options).empty());
  // A minimum nobody attains.
  options.minScore = 1.01;
  const std::vector<EndPointMm> points =
      scanEndPoints(test_world::simulateScan(map, 2000.0, 2000.0, 0.0, 91, 180.0));
  EXPECT_TRUE(search.search(points, options).empty());
  // A map without free cells.
  const LikelihoodField walls(test_world::mapFromRows({"###", "###"}));
  EXPECT_TRUE(GlobalSearch(walls, 2, 1000.0).search(points, GlobalSearchOptions{}).empty());
}

}  // namespace
