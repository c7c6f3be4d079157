// The per-particle visual landmark filter: association of the cycle's observations
// with a particle's landmarks, the likelihood factor, Kalman updates, new landmarks
// and forgetting. Poses in the world frame: millimetres and radians.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "engine/landmark.h"
#include "engine/landmark_map.h"
#include "vision/visual_observation.h"

namespace movo::engine::landmark_filter {

// The particle pose the filter works with (its last path pose).
struct Pose {
  double x = 0.0;        // mm
  double y = 0.0;        // mm
  double heading = 0.0;  // rad
};

// 2 x 2 matrix, row-major {m00, m01, m10, m11}.
using Matrix2 = std::array<double, 4>;

// One descriptor per observation of a frame, made once and shared by the landmarks that
// every particle makes from that observation.
using SharedDescriptors = std::vector<std::shared_ptr<LandmarkDescriptor>>;
SharedDescriptors shareDescriptors(const std::vector<VisualObservation>& observations);

// Every function below that takes a landmark list takes a plain vector or a particle's
// shared LandmarkMap; both give the same results.

// Error model of a stereo point at world (x, y) seen from pose (world frame, mm^2).
// A point whose lateral offset b from the heading line is below 1e-6 mm in magnitude
// (on the line, where the model divides by b) is evaluated at b = +-1e-6 mm, the
// model's own limit of a vanishing covariance, instead of giving infinities or NaN.
Matrix2 observationCovariance(const Pose& pose, double x, double y);

// Mahalanobis distance of world (x, y) from landmark k; 100 when its covariance is
// singular, and also when the covariance is not positive definite enough to give a
// real distance (the square root of a negative or undefined value), so that such a
// landmark never passes the match gate instead of spreading NaN into the likelihood.
double landmarkDistance(const std::vector<Landmark>& landmarks, int k, double x, double y);
double landmarkDistance(const LandmarkMap& landmarks, int k, double x, double y);

// Kalman update of landmark k with the world point (x, y). A singular innovation
// covariance writes "CL ERROR" to standard output and leaves the position and
// covariance as they are; lastSeen and seenCount are updated in any case.
void fuseObservation(std::vector<Landmark>& landmarks, const Pose& pose, int k, double x, double y,
                     double frameNumber);
void fuseObservation(LandmarkMap& landmarks, const Pose& pose, int k, double x, double y,
                     double frameNumber);

// Matches observations against the landmarks, updates the landmark map and returns
// the visual likelihood factor that the caller multiplies into its visual likelihood
// (exp(-5) with no accepted match, close to 1 when every accepted observation matches
// at distance 0). Thread-safe for distinct landmark lists (maps sharing chunks are
// distinct). New landmarks point at shared[i] for observation i when given (else at a
// copy of its descriptor).
double matchLandmarks(std::vector<Landmark>& landmarks, const Pose& pose,
                      const std::vector<VisualObservation>& observations, double frameNumber,
                      double initialSeenCount, const SharedDescriptors* shared = nullptr);
double matchLandmarks(LandmarkMap& landmarks, const Pose& pose,
                      const std::vector<VisualObservation>& observations, double frameNumber,
                      double initialSeenCount, const SharedDescriptors* shared = nullptr);

// The same steps without the candidate index and the early-exit descriptor distance:
// the reference matchLandmarks is checked against (bit-identical factor and landmarks).
double matchLandmarksReference(std::vector<Landmark>& landmarks, const Pose& pose,
                               const std::vector<VisualObservation>& observations,
                               double frameNumber, double initialSeenCount);
double matchLandmarksReference(LandmarkMap& landmarks, const Pose& pose,
                               const std::vector<VisualObservation>& observations,
                               double frameNumber, double initialSeenCount);

// Erases landmarks not seen for too long: seenCount below 2 after more than 3 frames,
// below 6 after more than 150 frames; from seenCount 6 on never.
void forgetStaleLandmarks(std::vector<Landmark>& landmarks, double frameNumber);
void forgetStaleLandmarks(LandmarkMap& landmarks, double frameNumber);

}  // namespace movo::engine::landmark_filter
