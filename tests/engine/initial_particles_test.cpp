/*
 * Checks how placeParticles turns a grid map and a particle count into a starting set. Each test
 * builds a small FloatMap, runs it through build, and inspects the returned particles, the tiles
 * they share and the text written to the message stream. Accepted maps are checked for tile layout
 * and start poses, rejected ones for an empty result and the wording of the message. The random
 * source is global state, so tests that depend on its draws seed it before calling build.
 */
#include "engine/initial_particles.h"

#include <cmath>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/random_source.h"
#include "tests/support/test_world.h"

using movo::engine::FloatMap;
using movo::engine::GlobalMapStaging;
using movo::engine::InitialParticleSet;
using movo::engine::kMaxParticles;
using movo::engine::Particle;
using movo::engine::placeParticles;
using movo::engine::rawRandom;
using movo::engine::seedRandomForTest;

namespace {

// Cells are stored row by row, so map cell (x, y) sits at cells[y * w + x]. Both scales are 0.1,
// which the rejection cases below rely on as the accepted value.
FloatMap uniformMap(int w, int h, float v) {
  FloatMap map;
  map.xScale = map.yScale = 0.1;
  map.width = w;
  map.height = h;
  map.cells.assign(static_cast<std::size_t>(w) * h, v);
  return map;
}

std::optional<InitialParticleSet> build(const FloatMap& map, int n, bool useInit = false,
                                        std::string* err = nullptr) {
  GlobalMapStaging staging;
  if (useInit) {
    // The pose is given in metres here but comes back in millimetres: 1.5 is later expected as
    // 1500.0.
    staging.useInitialPose = true;
    staging.initialPoseX = 1.5;
    staging.initialPoseY = -2.0;
    staging.initialPoseHeading = 0.25;
  }
  std::ostringstream messages;
  auto set = placeParticles(staging, map, n, messages);
  // Copied whether or not a set was returned, so rejection tests can read the message.
  if (err) *err = messages.str();
  return set;
}

TEST(PlaceParticles, HundredCellMapGivesNineSharedTiles) {
  FloatMap map = uniformMap(100, 100, 0.1f);
  map.cells[0] = 0.0f;              // map cell (0, 0)
  map.cells[99 * 100 + 99] = 0.9f;  // map cell (99, 99)
  seedRandomForTest(5);
  std::string err;
  auto set = build(map, 4, false, &err);
  ASSERT_TRUE(set);
  EXPECT_EQ(err.rfind("map size = ( 10, 10 );\n", 0), 0u) << err;
  ASSERT_EQ(set->particles.size(), 4u);
  EXPECT_EQ(set->tiles.size(), 10u);  // head + nine tiles
  const Particle& p = set->particles[0];
  for (int bx = 0; bx < 50; ++bx) {
    for (int by = 0; by < 50; ++by) {
      // Map cell 0 lands on cell 25 of block 25, and blocks are 50 cells wide. Map cell 99 is
      // therefore at 25 + 99 = 124 = 2 * 50 + 24, cell 24 of block 27, giving three blocks per
      // axis.
      const bool expected = bx >= 25 && bx <= 27 && by >= 25 && by <= 27;
      // ASSERT rather than EXPECT, because the lines below dereference the block.
      ASSERT_EQ(p.block(bx, by) != nullptr, expected) << bx << "," << by;
      if (expected) {
        EXPECT_EQ(p.block(bx, by)->refCount, 4);
        // Compares pointers, not contents: the particles must share one tile, which is why
        // refCount equals the particle count.
        for (const Particle& q : set->particles) EXPECT_EQ(q.block(bx, by), p.block(bx, by));
      }
    }
  }
  EXPECT_EQ(p.block(25, 25)->cell(25, 25), 0.0);
  EXPECT_EQ(p.block(27, 27)->cell(24, 24), static_cast<double>(0.9f));
  EXPECT_EQ(p.block(25, 25)->cell(24, 24), -1.0);  // outside the map
  // The chain: head first, tiles in block order behind it.
  EXPECT_EQ(set->tiles[0]->next, set->tiles[1].get());
  EXPECT_EQ(set->tiles[1]->prev, set->tiles[0].get());
  EXPECT_EQ(set->tiles[0]->refCount, 0);
  // Random start poses on map cells, headings in [-pi, pi).
  for (const Particle& q : set->particles) {
    ASSERT_EQ(q.pathCount(), 2);
    // A 0.1 m cell is 100 mm, so x must be a multiple of 100.
    EXPECT_EQ(std::fmod(q.lastPose().x, 100.0), 0.0);
    EXPECT_GE(q.lastPose().heading, -3.141592653589793);
    EXPECT_LT(q.lastPose().heading, 3.141592653589793);
  }
}

TEST(PlaceParticles, AllUnknownMapGivesNoTiles) {
  // The initial pose is needed because a map of -1 cells offers no random start cell.
  auto set = build(uniformMap(20, 20, -1.0f), 3, true);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->tiles.size(), 1u);
  for (int bx = 0; bx < 50; ++bx)
    for (int by = 0; by < 50; ++by) ASSERT_EQ(set->particles[2].block(bx, by), nullptr);
}

TEST(PlaceParticles, InitialPoseForAllWithoutRandomDraws) {
  seedRandomForTest(9);
  const int expectedNext = rawRandom();
  seedRandomForTest(9);
  std::string err;
  auto set = build(uniformMap(10, 10, 0.0f), 3, true, &err);
  ASSERT_TRUE(set);
  // Same seed, same first value: any draw inside build would have shifted the sequence.
  EXPECT_EQ(rawRandom(), expectedNext);
  for (const Particle& p : set->particles) {
    EXPECT_EQ(p.lastPose().x, 1500.0);
    EXPECT_EQ(p.lastPose().y, -2000.0);
    EXPECT_EQ(p.lastPose().heading, 0.25);
  }
  EXPECT_NE(err.find("particle[2] : Pose( 1.5, -2, 0.25 )\n"), std::string::npos) << err;
}

TEST(PlaceParticles, OnlyValuesFromZeroBelowPointThreeAreStartCells) {
  // 0.3 and -1 are not eligible; the one cell of exactly 0 is.
  FloatMap map = uniformMap(7, 5, 0.3f);
  map.cells[3] = -1.0f;
  map.cells[2 * 7 + 4] = 0.0f;  // map cell (4, 2)
  seedRandomForTest(1);
  auto set = build(map, 20);
  ASSERT_TRUE(set);
  for (const Particle& p : set->particles) {
    // Cell (4, 2) times 100 mm gives (400, 200). The map is not square, so swapped axes would
    // show.
    EXPECT_EQ(p.lastPose().x, 400.0);
    EXPECT_EQ(p.lastPose().y, 200.0);
  }
}

struct RejectCase {
  // Becomes the test name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  FloatMap map;
  int count;
  const char* message;  // part of the one message
  // False only when rejection comes before the map size line is written, as for the wrong scale.
  bool mapSizeWritten;
};

class PlaceParticlesRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(PlaceParticlesRejects, WithOneMessageAndNoParticles) {
  const RejectCase& c = GetParam();
  std::string err;
  auto set = build(c.map, c.count, false, &err);
  EXPECT_FALSE(set);
  EXPECT_NE(err.find(c.message), std::string::npos) << err;
  EXPECT_EQ(err.find("particle["), std::string::npos);
  EXPECT_EQ(err.find("map size") != std::string::npos, c.mapSizeWritten);
}

// Changes xScale alone; yScale stays as it was.
FloatMap withScale(FloatMap m, double s) {
  m.xScale = s;
  return m;
}

// Nine free cells are stored despite the zero width, so the rejection must come from the
// dimensions, not from an empty cell list.
FloatMap zeroWidth() {
  FloatMap m = uniformMap(0, 3, 0.0f);
  m.cells.assign(9, 0.0f);
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceParticlesRejects,
    testing::Values(
        RejectCase{"scale_0_05", withScale(uniformMap(5, 5, 0.0f), 0.05), 3,
                   "\nマップスケールが0.1m/cell以外の地図は現時点で未対応です！\n", false},
        RejectCase{"no_free_cell", uniformMap(5, 5, 0.5f), 3, "no free cell", true},
        RejectCase{"width_zero_with_cells", zeroWidth(), 3, "a size of 0 x 3", true},
        RejectCase{"no_particles", uniformMap(5, 5, 0.0f), 0, "must be from 1 to 100000", true},
        RejectCase{"too_many_particles", uniformMap(5, 5, 0.0f), kMaxParticles + 1,
                   "Particle is 100001, but it must be from 1 to 100000", true}),
    [](const testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

}  // namespace
