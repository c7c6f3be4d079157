// Estimators: the pose the localizer publishes, from the particle set at the end of a
// processed cycle (world frame, mm, rad).
#pragma once

#include <vector>

#include "engine/particle.h"
#include "input/pose_mm.h"

namespace movo::engine {

class Estimator {
 public:
  virtual ~Estimator() = default;
  virtual PoseMm estimate(const std::vector<Particle>& particles) const = 0;
};

// Index of the particle with the largest weight (ties to the lower index; 0 if no
// weight is above 0).
int heaviestParticle(const std::vector<Particle>& particles);

// The last path pose of the heaviest particle.
class HeaviestParticleEstimator : public Estimator {
 public:
  PoseMm estimate(const std::vector<Particle>& particles) const override;
};

// The weighted mean of the cluster of particles around the set's mode: particles are
// binned into squares of radiusMm; the square with the largest weight sum (ties to
// the square met first in index order) gives a seed pose (its weighted mean); the
// cluster is every particle within radiusMm of the seed position and within
// headingRad of the seed heading; the estimate is the cluster's weighted mean
// position and weighted circular mean heading. After a resampling all weights are
// equal, so the mode is where most particles are.
class ClusterMeanEstimator : public Estimator {
 public:
  // The robust profile's cluster (and the one its recovery measures the quality at).
  static constexpr double kDefaultRadiusMm = 500.0;
  static constexpr double kDefaultHeadingRad = 0.5;
  ClusterMeanEstimator(double radiusMm, double headingRad)
      : radiusMm_(radiusMm), headingRad_(headingRad) {}
  PoseMm estimate(const std::vector<Particle>& particles) const override;

 private:
  double radiusMm_;
  double headingRad_;
};

}  // namespace movo::engine
