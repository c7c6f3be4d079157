// The whole visual chain on a rendered room: SIFT features, distinctiveness, stereo
// points, landmark map built along a short path, then the visual likelihood of the
// true pose against poses 0.5 m or 10 degrees off.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>

#include "engine/landmark_filter.h"
#include "tests/support/textured_scene.h"
#include "vision/sift_features.h"

namespace landmark_filter = movo::engine::landmark_filter;
using movo::engine::Landmark;

namespace {

using landmark_filter::Pose;

constexpr double kDeg = 3.14159265358979323846 / 180.0;

std::vector<VisualObservation> observe(const textured_scene::Scene& scene, const Pose& pose) {
  const auto view = textured_scene::render(scene, pose.x, pose.y, pose.heading);
  const auto features = extractSiftFeatures(view.image);
  const auto keep = selectDistinctFeatures(features);
  std::ostringstream ignored;
  return matchFeaturesToStereo(features, keep, view.stereo, ignored);
}

TEST(VisualLikelihood, TruePoseScoresAboveShiftedAndTurnedPoses) {
  const auto scene = textured_scene::makeRoom(42);
  // The particle's landmark map, built from a short drive with known poses.
  std::vector<Landmark> landmarks;
  const Pose path[] = {{-400.0, 0.0, 0.10},
                       {-300.0, 20.0, 0.08},
                       {-200.0, 40.0, 0.06},
                       {-100.0, 60.0, 0.04},
                       {0.0, 80.0, 0.02}};
  double frame = 1.0;
  testing::internal::CaptureStdout();
  for (const Pose& pose : path) {
    landmark_filter::matchLandmarks(landmarks, pose, observe(scene, pose), frame, 0.0);
    frame += 1.0;
  }
  testing::internal::GetCapturedStdout();
  size_t mature = 0;
  for (const Landmark& l : landmarks) mature += l.seenCount >= 3.0;
  ASSERT_GT(mature, 50u) << "too few landmarks seen often enough to count";

  // The next camera frame, matched from the true pose and from wrong ones.
  const Pose truth{150.0, 100.0, 0.0};
  const auto observations = observe(scene, truth);
  ASSERT_GT(observations.size(), 200u);
  auto likelihoodAt = [&](const Pose& pose) {
    auto copy = landmarks;
    testing::internal::CaptureStdout();
    const double factor = landmark_filter::matchLandmarks(copy, pose, observations, frame, 0.0);
    testing::internal::GetCapturedStdout();
    return factor;
  };
  const double atTruth = likelihoodAt(truth);
  EXPECT_GT(atTruth, std::exp(-5.0));
  const Pose wrong[] = {{truth.x + 500.0, truth.y, truth.heading},
                        {truth.x - 500.0, truth.y, truth.heading},
                        {truth.x, truth.y + 500.0, truth.heading},
                        {truth.x, truth.y - 500.0, truth.heading},
                        {truth.x, truth.y, truth.heading + 10.0 * kDeg},
                        {truth.x, truth.y, truth.heading - 10.0 * kDeg}};
  for (const Pose& pose : wrong) {
    const double off = likelihoodAt(pose);
    std::cerr << "visual factor at the true pose " << atTruth << ", at (" << pose.x << ", "
              << pose.y << ", " << pose.heading << ") " << off << "\n";
    EXPECT_GT(atTruth, off) << "pose " << pose.x << ", " << pose.y << ", " << pose.heading;
  }
}

}  // namespace
