#include "engine/landmark_filter.h"

#include <cmath>

// Placeholder until the landmark filter lands: no association, every observation
// unmatched, which gives the lowest visual factor.
namespace landmark_filter {

Matrix2 observationCovariance(const Pose&, double, double) { return {0.0, 0.0, 0.0, 0.0}; }

double landmarkDistance(const std::vector<Landmark>&, int, double, double) { return 100.0; }

void fuseObservation(std::vector<Landmark>&, const Pose&, int, double, double, double) {}

double matchLandmarks(std::vector<Landmark>&, const Pose&, const std::vector<VisualObservation>&,
                      double, double) {
  return std::exp(-5.0);
}

void forgetStaleLandmarks(std::vector<Landmark>&, double) {}

}  // namespace landmark_filter
