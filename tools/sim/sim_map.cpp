/*
 * Stores a map as one grey byte per cell and answers occupancy and ray queries given in metres. A
 * world coordinate is floored to a cell index, and grey() and setGrey() flip y to reach the pixel
 * row, so callers need not know that rows run downward. castRay() walks from one cell boundary to
 * the next and asks occupied() about the cells it enters.
 */
#include "tools/sim/sim_map.h"

#include <cmath>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "input/map_file.h"

namespace movo::sim {

SimMap::SimMap(const cv::Mat& image, double cell_size_m) : cell_size_m_(cell_size_m) {
  if (image.channels() == 3) {
    cv::cvtColor(image, grey_, cv::COLOR_BGR2GRAY);
  } else if (image.channels() == 4) {
    cv::cvtColor(image, grey_, cv::COLOR_BGRA2GRAY);
  } else {
    // Cloned because copying a cv::Mat shares its pixels, and setGrey() would then write into the
    // caller's image.
    grey_ = image.clone();
  }
}

bool SimMap::load(const std::string& path, double cell_size_m, std::string* error) {
  if (!(cell_size_m > 0.0)) {
    if (error) *error = "cell size must be positive";
    return false;
  }
  std::string why;
  // A YAML map is resampled to the cell size; its poses are those of the map frame.
  std::optional<LoadedMap> map = loadMapFile(path, cell_size_m, cell_size_m, &why);
  if (!map) {
    if (error) *error = "cannot read map " + path + ": it " + why;
    return false;
  }
  grey_ = map->grey;
  cell_size_m_ = cell_size_m;
  return true;
}

// Floor rather than truncation keeps negative coordinates off the map: with 0.1 m cells, -0.05 m
// gives cell -1, not 0.
int SimMap::cellIndex(double coordinate_m) const {
  return static_cast<int>(std::floor(coordinate_m / cell_size_m_));
}

int SimMap::grey(int cx, int cy) const {
  if (!inside(cx, cy)) return 0;
  return grey_.at<unsigned char>(height() - 1 - cy, cx);
}

void SimMap::setGrey(int cx, int cy, int grey) {
  if (!inside(cx, cy)) return;
  grey_.at<unsigned char>(height() - 1 - cy, cx) = static_cast<unsigned char>(grey);
}

RayHit SimMap::castRay(double x_m, double y_m, double angle_rad, double max_range_m) const {
  RayHit result;
  // Work in cell units: cell c spans [c, c + 1).
  const double px = x_m / cell_size_m_;
  const double py = y_m / cell_size_m_;
  int cx = static_cast<int>(std::floor(px));
  int cy = static_cast<int>(std::floor(py));
  const double dx = std::cos(angle_rad), dy = std::sin(angle_rad);
  const double max_cells = max_range_m / cell_size_m_;
  // Reads cx and cy by reference, so it must be called after the step into the occupied cell.
  auto finish = [&](double t_cells, bool constant_x, int side) {
    result.hit = true;
    result.distance = t_cells * cell_size_m_;
    result.x = x_m + dx * result.distance;
    result.y = y_m + dy * result.distance;
    result.cellX = cx;
    result.cellY = cy;
    result.faceOfConstantX = constant_x;
    result.faceSide = side;
  };
  if (occupied(cx, cy)) {
    finish(0.0, std::abs(dx) >= std::abs(dy), 0);
    return result;
  }
  const double inf = std::numeric_limits<double>::infinity();
  const int step_x = dx > 0 ? 1 : -1, step_y = dy > 0 ? 1 : -1;
  const double t_delta_x = dx != 0.0 ? std::abs(1.0 / dx) : inf;
  const double t_delta_y = dy != 0.0 ? std::abs(1.0 / dy) : inf;
  // Distance along the ray, in cells, to the first x boundary. For px 2.3 and dx 0.5 it is 0.7 * 2
  // = 1.4, and further x boundaries follow every 2 cells. An axis the ray does not move along gets
  // infinity, so it is never stepped.
  double t_max_x = dx != 0.0 ? ((dx > 0 ? (cx + 1 - px) : (px - cx)) * t_delta_x) : inf;
  double t_max_y = dy != 0.0 ? ((dy > 0 ? (cy + 1 - py) : (py - cy)) * t_delta_y) : inf;
  for (;;) {
    double t;
    bool constant_x;
    if (t_max_x < t_max_y) {
      t = t_max_x;
      t_max_x += t_delta_x;
      cx += step_x;
      constant_x = true;
    } else {
      t = t_max_y;
      t_max_y += t_delta_y;
      cy += step_y;
      constant_x = false;
    }
    // A boundary exactly at the maximum range still counts as reached.
    if (t > max_cells) return result;
    // Off the image in the direction of travel: nothing more can be hit.
    if ((cx < 0 && step_x < 0) || (cx >= width() && step_x > 0) || (cy < 0 && step_y < 0) ||
        (cy >= height() && step_y > 0)) {
      return result;
    }
    if (occupied(cx, cy)) {
      // The face looks back toward where the ray came from.
      finish(t, constant_x, constant_x ? -step_x : -step_y);
      return result;
    }
  }
}

}  // namespace movo::sim
