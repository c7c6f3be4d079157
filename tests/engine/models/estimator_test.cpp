// The pose estimators: the cluster mean on a hand-made set and the heaviest particle.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/models/estimator.h"
#include "input/angles.h"

using movo::engine::ClusterMeanEstimator;
using movo::engine::heaviestParticle;
using movo::engine::HeaviestParticleEstimator;
using movo::engine::Particle;

namespace {

Particle particleAt(double x, double y, double heading, double weight) {
  Particle p;
  p.appendPose(x, y, heading);
  p.setWeight(weight);
  return p;
}

}  // namespace

TEST(ClusterMeanEstimator, WeightedMeanOfTheHeaviestClusterWithHeadingsAcrossPi) {
  std::vector<Particle> set;
  // The cluster: four particles around (1000, 2000) facing about pi, on both sides of it.
  set.push_back(particleAt(900.0, 2000.0, kPi - 0.1, 1.0));
  set.push_back(particleAt(1100.0, 2000.0, -kPi + 0.1, 1.0));
  set.push_back(particleAt(1000.0, 1900.0, kPi - 0.05, 0.5));
  set.push_back(particleAt(1000.0, 2100.0, -kPi + 0.05, 1.5));
  // Near the cluster but facing the other way: not part of it.
  set.push_back(particleAt(1000.0, 2000.0, 0.0, 0.8));
  // Far away, the single heaviest particle, but less weight than the cluster.
  set.push_back(particleAt(-5000.0, 7000.0, 1.0, 3.0));
  const ClusterMeanEstimator estimator(500.0, 0.5);
  const PoseMm e = estimator.estimate(set);
  const double w = 1.0 + 1.0 + 0.5 + 1.5;
  EXPECT_NEAR(e.x, (900.0 + 1100.0 + 1000.0 * 2.0) / w, 1e-9);
  EXPECT_NEAR(e.y, (2000.0 * 2.0 + 1900.0 * 0.5 + 2100.0 * 1.5) / w, 1e-9);
  const double s = std::sin(kPi - 0.1) + std::sin(-kPi + 0.1) + 0.5 * std::sin(kPi - 0.05) +
                   1.5 * std::sin(-kPi + 0.05);
  const double co = std::cos(kPi - 0.1) + std::cos(-kPi + 0.1) + 0.5 * std::cos(kPi - 0.05) +
                    1.5 * std::cos(-kPi + 0.05);
  EXPECT_NEAR(e.heading, std::atan2(s, co), 1e-12);
  EXPECT_GT(std::fabs(e.heading), 3.1);  // about pi, not the arithmetic mean about 0

  // The classic estimate is the heaviest particle.
  EXPECT_EQ(heaviestParticle(set), 5);
  const PoseMm h = HeaviestParticleEstimator().estimate(set);
  EXPECT_EQ(h.x, -5000.0);

  // After a resampling all weights are equal: the mode is where most particles are.
  for (Particle& p : set) p.setWeight(1.0);
  set.push_back(particleAt(-5000.0, 7000.0, 1.0, 1.0));
  const PoseMm afterResampling = estimator.estimate(set);
  EXPECT_NEAR(afterResampling.x, 1000.0, 1e-9);
  // No weight above 0 (a filter that lost every likelihood): counted as equal weights.
  for (Particle& p : set) p.setWeight(0.0);
  EXPECT_NEAR(estimator.estimate(set).y, 2000.0, 1e-9);
}
