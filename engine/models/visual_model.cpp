#include "engine/models/visual_model.h"

#include <cfloat>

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

}  // namespace movo::engine
