// The scan matcher: the scalar turn and reduction, the literal reference steps, kernel
// choice, the informative box over the scan's hull and the comparison counts.
#include "engine/scan_matcher.h"

#include <cassert>

#include "engine/scan_matcher_simd.h"

namespace movo::engine {

using scan_kernels::Box;
using scan_kernels::clipTurnedLine;
using scan_kernels::countAvx2;
using scan_kernels::countAvx512;
using scan_kernels::countScalar;
using scan_kernels::isInformative;
using scan_kernels::kCentre;
using scan_kernels::kReduced;
using scan_kernels::kSourceMax;
using scan_kernels::kSourceMin;
using scan_kernels::kTurned;
using scan_kernels::kUnknown;
using scan_kernels::reduceBoxAvx2;
using scan_kernels::reduceFour;
using scan_kernels::turnColumnsScalar;
using scan_kernels::turnedAt;
using scan_kernels::turnLineAvx2;
using scan_kernels::turnLineAvx512;

namespace {

// Pads the box by 5 cells where the grid allows and makes both sides even.
void padAndAlign(Box& box) {
  if (box.maxV < 295) box.maxV += 5;
  if (box.minV > 5) box.minV -= 5;
  if (box.maxU < 295) box.maxU += 5;
  if (box.minU > 5) box.minU -= 5;
  if ((box.maxV - box.minV) % 2 != 0) {
    if (box.minV != 0) {
      box.minV -= 1;
    } else {
      box.maxV += 1;
    }
  }
  if ((box.maxU - box.minU) % 2 != 0) {
    if (box.minU != 0) {
      box.minU -= 1;
    } else {
      box.maxU += 1;
    }
  }
}

// Reduces the padded box of the turned grid into the reduced cells.
void reduceBoxScalar(const double* turned, const Box& box, double* cells) {
  for (int s = box.minU; s < box.maxU; s += 2) {
    const double* row0 = turned + s * kTurned;
    const double* row1 = row0 + kTurned;
    double* dst = cells + (s / 2) * kReduced;
    for (int r = box.minV; r < box.maxV; r += 2) {
      dst[r / 2] = reduceFour(row0[r], row1[r], row1[r + 1], row0[r + 1]);
    }
  }
}

// Turns one line of the turned grid: the cells at positions y in [y0, y1] along it,
// whose source is (baseS + (y - 150) * slopeS, baseT + (y - 150) * slopeT), into
// line[y]; lineMin, lineMax = first and last informative position (lineMin > lineMax
// when none). A row x has baseS = u cos, slopeS = sin, baseT = -u sin, slopeT = cos
// (u = x - 150); a column y has baseS = v sin, slopeS = cos, baseT = v cos, slopeT =
// -sin (v = y - 150): sums of the same rounded products as the literal turn, so the
// same bits. Scalar; the vector kernels give the same bits.
void turnLineScalar(const double* framed, double baseS, double slopeS, double baseT, double slopeT,
                    int y0, int y1, double* row, int& lineMin, int& lineMax) {
  {
    int first, last;
    if (!clipTurnedLine(baseS, slopeS, baseT, slopeT, y0, y1, row, first, last, lineMin, lineMax)) {
      return;
    }
    lineMin = kTurned;
    lineMax = -1;
    turnColumnsScalar(framed, baseS, slopeS, baseT, slopeT, first, last, row, lineMin, lineMax);
  }
}

// One reduced cell of the comparison: counted when known and not about 0.5, a
// conflict when also below 0.3.
MOVO_INLINE void countReducedValue(double value, long& occupied, long& conflicts) {
  if (value < 0.0 || (value > 0.49 && value < 0.51)) return;
  ++occupied;
  if (value < 0.3) ++conflicts;
}

}  // namespace

void scan_kernels::countScalar(const double* framed, double c, double sn, const int* xs,
                               const int* ys, int begin, int n, long& occupied, long& conflicts) {
  for (int i = begin; i < n; ++i) {
    const int x = xs[i], y = ys[i];
    countReducedValue(
        reduceFour(turnedAt(framed, c, sn, x, y), turnedAt(framed, c, sn, x + 1, y),
                   turnedAt(framed, c, sn, x + 1, y + 1), turnedAt(framed, c, sn, x, y + 1)),
        occupied, conflicts);
  }
}

namespace {

using TurnLine = void (*)(const double*, double, double, double, double, int, int, double*, int&,
                          int&);

// Turns cells [x0, x1] x [y0, y1] of the turned grid (row stride kTurned) row by row and
// grows the box by their informative cells.
void turnRegion(TurnLine line, const double* framed, double c, double sn, int x0, int x1, int y0,
                int y1, double* turned, Box& box) {
  for (int x = x0; x <= x1; ++x) {
    const double u = x - kCentre;
    int rowMinV = 0, rowMaxV = -1;
    line(framed, u * c, sn, -u * sn, c, y0, y1, turned + x * kTurned, rowMinV, rowMaxV);
    if (rowMaxV >= 0) {
      box.minU = std::min(box.minU, x);
      box.maxU = std::max(box.maxU, x);
      box.minV = std::min(box.minV, rowMinV);
      box.maxV = std::max(box.maxV, rowMaxV);
    }
  }
}

// Bounds the turned cells that can be informative, widened by margin cells: false
// when there is none. A turned cell can be informative only if one of its four
// interpolation sources is an informative scan cell (i, j), i.e. its source lies
// within one cell of (i, j) on both axes. Turning the extreme informative cells of
// every scan row back bounds all such turned cells; a margin of 2 covers the source
// square (sqrt 2).
bool informativeBound(const ScanGrid& grid, double c, double sn, int margin, int& x0, int& x1,
                      int& y0, int& y1) {
  double uMin = std::numeric_limits<double>::infinity(), uMax = -uMin;
  double vMin = uMin, vMax = -uMin;
  for (int ix = 0; ix < ScanGrid::kCells; ++ix) {
    const int lo = grid.rowInformativeMin(ix);
    const int hi = grid.rowInformativeMax(ix);
    if (lo > hi) continue;
    const double sigma = ix - kCentre;
    for (int iy : {lo, hi}) {
      const double tau = iy - kCentre;
      const double u = sigma * c - tau * sn;
      const double v = sigma * sn + tau * c;
      uMin = std::min(uMin, u);
      uMax = std::max(uMax, u);
      vMin = std::min(vMin, v);
      vMax = std::max(vMax, v);
    }
  }
  if (!(uMin <= uMax)) return false;
  x0 = std::max(0, static_cast<int>(std::floor(kCentre + uMin)) - margin);
  x1 = std::min(kTurned - 1, static_cast<int>(std::ceil(kCentre + uMax)) + margin);
  y0 = std::max(0, static_cast<int>(std::floor(kCentre + vMin)) - margin);
  y1 = std::min(kTurned - 1, static_cast<int>(std::ceil(kCentre + vMax)) + margin);
  return x0 <= x1 && y0 <= y1;
}

}  // namespace

ScanMatcher::ScanMatcher() : turned_(kTurned * kTurned, kUnknown) {
  if (!useKernel(Kernel::kAvx512)) useKernel(Kernel::kAvx2);
}

bool ScanMatcher::supports(Kernel kernel) {
  switch (kernel) {
    case Kernel::kScalar:
      return true;
#if MOVO_SCAN_AVX2
    case Kernel::kAvx2:
      return __builtin_cpu_supports("avx2");
    case Kernel::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
#endif
    default:
      return false;
  }
}

bool ScanMatcher::useKernel(Kernel kernel) {
  if (!supports(kernel)) return false;
  kernel_ = kernel;
  return true;
}

double ScanMatcher::turnedValue(const ScanGrid& grid, double s, double t) {
  if (!(s >= kSourceMin && s <= kSourceMax && t >= kSourceMin && t <= kSourceMax)) {
    return kUnknown;
  }
  const auto S = [&grid](int i, int j) {
    if (i < 0 || i >= ScanGrid::kCells || j < 0 || j >= ScanGrid::kCells) {
      return ScanGrid::kNoInformation;
    }
    return grid.cell(i, j);
  };
  const int i0 = static_cast<int>(std::floor(kCentre + s));
  const int j0 = static_cast<int>(std::floor(kCentre + t));
  const double fs = kCentre + s - i0;
  const double ft = kCentre + t - j0;
  return (1 - fs) * (1 - ft) * S(i0, j0) + fs * (1 - ft) * S(i0 + 1, j0) +
         fs * ft * S(i0 + 1, j0 + 1) + (1 - fs) * ft * S(i0, j0 + 1);
}

void ScanMatcher::reduceReference(const ScanGrid& grid, double headingRad, ReducedScan& out) {
  refTurned_.assign(kTurned * kTurned, kUnknown);
  out.cells.assign(kReduced * kReduced, kUnknown);
  const double c = std::cos(headingRad);
  const double sn = std::sin(headingRad);

  // Turn into world axes and find the informative box.
  Box box;
  for (int x = 0; x < kTurned; ++x) {
    for (int y = 0; y < kTurned; ++y) {
      const double u = x - kCentre;
      const double v = y - kCentre;
      const double s = u * c + v * sn;
      const double t = -u * sn + v * c;
      if (!(s >= kSourceMin && s <= kSourceMax && t >= kSourceMin && t <= kSourceMax)) {
        continue;  // stays -1 and takes no further part
      }
      const double value = turnedValue(grid, s, t);
      refTurned_[x * kTurned + y] = value;
      if (isInformative(value)) {
        if (x > box.maxU) box.maxU = x;
        if (x < box.minU) box.minU = x;
        if (y > box.maxV) box.maxV = y;
        if (y < box.minV) box.minV = y;
      }
    }
  }
  padAndAlign(box);

  // Reduce by 2.
  const std::vector<double>& T = refTurned_;
  for (int s = box.minU; s < box.maxU; s += 2) {
    for (int r = box.minV; r < box.maxV; r += 2) {
      out.cells[(s / 2) * kReduced + r / 2] =
          reduceFour(T[s * kTurned + r], T[(s + 1) * kTurned + r], T[(s + 1) * kTurned + r + 1],
                     T[s * kTurned + r + 1]);
    }
  }
  out.minU = box.minU;
  out.maxU = box.maxU;
  out.minV = box.minV;
  out.maxV = box.maxV;
  out.writtenX0 = 0;
  out.writtenX1 = kReduced - 1;
  out.writtenY0 = 0;
  out.writtenY1 = kReduced - 1;
}

void ScanMatcher::reduce(const ScanGrid& grid, double headingRad, ReducedScan& out) {
  const double c = std::cos(headingRad);
  const double sn = std::sin(headingRad);
  if (!std::isfinite(c) || !std::isfinite(sn)) {
    reduceReference(grid, headingRad, out);
    return;
  }

  // Back to all -1: only the cells the previous call wrote can differ.
  if (out.cells.size() != static_cast<size_t>(kReduced * kReduced)) {
    out.cells.assign(kReduced * kReduced, kUnknown);
  } else {
    for (int x = out.writtenX0; x <= out.writtenX1; ++x) {
      std::fill(&out.cells[x * kReduced + out.writtenY0],
                &out.cells[x * kReduced + out.writtenY1] + 1, kUnknown);
    }
  }
  out.writtenX0 = 0;
  out.writtenX1 = -1;
  out.writtenY0 = 0;
  out.writtenY1 = -1;

  Box box;
  int x0 = 0, x1 = -1, y0 = 0, y1 = -1;  // turned cells computed
  constexpr int kMargin = 2 + 6;         // source square, then padding and alignment
  if (informativeBound(grid, c, sn, kMargin, x0, x1, y0, y1)) {
    turnRegion(lineKernel(), grid.framedCells(), c, sn, x0, x1, y0, y1, turned_.data(), box);
  }
  padAndAlign(box);

  const double* T = turned_.data();
  if (box.minU < box.maxU && box.minV < box.maxV) {
    // The bound above keeps the padded box inside the turned cells; should it ever not,
    // the literal steps still give the right answer.
    const bool inside =
        box.minU >= x0 && box.maxU - 1 <= x1 && box.minV >= y0 && box.maxV - 1 <= y1;
    assert(inside);
    if (!inside) {
      reduceReference(grid, headingRad, out);
      return;
    }
#if MOVO_SCAN_AVX2
    if (kernel_ != Kernel::kScalar) {
      reduceBoxAvx2(T, box, out.cells.data());
    } else {
      reduceBoxScalar(T, box, out.cells.data());
    }
#else
    reduceBoxScalar(T, box, out.cells.data());
#endif
    out.writtenX0 = box.minU / 2;
    out.writtenX1 = (box.maxU - 2) / 2;
    out.writtenY0 = box.minV / 2;
    out.writtenY1 = (box.maxV - 2) / 2;
  }
  out.minU = box.minU;
  out.maxU = box.maxU;
  out.minV = box.minV;
  out.maxV = box.maxV;
}

ScanMatcher::TurnLineFn ScanMatcher::lineKernel() const {
  switch (kernel_) {
#if MOVO_SCAN_AVX2
    case Kernel::kAvx512:
      return turnLineAvx512;
    case Kernel::kAvx2:
      return turnLineAvx2;
#endif
    default:
      return turnLineScalar;
  }
}

void ScanMatcher::updateHull(const ScanGrid& grid) {
  if (hullStamp_ == grid.contentStamp()) return;
  hullStamp_ = grid.contentStamp();
  // Andrew's monotone chain over the two ends of every row span; the ends come sorted by
  // row, then column. Integer cross products, so the hull is exact.
  hull_.clear();
  thread_local std::vector<HullVertex> points;
  points.clear();
  for (int ix = 0; ix < ScanGrid::kCells; ++ix) {
    const int lo = grid.rowInformativeMin(ix);
    const int hi = grid.rowInformativeMax(ix);
    if (lo > hi) continue;
    points.push_back(HullVertex{ix - kCentre, lo - kCentre});
    if (hi != lo) points.push_back(HullVertex{ix - kCentre, hi - kCentre});
  }
  const auto turnsLeft = [](const HullVertex& o, const HullVertex& a, const HullVertex& b) {
    return static_cast<long long>(a.sigma - o.sigma) * (b.tau - o.tau) -
               static_cast<long long>(a.tau - o.tau) * (b.sigma - o.sigma) >
           0;
  };
  if (points.size() < 3) {
    hull_ = points;
    return;
  }
  hull_.resize(2 * points.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {  // lower chain
    while (k >= 2 && !turnsLeft(hull_[k - 2], hull_[k - 1], points[i])) --k;
    hull_[k++] = points[i];
  }
  for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {  // upper chain
    while (k >= lower && !turnsLeft(hull_[k - 2], hull_[k - 1], points[i])) --k;
    hull_[k++] = points[i];
  }
  hull_.resize(k - 1);  // the last point repeats the first
}

namespace {

// The range [lo, hi] of the second coordinate b over the convex polygon with vertices
// (as[i], bs[i]), i < n, where its first coordinate lies in [from, to]; false when the
// polygon does not reach into that slab. n may be 1 or 2 (a point, a segment).
bool sliceRange(const double* as, const double* bs, int n, double from, double to, double& lo,
                double& hi) {
  lo = std::numeric_limits<double>::infinity();
  hi = -lo;
  for (int i = 0; i < n; ++i) {
    const int j = i + 1 < n ? i + 1 : 0;
    const double a0 = as[i], a1 = as[j], b0 = bs[i], b1 = bs[j];
    if ((a0 < from && a1 < from) || (a0 > to && a1 > to)) continue;
    double t0 = 0.0, t1 = 1.0;
    if (a0 != a1) {
      t0 = (from - a0) / (a1 - a0);
      t1 = (to - a0) / (a1 - a0);
      if (t0 > t1) std::swap(t0, t1);
      t0 = std::max(t0, 0.0);
      t1 = std::min(t1, 1.0);
    }
    const double e0 = b0 + t0 * (b1 - b0), e1 = b0 + t1 * (b1 - b0);
    lo = std::min(lo, std::min(e0, e1));
    hi = std::max(hi, std::max(e0, e1));
  }
  return lo <= hi;
}

}  // namespace

void ScanMatcher::findBox(const ScanGrid& grid, double headingRad, ReducedScan& out) {
  const double c = std::cos(headingRad);
  const double sn = std::sin(headingRad);
  Box box;
  // A non-finite heading turns nothing (every source test fails): the empty box.
  if (std::isfinite(c) && std::isfinite(sn)) updateHull(grid);
  if (std::isfinite(c) && std::isfinite(sn) && !hull_.empty()) {
    // A turned cell can be informative only if one of its four interpolation sources is
    // an informative scan cell, i.e. its source lies within one cell on both axes of the
    // hull, so the cell itself within sqrt 2 of the hull turned to the heading (the
    // rounding of the turn moves that by far less than the reach below). So a line of
    // the turned grid needs turning only over the hull's slice around it, widened by
    // the reach, and the lines beyond the hull's extent not at all. The lines and cells
    // left out cannot be informative: the box is the same as over whole lines.
    constexpr double kReach = 1.5;
    const int n = static_cast<int>(hull_.size());
    hullU_.resize(hull_.size());
    hullV_.resize(hull_.size());
    double uMin = std::numeric_limits<double>::infinity(), uMax = -uMin;
    double vMin = uMin, vMax = -uMin;
    for (int i = 0; i < n; ++i) {
      const double sigma = hull_[static_cast<std::size_t>(i)].sigma;
      const double tau = hull_[static_cast<std::size_t>(i)].tau;
      const double u = sigma * c - tau * sn;
      const double v = sigma * sn + tau * c;
      hullU_[static_cast<std::size_t>(i)] = u;
      hullV_[static_cast<std::size_t>(i)] = v;
      uMin = std::min(uMin, u);
      uMax = std::max(uMax, u);
      vMin = std::min(vMin, v);
      vMax = std::max(vMax, v);
    }
    const int x0 = std::max(0, static_cast<int>(std::floor(kCentre + uMin - kReach)));
    const int x1 = std::min(kTurned - 1, static_cast<int>(std::ceil(kCentre + uMax + kReach)));
    const int y0 = std::max(0, static_cast<int>(std::floor(kCentre + vMin - kReach)));
    const int y1 = std::min(kTurned - 1, static_cast<int>(std::ceil(kCentre + vMax + kReach)));
    const TurnLineFn line = lineKernel();
    const double* framed = grid.framedCells();
    double* scratch = turned_.data();  // one line at a time
    const double* us = hullU_.data();
    const double* vs = hullV_.data();
    // Whether line `at` (u or v from the centre) has an informative cell between
    // `begin` and `end`, along which the hull's coordinates are `along` (the line's
    // own `across`).
    auto informative = [&](const double* across, const double* along, int at, int begin, int end,
                           double baseS, double slopeS, double baseT, double slopeT) {
      double lo = 0.0, hi = 0.0;
      const double offset = at - kCentre;
      if (!sliceRange(across, along, n, offset - kReach, offset + kReach, lo, hi)) return false;
      const int first = std::max(begin, static_cast<int>(std::floor(kCentre + lo - kReach)));
      const int last = std::min(end, static_cast<int>(std::ceil(kCentre + hi + kReach)));
      if (first > last) return false;
      int lineMin = 0, lineMax = -1;
      line(framed, baseS, slopeS, baseT, slopeT, first, last, scratch, lineMin, lineMax);
      return lineMax >= 0;
    };
    auto rowInformative = [&](int x) {
      const double u = x - kCentre;
      return informative(us, vs, x, y0, y1, u * c, sn, -u * sn, c);
    };
    auto columnInformative = [&](int y) {
      const double v = y - kCentre;
      return informative(vs, us, y, box.minU, box.maxU, v * sn, c, v * c, -sn);
    };
    // The outermost informative rows and columns, searched from the bound inwards; the
    // first hit on each side is usually within a cell or two of the bound.
    int x = x0;
    while (x <= x1 && !rowInformative(x)) ++x;
    if (x <= x1) {
      box.minU = x;
      x = x1;
      while (x > box.minU && !rowInformative(x)) --x;
      box.maxU = x;
      int y = y0;
      while (y < y1 && !columnInformative(y)) ++y;
      box.minV = y;
      y = y1;
      while (y > box.minV && !columnInformative(y)) --y;
      box.maxV = y;
    }
  }
  padAndAlign(box);
  out.minU = box.minU;
  out.maxU = box.maxU;
  out.minV = box.minV;
  out.maxV = box.maxV;
}

void ScanMatcher::countReduced(const ScanGrid& grid, double headingRad, const int* xs,
                               const int* ys, int n, long& occupied, long& conflicts) const {
  const double c = std::cos(headingRad);
  const double sn = std::sin(headingRad);
  const double* framed = grid.framedCells();
  switch (kernel_) {
#if MOVO_SCAN_AVX2
    case Kernel::kAvx512:
      countAvx512(framed, c, sn, xs, ys, n, occupied, conflicts);
      return;
    case Kernel::kAvx2:
      countAvx2(framed, c, sn, xs, ys, n, occupied, conflicts);
      return;
#endif
    default:
      countScalar(framed, c, sn, xs, ys, 0, n, occupied, conflicts);
  }
}

}  // namespace movo::engine
