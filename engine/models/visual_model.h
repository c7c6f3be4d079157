// Visual models of the filter: how the camera's observations of a cycle (SIFT features
// with their stereo positions) score every particle, and how much that score counts in
// the weights.
//
// A model is called in update cycles only: update() in those with a new camera image,
// after the prediction and before the laser update; weightFactors() in every update
// cycle, when the engine combines the laser and visual likelihoods. It may use the
// engine's worker threads; whatever it does must give the same values on any number of
// threads.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/particle.h"
#include "vision/visual_observation.h"

namespace movo::engine {

class ParallelRunner;

// What the engine lends a visual model for one update.
struct VisualUpdateContext {
  const std::vector<VisualObservation>& observations;
  double frameNumber;  // the engine's cycle counter
  ParallelRunner& runner;
};

class VisualModel {
 public:
  virtual ~VisualModel() = default;
  // Multiplies every particle's visualLikelihood by how well the observations agree
  // with what the particle has seen (and updates what it has seen).
  virtual void update(std::vector<Particle>& particles, const VisualUpdateContext& context) = 0;
  // The factor each particle's laser likelihood takes from its visual likelihood in
  // the weights of an update cycle with observationCount observations (1 for all when
  // the camera is not to count); factors gets one per particle.
  virtual void weightFactors(const std::vector<Particle>& particles, std::size_t observationCount,
                             std::vector<double>& factors) const = 0;
};

// The landmark filter (every particle's own landmark map, engine/landmark_filter.h).
// The visual likelihoods count only in cycles with more than 200 observations (fewer
// say too little about the pose), each as its share of the largest.
class LandmarkVisualModel : public VisualModel {
 public:
  static constexpr std::size_t kObservationsToWeigh = 200;
  void update(std::vector<Particle>& particles, const VisualUpdateContext& context) override;
  void weightFactors(const std::vector<Particle>& particles, std::size_t observationCount,
                     std::vector<double>& factors) const override;
};

// The landmark filter with a bound on every particle's landmark map. The filter's own
// forgetting never drops a landmark seen 6 times or more, so along a long run the maps
// keep growing; here, after each update, a map holding more than `limit` landmarks
// drops those seen longest ago (the oldest last sighting; among equals the fewer
// sightings, then the earlier made) until `limit` are left. Memory then stays bounded
// however long the run; a place left for long is learnt again when the robot returns.
class BoundedLandmarkVisualModel : public LandmarkVisualModel {
 public:
  static constexpr std::size_t kDefaultLimit = 1000;
  explicit BoundedLandmarkVisualModel(std::size_t limit) : limit_(limit) {}
  void update(std::vector<Particle>& particles, const VisualUpdateContext& context) override;
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
};

// Erases from the map the landmarks beyond `limit` that were seen longest ago (as
// above); the order of the kept ones stays, chunks without an erased one stay shared.
void keepRecentLandmarks(LandmarkMap& landmarks, std::size_t limit);

}  // namespace movo::engine
