// Building the filter's initial particle set from a global float map: the map is
// spread into the world grid, cut into shared 50 x 50-cell tiles, and every particle
// gets all tiles and either the configured initial pose or a random free cell with a
// random heading. Shared by the localizer component and the offline tools; the map
// comes as a plain record, never as middleware types.
#pragma once

#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/compact_cells.h"
#include "engine/map_block.h"
#include "engine/particle.h"
#include "engine/world_grid.h"

namespace movo::engine {

// A global occupancy map: cell i is column i mod width, row i div width; row 0 is the
// bottom row (smallest y). Values 0 (free) .. 1 (occupied), -1 unknown; held as a byte
// per cell (CompactCells) while the map has at most 256 distinct values.
struct FloatMap {
  double xScale = 0.0;  // m per cell along x
  double yScale = 0.0;  // m per cell along y
  int width = 0;        // cells per row
  int height = 0;       // rows
  CompactCells cells;
};

// The lower left part of map that the world grid holds (the map itself when it fits),
// with reportWorldGridCut's line when it is cut.
FloatMap cutToWorldGrid(FloatMap map, std::ostream& err);

// What a build is asked for besides the map: the initial pose in metres and radians.
// (The tiles are filled from the map directly; no dense copy of the world grid.)
struct GlobalMapStaging {
  double initialPoseX = 0.0;        // m
  double initialPoseY = 0.0;        // m
  double initialPoseHeading = 0.0;  // rad
  bool useInitialPose = false;
};

// The built set: the particles and the tiles they share. The tiles are chained behind
// a head tile that is never attached (tiles[0]); they must outlive the particles, so
// whoever takes the particles takes the tiles too (the engine does).
struct InitialParticleSet {
  std::vector<Particle> particles;
  std::vector<std::unique_ptr<MapBlock>> tiles;
};

// Largest particle count of the filter. A particle costs about 24 KB (its path and its
// share of the map blocks; measured with the offline runner on the sample map), so
// 100 000 particles take about 2.4 GB; a count far beyond ended the program with an
// allocation failure, and an unchecked conversion could wrap a huge count to 1.
constexpr int kMaxParticles = 100000;

// Why (x m, y m, heading rad) cannot be the configured initial pose (not finite, or
// beyond the limits of an odometry pose taken from outside); empty when it can.
std::string initialPoseProblem(double xM, double yM, double headingRad);

// Builds the set for particleCount particles. Writes the map size, one "particle[k]"
// line and pose per particle to the error stream. Returns nothing (after one message
// on the error stream) when the scale is not 0.1 m per cell, the count is below 1
// or above kMaxParticles, the initial pose is used and initialPoseProblem refuses it,
// the map has cells but no width or height, or random placement is asked for but
// the map has no cell with a value in [0, 0.3) that a draw can reach.
// Its messages go to err.
std::optional<InitialParticleSet> placeParticles(GlobalMapStaging& staging, const FloatMap& map,
                                                 int particleCount, std::ostream& err = std::cerr);

}  // namespace movo::engine
