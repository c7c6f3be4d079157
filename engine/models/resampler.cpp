#include "engine/models/resampler.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>

#include "engine/random_source.h"

namespace movo::engine {

namespace {

// Neff = 1 / sum((c / |sum|)^2), summed in index order; not a number when sum is 0.
double effectiveSampleSize(const std::vector<Particle>& particles, double likelihoodSum) {
  const double sum = std::fabs(likelihoodSum);
  double q = 0.0;
  for (const Particle& p : particles) {
    const double share = p.combinedLikelihood() / sum;
    q += share * share;
  }
  return 1.0 / q;
}

// The particle drawn for r: subtract the likelihoods from r in index order and take
// the first particle after which r is below 0 (the last one if r never gets there).
int drawByScan(const std::vector<Particle>& particles, double r) {
  const int n = static_cast<int>(particles.size());
  for (int j = 0; j < n - 1; ++j) {
    r -= particles[static_cast<std::size_t>(j)].combinedLikelihood();
    if (r < 0.0) return j;
  }
  return n - 1;
}

}  // namespace

void applyDraws(std::vector<Particle>& particles, const std::vector<int>& drawIndices) {
  const int n = static_cast<int>(particles.size());
  // Counts and free slots (ascending).
  std::vector<int> count(static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n; ++i)
    ++count[static_cast<std::size_t>(drawIndices[static_cast<std::size_t>(i)])];
  std::vector<int> freeSlots;
  for (int k = 0; k < n; ++k) {
    if (count[static_cast<std::size_t>(k)] == 0) freeSlots.push_back(k);
  }
  // Copies into the highest free slots. The source is never a free slot, and
  // assignFrom leaves its argument untouched, so it reads the particle directly
  // instead of a temporary member-wise copy of it.
  for (int k = 0; k < n; ++k) {
    while (count[static_cast<std::size_t>(k)] > 1) {
      const int slot = freeSlots.back();
      freeSlots.pop_back();
      particles[static_cast<std::size_t>(slot)].assignFrom(particles[static_cast<std::size_t>(k)]);
      --count[static_cast<std::size_t>(k)];
    }
  }
  for (Particle& p : particles) {
    p.setCombinedLikelihood(1.0);
    p.setWeight(1.0);
    p.setVisualLikelihood(1.0);
    p.setLaserLikelihood(1.0);
  }
}

bool MultinomialResampler::resample(std::vector<Particle>& particles, double likelihoodSum,
                                    std::vector<int>& drawIndices) {
  const int n = static_cast<int>(particles.size());
  const double sum = std::fabs(likelihoodSum);
  const double neff = effectiveSampleSize(particles, likelihoodSum);
  if (!(n / 2.0 > neff)) return false;
  messages() << "Start resampling process\n";

  // Draws. Each draw is decided as the literal subtraction scan decides it. The
  // running value after j subtractions differs from r - (c0 + ... + cj) by less than
  // band (rounding of at most n steps, each below sum); a draw whose r lies farther
  // than band from every prefix sum is decided by a binary search of the prefix
  // sums, and the rare draw close to a prefix sum by the scan itself.
  bool monotone = true;
  std::vector<long double> prefix(static_cast<std::size_t>(n));
  long double running = 0.0L;
  for (int j = 0; j < n; ++j) {
    const double c = particles[static_cast<std::size_t>(j)].combinedLikelihood();
    if (!(c >= 0.0)) monotone = false;
    running += c;
    prefix[static_cast<std::size_t>(j)] = running;
  }
  const long double band = 4.0L * (n + 1) * DBL_EPSILON * sum + LDBL_MIN;
  for (int i = 0; i < n; ++i) {
    const double r = uniformRandom() * sum;
    int drawn = -1;
    if (monotone) {
      const long double rl = r;
      // First prefix sum not below r - band, and first one above r + band.
      const auto lo = std::lower_bound(prefix.begin(), prefix.end(), rl - band);
      const auto hi = std::upper_bound(lo, prefix.end(), rl + band);
      if (lo == hi) {
        // Every earlier running value is certainly positive, this one certainly negative.
        drawn = lo == prefix.end() ? n - 1 : std::min(static_cast<int>(lo - prefix.begin()), n - 1);
      }
    }
    if (drawn < 0) drawn = drawByScan(particles, r);
    drawIndices[static_cast<std::size_t>(i)] = drawn;
  }
  applyDraws(particles, drawIndices);
  messages() << "Finish resampling process\n";
  return true;
}

bool SystematicResampler::resample(std::vector<Particle>& particles, double likelihoodSum,
                                   std::vector<int>& drawIndices) {
  const int n = static_cast<int>(particles.size());
  double sum = 0.0;
  for (const Particle& p : particles) {
    const double c = p.combinedLikelihood();
    if (c > 0.0 && std::isfinite(c)) sum += c;
  }
  if (!(sum > 0.0) || !std::isfinite(sum) || n < 2) return false;
  if (neffRatio_ < 1.0) {
    const double neff = effectiveSampleSize(particles, likelihoodSum);
    if (!(neff < neffRatio_ * n)) return false;
  }
  // One offset, N evenly spaced pointers into the cumulative sum.
  const double step = sum / n;
  const double offset = uniformRandom() * step;
  double cumulative = 0.0;
  int j = -1;
  for (int i = 0; i < n; ++i) {
    const double pointer = offset + i * step;
    while (j < n - 1 && cumulative <= pointer) {
      ++j;
      const double c = particles[static_cast<std::size_t>(j)].combinedLikelihood();
      if (c > 0.0 && std::isfinite(c)) cumulative += c;
    }
    drawIndices[static_cast<std::size_t>(i)] = j;
  }
  applyDraws(particles, drawIndices);
  return true;
}

}  // namespace movo::engine
