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

namespace {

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
    int first = y0, last = y1;
    sourceRange(baseS, slopeS, y0, y1, first, last);
    if (first <= last) sourceRange(baseT, slopeT, y0, y1, first, last);
    if (first > last) {
      std::fill(row + y0, row + y1 + 1, kUnknown);
      lineMin = kTurned;
      lineMax = -1;
      return;
    }
    std::fill(row + y0, row + first, kUnknown);
    std::fill(row + last + 1, row + y1 + 1, kUnknown);
    int rowMinV = kTurned, rowMaxV = -1;
    for (int y = first; y <= last; ++y) {
      const double value =
          interpolateFramed(framed, sourceAt(baseS, slopeS, y), sourceAt(baseT, slopeT, y));
      row[y] = value;
      if (isInformative(value)) {
        if (rowMaxV < 0) rowMinV = y;
        rowMaxV = y;
      }
    }
    lineMin = rowMinV;
    lineMax = rowMaxV;
  }
}

#if MOVO_SCAN_AVX2
// Bilinear interpolation of four turned cells from the framed scan grid: index holds
// each lane's framed index of its cell (i0, j0), fs and ft the fractional parts. Each
// lane reads its pair (i0, j0), (i0, j0 + 1) and the pair one row further by plain
// loads (gathers are slow on many processors), and sums the four products in the
// scalar order, so every lane gives the scalar interpolation's bits.
__attribute__((target("avx2"), always_inline)) inline __m256d interpolateFour(const double* framed,
                                                                              __m128i index,
                                                                              __m256d fs,
                                                                              __m256d ft) {
  const __m256d one = _mm256_set1_pd(1.0);
  const double* p10 = framed + kFramed;
  const int l0 = _mm_cvtsi128_si32(index);
  const int l1 = _mm_extract_epi32(index, 1);
  const int l2 = _mm_extract_epi32(index, 2);
  const int l3 = _mm_extract_epi32(index, 3);
  const __m256d row0Even = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(framed + l0)),
                                                _mm_loadu_pd(framed + l2), 1);
  const __m256d row0Odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(framed + l1)),
                                               _mm_loadu_pd(framed + l3), 1);
  const __m256d row1Even = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p10 + l0)),
                                                _mm_loadu_pd(p10 + l2), 1);
  const __m256d row1Odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p10 + l1)),
                                               _mm_loadu_pd(p10 + l3), 1);
  const __m256d s00 = _mm256_unpacklo_pd(row0Even, row0Odd);
  const __m256d s01 = _mm256_unpackhi_pd(row0Even, row0Odd);
  const __m256d s10 = _mm256_unpacklo_pd(row1Even, row1Odd);
  const __m256d s11 = _mm256_unpackhi_pd(row1Even, row1Odd);
  const __m256d omfs = _mm256_sub_pd(one, fs);
  const __m256d omft = _mm256_sub_pd(one, ft);
  __m256d value = _mm256_mul_pd(_mm256_mul_pd(omfs, omft), s00);
  value = _mm256_add_pd(value, _mm256_mul_pd(_mm256_mul_pd(fs, omft), s10));
  value = _mm256_add_pd(value, _mm256_mul_pd(_mm256_mul_pd(fs, ft), s11));
  value = _mm256_add_pd(value, _mm256_mul_pd(_mm256_mul_pd(omfs, ft), s01));
  return value;
}

// The same turn, four cells at a time. Every lane performs the scalar operations in
// the same order (products and sums rounded one by one), so the values are the same
// bits. Per row, only the columns whose source is interpolable are computed (found
// exactly by sourceRange); the others are -1.
__attribute__((target("avx2"))) void turnLineAvx2(const double* framed, double baseS, double slopeS,
                                                  double baseT, double slopeT, int y0, int y1,
                                                  double* row, int& lineMin, int& lineMax) {
  const __m256d vslopeT = _mm256_set1_pd(slopeT);
  const __m256d vslopeS = _mm256_set1_pd(slopeS);
  const __m256d centre = _mm256_set1_pd(kCentre);
  const __m256d bandLow = _mm256_set1_pd(0.45);
  const __m256d bandHigh = _mm256_set1_pd(0.55);
  const __m256d stride = _mm256_set1_pd(kFramed);
  const __m256d originOffset = _mm256_set1_pd(kFramed + 1);  // framed index of cell (0, 0)
  const __m256d four = _mm256_set1_pd(4.0);
  {
    int first = y0, last = y1;
    sourceRange(baseS, slopeS, y0, y1, first, last);
    if (first <= last) sourceRange(baseT, slopeT, y0, y1, first, last);
    if (first > last) {
      std::fill(row + y0, row + y1 + 1, kUnknown);
      lineMin = kTurned;
      lineMax = -1;
      return;
    }
    std::fill(row + y0, row + first, kUnknown);
    std::fill(row + last + 1, row + y1 + 1, kUnknown);

    const __m256d vbaseS = _mm256_set1_pd(baseS);
    const __m256d vbaseT = _mm256_set1_pd(baseT);
    __m256d v = _mm256_setr_pd(first - kCentre, first + 1 - kCentre, first + 2 - kCentre,
                               first + 3 - kCentre);
    int firstInformative = -1, lastInformative = -1;  // chunk starts
    int firstMask = 0, lastMask = 0;
    int y = first;
    for (; y + 3 <= last; y += 4) {
      const __m256d ps = _mm256_add_pd(centre, _mm256_add_pd(vbaseS, _mm256_mul_pd(v, vslopeS)));
      const __m256d pt = _mm256_add_pd(centre, _mm256_add_pd(vbaseT, _mm256_mul_pd(v, vslopeT)));
      const __m256d fi = _mm256_floor_pd(ps);
      const __m256d fj = _mm256_floor_pd(pt);
      const __m256d fs = _mm256_sub_pd(ps, fi);
      const __m256d ft = _mm256_sub_pd(pt, fj);
      const __m128i index = _mm256_cvtpd_epi32(
          _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(fi, stride), fj), originOffset));
      const __m256d value = interpolateFour(framed, index, fs, ft);
      _mm256_storeu_pd(row + y, value);
      const __m256d inBand = _mm256_and_pd(_mm256_cmp_pd(value, bandLow, _CMP_GT_OQ),
                                           _mm256_cmp_pd(value, bandHigh, _CMP_LT_OQ));
      const int informative = ~_mm256_movemask_pd(inBand) & 0xF;
      if (informative != 0) {
        if (firstInformative < 0) {
          firstInformative = y;
          firstMask = informative;
        }
        lastInformative = y;
        lastMask = informative;
      }
      v = _mm256_add_pd(v, four);
    }
    int rowMinV = kTurned, rowMaxV = -1;
    if (firstInformative >= 0) {
      rowMinV = firstInformative + __builtin_ctz(firstMask);
      rowMaxV = lastInformative + 31 - __builtin_clz(lastMask);
    }
    for (; y <= last; ++y) {
      const double value =
          interpolateFramed(framed, sourceAt(baseS, slopeS, y), sourceAt(baseT, slopeT, y));
      row[y] = value;
      if (isInformative(value)) {
        rowMinV = std::min(rowMinV, y);
        rowMaxV = std::max(rowMaxV, y);
      }
    }
    lineMin = rowMinV;
    lineMax = rowMaxV;
  }
}

// The cell pairs (i, i + 1) at framed indices a, b, c, d as one vector of eight.
__attribute__((target("avx512f"), always_inline)) inline __m512d loadPairs(const double* base,
                                                                           int a, int b, int c,
                                                                           int d) {
  const __m256d low = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + a)),
                                           _mm_loadu_pd(base + b), 1);
  const __m256d high = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + c)),
                                            _mm_loadu_pd(base + d), 1);
  return _mm512_insertf64x4(_mm512_castpd256_pd512(low), high, 1);
}

// Bilinear interpolation of eight turned cells (see interpolateFour): index holds each
// lane's framed index of its cell (i0, j0), fs and ft the fractional parts.
__attribute__((target("avx512f"), always_inline)) inline __m512d interpolateEight(
    const double* framed, __m256i index, __m512d fs, __m512d ft) {
  const __m512d one = _mm512_set1_pd(1.0);
  alignas(32) int lane[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane), index);
  const double* p10 = framed + kFramed;
  const __m512d row0Even = loadPairs(framed, lane[0], lane[2], lane[4], lane[6]);
  const __m512d row0Odd = loadPairs(framed, lane[1], lane[3], lane[5], lane[7]);
  const __m512d row1Even = loadPairs(p10, lane[0], lane[2], lane[4], lane[6]);
  const __m512d row1Odd = loadPairs(p10, lane[1], lane[3], lane[5], lane[7]);
  const __m512d s00 = _mm512_unpacklo_pd(row0Even, row0Odd);
  const __m512d s01 = _mm512_unpackhi_pd(row0Even, row0Odd);
  const __m512d s10 = _mm512_unpacklo_pd(row1Even, row1Odd);
  const __m512d s11 = _mm512_unpackhi_pd(row1Even, row1Odd);
  const __m512d omfs = _mm512_sub_pd(one, fs);
  const __m512d omft = _mm512_sub_pd(one, ft);
  __m512d value = _mm512_mul_pd(_mm512_mul_pd(omfs, omft), s00);
  value = _mm512_add_pd(value, _mm512_mul_pd(_mm512_mul_pd(fs, omft), s10));
  value = _mm512_add_pd(value, _mm512_mul_pd(_mm512_mul_pd(fs, ft), s11));
  value = _mm512_add_pd(value, _mm512_mul_pd(_mm512_mul_pd(omfs, ft), s01));
  return value;
}

// The same turn, eight cells at a time (see turnLineAvx2).
__attribute__((target("avx512f"))) void turnLineAvx512(const double* framed, double baseS,
                                                       double slopeS, double baseT, double slopeT,
                                                       int y0, int y1, double* row, int& lineMin,
                                                       int& lineMax) {
  const __m512d vslopeT = _mm512_set1_pd(slopeT);
  const __m512d vslopeS = _mm512_set1_pd(slopeS);
  const __m512d centre = _mm512_set1_pd(kCentre);
  const __m512d bandLow = _mm512_set1_pd(0.45);
  const __m512d bandHigh = _mm512_set1_pd(0.55);
  const __m512d stride = _mm512_set1_pd(kFramed);
  const __m512d originOffset = _mm512_set1_pd(kFramed + 1);
  const __m512d eight = _mm512_set1_pd(8.0);
  const __m512d lanes = _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7);
  {
    int first = y0, last = y1;
    sourceRange(baseS, slopeS, y0, y1, first, last);
    if (first <= last) sourceRange(baseT, slopeT, y0, y1, first, last);
    if (first > last) {
      std::fill(row + y0, row + y1 + 1, kUnknown);
      lineMin = kTurned;
      lineMax = -1;
      return;
    }
    std::fill(row + y0, row + first, kUnknown);
    std::fill(row + last + 1, row + y1 + 1, kUnknown);

    const __m512d vbaseS = _mm512_set1_pd(baseS);
    const __m512d vbaseT = _mm512_set1_pd(baseT);
    __m512d v = _mm512_add_pd(_mm512_set1_pd(first - kCentre), lanes);
    int firstInformative = -1, lastInformative = -1;
    int firstMask = 0, lastMask = 0;
    int y = first;
    for (; y + 7 <= last; y += 8) {
      const __m512d ps = _mm512_add_pd(centre, _mm512_add_pd(vbaseS, _mm512_mul_pd(v, vslopeS)));
      const __m512d pt = _mm512_add_pd(centre, _mm512_add_pd(vbaseT, _mm512_mul_pd(v, vslopeT)));
      const __m512d fi = _mm512_floor_pd(ps);
      const __m512d fj = _mm512_floor_pd(pt);
      const __m512d fs = _mm512_sub_pd(ps, fi);
      const __m512d ft = _mm512_sub_pd(pt, fj);
      const __m256i index = _mm512_cvtpd_epi32(
          _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(fi, stride), fj), originOffset));
      const __m512d value = interpolateEight(framed, index, fs, ft);
      _mm512_storeu_pd(row + y, value);
      const __mmask8 inBand = _mm512_cmp_pd_mask(value, bandLow, _CMP_GT_OQ) &
                              _mm512_cmp_pd_mask(value, bandHigh, _CMP_LT_OQ);
      const int informative = ~static_cast<int>(inBand) & 0xFF;
      if (informative != 0) {
        if (firstInformative < 0) {
          firstInformative = y;
          firstMask = informative;
        }
        lastInformative = y;
        lastMask = informative;
      }
      v = _mm512_add_pd(v, eight);
    }
    int rowMinV = kTurned, rowMaxV = -1;
    if (firstInformative >= 0) {
      rowMinV = firstInformative + __builtin_ctz(firstMask);
      rowMaxV = lastInformative + 31 - __builtin_clz(lastMask);
    }
    for (; y <= last; ++y) {
      const double value =
          interpolateFramed(framed, sourceAt(baseS, slopeS, y), sourceAt(baseT, slopeT, y));
      row[y] = value;
      if (isInformative(value)) {
        rowMinV = std::min(rowMinV, y);
        rowMaxV = std::max(rowMaxV, y);
      }
    }
    lineMin = rowMinV;
    lineMax = rowMaxV;
  }
}

// The reduction of the padded box, four reduced cells at a time. Each turned value
// v >= 0 enters as v + 0 (so -0 counts as +0, as the scalar rule starting from +0
// gives) and unknown values as +0; the largest of non-negative numbers without -0 is
// the same whatever the order, so this equals reduceFour cell by cell.
__attribute__((target("avx2"))) void reduceBoxAvx2(const double* turned, const Box& box,
                                                   double* cells) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d unknown = _mm256_set1_pd(kUnknown);
  const __m256d liftLow = _mm256_set1_pd(0.49);
  const __m256d liftHigh = _mm256_set1_pd(0.5);
  const __m256d lifted = _mm256_set1_pd(0.51);
  const int n = (box.maxV - box.minV) / 2;  // reduced cells per row
  for (int s = box.minU; s < box.maxU; s += 2) {
    const double* a = turned + s * kTurned + box.minV;
    const double* b = a + kTurned;
    double* dst = cells + (s / 2) * kReduced + box.minV / 2;
    int k = 0;
    for (; k + 4 <= n; k += 4) {
      const __m256d a0 = _mm256_loadu_pd(a + 2 * k);
      const __m256d a1 = _mm256_loadu_pd(a + 2 * k + 4);
      const __m256d b0 = _mm256_loadu_pd(b + 2 * k);
      const __m256d b1 = _mm256_loadu_pd(b + 2 * k + 4);
      const __m256d ka0 = _mm256_cmp_pd(a0, zero, _CMP_GE_OQ);
      const __m256d ka1 = _mm256_cmp_pd(a1, zero, _CMP_GE_OQ);
      const __m256d kb0 = _mm256_cmp_pd(b0, zero, _CMP_GE_OQ);
      const __m256d kb1 = _mm256_cmp_pd(b1, zero, _CMP_GE_OQ);
      const __m256d c0 = _mm256_max_pd(_mm256_and_pd(ka0, _mm256_add_pd(a0, zero)),
                                       _mm256_and_pd(kb0, _mm256_add_pd(b0, zero)));
      const __m256d c1 = _mm256_max_pd(_mm256_and_pd(ka1, _mm256_add_pd(a1, zero)),
                                       _mm256_and_pd(kb1, _mm256_add_pd(b1, zero)));
      const __m256d k0 = _mm256_or_pd(ka0, kb0);
      const __m256d k1 = _mm256_or_pd(ka1, kb1);
      // Columns (2k, 2k + 1) pair up: unpack gives reduced cells in the order 0, 2, 1, 3.
      __m256d largest = _mm256_max_pd(_mm256_unpacklo_pd(c0, c1), _mm256_unpackhi_pd(c0, c1));
      __m256d known = _mm256_or_pd(_mm256_unpacklo_pd(k0, k1), _mm256_unpackhi_pd(k0, k1));
      largest = _mm256_permute4x64_pd(largest, 0xD8);
      known = _mm256_permute4x64_pd(known, 0xD8);
      const __m256d lift = _mm256_and_pd(_mm256_cmp_pd(largest, liftLow, _CMP_GT_OQ),
                                         _mm256_cmp_pd(largest, liftHigh, _CMP_LT_OQ));
      largest = _mm256_blendv_pd(largest, lifted, lift);
      _mm256_storeu_pd(dst + k, _mm256_blendv_pd(unknown, largest, known));
    }
    for (; k < n; ++k) {
      dst[k] = reduceFour(a[2 * k], b[2 * k], b[2 * k + 1], a[2 * k + 1]);
    }
  }
}

#endif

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

// One reduced cell of the comparison: counted when known and not about 0.5, a
// conflict when also below 0.3.
MOVO_INLINE void countReducedValue(double value, long& occupied, long& conflicts) {
  if (value < 0.0 || (value > 0.49 && value < 0.51)) return;
  ++occupied;
  if (value < 0.3) ++conflicts;
}

void countScalar(const double* framed, double c, double sn, const int* xs, const int* ys, int begin,
                 int n, long& occupied, long& conflicts) {
  for (int i = begin; i < n; ++i) {
    const int x = xs[i], y = ys[i];
    countReducedValue(
        reduceFour(turnedAt(framed, c, sn, x, y), turnedAt(framed, c, sn, x + 1, y),
                   turnedAt(framed, c, sn, x + 1, y + 1), turnedAt(framed, c, sn, x, y + 1)),
        occupied, conflicts);
  }
}

#if MOVO_SCAN_AVX2
// Turned values of four cells (u, v from the centre, one cell per lane), -1 where the
// source cannot be interpolated; the lanes repeat turnedAt's operations in order.
__attribute__((target("avx2"), always_inline)) inline __m256d turnedAt4(const double* framed,
                                                                        __m256d vc, __m256d vsn,
                                                                        __m256d u, __m256d v) {
  const __m256d centre = _mm256_set1_pd(kCentre);
  const __m256d negate = _mm256_set1_pd(-0.0);
  const __m256d s = _mm256_add_pd(_mm256_mul_pd(u, vc), _mm256_mul_pd(v, vsn));
  const __m256d t =
      _mm256_add_pd(_mm256_mul_pd(_mm256_xor_pd(u, negate), vsn), _mm256_mul_pd(v, vc));
  const __m256d low = _mm256_set1_pd(kSourceMin);
  const __m256d high = _mm256_set1_pd(kSourceMax);
  const __m256d valid = _mm256_and_pd(
      _mm256_and_pd(_mm256_cmp_pd(s, low, _CMP_GE_OQ), _mm256_cmp_pd(s, high, _CMP_LE_OQ)),
      _mm256_and_pd(_mm256_cmp_pd(t, low, _CMP_GE_OQ), _mm256_cmp_pd(t, high, _CMP_LE_OQ)));
  // Lanes without a source read at the centre (in range); their value is replaced below.
  const __m256d ps = _mm256_blendv_pd(centre, _mm256_add_pd(centre, s), valid);
  const __m256d pt = _mm256_blendv_pd(centre, _mm256_add_pd(centre, t), valid);
  const __m256d fi = _mm256_floor_pd(ps);
  const __m256d fj = _mm256_floor_pd(pt);
  const __m256d fs = _mm256_sub_pd(ps, fi);
  const __m256d ft = _mm256_sub_pd(pt, fj);
  const __m128i index = _mm256_cvtpd_epi32(_mm256_add_pd(
      _mm256_add_pd(_mm256_mul_pd(fi, _mm256_set1_pd(kFramed)), fj), _mm256_set1_pd(kFramed + 1)));
  const __m256d value = interpolateFour(framed, index, fs, ft);
  return _mm256_blendv_pd(_mm256_set1_pd(kUnknown), value, valid);
}

// The comparison counts of four reduced cells from their four turned cells each (in
// the order of reduceFour): known values enter as v + 0 (so -0 counts as +0), unknown
// ones as +0, so the largest equals reduceFour's; then its lift and the counting rule.
__attribute__((target("avx2"), always_inline)) inline void countFour(__m256d a, __m256d b,
                                                                     __m256d c, __m256d d,
                                                                     long& occupied,
                                                                     long& conflicts) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d ka = _mm256_cmp_pd(a, zero, _CMP_GE_OQ);
  const __m256d kb = _mm256_cmp_pd(b, zero, _CMP_GE_OQ);
  const __m256d kc = _mm256_cmp_pd(c, zero, _CMP_GE_OQ);
  const __m256d kd = _mm256_cmp_pd(d, zero, _CMP_GE_OQ);
  const __m256d known = _mm256_or_pd(_mm256_or_pd(ka, kb), _mm256_or_pd(kc, kd));
  __m256d largest = _mm256_max_pd(_mm256_max_pd(_mm256_and_pd(ka, _mm256_add_pd(a, zero)),
                                                _mm256_and_pd(kb, _mm256_add_pd(b, zero))),
                                  _mm256_max_pd(_mm256_and_pd(kc, _mm256_add_pd(c, zero)),
                                                _mm256_and_pd(kd, _mm256_add_pd(d, zero))));
  const __m256d lift = _mm256_and_pd(_mm256_cmp_pd(largest, _mm256_set1_pd(0.49), _CMP_GT_OQ),
                                     _mm256_cmp_pd(largest, _mm256_set1_pd(0.5), _CMP_LT_OQ));
  largest = _mm256_blendv_pd(largest, _mm256_set1_pd(0.51), lift);
  const __m256d aboutHalf = _mm256_and_pd(_mm256_cmp_pd(largest, _mm256_set1_pd(0.49), _CMP_GT_OQ),
                                          _mm256_cmp_pd(largest, _mm256_set1_pd(0.51), _CMP_LT_OQ));
  const __m256d counted = _mm256_andnot_pd(aboutHalf, known);
  const __m256d conflict =
      _mm256_and_pd(counted, _mm256_cmp_pd(largest, _mm256_set1_pd(0.3), _CMP_LT_OQ));
  occupied += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(counted)));
  conflicts += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(conflict)));
}

__attribute__((target("avx2"))) void countAvx2(const double* framed, double c, double sn,
                                               const int* xs, const int* ys, int n, long& occupied,
                                               long& conflicts) {
  const __m256d vc = _mm256_set1_pd(c);
  const __m256d vsn = _mm256_set1_pd(sn);
  const __m256d centre = _mm256_set1_pd(kCentre);
  const __m256d one = _mm256_set1_pd(1.0);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d u0 = _mm256_sub_pd(
        _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(xs + i))), centre);
    const __m256d v0 = _mm256_sub_pd(
        _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ys + i))), centre);
    const __m256d u1 = _mm256_add_pd(u0, one);
    const __m256d v1 = _mm256_add_pd(v0, one);
    countFour(turnedAt4(framed, vc, vsn, u0, v0), turnedAt4(framed, vc, vsn, u1, v0),
              turnedAt4(framed, vc, vsn, u1, v1), turnedAt4(framed, vc, vsn, u0, v1), occupied,
              conflicts);
  }
  countScalar(framed, c, sn, xs, ys, i, n, occupied, conflicts);
}

// The same, eight cells per vector (see turnedAt4).
__attribute__((target("avx512f"), always_inline)) inline __m512d turnedAt8(const double* framed,
                                                                           __m512d vc, __m512d vsn,
                                                                           __m512d u, __m512d v) {
  const __m512d centre = _mm512_set1_pd(kCentre);
  const __m512d s = _mm512_add_pd(_mm512_mul_pd(u, vc), _mm512_mul_pd(v, vsn));
  const __m512d negU = _mm512_castsi512_pd(_mm512_xor_si512(
      _mm512_castpd_si512(u), _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ULL))));
  const __m512d t = _mm512_add_pd(_mm512_mul_pd(negU, vsn), _mm512_mul_pd(v, vc));
  const __m512d low = _mm512_set1_pd(kSourceMin);
  const __m512d high = _mm512_set1_pd(kSourceMax);
  const __mmask8 valid =
      _mm512_cmp_pd_mask(s, low, _CMP_GE_OQ) & _mm512_cmp_pd_mask(s, high, _CMP_LE_OQ) &
      _mm512_cmp_pd_mask(t, low, _CMP_GE_OQ) & _mm512_cmp_pd_mask(t, high, _CMP_LE_OQ);
  const __m512d ps = _mm512_mask_add_pd(centre, valid, centre, s);
  const __m512d pt = _mm512_mask_add_pd(centre, valid, centre, t);
  const __m512d fi = _mm512_floor_pd(ps);
  const __m512d fj = _mm512_floor_pd(pt);
  const __m512d fs = _mm512_sub_pd(ps, fi);
  const __m512d ft = _mm512_sub_pd(pt, fj);
  const __m256i index = _mm512_cvtpd_epi32(_mm512_add_pd(
      _mm512_add_pd(_mm512_mul_pd(fi, _mm512_set1_pd(kFramed)), fj), _mm512_set1_pd(kFramed + 1)));
  const __m512d value = interpolateEight(framed, index, fs, ft);
  return _mm512_mask_blend_pd(valid, _mm512_set1_pd(kUnknown), value);
}

__attribute__((target("avx512f"))) void countAvx512(const double* framed, double c, double sn,
                                                    const int* xs, const int* ys, int n,
                                                    long& occupied, long& conflicts) {
  const __m512d vc = _mm512_set1_pd(c);
  const __m512d vsn = _mm512_set1_pd(sn);
  const __m512d centre = _mm512_set1_pd(kCentre);
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d zero = _mm512_setzero_pd();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d u0 = _mm512_sub_pd(
        _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs + i))), centre);
    const __m512d v0 = _mm512_sub_pd(
        _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ys + i))), centre);
    const __m512d u1 = _mm512_add_pd(u0, one);
    const __m512d v1 = _mm512_add_pd(v0, one);
    const __m512d values[4] = {
        turnedAt8(framed, vc, vsn, u0, v0), turnedAt8(framed, vc, vsn, u1, v0),
        turnedAt8(framed, vc, vsn, u1, v1), turnedAt8(framed, vc, vsn, u0, v1)};
    __mmask8 known = 0;
    __m512d largest = zero;
    for (const __m512d& value : values) {
      const __mmask8 k = _mm512_cmp_pd_mask(value, zero, _CMP_GE_OQ);
      known |= k;
      largest = _mm512_max_pd(largest, _mm512_maskz_add_pd(k, value, zero));
    }
    const __mmask8 lift = _mm512_cmp_pd_mask(largest, _mm512_set1_pd(0.49), _CMP_GT_OQ) &
                          _mm512_cmp_pd_mask(largest, _mm512_set1_pd(0.5), _CMP_LT_OQ);
    largest = _mm512_mask_blend_pd(lift, largest, _mm512_set1_pd(0.51));
    const __mmask8 aboutHalf = _mm512_cmp_pd_mask(largest, _mm512_set1_pd(0.49), _CMP_GT_OQ) &
                               _mm512_cmp_pd_mask(largest, _mm512_set1_pd(0.51), _CMP_LT_OQ);
    const __mmask8 counted = known & static_cast<__mmask8>(~aboutHalf);
    const __mmask8 conflict =
        counted & _mm512_cmp_pd_mask(largest, _mm512_set1_pd(0.3), _CMP_LT_OQ);
    occupied += __builtin_popcount(static_cast<unsigned>(counted));
    conflicts += __builtin_popcount(static_cast<unsigned>(conflict));
  }
  countScalar(framed, c, sn, xs, ys, i, n, occupied, conflicts);
}
#endif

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
