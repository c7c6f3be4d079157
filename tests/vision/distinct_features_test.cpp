// The fast distinctiveness filter against the straightforward double loop: same flags on
// real descriptors, on clusters whose distances straddle 250, on lists of every length
// around the tile sizes and on descriptors off the integer scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/core/utility.hpp>
#include <random>

#include "tests/support/textured_scene.h"
#include "vision/sift_features.h"

namespace {

// Descriptors in clusters: members of a cluster differ by about 250 on average, so the
// pairs fall on both sides of the limit.
std::vector<SiftFeature> clusteredFeatures(size_t n, unsigned seed, int spread = 30) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> base(0, 120);
  std::uniform_int_distribution<int> noise(-spread, spread);
  std::vector<SiftFeature> features(n);
  std::array<double, 128> centre{};
  for (size_t i = 0; i < n; ++i) {
    if (i % 7 == 0) {
      for (double& v : centre) v = base(rng);
    }
    for (size_t k = 0; k < 128; ++k) {
      features[i].descriptor[k] = std::clamp(centre[k] + noise(rng), 0.0, 255.0);
    }
  }
  return features;
}

void expectSameFlags(const std::vector<SiftFeature>& features) {
  const auto naive = selectDistinctFeaturesNaive(features);
  EXPECT_EQ(selectDistinctFeatures(features), naive);
  EXPECT_EQ(selectDistinctFeaturesPortable(features), naive);
}

TEST(DistinctFeatures, SameFlagsAsNaiveOnRealDescriptorsWithPlantedPairs) {
  const auto view = textured_scene::render(textured_scene::makeRoom(5), 0, 0, 0.2);
  std::vector<SiftFeature> features = extractSiftFeatures(view.image);
  ASSERT_GT(features.size(), 200u);
  // Copies of real descriptors moved by exactly 250 (stays), just under 250 and 0.
  const size_t real = features.size();
  for (size_t i = 0; i < real; i += 17) {
    SiftFeature copy = features[i];
    auto& d = copy.descriptor;
    const auto low = std::min_element(d.begin(), d.end()) - d.begin();
    const auto next = (low + 64) % 128;
    if (d[static_cast<size_t>(low)] > 55 || d[static_cast<size_t>(next)] > 105) continue;
    d[static_cast<size_t>(low)] += 200.0;
    d[static_cast<size_t>(next)] += (i / 17) % 3 == 0 ? 150.0 : (i / 17) % 3 == 1 ? 149.0 : 0.0;
    features.push_back(copy);
  }
  expectSameFlags(features);
  const auto keep = selectDistinctFeatures(features);
  EXPECT_GT(std::count(keep.begin(), keep.end(), true), 0);
  EXPECT_GT(std::count(keep.begin(), keep.end(), false), 0);
}

TEST(DistinctFeatures, SameFlagsAsNaiveForEveryLengthAroundTheTiles) {
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 127u, 128u, 129u, 130u, 131u, 517u}) {
    SCOPED_TRACE(n);
    expectSameFlags(clusteredFeatures(n, static_cast<unsigned>(n)));
  }
}

TEST(DistinctFeatures, SameFlagsOnOneThreadAndOnMany) {
  const auto features = clusteredFeatures(1500, 99);
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  const auto single = selectDistinctFeatures(features);
  cv::setNumThreads(threads);
  EXPECT_EQ(selectDistinctFeatures(features), single);
  EXPECT_EQ(selectDistinctFeaturesNaive(features), single);
}

TEST(DistinctFeatures, DescriptorsOffTheIntegerScaleUseDoublePrecision) {
  // Fractions, values above 255 and below 0, and a NaN (never closer than anything).
  auto features = clusteredFeatures(300, 7);
  for (size_t i = 0; i < features.size(); i += 5) features[i].descriptor[3] += 0.25;
  features[10].descriptor[0] = 300.0;
  features[11].descriptor[1] = -4.0;
  features[12].descriptor[2] = std::numeric_limits<double>::quiet_NaN();
  features.push_back(features[40]);
  features.back().descriptor[9] += 249.999;  // just under the limit
  features.push_back(features[50]);
  features.back().descriptor[9] += 250.0;
  expectSameFlags(features);
  EXPECT_TRUE(selectDistinctFeatures(features)[12]);
}

}  // namespace
