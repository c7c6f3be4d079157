#include "vision/sift_features.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <numeric>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// Detector settings: 3 intervals per octave, contrast 0.04 (divided by the intervals
// inside the detector), curvature ratio 10, base blur 1.6. The detector doubles the
// input image before building the pyramid and reports positions and sizes in
// input-image pixels.
constexpr int kIntervalsPerOctave = 3;
constexpr double kContrastThreshold = 0.04;
constexpr double kEdgeThreshold = 10.0;
constexpr double kBaseSigma = 1.6;

// Working window of the stereo lookup (mm, camera frame: z along the optical axis, y up).
constexpr double kMinForwardMm = 1500.0;
constexpr double kMaxForwardMm = 8000.0;
constexpr double kMaxVerticalMm = 800.0;

// Depth view: hue units per millimetre (15 per metre) and the largest hue (blue).
constexpr double kHuePerMetre = 15.0;
constexpr double kMaxHue = 120.0;

// Pyramid octave of a keypoint counted from the doubled image (0) upwards. The
// detector stores the octave relative to the input image (-1 for the doubled image)
// in the low byte of the octave field.
int pyramidOctave(const cv::KeyPoint& keypoint) {
  const int relative = static_cast<signed char>(keypoint.octave & 255);
  return relative + 1;
}

// The detector's descriptor is already on the 0..255 integer scale (unit length,
// elements cut at 0.2, renormalised, times 512, saturated to 255, rounded to the
// nearest integer). Rounding and clamping here only guarantees the scale.
double toDescriptorScale(float value) {
  if (!(value > 0.0f)) return 0.0;
  return std::min(255.0, std::nearbyint(static_cast<double>(value)));
}

// The stereo point of grid cell (column, row), or nullptr where the grid holds none:
// outside the grid, and for a cell with the no-point value (whose z of -1 would fail
// every window test anyway).
const StereoPoint* stereoPoint(const StereoGrid& stereo, int column, int row) {
  const StereoPoint& point = stereo.at(column, row);
  return point == kNoStereoPoint ? nullptr : &point;
}

}  // namespace

int siftOctaveCount(int width, int height) {
  const int smaller = std::min(width, height);
  if (smaller <= 0) return 0;
  return static_cast<int>(std::log2(2.0 * smaller)) - 2;
}

std::vector<SiftFeature> extractSiftFeatures(const cv::Mat& image, std::ostream& messages) {
  if (image.empty() || image.dims != 2 || image.depth() != CV_8U) return {};
  if (image.channels() != 1 && image.channels() != 3) return {};
  if (static_cast<long long>(image.cols) * image.rows > kMaxSiftImagePixels) {
    // Said once per image size: a camera sending such frames sends them all the time.
    static std::atomic<long long> lastRefused{-1};
    const long long size = static_cast<long long>(image.cols) << 32 | image.rows;
    if (lastRefused.exchange(size) != size) {
      messages << "Camera image of " << image.cols << " x " << image.rows
               << " pixels refused by the SIFT step: it takes at most " << kMaxSiftImagePixels
               << " pixels (1024 x 768), which bounds its memory; cycles with such images run "
                  "without landmarks.\n";
    }
    return {};
  }
  const int octaves = siftOctaveCount(image.cols, image.rows);
  if (octaves <= 0) return {};

  cv::Mat grey;
  if (image.channels() == 3) {
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  } else {
    grey = image;
  }

  // The detector builds at least one octave more than the count above; features of
  // an octave depend only on that octave and the ones below it, so dropping the
  // features of the extra octaves gives exactly the detector with the given count.
  cv::Ptr<cv::SIFT> detector =
      cv::SIFT::create(0, kIntervalsPerOctave, kContrastThreshold, kEdgeThreshold, kBaseSigma);
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
  detector->detectAndCompute(grey, cv::noArray(), keypoints, descriptors);
  if (keypoints.empty() || descriptors.rows != static_cast<int>(keypoints.size()) ||
      descriptors.cols != 128 || descriptors.type() != CV_32F) {
    return {};
  }

  std::vector<int> order;
  order.reserve(keypoints.size());
  for (int i = 0; i < static_cast<int>(keypoints.size()); ++i) {
    if (pyramidOctave(keypoints[static_cast<size_t>(i)]) < octaves) order.push_back(i);
  }
  // Decreasing scale; ties in a fixed order so the list does not depend on how the
  // detector's worker threads happened to collect the keypoints.
  std::stable_sort(order.begin(), order.end(), [&keypoints](int a, int b) {
    const cv::KeyPoint& ka = keypoints[static_cast<size_t>(a)];
    const cv::KeyPoint& kb = keypoints[static_cast<size_t>(b)];
    if (ka.size != kb.size) return ka.size > kb.size;
    if (ka.pt.x != kb.pt.x) return ka.pt.x < kb.pt.x;
    if (ka.pt.y != kb.pt.y) return ka.pt.y < kb.pt.y;
    if (ka.angle != kb.angle) return ka.angle < kb.angle;
    return ka.response > kb.response;
  });

  std::vector<SiftFeature> features(order.size());
  for (size_t f = 0; f < order.size(); ++f) {
    const cv::KeyPoint& keypoint = keypoints[static_cast<size_t>(order[f])];
    SiftFeature& feature = features[f];
    feature.x = keypoint.pt.x;
    feature.y = keypoint.pt.y;
    feature.scale = 0.5 * keypoint.size;  // blur sigma of the feature, input pixels
    const float* row = descriptors.ptr<float>(order[f]);
    for (int k = 0; k < 128; ++k)
      feature.descriptor[static_cast<size_t>(k)] = toDescriptorScale(row[k]);
  }
  return features;
}

std::vector<VisualObservation> matchFeaturesToStereo(const std::vector<SiftFeature>& features,
                                                     const std::vector<bool>& keep,
                                                     const StereoGrid& stereo,
                                                     std::ostream& messages) {
  std::vector<VisualObservation> observations;
  const size_t n = std::min(features.size(), keep.size());
  for (size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    const SiftFeature& feature = features[i];
    // Pixel by truncation toward zero; a position that is no number or far outside
    // the grid is rejected before it is turned into an int.
    const double columnValue = std::trunc(feature.x);
    const double rowValue = std::trunc(feature.y);
    if (!(columnValue >= 0.0 && columnValue < static_cast<double>(stereo.width))) continue;
    if (!(rowValue >= 0.0 && rowValue < static_cast<double>(stereo.height))) continue;
    const int column = static_cast<int>(columnValue);
    const int row = static_cast<int>(rowValue);
    const StereoPoint* point = stereoPoint(stereo, column, row);
    if (point == nullptr) continue;
    const double x = point->x;
    const double y = point->y;
    const double z = point->z;
    // All bounds strict; a component that is no number fails its comparison.
    if (!(z >= 0.0 && z > kMinForwardMm && z < kMaxForwardMm && y > -kMaxVerticalMm &&
          y < kMaxVerticalMm)) {
      continue;
    }
    VisualObservation observation;
    observation.forward = z;
    observation.lateral = x;
    observation.vertical = y;
    observation.descriptor = feature.descriptor;
    observation.column = column;
    observation.row = row;
    observations.push_back(observation);
  }
  messages << "Number of matched SIFT features = " << observations.size() << std::endl;
  return observations;
}

cv::Mat makeStereoDepthImage(const StereoGrid& stereo, std::ostream& messages) {
  messages << "Generate Stereo Depth Image\n";
  const int width = std::max(stereo.width, 0);
  const int height = std::max(stereo.height, 0);
  if (width == 0 || height == 0) return cv::Mat(height, width, CV_8UC3);
  cv::Mat hsv(height, width, CV_8UC3, cv::Scalar(0, 0, 0));
  // Only the stored cells can hold a point; every other pixel stays black.
  const size_t cells = static_cast<size_t>(width) * static_cast<size_t>(height);
  const size_t stored = std::min(stereo.cells.size(), cells);
  for (size_t i = 0; i < stored; ++i) {
    const int u = static_cast<int>(i % static_cast<size_t>(width));
    const int v = static_cast<int>(i / static_cast<size_t>(width));
    const StereoPoint* point = stereoPoint(stereo, u, v);
    if (point == nullptr) continue;  // no point: black
    const double z = point->z;
    if (!(z > 0.0)) continue;  // at or behind the camera, or no number: black
    const double hue = std::min(std::trunc(z * kHuePerMetre / 1000.0), kMaxHue);
    hsv.at<cv::Vec3b>(v, u) = cv::Vec3b(static_cast<uchar>(hue), 255, 255);
  }
  cv::Mat bgr;
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  return bgr;
}
