// The likelihood field of a global map: for every map cell the distance to the nearest
// occupied cell, and from it the score of a laser end point that lands there. Built
// once per map (the localizer at activation, the offline tools once per run) and only
// read afterwards, so one field can be shared by every thread.
//
// Map frame: map cell (cx, cy) spans [cx, cx + 1) x [cy, cy + 1) times the cell size,
// cell (0, 0) at the origin; positions in mm. The engine's world frame is this frame
// (its world origin is map cell (0, 0)). A map value of 0.8 or more is a wall, [0, 0.3)
// free ground, everything else (grey, -1) unknown.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "engine/initial_particles.h"
#include "input/laser_scan.h"
#include "input/pose_mm.h"

namespace movo::engine {

// One laser end point in the sensor frame (mm, x ahead, y to the left).
struct EndPointMm {
  double x = 0.0;
  double y = 0.0;
};

class LikelihoodField {
 public:
  static constexpr float kOccupiedFrom = 0.8f;
  static constexpr float kFreeBelow = 0.3f;

  // hitSigmaMm: spread of the end-point score around walls. A map without width,
  // height or cells gives an empty field (every lookup outside). endPointDistances:
  // also build the tables of wallDistanceAtMm and its relatives (2 bytes per cell more;
  // the laser model needs them, the per-cell users do not); without them those
  // lookups say "no evidence" (-1) everywhere.
  //
  // Memory: the cells are kept in tiles of 32 x 32. A tile keeps its own cells, 4 bytes
  // each (a cell code and the squared distance to the nearest wall as whole cells^2), 6
  // with the end-point tables; a tile whose cells are all of one kind (free, wall,
  // other, unknown) and all beyond the field's reach from every wall keeps none and
  // reads as far from every wall (large unmapped or open ground costs nothing). The
  // reach is max(32 cells, 15 spreads): beyond it a hit score of that spread (or a
  // smaller one) is 0 in float, and a laser beam's hit term is far below its floor,
  // so scores are the same as with the exact distances. The scores come from a table
  // per spread, so fields of one map with other spreads share the cells. Built a band
  // of 32 rows at a time: the build holds a few rows of the map's width beside the
  // tiles.
  explicit LikelihoodField(const FloatMap& map, double hitSigmaMm = 150.0,
                           bool endPointDistances = false);
  // The cells of `cells` (shared, not copied) scored with another spread.
  LikelihoodField(const LikelihoodField& cells, double hitSigmaMm);

  int width() const { return width_; }
  int height() const { return height_; }
  double cellMm() const { return cellMm_; }
  double hitSigmaMm() const { return hitSigmaMm_; }
  bool empty() const { return width_ <= 0 || height_ <= 0; }
  bool hasEndPointDistances() const { return cells_ && cells_->endPoints; }
  // The reach of a field (see the memory note above): max(kMinReachCells, kReachPerSigma
  // x the spread in cells), at most 255 cells.
  static constexpr long kMinReachCells = 32;
  static constexpr double kReachPerSigma = 15.0;

  bool inside(long cx, long cy) const { return cx >= 0 && cy >= 0 && cx < width_ && cy < height_; }
  // Cell of a position (floor), not range-checked.
  long cellX(double xMm) const;
  long cellY(double yMm) const;

  bool isFree(long cx, long cy) const { return inside(cx, cy) && kindAt(cx, cy) == kFree; }
  bool isOccupied(long cx, long cy) const { return inside(cx, cy) && kindAt(cx, cy) == kOccupied; }
  bool isKnown(long cx, long cy) const { return inside(cx, cy) && kindAt(cx, cy) != kUnknown; }
  // A wall cell with known ground that is no wall among its 8 neighbours (every wall
  // cell when the map has no such cell); false everywhere without the end-point tables.
  bool isWallSurface(long cx, long cy) const {
    return inside(cx, cy) && hasEndPointDistances() && (codeAt(cx, cy) & kOwnWallBit) != 0;
  }

  // Distance (mm) from the centre of the cell to the centre of the nearest wall cell;
  // a very large value outside the map or when the map has no wall. Exact up to 255
  // cells (25.5 m at 0.1 m per cell) in tiles with their own cells, and within the
  // field's reach everywhere; in a tile beyond the reach it reads as 255 cells away.
  double distanceMm(long cx, long cy) const;
  // exp(-d^2 / (2 sigma^2)) with d = distanceMm, on known cells (free or wall); 0 on
  // unknown cells and outside the map: an end point there is no evidence for the pose.
  float hitScore(long cx, long cy) const {
    if (!inside(cx, cy) || !cells_->walls) return 0.0f;
    const std::size_t t = tileOf(cx, cy), i = inTile(cx, cy);
    if (((cells_->code[t][i] >> kKindShift) & 3u) == kUnknown) return 0.0f;
    return hitOfGap2(cells_->gap2[t][i]);
  }
  float hitScoreAtMm(double xMm, double yMm) const { return hitScore(cellX(xMm), cellY(yMm)); }
  // Distance (mm) from a position (map frame, mm) to the square of the nearest wall cell
  // of a wall's surface: 0 inside such a cell, the distance to its face or corner
  // elsewhere, so it does not step with the cell grid. A surface cell is a wall cell
  // next to known ground that is no wall (isWallSurface): a beam ends in the first
  // wall cells it meets, so a position deep inside a thick wall is measured to the
  // wall's surface cells instead of scoring as well as a hit on the surface. -1 where
  // an end point is no evidence: unknown ground, outside the map, a map without
  // walls. Exact where a surface cell is among the 3 x 3 cells around the end point's
  // cell and nearer than a cell (a mask per cell says which are surface cells);
  // farther away the nearest of the surface squares nearest to the centres of the
  // 2 x 2 cells around the position (kept per cell from a distance transform, as an
  // offset of up to 127 cells per axis: farther walls read as that far, which gives
  // any spread up to a few metres the same score of no evidence; a tile beyond the
  // field's reach reads as that far too). Either way a few reads and no search.
  double wallDistanceAtMm(double xMm, double yMm) const {
    const double g = wallGapSquaredCells(xMm, yMm);
    return g < 0.0 ? -1.0 : std::sqrt(g) * cellMm_;
  }
  // The same distance squared, in cells^2 (-1 where no evidence): the laser model's
  // per-beam lookup, without a square root.
  inline double wallGapSquaredCells(double xMm, double yMm) const;
  // exp(-d^2 / (2 sigma^2)) with d = wallDistanceAtMm; 0 where that is -1.
  double hitScoreNearMm(double xMm, double yMm) const;

  // Number of free cells.
  long freeCellCount() const { return cells_ ? cells_->freeCount : 0; }
  // Tiles that keep cells of their own, and all tiles (memory figures, tests).
  std::size_t tilesWithOwnCells() const { return cells_ ? cells_->ownTiles : 0; }
  std::size_t tileCount() const { return cells_ ? cells_->code.size() : 0; }

 private:
  enum Kind : std::uint8_t { kUnknown = 0, kFree = 1, kOccupied = 2, kOther = 3 };
  // Tiles of kTileSide x kTileSide cells, row by row; cell (x, y) of a tile at
  // y * kTileSide + x.
  static constexpr int kTileShift = 5;
  static constexpr long kTileSide = 1L << kTileShift;
  static constexpr std::size_t kTileCells = static_cast<std::size_t>(kTileSide * kTileSide);
  std::size_t tileOf(long cx, long cy) const {
    return static_cast<std::size_t>(cy >> kTileShift) * static_cast<std::size_t>(tilesX_) +
           static_cast<std::size_t>(cx >> kTileShift);
  }
  static std::size_t inTile(long cx, long cy) {
    return static_cast<std::size_t>(((cy & (kTileSide - 1)) << kTileShift) |
                                    (cx & (kTileSide - 1)));
  }
  // Cell code: bit 3 * (oy + 1) + (ox + 1) set when cell (cx + ox, cy + oy) is a surface
  // wall cell (ox, oy in -1..1; only with the end-point tables), kUnknownBit when the
  // cell itself is unknown ground, the Kind in the bits from kKindShift.
  static constexpr std::uint16_t kOwnWallBit = 1u << 4;
  static constexpr std::uint16_t kUnknownBit = 1u << 9;
  static constexpr int kKindShift = 10;
  static constexpr std::uint16_t kNeighbourBits = 0x1ffu;
  std::uint16_t codeAt(long cx, long cy) const {
    return cells_->code[tileOf(cx, cy)][inTile(cx, cy)];
  }
  Kind kindAt(long cx, long cy) const {
    return static_cast<Kind>((codeAt(cx, cy) >> kKindShift) & 3u);
  }
  // Column and row index (ox + 1, oy + 1) of mask bit b.
  static constexpr std::uint8_t kNeighbourX[9] = {0, 1, 2, 0, 1, 2, 0, 1, 2};
  static constexpr std::uint8_t kNeighbourY[9] = {0, 0, 0, 1, 1, 1, 2, 2, 2};
  // Per cell (any kind) the offset (cells) from the cell to the surface wall cell whose
  // centre is nearest to its centre, clamped to +-kFarOffset.
  struct WallOffset {
    std::int8_t dx;
    std::int8_t dy;
  };
  static constexpr int kFarOffset = 127;
  static constexpr std::uint16_t kFarGap2 = 65535;  // squared distances from here on
  // What fields of one map with any spread share: per tile the cells' codes, squared
  // wall distances (cells^2) and, with the end-point tables, wall offsets. Tiles that
  // need no cells of their own point at the shared ones.
  struct Cells {
    long freeCount = 0;
    std::size_t ownTiles = 0;
    bool walls = false;      // the map has a wall: gap2 holds distances
    bool endPoints = false;  // nearestWall holds offsets
    std::vector<const std::uint16_t*> code;
    std::vector<const std::uint16_t*> gap2;
    std::vector<const WallOffset*> nearestWall;
    std::vector<std::unique_ptr<std::uint16_t[]>> ownWords;  // code and gap2 tiles
    std::vector<std::unique_ptr<WallOffset[]>> ownOffsets;   // nearestWall tiles
    // Shared tiles (kTileCells each): the codes of each kind, far distances and offsets.
    std::array<std::vector<std::uint16_t>, 4> sharedCode;
    std::vector<std::uint16_t> farGap2;
    std::vector<WallOffset> farOffset;
  };

  int width_ = 0;
  int height_ = 0;
  long tilesX_ = 0;
  double cellMm_ = 100.0;
  double perCellMm_ = 0.01;  // 1 / cellMm_
  double hitSigmaMm_ = 150.0;
  std::shared_ptr<const Cells> cells_;
  // hitScore per squared distance (cells^2), as far as it is above 0.
  std::vector<float> hitOfGap2_;
  float hitOfGap2(std::uint16_t g) const { return g < hitOfGap2_.size() ? hitOfGap2_[g] : 0.0f; }
  void buildHitTable();
  void build(const FloatMap& map, bool endPointDistances);
  // Squared gap (cells^2) from (u, v) (cells) to the wall square nearest to cell (x, y).
  double gapToNearestWallOf(long x, long y, double u, double v) const {
    const WallOffset o = cells_->nearestWall[tileOf(x, y)][inTile(x, y)];
    const double wx = static_cast<double>(x + o.dx);  // wall square [wx, wx + 1) x [wy, wy + 1)
    const double wy = static_cast<double>(y + o.dy);
    const double gx = std::max(0.0, std::max(wx - u, u - (wx + 1.0)));
    const double gy = std::max(0.0, std::max(wy - v, v - (wy + 1.0)));
    return gx * gx + gy * gy;
  }
};

double LikelihoodField::wallGapSquaredCells(double xMm, double yMm) const {
  if (!hasEndPointDistances()) return -1.0;
  const double u = xMm * perCellMm_;  // cells
  const double v = yMm * perCellMm_;
  if (!(u >= 0.0 && v >= 0.0 && u < width_ && v < height_)) return -1.0;  // also NaN
  const long cx = static_cast<long>(u);  // truncation is the floor here: u, v >= 0
  const long cy = static_cast<long>(v);
  const std::uint16_t mask = codeAt(cx, cy);
  if (mask & kUnknownBit) return -1.0;
  if (mask & kOwnWallBit) return 0.0;
  // Surface cells among the 8 neighbours: any other is at least a cell away. The gap
  // to the square of neighbour (ox, oy) is (g[ox + 1], g[oy + 1]) along the axes: the
  // distance to the own cell's left or lower edge, 0 within the own column or row, the
  // distance to its right or upper edge.
  const double gapX[3] = {u - static_cast<double>(cx), 0.0, static_cast<double>(cx + 1) - u};
  const double gapY[3] = {v - static_cast<double>(cy), 0.0, static_cast<double>(cy + 1) - v};
  const double squareX[3] = {gapX[0] * gapX[0], 0.0, gapX[2] * gapX[2]};
  const double squareY[3] = {gapY[0] * gapY[0], 0.0, gapY[2] * gapY[2]};
  double best = std::numeric_limits<double>::infinity();
  for (unsigned bits = mask & kNeighbourBits; bits != 0; bits &= bits - 1) {
    const int b = __builtin_ctz(bits);
    best = std::min(best, squareX[kNeighbourX[b]] + squareY[kNeighbourY[b]]);
  }
  if (best <= 1.0) return best;
  // The 2 x 2 cells whose centres surround the position (the own cell is one of them),
  // moved inside the map at its border.
  long x0 = u - static_cast<double>(cx) < 0.5 ? cx - 1 : cx;
  long y0 = v - static_cast<double>(cy) < 0.5 ? cy - 1 : cy;
  x0 = std::clamp(x0, 0L, std::max(0L, static_cast<long>(width_) - 2));
  y0 = std::clamp(y0, 0L, std::max(0L, static_cast<long>(height_) - 2));
  const long x1 = std::min(x0 + 1, static_cast<long>(width_) - 1);
  const long y1 = std::min(y0 + 1, static_cast<long>(height_) - 1);
  const double a = gapToNearestWallOf(x0, y0, u, v);
  const double b = gapToNearestWallOf(x1, y0, u, v);
  const double c = gapToNearestWallOf(x0, y1, u, v);
  const double d = gapToNearestWallOf(x1, y1, u, v);
  return std::min(best, std::min(std::min(a, b), std::min(c, d)));
}

// End points of the valid beams of a scan (100 mm < range <= maxRangeMm), every
// beamStride-th beam from the first; angles as the engine's scan (degrees, 0 ahead).
std::vector<EndPointMm> scanEndPoints(const LaserScan& scan, int beamStride = 1,
                                      double maxRangeMm = 30000.0);

// The end points laid on the map from a pose (mm, rad) of the sensor.
struct ScanFitFigures {
  int points = 0;          // end points scored
  double meanHit = 0.0;    // mean hitScore, 0..1
  double nearShare = 0.0;  // share of end points within toleranceMm of a wall, 0..1
};
ScanFitFigures scanFitAt(const LikelihoodField& field, const std::vector<EndPointMm>& points,
                         const PoseMm& pose, double toleranceMm = 200.0);

// End points seen from the odometry pose scanOdometry, expressed in the frame of the
// sensor at referenceOdometry (both in one odometry frame, mm and rad), appended to
// out: chains several scans by their odometry into one cloud around the reference.
void appendEndPointsSeenFrom(const std::vector<EndPointMm>& points, const PoseMm& scanOdometry,
                             const PoseMm& referenceOdometry, std::vector<EndPointMm>& out);

// At most one end point per square of cellMm (the first one in order), so that walls
// seen by many beams or scans do not outweigh the rest; order otherwise kept.
std::vector<EndPointMm> thinEndPoints(const std::vector<EndPointMm>& points, double cellMm);

}  // namespace movo::engine
