// Distinctiveness filter: a feature is dropped when another descriptor of the same frame
// lies closer than 250 (Euclidean, 0..255 scale), i.e. at a squared distance below 62500.
//
// The relation is symmetric, so only pairs i < j are compared and a close pair drops
// both features. SIFT descriptors hold integers 0..255, for which the squared distance
// ||a||^2 + ||b||^2 - 2 a.b is exact in 32-bit integers (at most 128 * 255^2), and equal
// to the double-precision sum of the straightforward loop (every partial sum of that
// loop is an integer below 2^53). Pairs are compared in tiles of 4 x 2 descriptors with
// 16-bit multiply-adds; after the first 64 elements a tile whose partial squared
// distances all reach 62500 already is settled (the rest only adds), which is the common
// case for unrelated descriptors. If any descriptor holds something other than an
// integer 0..255, the filter falls back to double precision with the same early exit.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <opencv2/core/utility.hpp>

#include "vision/sift_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MOVO_DISTINCT_HAVE_AVX2 1
#endif

namespace {

constexpr int kDims = 128;
constexpr int kHalfDims = 64;
constexpr double kDistinctDistance = 250.0;  // descriptor units (0..255 scale)
constexpr int32_t kDistinctSquared = 62500;  // kDistinctDistance squared
constexpr int kRowsPerTile = 4;
constexpr int kColumnsPerTile = 2;
// Below this many features the pair loop is too short to be worth the worker threads.
constexpr int kMinFeaturesForThreads = 128;

bool onIntegerScale(const std::vector<SiftFeature>& features) {
  for (const SiftFeature& feature : features) {
    for (double value : feature.descriptor) {
      if (!(value >= 0.0 && value <= 255.0) || value != std::floor(value)) return false;
    }
  }
  return true;
}

// Descriptors as 16-bit integers, one row of 128 per feature, padded with zero rows to a
// whole number of tiles, and the squared norms of the first and second half of each row.
struct PackedDescriptors {
  int count = 0;        // features
  int paddedCount = 0;  // rows, a multiple of kRowsPerTile
  std::vector<int16_t> values;
  std::vector<int32_t> normLow;
  std::vector<int32_t> normHigh;
};

PackedDescriptors pack(const std::vector<SiftFeature>& features) {
  PackedDescriptors packed;
  packed.count = static_cast<int>(features.size());
  packed.paddedCount = (packed.count + kRowsPerTile - 1) / kRowsPerTile * kRowsPerTile;
  packed.values.assign(static_cast<size_t>(packed.paddedCount) * kDims, 0);
  packed.normLow.assign(static_cast<size_t>(packed.paddedCount), 0);
  packed.normHigh.assign(static_cast<size_t>(packed.paddedCount), 0);
  for (int i = 0; i < packed.count; ++i) {
    int16_t* row = &packed.values[static_cast<size_t>(i) * kDims];
    int32_t low = 0;
    int32_t high = 0;
    for (int k = 0; k < kDims; ++k) {
      const auto value =
          static_cast<int16_t>(features[static_cast<size_t>(i)].descriptor[static_cast<size_t>(k)]);
      row[k] = value;
      (k < kHalfDims ? low : high) += int32_t{value} * value;
    }
    packed.normLow[static_cast<size_t>(i)] = low;
    packed.normHigh[static_cast<size_t>(i)] = high;
  }
  return packed;
}

void markPair(const PackedDescriptors& packed, int i, int j, std::atomic<unsigned char>* dropped) {
  if (j > i && j < packed.count) {
    dropped[i].store(1, std::memory_order_relaxed);
    dropped[j].store(1, std::memory_order_relaxed);
  }
}

int32_t dotRange(const int16_t* a, const int16_t* b, int begin, int end) {
  int32_t sum = 0;
  for (int k = begin; k < end; ++k) sum += int32_t{a[k]} * b[k];
  return sum;
}

// Portable tile loop: rows of tile block `block` against every column pair from the
// block's first row on.
void compareBlockPortable(const PackedDescriptors& packed, int block,
                          std::atomic<unsigned char>* dropped) {
  const int i0 = block * kRowsPerTile;
  for (int i = i0; i < i0 + kRowsPerTile && i < packed.count; ++i) {
    const int16_t* a = &packed.values[static_cast<size_t>(i) * kDims];
    for (int j = i + 1; j < packed.count; ++j) {
      const int16_t* b = &packed.values[static_cast<size_t>(j) * kDims];
      const int32_t low = packed.normLow[static_cast<size_t>(i)] +
                          packed.normLow[static_cast<size_t>(j)] - 2 * dotRange(a, b, 0, kHalfDims);
      if (low >= kDistinctSquared) continue;
      const int32_t full = low + packed.normHigh[static_cast<size_t>(i)] +
                           packed.normHigh[static_cast<size_t>(j)] -
                           2 * dotRange(a, b, kHalfDims, kDims);
      if (full < kDistinctSquared) markPair(packed, i, j, dropped);
    }
  }
}

#ifdef MOVO_DISTINCT_HAVE_AVX2

// Sums of the eight 32-bit lanes of each of x0..x3, as one vector [x0, x1, x2, x3].
__attribute__((target("avx2"))) inline __m128i laneSums(__m256i x0, __m256i x1, __m256i x2,
                                                        __m256i x3) {
  const __m256i h01 = _mm256_hadd_epi32(x0, x1);
  const __m256i h23 = _mm256_hadd_epi32(x2, x3);
  const __m256i h = _mm256_hadd_epi32(h01, h23);
  return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// Dot products of rows a[0..3] with rows b0 and b1 over the 16-element chunks
// [firstChunk, firstChunk + 4): column 0 in dots0, column 1 in dots1 (row order).
__attribute__((target("avx2"))) inline void tileDots(const __m256i* const a[4], const __m256i* b0,
                                                     const __m256i* b1, int firstChunk,
                                                     __m128i& dots0, __m128i& dots1) {
  __m256i acc00 = _mm256_setzero_si256(), acc10 = acc00, acc20 = acc00, acc30 = acc00;
  __m256i acc01 = acc00, acc11 = acc00, acc21 = acc00, acc31 = acc00;
  for (int c = firstChunk; c < firstChunk + 4; ++c) {
    const __m256i vb0 = _mm256_loadu_si256(b0 + c);
    const __m256i vb1 = _mm256_loadu_si256(b1 + c);
    const __m256i va0 = _mm256_loadu_si256(a[0] + c);
    const __m256i va1 = _mm256_loadu_si256(a[1] + c);
    const __m256i va2 = _mm256_loadu_si256(a[2] + c);
    const __m256i va3 = _mm256_loadu_si256(a[3] + c);
    acc00 = _mm256_add_epi32(acc00, _mm256_madd_epi16(va0, vb0));
    acc10 = _mm256_add_epi32(acc10, _mm256_madd_epi16(va1, vb0));
    acc20 = _mm256_add_epi32(acc20, _mm256_madd_epi16(va2, vb0));
    acc30 = _mm256_add_epi32(acc30, _mm256_madd_epi16(va3, vb0));
    acc01 = _mm256_add_epi32(acc01, _mm256_madd_epi16(va0, vb1));
    acc11 = _mm256_add_epi32(acc11, _mm256_madd_epi16(va1, vb1));
    acc21 = _mm256_add_epi32(acc21, _mm256_madd_epi16(va2, vb1));
    acc31 = _mm256_add_epi32(acc31, _mm256_madd_epi16(va3, vb1));
  }
  dots0 = laneSums(acc00, acc10, acc20, acc30);
  dots1 = laneSums(acc01, acc11, acc21, acc31);
}

__attribute__((target("avx2"))) void compareBlockAvx2(const PackedDescriptors& packed, int block,
                                                      std::atomic<unsigned char>* dropped) {
  const int i0 = block * kRowsPerTile;
  const auto* rows = reinterpret_cast<const __m256i*>(packed.values.data());
  constexpr int kChunksPerRow = kDims / 16;
  const __m256i* a[4] = {rows + (i0 + 0) * kChunksPerRow, rows + (i0 + 1) * kChunksPerRow,
                         rows + (i0 + 2) * kChunksPerRow, rows + (i0 + 3) * kChunksPerRow};
  const __m128i normLowI =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(&packed.normLow[static_cast<size_t>(i0)]));
  const __m128i normHighI =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(&packed.normHigh[static_cast<size_t>(i0)]));
  const __m128i limit = _mm_set1_epi32(kDistinctSquared);
  // Column pairs start at the block's first row (even) and may run one past the last
  // feature into the zero padding; such pairs are never marked.
  for (int j0 = i0; j0 < packed.count; j0 += kColumnsPerTile) {
    const int j1 = std::min(j0 + 1, packed.paddedCount - 1);
    const __m256i* b0 = rows + j0 * kChunksPerRow;
    const __m256i* b1 = rows + j1 * kChunksPerRow;
    __m128i dots0, dots1;
    tileDots(a, b0, b1, 0, dots0, dots1);
    const __m128i low0 = _mm_sub_epi32(
        _mm_add_epi32(normLowI, _mm_set1_epi32(packed.normLow[static_cast<size_t>(j0)])),
        _mm_slli_epi32(dots0, 1));
    const __m128i low1 = _mm_sub_epi32(
        _mm_add_epi32(normLowI, _mm_set1_epi32(packed.normLow[static_cast<size_t>(j1)])),
        _mm_slli_epi32(dots1, 1));
    const int lowClose = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(low0, limit))) |
                         _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(low1, limit)));
    if (lowClose == 0) continue;
    tileDots(a, b0, b1, 4, dots0, dots1);
    const __m128i full0 =
        _mm_sub_epi32(_mm_add_epi32(_mm_add_epi32(low0, normHighI),
                                    _mm_set1_epi32(packed.normHigh[static_cast<size_t>(j0)])),
                      _mm_slli_epi32(dots0, 1));
    const __m128i full1 =
        _mm_sub_epi32(_mm_add_epi32(_mm_add_epi32(low1, normHighI),
                                    _mm_set1_epi32(packed.normHigh[static_cast<size_t>(j1)])),
                      _mm_slli_epi32(dots1, 1));
    const int close0 = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(full0, limit)));
    const int close1 = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(full1, limit)));
    for (int r = 0; r < kRowsPerTile; ++r) {
      if (close0 & (1 << r)) markPair(packed, i0 + r, j0, dropped);
      if ((close1 & (1 << r)) && j1 == j0 + 1) markPair(packed, i0 + r, j1, dropped);
    }
  }
}

bool cpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

#endif  // MOVO_DISTINCT_HAVE_AVX2

using BlockComparer = void (*)(const PackedDescriptors&, int, std::atomic<unsigned char>*);

std::vector<bool> selectOnIntegerScale(const std::vector<SiftFeature>& features,
                                       BlockComparer compareBlock) {
  const PackedDescriptors packed = pack(features);
  const int n = packed.count;
  std::vector<std::atomic<unsigned char>> dropped(static_cast<size_t>(n));
  for (auto& flag : dropped) flag.store(0, std::memory_order_relaxed);
  const int blocks = packed.paddedCount / kRowsPerTile;
  auto compareBlocks = [&](const cv::Range& range) {
    for (int block = range.start; block < range.end; ++block)
      compareBlock(packed, block, dropped.data());
  };
  if (n >= kMinFeaturesForThreads) {
    // One stripe per block: the worker threads take stripes as they finish, which
    // balances the triangle (early blocks have the longest rows).
    cv::parallel_for_(cv::Range(0, blocks), compareBlocks, blocks);
  } else {
    compareBlocks(cv::Range(0, blocks));
  }
  std::vector<bool> keep(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    keep[static_cast<size_t>(i)] =
        dropped[static_cast<size_t>(i)].load(std::memory_order_relaxed) == 0;
  return keep;
}

// Double precision for descriptors off the integer scale. Partial sums of squares never
// decrease, so a pair is settled as soon as its partial sum reaches 62500.
std::vector<bool> selectInDoublePrecision(const std::vector<SiftFeature>& features) {
  const size_t n = features.size();
  std::vector<bool> keep(n, true);
  for (size_t i = 0; i < n; ++i) {
    const auto& a = features[i].descriptor;
    for (size_t j = i + 1; j < n; ++j) {
      if (!keep[i] && !keep[j]) continue;
      const auto& b = features[j].descriptor;
      double squared = 0.0;
      for (int k = 0; k < kDims && !(squared >= kDistinctSquared); ++k) {
        const double d = a[static_cast<size_t>(k)] - b[static_cast<size_t>(k)];
        squared += d * d;
      }
      if (std::sqrt(squared) < kDistinctDistance) {
        keep[i] = false;
        keep[j] = false;
      }
    }
  }
  return keep;
}

}  // namespace

std::vector<bool> selectDistinctFeatures(const std::vector<SiftFeature>& features) {
  if (!onIntegerScale(features)) return selectInDoublePrecision(features);
#ifdef MOVO_DISTINCT_HAVE_AVX2
  if (cpuHasAvx2()) return selectOnIntegerScale(features, compareBlockAvx2);
#endif
  return selectOnIntegerScale(features, compareBlockPortable);
}

// Kept visible to the tests so each kernel is checked on every machine that has it.
std::vector<bool> selectDistinctFeaturesPortable(const std::vector<SiftFeature>& features) {
  if (!onIntegerScale(features)) return selectInDoublePrecision(features);
  return selectOnIntegerScale(features, compareBlockPortable);
}

std::vector<bool> selectDistinctFeaturesNaive(const std::vector<SiftFeature>& features) {
  const size_t n = features.size();
  std::vector<bool> keep(n, true);
  for (size_t i = 0; i < n; ++i) {
    double nearest = std::numeric_limits<double>::max();
    bool hasOther = false;
    for (size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      double squared = 0.0;
      for (int k = 0; k < kDims; ++k) {
        const double d = features[i].descriptor[static_cast<size_t>(k)] -
                         features[j].descriptor[static_cast<size_t>(k)];
        squared += d * d;
      }
      hasOther = true;
      if (squared < nearest) nearest = squared;
    }
    keep[i] = !(hasOther && std::sqrt(nearest) < kDistinctDistance);
  }
  return keep;
}
