#include "engine/landmark_filter.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

namespace landmark_filter {

namespace {

// Stereo error model: half the camera baseline (mm), the focal scale of the model and
// the variance of an image coordinate.
constexpr double kHalfBaselineMm = 120.0;
constexpr double kFocalScale = 6.0;
constexpr double kPixelVariance = 0.1;
// Smallest lateral offset (mm) the error model is evaluated at; see observationCovariance.
constexpr double kMinLateralMm = 1e-6;

// Association gates and costs.
constexpr double kGateMm = 1000.0;                     // |dx|, |dy|, |dz| of a candidate
constexpr double kDescriptorGate = 62500.0;            // squared descriptor distance (0..255 scale)
constexpr double kMatchGate = 9.0;                     // Mahalanobis distance; also the unmatched cost
constexpr double kSingularDistance = 100.0;            // distance of a landmark with singular covariance
constexpr double kMinViewMm = 1500.0;                  // landmark range from the particle, exclusive
constexpr double kMaxViewMm = 8000.0;
constexpr double kMaxHeadingOffset = 0.8726646259971648;  // 50 degrees
constexpr double kMaxBearingOffset = 0.3490658503988659;  // 20 degrees from the mean bearing
constexpr double kMinCountedSeen = 3.0;   // landmarks seen fewer times do not count
constexpr int kMaxSightings = 100;        // recorded frames and bearings per landmark
constexpr double kTwoPi = 2.0 * 3.14159265358979323846;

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
  std::vector<double> worldX, worldY;  // observations in the world (mm)
  std::vector<int> assignment;         // per observation
  std::vector<char> inView;            // per landmark
  std::vector<int> claimant;           // per landmark
  std::vector<double> heldFirst, heldSecond;                      // Mahalanobis distances
  std::vector<double> heldDescriptorFirst, heldDescriptorSecond;  // squared descriptor distances
  double sum = 0.0;
  int rejected = 0;
};

void placeObservations(const Pose& pose, const std::vector<VisualObservation>& observations,
                       std::vector<Landmark>& landmarks, Association& a) {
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
  for (Landmark& landmark : landmarks) landmark.matchedObservation = -1;
}

void markLandmarksInView(const Pose& pose, const std::vector<Landmark>& landmarks,
                         Association& a) {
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
};

// One candidate k with squared descriptor distance d (or any value at least as large as
// both the running minimum and the descriptor gate, when the search can tell that the
// candidate changes neither).
void takeCandidate(const std::vector<Landmark>& landmarks, int k, double d, double worldX,
                   double worldY, CandidateResult& r) {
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
  if (std::fabs(r.previousMin - r.minDescriptor) < kDescriptorGate) {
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
double finish(std::vector<Landmark>& landmarks, const Pose& pose,
              const std::vector<VisualObservation>& observations, double frameNumber,
              double initialSeenCount, Association& a) {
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
  const double factor =
      std::exp(-5.0 * (1.0 - (9.0 * accepted - a.sum) / (9.0 * accepted + 0.1)));

  for (size_t i = 0; i < n; ++i) {
    const int k = a.assignment[i];
    if (k == kRejected) continue;
    const VisualObservation& o = observations[i];
    const double bearing = std::atan2(a.worldY[i] - pose.y, a.worldX[i] - pose.x);
    if (k >= 0) {
      fuseObservation(landmarks, pose, k, a.worldX[i], a.worldY[i], frameNumber);
      Landmark& landmark = landmarks[static_cast<size_t>(k)];
      const double seen = landmark.seenCount;
      for (int e = 0; e < kDescriptorSize; ++e) {
        double& element = landmark.descriptor[static_cast<size_t>(e)];
        element = (element * seen + o.descriptor[static_cast<size_t>(e)]) / (seen + 1.0);
      }
      landmark.matchedObservation = static_cast<int>(i);
      landmark.z = (landmark.z * seen + o.vertical) / (seen + 1.0);
      landmark.meanBearing = (landmark.meanBearing * seen + bearing) / (seen + 1.0);
      if (std::isfinite(landmark.meanBearing)) {
        while (landmark.meanBearing > kTwoPi) landmark.meanBearing -= kTwoPi;
        while (landmark.meanBearing < -kTwoPi) landmark.meanBearing += kTwoPi;
      }
      if (landmark.sightings < kMaxSightings) {
        landmark.bearings[static_cast<size_t>(landmark.sightings)] = bearing;
        landmark.frames[static_cast<size_t>(landmark.sightings)] = static_cast<int>(frameNumber);
        landmark.sightings += 1;
      }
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
      landmark.descriptor = o.descriptor;
      landmark.lastSeen = frameNumber;
      landmark.seenCount = initialSeenCount;
      landmark.meanBearing = bearing;
      landmark.frames[0] = static_cast<int>(frameNumber);
      landmark.bearings[0] = bearing;
      landmark.sightings = 1;
      landmarks.push_back(landmark);  // at the end: the assignments stay valid
    }
  }
  forgetStaleLandmarks(landmarks, frameNumber);
  return factor;
}

// --- candidate search with an index (the production path) ---

struct IndexedLandmark {
  double x, y, z;
  int index;
};

// Per-thread scratch so that particles matched on worker threads do not allocate.
struct Scratch {
  Association association;
  std::vector<IndexedLandmark> byX;  // landmarks in view, sorted by x
  std::vector<int> candidates;
};

// Squared descriptor distances of up to four candidates, each summed in element order
// exactly as squaredDescriptorDistance does. Every 16 elements the search stops when
// each partial sum has reached `limit`: sums only grow, so such a candidate can change
// neither the running minimum nor pass the descriptor gate, and its partial sum stands
// in for the full one.
void descriptorDistances(const std::array<double, 128>& observation,
                         const std::array<double, 128>* const landmarks[4], double limit,
                         double out[4]) {
  const double* o = observation.data();
  const double* l0 = landmarks[0]->data();
  const double* l1 = landmarks[1]->data();
  const double* l2 = landmarks[2]->data();
  const double* l3 = landmarks[3]->data();
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (int c = 0; c < kDescriptorSize; c += 16) {
    for (int k = c; k < c + 16; ++k) {
      const double ok = o[k];
      const double d0 = l0[k] - ok;
      const double d1 = l1[k] - ok;
      const double d2 = l2[k] - ok;
      const double d3 = l3[k] - ok;
      s0 += d0 * d0;
      s1 += d1 * d1;
      s2 += d2 * d2;
      s3 += d3 * d3;
    }
    if (s0 >= limit && s1 >= limit && s2 >= limit && s3 >= limit) break;
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

void searchIndexed(const std::vector<Landmark>& landmarks, const VisualObservation& o,
                   double worldX, double worldY, Scratch& scratch, CandidateResult& r) {
  if (!std::isfinite(worldX) || !std::isfinite(worldY)) return;  // no gate can pass
  // A widened x range that holds every landmark passing the exact x gate; the exact
  // gates are applied to what it yields.
  const double slack = kGateMm + 1.0 + 1e-9 * std::fabs(worldX);
  const double low = worldX - slack;
  const double high = worldX + slack;
  auto it = std::lower_bound(scratch.byX.begin(), scratch.byX.end(), low,
                             [](const IndexedLandmark& e, double v) { return e.x < v; });
  scratch.candidates.clear();
  for (; it != scratch.byX.end() && it->x <= high; ++it) {
    if (std::fabs(it->x - worldX) < kGateMm && std::fabs(it->y - worldY) < kGateMm &&
        std::fabs(it->z - o.vertical) < kGateMm) {
      scratch.candidates.push_back(it->index);
    }
  }
  std::sort(scratch.candidates.begin(), scratch.candidates.end());  // landmark-list order

  const size_t count = scratch.candidates.size();
  for (size_t start = 0; start < count; start += 4) {
    const size_t lanes = std::min<size_t>(4, count - start);
    const std::array<double, 128>* descriptors[4];
    for (size_t l = 0; l < 4; ++l) {
      const int k = scratch.candidates[start + std::min(l, lanes - 1)];
      descriptors[l] = &landmarks[static_cast<size_t>(k)].descriptor;
    }
    // Before any candidate the first distance is needed exactly.
    const double limit = r.minDescriptor == -1.0
                             ? std::numeric_limits<double>::infinity()
                             : std::max(r.minDescriptor, kDescriptorGate);
    double d[4];
    descriptorDistances(o.descriptor, descriptors, limit, d);
    for (size_t l = 0; l < lanes; ++l) {
      takeCandidate(landmarks, scratch.candidates[start + l], d[l], worldX, worldY, r);
    }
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

double landmarkDistance(const std::vector<Landmark>& landmarks, int k, double x, double y) {
  const Landmark& landmark = landmarks[static_cast<size_t>(k)];
  const Matrix2 p = positionCovariance(landmark);
  const double det = p[0] * p[3] - p[1] * p[2];
  if (det == 0.0) return kSingularDistance;
  const double dx = x - landmark.x;
  const double dy = y - landmark.y;
  const double squared = dx * dx * p[3] / det - dx * dy * (p[1] + p[2]) / det + dy * dy * p[0] / det;
  if (!(squared >= 0.0)) return kSingularDistance;  // no real distance: never a match
  return std::sqrt(squared);
}

void fuseObservation(std::vector<Landmark>& landmarks, const Pose& pose, int k, double x,
                     double y, double frameNumber) {
  Landmark& landmark = landmarks[static_cast<size_t>(k)];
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
  const Matrix2 gain = {p[0] * inverse[0] + p[1] * inverse[2], p[0] * inverse[1] + p[1] * inverse[3],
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

double matchLandmarks(std::vector<Landmark>& landmarks, const Pose& pose,
                      const std::vector<VisualObservation>& observations, double frameNumber,
                      double initialSeenCount) {
  thread_local Scratch scratch;
  Association& a = scratch.association;
  a.sum = 0.0;
  a.rejected = 0;
  placeObservations(pose, observations, landmarks, a);
  markLandmarksInView(pose, landmarks, a);

  scratch.byX.clear();
  for (size_t k = 0; k < landmarks.size(); ++k) {
    if (!a.inView[k]) continue;  // in view implies a finite position
    const Landmark& landmark = landmarks[k];
    scratch.byX.push_back({landmark.x, landmark.y, landmark.z, static_cast<int>(k)});
  }
  std::sort(scratch.byX.begin(), scratch.byX.end(),
            [](const IndexedLandmark& p, const IndexedLandmark& q) {
              return p.x < q.x || (p.x == q.x && p.index < q.index);
            });

  for (size_t i = 0; i < observations.size(); ++i) {
    CandidateResult r;
    searchIndexed(landmarks, observations[i], a.worldX[i], a.worldY[i], scratch, r);
    decide(static_cast<int>(i), r, a);
  }
  return finish(landmarks, pose, observations, frameNumber, initialSeenCount, a);
}

double matchLandmarksReference(std::vector<Landmark>& landmarks, const Pose& pose,
                               const std::vector<VisualObservation>& observations,
                               double frameNumber, double initialSeenCount) {
  Association a;
  placeObservations(pose, observations, landmarks, a);
  markLandmarksInView(pose, landmarks, a);
  for (size_t i = 0; i < observations.size(); ++i) {
    const VisualObservation& o = observations[i];
    CandidateResult r;
    for (size_t k = 0; k < landmarks.size(); ++k) {
      if (!passesGates(landmarks[k], a.worldX[i], a.worldY[i], o.vertical) || !a.inView[k]) continue;
      const double d = squaredDescriptorDistance(landmarks[k].descriptor, o.descriptor);
      takeCandidate(landmarks, static_cast<int>(k), d, a.worldX[i], a.worldY[i], r);
    }
    decide(static_cast<int>(i), r, a);
  }
  return finish(landmarks, pose, observations, frameNumber, initialSeenCount, a);
}

void forgetStaleLandmarks(std::vector<Landmark>& landmarks, double frameNumber) {
  // One pass that keeps the survivors in order: the same result as erasing while walking.
  auto stale = [frameNumber](const Landmark& landmark) {
    const double age = frameNumber - landmark.lastSeen;
    if (landmark.seenCount < 2.0) return age > 3.0;
    if (landmark.seenCount < 6.0) return age > 150.0;
    return false;
  };
  landmarks.erase(std::remove_if(landmarks.begin(), landmarks.end(), stale), landmarks.end());
}

}  // namespace landmark_filter
