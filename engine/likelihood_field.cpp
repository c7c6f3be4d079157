#include "engine/likelihood_field.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <type_traits>
#include <unordered_set>

#include "input/angles.h"

namespace movo::engine {

namespace {
constexpr double kFarMm = 1e12;  // distance reported where no wall can be reached
}  // namespace

namespace {

constexpr std::int16_t kNoSource = std::numeric_limits<std::int16_t>::min();
constexpr long kNone = -1;
// Rows from a band's top to the first source at or above it, per column: kNoRow when
// there is none, at most kFarRows (any offset from there on clamps to 32767 rows).
constexpr std::uint16_t kNoRow = 65535;
constexpr std::uint16_t kFarRows = 65534;

std::int16_t clampRowOffset(long d) {
  return static_cast<std::int16_t>(std::clamp<long>(d, -32767, 32767));
}

// The lower envelope of the parabolas (x - q)^2 + rowOffset[q]^2 over the columns q of
// one row with a source in their column (rowOffset[q] != kNoSource; Felzenszwalb and
// Huttenlocher): emit(x, q, dy) gets, for every cell x of the row, the column q of its
// nearest source and the source's row offset dy from the cell. Nothing when no column
// has a source. hullX and hullFrom have room for w and w + 1 entries.
template <class Emit>
void rowEnvelope(long w, const std::int16_t* rowOffset, long* hullX, double* hullFrom, Emit emit) {
  auto f = [&](long x) {
    const double dy = rowOffset[x];
    return dy * dy + static_cast<double>(x) * static_cast<double>(x);
  };
  long k = -1;  // last parabola of the envelope
  for (long x = 0; x < w; ++x) {
    if (rowOffset[x] == kNoSource) continue;
    const double fx = f(x);
    double s = -std::numeric_limits<double>::infinity();
    while (k >= 0) {
      const long q = hullX[k];
      s = (fx - f(q)) / (2.0 * static_cast<double>(x - q));
      if (s > hullFrom[k]) break;
      --k;
    }
    ++k;
    hullX[k] = x;
    hullFrom[k] = k == 0 ? -std::numeric_limits<double>::infinity() : s;
  }
  if (k < 0) return;
  long j = 0;
  for (long x = 0; x < w; ++x) {
    while (j < k && hullFrom[j + 1] <= static_cast<double>(x)) ++j;
    const long q = hullX[j];
    emit(x, q, static_cast<long>(rowOffset[q]));
  }
}

// The column half of the exact nearest-source transform (centre to centre, Euclidean),
// one band of rows at a time from the bottom: per column the offset to the nearest
// source row (of two at the same distance the lower one), kept as a 16-bit number (an
// offset beyond +-32767 rows counts as that far). The rows above a band are known from
// a pass from the top (setAbove), the rows below from the bands before.
class ColumnOffsets {
 public:
  ColumnOffsets(long w, long bands)
      : w_(w),
        lastBelow_(static_cast<std::size_t>(w), kNone),
        above_(static_cast<std::size_t>(w * bands), kNoRow) {}
  // Pass from the top: the first source at or above row top (the band's top row + 1)
  // in column x is row `source` (kNone for none).
  void setAbove(long band, long x, long top, long source) {
    above_[static_cast<std::size_t>(band * w_ + x)] =
        source == kNone ? kNoRow
                        : static_cast<std::uint16_t>(std::min<long>(source - top, kFarRows));
  }
  // Offsets of rows y0 .. y1 - 1 of band `band` into out (row (y - y0) * w), sources
  // as isSource(x, y) says.
  template <class IsSource>
  void band(long band, long y0, long y1, IsSource isSource, std::int16_t* out) {
    for (long cy = y0; cy < y1; ++cy) {
      std::int16_t* row = out + (cy - y0) * w_;
      for (long cx = 0; cx < w_; ++cx) {
        long& last = lastBelow_[static_cast<std::size_t>(cx)];
        if (isSource(cx, cy)) last = cy;
        row[cx] = last != kNone ? clampRowOffset(last - cy) : kNoSource;
      }
    }
    for (long cx = 0; cx < w_; ++cx) {
      const std::uint16_t a = above_[static_cast<std::size_t>(band * w_ + cx)];
      long last = a == kNoRow ? kNone : y1 + static_cast<long>(a);
      for (long cy = y1 - 1; cy >= y0; --cy) {
        if (isSource(cx, cy)) last = cy;
        std::int16_t& o = out[(cy - y0) * w_ + cx];
        if (last != kNone && (o == kNoSource || last - cy < -static_cast<long>(o)))
          o = clampRowOffset(last - cy);
      }
    }
  }

 private:
  long w_;
  std::vector<long> lastBelow_;
  std::vector<std::uint16_t> above_;
};

}  // namespace

LikelihoodField::LikelihoodField(const FloatMap& map, double hitSigmaMm, bool endPointDistances)
    : hitSigmaMm_(hitSigmaMm) {
  if (map.width <= 0 || map.height <= 0 || map.cells.empty()) return;
  width_ = map.width;
  height_ = map.height;
  cellMm_ = map.xScale > 0.0 ? map.xScale * 1000.0 : 100.0;
  perCellMm_ = 1.0 / cellMm_;
  build(map, endPointDistances);
  buildHitTable();
}

void LikelihoodField::build(const FloatMap& map, bool endPointDistances) {
  const long w = width_;
  const long h = height_;
  tilesX_ = (w + kTileSide - 1) / kTileSide;
  const long tilesY = (h + kTileSide - 1) / kTileSide;
  const std::size_t tiles = static_cast<std::size_t>(tilesX_ * tilesY);
  auto cells = std::make_shared<Cells>();

  // The kind of every map value code (or of each value of a map held as floats).
  auto kindOf = [](float v) {
    if (!(std::isfinite(v) && v >= 0.0f)) return kUnknown;
    if (v >= kOccupiedFrom) return kOccupied;
    return v < kFreeBelow ? kFree : kOther;
  };
  std::array<Kind, CompactCells::kMaxCodes> kindOfCode{};
  for (std::size_t k = 0; k < map.cells.values().size(); ++k)
    kindOfCode[k] = kindOf(map.cells.values()[k]);
  const std::size_t mapCells = map.cells.size();
  // Kinds of map row y (kUnknown outside the map and past the cells given).
  auto readKinds = [&](long y, Kind* out) {
    if (y < 0 || y >= h) {
      std::fill(out, out + w, kUnknown);
      return;
    }
    const std::size_t first = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    for (long x = 0; x < w; ++x) {
      const std::size_t i = first + static_cast<std::size_t>(x);
      out[x] = i >= mapCells
                   ? kUnknown
                   : (map.cells.coded() ? kindOfCode[map.cells.code(i)] : kindOf(map.cells[i]));
    }
  };
  // A wall cell with known ground that is no wall among its 8 neighbours, from the
  // kinds of the rows below, at and above it.
  auto surfaceRow = [w](const Kind* below, const Kind* here, const Kind* above, std::uint8_t* out) {
    auto open = [](Kind k) { return k == kFree || k == kOther; };
    for (long x = 0; x < w; ++x) {
      bool s = false;
      if (here[x] == kOccupied) {
        for (long ox = -1; ox <= 1 && !s; ++ox) {
          const long n = x + ox;
          if (n < 0 || n >= w) continue;
          s = open(below[n]) || open(here[n]) || open(above[n]);
        }
      }
      out[x] = s ? 1 : 0;
    }
  };

  // Pass from the top: free cells, walls, surface cells, and the first wall and surface
  // cell above each band.
  const long bands = tilesY;
  ColumnOffsets walls(w, bands), surfaces(w, bands);
  bool anySurface = false;
  {
    std::vector<Kind> rows(static_cast<std::size_t>(3 * w));
    Kind* above = rows.data();
    Kind* here = above + w;
    Kind* below = here + w;
    readKinds(h, above);
    readKinds(h - 1, here);
    std::vector<std::uint8_t> surface(static_cast<std::size_t>(w));
    std::vector<long> wallAbove(static_cast<std::size_t>(w), kNone),
        surfaceAbove(static_cast<std::size_t>(w), kNone);
    for (long cy = h - 1; cy >= 0; --cy) {
      readKinds(cy - 1, below);
      if ((cy & (kTileSide - 1)) == kTileSide - 1) {
        const long band = cy >> kTileShift;
        for (long x = 0; x < w; ++x) {
          walls.setAbove(band, x, cy + 1, wallAbove[static_cast<std::size_t>(x)]);
          surfaces.setAbove(band, x, cy + 1, surfaceAbove[static_cast<std::size_t>(x)]);
        }
      }
      surfaceRow(below, here, above, surface.data());
      for (long x = 0; x < w; ++x) {
        const Kind k = here[x];
        if (k == kFree) ++cells->freeCount;
        if (k == kOccupied) {
          cells->walls = true;
          wallAbove[static_cast<std::size_t>(x)] = cy;
        }
        if (surface[static_cast<std::size_t>(x)]) {
          anySurface = true;
          surfaceAbove[static_cast<std::size_t>(x)] = cy;
        }
      }
      Kind* spare = above;
      above = here;
      here = below;
      below = spare;
    }
  }
  cells->endPoints = endPointDistances && cells->walls;

  // Shared tiles: the codes of a tile of one kind without walls near, far distances.
  for (int k = 0; k < 4; ++k) {
    cells->sharedCode[static_cast<std::size_t>(k)].assign(
        kTileCells,
        static_cast<std::uint16_t>((k << kKindShift) | (k == kUnknown ? kUnknownBit : 0)));
  }
  cells->code.assign(tiles, nullptr);
  if (cells->walls) {
    cells->farGap2.assign(kTileCells, kFarGap2);
    cells->gap2.assign(tiles, cells->farGap2.data());
  }
  if (cells->endPoints) {
    cells->farOffset.assign(kTileCells, WallOffset{kFarOffset, kFarOffset});
    cells->nearestWall.assign(tiles, cells->farOffset.data());
  }
  // Within this many cells of a wall every distance is kept; a score of a spread up
  // to a fifteenth of it is 0 in float farther away, and so is a laser beam's hit term
  // beside its floor (see the header).
  const long reach = std::clamp<long>(
      static_cast<long>(std::ceil(kReachPerSigma * hitSigmaMm_ / cellMm_)), kMinReachCells, 255);
  const double reach2 = static_cast<double>(reach * reach);

  // Bands of kTileSide rows from the bottom: kinds of the band and two rows around it,
  // surface cells of the band and a row around it, the codes, the column offsets, the
  // row envelopes, then the band's tiles.
  // (A map lower than a band needs only its own rows.)
  const long bandRows = std::min(kTileSide, h);
  const std::size_t bandCells = static_cast<std::size_t>(bandRows * w);
  std::vector<Kind> kinds(static_cast<std::size_t>((bandRows + 4) * w));
  std::vector<std::uint8_t> surface(static_cast<std::size_t>((bandRows + 2) * w));
  std::vector<std::uint16_t> gap2(cells->walls ? bandCells : 0);
  std::vector<WallOffset> nearest(cells->endPoints ? bandCells : 0);
  std::vector<std::int16_t> offsets(cells->walls ? bandCells : 0);
  std::vector<long> hullX(static_cast<std::size_t>(w));
  std::vector<double> hullFrom(static_cast<std::size_t>(w) + 1);
  auto clampOffset = [](long d) {
    return static_cast<std::int8_t>(std::clamp<long>(d, -kFarOffset, kFarOffset));
  };
  for (long band = 0; band < bands; ++band) {
    const long y0 = band * kTileSide, y1 = std::min(h, y0 + kTileSide);
    const long rows = y1 - y0;
    // kinds row r: map row y0 - 2 + r; surface row r: map row y0 - 1 + r.
    for (long r = 0; r < rows + 4; ++r) readKinds(y0 - 2 + r, kinds.data() + r * w);
    for (long r = 0; r < rows + 2; ++r) {
      const long y = y0 - 1 + r;
      std::uint8_t* out = surface.data() + r * w;
      if (y < 0 || y >= h) {
        std::fill(out, out + w, 0);
        continue;
      }
      surfaceRow(kinds.data() + r * w, kinds.data() + (r + 1) * w, kinds.data() + (r + 2) * w, out);
      if (!anySurface) {
        const Kind* here = kinds.data() + (r + 1) * w;
        for (long x = 0; x < w; ++x) out[x] = here[x] == kOccupied ? 1 : 0;
      }
    }
    auto kindAtBand = [&](long x, long y) {
      return kinds[static_cast<std::size_t>((y - y0 + 2) * w + x)];
    };
    auto surfaceAt = [&](long x, long y) {
      return surface[static_cast<std::size_t>((y - y0 + 1) * w + x)] != 0;
    };
    // The code of cell (x, y) of the band.
    auto codeOf = [&](long x, long y) {
      const Kind k = kindAtBand(x, y);
      std::uint16_t c =
          static_cast<std::uint16_t>((k << kKindShift) | (k == kUnknown ? kUnknownBit : 0));
      if (!cells->endPoints) return c;
      if (surfaceAt(x, y)) c |= kOwnWallBit;
      for (long oy = -1; oy <= 1; ++oy) {
        for (long ox = -1; ox <= 1; ++ox) {
          const long n = x + ox;
          if (n >= 0 && n < w && surfaceAt(n, y + oy))
            c |= static_cast<std::uint16_t>(1u << (3 * (oy + 1) + (ox + 1)));
        }
      }
      return c;
    };
    if (cells->walls) {
      // Squared distance to the nearest wall cell (the distance transform of the walls).
      walls.band(
          band, y0, y1, [&](long x, long y) { return kindAtBand(x, y) == kOccupied; },
          offsets.data());
      for (long y = y0; y < y1; ++y) {
        std::uint16_t* out = gap2.data() + (y - y0) * w;
        std::fill(out, out + w, kFarGap2);
        rowEnvelope(w, offsets.data() + (y - y0) * w, hullX.data(), hullFrom.data(),
                    [&](long x, long q, long dy) {
                      const double d2 = static_cast<double>(q - x) * static_cast<double>(q - x) +
                                        static_cast<double>(dy) * static_cast<double>(dy);
                      out[x] = static_cast<std::uint16_t>(std::min<double>(d2, kFarGap2));
                    });
      }
    }
    if (cells->endPoints) {
      // Without any surface cell, every wall cell counts as one: the offsets are the
      // walls' own.
      if (anySurface) {
        surfaces.band(
            band, y0, y1, [&](long x, long y) { return surfaceAt(x, y); }, offsets.data());
      }
      for (long y = y0; y < y1; ++y) {
        WallOffset* out = nearest.data() + (y - y0) * w;
        std::fill(out, out + w, WallOffset{0, 0});
        rowEnvelope(w, offsets.data() + (y - y0) * w, hullX.data(), hullFrom.data(),
                    [&](long x, long q, long dy) {
                      out[x] = WallOffset{clampOffset(q - x), clampOffset(dy)};
                    });
      }
    }
    // The band's tiles: a tile of one kind whose every cell lies beyond the reach of
    // every wall points at the shared tiles; any other keeps its own cells.
    for (long tx = 0; tx < tilesX_; ++tx) {
      const std::size_t t = static_cast<std::size_t>(band * tilesX_ + tx);
      const long x0 = tx * kTileSide, x1 = std::min(w, x0 + kTileSide);
      const Kind kind = kindAtBand(x0, y0);
      bool far = true;
      for (long y = y0; y < y1 && far; ++y) {
        for (long x = x0; x < x1 && far; ++x) {
          far = kindAtBand(x, y) == kind &&
                (!cells->walls || gap2[static_cast<std::size_t>((y - y0) * w + x)] >= reach2);
        }
      }
      if (far) {
        cells->code[t] = cells->sharedCode[kind].data();
        continue;
      }
      auto copyTile = [&](const auto* from, auto fill) {
        using Cell = std::remove_const_t<std::remove_pointer_t<decltype(from)>>;
        std::unique_ptr<Cell[]> tile(new Cell[kTileCells]);
        std::fill(tile.get(), tile.get() + kTileCells, fill);
        for (long y = y0; y < y1; ++y)
          std::copy(from + (y - y0) * w + x0, from + (y - y0) * w + x1,
                    tile.get() + ((y - y0) << kTileShift));
        return tile;
      };
      ++cells->ownTiles;
      std::unique_ptr<std::uint16_t[]> tile(new std::uint16_t[kTileCells]);
      std::fill(tile.get(), tile.get() + kTileCells, cells->sharedCode[kUnknown][0]);
      for (long y = y0; y < y1; ++y)
        for (long x = x0; x < x1; ++x) tile[inTile(x, y)] = codeOf(x, y);
      cells->ownWords.push_back(std::move(tile));
      cells->code[t] = cells->ownWords.back().get();
      if (cells->walls) {
        cells->ownWords.push_back(copyTile(gap2.data(), kFarGap2));
        cells->gap2[t] = cells->ownWords.back().get();
      }
      if (cells->endPoints) {
        cells->ownOffsets.push_back(copyTile(nearest.data(), WallOffset{0, 0}));
        cells->nearestWall[t] = cells->ownOffsets.back().get();
      }
    }
  }
  cells_ = std::move(cells);
}

LikelihoodField::LikelihoodField(const LikelihoodField& cells, double hitSigmaMm)
    : width_(cells.width_),
      height_(cells.height_),
      tilesX_(cells.tilesX_),
      cellMm_(cells.cellMm_),
      perCellMm_(cells.perCellMm_),
      hitSigmaMm_(hitSigmaMm),
      cells_(cells.cells_) {
  buildHitTable();
}

void LikelihoodField::buildHitTable() {
  hitOfGap2_.clear();
  if (!cells_ || !cells_->walls) return;
  // The score of a cell d cells from a wall, d as the distance transform gives it (the
  // square root of the whole squared distance, in float), up to where it is 0.
  const double sigmaCells = hitSigmaMm_ / cellMm_;
  const double twoSigma2 = 2.0 * sigmaCells * sigmaCells;
  for (std::uint32_t g = 0; g <= kFarGap2; ++g) {
    const float d = std::sqrt(static_cast<float>(g));
    const float hit =
        twoSigma2 > 0.0 ? static_cast<float>(std::exp(-d * d / twoSigma2)) : (g == 0 ? 1.0f : 0.0f);
    if (hit == 0.0f) break;
    hitOfGap2_.push_back(hit);
  }
}

// Evaluates the same Gaussian as the hit table, but per call and in millimetres. A negative
// distance means no score.
double LikelihoodField::hitScoreNearMm(double xMm, double yMm) const {
  const double d = wallDistanceAtMm(xMm, yMm);
  if (d < 0.0) return 0.0;
  if (!(hitSigmaMm_ > 0.0)) return d == 0.0 ? 1.0 : 0.0;
  return std::exp(-d * d / (2.0 * hitSigmaMm_ * hitSigmaMm_));
}

// Rounds down rather than towards zero: with 100 mm cells, -50 mm is column -1, outside the map,
// and not column 0.
long LikelihoodField::cellX(double xMm) const {
  return static_cast<long>(std::floor(xMm / cellMm_));
}
long LikelihoodField::cellY(double yMm) const {
  return static_cast<long>(std::floor(yMm / cellMm_));
}

double LikelihoodField::distanceMm(long cx, long cy) const {
  if (!inside(cx, cy) || !cells_->walls) return kFarMm;
  // As the distance transform gives it: the square root in float.
  return std::sqrt(static_cast<float>(cells_->gap2[tileOf(cx, cy)][inTile(cx, cy)])) * cellMm_;
}

// Converts ranges to points in the sensor frame, with scan angles in degrees. The index i counts
// original beams, so a stride skips beams without changing the angles of those kept.
std::vector<EndPointMm> scanEndPoints(const LaserScan& scan, int beamStride, double maxRangeMm) {
  std::vector<EndPointMm> points;
  if (scan.count <= 0 || beamStride < 1 || !std::isfinite(scan.startAngle) ||
      !std::isfinite(scan.endAngle)) {
    return points;
  }
  const double stepDeg = (scan.endAngle - scan.startAngle) / scan.count;
  points.reserve(scan.ranges.size() / static_cast<std::size_t>(beamStride) + 1);
  for (std::size_t i = 0; i < scan.ranges.size(); i += static_cast<std::size_t>(beamStride)) {
    const double r = scan.ranges[i];
    // Written as a negated condition so that a NaN range is dropped too, along with readings of
    // 100 mm or less.
    if (!(r > 100.0 && r <= maxRangeMm)) continue;
    const double a = (scan.startAngle + static_cast<double>(i) * stepDeg) * kPi / 180.0;
    points.push_back(EndPointMm{r * std::cos(a), r * std::sin(a)});
  }
  return points;
}

ScanFitFigures scanFitAt(const LikelihoodField& field, const std::vector<EndPointMm>& points,
                         const PoseMm& pose, double toleranceMm) {
  ScanFitFigures f;
  // Returning the default figures here avoids dividing by zero points below.
  if (points.empty()) return f;
  const double c = std::cos(pose.heading);
  const double s = std::sin(pose.heading);
  double hit = 0.0;
  int near = 0;
  for (const EndPointMm& p : points) {
    // Rotates by the heading, then shifts: from pose (1000, 0) heading 90 degrees, point (500, 0)
    // lands at (1000, 500).
    const long cx = field.cellX(pose.x + c * p.x - s * p.y);
    const long cy = field.cellY(pose.y + s * p.x + c * p.y);
    hit += field.hitScore(cx, cy);
    // Points off the map miss the tolerance but still count in the divisor, so they lower the
    // share.
    if (field.distanceMm(cx, cy) <= toleranceMm) ++near;
  }
  f.points = static_cast<int>(points.size());
  f.meanHit = hit / f.points;
  f.nearShare = static_cast<double>(near) / f.points;
  return f;
}

void appendEndPointsSeenFrom(const std::vector<EndPointMm>& points, const PoseMm& scanOdometry,
                             const PoseMm& referenceOdometry, std::vector<EndPointMm>& out) {
  // Scan pose in the reference frame.
  const double cr = std::cos(referenceOdometry.heading);
  const double sr = std::sin(referenceOdometry.heading);
  const double dx = scanOdometry.x - referenceOdometry.x;
  const double dy = scanOdometry.y - referenceOdometry.y;
  // Rotates the world displacement back by the reference heading. With both headings at 90 degrees
  // and the scan 500 mm further along world y, px is 500 and py is 0, so point (200, 0) is
  // appended as (700, 0).
  const double px = cr * dx + sr * dy;
  const double py = -sr * dx + cr * dy;
  const double turn = scanOdometry.heading - referenceOdometry.heading;
  const double c = std::cos(turn);
  const double s = std::sin(turn);
  out.reserve(out.size() + points.size());
  for (const EndPointMm& p : points)
    out.push_back(EndPointMm{px + c * p.x - s * p.y, py + s * p.x + c * p.y});
}

// Keeps the first point in each square cell and preserves order, so the input order decides which
// point survives. A cell size that is not positive returns the points unthinned.
std::vector<EndPointMm> thinEndPoints(const std::vector<EndPointMm>& points, double cellMm) {
  std::vector<EndPointMm> kept;
  if (!(cellMm > 0.0)) return points;
  std::unordered_set<long long> seen;
  seen.reserve(points.size() * 2);
  for (const EndPointMm& p : points) {
    const long long ix = static_cast<long long>(std::floor(p.x / cellMm));
    const long long iy = static_cast<long long>(std::floor(p.y / cellMm));
    // Cells get distinct keys as long as their iy values differ by less than 2000003.
    if (seen.insert(ix * 2000003LL + iy).second) kept.push_back(p);
  }
  return kept;
}

}  // namespace movo::engine
