// The shared landmark map against a plain list: the same contents after any mix of
// changes, appends and erasures on maps copied from each other, and copies that share
// every chunk nobody changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/landmark_map.h"

using movo::engine::Landmark;
using movo::engine::LandmarkDescriptor;
using movo::engine::LandmarkMap;

namespace {

void expectSame(const LandmarkMap& map, const std::vector<Landmark>& list) {
  ASSERT_EQ(map.size(), list.size());
  std::size_t k = 0;
  for (const Landmark& l : map) {
    ASSERT_EQ(l.x, list[k].x) << "landmark " << k;
    ASSERT_EQ(l.seenCount, list[k].seenCount) << "landmark " << k;
    ASSERT_EQ(l.descriptor()[5], list[k].descriptor()[5]) << "landmark " << k;
    ++k;
  }
}

Landmark numbered(double x) {
  Landmark l;
  l.x = x;
  l.addSighting(static_cast<int>(x), 0.0);
  LandmarkDescriptor d{};
  d[5] = x;
  l.setDescriptor(d);
  return l;
}

TEST(LandmarkMap, CopiesChangedInAnyOrderKeepTheirOwnContents) {
  std::mt19937 rng(5);
  std::vector<LandmarkMap> maps(1);
  std::vector<std::vector<Landmark>> lists(1);
  double next = 0.0;
  for (int step = 0; step < 3000; ++step) {
    const std::size_t i = rng() % maps.size();
    LandmarkMap& map = maps[i];
    std::vector<Landmark>& list = lists[i];
    const unsigned op = rng() % 10;
    if (op < 4 || list.empty()) {  // append
      map.push_back(numbered(next));
      list.push_back(numbered(next));
      next += 1.0;
    } else if (op < 7) {  // change one landmark and its descriptor
      const std::size_t k = rng() % list.size();
      map.mutableAt(k).seenCount += 1.0;
      map.mutableAt(k).ownDescriptor()[5] += 1.0;
      list[k].seenCount += 1.0;
      list[k].ownDescriptor()[5] += 1.0;
    } else if (op < 8) {  // forget some
      const unsigned modulus = 2 + rng() % 7;
      auto stale = [&](const Landmark& l) { return static_cast<long>(l.x) % modulus == 0; };
      map.eraseIf(stale);
      list.erase(std::remove_if(list.begin(), list.end(), stale), list.end());
    } else if (maps.size() < 12) {  // resampling: a copy of this map
      maps.push_back(map);
      lists.push_back(list);
    } else {  // a particle replaced by a copy of another
      const std::size_t j = rng() % maps.size();
      maps[i] = maps[j];
      lists[i] = lists[j];
    }
    for (std::size_t m = 0; m < maps.size(); ++m) {
      SCOPED_TRACE(testing::Message() << "step " << step << " map " << m);
      expectSame(maps[m], lists[m]);
    }
  }
}

TEST(LandmarkMap, ChangingOneLandmarkOfACopyCopiesOneChunk) {
  LandmarkMap map;
  for (int k = 0; k < 1000; ++k) map.push_back(numbered(k));
  LandmarkMap copy = map;
  EXPECT_EQ(copy.sharedChunkCount(), copy.chunkCount());
  EXPECT_EQ(&copy[500], &map[500]);  // the same landmark object, not a copy

  copy.mutableAt(500).x = -1.0;
  EXPECT_EQ(copy.sharedChunkCount(), copy.chunkCount() - 1);
  EXPECT_EQ(map[500].x, 500.0);
  // The copied chunk's other landmarks still point at the same descriptors.
  EXPECT_TRUE(copy[501].sharesDescriptorWith(map[501]));

  // Forgetting in the last chunks leaves the chunks before them shared.
  map.eraseIf([](const Landmark& l) { return l.x >= 990.0; });
  EXPECT_EQ(map.size(), 990u);
  EXPECT_GE(copy.sharedChunkCount(), copy.chunkCount() - 2);
  EXPECT_EQ(copy.size(), 1000u);
  EXPECT_EQ(copy[999].frame(0), 999);
}

}  // namespace
