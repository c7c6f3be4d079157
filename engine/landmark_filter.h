// The per-particle visual landmark filter: association of the cycle's observations
// with a particle's landmarks, the likelihood factor, Kalman updates, new landmarks
// and forgetting. Poses in the world frame: millimetres and radians.
#pragma once

#include <array>
#include <vector>

#include "engine/landmark.h"
#include "vision/visual_observation.h"

namespace landmark_filter {

// The particle pose the filter works with (its last path pose).
struct Pose {
  double x = 0.0;        // mm
  double y = 0.0;        // mm
  double heading = 0.0;  // rad
};

// 2 x 2 matrix, row-major {m00, m01, m10, m11}.
using Matrix2 = std::array<double, 4>;

// Error model of a stereo point at world (x, y) seen from pose.
Matrix2 observationCovariance(const Pose& pose, double x, double y);

// Mahalanobis distance of world (x, y) from landmark k; 100 when its covariance is singular.
double landmarkDistance(const std::vector<Landmark>& landmarks, int k, double x, double y);

// Kalman update of landmark k with the world point (x, y).
void fuseObservation(std::vector<Landmark>& landmarks, const Pose& pose, int k, double x,
                     double y, double frameNumber);

// Matches observations against the landmarks, updates the landmark map and returns
// the visual likelihood factor that the caller multiplies into its visual likelihood.
double matchLandmarks(std::vector<Landmark>& landmarks, const Pose& pose,
                      const std::vector<VisualObservation>& observations, double frameNumber,
                      double initialSeenCount);

// Erases landmarks not seen for too long.
void forgetStaleLandmarks(std::vector<Landmark>& landmarks, double frameNumber);

}  // namespace landmark_filter
