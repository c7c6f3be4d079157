// Resamplers: decide from the cycle's normalised likelihoods (Particle::combinedLikelihood)
// whether the set has degenerated and, if so, replace it by a draw. A particle drawn at
// least once keeps its slot and state; the extra copies go into the slots of particles
// not drawn (Particle::assignFrom, sharing tiles and landmarks). After a draw the
// weight and all three likelihoods of every particle are 1.
#pragma once

#include <vector>

#include "engine/messages.h"
#include "engine/particle.h"

namespace movo::engine {

// A resampler may say what it does on its message stream (messages.h).
class Resampler : public MessageWriter {
 public:
  virtual ~Resampler() = default;
  // likelihoodSum: the sum of combinedLikelihood over the set (as the weighting
  // summed it). drawIndices (sized N) receives, for draw i, the index drawn. Returns
  // true when the set was resampled.
  virtual bool resample(std::vector<Particle>& particles, double likelihoodSum,
                        std::vector<int>& drawIndices) = 0;
};

// Copies of drawn particles into the free slots, as described above: for k ascending,
// each extra draw of k fills the highest free slot left. Then the reset to 1.
void applyDraws(std::vector<Particle>& particles, const std::vector<int>& drawIndices);

// Resampling when Neff = 1 / sum((c / |sum|)^2) is below N / 2; N independent draws,
// each by subtracting the likelihoods from uniformRandom() * |sum| in index order (the
// first particle after which the rest is negative; the last one if never).
class MultinomialResampler : public Resampler {
 public:
  bool resample(std::vector<Particle>& particles, double likelihoodSum,
                std::vector<int>& drawIndices) override;
};

// Low-variance (systematic) resampling: one uniform offset u in [0, 1/N), draws at
// u + i / N of the cumulative normalised likelihood; O(N). Particle k is drawn
// floor or ceil of N * c_k / sum times. Resamples when Neff < neffRatio * N (a ratio of
// 1 or more resamples in every update).
class SystematicResampler : public Resampler {
 public:
  static constexpr double kDefaultNeffRatio = 1.0;
  explicit SystematicResampler(double neffRatio = kDefaultNeffRatio) : neffRatio_(neffRatio) {}
  bool resample(std::vector<Particle>& particles, double likelihoodSum,
                std::vector<int>& drawIndices) override;

 private:
  double neffRatio_;
};

}  // namespace movo::engine
