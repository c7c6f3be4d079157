// The per-particle visual landmark filter: association, likelihood factor, Kalman
// updates, new landmarks and forgetting. Its indexed candidate search is in
// landmark_candidates.cpp.
#include "engine/landmark_filter.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "engine/landmark_candidates.h"
#include "input/angles.h"

namespace movo::engine::landmark_filter {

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
constexpr double kSingularDistance = 100.0;  // distance of a landmark with singular covariance
constexpr double kMinViewMm = 1500.0;        // landmark range from the particle, exclusive
constexpr double kMaxViewMm = 8000.0;
constexpr double kMaxHeadingOffset = 0.8726646259971648;  // 50 degrees
constexpr double kMaxBearingOffset = 0.3490658503988659;  // 20 degrees from the mean bearing
constexpr double kMinCountedSeen = 3.0;                   // landmarks seen fewer times do not count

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

}  // namespace movo::engine::landmark_filter
