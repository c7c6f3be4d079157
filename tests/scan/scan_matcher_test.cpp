#include "engine/scan_matcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(ScanMatcherTest, InterpolationWeights) {
  ScanGrid grid;
  grid.setCell(149, 150, 1.0);
  grid.setCell(150, 150, 0.0);
  grid.setCell(150, 149, 1.0);
  grid.setCell(0, 150, 0.0);
  grid.setCell(299, 150, 1.0);
  struct Case {
    double s, t, expected;
  };
  const std::vector<Case> cases = {
      {-0.25, 0.0, 0.25},      // 0.25 x cell 149 + 0.75 x cell 150 along ix
      {0.0, -0.25, 0.25},      // the same along iy
      {0.0, 0.0, 0.0},         // exactly on a cell
      {-151.0, 0.0, 0.5},      // source -1 reads 0.5 outside the grid
      {-150.5, 0.0, 0.25},     // between -1 (0.5) and 0 (0.0)
      {149.0, 0.0, 1.0},       // cell 299
      {148.5, 0.0, 0.75},      // between 298 (0.5) and 299 (1.0)
      {149.25, 0.0, -1.0},     // beyond the interpolable range
      {-151.25, 0.0, -1.0},
      {0.0, 149.5, -1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanMatcher::turnedValue(grid, c.s, c.t), c.expected) << c.s << ", " << c.t;
  }
}

}  // namespace
