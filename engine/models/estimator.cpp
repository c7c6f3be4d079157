#include "engine/models/estimator.h"

#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "input/angles.h"

namespace movo::engine {

namespace {

// Weighted sums of a group of particles; equal weights when every weight is 0.
struct WeightedSum {
  double weight = 0.0, x = 0.0, y = 0.0, cosHeading = 0.0, sinHeading = 0.0;
  int count = 0;
  double countX = 0.0, countY = 0.0, countCos = 0.0, countSin = 0.0;

  void add(const PathPose& p, double w) {
    weight += w;
    x += w * p.x;
    y += w * p.y;
    cosHeading += w * std::cos(p.heading);
    sinHeading += w * std::sin(p.heading);
    ++count;
    countX += p.x;
    countY += p.y;
    countCos += std::cos(p.heading);
    countSin += std::sin(p.heading);
  }
  PoseMm mean() const {
    // The plain sums step in when no weight counted or the weight sum overflowed. Sine and cosine
    // need no division, since atan2 depends only on their ratio.
    if (weight > 0.0 && std::isfinite(weight)) {
      return PoseMm{x / weight, y / weight, std::atan2(sinHeading, cosHeading)};
    }
    return PoseMm{countX / count, countY / count, std::atan2(countSin, countCos)};
  }
};

double usableWeight(double w) { return (w > 0.0 && std::isfinite(w)) ? w : 0.0; }

}  // namespace

int heaviestParticle(const std::vector<Particle>& particles) {
  int best = 0;
  double bestWeight = 0.0;
  const int n = static_cast<int>(particles.size());
  for (int i = 0; i < n; ++i) {
    const double w = particles[static_cast<std::size_t>(i)].weight();
    if (w > bestWeight) {
      bestWeight = w;
      best = i;
    }
  }
  return best;
}

PoseMm HeaviestParticleEstimator::estimate(const std::vector<Particle>& particles) const {
  const PathPose& p = particles[static_cast<std::size_t>(heaviestParticle(particles))].lastPose();
  return PoseMm{p.x, p.y, p.heading};
}

PoseMm ClusterMeanEstimator::estimate(const std::vector<Particle>& particles) const {
  // 1. The mode: the square of side radiusMm holding the largest weight (or, when no
  // weight is above 0, the most particles).
  std::unordered_map<std::int64_t, int> squareOf;  // square key -> index into sums
  std::vector<WeightedSum> sums;
  squareOf.reserve(particles.size());
  for (std::size_t i = 0; i < particles.size(); ++i) {
    const PathPose& p = particles[i].lastPose();
    const double cx = std::isfinite(p.x) ? std::floor(p.x / radiusMm_) : 0.0;
    const double cy = std::isfinite(p.y) ? std::floor(p.y / radiusMm_) : 0.0;
    // The high half holds cx, the low half cy, both as two's complement bits (shifted
    // unsigned: a negative value shifted left is undefined in signed arithmetic).
    const std::uint64_t high = static_cast<std::uint64_t>(static_cast<std::int64_t>(cx)) << 32;
    const std::int64_t key =
        static_cast<std::int64_t>(high) ^ (static_cast<std::int64_t>(cy) & 0xffffffff);
    auto [it, added] = squareOf.emplace(key, static_cast<int>(sums.size()));
    if (added) sums.emplace_back();
    sums[static_cast<std::size_t>(it->second)].add(p, usableWeight(particles[i].weight()));
  }
  std::size_t mode = 0;
  for (std::size_t s = 1; s < sums.size(); ++s) {
    const bool heavier = sums[s].weight > sums[mode].weight ||
                         (sums[s].weight == sums[mode].weight && sums[s].count > sums[mode].count);
    if (heavier) mode = s;
  }
  const PoseMm seed = sums[mode].mean();

  // 2. The cluster around the seed and its weighted mean.
  WeightedSum cluster;
  for (const Particle& particle : particles) {
    const PathPose& p = particle.lastPose();
    if (std::hypot(p.x - seed.x, p.y - seed.y) > radiusMm_) continue;
    if (std::fabs(wrapAngleByAtan2(p.heading - seed.heading)) > headingRad_) continue;
    cluster.add(p, usableWeight(particle.weight()));
  }
  if (cluster.count == 0) return seed;
  return cluster.mean();
}

}  // namespace movo::engine
