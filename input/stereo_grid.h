// A grid of 3-D stereo points, one cell per camera pixel, in millimetres in the camera
// frame (x to the left after the input conversion, y up, z along the optical axis).
//
// The cells are stored flat in row order (cell index = row x width + column) and only
// as far as points were delivered: a sender fills the grid from its first cell on, so
// the stored cells are a prefix of the grid, and every cell past that prefix holds no
// point. A grid therefore costs memory in proportion to the points it received, not to
// its declared size (a 2048 x 2048 grid without points stores nothing).
#pragma once

#include <cstddef>
#include <vector>

struct StereoPoint {
  // Millimetres; the no-point value is (-1, -1, -1).
  double x = -1.0;
  double y = -1.0;
  double z = -1.0;

  bool operator==(const StereoPoint& other) const {
    return x == other.x && y == other.y && z == other.z;
  }
  bool operator!=(const StereoPoint& other) const { return !(*this == other); }
};

// The value of a cell that holds no point.
inline constexpr StereoPoint kNoStereoPoint{};

struct StereoGrid {
  int width = 0;   // grid columns (pixels)
  int height = 0;  // grid rows (pixels)
  // Stored cells in row order; never more than width x height. A stored cell may hold
  // the no-point value too (a point that was not usable).
  std::vector<StereoPoint> cells;

  bool contains(int column, int row) const {
    return column >= 0 && row >= 0 && column < width && row < height;
  }

  // The point of cell (column, row); the no-point value for a cell without one and
  // for a position outside the grid.
  const StereoPoint& at(int column, int row) const {
    if (!contains(column, row)) return kNoStereoPoint;
    const std::size_t index = cellIndex(column, row);
    return index < cells.size() ? cells[index] : kNoStereoPoint;
  }

  // Stores the point of a cell inside the grid (a position outside is ignored); the
  // stored prefix grows up to that cell, the cells it adds holding no point.
  void set(int column, int row, const StereoPoint& point) {
    if (!contains(column, row)) return;
    const std::size_t index = cellIndex(column, row);
    if (index >= cells.size()) cells.resize(index + 1, kNoStereoPoint);
    cells[index] = point;
  }

 private:
  std::size_t cellIndex(int column, int row) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
           static_cast<std::size_t>(column);
  }
};
