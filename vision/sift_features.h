// The visual front end: SIFT features of a camera image, their distinctiveness within
// the frame and their 3-D points from the stereo grid. Uses OpenCV only.
#pragma once

#include <array>
#include <iostream>
#include <opencv2/core.hpp>
#include <vector>

#include "input/stereo_grid.h"
#include "vision/visual_observation.h"

struct SiftFeature {
  double x = 0.0;      // sub-pixel column in the input image (pixels)
  double y = 0.0;      // sub-pixel row in the input image (pixels)
  double scale = 0.0;  // feature scale (pixels); the list is sorted by decreasing scale
  std::array<double, 128> descriptor{};  // integers 0..255
};

// Ceiling of the camera path's memory: the largest image (in pixels) the SIFT step
// takes, four times the log format's 512 x 384 camera. The step's working memory grows
// with the pixels (the detector's pyramids of the doubled image, the descriptors, the
// distinctiveness filter): an image at the ceiling adds about 145 MB to a run's peak,
// while a 4096 x 4096 image took it to 4 GB and a 55 s cycle. A larger image is refused with a
// message (once per size) and its cycle runs without landmarks; it is not reduced, because feature
// positions index the stereo grid pixel for pixel.
constexpr long long kMaxSiftImagePixels = 1024LL * 768LL;

// Features of an 8-bit image with 3 channels (blue, green, red) or 1 grey channel,
// sorted by decreasing scale. An image of more than kMaxSiftImagePixels pixels gives
// an empty list (and the message, on messages). Positions are in input-image pixels although
// the detector works on the doubled image. An empty image, another depth or another channel
// count gives an empty list.
std::vector<SiftFeature> extractSiftFeatures(const cv::Mat& image,
                                             std::ostream& messages = std::cerr);

// Number of pyramid octaves the detector uses for an input image of this size:
// trunc(log2(smaller side of the doubled image)) - 2; 0 or less means no features.
int siftOctaveCount(int width, int height);

// One flag per feature: true when no other descriptor of the list lies closer than
// 250 (Euclidean, 0..255 scale); a lone feature stays. Exact: the same flags as
// selectDistinctFeaturesNaive, computed with integer arithmetic on the 0..255 scale
// (falling back to double precision if a descriptor holds anything else), blocked,
// vectorised and spread over OpenCV's worker threads.
std::vector<bool> selectDistinctFeatures(const std::vector<SiftFeature>& features);

// The straightforward double loop over all pairs in double precision: the reference
// the fast filter is checked against (tests, benchmark).
std::vector<bool> selectDistinctFeaturesNaive(const std::vector<SiftFeature>& features);

// selectDistinctFeatures without the x86 vector kernel (what a machine without AVX2
// runs); same flags.
std::vector<bool> selectDistinctFeaturesPortable(const std::vector<SiftFeature>& features);

// Kept features whose stereo point lies inside the working window (1500 < z < 8000,
// -800 < y < 800, mm), in feature order. Writes the match-count message to messages.
std::vector<VisualObservation> matchFeaturesToStereo(const std::vector<SiftFeature>& features,
                                                     const std::vector<bool>& keep,
                                                     const StereoGrid& stereo,
                                                     std::ostream& messages = std::cerr);

// Colour-coded depth view of the grid (8-bit, 3 channels, width x height of the grid):
// hue 15 per metre of z up to 120 (red near, green at 4 m, blue from 8 m), black
// where z <= 0 or there is no point. Writes its message to messages.
cv::Mat makeStereoDepthImage(const StereoGrid& stereo, std::ostream& messages = std::cerr);
