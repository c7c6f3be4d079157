// The landmark association's indexed candidate search and its bounds: a grid of 1 m
// cells over the landmarks in view, descriptor distances summed in a vectorised order
// with an early stop, and an integer lower bound that skips certain misses.
#include "engine/landmark_candidates.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace movo::engine::landmark_filter {

// --- candidate search with an index (the production path) ---
//
// The association's candidate search reads only the landmarks as they were at the start
// of the call, never the claims, so it can be organised freely as long as every
// comparison it makes comes out as in the straightforward search:
// - candidates come from a grid of 1 m cells over the landmarks in view and are then
//   visited in landmark-list order (a bitmap over the list);
// - squared descriptor distances are first summed in a vectorised order. Such a sum
//   differs from the element-order sum by far less than kOrderMargin relative, so a
//   comparison whose two sides lie further apart than that margin has the same outcome
//   with either sum. Only the running minimum and the value before it are carried on,
//   and they are recomputed in element order at the end. When a comparison falls
//   inside the margin (or a value is not finite) the observation is searched again the
//   straightforward way.
// - the vectorised sum stops once its partial sum clears the larger of the running
//   minimum and the descriptor gate: sums of squares only grow, so the candidate can
//   neither become the minimum nor pass the gate.

namespace {

// Relative margin between a reordered sum of 128 non-negative terms and the
// element-order one; the true bound is below 2 * 127 * 2^-53 = 2.8e-14.
constexpr double kOrderMargin = 1e-12;
constexpr double kCellMm = 1000.0;  // grid cell, the size of the position gate
constexpr int kMaxGridCells = 1 << 16;
constexpr double kMaxIndexedMm = 1e12;  // landmarks further out are searched without the grid

typedef double Vec4 __attribute__((vector_size(32)));

// On x86 the vectorised sum is built twice, for AVX2 and for the baseline, and the
// loader picks the one the processor runs.
#if defined(__x86_64__) || defined(__i386__)
#define MOVO_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define MOVO_VECTOR_CLONES
#endif

// Squared distance in vectorised order; stops after a block of 32 elements once the
// partial sum reaches `stopAt` (then *stopped is true and the partial sum is returned).
MOVO_VECTOR_CLONES double reorderedSquaredDistance(const double* a, const double* b, double stopAt,
                                                   bool* stopped) {
  Vec4 s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
  double partial = 0.0;
  for (int block = 0; block < kDescriptorSize; block += 32) {
    for (int k = block; k < block + 32; k += 16) {
      Vec4 a0, a1, a2, a3, b0, b1, b2, b3;
      std::memcpy(&a0, a + k, sizeof a0);
      std::memcpy(&a1, a + k + 4, sizeof a1);
      std::memcpy(&a2, a + k + 8, sizeof a2);
      std::memcpy(&a3, a + k + 12, sizeof a3);
      std::memcpy(&b0, b + k, sizeof b0);
      std::memcpy(&b1, b + k + 4, sizeof b1);
      std::memcpy(&b2, b + k + 8, sizeof b2);
      std::memcpy(&b3, b + k + 12, sizeof b3);
      const Vec4 d0 = a0 - b0, d1 = a1 - b1, d2 = a2 - b2, d3 = a3 - b3;
      s0 += d0 * d0;
      s1 += d1 * d1;
      s2 += d2 * d2;
      s3 += d3 * d3;
    }
    const Vec4 s = (s0 + s1) + (s2 + s3);
    partial = (s[0] + s[1]) + (s[2] + s[3]);
    if (partial >= stopAt && block + 32 < kDescriptorSize) {
      *stopped = true;
      return partial;
    }
  }
  *stopped = false;
  return partial;
}

// Outcome of "a < b" for element-order sums known only through reordered ones.
enum class Order { kLess, kNotLess, kUnsure };

Order compareSums(double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b)) return Order::kUnsure;
  if (a * (1.0 + kOrderMargin) < b) return Order::kLess;
  if (a >= b * (1.0 + kOrderMargin)) return Order::kNotLess;
  return Order::kUnsure;
}

}  // namespace

void startRoundedCall(RoundedDescriptors& r, size_t landmarkCount) {
  r.call += 1;
  if (r.call == 0 || r.filledInCall.size() < landmarkCount) {
    r.filledInCall.assign(std::max(landmarkCount, r.filledInCall.size()), 0);
    if (r.call == 0) r.call = 1;
  }
  if (r.values.size() < landmarkCount * kDescriptorSize)
    r.values.resize(landmarkCount * kDescriptorSize);
  if (r.roundingError.size() < landmarkCount) r.roundingError.resize(landmarkCount);
}

namespace {

// Rounds one descriptor; false if an element is not a finite value within 0..255.
// Any rounding serves: the bound below uses the actual rounding error.
bool roundDescriptorPortable(const double* d, int16_t* out, double* error) {
  for (int k = 0; k < kDescriptorSize; ++k) {
    if (!(d[k] >= -0.5 && d[k] < 255.5)) return false;
  }
  double squared = 0.0;
  for (int k = 0; k < kDescriptorSize; ++k) {
    const int rounded = static_cast<int>(d[k] + 0.5);
    const double e = d[k] - rounded;
    squared += e * e;
    out[k] = static_cast<int16_t>(rounded);
  }
  *error = std::sqrt(squared);
  return true;
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) bool roundDescriptorAvx2(const double* d, int16_t* out,
                                                         double* error) {
  const __m256d low = _mm256_set1_pd(-0.5), high = _mm256_set1_pd(255.5);
  __m256d ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  __m256d squared = _mm256_setzero_pd();
  for (int k = 0; k < kDescriptorSize; k += 8) {
    const __m256d v0 = _mm256_loadu_pd(d + k), v1 = _mm256_loadu_pd(d + k + 4);
    ok = _mm256_and_pd(
        ok, _mm256_and_pd(_mm256_cmp_pd(v0, low, _CMP_GE_OQ), _mm256_cmp_pd(v0, high, _CMP_LT_OQ)));
    ok = _mm256_and_pd(
        ok, _mm256_and_pd(_mm256_cmp_pd(v1, low, _CMP_GE_OQ), _mm256_cmp_pd(v1, high, _CMP_LT_OQ)));
    const __m256d r0 = _mm256_round_pd(v0, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d r1 = _mm256_round_pd(v1, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d e0 = _mm256_sub_pd(v0, r0), e1 = _mm256_sub_pd(v1, r1);
    squared = _mm256_add_pd(squared, _mm256_add_pd(_mm256_mul_pd(e0, e0), _mm256_mul_pd(e1, e1)));
    const __m128i i0 = _mm256_cvtpd_epi32(r0), i1 = _mm256_cvtpd_epi32(r1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packs_epi32(i0, i1));
  }
  if (_mm256_movemask_pd(ok) != 0xf) return false;
  alignas(32) double parts[4];
  _mm256_store_pd(parts, squared);
  *error = std::sqrt((parts[0] + parts[1]) + (parts[2] + parts[3]));
  return true;
}
#endif

bool roundDescriptor(const double* d, int16_t* out, double* error) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return roundDescriptorAvx2(d, out, error);
#endif
  return roundDescriptorPortable(d, out, error);
}

int32_t integerSquaredDistancePortable(const int16_t* a, const int16_t* b) {
  int32_t sum = 0;
  for (int k = 0; k < kDescriptorSize; ++k) {
    const int32_t d = int32_t{a[k]} - b[k];
    sum += d * d;
  }
  return sum;
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) int32_t integerSquaredDistanceAvx2(const int16_t* a,
                                                                   const int16_t* b) {
  __m256i acc = _mm256_setzero_si256();
  for (int k = 0; k < kDescriptorSize; k += 16) {
    const __m256i d = _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(d, d));
  }
  const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  const __m128i t = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  return _mm_cvtsi128_si32(_mm_add_epi32(t, _mm_shuffle_epi32(t, 0xb1)));
}
#endif

using IntegerDistance = int32_t (*)(const int16_t*, const int16_t*);

IntegerDistance integerSquaredDistance() {
#if defined(__x86_64__) || defined(__i386__)
  static const IntegerDistance chosen =
      __builtin_cpu_supports("avx2") ? integerSquaredDistanceAvx2 : integerSquaredDistancePortable;
  return chosen;
#else
  return integerSquaredDistancePortable;
#endif
}

// True when the squared distance of landmark k to the current observation is certainly
// at least the limit behind `bound` (element-order sum included), judged from the
// integer rows: by the triangle inequality ||l - o|| >= ||round(l) - o|| - ||l - round(l)||,
// so a squared integer distance of at least (sqrt(limit) + ||l - round(l)||)^2 suffices.
struct IntegerBound {
  double rootLimit = -1.0;  // sqrt(limit) with a margin; < 0: not set
  double limit = 0.0;
};

template <class Landmarks>
bool certainlyAtLeast(const Landmarks& landmarks, int k, double limit, IntegerBound& bound,
                      Scratch& s) {
  if (!s.observationOnIntegers) return false;
  RoundedDescriptors& r = s.rounded;
  const size_t ks = static_cast<size_t>(k);
  int16_t* row = &r.values[ks * kDescriptorSize];
  if (r.filledInCall[ks] != r.call) {
    r.filledInCall[ks] = r.call;
    double error = 0.0;
    r.roundingError[ks] =
        roundDescriptor(landmarks[ks].descriptor().data(), row, &error) ? error : -1.0;
  }
  const double error = r.roundingError[ks];
  if (!(error >= 0.0 && error < 1e6)) return false;
  if (bound.rootLimit < 0.0 || bound.limit != limit) {
    bound.limit = limit;
    bound.rootLimit = std::sqrt(limit) * (1.0 + 1e-12) + 1e-9;
  }
  const double root = bound.rootLimit + error * (1.0 + 1e-12);
  const double needed = root * root * (1.0 + 1e-12);
  return static_cast<double>(integerSquaredDistance()(row, s.observationRow)) >= needed;
}

long long cellIndex(double v) { return static_cast<long long>(std::floor(v / kCellMm)); }

}  // namespace

// False when the landmarks in view are spread too far for a grid (not a real scene).
template <class Landmarks>
bool buildGrid(const Landmarks& landmarks, Scratch& s) {
  const Association& a = s.association;
  CellGrid& g = s.grid;
  s.inViewList.clear();
  double minX = 0.0, maxX = 0.0, minY = 0.0, maxY = 0.0;
  for (size_t k = 0; k < landmarks.size(); ++k) {
    if (!a.inView[k]) continue;  // in view implies a finite position
    const Landmark& l = landmarks[k];
    if (s.inViewList.empty()) {
      minX = maxX = l.x;
      minY = maxY = l.y;
    }
    minX = std::min(minX, l.x);
    maxX = std::max(maxX, l.x);
    minY = std::min(minY, l.y);
    maxY = std::max(maxY, l.y);
    s.inViewList.push_back(static_cast<int>(k));
  }
  g.entries.clear();
  if (s.inViewList.empty()) {
    g.columns = g.rows = 0;
    return true;
  }
  if (std::max({-minX, maxX, -minY, maxY}) > kMaxIndexedMm) return false;
  if (!(maxX - minX < kCellMm * 1000.0 && maxY - minY < kCellMm * 1000.0)) return false;
  g.cellX0 = cellIndex(minX);
  g.cellY0 = cellIndex(minY);
  g.columns = static_cast<int>(cellIndex(maxX) - g.cellX0 + 1);
  g.rows = static_cast<int>(cellIndex(maxY) - g.cellY0 + 1);
  if (static_cast<long long>(g.columns) * g.rows > kMaxGridCells) return false;
  const int cells = g.columns * g.rows;
  g.cellStart.assign(static_cast<size_t>(cells) + 1, 0);
  s.cellOf.resize(s.inViewList.size());
  for (size_t e = 0; e < s.inViewList.size(); ++e) {
    const Landmark& l = landmarks[static_cast<size_t>(s.inViewList[e])];
    const int cell =
        static_cast<int>((cellIndex(l.y) - g.cellY0) * g.columns + (cellIndex(l.x) - g.cellX0));
    s.cellOf[e] = cell;
    g.cellStart[static_cast<size_t>(cell) + 1] += 1;
  }
  for (int c = 0; c < cells; ++c)
    g.cellStart[static_cast<size_t>(c) + 1] += g.cellStart[static_cast<size_t>(c)];
  g.entries.resize(s.inViewList.size());
  std::vector<int>& fill = s.candidates;  // borrowed as the per-cell write position
  fill.assign(g.cellStart.begin(), g.cellStart.end() - 1);
  for (size_t e = 0; e < s.inViewList.size(); ++e) {
    const int k = s.inViewList[e];
    const Landmark& l = landmarks[static_cast<size_t>(k)];
    g.entries[static_cast<size_t>(fill[static_cast<size_t>(s.cellOf[e])]++)] = {l.x, l.y, l.z, k};
  }
  s.bitmap.assign((landmarks.size() + 63) / 64, 0);
  return true;
}

// Landmarks passing the exact gates of one observation, in landmark-list order.
void gatherCandidates(const VisualObservation& o, double worldX, double worldY, Scratch& s) {
  s.candidates.clear();
  const CellGrid& g = s.grid;
  if (g.columns == 0 || !std::isfinite(worldX) || !std::isfinite(worldY))
    return;  // no gate can pass
  // Every landmark in the grid lies within kMaxIndexedMm of the origin.
  if (std::fabs(worldX) > 2.0 * kMaxIndexedMm || std::fabs(worldY) > 2.0 * kMaxIndexedMm) return;
  // Cells that can hold a landmark within the gate, widened by 1 mm against rounding.
  const long long x0 = std::max(cellIndex(worldX - kGateMm - 1.0), g.cellX0);
  const long long x1 = std::min(cellIndex(worldX + kGateMm + 1.0), g.cellX0 + g.columns - 1);
  const long long y0 = std::max(cellIndex(worldY - kGateMm - 1.0), g.cellY0);
  const long long y1 = std::min(cellIndex(worldY + kGateMm + 1.0), g.cellY0 + g.rows - 1);
  if (x0 > x1 || y0 > y1) return;
  bool any = false;
  for (long long cy = y0; cy <= y1; ++cy) {
    const size_t rowStart = static_cast<size_t>((cy - g.cellY0) * g.columns);
    const int begin = g.cellStart[rowStart + static_cast<size_t>(x0 - g.cellX0)];
    const int end = g.cellStart[rowStart + static_cast<size_t>(x1 - g.cellX0) + 1];
    for (int e = begin; e < end; ++e) {
      const CellGrid::Entry& entry = g.entries[static_cast<size_t>(e)];
      if (std::fabs(entry.x - worldX) < kGateMm && std::fabs(entry.y - worldY) < kGateMm &&
          std::fabs(entry.z - o.vertical) < kGateMm) {
        s.bitmap[static_cast<size_t>(entry.index) >> 6] |= uint64_t{1} << (entry.index & 63);
        any = true;
      }
    }
  }
  if (!any) return;
  for (size_t w = 0; w < s.bitmap.size(); ++w) {
    uint64_t bits = s.bitmap[w];
    if (bits == 0) continue;
    s.bitmap[w] = 0;
    while (bits != 0) {
      s.candidates.push_back(static_cast<int>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits))));
      bits &= bits - 1;
    }
  }
}

// The candidate search over `candidates` (in list order) with reordered sums; false
// when some comparison was too close to call, and `r` must then be searched again.
template <class Landmarks>
bool searchReordered(const Landmarks& landmarks, const VisualObservation& o, double worldX,
                     double worldY, const std::vector<int>& candidates, Scratch& scratch,
                     CandidateResult& r) {
  scratch.observationOnIntegers = false;
  if (candidates.size() > 1) {
    double unused = 0.0;
    scratch.observationOnIntegers =
        roundDescriptor(o.descriptor.data(), scratch.observationRow, &unused) && unused == 0.0;
  }
  int minIndex = -1, previousIndex = -1;  // landmarks holding minDescriptor, previousMin
  double minSum = 0.0, previousSum = 0.0;
  IntegerBound bound;
  for (int k : candidates) {
    const double* descriptor = landmarks[static_cast<size_t>(k)].descriptor().data();
    bool stopped = false;
    if (minIndex == -1) {
      const double d = reorderedSquaredDistance(descriptor, o.descriptor.data(),
                                                std::numeric_limits<double>::infinity(), &stopped);
      if (!std::isfinite(d)) return false;
      minIndex = k;
      minSum = d;
      const Order gate = compareSums(d, kDescriptorGate);
      if (gate == Order::kUnsure) return false;
      if (gate == Order::kLess) {
        const double m = landmarkDistance(landmarks, k, worldX, worldY);
        if (r.bestIndex == -1 || m < r.best) {
          r.best = m;
          r.bestIndex = k;
        }
      }
      continue;
    }
    const double stopAt = std::max(minSum, kDescriptorGate) * (1.0 + 2.0 * kOrderMargin);
    if (certainlyAtLeast(landmarks, k, stopAt, bound, scratch)) continue;
    const double d = reorderedSquaredDistance(descriptor, o.descriptor.data(), stopAt, &stopped);
    if (stopped) continue;  // neither a new minimum nor through the gate
    const Order lower = compareSums(d, minSum);
    const Order gate = compareSums(d, kDescriptorGate);
    if (lower == Order::kUnsure || gate == Order::kUnsure) return false;
    if (lower == Order::kLess) {
      previousIndex = minIndex;
      previousSum = minSum;
      minIndex = k;
      minSum = d;
    }
    if (gate == Order::kLess) {
      const double m = landmarkDistance(landmarks, k, worldX, worldY);
      if (r.bestIndex == -1 || m < r.best) {
        r.best = m;
        r.bestIndex = k;
      }
    }
  }
  // Element-order values only where the decision reads them: the minimum when the
  // observation is decided under case A with a match (it is held and compared), both
  // values when the ambiguity test of case B is too close to call from the sums here.
  auto exact = [&](int k) {
    return squaredDescriptorDistance(landmarks[static_cast<size_t>(k)].descriptor(), o.descriptor);
  };
  if (minIndex == -1) return true;
  r.minDescriptor = minSum;
  if (previousIndex == -1) {
    const bool matched = !(r.best == -1.0 || r.best >= kMatchGate);
    if (matched) r.minDescriptor = exact(minIndex);
    return true;
  }
  r.previousMin = previousSum;
  const double difference = std::fabs(previousSum - minSum);
  const double margin = 2.0 * kOrderMargin * (previousSum + minSum) + 1e-9;
  if (difference + margin < kDescriptorGate) {
    r.ambiguity = 1;
  } else if (difference - margin >= kDescriptorGate) {
    r.ambiguity = 0;
  } else {
    r.minDescriptor = exact(minIndex);
    r.previousMin = exact(previousIndex);
  }
  return true;
}

template <class Landmarks>
void searchInElementOrder(const Landmarks& landmarks, const VisualObservation& o, double worldX,
                          double worldY, const std::vector<int>& candidates, CandidateResult& r) {
  r = CandidateResult();
  for (int k : candidates) {
    const double d =
        squaredDescriptorDistance(landmarks[static_cast<size_t>(k)].descriptor(), o.descriptor);
    takeCandidate(landmarks, k, d, worldX, worldY, r);
  }
}

// The two kinds of landmark list the filter works on.
template bool buildGrid(const std::vector<Landmark>& landmarks, Scratch& s);
template bool searchReordered(const std::vector<Landmark>& landmarks, const VisualObservation& o,
                              double worldX, double worldY, const std::vector<int>& candidates,
                              Scratch& scratch, CandidateResult& r);
template void searchInElementOrder(const std::vector<Landmark>& landmarks,
                                   const VisualObservation& o, double worldX, double worldY,
                                   const std::vector<int>& candidates, CandidateResult& r);
template bool buildGrid(const LandmarkMap& landmarks, Scratch& s);
template bool searchReordered(const LandmarkMap& landmarks, const VisualObservation& o,
                              double worldX, double worldY, const std::vector<int>& candidates,
                              Scratch& scratch, CandidateResult& r);
template void searchInElementOrder(const LandmarkMap& landmarks, const VisualObservation& o,
                                   double worldX, double worldY, const std::vector<int>& candidates,
                                   CandidateResult& r);

}  // namespace movo::engine::landmark_filter
