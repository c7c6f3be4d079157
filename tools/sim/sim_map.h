// The simulator's view of a map image: one grey pixel per square cell, black free,
// white occupied (grey levels of 128 and more block rays, so unknown grey counts as
// an obstacle). Map cell (0, 0) is the bottom-left pixel; world x runs along the
// columns, y along the rows upward, in metres; cell (cx, cy) spans
// [cx, cx + 1) x [cy, cy + 1) cells from the map's bottom-left corner, the frame in which
// the localizer's estimates agree with the reference poses of real logs.
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace movo::sim {

// Where a ray met an occupied cell.
struct RayHit {
  bool hit = false;       // false: nothing within the maximum range (or off the map)
  double distance = 0.0;  // m from the ray origin to the entry point
  double x = 0.0;         // m, world position of the entry point
  double y = 0.0;
  int cellX = 0;  // the occupied cell
  int cellY = 0;
  // Face through which the ray entered: true for a face of constant x (the ray
  // crossed a vertical cell boundary), false for constant y.
  bool faceOfConstantX = false;
  int faceSide = 0;  // +1: the face looks toward +x (or +y), -1 toward -x (-y)
};

class SimMap {
 public:
  SimMap() = default;
  // From a grey image (any depth-8 image, converted to grey); row 0 is the top.
  SimMap(const cv::Mat& image, double cell_size_m);

  // Reads an image file, or a YAML map description resampled to cell_size_m (poses in
  // its map frame); false and a message in *error when it cannot be read.
  bool load(const std::string& path, double cell_size_m, std::string* error);

  int width() const { return grey_.cols; }
  int height() const { return grey_.rows; }
  double cellSize() const { return cell_size_m_; }
  bool empty() const { return grey_.empty(); }
  // The grey image as loaded (row 0 = top), for drawing.
  const cv::Mat& image() const { return grey_; }

  // Cell index of a world coordinate (nearest cell centre).
  int cellIndex(double coordinate_m) const;
  bool inside(int cx, int cy) const { return cx >= 0 && cy >= 0 && cx < width() && cy < height(); }
  // Grey level of a cell, 0 outside the image (off-map space is free).
  int grey(int cx, int cy) const;
  bool occupied(int cx, int cy) const { return grey(cx, cy) >= kBlockingGrey; }
  bool occupiedAt(double x_m, double y_m) const { return occupied(cellIndex(x_m), cellIndex(y_m)); }
  // Sets a cell's grey level (a changed world drawn over the map); cells outside the
  // image are left alone.
  void setGrey(int cx, int cy, int grey);

  // Exact grid traversal from (x, y) along `angle_rad` (world frame) up to
  // `max_range_m`. A start inside an occupied cell is a hit at distance 0. A ray that
  // leaves the image finds nothing.
  RayHit castRay(double x_m, double y_m, double angle_rad, double max_range_m) const;

  static constexpr int kBlockingGrey = 128;

 private:
  cv::Mat grey_;  // CV_8UC1, row 0 = top (largest y)
  double cell_size_m_ = 0.1;
};

}  // namespace movo::sim
