// The bound on a particle's landmark map: which landmarks go, and that a copy sharing
// the map's chunks keeps all of its own.
#include <gtest/gtest.h>

#include <vector>

#include "engine/models/visual_model.h"

using movo::engine::keepRecentLandmarks;
using movo::engine::Landmark;
using movo::engine::LandmarkMap;

namespace {

Landmark seen(double x, double lastSeen, double seenCount) {
  Landmark l;
  l.x = x;
  l.lastSeen = lastSeen;
  l.seenCount = seenCount;
  return l;
}

std::vector<double> positions(const LandmarkMap& map) {
  std::vector<double> x;
  for (const Landmark& l : map) x.push_back(l.x);
  return x;
}

TEST(BoundedLandmarks, DropsThoseSeenLongestAgoAndLeavesCopiesAlone) {
  // x, last sighting, sightings. Order of going: last sighting, then fewer sightings,
  // then earlier made.
  const std::vector<Landmark> made = {seen(0, 9, 1), seen(1, 3, 9), seen(2, 3, 2),
                                      seen(3, 7, 0), seen(4, 3, 2), seen(5, 8, 6)};
  struct Case {
    std::size_t limit;
    std::vector<double> kept;
  };
  for (const Case& c : std::vector<Case>{{6, {0, 1, 2, 3, 4, 5}},
                                         {5, {0, 1, 3, 4, 5}},
                                         {4, {0, 1, 3, 5}},
                                         {3, {0, 3, 5}},
                                         {1, {0}},
                                         {0, {}}}) {
    LandmarkMap map;
    for (const Landmark& l : made) map.push_back(l);
    const LandmarkMap copy = map;  // a resampled particle: every chunk shared
    keepRecentLandmarks(map, c.limit);
    EXPECT_EQ(positions(map), c.kept) << "limit " << c.limit;
    EXPECT_EQ(positions(copy), (std::vector<double>{0, 1, 2, 3, 4, 5})) << "limit " << c.limit;
  }
  // Within the limit nothing is rewritten: the chunks stay shared.
  LandmarkMap map;
  for (int k = 0; k < 200; ++k) map.push_back(seen(k, k, 0));
  const LandmarkMap copy = map;
  keepRecentLandmarks(map, 200);
  EXPECT_EQ(map.sharedChunkCount(), map.chunkCount());
  // Beyond it only the chunk holding the oldest is rewritten.
  keepRecentLandmarks(map, 199);
  ASSERT_EQ(map.size(), 199u);
  EXPECT_EQ(map[0].x, 1.0);
  EXPECT_EQ(map.sharedChunkCount(), map.chunkCount() - 1);
}

}  // namespace
