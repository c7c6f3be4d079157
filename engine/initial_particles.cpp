/*
 * Checks a map and a start request, copies the map's known cells into a sparse table of world-grid
 * tiles, and hands the same tile pointers to every particle it poses. All refusals come before the
 * first tile or particle is allocated, so a caller gets either a whole set or nothing but a
 * message. Poses come from the configured start or from repeated random draws that end on a free
 * cell, which is why the map is first scanned for one. Cutting an oversized map is a separate step
 * that placeParticles does not call; its tile filling merely passes over cells outside the grid.
 */
#include "engine/initial_particles.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <sstream>

#include "engine/random_source.h"
#include "input/angles.h"
#include "input/map_scale.h"
#include "input/pose_mm.h"

namespace movo::engine {

namespace {

constexpr double kRequiredScaleM = 0.1;  // one map cell = one 100 mm engine cell
// Map cell c lies at global cell c + 1275, i.e. block (c + 25) / 50 + 25.
constexpr int kMapCellOffset = 25;
// Both offsets together give 25 * 50 + 25 = 1275: map cell 0 falls in block 25 at cell 25, map
// cell 24 is that block's last cell, and map cell 25 opens block 26.
constexpr int kMapBlockOffset = 25;
constexpr double kFreeBelow = 0.3;
// Raw draws are 0..32767, so rows and columns beyond can never be drawn.
constexpr int kDrawRange = 32768;

// Unknown cells (-1) fail the lower bound and NaN fails both comparisons, so neither can become a
// start.
bool eligibleStart(double v) { return v >= 0.0 && v < kFreeBelow; }

// Whether some cell that the random placement can draw is free.
bool hasReachableFreeCell(const FloatMap& map) {
  // Also keeps the division and modulo by the width below from dividing by zero.
  if (map.width <= 0 || map.height <= 0) return false;
  const long long w = map.width;
  const long long maxRow = std::min<long long>(map.height, kDrawRange);
  for (std::size_t i = 0; i < map.cells.size(); ++i) {
    const long long cx = static_cast<long long>(i) % w;
    const long long cy = static_cast<long long>(i) / w;
    // Cells are stored row by row, so the first row out of reach ends the scan, while a column out
    // of reach skips just that cell.
    if (cy >= maxRow) break;
    if (cx < kDrawRange && eligibleStart(map.cells[i])) return true;
  }
  return false;
}

}  // namespace

FloatMap cutToWorldGrid(FloatMap map, std::ostream& err) {
  // A map without a positive size is passed through unchanged; placeParticles judges it later.
  if (!exceedsWorldGrid(map.width, map.height) || map.width <= 0 || map.height <= 0) return map;
  reportWorldGridCut(map.width, map.height, err);
  const int width = std::min(map.width, kWorldGridMapCells);
  const int height = std::min(map.height, kWorldGridMapCells);
  FloatMap cut;
  cut.xScale = map.xScale;
  cut.yScale = map.yScale;
  cut.width = width;
  cut.height = height;
  // Starting from -1 leaves cells unknown where the source holds fewer values than its size
  // promises.
  cut.cells.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), -1.0f);
  for (int cy = 0; cy < height; ++cy) {
    // Source rows are spaced by the old width and target rows by the new one; using one stride for
    // both would shear the map.
    const std::size_t from = static_cast<std::size_t>(cy) * static_cast<std::size_t>(map.width);
    if (from >= map.cells.size()) break;
    const std::size_t count = std::min<std::size_t>(width, map.cells.size() - from);
    const std::size_t to = static_cast<std::size_t>(cy) * static_cast<std::size_t>(width);
    for (std::size_t k = 0; k < count; ++k) cut.cells.set(to + k, map.cells[from + k]);
  }
  return cut;
}

// The text is a clause without a final stop, because the caller builds its own sentence around it.
std::string initialPoseProblem(double xM, double yM, double headingRad) {
  if (plausiblePoseInMetres(xM, yM, headingRad)) return std::string();
  std::ostringstream text;
  text << "the initial pose (INIT_X " << xM << " m, INIT_Y " << yM << " m, INIT_HEADING "
       << headingRad << " rad) is not finite or beyond " << kMaxPlausiblePositionM << " m or "
       << kMaxPlausibleHeadingRad << " rad";
  return text.str();
}

std::optional<InitialParticleSet> placeParticles(GlobalMapStaging& staging, const FloatMap& map,
                                                 int particleCount, std::ostream& err) {
  // 1. Scale check.
  if (!(map.xScale == kRequiredScaleM && map.yScale == kRequiredScaleM)) {
    // The negated equality test also brings a NaN scale here.
    err << wrongMapScaleMessage(map.xScale, map.yScale);
    return std::nullopt;
  }
  // 2. Map extent in metres.
  err << "map size = ( " << map.width * map.xScale << ", " << map.height * map.yScale << " );\n";

  if (particleCount < 1 || particleCount > kMaxParticles) {
    err << "Particle is " << particleCount << ", but it must be from 1 to " << kMaxParticles
        << "; no particle set is built.\n";
    return std::nullopt;
  }
  if (staging.useInitialPose) {
    const std::string problem =
        initialPoseProblem(staging.initialPoseX, staging.initialPoseY, staging.initialPoseHeading);
    if (!problem.empty()) {
      err << "USE_INIT_POSE is 1, but " << problem << "; no particle set is built.\n";
      return std::nullopt;
    }
  }
  // An empty map is let through when an initial pose is used; the particles then get no tiles.
  if (!map.cells.empty() && (map.width <= 0 || map.height <= 0)) {
    err << "The global map has " << map.cells.size() << " cells but a size of " << map.width
        << " x " << map.height << "; no particle set is built.\n";
    return std::nullopt;
  }
  // Without this check the draw loop further down would never end on a map with no free cell.
  if (!staging.useInitialPose && !hasReachableFreeCell(map)) {
    err << "The global map has no free cell (value in [0, 0.3)) to place particles on; "
           "no particle set is built.\n";
    return std::nullopt;
  }

  // 3, 4. The map's cells in the world grid (map cell c is world cell c + 1275, in
  // block c / 50 + 25 after the offset), in shared tiles chained behind a head tile that
  // no particle gets: a tile for every block with a map value that is not unknown (-1),
  // read straight from the map.
  InitialParticleSet set;
  set.tiles.push_back(std::make_unique<MapBlock>());
  // Raw tile pointers stay valid while the vector grows, since only the owning pointers move.
  MapBlock* last = set.tiles.front().get();
  std::array<MapBlock*, kMapBlockCount> tileAt{};
  const long long usedWidth = std::min<long long>(std::max(0, map.width), kWorldGridMapCells);
  const long long usedHeight = std::min<long long>(std::max(0, map.height), kWorldGridMapCells);
  const long long mapWidth = map.width;
  constexpr long long kFirstMapCell = kMapBlockOffset * kBlockCells + kMapCellOffset;
  for (int bx = 0; bx < kMapBlocks; ++bx) {
    for (int by = 0; by < kMapBlocks; ++by) {
      // A reference into the table, so the tile created below is stored for the attaching loop as
      // well.
      MapBlock*& tile = tileAt[static_cast<std::size_t>(bx * kMapBlocks + by)];
      for (int cx = 0; cx < kBlockCells; ++cx) {
        const long long mx = static_cast<long long>(bx) * kBlockCells + cx - kFirstMapCell;
        if (mx < 0 || mx >= usedWidth) continue;
        for (int cy = 0; cy < kBlockCells; ++cy) {
          const long long my = static_cast<long long>(by) * kBlockCells + cy - kFirstMapCell;
          if (my < 0 || my >= usedHeight) continue;
          // The index uses the full map width, not the clipped one, because the cells keep the
          // uncut row length.
          const std::size_t i = static_cast<std::size_t>(my * mapWidth + mx);
          if (i >= map.cells.size()) continue;
          const double v = static_cast<double>(map.cells[i]);
          if (v == kUnknownCell) continue;
          if (tile == nullptr) {
            set.tiles.push_back(std::make_unique<MapBlock>());
            tile = set.tiles.back().get();
            // A tile may be only partly covered by the map, so its other cells must read unknown
            // before any value is set.
            tile->fill(kUnknownCell);
            last->next = tile;
            tile->prev = last;
            last = tile;
            tile->refCount = 0;
          }
          tile->setCell(cx, cy, v);
        }
      }
    }
  }

  // 5, 6. The particles, each with its pose and every tile.
  set.particles.resize(static_cast<std::size_t>(particleCount));
  for (int k = 0; k < particleCount; ++k) {
    err << "particle[" << k << "] : ";
    double x = 0.0, y = 0.0, heading = 0.0;
    if (staging.useInitialPose) {
      x = staging.initialPoseX * 1000.0;
      y = staging.initialPoseY * 1000.0;
      heading = staging.initialPoseHeading;
    } else {
      int rx = 0, ry = 0;
      for (;;) {
        rx = rawRandom() % map.width;
        ry = rawRandom() % map.height;
        const std::size_t index =
            static_cast<std::size_t>(ry) * static_cast<std::size_t>(map.width) + rx;
        // A rejected draw repeats both column and row, and the index test guards against a cell
        // list shorter than width times height.
        if (index < map.cells.size() && eligibleStart(map.cells[index])) break;
      }
      // Column 12 at 0.1 m per cell gives 1200 mm.
      x = rx * map.xScale * 1000.0;
      y = ry * map.yScale * 1000.0;
      // Maps the draw linearly onto the turn: 0.25 gives -pi / 2 and 0.5 gives 0.
      heading = (2.0 * uniformRandom() - 1.0) * kPi;
    }
    err << "Pose( " << x / 1000.0 << ", " << y / 1000.0 << ", " << heading << " )\n";
    Particle& particle = set.particles[static_cast<std::size_t>(k)];
    particle.appendPose(x, y, heading);
    for (int bx = 0; bx < kMapBlocks; ++bx) {
      for (int by = 0; by < kMapBlocks; ++by) {
        MapBlock* tile = tileAt[static_cast<std::size_t>(bx * kMapBlocks + by)];
        if (tile != nullptr) particle.attachBlock(bx, by, tile);
      }
    }
  }
  return set;
}

}  // namespace movo::engine
