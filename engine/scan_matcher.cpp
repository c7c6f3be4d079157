#include "engine/scan_matcher.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define MOVO_SCAN_AVX2 1
#endif

// Both paths must round every product and sum on its own: a fused multiply-add in one
// of them would change the last bits of the turned values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace {

constexpr int kTurned = ScanMatcher::kTurnedCells;  // turned grid side
constexpr int kCentre = 150;                          // turned and scan grid centre
constexpr int kReduced = ReducedScan::kCells;        // reduced grid side
constexpr int kFramed = ScanGrid::kFramedCells;      // row stride of the framed scan cells
// Source positions (scan cells from the centre) that can be interpolated.
constexpr double kSourceMin = -151.0;
constexpr double kSourceMax = 149.0;
constexpr double kUnknown = -1.0;

struct Box {
  int minU = kTurned, maxU = 0, minV = kTurned, maxV = 0;
};

// A turned value outside the open band (0.45, 0.55) carries information.
inline bool isInformative(double value) { return !(value > 0.45 && value < 0.55); }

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

// One reduced cell from four turned cells: the largest known value (from 0), -1 when
// none is known; a largest value just below 0.5 is lifted to 0.51.
inline double reduceFour(double a, double b, double c, double d) {
  double largest = 0.0;
  bool known = false;
  const double values[4] = {a, b, c, d};
  for (double v : values) {
    if (v >= 0.0) {
      known = true;
      if (v > largest) largest = v;
    }
  }
  if (!known) return kUnknown;
  if (largest > 0.49 && largest < 0.5) largest = 0.51;
  return largest;
}

inline int floorToInt(double x) {
  const int i = static_cast<int>(x);
  return x < i ? i - 1 : i;
}

// Turned value at source offset (s, t) from framed scan cells, (s, t) known valid.
inline double interpolateFramed(const double* framed, double s, double t) {
  const double ps = kCentre + s;
  const double pt = kCentre + t;
  const int i0 = floorToInt(ps);
  const int j0 = floorToInt(pt);
  const double fs = ps - i0;
  const double ft = pt - j0;
  const double* p = framed + (i0 + 1) * kFramed + (j0 + 1);
  return (1 - fs) * (1 - ft) * p[0] + fs * (1 - ft) * p[kFramed] + fs * ft * p[kFramed + 1] +
         (1 - fs) * ft * p[1];
}

inline bool sourceValid(double s, double t) {
  return s >= kSourceMin && s <= kSourceMax && t >= kSourceMin && t <= kSourceMax;
}

// Turns cells [x0, x1] x [y0, y1] of the turned grid (row stride kTurned) and grows the
// box by their informative cells. Scalar; the vector kernel gives the same bits.
void turnRegionScalar(const double* framed, double c, double sn, int x0, int x1, int y0,
                      int y1, double* turned, Box& box) {
  for (int x = x0; x <= x1; ++x) {
    const double u = x - kCentre;
    const double uc = u * c;
    const double nus = -u * sn;
    double* row = turned + x * kTurned;
    int rowMinV = kTurned, rowMaxV = -1;
    for (int y = y0; y <= y1; ++y) {
      const double v = y - kCentre;
      const double s = uc + v * sn;
      const double t = nus + v * c;
      if (!sourceValid(s, t)) {
        row[y] = kUnknown;
        continue;
      }
      const double value = interpolateFramed(framed, s, t);
      row[y] = value;
      if (isInformative(value)) {
        rowMinV = std::min(rowMinV, y);
        rowMaxV = y;
      }
    }
    if (rowMaxV >= 0) {
      box.minU = std::min(box.minU, x);
      box.maxU = std::max(box.maxU, x);
      box.minV = std::min(box.minV, rowMinV);
      box.maxV = std::max(box.maxV, rowMaxV);
    }
  }
}

}  // namespace

ScanMatcher::ScanMatcher() : turned_(kTurned * kTurned, kUnknown) {}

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
          reduceFour(T[s * kTurned + r], T[(s + 1) * kTurned + r],
                     T[(s + 1) * kTurned + r + 1], T[s * kTurned + r + 1]);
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

  // A turned cell can be informative only if one of its four interpolation sources is
  // an informative scan cell (i, j), i.e. its source lies within one cell of (i, j) on
  // both axes. Turning the extreme informative cells of every scan row back bounds all
  // such turned cells; the margins cover the source square (sqrt 2) and the padding.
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

  Box box;
  int x0 = 0, x1 = -1, y0 = 0, y1 = -1;  // turned cells computed
  if (uMin <= uMax) {
    constexpr int kMargin = 2 + 6;  // source square, then padding and alignment
    x0 = std::max(0, static_cast<int>(std::floor(kCentre + uMin)) - kMargin);
    x1 = std::min(kTurned - 1, static_cast<int>(std::ceil(kCentre + uMax)) + kMargin);
    y0 = std::max(0, static_cast<int>(std::floor(kCentre + vMin)) - kMargin);
    y1 = std::min(kTurned - 1, static_cast<int>(std::ceil(kCentre + vMax)) + kMargin);
    if (x0 <= x1 && y0 <= y1) {
      turnRegionScalar(grid.framedCells(), c, sn, x0, x1, y0, y1, turned_.data(), box);
    }
  }
  padAndAlign(box);

  const double* T = turned_.data();
  if (box.minU < box.maxU && box.minV < box.maxV) {
    assert(box.minU >= x0 && box.maxU - 1 <= x1 && box.minV >= y0 && box.maxV - 1 <= y1);
    for (int s = box.minU; s < box.maxU; s += 2) {
      const double* row0 = T + s * kTurned;
      const double* row1 = row0 + kTurned;
      double* dst = &out.cells[(s / 2) * kReduced];
      for (int r = box.minV; r < box.maxV; r += 2) {
        dst[r / 2] = reduceFour(row0[r], row1[r], row1[r + 1], row0[r + 1]);
      }
    }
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
