#include "engine/scan_grid.h"
#include "engine/parallel_runner.h"
#include "tests/support/all_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

using movo::engine::ParallelRunner;
using movo::engine::ScanGrid;

namespace {

constexpr double kMaxRangeMm = 30000.0;

LaserScan makeScan(double startAngle, double endAngle, std::vector<double> ranges) {
  LaserScan scan;
  scan.startAngle = startAngle;
  scan.endAngle = endAngle;
  scan.count = static_cast<int>(ranges.size());
  scan.ranges = std::move(ranges);
  return scan;
}

// One beam straight ahead covering -width/2 .. +width/2 degrees.
LaserScan forwardBeam(double rangeMm, double widthDeg = 1.0) {
  return makeScan(0.0, widthDeg, {rangeMm});
}

int countNotBlank(const ScanGrid& grid) {
  int n = 0;
  for (int ix = 0; ix < ScanGrid::kCells; ++ix) {
    for (int iy = 0; iy < ScanGrid::kCells; ++iy) {
      if (grid.cell(ix, iy) != 0.5) ++n;
    }
  }
  return n;
}

using CellSet = std::set<std::pair<int, int>>;

CellSet cellsWithValue(const ScanGrid& grid, double value) {
  CellSet out;
  for (int ix = 0; ix < ScanGrid::kCells; ++ix) {
    for (int iy = 0; iy < ScanGrid::kCells; ++iy) {
      if (grid.cell(ix, iy) == value) out.insert({ix, iy});
    }
  }
  return out;
}

TEST(ScanGridTest, ConstructionIsBlank) {
  ScanGrid grid;
  EXPECT_EQ(countNotBlank(grid), 0);
  for (int ix : {0, 150, 299}) {
    for (int iy : {0, 150, 299}) EXPECT_EQ(grid.mark(ix, iy), ScanGrid::kMarkUntouched);
  }
  EXPECT_EQ(grid.poseX, 0.0);
  EXPECT_EQ(grid.poseHeading, 0.0);
}

// Scans that must leave the grid at 0.5 everywhere (and never reach the arithmetic
// with a bad number).
TEST(ScanGridTest, ScansThatDrawNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    LaserScan scan;
  };
  LaserScan countZero = makeScan(-90.0, 90.0, {});
  LaserScan negativeCount = makeScan(-90.0, 90.0, {1000.0});
  negativeCount.count = -3;
  const std::vector<Case> cases = {
      {"no beam longer than 100 mm", makeScan(-90.0, 90.0, {100.0, 50.0, -1.0, 0.0, 100.0})},
      {"beam count 0", countZero},
      {"negative beam count", negativeCount},
      {"beyond the maximum range", makeScan(-90.0, 90.0, {30000.5, 40000.0, 81830.0})},
      {"non-finite start angle", makeScan(nan, 90.0, {1000.0, 2000.0})},
      {"infinite end angle", makeScan(-90.0, inf, {1000.0, 2000.0})},
      {"span beyond a full turn", makeScan(-1.0e300, 1.0e300, {1000.0})},
      {"non-finite ranges", makeScan(-90.0, 90.0, {nan, inf, -inf})},
  };
  for (const Case& c : cases) {
    ScanGrid grid;
    grid.setScan(c.scan, kMaxRangeMm);
    EXPECT_EQ(countNotBlank(grid), 0) << c.what;
  }
}

// A count larger than the stored ranges keeps the beam geometry of the count and
// draws only the beams that have a range.
TEST(ScanGridTest, CountBeyondTheRanges) {
  LaserScan scan = makeScan(0.0, 3.0, {1000.0});
  scan.count = 3;  // step 1 degree, beam 0 from -0.5 to 0.5 degrees
  ScanGrid grid;
  grid.setScan(scan, kMaxRangeMm);
  EXPECT_EQ(cellsWithValue(grid, 1.0), (CellSet{{169, 149}, {169, 150}}));
}

TEST(ScanGridTest, ScanRecordIsNotChanged) {
  const LaserScan scan = makeScan(-10.0, 10.0, {1000.0, 40000.0});
  LaserScan copy = scan;
  ScanGrid grid;
  grid.setScan(copy, kMaxRangeMm);
  EXPECT_EQ(copy.ranges, scan.ranges);
}

// A 1 m beam straight ahead: hit cells by truncation at r = 20 cells, free cells by
// rounding from the sensor until the ray reaches a hit cell.
TEST(ScanGridTest, ForwardBeamHitAndFreeCells) {
  ScanGrid grid;
  grid.setScan(forwardBeam(1000.0), kMaxRangeMm);
  // 150 + 20 cos(0.5 deg) = 169.999, 150 + 20 sin(+-0.5 deg) = 150.17 / 149.83.
  EXPECT_EQ(cellsWithValue(grid, 1.0), (CellSet{{169, 149}, {169, 150}}));
  CellSet free;
  for (int ix = 150; ix <= 168; ++ix) free.insert({ix, 150});
  EXPECT_EQ(cellsWithValue(grid, 0.0), free);
  EXPECT_EQ(grid.mark(169, 150), ScanGrid::kMarkHit);
  EXPECT_EQ(grid.mark(160, 150), ScanGrid::kMarkFree);
  EXPECT_EQ(grid.mark(170, 150), ScanGrid::kMarkUntouched);
}

// The hit boundary: a hit is drawn only while round(range / 50) stays below
// round(maxRange / 50); beyond the maximum range nothing is drawn at all. A narrow
// beam (0.01 degree) keeps every ray in the cells straight ahead.
TEST(ScanGridTest, RangeBoundaries) {
  struct Case {
    double rangeMm, maxRangeMm;
    double at249;  // cell (249, 150), 99 cells ahead
    double at299;  // cell (299, 150), the forward edge
  };
  const std::vector<Case> cases = {
      {4974.0, 5000.0, 1.0, 0.5},    // round(99.48) = 99 < 100: hit
      {4975.0, 5000.0, 0.0, 0.5},    // round(99.5) = 100: no hit, free ray to 99 cells
      {5000.0, 5000.0, 0.0, 0.5},    // at the maximum: still a free ray
      {5000.5, 5000.0, 0.5, 0.5},    // beyond: invalid, nothing
      {29975.0, 30000.0, 0.0, 0.0},  // no hit, free ray across the grid
      {30000.0, 30000.0, 0.0, 0.0}, {30000.01, 30000.0, 0.5, 0.5},
  };
  for (const Case& c : cases) {
    ScanGrid grid;
    grid.setScan(forwardBeam(c.rangeMm, 0.01), c.maxRangeMm);
    EXPECT_EQ(grid.cell(249, 150), c.at249) << c.rangeMm << " / " << c.maxRangeMm;
    EXPECT_EQ(grid.cell(299, 150), c.at299) << c.rangeMm << " / " << c.maxRangeMm;
    if (c.at249 != 1.0) {
      EXPECT_EQ(cellsWithValue(grid, 1.0).size(), 0u) << c.rangeMm;
    }
  }
}

// Beam 0 (-0.5 .. 0.5 deg) ends at 1 m; beam 1 (0.5 .. 1.5 deg) goes on to 2 m along
// nearly the same cells, but its free ray stops at beam 0's hit cell (169, 150).
TEST(ScanGridTest, FreeRayStopsAtCellHitByAnotherBeam) {
  ScanGrid alone, both;
  alone.setScan(makeScan(0.0, 2.0, {-1.0, 2000.0}), kMaxRangeMm);
  both.setScan(makeScan(0.0, 2.0, {1000.0, 2000.0}), kMaxRangeMm);
  EXPECT_EQ(both.cell(169, 150), 1.0);
  for (int ix : {170, 175, 185}) {
    EXPECT_EQ(alone.cell(ix, 150), 0.0) << ix;
    EXPECT_EQ(both.cell(ix, 150), 0.5) << ix;
  }
  // Beam 1's own hit at 40 cells is drawn either way.
  EXPECT_EQ(alone.cell(189, 150), 1.0);
  EXPECT_EQ(both.cell(189, 150), 1.0);
}

// Hits are drawn for cells 1..299 only, free cells for 0..299: a narrow 7.5 m beam
// straight ahead hits cells 299 (ix = trunc(299.99), iy = trunc(150 +- 0.013));
// straight back, 151 cells, its hit truncates to cell 0 and is dropped while its free
// ray reaches cell 0.
TEST(ScanGridTest, GridEdges) {
  ScanGrid ahead, back;
  ahead.setScan(makeScan(0.0, 0.01, {7500.0}), kMaxRangeMm);
  back.setScan(makeScan(180.0, 180.01, {7550.0}), kMaxRangeMm);
  EXPECT_EQ(cellsWithValue(ahead, 1.0), (CellSet{{299, 149}, {299, 150}}));
  EXPECT_EQ(ahead.cell(298, 150), 0.0);
  EXPECT_EQ(cellsWithValue(back, 1.0).size(), 0u);
  EXPECT_EQ(back.cell(0, 150), 0.0);
  EXPECT_EQ(back.cell(1, 150), 0.0);
}

// Each beam is drawn from its two outer quarters: where the ends of a wide beam fall
// into different cells, the middle half of the beam is left out. A 1 degree beam of
// 7.5 m leaves the far cells straight ahead untouched; its quarters cover the cells
// beside them.
TEST(ScanGridTest, WideBeamIsDrawnFromItsOuterQuarters) {
  ScanGrid grid;
  grid.setScan(forwardBeam(7500.0, 1.0), kMaxRangeMm);
  EXPECT_EQ(grid.cell(280, 150), 0.5);
  EXPECT_EQ(grid.cell(280, 151), 0.0);
  EXPECT_EQ(grid.cell(280, 149), 0.0);
  EXPECT_EQ(grid.cell(220, 150), 0.0);  // nearer, the quarters still reach the middle cell
}

TEST(ScanGridTest, ResetAndRedraw) {
  ScanGrid grid;
  grid.setScan(forwardBeam(1000.0), kMaxRangeMm);
  ASSERT_GT(countNotBlank(grid), 0);
  grid.reset();
  EXPECT_EQ(countNotBlank(grid), 0);
  EXPECT_GT(grid.rowInformativeMin(160), grid.rowInformativeMax(160));
  // Marks start over with every scan: the same scan draws the same cells again.
  grid.setScan(forwardBeam(1000.0), kMaxRangeMm);
  EXPECT_EQ(cellsWithValue(grid, 1.0), (CellSet{{169, 149}, {169, 150}}));
}

// The derived data the matcher relies on: the framed copy equals the cells inside and
// reads 0.5 on its frame; the row bounds cover every cell other than 0.5.
TEST(ScanGridTest, DerivedDataFollowsCells) {
  std::vector<double> ranges;
  for (int i = 0; i < 361; ++i) ranges.push_back(1500.0 + 900.0 * std::sin(i * 0.05));
  ScanGrid grid;
  grid.setScan(makeScan(-90.0, 90.5, ranges), kMaxRangeMm);
  grid.setCell(3, 7, 0.25);
  const double* framed = grid.framedCells();
  const int n = ScanGrid::kFramedCells;
  for (int ix = -1; ix <= ScanGrid::kCells; ++ix) {
    for (int iy = -1; iy <= ScanGrid::kCells; ++iy) {
      const bool inside = ix >= 0 && ix < ScanGrid::kCells && iy >= 0 && iy < ScanGrid::kCells;
      const double expected = inside ? grid.cell(ix, iy) : 0.5;
      ASSERT_EQ(framed[(ix + 1) * n + (iy + 1)], expected) << ix << ", " << iy;
      if (inside && expected != 0.5) {
        ASSERT_LE(grid.rowInformativeMin(ix), iy);
        ASSERT_GE(grid.rowInformativeMax(ix), iy);
      }
    }
  }
}

// The drawing steps written literally, recursion over the range included, as the
// oracle for the loops of ScanGrid.
class LiteralScanGrid {
 public:
  LiteralScanGrid() : cells_(300 * 300, 0.5), marks_(300 * 300, 0) {}

  void setScan(const LaserScan& scan, double maxRange) {
    std::vector<double> ranges = scan.ranges;
    start_ = scan.startAngle;
    const double step = (scan.endAngle - scan.startAngle) / scan.count;
    std::fill(marks_.begin(), marks_.end(), 0);
    for (int i = 0; i < scan.count; ++i) {
      if (ranges[i] > maxRange) ranges[i] = -1;
      if (ranges[i] > 100 &&
          static_cast<int>(ranges[i] / 50 + 0.5) < static_cast<int>(maxRange / 50 + 0.5)) {
        markHit(ranges[i] / 50, i * step + step / 2, i * step - step / 2, step / 4);
      }
    }
    for (int i = 0; i < scan.count; ++i) {
      if (ranges[i] > 100) {
        markFree(0, ranges[i] / 50 - 0.5, i * step + step / 2, i * step - step / 2, step / 4);
      }
    }
  }
  double cell(int ix, int iy) const { return cells_[ix * 300 + iy]; }
  int mark(int ix, int iy) const { return marks_[ix * 300 + iy]; }

 private:
  double rad(double a) const { return (start_ + a) * (3.14159265358979323846 / 180.0); }

  void markHit(double r, double a1, double a2, double q) {
    const int ix1 = static_cast<int>(150 + r * std::cos(rad(a1)));
    const int iy1 = static_cast<int>(150 + r * std::sin(rad(a1)));
    const int ix2 = static_cast<int>(150 + r * std::cos(rad(a2)));
    const int iy2 = static_cast<int>(150 + r * std::sin(rad(a2)));
    if (ix1 == ix2 && iy1 == iy2) {
      if (ix1 < 1 || ix1 > 299 || iy1 < 1 || iy1 > 299) return;
      if (marks_[ix1 * 300 + iy1] != 0) return;
      cells_[ix1 * 300 + iy1] = 1.0;
      marks_[ix1 * 300 + iy1] = 1;
      return;
    }
    markHit(r, a1, a1 - q, q / 2);
    markHit(r, a2, a2 + q, q / 2);
  }

  void markFree(double r, double rEnd, double a1, double a2, double q) {
    const int ix1 = static_cast<int>(150 + r * std::cos(rad(a1)) + 0.5);
    const int iy1 = static_cast<int>(150 + r * std::sin(rad(a1)) + 0.5);
    const int ix2 = static_cast<int>(150 + r * std::cos(rad(a2)) + 0.5);
    const int iy2 = static_cast<int>(150 + r * std::sin(rad(a2)) + 0.5);
    if (ix1 == ix2 && iy1 == iy2) {
      if (ix1 < 0 || ix1 > 299 || iy1 < 0 || iy1 > 299) return;
      int& mark = marks_[ix1 * 300 + iy1];
      if (mark == 1) return;
      if (mark == 0) {
        cells_[ix1 * 300 + iy1] = 0.0;
        mark = 2;
      }
      if (r < rEnd) markFree(r + 0.5, rEnd, a1, a2, q);
      return;
    }
    if (q > 0.1) {
      markFree(r, rEnd, a1, a1 - q, q / 2);
      markFree(r, rEnd, a2 + q, a2, q / 2);
    } else {
      markFree(r, rEnd, a1, a1, 0);
      markFree(r, rEnd, a2, a2, 0);
      markFree(r, rEnd, a2 + q, a2 + q, 0);
    }
  }

  std::vector<double> cells_;
  std::vector<int> marks_;
  double start_ = 0.0;
};

// Random scans of every shape: the grid's loops give exactly the literal steps' cells
// and marks, also when scans follow each other without a reset in between, and when
// the free pass runs on worker threads.
TEST(ScanGridTest, SameCellsAsTheLiteralSteps) {
  AllThreadsForAnyWork all;
  ParallelRunner two(2), three(3);
  std::mt19937 rng(7);
  const auto uniform = [&rng](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  ScanGrid grid;
  for (int round = 0; round < 40; ++round) {
    LaserScan scan;
    scan.count = 1 + static_cast<int>(uniform(0, 400));
    scan.startAngle = uniform(-200.0, 100.0);
    scan.endAngle = scan.startAngle + (round % 4 == 0 ? uniform(-360.0, 360.0) : 180.0);
    const double wall = uniform(300.0, 12000.0);
    for (int i = 0; i < scan.count; ++i) {
      const double kind = uniform(0, 1);
      scan.ranges.push_back(kind < 0.05  ? -1.0
                            : kind < 0.1 ? uniform(0.0, 150.0)
                            : kind < 0.15
                                ? uniform(29000.0, 31000.0)
                                : wall * (1.0 + 0.6 * std::sin(i * 0.05)) + uniform(-30, 30));
    }
    const double maxRange = round % 5 == 0 ? uniform(1000.0, 8000.0) : 30000.0;
    auto literal = std::make_unique<LiteralScanGrid>();
    literal->setScan(scan, maxRange);
    if (round % 2 == 0) grid.reset();
    // Free pass on this thread, or on 2 or 3 workers.
    ParallelRunner* runner = round % 3 == 0 ? nullptr : round % 3 == 1 ? &two : &three;
    grid.setScan(scan, maxRange, runner);
    for (int ix = 0; ix < 300; ++ix) {
      for (int iy = 0; iy < 300; ++iy) {
        ASSERT_EQ(grid.mark(ix, iy), literal->mark(ix, iy)) << round << ": " << ix << ", " << iy;
        if (literal->mark(ix, iy) != 0 || round % 2 == 0) {
          ASSERT_EQ(grid.cell(ix, iy), literal->cell(ix, iy)) << round << ": " << ix << ", " << iy;
        }
      }
    }
  }
}

// The free pass stores each beam's visits per start angle and step: scans that keep the
// geometry and change the ranges (shorter, then longer than any before, some beams ending
// anywhere), scans with fewer ranges than beams, and a change of geometry in between, on
// one grid.
TEST(ScanGridTest, SameCellsAsTheLiteralStepsWhenTheGeometryRepeats) {
  AllThreadsForAnyWork all;
  ParallelRunner two(2);
  std::mt19937 rng(11);
  const auto uniform = [&rng](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  ScanGrid grid;
  const struct {
    double startAngle, span;
    int count;
  } geometries[] = {{-90.0, 180.0, 361}, {-90.0, 180.0, 361}, {-135.0, 270.0, 541},
                    {-90.0, 180.0, 361}, {10.0, -360.0, 7},   {-90.0, 180.0, 181},
                    {-90.0, 180.0, 361}, {-90.0, 90.0, 361}};  // last: only the step changes
  int round = 0;
  for (const auto& geometry : geometries) {
    for (int repeat = 0; repeat < 4; ++repeat, ++round) {
      LaserScan scan;
      scan.count = geometry.count;
      scan.startAngle = geometry.startAngle;
      scan.endAngle = geometry.startAngle + geometry.span;
      // Short ranges first, so later scans go beyond what the stored visits cover (the
      // first scan of a geometry is traced directly, the second stores the visits).
      const double wall = repeat <= 1 ? uniform(300.0, 1500.0) : uniform(300.0, 12000.0);
      const int ranges = repeat == 2 ? geometry.count / 2 : geometry.count;
      for (int i = 0; i < ranges; ++i) {
        const double kind = uniform(0, 1);
        // Some beams end anywhere (clutter), so their hits stop the neighbours' stored
        // rays at every depth.
        scan.ranges.push_back(kind < 0.05   ? -1.0
                              : kind < 0.15 ? uniform(29000.0, 31000.0)
                              : kind < 0.35 && repeat >= 2
                                  ? uniform(300.0, 12000.0)
                                  : wall * (1.0 + 0.6 * std::sin(i * 0.05 + repeat)) +
                                        uniform(-30, 30));
      }
      // The literal steps read every beam: the missing ones are invalid.
      LaserScan padded = scan;
      padded.ranges.resize(static_cast<std::size_t>(scan.count), -1.0);
      auto literal = std::make_unique<LiteralScanGrid>();
      literal->setScan(padded, 30000.0);
      grid.reset();
      grid.setScan(scan, 30000.0, round % 2 == 0 ? nullptr : &two);
      for (int ix = 0; ix < 300; ++ix) {
        for (int iy = 0; iy < 300; ++iy) {
          ASSERT_EQ(grid.mark(ix, iy), literal->mark(ix, iy)) << round << ": " << ix << ", " << iy;
          ASSERT_EQ(grid.cell(ix, iy), literal->cell(ix, iy)) << round << ": " << ix << ", " << iy;
        }
      }
    }
  }
}

// The search of a ray's stored visits gives std::lower_bound's entry for every step, on
// rays of one entry and more, with even and uneven steps, between neighbours whose
// steps are larger (the entries of other rays lie before and after it in memory).
TEST(ScanGridTest, EntrySearchEqualsLowerBound) {
  std::mt19937 rng(3);
  const auto below = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const auto entry = [&below](std::uint32_t step) {
    return static_cast<std::uint32_t>(below(1 << 17)) | step << 17;
  };
  for (int ray = 0; ray < 2000; ++ray) {
    std::vector<std::uint32_t> entries;
    for (int k = 0; k < 3; ++k) entries.push_back(entry(9000 + below(1000)));  // the ray before
    const std::size_t begin = entries.size();
    std::uint32_t step = static_cast<std::uint32_t>(below(400));
    const int count = 1 + below(ray % 4 == 0 ? 3 : 80);
    for (int k = 0; k < count; ++k) {
      entries.push_back(entry(step));
      step += 1 + static_cast<std::uint32_t>(below(10) == 0 ? below(40) : below(2));
    }
    const std::size_t end = entries.size();
    for (int k = 0; k < 3; ++k) entries.push_back(entry(below(9000)));  // the ray after
    const std::uint32_t* first = entries.data() + begin;
    const std::uint32_t* last = entries.data() + end;
    // The node knows a step at most its first entry's (where its ray starts) and its
    // last entry's step exactly.
    const std::uint32_t firstStep = first[0] >> 17, lastStep = last[-1] >> 17;
    const std::uint32_t lowStep =
        firstStep - std::min<std::uint32_t>(firstStep, static_cast<std::uint32_t>(below(3)));
    for (std::uint32_t target = 0; target <= step + 1; ++target) {
      const std::uint32_t* expected = std::lower_bound(
          first, last, target, [](std::uint32_t e, std::uint32_t s) { return (e >> 17) < s; });
      ASSERT_EQ(ScanGrid::firstEntryFrom(first, last, lowStep, lastStep, target), expected)
          << "ray " << ray << ", step " << target;
    }
  }
}

// redrawScan writes only the cells that change; what it leaves must be exactly what
// reset() and setScan() give: cells and framed copy bit for bit, row spans and marks,
// over scans that move a little, jump, are rejected or draw nothing, after cells set by
// hand (-0, values between, a NaN) and with the free pass on workers.
TEST(ScanGridTest, RedrawEqualsResetAndDraw) {
  AllThreadsForAnyWork all;
  ParallelRunner two(2);
  std::mt19937 rng(5);
  const auto uniform = [&rng](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  ScanGrid redrawn, drawn;
  double wall = 3000.0;
  for (int round = 0; round < 30; ++round) {
    LaserScan scan;
    scan.count = round < 20 ? 361 : 1 + static_cast<int>(uniform(0, 400));
    scan.startAngle = round < 20 ? -90.0 : uniform(-180.0, 0.0);
    scan.endAngle = scan.startAngle + 180.5;
    if (round % 7 == 3) wall = uniform(300.0, 12000.0);  // a jump, else small moves
    wall += uniform(-60.0, 60.0);
    for (int i = 0; i < scan.count; ++i) {
      scan.ranges.push_back(
          uniform(0, 1) < 0.05 ? -1.0 : wall * (1.0 + 0.5 * std::sin(i * 0.04 + round * 0.02)));
    }
    if (round == 9) scan.startAngle = std::numeric_limits<double>::quiet_NaN();  // rejected
    if (round == 12) scan.count = 0;                                             // nothing drawn
    if (round % 5 == 4) {
      for (const double value : {-0.0, 0.25, std::numeric_limits<double>::quiet_NaN(), 1.0}) {
        const int ix = static_cast<int>(uniform(0, 300)), iy = static_cast<int>(uniform(0, 300));
        redrawn.setCell(ix, iy, value);
        drawn.setCell(ix, iy, value);
      }
    }
    ParallelRunner* runner = round % 3 == 1 ? &two : nullptr;
    redrawn.redrawScan(scan, kMaxRangeMm, runner);
    drawn.reset();
    drawn.setScan(scan, kMaxRangeMm, runner);
    const int n = ScanGrid::kFramedCells;
    for (int i = 0; i < n * n; ++i) {
      ASSERT_EQ(std::memcmp(&redrawn.framedCells()[i], &drawn.framedCells()[i], sizeof(double)), 0)
          << round << ": framed " << i;
    }
    for (int ix = 0; ix < ScanGrid::kCells; ++ix) {
      ASSERT_EQ(redrawn.rowInformativeMin(ix), drawn.rowInformativeMin(ix)) << round << ": " << ix;
      ASSERT_EQ(redrawn.rowInformativeMax(ix), drawn.rowInformativeMax(ix)) << round << ": " << ix;
      for (int iy = 0; iy < ScanGrid::kCells; ++iy) {
        ASSERT_EQ(std::memcmp(&redrawn.cells()[ix * 300 + iy], &drawn.cells()[ix * 300 + iy],
                              sizeof(double)),
                  0)
            << round << ": " << ix << ", " << iy;
        ASSERT_EQ(redrawn.mark(ix, iy), drawn.mark(ix, iy)) << round << ": " << ix << ", " << iy;
      }
    }
  }
}

}  // namespace
