#include "engine/landmark_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>

#include "input/angles.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace landmark_filter {

namespace {

// Write access to landmark k and erasing, for both kinds of landmark list.
Landmark& mutableLandmark(std::vector<Landmark>& landmarks, size_t k) { return landmarks[k]; }
Landmark& mutableLandmark(LandmarkMap& landmarks, size_t k) { return landmarks.mutableAt(k); }
template <class Stale>
void eraseLandmarks(std::vector<Landmark>& landmarks, Stale stale) {
  landmarks.erase(std::remove_if(landmarks.begin(), landmarks.end(), stale), landmarks.end());
}
template <class Stale>
void eraseLandmarks(LandmarkMap& landmarks, Stale stale) {
  landmarks.eraseIf(stale);
}

// Stereo error model: half the camera baseline (mm), the focal scale of the model and
// the variance of an image coordinate.
constexpr double kHalfBaselineMm = 120.0;
constexpr double kFocalScale = 6.0;
constexpr double kPixelVariance = 0.1;
// Smallest lateral offset (mm) the error model is evaluated at; see observationCovariance.
constexpr double kMinLateralMm = 1e-6;

// Association gates and costs.
constexpr double kGateMm = 1000.0;           // |dx|, |dy|, |dz| of a candidate
constexpr double kDescriptorGate = 62500.0;  // squared descriptor distance (0..255 scale)
constexpr double kMatchGate = 9.0;           // Mahalanobis distance; also the unmatched cost
constexpr double kSingularDistance = 100.0;  // distance of a landmark with singular covariance
constexpr double kMinViewMm = 1500.0;        // landmark range from the particle, exclusive
constexpr double kMaxViewMm = 8000.0;
constexpr double kMaxHeadingOffset = 0.8726646259971648;  // 50 degrees
constexpr double kMaxBearingOffset = 0.3490658503988659;  // 20 degrees from the mean bearing
constexpr double kMinCountedSeen = 3.0;                   // landmarks seen fewer times do not count

constexpr int kDescriptorSize = 128;

// Assignment codes of an observation besides a landmark index.
constexpr int kUnmatched = -1;  // becomes a new landmark
constexpr int kRejected = -2;

// The filter's 2 x 2 covariance P of a landmark: P = [[c(0,0), c(1,0)], [c(0,1), c(1,1)]]
// with c(r, k) the row-major 3 x 3 entry (r, k).
Matrix2 positionCovariance(const Landmark& landmark) {
  const auto& c = landmark.covariance;
  return {c[0], c[3], c[1], c[4]};
}

void setPositionCovariance(Landmark& landmark, const Matrix2& p) {
  auto& c = landmark.covariance;
  c[0] = p[0];
  c[3] = p[1];
  c[1] = p[2];
  c[4] = p[3];
}

double squaredDescriptorDistance(const std::array<double, 128>& a,
                                 const std::array<double, 128>& b) {
  double sum = 0.0;
  for (int k = 0; k < kDescriptorSize; ++k) {
    const double d = a[static_cast<size_t>(k)] - b[static_cast<size_t>(k)];
    sum += d * d;
  }
  return sum;
}

// Working tables of one matching call.
struct Association {
  std::vector<double> worldX, worldY;                             // observations in the world (mm)
  std::vector<int> assignment;                                    // per observation
  std::vector<char> inView;                                       // per landmark
  std::vector<int> claimant;                                      // per landmark
  std::vector<double> heldFirst, heldSecond;                      // Mahalanobis distances
  std::vector<double> heldDescriptorFirst, heldDescriptorSecond;  // squared descriptor distances
  double sum = 0.0;
  int rejected = 0;
};

template <class Landmarks>
void placeObservations(const Pose& pose, const std::vector<VisualObservation>& observations,
                       Landmarks& landmarks, Association& a) {
  const double c = std::cos(pose.heading);
  const double s = std::sin(pose.heading);
  const size_t n = observations.size();
  a.worldX.resize(n);
  a.worldY.resize(n);
  a.assignment.assign(n, kUnmatched);
  for (size_t i = 0; i < n; ++i) {
    const VisualObservation& o = observations[i];
    a.worldX[i] = pose.x + o.forward * c - o.lateral * s;
    a.worldY[i] = pose.y + o.forward * s + o.lateral * c;
  }
  // Only landmarks matched before are written, so that unchanged ones stay shared.
  for (size_t k = 0; k < landmarks.size(); ++k) {
    if (landmarks[k].matchedObservation != -1)
      mutableLandmark(landmarks, k).matchedObservation = -1;
  }
}

template <class Landmarks>
void markLandmarksInView(const Pose& pose, const Landmarks& landmarks, Association& a) {
  const size_t m = landmarks.size();
  a.claimant.assign(m, -1);
  a.heldFirst.assign(m, -1.0);
  a.heldSecond.assign(m, -1.0);
  a.heldDescriptorFirst.assign(m, -1.0);
  a.heldDescriptorSecond.assign(m, -1.0);
  a.inView.assign(m, 0);
  for (size_t k = 0; k < m; ++k) {
    const Landmark& landmark = landmarks[k];
    const double dx = landmark.x - pose.x;
    const double dy = landmark.y - pose.y;
    const double r = std::sqrt(dx * dx + dy * dy);
    if (!(r > kMinViewMm && r < kMaxViewMm)) continue;
    // Plain differences, not reduced to (-pi, pi].
    const double bearing = std::atan2(dy, dx);
    a.inView[k] = std::fabs(bearing - pose.heading) < kMaxHeadingOffset &&
                  std::fabs(bearing - landmark.meanBearing) < kMaxBearingOffset;
  }
}

bool passesGates(const Landmark& landmark, double worldX, double worldY, double vertical) {
  return std::fabs(landmark.x - worldX) < kGateMm && std::fabs(landmark.y - worldY) < kGateMm &&
         std::fabs(landmark.z - vertical) < kGateMm;
}

// Search result of one observation over its candidates in landmark-list order.
struct CandidateResult {
  double best = -1.0;
  int bestIndex = -1;
  double minDescriptor = -1.0;
  double previousMin = -1.0;
  // Outcome of the ambiguity test |previousMin - minDescriptor| < 62500 when a search
  // has settled it already (1 ambiguous, 0 not); -1: test the values.
  int ambiguity = -1;
};

// One candidate k with squared descriptor distance d (or any value at least as large as
// both the running minimum and the descriptor gate, when the search can tell that the
// candidate changes neither).
template <class Landmarks>
void takeCandidate(const Landmarks& landmarks, int k, double d, double worldX, double worldY,
                   CandidateResult& r) {
  if (r.minDescriptor == -1.0) {
    r.minDescriptor = d;
  } else if (d < r.minDescriptor) {
    r.previousMin = r.minDescriptor;
    r.minDescriptor = d;
  }
  if (d < kDescriptorGate) {
    const double m = landmarkDistance(landmarks, k, worldX, worldY);
    if (r.bestIndex == -1 || m < r.best) {
      r.best = m;
      r.bestIndex = k;
    }
  }
}

void shiftHeld(std::vector<double>& first, std::vector<double>& second, int k, double value) {
  second[static_cast<size_t>(k)] = first[static_cast<size_t>(k)];
  first[static_cast<size_t>(k)] = value;
}

// Before a takeover of landmark k: the sum holds the distance of the landmark's first
// claimant only (a takeover never adds the new claimant's distance), so that distance
// leaves the sum at the first takeover and nothing leaves it at later ones. Taking off
// the previous claimant's distance every time would take off distances that were never
// added, leave the sum below the accepted observations' own distances and push the
// factor above 1 (up to overflow when every observation ends rejected).
void takeDistanceOff(int k, Association& a) {
  if (a.heldSecond[static_cast<size_t>(k)] == -1.0) a.sum -= a.heldFirst[static_cast<size_t>(k)];
}

// Decision for observation i after its candidate search.
void decide(int i, const CandidateResult& r, Association& a) {
  const int k = r.bestIndex;
  const size_t ks = static_cast<size_t>(k);
  const bool noMatch = r.best == -1.0 || r.best >= kMatchGate;
  if (r.previousMin == -1.0) {
    // Case A: the candidates came in increasing descriptor distance (or there was one).
    if (noMatch) {
      a.sum += kMatchGate;
    } else if (a.claimant[ks] == -1) {
      shiftHeld(a.heldFirst, a.heldSecond, k, r.best);
      shiftHeld(a.heldDescriptorFirst, a.heldDescriptorSecond, k, r.minDescriptor);
      a.claimant[ks] = i;
      a.assignment[static_cast<size_t>(i)] = k;
      a.sum += r.best;
    } else if (r.minDescriptor < a.heldDescriptorFirst[ks]) {
      // Takeover: the old claimant is rejected and the new one's distance is not added.
      takeDistanceOff(k, a);
      a.assignment[static_cast<size_t>(a.claimant[ks])] = kRejected;
      a.assignment[static_cast<size_t>(i)] = k;
      shiftHeld(a.heldFirst, a.heldSecond, k, r.best);
      shiftHeld(a.heldDescriptorFirst, a.heldDescriptorSecond, k, r.minDescriptor);
      a.claimant[ks] = i;
      a.rejected += 1;
    } else {
      a.rejected += 1;
      a.assignment[static_cast<size_t>(i)] = kRejected;
    }
    return;
  }
  // Case B: a later candidate was closer in descriptor space than an earlier one.
  const bool ambiguous = r.ambiguity >= 0
                             ? r.ambiguity == 1
                             : std::fabs(r.previousMin - r.minDescriptor) < kDescriptorGate;
  if (ambiguous) {
    a.rejected += 1;  // ambiguous
    a.assignment[static_cast<size_t>(i)] = kRejected;
  } else if (noMatch) {
    a.sum += kMatchGate;
  } else if (a.claimant[ks] == -1) {
    shiftHeld(a.heldFirst, a.heldSecond, k, r.best);
    a.claimant[ks] = i;
    a.assignment[static_cast<size_t>(i)] = k;
    a.sum += r.best;
  } else if (r.best < a.heldFirst[ks]) {
    takeDistanceOff(k, a);
    a.assignment[static_cast<size_t>(a.claimant[ks])] = kRejected;
    a.assignment[static_cast<size_t>(i)] = k;
    shiftHeld(a.heldFirst, a.heldSecond, k, r.best);
    a.claimant[ks] = i;
    a.rejected += 1;
  } else {
    a.rejected += 1;
    a.assignment[static_cast<size_t>(i)] = kRejected;
  }
}

// Steps after the association: contested and young landmarks, the factor, the updates,
// new landmarks and forgetting.
template <class Landmarks>
double finish(Landmarks& landmarks, const Pose& pose,
              const std::vector<VisualObservation>& observations, double frameNumber,
              double initialSeenCount, const SharedDescriptors* shared, Association& a) {
  const size_t landmarkCount = landmarks.size();
  // A landmark that changed hands counts for nobody: its final claimant is rejected too.
  // Its distance is not taken off the sum: it came by a takeover, which never added it.
  for (size_t k = 0; k < landmarkCount; ++k) {
    if (a.heldSecond[k] != -1.0) {
      a.assignment[static_cast<size_t>(a.claimant[k])] = kRejected;
      a.rejected += 1;
    }
  }
  // Young landmarks are still updated but do not count.
  const size_t n = observations.size();
  for (size_t i = 0; i < n; ++i) {
    const int k = a.assignment[i];
    if (k >= 0 && landmarks[static_cast<size_t>(k)].seenCount < kMinCountedSeen) {
      a.sum -= a.heldFirst[static_cast<size_t>(k)];
      a.rejected += 1;
    }
  }
  const double accepted = static_cast<double>(static_cast<long long>(n) - a.rejected);
  const double factor = std::exp(-5.0 * (1.0 - (9.0 * accepted - a.sum) / (9.0 * accepted + 0.1)));

  for (size_t i = 0; i < n; ++i) {
    const int k = a.assignment[i];
    if (k == kRejected) continue;
    const VisualObservation& o = observations[i];
    const double bearing = std::atan2(a.worldY[i] - pose.y, a.worldX[i] - pose.x);
    if (k >= 0) {
      fuseObservation(landmarks, pose, k, a.worldX[i], a.worldY[i], frameNumber);
      Landmark& landmark = mutableLandmark(landmarks, static_cast<size_t>(k));
      const double seen = landmark.seenCount;
      LandmarkDescriptor& descriptor = landmark.ownDescriptor();
      for (int e = 0; e < kDescriptorSize; ++e) {
        double& element = descriptor[static_cast<size_t>(e)];
        element = (element * seen + o.descriptor[static_cast<size_t>(e)]) / (seen + 1.0);
      }
      landmark.matchedObservation = static_cast<int>(i);
      landmark.z = (landmark.z * seen + o.vertical) / (seen + 1.0);
      landmark.meanBearing = (landmark.meanBearing * seen + bearing) / (seen + 1.0);
      if (std::isfinite(landmark.meanBearing)) {
        while (landmark.meanBearing > kTwoPi) landmark.meanBearing -= kTwoPi;
        while (landmark.meanBearing < -kTwoPi) landmark.meanBearing += kTwoPi;
      }
      landmark.addSighting(static_cast<int>(frameNumber), bearing);
    } else {
      Landmark landmark;
      landmark.x = a.worldX[i];
      landmark.y = a.worldY[i];
      landmark.z = o.vertical;
      const Matrix2 r = observationCovariance(pose, a.worldX[i], a.worldY[i]);
      landmark.covariance[0] = r[0];  // c(0,0) = R00
      landmark.covariance[1] = r[2];  // c(0,1) = R10
      landmark.covariance[3] = r[1];  // c(1,0) = R01
      landmark.covariance[4] = r[3];  // c(1,1) = R11
      if (shared != nullptr && i < shared->size() && (*shared)[i]) {
        landmark.shareDescriptor((*shared)[i]);
      } else {
        landmark.setDescriptor(o.descriptor);
      }
      landmark.lastSeen = frameNumber;
      landmark.seenCount = initialSeenCount;
      landmark.meanBearing = bearing;
      landmark.addSighting(static_cast<int>(frameNumber), bearing);
      landmarks.push_back(landmark);  // at the end: the assignments stay valid
    }
  }
  forgetStaleLandmarks(landmarks, frameNumber);
  return factor;
}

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

// The in-view landmarks in 1 m cells, each cell in landmark-list order.
struct CellGrid {
  long long cellX0 = 0, cellY0 = 0;
  int columns = 0, rows = 0;
  std::vector<int> cellStart;  // rows * columns + 1 offsets into `entries`
  struct Entry {
    double x, y, z;
    int index;
  };
  std::vector<Entry> entries;
};

// Per-thread scratch so that particles matched on worker threads do not allocate.
// Landmark descriptors rounded to integers, for a cheap lower bound of the squared
// distance to an observation's integer descriptor (rows filled when first needed).
struct RoundedDescriptors {
  std::vector<int16_t> values;         // 128 per landmark index
  std::vector<double> roundingError;   // ||descriptor - rounded||; < 0: no integer row
  std::vector<unsigned> filledInCall;  // call number in which the row was filled
  unsigned call = 0;
};

struct Scratch {
  Association association;
  CellGrid grid;
  std::vector<int> cellOf;      // per in-view landmark
  std::vector<int> inViewList;  // landmark indices
  std::vector<uint64_t> bitmap;
  std::vector<int> candidates;
  RoundedDescriptors rounded;
  alignas(32) int16_t observationRow[kDescriptorSize];
  bool observationOnIntegers = false;
};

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

}  // namespace

Matrix2 observationCovariance(const Pose& pose, double x, double y) {
  const double c = std::cos(pose.heading);
  const double s = std::sin(pose.heading);
  const double a = (x - pose.x) * c + (y - pose.y) * s;  // along the heading
  double b = -(x - pose.x) * s + (y - pose.y) * c;       // to the left of it
  // The model divides by b; on the heading line it has no value, and as b shrinks the
  // covariance vanishes like b^2. Evaluating it at a tiny offset keeps that limit (a
  // practically zero, hence never-matching covariance) without infinities or NaN.
  if (std::fabs(b) < kMinLateralMm) b = b < 0.0 ? -kMinLateralMm : kMinLateralMm;
  double u1 = kFocalScale * (a - kHalfBaselineMm) / b;
  const double u2 = kFocalScale * (a + kHalfBaselineMm) / b;
  if (u1 - u2 == 0.0) u1 += 1e-6;
  const double w = 240.0 / ((u2 - u1) * (u2 - u1));
  const double j00 = -u1 * w, j01 = u2 * w, j10 = -kFocalScale * w, j11 = kFocalScale * w;
  // M = J diag(v, v) J^T
  const double m00 = j00 * kPixelVariance * j00 + j01 * kPixelVariance * j01;
  const double m01 = j00 * kPixelVariance * j10 + j01 * kPixelVariance * j11;
  const double m10 = j10 * kPixelVariance * j00 + j11 * kPixelVariance * j01;
  const double m11 = j10 * kPixelVariance * j10 + j11 * kPixelVariance * j11;
  // Q M Q^T with Q = [[c, s], [-s, c]]
  const double t00 = c * m00 + s * m10, t01 = c * m01 + s * m11;
  const double t10 = -s * m00 + c * m10, t11 = -s * m01 + c * m11;
  return {t00 * c + t01 * s, t00 * -s + t01 * c, t10 * c + t11 * s, t10 * -s + t11 * c};
}

namespace {

template <class Landmarks>
double distanceIn(const Landmarks& landmarks, int k, double x, double y) {
  const Landmark& landmark = landmarks[static_cast<size_t>(k)];
  const Matrix2 p = positionCovariance(landmark);
  const double det = p[0] * p[3] - p[1] * p[2];
  if (det == 0.0) return kSingularDistance;
  const double dx = x - landmark.x;
  const double dy = y - landmark.y;
  const double squared =
      dx * dx * p[3] / det - dx * dy * (p[1] + p[2]) / det + dy * dy * p[0] / det;
  if (!(squared >= 0.0)) return kSingularDistance;  // no real distance: never a match
  return std::sqrt(squared);
}

template <class Landmarks>
void fuseIn(Landmarks& landmarks, const Pose& pose, int k, double x, double y, double frameNumber) {
  Landmark& landmark = mutableLandmark(landmarks, static_cast<size_t>(k));
  landmark.lastSeen = frameNumber;
  const Matrix2 p = positionCovariance(landmark);
  const Matrix2 r = observationCovariance(pose, landmark.x, landmark.y);
  const Matrix2 s = {p[0] + r[0], p[1] + r[1], p[2] + r[2], p[3] + r[3]};
  const double det = s[0] * s[3] - s[1] * s[2];
  Matrix2 inverse = {0.0, 0.0, 0.0, 0.0};
  if (det == 0.0) {
    std::cout << "CL ERROR";
  } else {
    inverse = {s[3] / det, -s[1] / det, -s[2] / det, s[0] / det};
  }
  // K = P S^-1
  const Matrix2 gain = {
      p[0] * inverse[0] + p[1] * inverse[2], p[0] * inverse[1] + p[1] * inverse[3],
      p[2] * inverse[0] + p[3] * inverse[2], p[2] * inverse[1] + p[3] * inverse[3]};
  const double ex = x - landmark.x;
  const double ey = y - landmark.y;
  landmark.x += gain[0] * ex + gain[1] * ey;
  landmark.y += gain[2] * ex + gain[3] * ey;
  // P = (I - K) P
  const Matrix2 ik = {1.0 - gain[0], -gain[1], -gain[2], 1.0 - gain[3]};
  setPositionCovariance(landmark, {ik[0] * p[0] + ik[1] * p[2], ik[0] * p[1] + ik[1] * p[3],
                                   ik[2] * p[0] + ik[3] * p[2], ik[2] * p[1] + ik[3] * p[3]});
  landmark.seenCount += 1.0;
}

template <class Landmarks>
double matchIn(Landmarks& landmarks, const Pose& pose,
               const std::vector<VisualObservation>& observations, double frameNumber,
               double initialSeenCount, const SharedDescriptors* shared) {
  thread_local Scratch scratch;
  Association& a = scratch.association;
  a.sum = 0.0;
  a.rejected = 0;
  placeObservations(pose, observations, landmarks, a);
  markLandmarksInView(pose, landmarks, a);
  const bool indexed = buildGrid(landmarks, scratch);
  startRoundedCall(scratch.rounded, landmarks.size());

  for (size_t i = 0; i < observations.size(); ++i) {
    const VisualObservation& o = observations[i];
    CandidateResult r;
    if (indexed) {
      gatherCandidates(o, a.worldX[i], a.worldY[i], scratch);
    } else {
      scratch.candidates.clear();
      for (size_t k = 0; k < landmarks.size(); ++k) {
        if (a.inView[k] && passesGates(landmarks[k], a.worldX[i], a.worldY[i], o.vertical)) {
          scratch.candidates.push_back(static_cast<int>(k));
        }
      }
    }
    if (!searchReordered(landmarks, o, a.worldX[i], a.worldY[i], scratch.candidates, scratch, r)) {
      searchInElementOrder(landmarks, o, a.worldX[i], a.worldY[i], scratch.candidates, r);
    }
    decide(static_cast<int>(i), r, a);
  }
  return finish(landmarks, pose, observations, frameNumber, initialSeenCount, shared, a);
}

template <class Landmarks>
double matchReferenceIn(Landmarks& landmarks, const Pose& pose,
                        const std::vector<VisualObservation>& observations, double frameNumber,
                        double initialSeenCount) {
  Association a;
  placeObservations(pose, observations, landmarks, a);
  markLandmarksInView(pose, landmarks, a);
  for (size_t i = 0; i < observations.size(); ++i) {
    const VisualObservation& o = observations[i];
    CandidateResult r;
    for (size_t k = 0; k < landmarks.size(); ++k) {
      if (!passesGates(landmarks[k], a.worldX[i], a.worldY[i], o.vertical) || !a.inView[k])
        continue;
      const double d = squaredDescriptorDistance(landmarks[k].descriptor(), o.descriptor);
      takeCandidate(landmarks, static_cast<int>(k), d, a.worldX[i], a.worldY[i], r);
    }
    decide(static_cast<int>(i), r, a);
  }
  return finish(landmarks, pose, observations, frameNumber, initialSeenCount, nullptr, a);
}

template <class Landmarks>
void forgetIn(Landmarks& landmarks, double frameNumber) {
  // One pass that keeps the survivors in order: the same result as erasing while walking.
  auto stale = [frameNumber](const Landmark& landmark) {
    const double age = frameNumber - landmark.lastSeen;
    if (landmark.seenCount < 2.0) return age > 3.0;
    if (landmark.seenCount < 6.0) return age > 150.0;
    return false;
  };
  eraseLandmarks(landmarks, stale);
}

}  // namespace

double landmarkDistance(const std::vector<Landmark>& landmarks, int k, double x, double y) {
  return distanceIn(landmarks, k, x, y);
}
double landmarkDistance(const LandmarkMap& landmarks, int k, double x, double y) {
  return distanceIn(landmarks, k, x, y);
}

void fuseObservation(std::vector<Landmark>& landmarks, const Pose& pose, int k, double x, double y,
                     double frameNumber) {
  fuseIn(landmarks, pose, k, x, y, frameNumber);
}
void fuseObservation(LandmarkMap& landmarks, const Pose& pose, int k, double x, double y,
                     double frameNumber) {
  fuseIn(landmarks, pose, k, x, y, frameNumber);
}

double matchLandmarks(std::vector<Landmark>& landmarks, const Pose& pose,
                      const std::vector<VisualObservation>& observations, double frameNumber,
                      double initialSeenCount, const SharedDescriptors* shared) {
  return matchIn(landmarks, pose, observations, frameNumber, initialSeenCount, shared);
}
double matchLandmarks(LandmarkMap& landmarks, const Pose& pose,
                      const std::vector<VisualObservation>& observations, double frameNumber,
                      double initialSeenCount, const SharedDescriptors* shared) {
  return matchIn(landmarks, pose, observations, frameNumber, initialSeenCount, shared);
}

double matchLandmarksReference(std::vector<Landmark>& landmarks, const Pose& pose,
                               const std::vector<VisualObservation>& observations,
                               double frameNumber, double initialSeenCount) {
  return matchReferenceIn(landmarks, pose, observations, frameNumber, initialSeenCount);
}
double matchLandmarksReference(LandmarkMap& landmarks, const Pose& pose,
                               const std::vector<VisualObservation>& observations,
                               double frameNumber, double initialSeenCount) {
  return matchReferenceIn(landmarks, pose, observations, frameNumber, initialSeenCount);
}

void forgetStaleLandmarks(std::vector<Landmark>& landmarks, double frameNumber) {
  forgetIn(landmarks, frameNumber);
}
void forgetStaleLandmarks(LandmarkMap& landmarks, double frameNumber) {
  forgetIn(landmarks, frameNumber);
}

SharedDescriptors shareDescriptors(const std::vector<VisualObservation>& observations) {
  SharedDescriptors shared;
  shared.reserve(observations.size());
  for (const VisualObservation& o : observations) {
    shared.push_back(std::make_shared<LandmarkDescriptor>(o.descriptor));
  }
  return shared;
}

}  // namespace landmark_filter
