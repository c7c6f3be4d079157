// The engine's result window and per-cycle result drawing: camera and depth tiles on
// the left, the best particle's map, path and landmarks, and every particle's
// position coloured by the map value under it.
#include "engine/localization_engine.h"

#include <cstdio>
#include <iostream>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

const char* const kResultWindowName = "Localization Result";
const cv::Size kTileSize(256, 192);
constexpr int kDepthTileRow = 240;
constexpr int kWindowEventWaitMs = 5;

cv::Scalar rgb(int red, int green, int blue) { return cv::Scalar(blue, green, red, 0); }

void drawDot(cv::Mat& image, int column, int row, const cv::Scalar& colour) {
  cv::circle(image, cv::Point(column, row), 1, colour, 1, cv::LINE_8, 0);
}

// The tiles are pasted three bytes per pixel: a grey camera image becomes BGR first.
cv::Mat asColourTile(const cv::Mat& image) {
  cv::Mat colour;
  if (image.channels() == 1) {
    cv::cvtColor(image, colour, cv::COLOR_GRAY2BGR);
  } else {
    colour = image;
  }
  cv::Mat tile;
  cv::resize(colour, tile, kTileSize, 0.0, 0.0, cv::INTER_NEAREST);
  return tile;
}

// True when the stereo point under a distinctive feature lies in the landmark window
// (more than 1.5 m and less than 8 m ahead, less than 0.8 m off vertically).
bool inLandmarkWindow(const StereoGrid& stereo, int u, int v) {
  if (!stereo.contains(u, v)) return false;
  const StereoPoint& point = stereo.at(u, v);  // no point: z = -1, outside the window
  const double y = point.y;
  const double z = point.z;
  return z >= 0.0 && z > 1500.0 && z < 8000.0 && y > -800.0 && y < 800.0;
}

}  // namespace

void LocalizationEngine::createResultWindow() {
  cv::namedWindow(kResultWindowName, cv::WINDOW_AUTOSIZE);
}

void LocalizationEngine::destroyResultWindow() { cv::destroyWindow(kResultWindowName); }

void LocalizationEngine::drawResult(int step, const cv::Mat& image, int featureCount,
                                    const std::vector<SiftFeature>& features,
                                    const std::vector<bool>& distinct, const StereoGrid& stereo,
                                    const std::vector<VisualObservation>& observations) {
  const bool hasImage = !image.empty() && image.depth() == CV_8U &&
                        (image.channels() == 3 || image.channels() == 1);
  double scale = 0.0;
  if (hasImage) {
    scale = 512.0 / image.cols;
    pasteImage(display_, asColourTile(image), 0, 0);
    const cv::Mat depth = makeStereoDepthImage(stereo);
    if (!depth.empty()) pasteImage(display_, asColourTile(depth), 0, kDepthTileRow);

    const cv::Scalar blue = rgb(0, 0, 255);
    const cv::Scalar red = rgb(255, 0, 0);
    const int count = std::min<int>(featureCount, static_cast<int>(features.size()));
    for (int k = 0; k < count; ++k) {
      const SiftFeature& feature = features[static_cast<std::size_t>(k)];
      drawDot(display_, static_cast<int>(scale * feature.x / 2.0),
              static_cast<int>(scale * feature.y / 2.0), blue);
      if (static_cast<std::size_t>(k) < distinct.size() && distinct[static_cast<std::size_t>(k)]) {
        const int u = static_cast<int>(feature.x);
        const int v = static_cast<int>(feature.y);
        if (inLandmarkWindow(stereo, u, v)) {
          drawDot(display_, static_cast<int>(scale * u / 2.0), static_cast<int>(scale * v / 2.0),
                  red);
        }
      }
    }
  }

  const Particle& best = particles_[static_cast<std::size_t>(bestParticle())];
  best.drawMap(display_);
  best.drawPath(display_, 155, 100, 0);
  if (hasImage) best.drawLandmarks(display_, observations, scale);

  for (const Particle& particle : particles_) {
    const double m = particle.mapValueAt(0.0, 0.0);
    if (m < 0.0) {
      particle.drawPosition(display_, 0, 255, 0);
    } else if (m < 0.3) {
      particle.drawPosition(display_, 255, 0, 0);
    } else {
      particle.drawPosition(display_, 0, 255, 255);
    }
  }

  // Window events are only waited for when there is a window: a run without the
  // window never touches the GUI, so it needs no display.
  if (showWindow_) {
    cv::imshow(kResultWindowName, display_);
    cv::waitKey(kWindowEventWaitMs);
  }
  if (saveFrames_) {
    char name[64];
    std::snprintf(name, sizeof name, "gmap/gmapB%06d.jpg", step);
    try {
      cv::imwrite(name, display_);
    } catch (const cv::Exception&) {
      // A frame that cannot be written is skipped.
    }
  }
}
