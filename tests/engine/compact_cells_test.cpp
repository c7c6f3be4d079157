// The compact map cells read back every value bit for bit, whether held as byte codes
// or, past 256 distinct values, as floats.
#include "engine/compact_cells.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using movo::engine::CompactCells;

namespace {

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(CompactCells, EveryValueReadsBackBitForBit) {
  struct Case {
    const char* what;
    std::vector<float> values;
    bool coded;
  };
  std::vector<float> greys;  // a grey image's 256 levels, as the map server sends them
  for (int g = 0; g < 256; ++g) greys.push_back(static_cast<float>(g / 255.0));
  std::vector<float> many;  // 300 distinct values
  for (int k = 0; k < 300; ++k) many.push_back(static_cast<float>(k) * 0.001f - 0.05f);
  const Case cases[] = {
      {"grey levels", greys, true},  // 256 values: the most held as codes
      {"unknown, negative zero, NaN, not grey",
       {-1.0f, -0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), 0.30000001f, 1e-9f, 1.0f},
       true},
      {"more values than codes", many, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written one by one between cells of a fill (a value of the case), and as one run.
    const float fill = c.values.back();
    CompactCells one(c.values.size() * 2, fill);
    CompactCells run(c.values.size(), fill);
    for (std::size_t i = 0; i < c.values.size(); ++i) one[2 * i + 1] = c.values[i];
    run.setRange(0, c.values.data(), c.values.size());
    EXPECT_EQ(one.coded(), c.coded);
    EXPECT_EQ(run.coded(), c.coded);
    const std::vector<float> back = run.toVector();
    ASSERT_EQ(back.size(), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_TRUE(sameBits(one[2 * i + 1], c.values[i])) << i;
      EXPECT_TRUE(sameBits(one[2 * i], fill)) << i;
      EXPECT_TRUE(sameBits(run[i], c.values[i])) << i;
      EXPECT_TRUE(sameBits(back[i], c.values[i])) << i;
    }
  }
}

TEST(CompactCells, ResizeKeepsTheFirstCellsAndFillsTheNewOnes) {
  CompactCells cells{0.0f, 1.0f, -1.0f};
  cells.resize(5, 0.25f);
  cells.resize(4);
  ASSERT_EQ(cells.size(), 4u);
  const float expected[] = {0.0f, 1.0f, -1.0f, 0.25f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cells[i], expected[i]) << i;
  cells.assign(2, 0.5f);
  EXPECT_EQ(cells.toVector(), std::vector<float>(2, 0.5f));
}

}  // namespace
