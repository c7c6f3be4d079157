/*
 * Pins down the random source's range, repeatability and distribution. The raw, uniform and
 * Gaussian calls draw on one shared sequence, so call order decides every value and each test
 * first seeds or resets it. Two tests replay that sequence and expect exactly equal numbers; the
 * other two check statistics over many draws.
 */
#include "engine/random_source.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

using movo::engine::gaussianRandom;
using movo::engine::kRandomMax;
using movo::engine::rawRandom;
using movo::engine::resetRandomSource;
using movo::engine::seedRandomForTest;
using movo::engine::uniformRandom;

namespace {

TEST(RandomSource, RawValuesSpanZeroTo32767AndUniformStaysBelowOne) {
  seedRandomForTest(7);
  int lowest = kRandomMax, highest = 0;
  double maxUniform = 0.0;
  // Each pass draws twice, so 400000 raw values give each end of the range about 12 expected hits.
  for (int i = 0; i < 400000; ++i) {
    const int r = rawRandom();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, kRandomMax);
    lowest = std::min(lowest, r);
    highest = std::max(highest, r);
    maxUniform = std::max(maxUniform, uniformRandom());
  }
  EXPECT_EQ(lowest, 0);
  EXPECT_EQ(highest, kRandomMax);
  EXPECT_LT(maxUniform, 1.0);
  EXPECT_LE(maxUniform, 32767.0 / 32768.0);
}

TEST(RandomSource, SeedingRepeatsTheSequenceAndStartsUnseededAsAlways) {
  resetRandomSource();
  std::vector<int> first;
  for (int i = 0; i < 5; ++i) first.push_back(rawRandom());
  resetRandomSource();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rawRandom(), first[static_cast<std::size_t>(i)]);
  // uniformRandom never seeds: still the unseeded sequence.
  resetRandomSource();
  EXPECT_EQ(uniformRandom(), first[0] / 32768.0);

  seedRandomForTest(42);
  // Three is odd on purpose: c leaves a spare pending, which reseeding must drop or the next call
  // would not return a.
  const double a = gaussianRandom(), b = gaussianRandom(), c = gaussianRandom();
  seedRandomForTest(42);
  EXPECT_EQ(gaussianRandom(), a);
  EXPECT_EQ(gaussianRandom(), b);
  EXPECT_EQ(gaussianRandom(), c);
}

TEST(RandomSource, GaussianPairsComeFromTwoRawDrawsWithTheSpareSecond) {
  seedRandomForTest(3);
  const int r1 = rawRandom(), r2 = rawRandom();
  seedRandomForTest(3);
  const double z0 = gaussianRandom();
  const double z1 = gaussianRandom();  // the spare: no raw draw
  const int next = rawRandom();
  seedRandomForTest(3);
  // Skips the two draws the pair used, so next must be the third.
  rawRandom();
  rawRandom();
  EXPECT_EQ(next, rawRandom());
  // A zero draw would put log(0) in the formula.
  if (r1 != 0) {
    const double u1 = r1 / 32767.0, u2 = r2 / 32767.0;
    const double r = std::sqrt(-2.0 * std::log(u1));
    EXPECT_EQ(z0, r * std::cos(6.283185307179586 * u2));
    EXPECT_EQ(z1, r * std::sin(6.283185307179586 * u2));
  }
}

TEST(RandomSource, GaussianIsStandardNormal) {
  seedRandomForTest(11);
  const int n = 200000;
  double sum = 0.0, squares = 0.0;
  for (int i = 0; i < n; ++i) {
    const double z = gaussianRandom();
    sum += z;
    squares += z * z;
  }
  const double mean = sum / n;
  // The mean's standard error is 1/sqrt(200000), about 0.0022, so 0.01 allows roughly 4.5 of them.
  EXPECT_NEAR(mean, 0.0, 0.01);
  EXPECT_NEAR(squares / n - mean * mean, 1.0, 0.02);
}

}  // namespace
