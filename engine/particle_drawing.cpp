// Drawing of one particle's map, position, path and landmarks into the result view:
// 100 mm per pixel, world origin at column 400, row 200, world x pointing up (rows
// decrease) and world y pointing left (columns decrease). Images are 8-bit BGR;
// colours are passed as red, green, blue.
#include "engine/particle.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

namespace movo::engine {

namespace {

constexpr int kViewOriginColumn = 400;
constexpr int kViewOriginRow = 200;
// Global cell G maps to view row 1475 - gx and column 1675 - gy (origin cell 1275).
constexpr int kMapRowOffset = kViewOriginRow + kWorldOriginCell;
constexpr int kMapColumnOffset = kViewOriginColumn + kWorldOriginCell;
const cv::Vec3b kUnknownColourBytes(255, 100, 100);  // bytes in B, G, R order

cv::Scalar rgb(int red, int green, int blue) { return cv::Scalar(blue, green, red, 0); }

// View pixel of a world point (mm); quotients truncate toward zero.
cv::Point viewPoint(double xMm, double yMm) {
  return cv::Point(kViewOriginColumn - static_cast<int>(yMm / 100.0),
                   kViewOriginRow - static_cast<int>(xMm / 100.0));
}

void drawDot(cv::Mat& image, const cv::Point& at, const cv::Scalar& colour) {
  cv::circle(image, at, 1, colour, 1, cv::LINE_8, 0);
}

// Grey level of an occupancy value: floor(255 v + 0.5), kept inside one byte.
unsigned char greyLevel(double value) {
  return cv::saturate_cast<unsigned char>(static_cast<int>(255.0 * value + 0.5));
}

}  // namespace

void Particle::drawMap(cv::Mat& image) const {
  CV_Assert(image.type() == CV_8UC3);
  for (int bx = 0; bx < kMapBlocks; ++bx) {
    // Rows of this block column: 1475 - (50 bx + cx) for cx in 0..49.
    const int rowHigh = kMapRowOffset - kBlockCells * bx;
    const int rowLow = rowHigh - (kBlockCells - 1);
    if (rowLow >= image.rows || rowHigh < 0) continue;
    for (int by = 0; by < kMapBlocks; ++by) {
      const MapBlock* tile = block(bx, by);
      if (tile == nullptr) continue;
      const int columnHigh = kMapColumnOffset - kBlockCells * by;
      const int columnLow = columnHigh - (kBlockCells - 1);
      if (columnLow >= image.cols || columnHigh < 0) continue;
      const double* cells = tile->cellData();
      for (int cx = 0; cx < kBlockCells; ++cx) {
        const int row = rowHigh - cx;
        if (row < 0 || row >= image.rows) continue;
        auto* pixels = image.ptr<cv::Vec3b>(row);
        for (int cy = 0; cy < kBlockCells; ++cy) {
          const int column = columnHigh - cy;
          if (column < 0 || column >= image.cols) continue;
          const double value = cells[cx * kBlockCells + cy];
          if (value == kUnknownCell) {
            pixels[column] = kUnknownColourBytes;
          } else {
            const unsigned char grey = greyLevel(value);
            pixels[column] = cv::Vec3b(grey, grey, grey);
          }
        }
      }
    }
  }
}

void Particle::drawPosition(cv::Mat& image, int red, int green, int blue) const {
  const PathPose& pose = lastPose();
  drawDot(image, viewPoint(pose.x, pose.y), rgb(red, green, blue));
}

void Particle::drawPath(cv::Mat& image, int red, int green, int blue) const {
  const cv::Scalar colour = rgb(red, green, blue);
  const std::vector<PathPose> poses = path();
  for (std::size_t i = 0; i + 1 < poses.size(); ++i) {
    drawDot(image, viewPoint(poses[i].x, poses[i].y), colour);
  }
}

void Particle::drawLandmarks(cv::Mat& image, const std::vector<VisualObservation>& observations,
                             double scale) const {
  const cv::Scalar white(255, 255, 255, 0);
  const cv::Scalar seenOften = rgb(150, 255, 0);
  for (const Landmark& landmark : landmarks()) {
    const cv::Point at = viewPoint(landmark.x, landmark.y);
    const int matched = landmark.matchedObservation;
    if (matched >= 0 && matched < static_cast<int>(observations.size())) {
      const VisualObservation& observation = observations[static_cast<std::size_t>(matched)];
      const int fromColumn = static_cast<int>(observation.column * scale / 2.0);
      const int fromRow = static_cast<int>(observation.row * scale / 2.0);
      drawArrow(image, fromColumn, fromRow, at.x, at.y, white, 10, 1, cv::LINE_8, 0);
    }
    if (landmark.seenCount > 4) drawDot(image, at, seenOften);
  }
}

void drawArrow(cv::Mat& image, int x1, int y1, int x2, int y2, const cv::Scalar& colour,
               int headLength, int thickness, int lineType, int shift) {
  constexpr double kHeadAngleRad = 0.2617993877991494;  // 15 degrees
  cv::line(image, cv::Point(x1, y1), cv::Point(x2, y2), colour, thickness, lineType, shift);
  const double angle = std::atan2(static_cast<double>(y2 - y1), static_cast<double>(x2 - x1));
  for (const double turn : {kHeadAngleRad, -kHeadAngleRad}) {
    const cv::Point end(x2 + static_cast<int>(-headLength * std::cos(angle + turn)),
                        y2 + static_cast<int>(-headLength * std::sin(angle + turn)));
    cv::line(image, cv::Point(x2, y2), end, colour, thickness, lineType, shift);
  }
}

void pasteImage(cv::Mat& destination, const cv::Mat& source, int x, int y) {
  CV_Assert(destination.type() == CV_8UC3 && source.type() == CV_8UC3);
  CV_Assert(x >= 0 && y >= 0 && x + source.cols <= destination.cols &&
            y + source.rows <= destination.rows);
  source.copyTo(destination(cv::Rect(x, y, source.cols, source.rows)));
}

}  // namespace movo::engine
