// The systematic resampler: its counts per particle and when it does not resample.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/models/resampler.h"
#include "engine/random_source.h"

using movo::engine::Particle;
using movo::engine::seedRandomSource;
using movo::engine::SystematicResampler;

// Checks systematic resampling on eight uneven likelihoods over 200 seeds, then on sets that
// should or should not trigger it. Each particle carries its index as pose x, so the indices
// reported in draws can be compared with the particles the set really holds afterwards. The second
// test looks only at whether resample reports that it drew.
TEST(SystematicResampler, DrawsEachParticleFloorOrCeilOfItsShareTimes) {
  const std::vector<double> likelihoods = {0.1, 0.4, 0.0, 0.25, 0.05, 0.2, 0.0, 0.3};
  const int n = static_cast<int>(likelihoods.size());
  double sum = 0.0;
  for (double c : likelihoods) sum += c;
  for (unsigned seed = 1; seed <= 200; ++seed) {
    seedRandomSource(seed);
    std::vector<Particle> set(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
      set[static_cast<std::size_t>(k)].appendPose(k, 0.0, 0.0);  // tag: x = index
      set[static_cast<std::size_t>(k)].setCombinedLikelihood(
          likelihoods[static_cast<std::size_t>(k)]);
      // Starts away from 1.0 so that the weight check after resampling shows a real reset.
      set[static_cast<std::size_t>(k)].setWeight(0.5);
    }
    std::vector<int> draws(static_cast<std::size_t>(n), -1);
    SystematicResampler resampler(1.0);
    ASSERT_TRUE(resampler.resample(set, sum, draws));
    std::vector<int> drawn(static_cast<std::size_t>(n), 0), held(static_cast<std::size_t>(n), 0);
    for (int d : draws) ++drawn[static_cast<std::size_t>(d)];
    for (const Particle& p : set) {
      ++held[static_cast<std::size_t>(p.lastPose().x)];
      EXPECT_EQ(p.weight(), 1.0);
      EXPECT_EQ(p.combinedLikelihood(), 1.0);
    }
    for (int k = 0; k < n; ++k) {
      // The likelihoods sum to 1.3, so 0.4 expects 8 * 0.4 / 1.3 = 2.46 draws and must get 2 or 3.
      // For a likelihood of 0 both bounds are 0, so that particle must not be drawn at all.
      const double expected = n * likelihoods[static_cast<std::size_t>(k)] / sum;
      EXPECT_GE(drawn[static_cast<std::size_t>(k)], static_cast<int>(std::floor(expected)))
          << "seed " << seed << " particle " << k;
      EXPECT_LE(drawn[static_cast<std::size_t>(k)], static_cast<int>(std::ceil(expected)))
          << "seed " << seed << " particle " << k;
      EXPECT_EQ(held[static_cast<std::size_t>(k)],
                drawn[static_cast<std::size_t>(k)]);  // the set holds what was drawn
    }
    EXPECT_TRUE(std::is_sorted(draws.begin(), draws.end()));
  }
}

TEST(SystematicResampler, NeffRatioAndDegenerateSets) {
  std::vector<int> draws(4);
  std::vector<Particle> equal(4);
  for (Particle& p : equal) p.setCombinedLikelihood(0.25);
  // Four equal shares of 0.25 give Neff = 1 / (4 * 0.0625) = 4, the full set, so a ratio of 0.5
  // leaves it alone while 1.0 still resamples.
  EXPECT_FALSE(SystematicResampler(0.5).resample(equal, 1.0, draws));  // Neff = N
  EXPECT_TRUE(SystematicResampler(1.0).resample(equal, 1.0, draws));   // every update
  std::vector<Particle> zero(4);
  for (Particle& p : zero) p.setCombinedLikelihood(0.0);
  EXPECT_FALSE(SystematicResampler(1.0).resample(zero, 0.0, draws));  // nothing to draw from
}
