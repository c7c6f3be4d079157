#include "engine/models/visual_model.h"

#include <algorithm>
#include <cfloat>
#include <tuple>

#include "engine/parallel_runner.h"

namespace movo::engine {

void LandmarkVisualModel::update(std::vector<Particle>& particles,
                                 const VisualUpdateContext& context) {
  // The observations' descriptors once for every particle: the landmarks the particles
  // make from an observation all point at the same one.
  const landmark_filter::SharedDescriptors shared =
      landmark_filter::shareDescriptors(context.observations);
  // One particle per hand-out: each takes milliseconds with a grown landmark map, so
  // balance matters more than the lock.
  context.runner.run(
      static_cast<int>(particles.size()),
      [&](int i, int) {
        particles[static_cast<std::size_t>(i)].matchLandmarks(context.observations,
                                                              context.frameNumber, 0.0, &shared);
      },
      1);
}

void LandmarkVisualModel::weightFactors(const std::vector<Particle>& particles,
                                        std::size_t observationCount,
                                        std::vector<double>& factors) const {
  factors.assign(particles.size(), 1.0);
  if (observationCount <= kObservationsToWeigh) return;
  double maxVisual = DBL_MIN;  // the largest starts at the smallest normalised double
  for (const Particle& p : particles) {
    if (p.visualLikelihood() > maxVisual) maxVisual = p.visualLikelihood();
  }
  for (std::size_t i = 0; i < particles.size(); ++i) {
    factors[i] = particles[i].visualLikelihood() / maxVisual;
  }
}

void BoundedLandmarkVisualModel::update(std::vector<Particle>& particles,
                                        const VisualUpdateContext& context) {
  LandmarkVisualModel::update(particles, context);
  context.runner.run(static_cast<int>(particles.size()), [&](int i, int) {
    keepRecentLandmarks(particles[static_cast<std::size_t>(i)].mutableLandmarks(), limit_);
  });
}

void keepRecentLandmarks(LandmarkMap& landmarks, std::size_t limit) {
  const std::size_t n = landmarks.size();
  if (n <= limit) return;
  // The n - limit first in the order (last sighting, sightings, index) go.
  std::vector<std::size_t> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = k;
  const auto before = [&](std::size_t a, std::size_t b) {
    const Landmark& la = landmarks[a];
    const Landmark& lb = landmarks[b];
    return std::tie(la.lastSeen, la.seenCount, a) < std::tie(lb.lastSeen, lb.seenCount, b);
  };
  const std::size_t drop = n - limit;
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop - 1),
                   order.end(), before);
  std::vector<char> dropped(n, 0);
  for (std::size_t k = 0; k < drop; ++k) dropped[order[k]] = 1;
  std::size_t at = 0;
  landmarks.eraseIf([&](const Landmark&) { return dropped[at++] != 0; });
}

}  // namespace movo::engine
