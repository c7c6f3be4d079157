// The extent of the engine's world grid in map cells, shared by whoever cuts a map to
// it (the localizer's map fetch, the offline runner) so that all say the same.
#pragma once

#include <algorithm>
#include <ostream>

namespace movo::engine {

// Map columns and rows from this index on lie outside the engine's world grid (map
// cell c is world cell c + 1275 of 2500): the particles' tiles never hold them.
constexpr int kWorldGridMapCells = 1225;

// Whether a map of this size has cells outside the world grid.
inline bool exceedsWorldGrid(long long width, long long height) {
  return width > kWorldGridMapCells || height > kWorldGridMapCells;
}

// The line said when a map of width x height cells is cut to the part the world grid
// holds (nothing when it fits).
inline void reportWorldGridCut(long long width, long long height, std::ostream& err) {
  if (!exceedsWorldGrid(width, height)) return;
  err << "The map is " << width << " x " << height << " cells; its "
      << std::min<long long>(width, kWorldGridMapCells) << " x "
      << std::min<long long>(height, kWorldGridMapCells)
      << " cells from the lower left corner are used (cells from " << kWorldGridMapCells
      << " on lie outside the world grid).\n";
}

}  // namespace movo::engine
