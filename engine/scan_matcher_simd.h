// Internal to the scan matcher: the constants and helpers its scalar path shares with
// the vector kernels, and the AVX2 and AVX-512 kernels themselves
// (scan_matcher_simd.cpp). Include only from scan_matcher.cpp and scan_matcher_simd.cpp.
#pragma once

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
// The intrinsics headers start some vectors from an undefined value on purpose.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

// Helpers of the vector kernels are always inlined: a call into code of another
// instruction set would pay for the switch of register state on every call.
#define MOVO_INLINE inline __attribute__((always_inline))

namespace movo::engine::scan_kernels {

constexpr int kTurned = ScanMatcher::kTurnedCells;  // turned grid side
constexpr int kCentre = 150;                        // turned and scan grid centre
constexpr int kReduced = ReducedScan::kCells;       // reduced grid side
constexpr int kFramed = ScanGrid::kFramedCells;     // row stride of the framed scan cells
// Source positions (scan cells from the centre) that can be interpolated.
constexpr double kSourceMin = -151.0;
constexpr double kSourceMax = 149.0;
constexpr double kUnknown = -1.0;

struct Box {
  int minU = kTurned, maxU = 0, minV = kTurned, maxV = 0;
};

// A turned value outside the open band (0.45, 0.55) carries information.
MOVO_INLINE bool isInformative(double value) { return !(value > 0.45 && value < 0.55); }

// One reduced cell from four turned cells: the largest known value (from 0), -1 when
// none is known; a largest value just below 0.5 is lifted to 0.51.
MOVO_INLINE double reduceFour(double a, double b, double c, double d) {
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

MOVO_INLINE int floorToInt(double x) {
  const int i = static_cast<int>(x);
  return x < i ? i - 1 : i;
}

// Turned value at source offset (s, t) from framed scan cells, (s, t) known valid.
MOVO_INLINE double interpolateFramed(const double* framed, double s, double t) {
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

// Source position along one axis of turned row x at column y, rounded as the turn
// does: base is u * cos or -u * sin, slope sin or cos.
MOVO_INLINE double sourceAt(double base, double slope, int y) {
  const double v = y - kCentre;
  return base + v * slope;
}

MOVO_INLINE bool withinBound(double base, double slope, int y, double bound, bool lower) {
  const double p = sourceAt(base, slope, y);
  return lower ? p >= bound : p <= bound;
}

// The columns y in [y0, y1] where base + (y - 150) * slope (rounded) lies in
// [kSourceMin, kSourceMax], as [first, last] (first > last when none). The rounded
// value is monotone in y, so each bound holds on a prefix or a suffix of the row; the
// guess from the exact line is corrected by walking to the exact switch point.
MOVO_INLINE void sourceRange(double base, double slope, int y0, int y1, int& first, int& last) {
  for (int side = 0; side < 2; ++side) {
    const double bound = side == 0 ? kSourceMin : kSourceMax;
    const bool lower = side == 0;
    const bool atStart = withinBound(base, slope, y0, bound, lower);
    const bool atEnd = withinBound(base, slope, y1, bound, lower);
    if (atStart && atEnd) continue;
    if (!atStart && !atEnd) {
      first = y1 + 1;
      last = y0 - 1;
      return;
    }
    // The first column where the bound changes from its value at y0.
    double guess = kCentre + (bound - base) / slope;
    if (!(guess > y0 + 1)) guess = y0 + 1;
    if (!(guess < y1)) guess = y1;
    int y = static_cast<int>(guess);
    if (withinBound(base, slope, y, bound, lower) == atStart) {
      while (withinBound(base, slope, y, bound, lower) == atStart) ++y;
    } else {
      while (y - 1 > y0 && withinBound(base, slope, y - 1, bound, lower) != atStart) --y;
    }
    if (atStart) {
      last = std::min(last, y - 1);
    } else {
      first = std::max(first, y);
    }
  }
}

// Clips the line [y0, y1] of a turned row to the columns whose source lies inside the
// framed grid, [first, last], and marks the columns outside it unknown. False when no
// column is left: the whole line is unknown and its informative range empty.
MOVO_INLINE bool clipTurnedLine(double baseS, double slopeS, double baseT, double slopeT, int y0,
                                int y1, double* row, int& first, int& last, int& lineMin,
                                int& lineMax) {
  first = y0;
  last = y1;
  sourceRange(baseS, slopeS, y0, y1, first, last);
  if (first <= last) sourceRange(baseT, slopeT, y0, y1, first, last);
  if (first > last) {
    std::fill(row + y0, row + y1 + 1, kUnknown);
    lineMin = kTurned;
    lineMax = -1;
    return false;
  }
  std::fill(row + y0, row + first, kUnknown);
  std::fill(row + last + 1, row + y1 + 1, kUnknown);
  return true;
}

// Turns the columns [y, last] of a row one at a time and widens the informative range
// [rowMin, rowMax] (kTurned, -1 when empty) by the informative ones among them.
MOVO_INLINE void turnColumnsScalar(const double* framed, double baseS, double slopeS, double baseT,
                                   double slopeT, int y, int last, double* row, int& rowMin,
                                   int& rowMax) {
  for (; y <= last; ++y) {
    const double value =
        interpolateFramed(framed, sourceAt(baseS, slopeS, y), sourceAt(baseT, slopeT, y));
    row[y] = value;
    if (isInformative(value)) {
      rowMin = std::min(rowMin, y);
      rowMax = std::max(rowMax, y);
    }
  }
}

// The informative range of the vector steps: the first informative lane of the first
// step with one, the last of the last (masks of informative lanes, lane 0 lowest).
MOVO_INLINE void informativeRangeOfSteps(int firstStep, int firstMask, int lastStep, int lastMask,
                                         int& rowMin, int& rowMax) {
  rowMin = kTurned;
  rowMax = -1;
  if (firstStep >= 0) {
    rowMin = firstStep + __builtin_ctz(firstMask);
    rowMax = lastStep + 31 - __builtin_clz(lastMask);
  }
}

// Turned value of cell (x, y) on its own, as the literal turn computes it.
MOVO_INLINE double turnedAt(const double* framed, double c, double sn, int x, int y) {
  const double u = x - kCentre;
  const double v = y - kCentre;
  const double s = u * c + v * sn;
  const double t = -u * sn + v * c;
  if (!(s >= kSourceMin && s <= kSourceMax && t >= kSourceMin && t <= kSourceMax)) {
    return kUnknown;
  }
  return interpolateFramed(framed, s, t);
}

// The comparison counts of cells [begin, n) (scan_matcher.cpp); the vector kernels
// finish their last cells with it.
void countScalar(const double* framed, double c, double sn, const int* xs, const int* ys, int begin,
                 int n, long& occupied, long& conflicts);

#if MOVO_SCAN_AVX2
__attribute__((target("avx2"))) void turnLineAvx2(const double* framed, double baseS, double slopeS,
                                                  double baseT, double slopeT, int y0, int y1,
                                                  double* row, int& lineMin, int& lineMax);
__attribute__((target("avx512f"))) void turnLineAvx512(const double* framed, double baseS,
                                                       double slopeS, double baseT, double slopeT,
                                                       int y0, int y1, double* row, int& lineMin,
                                                       int& lineMax);
__attribute__((target("avx2"))) void reduceBoxAvx2(const double* turned, const Box& box,
                                                   double* cells);
__attribute__((target("avx2"))) void countAvx2(const double* framed, double c, double sn,
                                               const int* xs, const int* ys, int n, long& occupied,
                                               long& conflicts);
__attribute__((target("avx512f"))) void countAvx512(const double* framed, double c, double sn,
                                                    const int* xs, const int* ys, int n,
                                                    long& occupied, long& conflicts);
#endif

}  // namespace movo::engine::scan_kernels
