// The scan matcher's AVX2 and AVX-512 kernels: the turn of one line, the reduction of
// the box and the comparison counts, each giving the scalar path's bits.
#include "engine/scan_matcher_simd.h"

#if MOVO_SCAN_AVX2

namespace movo::engine::scan_kernels {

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
  // One framed row is kFramed values, so the same lane index reaches cell (i0, j0) from framed and
  // (i0 + 1, j0) from p10.
  const double* p10 = framed + kFramed;
  const int l0 = _mm_cvtsi128_si32(index);
  const int l1 = _mm_extract_epi32(index, 1);
  const int l2 = _mm_extract_epi32(index, 2);
  const int l3 = _mm_extract_epi32(index, 3);
  // Lanes 0 and 2 fill the low and high halves of the Even vector, lanes 1 and 3 those of the Odd
  // one. The unpacks below work inside 128-bit halves, so this split is what brings the results
  // out in lane order 0, 1, 2, 3 without a permute.
  const __m256d row0Even = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(framed + l0)),
                                                _mm_loadu_pd(framed + l2), 1);
  const __m256d row0Odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(framed + l1)),
                                               _mm_loadu_pd(framed + l3), 1);
  const __m256d row1Even = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p10 + l0)),
                                                _mm_loadu_pd(p10 + l2), 1);
  const __m256d row1Odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p10 + l1)),
                                               _mm_loadu_pd(p10 + l3), 1);
  // The low unpack picks the j0 value of every pair, the high unpack the j0 + 1 value.
  const __m256d s00 = _mm256_unpacklo_pd(row0Even, row0Odd);
  const __m256d s01 = _mm256_unpackhi_pd(row0Even, row0Odd);
  const __m256d s10 = _mm256_unpacklo_pd(row1Even, row1Odd);
  const __m256d s11 = _mm256_unpackhi_pd(row1Even, row1Odd);
  const __m256d omfs = _mm256_sub_pd(one, fs);
  const __m256d omft = _mm256_sub_pd(one, ft);
  // The sum runs 00, 10, 11, 01. With fs = 0.25 and ft = 0.5 the weights are 0.375, 0.125, 0.125
  // and 0.375. Another order, or a fused multiply-add, would round differently and lose the bit
  // equality with the scalar path.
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
  // Both band limits are exclusive: a value of exactly 0.45 or 0.55 counts as informative.
  const __m256d bandLow = _mm256_set1_pd(0.45);
  const __m256d bandHigh = _mm256_set1_pd(0.55);
  const __m256d stride = _mm256_set1_pd(kFramed);
  const __m256d originOffset = _mm256_set1_pd(kFramed + 1);  // framed index of cell (0, 0)
  const __m256d four = _mm256_set1_pd(4.0);
  {
    int first, last;
    // From here on first..last is an inclusive column range whose sources can all be interpolated.
    // The loop below has no range test of its own and its loads rely on this.
    if (!clipTurnedLine(baseS, slopeS, baseT, slopeT, y0, y1, row, first, last, lineMin, lineMax)) {
      return;
    }

    const __m256d vbaseS = _mm256_set1_pd(baseS);
    const __m256d vbaseT = _mm256_set1_pd(baseT);
    // Column offsets from the centre, one per lane: with a centre of 150, first = 20 gives -130,
    // -129, -128, -127.
    __m256d v = _mm256_setr_pd(first - kCentre, first + 1 - kCentre, first + 2 - kCentre,
                               first + 3 - kCentre);
    // -1 means that no chunk with an informative cell has been met yet.
    int firstInformative = -1, lastInformative = -1;  // chunk starts
    int firstMask = 0, lastMask = 0;
    int y = first;
    // last is inclusive. For first = 10 and last = 20 the chunks start at 10 and 14, and the loop
    // leaves y = 18, so columns 18 to 20 go to the scalar tail.
    for (; y + 3 <= last; y += 4) {
      // The slope product is added to the base first and the centre last; regrouping these sums
      // could change the last bit of the position and with it the weights.
      const __m256d ps = _mm256_add_pd(centre, _mm256_add_pd(vbaseS, _mm256_mul_pd(v, vslopeS)));
      const __m256d pt = _mm256_add_pd(centre, _mm256_add_pd(vbaseT, _mm256_mul_pd(v, vslopeT)));
      // Positions go down to -1, so this must be a floor and not a truncation: -0.25 belongs to
      // cell -1 with fraction 0.75, not to cell 0 with fraction -0.25.
      const __m256d fi = _mm256_floor_pd(ps);
      const __m256d fj = _mm256_floor_pd(pt);
      const __m256d fs = _mm256_sub_pd(ps, fi);
      const __m256d ft = _mm256_sub_pd(pt, fj);
      // The framed grid has one extra row and column ahead of cell (0, 0), so cell (-1, -1) has
      // index 0 and cell (2, 5) has 3 * kFramed + 6. The sum is a small whole number held in a
      // double, so the conversion does not round.
      const __m128i index = _mm256_cvtpd_epi32(
          _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(fi, stride), fj), originOffset));
      const __m256d value = interpolateFour(framed, index, fs, ft);
      _mm256_storeu_pd(row + y, value);
      const __m256d inBand = _mm256_and_pd(_mm256_cmp_pd(value, bandLow, _CMP_GT_OQ),
                                           _mm256_cmp_pd(value, bandHigh, _CMP_LT_OQ));
      // Bit k stands for column y + k. For values 0.5, 0.6, 0.5, 0.5 the band mask is 13 (1101),
      // and its inverse cut to four bits is 2: only column y + 1 is informative.
      const int informative = ~_mm256_movemask_pd(inBand) & 0xF;
      if (informative != 0) {
        // The first hit is kept and the last one overwritten, so the loop stores just a chunk
        // start and a mask and leaves the exact columns to be worked out once per line.
        if (firstInformative < 0) {
          firstInformative = y;
          firstMask = informative;
        }
        lastInformative = y;
        lastMask = informative;
      }
      // The offsets are small whole numbers, which doubles hold exactly, so repeated adding does
      // not drift from the scalar y - kCentre.
      v = _mm256_add_pd(v, four);
    }
    // The first informative column is the chunk start plus the lowest set bit of firstMask, the
    // last one the chunk start plus the highest set bit of lastMask. A first chunk at 12 with mask
    // 12 (1100) means column 14.
    informativeRangeOfSteps(firstInformative, firstMask, lastInformative, lastMask, lineMin,
                            lineMax);
    // Takes the up to three columns left over, or the whole range if it is shorter than four. It
    // gets the same lineMin and lineMax, so both parts of the line report into one range.
    turnColumnsScalar(framed, baseS, slopeS, baseT, slopeT, y, last, row, lineMin, lineMax);
  }
}

// The cell pairs (i, i + 1) at framed indices a, b, c, d as one vector of eight.
__attribute__((target("avx512f"), always_inline)) inline __m512d loadPairs(const double* base,
                                                                           int a, int b, int c,
                                                                           int d) {
  // The pairs land in the 128-bit lanes in the order a, b, c, d. Callers pass either the even or
  // the odd cell lanes, so that a later unpack interleaves them into 0 to 7.
  const __m256d low = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + a)),
                                           _mm_loadu_pd(base + b), 1);
  const __m256d high = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + c)),
                                            _mm_loadu_pd(base + d), 1);
  // The cast leaves the upper half undefined; the insert fills it with the pairs of c and d.
  return _mm512_insertf64x4(_mm512_castpd256_pd512(low), high, 1);
}

// Bilinear interpolation of eight turned cells (see interpolateFour): index holds each
// lane's framed index of its cell (i0, j0), fs and ft the fractional parts.
__attribute__((target("avx512f"), always_inline)) inline __m512d interpolateEight(
    const double* framed, __m256i index, __m512d fs, __m512d ft) {
  const __m512d one = _mm512_set1_pd(1.0);
  // The aligned store below needs a 32-byte boundary, hence the alignas.
  alignas(32) int lane[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane), index);
  const double* p10 = framed + kFramed;
  // Even and odd lanes are loaded apart for the same reason as in interpolateFour: unpacking
  // within 128-bit lanes then gives cells 0 to 7 in order.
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
  // Keeps the product order 00, 10, 11, 01 of interpolateFour; the two kernels and the scalar path
  // must stay in step here.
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
    int first, last;
    if (!clipTurnedLine(baseS, slopeS, baseT, slopeT, y0, y1, row, first, last, lineMin, lineMax)) {
      return;
    }

    const __m512d vbaseS = _mm512_set1_pd(baseS);
    const __m512d vbaseT = _mm512_set1_pd(baseT);
    // Lane k holds the centre offset of column first + k.
    __m512d v = _mm512_add_pd(_mm512_set1_pd(first - kCentre), lanes);
    int firstInformative = -1, lastInformative = -1;
    int firstMask = 0, lastMask = 0;
    int y = first;
    // Up to seven columns can remain after this loop, and a range shorter than eight skips it.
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
      // The comparisons give one bit per lane directly, so no movemask is needed; the limits are
      // exclusive as in turnLineAvx2.
      const __mmask8 inBand = _mm512_cmp_pd_mask(value, bandLow, _CMP_GT_OQ) &
                              _mm512_cmp_pd_mask(value, bandHigh, _CMP_LT_OQ);
      // The inversion is done on an int and sets the high bits too; the 0xFF keeps the eight lane
      // bits.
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
    informativeRangeOfSteps(firstInformative, firstMask, lastInformative, lastMask, lineMin,
                            lineMax);
    // Starts at the first column not yet turned; if the range was a multiple of eight, y is last +
    // 1 and nothing is left.
    turnColumnsScalar(framed, baseS, slopeS, baseT, slopeT, y, last, row, lineMin, lineMax);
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
  // A largest value strictly between 0.49 and 0.5 is raised to 0.51: 0.495 becomes 0.51, while
  // 0.49 and 0.5 stay as they are.
  const __m256d liftLow = _mm256_set1_pd(0.49);
  const __m256d liftHigh = _mm256_set1_pd(0.5);
  const __m256d lifted = _mm256_set1_pd(0.51);
  // maxU and maxV are exclusive, and the pairing needs even box limits: minV = 100 and maxV = 140
  // give 20 cells, written to reduced columns 50 to 69. For an empty window, with minU above maxU,
  // the row loop does not run.
  const int n = (box.maxV - box.minV) / 2;  // reduced cells per row
  for (int s = box.minU; s < box.maxU; s += 2) {
    // a and b are the two turned rows that form one reduced row.
    const double* a = turned + s * kTurned + box.minV;
    const double* b = a + kTurned;
    double* dst = cells + (s / 2) * kReduced + box.minV / 2;
    int k = 0;
    // k counts reduced cells; a step of four reads turned columns 2k to 2k + 7 of both rows,
    // counted from minV.
    for (; k + 4 <= n; k += 4) {
      const __m256d a0 = _mm256_loadu_pd(a + 2 * k);
      const __m256d a1 = _mm256_loadu_pd(a + 2 * k + 4);
      const __m256d b0 = _mm256_loadu_pd(b + 2 * k);
      const __m256d b1 = _mm256_loadu_pd(b + 2 * k + 4);
      // The test is true for -0 as well as for positive values, and false for the unknown marker
      // -1.
      const __m256d ka0 = _mm256_cmp_pd(a0, zero, _CMP_GE_OQ);
      const __m256d ka1 = _mm256_cmp_pd(a1, zero, _CMP_GE_OQ);
      const __m256d kb0 = _mm256_cmp_pd(b0, zero, _CMP_GE_OQ);
      const __m256d kb1 = _mm256_cmp_pd(b1, zero, _CMP_GE_OQ);
      // Largest value of the two rows for each turned column. The vector max returns its second
      // operand when comparing +0 with -0, so without the added zero the result's sign would
      // depend on operand order.
      const __m256d c0 = _mm256_max_pd(_mm256_and_pd(ka0, _mm256_add_pd(a0, zero)),
                                       _mm256_and_pd(kb0, _mm256_add_pd(b0, zero)));
      const __m256d c1 = _mm256_max_pd(_mm256_and_pd(ka1, _mm256_add_pd(a1, zero)),
                                       _mm256_and_pd(kb1, _mm256_add_pd(b1, zero)));
      // Known flags travel apart from the values, because an unknown cell that entered as +0 looks
      // the same as a real 0.
      const __m256d k0 = _mm256_or_pd(ka0, kb0);
      const __m256d k1 = _mm256_or_pd(ka1, kb1);
      // Columns (2k, 2k + 1) pair up: unpack gives reduced cells in the order 0, 2, 1, 3.
      __m256d largest = _mm256_max_pd(_mm256_unpacklo_pd(c0, c1), _mm256_unpackhi_pd(c0, c1));
      __m256d known = _mm256_or_pd(_mm256_unpacklo_pd(k0, k1), _mm256_unpackhi_pd(k0, k1));
      // 0xD8 selects elements 0, 2, 1, 3, which undoes the unpack order; values and flags need the
      // same permute to stay matched.
      largest = _mm256_permute4x64_pd(largest, 0xD8);
      known = _mm256_permute4x64_pd(known, 0xD8);
      const __m256d lift = _mm256_and_pd(_mm256_cmp_pd(largest, liftLow, _CMP_GT_OQ),
                                         _mm256_cmp_pd(largest, liftHigh, _CMP_LT_OQ));
      largest = _mm256_blendv_pd(largest, lifted, lift);
      // The unknown marker goes in last: a cell with none of its four turned values known has
      // largest = 0 and would otherwise be stored as a real 0.
      _mm256_storeu_pd(dst + k, _mm256_blendv_pd(unknown, largest, known));
    }
    // The up to three remaining cells of the row.
    for (; k < n; ++k) {
      dst[k] = reduceFour(a[2 * k], b[2 * k], b[2 * k + 1], a[2 * k + 1]);
    }
  }
}

// Turned values of four cells (u, v from the centre, one cell per lane), -1 where the
// source cannot be interpolated; the lanes repeat turnedAt's operations in order.
__attribute__((target("avx2"), always_inline)) inline __m256d turnedAt4(const double* framed,
                                                                        __m256d vc, __m256d vsn,
                                                                        __m256d u, __m256d v) {
  const __m256d centre = _mm256_set1_pd(kCentre);
  // Flipping the sign bit is an exact negation and gives -0 for u = 0, as a scalar minus does;
  // subtracting from zero would give +0.
  const __m256d negate = _mm256_set1_pd(-0.0);
  // With vc = 0 and vsn = 1, the turned cell u = 3, v = 2 reads from s = 2, t = -3.
  const __m256d s = _mm256_add_pd(_mm256_mul_pd(u, vc), _mm256_mul_pd(v, vsn));
  const __m256d t =
      _mm256_add_pd(_mm256_mul_pd(_mm256_xor_pd(u, negate), vsn), _mm256_mul_pd(v, vc));
  const __m256d low = _mm256_set1_pd(kSourceMin);
  const __m256d high = _mm256_set1_pd(kSourceMax);
  // The limits are inclusive and tested on s and t before the centre is added. Unlike the line
  // kernels, which clip a whole range beforehand, the cells here are scattered, so each lane
  // carries its own flag.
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
  // Lanes without a source have the index of the centre cell here, so the loads stay inside the
  // framed grid whatever u and v are.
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
  // A reduced cell is known as soon as one of its four turned cells is.
  const __m256d known = _mm256_or_pd(_mm256_or_pd(ka, kb), _mm256_or_pd(kc, kd));
  __m256d largest = _mm256_max_pd(_mm256_max_pd(_mm256_and_pd(ka, _mm256_add_pd(a, zero)),
                                                _mm256_and_pd(kb, _mm256_add_pd(b, zero))),
                                  _mm256_max_pd(_mm256_and_pd(kc, _mm256_add_pd(c, zero)),
                                                _mm256_and_pd(kd, _mm256_add_pd(d, zero))));
  // The lift must come before the half test below: 0.495 becomes 0.51, which is no longer strictly
  // below 0.51 and so is counted, while 0.5 stays and is left out.
  const __m256d lift = _mm256_and_pd(_mm256_cmp_pd(largest, _mm256_set1_pd(0.49), _CMP_GT_OQ),
                                     _mm256_cmp_pd(largest, _mm256_set1_pd(0.5), _CMP_LT_OQ));
  largest = _mm256_blendv_pd(largest, _mm256_set1_pd(0.51), lift);
  const __m256d aboutHalf = _mm256_and_pd(_mm256_cmp_pd(largest, _mm256_set1_pd(0.49), _CMP_GT_OQ),
                                          _mm256_cmp_pd(largest, _mm256_set1_pd(0.51), _CMP_LT_OQ));
  // andnot inverts its first operand, so this reads known and not aboutHalf; swapping the operands
  // would change the rule.
  const __m256d counted = _mm256_andnot_pd(aboutHalf, known);
  // Starting from counted matters: an unknown cell has largest = 0, which is below 0.3 and would
  // pass as a conflict. Turned values -1, -1, 0.2, 0.1 give largest 0.2 and add one to both
  // totals.
  const __m256d conflict =
      _mm256_and_pd(counted, _mm256_cmp_pd(largest, _mm256_set1_pd(0.3), _CMP_LT_OQ));
  occupied += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(counted)));
  conflicts += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(conflict)));
}

// Counts cells in groups of four: the turned 2 x 2 block of each is computed corner by corner
// across the group, then reduced and judged by countFour. The totals are added to and not reset,
// so the caller sets their start values; n = 0 leaves them unchanged.
__attribute__((target("avx2"))) void countAvx2(const double* framed, double c, double sn,
                                               const int* xs, const int* ys, int n, long& occupied,
                                               long& conflicts) {
  const __m256d vc = _mm256_set1_pd(c);
  const __m256d vsn = _mm256_set1_pd(sn);
  const __m256d centre = _mm256_set1_pd(kCentre);
  const __m256d one = _mm256_set1_pd(1.0);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    // Cell indices become offsets from the centre, for example 140 gives -10 with a centre of 150.
    // The unaligned load puts no alignment demand on xs and ys.
    const __m256d u0 = _mm256_sub_pd(
        _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(xs + i))), centre);
    const __m256d v0 = _mm256_sub_pd(
        _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ys + i))), centre);
    const __m256d u1 = _mm256_add_pd(u0, one);
    const __m256d v1 = _mm256_add_pd(v0, one);
    // The corners go round the block as (0, 0), (1, 0), (1, 1), (0, 1), one corner for all four
    // cells per call.
    countFour(turnedAt4(framed, vc, vsn, u0, v0), turnedAt4(framed, vc, vsn, u1, v0),
              turnedAt4(framed, vc, vsn, u1, v1), turnedAt4(framed, vc, vsn, u0, v1), occupied,
              conflicts);
  }
  // i tells the scalar path where to go on, so no cell is counted twice.
  countScalar(framed, c, sn, xs, ys, i, n, occupied, conflicts);
}

// The same, eight cells per vector (see turnedAt4).
__attribute__((target("avx512f"), always_inline)) inline __m512d turnedAt8(const double* framed,
                                                                           __m512d vc, __m512d vsn,
                                                                           __m512d u, __m512d v) {
  const __m512d centre = _mm512_set1_pd(kCentre);
  const __m512d s = _mm512_add_pd(_mm512_mul_pd(u, vc), _mm512_mul_pd(v, vsn));
  // The sign flip goes through integers because the floating-point xor on 512-bit vectors needs
  // AVX-512DQ, and this function is built for avx512f alone.
  const __m512d negU = _mm512_castsi512_pd(_mm512_xor_si512(
      _mm512_castpd_si512(u), _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ULL))));
  const __m512d t = _mm512_add_pd(_mm512_mul_pd(negU, vsn), _mm512_mul_pd(v, vc));
  const __m512d low = _mm512_set1_pd(kSourceMin);
  const __m512d high = _mm512_set1_pd(kSourceMax);
  const __mmask8 valid =
      _mm512_cmp_pd_mask(s, low, _CMP_GE_OQ) & _mm512_cmp_pd_mask(s, high, _CMP_LE_OQ) &
      _mm512_cmp_pd_mask(t, low, _CMP_GE_OQ) & _mm512_cmp_pd_mask(t, high, _CMP_LE_OQ);
  // Lanes with a clear valid bit keep the plain centre, the others get centre + s; this does the
  // work of the blend in turnedAt4.
  const __m512d ps = _mm512_mask_add_pd(centre, valid, centre, s);
  const __m512d pt = _mm512_mask_add_pd(centre, valid, centre, t);
  const __m512d fi = _mm512_floor_pd(ps);
  const __m512d fj = _mm512_floor_pd(pt);
  const __m512d fs = _mm512_sub_pd(ps, fi);
  const __m512d ft = _mm512_sub_pd(pt, fj);
  const __m256i index = _mm512_cvtpd_epi32(_mm512_add_pd(
      _mm512_add_pd(_mm512_mul_pd(fi, _mm512_set1_pd(kFramed)), fj), _mm512_set1_pd(kFramed + 1)));
  const __m512d value = interpolateEight(framed, index, fs, ft);
  // A set bit selects the last operand, so valid lanes take value and the others the unknown
  // marker.
  return _mm512_mask_blend_pd(valid, _mm512_set1_pd(kUnknown), value);
}

// Same steps as countAvx2 for groups of eight, with the reduction written out in the loop and lane
// masks in place of vector masks.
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
    // Folds the four corners into one maximum per cell, starting from +0. The masked add yields
    // value + 0 in known lanes and +0 in the others, so an unknown -1 never enters.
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
    // The inversion is done on an int, so the cast brings it back to the eight lane bits.
    const __mmask8 counted = known & static_cast<__mmask8>(~aboutHalf);
    const __mmask8 conflict =
        counted & _mm512_cmp_pd_mask(largest, _mm512_set1_pd(0.3), _CMP_LT_OQ);
    occupied += __builtin_popcount(static_cast<unsigned>(counted));
    conflicts += __builtin_popcount(static_cast<unsigned>(conflict));
  }
  // Up to seven cells remain, or all n when there are fewer than eight.
  countScalar(framed, c, sn, xs, ys, i, n, occupied, conflicts);
}

}  // namespace movo::engine::scan_kernels

#endif
