#include "engine/scan_matcher.h"
#include "input/angles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

using movo::engine::ReducedScan;
using movo::engine::ScanGrid;
using movo::engine::ScanMatcher;

namespace {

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
      {-0.25, 0.0, 0.25},   // 0.25 x cell 149 + 0.75 x cell 150 along ix
      {0.0, -0.25, 0.25},   // the same along iy
      {0.0, 0.0, 0.0},      // exactly on a cell
      {-151.0, 0.0, 0.5},   // source -1 reads 0.5 outside the grid
      {-150.5, 0.0, 0.25},  // between -1 (0.5) and 0 (0.0)
      {149.0, 0.0, 1.0},    // cell 299
      {148.5, 0.0, 0.75},   // between 298 (0.5) and 299 (1.0)
      {149.25, 0.0, -1.0},  // beyond the interpolable range
      {-151.25, 0.0, -1.0}, {0.0, 149.5, -1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanMatcher::turnedValue(grid, c.s, c.t), c.expected) << c.s << ", " << c.t;
  }
}

// Hand-made grids at heading 0, where the turned grid equals the scan grid.
ReducedScan reduceAtZero(const ScanGrid& grid) {
  ScanMatcher matcher;
  ReducedScan out;
  matcher.reduceReference(grid, 0.0, out);
  return out;
}

// The informative box: the extreme informative cells, padded by 5 where the grid
// allows, each side then made even by growing it at its low end (or at its high end
// when the low end is 0).
TEST(ScanMatcherTest, InformativeBox) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> informative;
    double value;
    int minU, maxU, minV, maxV;
  };
  const std::vector<Case> cases = {
      {"none", {}, 0.0, 295, 5, 295, 5},
      {"one free cell", {{160, 170}}, 0.0, 155, 165, 165, 175},
      {"one hit cell, odd width", {{160, 170}, {163, 170}}, 1.0, 154, 168, 165, 175},
      {"band edge 0.45 counts", {{100, 100}}, 0.45, 95, 105, 95, 105},
      {"band edge 0.55 counts", {{100, 100}}, 0.55, 95, 105, 95, 105},
      {"inside the band is ignored", {{100, 100}}, 0.46, 295, 5, 295, 5},
      {"grid corners", {{0, 0}, {299, 298}}, 0.0, 0, 300, 0, 298},
      {"near the low edge", {{4, 100}, {12, 100}}, 0.0, 3, 17, 95, 105},
      {"no padding below 6", {{3, 5}, {10, 20}}, 0.0, 3, 15, 5, 25},
  };
  for (const Case& c : cases) {
    ScanGrid grid;
    for (const auto& cell : c.informative) grid.setCell(cell.first, cell.second, c.value);
    const ReducedScan out = reduceAtZero(grid);
    EXPECT_EQ(out.minU, c.minU) << c.what;
    EXPECT_EQ(out.maxU, c.maxU) << c.what;
    EXPECT_EQ(out.minV, c.minV) << c.what;
    EXPECT_EQ(out.maxV, c.maxV) << c.what;
  }
}

// One reduced cell from four turned cells (s, r), (s + 1, r), (s + 1, r + 1), (s, r + 1).
TEST(ScanMatcherTest, ReductionRule) {
  struct Case {
    double a, b, c, d, expected;
  };
  const std::vector<Case> cases = {
      {0.0, 0.0, 0.0, 0.0, 0.0},      {0.2, 0.9, 0.3, 0.1, 0.9},  // the largest
      {0.495, 0.2, 0.3, 0.1, 0.51},                               // just below 0.5 becomes 0.51
      {0.49, 0.2, 0.3, 0.1, 0.49},                                // the band is open
      {0.5, 0.2, 0.3, 0.1, 0.5},      {0.495, 0.7, 0.0, 0.0, 0.7},
      {-1.0, 0.0, -1.0, -1.0, 0.0},    // unknown cells take no part
      {-1.0, -1.0, -1.0, -1.0, -1.0},  // nothing known
      {-1.0, -1.0, 0.3, -1.0, 0.3},
  };
  for (const Case& c : cases) {
    ScanGrid grid;
    grid.setCell(200, 200, c.a);
    grid.setCell(201, 200, c.b);
    grid.setCell(201, 201, c.c);
    grid.setCell(200, 201, c.d);
    // Informative cells that keep the box around (and aligned with) the four cells
    // whatever their values.
    grid.setCell(199, 199, 0.0);
    grid.setCell(203, 203, 0.0);
    const ReducedScan out = reduceAtZero(grid);
    ASSERT_EQ(out.minU % 2, 0);
    ASSERT_EQ(out.minV % 2, 0);
    EXPECT_EQ(out.cells[100 * ReducedScan::kCells + 100], c.expected)
        << c.a << " " << c.b << " " << c.c << " " << c.d;
    // Outside the box every reduced cell is unknown.
    EXPECT_EQ(out.cells[10 * ReducedScan::kCells + 10], -1.0);
  }
}

// Turned cells whose source lies outside the interpolable range are unknown: at 45
// degrees the corners of the turned grid see nothing.
TEST(ScanMatcherTest, TurnedCornersAreUnknown) {
  ScanGrid grid;
  grid.setCell(150, 150, 1.0);
  ScanMatcher matcher;
  ReducedScan out;
  matcher.reduceReference(grid, kPi / 4, out);
  const std::vector<double>& turned = matcher.referenceTurned();
  EXPECT_EQ(turned[0 * 300 + 0], -1.0);
  EXPECT_EQ(turned[299 * 300 + 299], -1.0);
  EXPECT_EQ(turned[150 * 300 + 150], 1.0);
  EXPECT_NE(turned[150 * 300 + 0], -1.0);  // s = -150 sin 45 deg is inside
}

// --- The fast path against the oracle -------------------------------------------

class ScanSource {
 public:
  explicit ScanSource(unsigned seed) : rng_(seed) {}

  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // A laser scan: random beam count and span, ranges from a room-like outline with
  // noise, invalid and short beams.
  LaserScan scan() {
    LaserScan scan;
    scan.count = pick(1, 400);
    scan.startAngle = uniform(-180.0, 0.0);
    scan.endAngle = scan.startAngle + (pick(0, 9) == 0 ? uniform(0.0, 360.0) : 180.0);
    const double wall = uniform(500.0, 9000.0);
    for (int i = 0; i < scan.count; ++i) {
      const int kind = pick(0, 19);
      double r;
      if (kind == 0) {
        r = -1.0;
      } else if (kind == 1) {
        r = uniform(0.0, 120.0);
      } else if (kind == 2) {
        r = uniform(29000.0, 31000.0);
      } else {
        r = wall * (1.0 + 0.5 * std::sin(i * 0.07 + wall)) + uniform(-50.0, 50.0);
      }
      scan.ranges.push_back(r);
    }
    return scan;
  }

  // A hand-made grid with arbitrary values, also at the band edges and just below 0.5.
  void paint(ScanGrid& grid) {
    static const double kValues[] = {
        0.0, 1.0, -1.0, 0.45, 0.55, 0.495, 0.4999999999999999, 0.5000000000000001, 0.46, 0.3, 0.51};
    const int spots = pick(1, 60);
    for (int k = 0; k < spots; ++k) {
      const int ix = pick(0, 299), iy = pick(0, 299), w = pick(1, 6);
      const double value = pick(0, 3) == 0 ? uniform(-0.1, 1.1) : kValues[pick(0, 10)];
      for (int dx = 0; dx < w && ix + dx < 300; ++dx) {
        for (int dy = 0; dy < w && iy + dy < 300; ++dy) grid.setCell(ix + dx, iy + dy, value);
      }
    }
  }

  double heading() {
    static const double kSpecial[] = {0.0,         -0.0,    kPi / 2, kPi,          -kPi,   -kPi / 2,
                                      3 * kPi / 2, 2 * kPi, kPi / 4, -3 * kPi / 4, 1e-300, 5e-324,
                                      -1e-17,      1e-9,    -1e-12,  kPi - 1e-15,  1e10};
    constexpr int kSpecialCount = sizeof kSpecial / sizeof kSpecial[0];
    if (pick(0, 2) == 0) return kSpecial[pick(0, kSpecialCount - 1)];
    return uniform(-4 * kPi, 4 * kPi);
  }

 private:
  std::mt19937 rng_;
};

void expectSame(const ReducedScan& fast, const ReducedScan& reference, const char* what,
                int round) {
  ASSERT_EQ(fast.minU, reference.minU) << what << " " << round;
  ASSERT_EQ(fast.maxU, reference.maxU) << what << " " << round;
  ASSERT_EQ(fast.minV, reference.minV) << what << " " << round;
  ASSERT_EQ(fast.maxV, reference.maxV) << what << " " << round;
  ASSERT_EQ(fast.cells.size(), reference.cells.size());
  for (size_t i = 0; i < fast.cells.size(); ++i) {
    ASSERT_EQ(std::memcmp(&fast.cells[i], &reference.cells[i], sizeof(double)), 0)
        << what << " " << round << ": cell " << i / 150 << ", " << i % 150 << " " << fast.cells[i]
        << " vs " << reference.cells[i];
  }
}

const char* kernelName(ScanMatcher::Kernel kernel) {
  switch (kernel) {
    case ScanMatcher::Kernel::kAvx2:
      return "avx2";
    case ScanMatcher::Kernel::kAvx512:
      return "avx512";
    default:
      return "scalar";
  }
}

// Every kernel the processor has, each with its own matcher and one reduced record
// reused throughout (so stale cells of an earlier, larger box would show), against
// the literal steps over random scans, hand-painted grids and special headings: the
// reduced scan, the box alone (findBox) and the comparison counts of chosen cells
// (countReduced).
TEST(ScanMatcherTest, FastEqualsReferenceBitForBit) {
  struct Path {
    ScanMatcher matcher;
    ReducedScan out;
  };
  std::vector<std::unique_ptr<Path>> paths;
  for (ScanMatcher::Kernel kernel :
       {ScanMatcher::Kernel::kScalar, ScanMatcher::Kernel::kAvx2, ScanMatcher::Kernel::kAvx512}) {
    auto path = std::make_unique<Path>();
    if (path->matcher.useKernel(kernel)) {
      paths.push_back(std::move(path));
    } else {
      std::cout << "kernel " << kernelName(kernel) << " not supported here, not checked\n";
    }
  }
  ScanSource source(20261218);
  ScanMatcher referenceMatcher;
  ReducedScan reference;
  ScanGrid grid;
  std::mt19937 pickCells(7);
  std::vector<int> xs, ys;
  const auto checkAll = [&](double heading, const char* what, int round) {
    referenceMatcher.reduceReference(grid, heading, reference);
    // Block starts for countReduced: every reduced cell of the box, and cells anywhere
    // in the turned grid (either parity, in and out of the box), in a random order and
    // a count that leaves every vector tail length.
    xs.clear();
    ys.clear();
    for (int x = reference.minU; x < reference.maxU; x += 2) {
      for (int y = reference.minV; y < reference.maxV; y += 2) {
        xs.push_back(x);
        ys.push_back(y);
      }
    }
    const int extra = 200 + static_cast<int>(pickCells() % 8);
    for (int k = 0; k < extra; ++k) {
      xs.push_back(static_cast<int>(pickCells() % 299));
      ys.push_back(static_cast<int>(pickCells() % 299));
    }
    for (std::size_t k = xs.size(); k > 1; --k) {
      const std::size_t j = pickCells() % k;
      std::swap(xs[k - 1], xs[j]);
      std::swap(ys[k - 1], ys[j]);
    }
    const std::vector<double>& T = referenceMatcher.referenceTurned();
    const auto literalCount = [&](std::size_t k, long& occupied, long& conflicts) {
      const int x = xs[k], y = ys[k];
      double largest = 0.0;
      bool known = false;
      for (double v :
           {T[x * 300 + y], T[(x + 1) * 300 + y], T[(x + 1) * 300 + y + 1], T[x * 300 + y + 1]}) {
        if (v >= 0.0) {
          known = true;
          if (v > largest) largest = v;
        }
      }
      if (largest > 0.49 && largest < 0.5) largest = 0.51;
      if (!known || (largest > 0.49 && largest < 0.51)) return;
      ++occupied;
      if (largest < 0.3) ++conflicts;
    };
    long occupied = 0, conflicts = 0;
    for (std::size_t k = 0; k < xs.size(); ++k) literalCount(k, occupied, conflicts);
    for (auto& path : paths) {
      path->matcher.reduce(grid, heading, path->out);
      SCOPED_TRACE(kernelName(path->matcher.kernel()));
      expectSame(path->out, reference, what, round);
      ReducedScan box;
      path->matcher.findBox(grid, heading, box);
      ASSERT_EQ(box.minU, reference.minU) << what << " " << round;
      ASSERT_EQ(box.maxU, reference.maxU) << what << " " << round;
      ASSERT_EQ(box.minV, reference.minV) << what << " " << round;
      ASSERT_EQ(box.maxV, reference.maxV) << what << " " << round;
      long fastOccupied = 0, fastConflicts = 0;
      path->matcher.countReduced(grid, heading, xs.data(), ys.data(), static_cast<int>(xs.size()),
                                 fastOccupied, fastConflicts);
      if (fastOccupied != occupied || fastConflicts != conflicts) {
        for (std::size_t k = 0; k < xs.size(); ++k) {
          long o1 = 0, c1 = 0, o2 = 0, c2 = 0;
          literalCount(k, o1, c1);
          path->matcher.countReduced(grid, heading, &xs[k], &ys[k], 1, o2, c2);
          ASSERT_TRUE(o1 == o2 && c1 == c2)
              << what << " " << round << ": block " << xs[k] << ", " << ys[k];
        }
        FAIL() << what << " " << round << ": counts " << fastOccupied << "/" << fastConflicts
               << " vs " << occupied << "/" << conflicts << " only in the batch";
      }
    }
  };
  for (int round = 0; round < 90; ++round) {
    grid.reset();
    const bool painted = round % 3 == 2;
    if (painted) {
      source.paint(grid);
    } else {
      grid.setScan(source.scan(), 30000.0);
    }
    for (int k = 0; k < 3; ++k) {
      checkAll(source.heading(), painted ? "painted" : "scan", round);
      if (HasFatalFailure()) return;
    }
  }
  // An empty grid after a full one: the fast path must clear what it wrote before.
  grid.reset();
  checkAll(0.3, "empty", -1);
}

// Real scans of the Wean Hall log (read as the log replay reads them) at headings
// around the circle.
TEST(ScanMatcherTest, FastEqualsReferenceOnLoggedScans) {
  ScanMatcher fastMatcher, referenceMatcher;
  ReducedScan fast, reference;
  ScanGrid grid;
  int scans = 0;
  for (int step = 0; step < 700; step += 50) {
    char name[64];
    std::snprintf(name, sizeof name, "/wean/log1/data/lrf%06d.txt", step);
    std::ifstream in(std::string(MOVO_DATASETS) + name);
    if (!in) continue;
    LaserScan scan;
    double start = 0, end = 0, r = 0;
    in >> start >> end >> scan.count;
    scan.startAngle = start - 90.0;
    scan.endAngle = end - 90.0;
    while (in >> r) scan.ranges.push_back(r < 10.0 || r > 30000.0 ? -1.0 : r);
    scan.count = static_cast<int>(scan.ranges.size());
    grid.reset();
    grid.setScan(scan, 30000.0);
    ++scans;
    for (double heading = -3.1; heading < 3.2; heading += 0.7) {
      fastMatcher.reduce(grid, heading, fast);
      referenceMatcher.reduceReference(grid, heading, reference);
      expectSame(fast, reference, "logged scan", step);
      if (HasFatalFailure()) return;
    }
  }
  if (scans == 0) GTEST_SKIP() << "Wean Hall log not found under " << MOVO_DATASETS;
}

TEST(ScanMatcherTest, NonFiniteHeadingGivesEmptyBox) {
  ScanGrid grid;
  grid.setCell(150, 150, 1.0);
  ScanMatcher matcher;
  ReducedScan fast, reference;
  matcher.reduce(grid, std::nan(""), fast);
  matcher.reduceReference(grid, std::nan(""), reference);
  expectSame(fast, reference, "nan", 0);
  EXPECT_EQ(fast.minU, 295);
}

}  // namespace

// One matcher over two grids that change between calls (a scan, a cell set far out
// without a reset, a reset, a new scan): the box follows every change of whichever
// grid it is given.
TEST(ScanMatcherTest, BoxFollowsEveryChangeOfTheGrids) {
  ScanSource source(4242);
  ScanGrid a, b;
  ScanMatcher matcher, referenceMatcher;
  ReducedScan box, reference;
  const auto check = [&](const ScanGrid& grid, const char* what) {
    for (double heading : {0.3, -2.0, kPi / 2}) {
      referenceMatcher.reduceReference(grid, heading, reference);
      matcher.findBox(grid, heading, box);
      EXPECT_EQ(box.minU, reference.minU) << what << " " << heading;
      EXPECT_EQ(box.maxU, reference.maxU) << what << " " << heading;
      EXPECT_EQ(box.minV, reference.minV) << what << " " << heading;
      EXPECT_EQ(box.maxV, reference.maxV) << what << " " << heading;
    }
  };
  a.setScan(source.scan(), 30000.0);
  check(a, "scan");
  a.setCell(3, 296, 1.0);
  check(a, "cell far out");
  b.setCell(150, 150, 0.0);
  check(b, "other grid");
  check(a, "first grid again");
  a.reset();
  check(a, "reset");
  EXPECT_EQ(box.minU, 295);
  a.setScan(source.scan(), 30000.0);
  check(a, "next scan");
}
