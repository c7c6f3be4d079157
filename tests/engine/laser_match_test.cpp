// The particle side of the laser matching: pose, comparison window with claims,
// likelihood factor and own-cell rule, checked on hand-made maps and scans and
// against a literal step-by-step version of the whole matching.
#include <cmath>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/block_store.h"
#include "engine/initial_particles.h"
#include "engine/particle.h"
#include "engine/scan_grid.h"
#include "engine/scan_matcher.h"
#include "tests/support/test_world.h"

using movo::engine::BlockStore;
using movo::engine::FloatMap;
using movo::engine::GlobalMapStaging;
using movo::engine::InitialParticleSet;
using movo::engine::Particle;
using movo::engine::PathPose;
using movo::engine::placeParticles;
using movo::engine::ReducedScan;
using movo::engine::ScanGrid;
using movo::engine::ScanMatcher;

namespace {

using test_world::roomMap;
using test_world::simulateScan;

InitialParticleSet setAt(const FloatMap& map, int n, double xM, double yM, double heading) {
  GlobalMapStaging staging;
  staging.useInitialPose = true;
  staging.initialPoseX = xM;
  staging.initialPoseY = yM;
  staging.initialPoseHeading = heading;
  std::ostringstream ignored;
  auto set = placeParticles(staging, map, n, ignored);
  EXPECT_TRUE(set);
  return std::move(*set);
}

// Laser likelihood of one scan for a particle standing at (x, y, heading) mm/rad.
double likelihoodAt(const FloatMap& map, const ScanGrid& grid, double x, double y, double heading) {
  InitialParticleSet set = setAt(map, 1, 0.0, 0.0, 0.0);
  Particle& p = set.particles[0];  // at (0, 0, 0)
  p.appendPose(x, y, heading);
  BlockStore store;
  ScanMatcher matcher;
  ReducedScan reduced;
  // The motion from the pose before the last (the origin) to the scan pose.
  p.matchScan(grid, x, y, heading, 0.0, 3.0, store, matcher, reduced);
  return p.laserLikelihood();
}

TEST(LaserMatch, TruePoseScoresClearlyAboveOffsetPoses) {
  const FloatMap map = roomMap(60, 40);  // 6 m x 4 m room with pillars
  const double x = 2300.0, y = 1700.0, heading = 0.4;
  ScanGrid grid;
  grid.setScan(simulateScan(map, x, y, heading), 30000.0);
  const double truth = likelihoodAt(map, grid, x, y, heading);
  EXPECT_GT(truth, 0.6);
  // Offsets of 0.5 m along world x and y. The model counts free scan cells on occupied
  // map cells, so a pose moved back, away from the walls in view (-x here), is
  // penalised least; it still scores below the truth.
  struct Offset {
    double dx, dy, atMost;  // at most this share of the true pose's likelihood
  };
  for (const Offset& off : {Offset{500.0, 0.0, 0.5}, Offset{0.0, 500.0, 0.5},
                            Offset{0.0, -500.0, 0.5}, Offset{-500.0, 0.0, 0.8}}) {
    const double shifted = likelihoodAt(map, grid, x + off.dx, y + off.dy, heading);
    EXPECT_LT(shifted, off.atMost * truth)
        << off.dx << "," << off.dy << ": " << shifted << " vs " << truth;
  }
  EXPECT_LT(likelihoodAt(map, grid, x, y, heading + 0.5), 0.5 * truth);
}

struct OwnCellCase {
  const char* name;
  char ownCell;   // map character under the particle
  double factor;  // own-cell factor on top of the matching factor
};

class OwnCellRule : public testing::TestWithParam<OwnCellCase> {};

TEST_P(OwnCellRule, ScalesOrZeroesTheLikelihood) {
  std::vector<std::string> rows(20, std::string(30, '.'));
  for (auto& r : rows) r.front() = r.back() = '#';
  rows.front() = rows.back() = std::string(30, '#');
  const FloatMap freeMap = test_world::mapFromRows(rows);
  rows[10][15] = GetParam().ownCell;  // map cell (15, 9)
  const FloatMap map = test_world::mapFromRows(rows);
  ScanGrid grid;
  grid.setScan(simulateScan(freeMap, 1550.0, 950.0, 0.0), 30000.0);
  const double base = likelihoodAt(freeMap, grid, 1550.0, 950.0, 0.0);
  ASSERT_GT(base, 0.0);
  EXPECT_EQ(likelihoodAt(map, grid, 1550.0, 950.0, 0.0), base * GetParam().factor);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnCellRule,
    testing::Values(OwnCellCase{"free", '.', 1.0}, OwnCellCase{"doubtful_0_35", 'o', 0.1},
                    OwnCellCase{"occupied", '#', 0.0}, OwnCellCase{"unknown", '?', 0.0}),
    [](const testing::TestParamInfo<OwnCellCase>& info) { return std::string(info.param.name); });

TEST(LaserMatch, ScanWithoutInformationHalvesAndClaimsNothing) {
  const FloatMap map = roomMap(30, 30);
  InitialParticleSet set = setAt(map, 2, 1.0, 1.0, 0.0);
  Particle& p = set.particles[0];
  p.appendPose(1000.0, 1000.0, 0.0);
  p.resetClaimMarks();
  LaserScan shortBeams;
  shortBeams.startAngle = -90;
  shortBeams.endAngle = 90;
  shortBeams.count = 3;
  shortBeams.ranges = {50.0, 100.0, -1.0};
  ScanGrid grid;
  grid.setScan(shortBeams, 30000.0);
  BlockStore store;
  ScanMatcher matcher;
  ReducedScan reduced;
  p.matchScan(grid, 0.0, 0.0, 0.0, 0.0, 3.0, store, matcher, reduced);
  EXPECT_EQ(p.laserLikelihood(), 0.5);
  EXPECT_EQ(store.listedBlockCount(), 0);
}

TEST(LaserMatch, FactorIsExpOfConflictShareOnOccupiedCells) {
  // Particle at (1 m, 1 m) facing +x in a 4 m room: the wall at map column 39 lies
  // 2.9..3.0 m ahead, scan cells ix 208..209. A strip of scan cells there reads as
  // hits (no conflict, factor exp(0)) or as free (every occupied cell a conflict).
  const FloatMap map = roomMap(40, 40);
  for (const auto& c : {std::pair<double, double>{1.0, 1.0}, {0.0, std::exp(-3.0)}}) {
    ScanGrid grid;
    for (int ix = 208; ix <= 209; ++ix)
      for (int iy = 140; iy <= 161; ++iy) grid.setCell(ix, iy, c.first);
    EXPECT_EQ(likelihoodAt(map, grid, 1000.0, 1000.0, 0.0), c.second) << c.first;
  }
}

// ---- the whole matching written literally, claims interleaved with the comparison ----
void literalMatchScan(Particle& p, const ScanGrid& grid, double dx, double dy, double dh,
                      double ref, double sharpness, BlockStore& store, ScanMatcher& matcher) {
  const PathPose& prev = p.pathPose(p.pathCount() - 2);
  const double d = ref - prev.heading;
  const double x = prev.x + dx * std::cos(d) + dy * std::sin(d);
  const double y = prev.y - dx * std::sin(d) + dy * std::cos(d);
  const double theta = prev.heading + dh;
  const double X = x / 100, Y = y / 100;
  ReducedScan r;
  matcher.reduceReference(grid, theta, r);
  int occupied = 0, conflicts = 0;
  for (int a = (r.minU - 150) / 2; a < (r.maxU - 150) / 2; ++a) {
    for (int b = (r.minV - 150) / 2; b < (r.maxV - 150) / 2; ++b) {
      const int gx = static_cast<int>(X + a + 1275 + 0.5);
      const int gy = static_cast<int>(Y + b + 1275 + 0.5);
      if (gx < 0 || gx > 2499 || gy < 0 || gy > 2499) continue;
      p.claimBlock(gx / 50, gy / 50, store);
      const double m = p.block(gx / 50, gy / 50)->cell(gx % 50, gy % 50);
      if (m < 0) continue;
      const double s = r.cells[static_cast<std::size_t>((75 + a) * 150 + 75 + b)];
      if (s < 0) continue;
      if (0.49 < s && s < 0.51) continue;
      if (m >= 0.8) {
        occupied += 1;
        if (s < 0.3) conflicts += 1;
      }
    }
  }
  if (occupied > 0) {
    p.setLaserLikelihood(p.laserLikelihood() * std::exp(-sharpness * conflicts / occupied));
  } else {
    p.setLaserLikelihood(p.laserLikelihood() * 0.5);
  }
  const double v = p.mapValueAt(0, 0);
  if (v < 0 || v >= 0.5) {
    p.setLaserLikelihood(0.0);
  } else if (v >= 0.3) {
    p.setLaserLikelihood(p.laserLikelihood() * 0.1);
  }
  p.resetClaimMarks();
}

TEST(LaserMatch, MatchScanEqualsTheLiteralStepsIncludingClaims) {
  const FloatMap map = roomMap(80, 60);
  InitialParticleSet fastSet = setAt(map, 3, 2.0, 2.0, 0.0);
  InitialParticleSet literalSet = setAt(map, 3, 2.0, 2.0, 0.0);
  BlockStore fastStore, literalStore;
  ScanMatcher fastMatcher, literalMatcher;
  ReducedScan reduced;
  const double poses[][3] = {
      {2000, 2000, 0.0}, {2600, 2100, 0.7}, {5200, 3900, -2.5}, {4000, 1500, 3.1}};
  int step = 0;
  for (const auto& pose : poses) {
    ScanGrid grid;
    grid.setScan(simulateScan(map, pose[0], pose[1], pose[2]), 30000.0);
    for (int k = 0; k < 3; ++k) {
      Particle& f = fastSet.particles[static_cast<std::size_t>(k)];
      Particle& l = literalSet.particles[static_cast<std::size_t>(k)];
      // Particle k stands k * 150 mm off the scan pose.
      for (Particle* p : {&f, &l}) {
        const PathPose last = p->lastPose();
        p->appendPose(pose[0] + 150.0 * k, pose[1] - 100.0 * k, pose[2] + 0.05 * k);
        (void)last;
      }
      const PathPose& a = f.pathPose(f.pathCount() - 1);
      const PathPose& b = f.pathPose(f.pathCount() - 2);
      f.matchScan(grid, a.x - b.x, a.y - b.y, a.heading - b.heading, b.heading, 3.0, fastStore,
                  fastMatcher, reduced);
      literalMatchScan(l, grid, a.x - b.x, a.y - b.y, a.heading - b.heading, b.heading, 3.0,
                       literalStore, literalMatcher);
      EXPECT_EQ(f.laserLikelihood(), l.laserLikelihood()) << "step " << step << " particle " << k;
      for (int bx = 0; bx < 50; ++bx) {
        for (int by = 0; by < 50; ++by) {
          ASSERT_EQ(f.block(bx, by) == nullptr, l.block(bx, by) == nullptr);
          if (f.block(bx, by)) {
            ASSERT_EQ(f.block(bx, by)->refCount, l.block(bx, by)->refCount);
          }
          ASSERT_EQ(f.claimMark(bx, by), -1);
        }
      }
    }
    ASSERT_EQ(fastStore.listedBlockCount(), literalStore.listedBlockCount());
    ++step;
  }
  // The first round found the attached tiles marked as claimed, later ones copied them.
  EXPECT_GT(fastStore.listedBlockCount(), 0);
}

}  // namespace
