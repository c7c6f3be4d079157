// The visual front end: SIFT features of a camera image, their distinctiveness within
// the frame and their 3-D points from the stereo grid. Uses OpenCV only.
#pragma once

#include <array>
#include <vector>

#include <opencv2/core.hpp>

#include "input/stereo_grid.h"
#include "vision/visual_observation.h"

struct SiftFeature {
  double x = 0.0;  // sub-pixel column in the input image (pixels)
  double y = 0.0;  // sub-pixel row in the input image (pixels)
  double scale = 0.0;  // feature scale (pixels); the list is sorted by decreasing scale
  std::array<double, 128> descriptor{};  // integers 0..255
};

// Features of an 8-bit image with 3 channels (blue, green, red) or 1 grey channel,
// sorted by decreasing scale. An empty or unsupported image gives an empty list.
std::vector<SiftFeature> extractSiftFeatures(const cv::Mat& image);

// One flag per feature: true when no other descriptor of the list lies closer than
// 250 (Euclidean, 0..255 scale).
std::vector<bool> selectDistinctFeatures(const std::vector<SiftFeature>& features);

// Kept features whose stereo point lies inside the working window, in feature order.
std::vector<VisualObservation> matchFeaturesToStereo(const std::vector<SiftFeature>& features,
                                                     const std::vector<bool>& keep,
                                                     const StereoGrid& stereo);

// Colour-coded depth view of the grid (8-bit, 3 channels, width x height of the grid).
cv::Mat makeStereoDepthImage(const StereoGrid& stereo);
