#include "engine/particle.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/block_store.h"
#include "input/angles.h"

using movo::engine::BlockStore;
using movo::engine::Landmark;
using movo::engine::MapBlock;
using movo::engine::Particle;
using movo::engine::PathHistory;
using movo::engine::PathPose;

namespace {

struct OdometryCase {
  const char* name;
  double startHeading, dx, dy, dheading, odometryHeading;
  double x, y, heading;  // expected last pose (start at 1000, 2000)
};

class ApplyOdometry : public testing::TestWithParam<OdometryCase> {};

TEST_P(ApplyOdometry, MovesInOwnFrameAndWrapsHeading) {
  const OdometryCase& c = GetParam();
  Particle p;
  p.appendPose(1000.0, 2000.0, c.startHeading);
  p.applyOdometry(c.dx, c.dy, c.dheading, c.odometryHeading);
  ASSERT_EQ(p.pathCount(), 3);
  EXPECT_NEAR(p.lastPose().x, c.x, 1e-9);
  EXPECT_NEAR(p.lastPose().y, c.y, 1e-9);
  EXPECT_DOUBLE_EQ(p.lastPose().heading, c.heading);
  EXPECT_EQ(p.lastPose().reserved0, 0.0);
  EXPECT_EQ(p.lastPose().reserved1, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyOdometry,
    testing::Values(
        // Same heading as the odometry: the displacement is applied as measured.
        OdometryCase{"aligned", 0.3, 100.0, 50.0, 0.1, 0.3, 1100.0, 2050.0, 0.4},
        // Particle turned +90 degrees against the odometry: odometry x becomes world y.
        OdometryCase{"turned", kPi / 2, 100.0, 0.0, 0.0, 0.0, 1000.0, 2100.0, kPi / 2},
        OdometryCase{"wrap_above_pi", 3.0, 0.0, 0.0, 0.5, 3.0, 1000.0, 2000.0, 3.5 - 2 * kPi},
        OdometryCase{"wrap_below_minus_pi", -3.0, 0.0, 0.0, -0.5, -3.0, 1000.0, 2000.0,
                     -3.5 + 2 * kPi},
        OdometryCase{"exactly_pi_stays", 0.0, 0.0, 0.0, kPi, 0.0, 1000.0, 2000.0, kPi},
        OdometryCase{"exactly_minus_pi_stays", 0.0, 0.0, 0.0, -kPi, 0.0, 1000.0, 2000.0, -kPi},
        // An odometry turn across +-pi (3.1 to -3.1) gives about -6.2; the result is in range.
        OdometryCase{"crossing_pi", 3.1, 0.0, 0.0, -6.2, 3.1, 1000.0, 2000.0, 3.1 - 6.2}),
    [](const testing::TestParamInfo<OdometryCase>& info) { return std::string(info.param.name); });

TEST(Particle, FreshParticleHasOnePoseAndNoMap) {
  Particle p;
  EXPECT_EQ(p.pathCount(), 1);
  EXPECT_EQ(p.weight(), 1.0);
  EXPECT_EQ(p.laserLikelihood(), 1.0);
  EXPECT_EQ(p.visualLikelihood(), 1.0);
  EXPECT_EQ(p.combinedLikelihood(), 1.0);
  EXPECT_EQ(p.mapValueAt(0.0, 0.0), -1.0);
  p.appendPose(10.0, 20.0, 0.5);
  EXPECT_EQ(p.pathCount(), 2);
  EXPECT_EQ(p.lastPose().x, 10.0);
}

TEST(Particle, HugeHeadingChangeEndsInRange) {
  Particle p;
  p.applyOdometry(0.0, 0.0, 1e12, 0.0);
  EXPECT_LE(std::fabs(p.lastPose().heading), kPi);
}

TEST(Particle, MapValueAtReadsOwnTiles) {
  MapBlock block;
  block.fill(0.2);
  block.setCell(25, 26, 0.9);
  Particle p;
  p.attachBlock(25, 25, &block);
  EXPECT_EQ(block.refCount, 1);
  // World (0, 0) is global cell 1275 = block 25, cell 25.
  EXPECT_EQ(p.mapValueAt(0.0, 0.0), 0.2);
  EXPECT_EQ(p.mapValueAt(50.0, 150.0), 0.9);
  // Truncation toward zero: -50 mm is still cell 1274.5 -> 1274 (block 25, cell 24).
  EXPECT_EQ(p.mapValueAt(-50.0, 0.0), 0.2);
  // Missing tile next door, outside the grid, and non-finite offsets read unknown.
  EXPECT_EQ(p.mapValueAt(-2600.0, 0.0), -1.0);
  EXPECT_EQ(p.mapValueAt(1e9, 0.0), -1.0);
  EXPECT_EQ(p.mapValueAt(-127600.0, 0.0), -1.0);
  EXPECT_EQ(p.mapValueAt(std::nan(""), 0.0), -1.0);
}

TEST(Particle, ClaimBlockCopiesSharedCreatesMissingKeepsPrivate) {
  BlockStore store;
  MapBlock shared;
  shared.fill(0.25);
  Particle a, b;
  a.attachBlock(25, 25, &shared);
  b.attachBlock(25, 25, &shared);
  a.resetClaimMarks();
  b.resetClaimMarks();
  ASSERT_EQ(shared.refCount, 2);

  // Shared tile: a gets a private copy with the same cells; the old count drops.
  a.claimBlock(25, 25, store);
  MapBlock* copy = a.block(25, 25);
  EXPECT_NE(copy, &shared);
  EXPECT_EQ(copy->refCount, 1);
  EXPECT_EQ(shared.refCount, 1);
  EXPECT_EQ(copy->cell(7, 9), 0.25);
  EXPECT_EQ(store.blockListTail(), copy);
  EXPECT_EQ(a.claimMark(25, 25), 1);
  // Claimed once per operation: a second claim does nothing.
  a.claimBlock(25, 25, store);
  EXPECT_EQ(a.block(25, 25), copy);
  EXPECT_EQ(store.listedBlockCount(), 1);

  // Now b is the only holder: claiming keeps the tile, no new block.
  b.claimBlock(25, 25, store);
  EXPECT_EQ(b.block(25, 25), &shared);
  EXPECT_EQ(store.listedBlockCount(), 1);

  // Missing tile: a fresh all-unknown tile.
  b.claimBlock(3, 4, store);
  ASSERT_NE(b.block(3, 4), nullptr);
  EXPECT_EQ(b.block(3, 4)->cell(0, 0), -1.0);
  EXPECT_EQ(b.block(3, 4)->refCount, 1);
  EXPECT_EQ(store.listedBlockCount(), 2);

  // The copy shares the cell array until it is written; writing it does not change
  // the original it was copied from.
  EXPECT_EQ(copy->cellData(), shared.cellData());
  copy->setCell(7, 9, 0.75);
  EXPECT_NE(copy->cellData(), shared.cellData());
  EXPECT_TRUE(copy->ownsCellStorage());
  EXPECT_EQ(shared.cell(7, 9), 0.25);
  EXPECT_EQ(copy->cell(7, 9), 0.75);
  EXPECT_EQ(copy->cell(7, 8), 0.25);
}

TEST(Particle, ClaimTakesTheTopOfThePool) {
  BlockStore store;
  Particle p;
  p.claimBlock(1, 1, store);
  p.claimBlock(1, 2, store);
  MapBlock* first = p.block(1, 1);
  MapBlock* second = p.block(1, 2);
  // Let go of both and collect: pool = [first, second] in list order.
  Particle empty;
  p.assignFrom(empty);
  store.collectBlocks();
  ASSERT_EQ(store.freeBlockCount(), 2);
  EXPECT_EQ(store.freeBlock(0), first);
  EXPECT_EQ(store.freeBlock(1), second);
  Particle q;
  q.claimBlock(9, 9, store);
  EXPECT_EQ(q.block(9, 9), second);  // the top entry
  EXPECT_EQ(store.freeBlockCount(), 1);
  EXPECT_EQ(q.block(9, 9)->cell(3, 3), -1.0);
}

TEST(Particle, AssignFromMovesReferenceCounts) {
  MapBlock common, mine, theirs;
  Particle source, target;
  source.attachBlock(10, 10, &common);
  target.attachBlock(10, 10, &common);
  target.attachBlock(11, 11, &mine);
  source.attachBlock(12, 12, &theirs);
  source.appendPose(5.0, 6.0, 0.7);
  source.setWeight(0.25);
  source.setLaserLikelihood(0.5);
  source.setVisualLikelihood(0.125);
  source.setCombinedLikelihood(0.3);
  source.addLandmark(Landmark{});

  const Particle temporary(source);  // member-wise: counts untouched
  EXPECT_EQ(common.refCount, 2);
  target.assignFrom(temporary);
  EXPECT_EQ(common.refCount, 2);  // shared before and after
  EXPECT_EQ(mine.refCount, 0);
  EXPECT_EQ(theirs.refCount, 2);
  EXPECT_EQ(target.block(11, 11), nullptr);
  EXPECT_EQ(target.block(12, 12), &theirs);
  EXPECT_EQ(target.claimMark(10, 10), -1);
  EXPECT_EQ(target.pathCount(), 2);
  EXPECT_EQ(target.lastPose().heading, 0.7);
  EXPECT_EQ(target.weight(), 0.25);
  EXPECT_EQ(target.laserLikelihood(), 0.5);
  EXPECT_EQ(target.visualLikelihood(), 0.125);
  EXPECT_EQ(target.combinedLikelihood(), 1.0);  // not copied
  EXPECT_EQ(target.landmarks().size(), 1u);
}

// Resampling chains over particles whose tiles come from attachment and from claims
// (shared, private, created): each table and every reference count end as a plain
// slot-by-slot copy would leave them (the copy visits only the occupied positions).
TEST(Particle, AssignFromChainsKeepTablesAndCountsExact) {
  BlockStore store;
  std::vector<MapBlock> initial(6);
  std::vector<Particle> particles(5);
  for (std::size_t i = 0; i < particles.size(); ++i) {
    for (std::size_t t = 0; t < initial.size(); ++t) {
      if ((i + t) % 3 != 0)
        particles[i].attachBlock(static_cast<int>(t * 7 % 50), static_cast<int>(t * 13 % 50),
                                 &initial[t]);
    }
    particles[i].resetClaimMarks();
    // Claims: copies of shared tiles, fresh tiles where there were none, at positions
    // in the first, a middle and the last word of the presence bits.
    for (int k : {0, 63, 64, 1300, 2499}) {
      if ((k + static_cast<int>(i)) % 2 == 0) particles[i].claimBlock(k / 50, k % 50, store);
    }
    particles[i].resetClaimMarks();
  }
  // The expected result of each assignment, slot by slot.
  std::vector<std::vector<const MapBlock*>> expected(particles.size(),
                                                     std::vector<const MapBlock*>(2500));
  auto snapshot = [&](std::size_t i) {
    for (int k = 0; k < 2500; ++k)
      expected[i][static_cast<std::size_t>(k)] = particles[i].block(k / 50, k % 50);
  };
  const std::pair<int, int> draws[] = {{0, 1}, {2, 0}, {3, 4}, {4, 2}, {1, 3}, {2, 2}};
  for (const auto& [target, source] : draws) {
    for (std::size_t i = 0; i < particles.size(); ++i) snapshot(i);
    if (target != source) {
      expected[static_cast<std::size_t>(target)] = expected[static_cast<std::size_t>(source)];
    } else {
      expected[static_cast<std::size_t>(target)].assign(2500,
                                                        nullptr);  // taking over oneself empties
    }
    particles[static_cast<std::size_t>(target)].assignFrom(
        particles[static_cast<std::size_t>(source)]);
    std::map<const MapBlock*, int> counts;
    for (std::size_t i = 0; i < particles.size(); ++i) {
      for (int k = 0; k < 2500; ++k) {
        const MapBlock* b = particles[i].block(k / 50, k % 50);
        ASSERT_EQ(b, expected[i][static_cast<std::size_t>(k)]) << "particle " << i << " slot " << k;
        ASSERT_EQ(particles[i].claimMark(k / 50, k % 50), -1);
        if (b != nullptr) ++counts[b];
      }
    }
    for (const auto& [block, count] : counts) ASSERT_EQ(block->refCount, count);
    for (const MapBlock& b : initial) {
      if (counts.count(&b) == 0) {
        ASSERT_EQ(b.refCount, 0);
      }
    }
  }
}

// Paths are shared histories: a copy shares every pose, appending to one particle
// changes nothing the other sees, every pose reads back in order, and a long history
// is released without deep recursion.
TEST(Particle, PathsAreSharedHistories) {
  const long nodesBefore = PathHistory::liveNodes();
  {
    Particle a;
    for (int k = 1; k <= 5; ++k) a.appendPose(10.0 * k, -1.0 * k, 0.1 * k);
    Particle b;
    b.assignFrom(a);
    EXPECT_TRUE(b.pathHistory().sharesNewestWith(a.pathHistory()));
    EXPECT_EQ(PathHistory::liveNodes() - nodesBefore, 6);  // one set of nodes for both
    b.appendPose(99.0, 98.0, 0.5);
    a.appendPose(-1.0, -2.0, -0.5);
    EXPECT_EQ(a.pathCount(), 7);
    EXPECT_EQ(b.pathCount(), 7);
    EXPECT_EQ(b.lastPose().x, 99.0);
    EXPECT_EQ(a.lastPose().x, -1.0);
    EXPECT_EQ(a.pathPose(5).x, 50.0);
    EXPECT_EQ(b.pathPose(5).x, 50.0);
    EXPECT_EQ(PathHistory::liveNodes() - nodesBefore, 8);
    const std::vector<PathPose> poses = a.path();
    ASSERT_EQ(poses.size(), 7u);
    EXPECT_EQ(poses[0].x, 0.0);  // the constructor's pose
    for (int k = 1; k <= 5; ++k) {
      EXPECT_EQ(poses[static_cast<std::size_t>(k)].x, 10.0 * k);
      EXPECT_EQ(poses[static_cast<std::size_t>(k)].heading, a.pathPose(k).heading);
      EXPECT_EQ(poses[static_cast<std::size_t>(k)].reserved0, 0.0);
    }
    // Copies by value (as the member-wise temporary of resampling) share too.
    const Particle c(b);
    EXPECT_TRUE(c.pathHistory().sharesNewestWith(b.pathHistory()));
  }
  EXPECT_EQ(PathHistory::liveNodes(), nodesBefore);
  {
    Particle longRun;
    for (int k = 0; k < 2000000; ++k) longRun.appendPose(k, 0.0, 0.0);
    EXPECT_EQ(longRun.pathPose(longRun.pathCount() - 2).x, 1999998.0);
  }
  EXPECT_EQ(PathHistory::liveNodes(), nodesBefore);
}

// Resampling shares the landmark list; the first change of either particle copies it
// for that particle only, so each sees the contents it would have with its own copy.
TEST(Particle, LandmarkListIsSharedUntilOneParticleChangesIt) {
  Particle source;
  Landmark a;
  a.x = 1.0;
  a.seenCount = 7.0;
  source.addLandmark(a);
  Particle copy;
  copy.assignFrom(source);
  Particle third;
  third.assignFrom(source);
  EXPECT_TRUE(source.sharesLandmarks());
  EXPECT_EQ(&static_cast<const Particle&>(copy).landmarks()[0],
            &static_cast<const Particle&>(source).landmarks()[0]);

  Landmark b;
  b.x = 2.0;
  copy.addLandmark(b);
  third.removeLandmark(0);
  ASSERT_EQ(static_cast<const Particle&>(source).landmarks().size(), 1u);
  EXPECT_EQ(static_cast<const Particle&>(source).landmarks()[0].x, 1.0);
  ASSERT_EQ(static_cast<const Particle&>(copy).landmarks().size(), 2u);
  EXPECT_EQ(static_cast<const Particle&>(copy).landmarks()[1].x, 2.0);
  EXPECT_TRUE(static_cast<const Particle&>(third).landmarks().empty());
  EXPECT_FALSE(source.sharesLandmarks());

  // The filter's own update of a shared list leaves the other holder untouched.
  copy.assignFrom(source);
  copy.appendPose(0.0, 0.0, 0.0);
  copy.matchLandmarks({}, 500.0, 0.0);  // forgets nothing of seenCount 7
  copy.fuseObservation(0, 1.5, 0.0, 500.0);
  EXPECT_EQ(static_cast<const Particle&>(source).landmarks()[0].lastSeen, 0.0);
  EXPECT_EQ(static_cast<const Particle&>(copy).landmarks()[0].lastSeen, 500.0);
}

// Builds a particle whose tile (25, 25) holds rows of text around the origin cell
// (25, 25): row r of the text is cell y = 25 + (2 - r), column c is cell x = 24 + c.
void paint(MapBlock& block, const std::vector<std::string>& rows) {
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const char ch = rows[r][c];
      const double v = ch == '#' ? 1.0 : ch == '.' ? 0.0 : -1.0;
      block.setCell(24 + static_cast<int>(c), 27 - static_cast<int>(r), v);
    }
  }
}

TEST(Particle, PruneKeepsOnlyTheReachableAreaAndItsBorder) {
  BlockStore store;
  MapBlock tile;  // everything else unknown
  paint(tile, {"#####..", "#...#..", "#...#..", "#####.."});
  MapBlock far;  // a known tile that nothing reaches
  far.fill(0.1);
  Particle p, other;
  p.attachBlock(25, 25, &tile);
  p.attachBlock(30, 30, &far);
  other.attachBlock(25, 25, &tile);
  p.pruneUnreachable(store);
  // Room inside the walls stays, its walls too; the free cells outside are erased.
  MapBlock* pruned = p.block(25, 25);
  EXPECT_NE(pruned, &tile);  // shared tile made private first
  EXPECT_EQ(tile.refCount, 1);
  EXPECT_EQ(pruned->cell(25, 26), 0.0);
  EXPECT_EQ(pruned->cell(24, 27), 1.0);
  EXPECT_EQ(pruned->cell(28, 25), 1.0);
  EXPECT_EQ(pruned->cell(29, 26), -1.0);
  EXPECT_EQ(pruned->cell(30, 24), -1.0);
  EXPECT_EQ(tile.cell(29, 26), 0.0);  // the other particle's map is untouched
  EXPECT_EQ(p.block(30, 30)->cell(0, 0), -1.0);
}

TEST(Particle, PruneWithOccupiedOriginOrWithoutOriginTile) {
  BlockStore store;
  MapBlock tile;
  tile.fill(0.0);
  tile.setCell(25, 25, 0.9);
  Particle p;
  p.attachBlock(25, 25, &tile);
  p.pruneUnreachable(store);
  EXPECT_EQ(p.block(25, 25)->cell(25, 25), 0.9);
  EXPECT_EQ(p.block(25, 25)->cell(25, 26), -1.0);

  MapBlock other;
  other.fill(0.0);
  Particle q;
  q.attachBlock(24, 25, &other);
  q.pruneUnreachable(store);
  for (int cx = 0; cx < 50; ++cx)
    for (int cy = 0; cy < 50; ++cy) ASSERT_EQ(q.block(24, 25)->cell(cx, cy), -1.0);
}

TEST(Particle, PruneFloodsALargeAreaWithoutDeepRecursion) {
  BlockStore store;
  std::vector<MapBlock> tiles(100);
  Particle p;
  for (int i = 0; i < 100; ++i) {
    tiles[static_cast<std::size_t>(i)].fill(0.0);
    p.attachBlock(20 + i / 10, 20 + i % 10, &tiles[static_cast<std::size_t>(i)]);
  }
  p.pruneUnreachable(store);  // 250 000 connected free cells
  EXPECT_EQ(p.block(20, 20)->cell(0, 0), 0.0);
  EXPECT_EQ(p.block(29, 29)->cell(49, 49), 0.0);
}

TEST(Particle, WriteMapTextListsKnownCells) {
  MapBlock tile;
  Particle p;
  p.attachBlock(2, 3, &tile);
  std::FILE* out = std::tmpfile();
  p.writeMapText(out);
  EXPECT_EQ(std::ftell(out), 0);  // no known cell, nothing written
  tile.setCell(4, 1, 0.5);
  tile.setCell(1, 4, 1.0);
  p.writeMapText(out);
  std::rewind(out);
  char buffer[256] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
  std::fclose(out);
  // Cell y outer, cell x inner.
  EXPECT_EQ(std::string(buffer, n), "2\t3\t4\t1\t0.500000\n2\t3\t1\t4\t1.000000\n");
}

}  // namespace
