#include "engine/likelihood_field.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <unordered_set>

#include "input/angles.h"

namespace movo::engine {

namespace {
constexpr double kFarMm = 1e12;  // distance reported where no wall can be reached
}  // namespace

namespace {

constexpr std::int16_t kNoSource = std::numeric_limits<std::int16_t>::min();

// Exact nearest source cell (centre to centre, Euclidean) for every cell of a w x h
// grid: per column the nearest source row (of two at the same distance the lower one),
// then per row the lower envelope of the parabolas (x - q)^2 + rowDistance(q)^2
// (Felzenszwalb and Huttenlocher). emit(x, y, q, dy) gets, for every cell of a row with
// a source in some column, the source's column q and its row offset dy from the cell.
// Row offsets are kept as 16-bit numbers (2 bytes per cell while it runs): an offset
// beyond +-32767 rows counts as that far.
template <class IsSource, class Emit>
void nearestSources(long w, long h, IsSource isSource, Emit emit) {
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::vector<std::int16_t> rowOffset(n, kNoSource);
  auto at = [w](long x, long y) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
  };
  auto clampOffset = [](long d) {
    return static_cast<std::int16_t>(std::clamp<long>(d, -32767, 32767));
  };
  constexpr long kNone = -1;
  for (long cx = 0; cx < w; ++cx) {
    long last = kNone;
    for (long cy = 0; cy < h; ++cy) {
      if (isSource(at(cx, cy))) last = cy;
      if (last != kNone) rowOffset[at(cx, cy)] = clampOffset(last - cy);
    }
    last = kNone;
    for (long cy = h - 1; cy >= 0; --cy) {
      if (isSource(at(cx, cy))) last = cy;
      std::int16_t& o = rowOffset[at(cx, cy)];
      if (last != kNone && (o == kNoSource || last - cy < -static_cast<long>(o)))
        o = clampOffset(last - cy);
    }
  }
  std::vector<long> hullX(static_cast<std::size_t>(w));
  std::vector<double> hullFrom(static_cast<std::size_t>(w) + 1);
  for (long cy = 0; cy < h; ++cy) {
    auto f = [&](long x) {
      const double dy = rowOffset[at(x, cy)];
      return dy * dy + static_cast<double>(x) * static_cast<double>(x);
    };
    long k = -1;  // last parabola of the envelope
    for (long x = 0; x < w; ++x) {
      if (rowOffset[at(x, cy)] == kNoSource) continue;
      const double fx = f(x);
      double s = -std::numeric_limits<double>::infinity();
      while (k >= 0) {
        const long q = hullX[static_cast<std::size_t>(k)];
        s = (fx - f(q)) / (2.0 * static_cast<double>(x - q));
        if (s > hullFrom[static_cast<std::size_t>(k)]) break;
        --k;
      }
      ++k;
      hullX[static_cast<std::size_t>(k)] = x;
      hullFrom[static_cast<std::size_t>(k)] = k == 0 ? -std::numeric_limits<double>::infinity() : s;
    }
    if (k < 0) continue;  // no source in any column
    long j = 0;
    for (long x = 0; x < w; ++x) {
      while (j < k && hullFrom[static_cast<std::size_t>(j) + 1] <= static_cast<double>(x)) ++j;
      const long q = hullX[static_cast<std::size_t>(j)];
      emit(x, cy, q, static_cast<long>(rowOffset[at(q, cy)]));
    }
  }
}

}  // namespace

LikelihoodField::LikelihoodField(const FloatMap& map, double hitSigmaMm, bool endPointDistances)
    : hitSigmaMm_(hitSigmaMm) {
  if (map.width <= 0 || map.height <= 0 || map.cells.empty()) return;
  width_ = map.width;
  height_ = map.height;
  cellMm_ = map.xScale > 0.0 ? map.xScale * 1000.0 : 100.0;
  perCellMm_ = 1.0 / cellMm_;
  auto cells = std::make_shared<Cells>();
  const long w = width_;
  const long h = height_;
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  cells->code.assign(n, 0);
  bool anyWall = false;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = i < map.cells.size() ? map.cells[i] : -1.0f;
    Kind kind = kUnknown;
    if (std::isfinite(v) && v >= 0.0f) {
      if (v >= kOccupiedFrom) {
        kind = kOccupied;
        anyWall = true;
      } else if (v < kFreeBelow) {
        kind = kFree;
        ++cells->freeCount;
      } else {
        kind = kOther;
      }
    }
    cells->code[i] =
        static_cast<std::uint16_t>((kind << kKindShift) | (kind == kUnknown ? kUnknownBit : 0));
  }
  if (anyWall) {
    // Squared distance to the nearest wall cell (the distance transform of the walls).
    cells->gap2.assign(n, kFarGap2);
    std::vector<std::uint16_t>& gap2 = cells->gap2;
    const std::vector<std::uint16_t>& code = cells->code;
    nearestSources(
        w, h, [&](std::size_t i) { return ((code[i] >> kKindShift) & 3u) == kOccupied; },
        [&](long x, long y, long q, long dy) {
          const double d2 = static_cast<double>(q - x) * static_cast<double>(q - x) +
                            static_cast<double>(dy) * static_cast<double>(dy);
          gap2[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
               static_cast<std::size_t>(x)] =
              static_cast<std::uint16_t>(std::min<double>(d2, kFarGap2));
        });
    if (endPointDistances) buildNearestWalls(*cells, w, h);
  }
  cells_ = std::move(cells);
  buildHitTable();
}

LikelihoodField::LikelihoodField(const LikelihoodField& cells, double hitSigmaMm)
    : width_(cells.width_),
      height_(cells.height_),
      cellMm_(cells.cellMm_),
      perCellMm_(cells.perCellMm_),
      hitSigmaMm_(hitSigmaMm),
      cells_(cells.cells_) {
  buildHitTable();
}

void LikelihoodField::buildHitTable() {
  hitOfGap2_.clear();
  if (!cells_ || cells_->gap2.empty()) return;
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

void LikelihoodField::buildNearestWalls(Cells& cells, long w, long h) {
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  auto at = [w](long x, long y) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
  };
  auto kind = [&](long x, long y) {
    return static_cast<Kind>((cells.code[at(x, y)] >> kKindShift) & 3u);
  };
  auto insideMap = [&](long x, long y) { return x >= 0 && y >= 0 && x < w && y < h; };
  // The wall's surface: wall cells next to known ground that is no wall (8 neighbours).
  // A beam ends there, not deep inside a thick wall; without any such cell every wall
  // cell counts. Marked with the own-cell bit first.
  bool anySurface = false;
  for (long cy = 0; cy < h; ++cy) {
    for (long cx = 0; cx < w; ++cx) {
      if (kind(cx, cy) != kOccupied) continue;
      bool open = false;
      for (long oy = -1; oy <= 1 && !open; ++oy) {
        for (long ox = -1; ox <= 1 && !open; ++ox) {
          const long x = cx + ox, y = cy + oy;
          open = insideMap(x, y) && kind(x, y) != kUnknown && kind(x, y) != kOccupied;
        }
      }
      if (open) cells.code[at(cx, cy)] |= kOwnWallBit;
      anySurface = anySurface || open;
    }
  }
  if (!anySurface) {
    for (std::size_t i = 0; i < n; ++i) {
      if (((cells.code[i] >> kKindShift) & 3u) == kOccupied) cells.code[i] |= kOwnWallBit;
    }
  }
  auto surface = [&](long x, long y) {
    return insideMap(x, y) && (cells.code[at(x, y)] & kOwnWallBit) != 0;
  };
  // The neighbours' bits, row by row, from copies of the own bits of the three rows
  // around (the codes of a row are rewritten while the next row still reads them).
  std::vector<std::uint8_t> ownAbove(static_cast<std::size_t>(w)),
      ownHere(static_cast<std::size_t>(w));
  for (long x = 0; x < w; ++x) ownHere[static_cast<std::size_t>(x)] = surface(x, 0) ? 1 : 0;
  std::fill(ownAbove.begin(), ownAbove.end(), 0);
  for (long cy = 0; cy < h; ++cy) {
    // ownAbove holds the own bits of row cy - 1, ownHere of row cy, ownNext of cy + 1.
    std::vector<std::uint8_t> ownNext(static_cast<std::size_t>(w), 0);
    for (long x = 0; x < w; ++x) ownNext[static_cast<std::size_t>(x)] = surface(x, cy + 1) ? 1 : 0;
    for (long cx = 0; cx < w; ++cx) {
      std::uint16_t mask = 0;
      for (long oy = -1; oy <= 1; ++oy) {
        const std::vector<std::uint8_t>& row = oy < 0 ? ownAbove : (oy == 0 ? ownHere : ownNext);
        for (long ox = -1; ox <= 1; ++ox) {
          const long x = cx + ox;
          if (x >= 0 && x < w && row[static_cast<std::size_t>(x)])
            mask |= static_cast<std::uint16_t>(1u << (3 * (oy + 1) + (ox + 1)));
        }
      }
      std::uint16_t& code = cells.code[at(cx, cy)];
      code = static_cast<std::uint16_t>((code & ~kNeighbourBits) | mask);
    }
    ownAbove.swap(ownHere);
    ownHere.swap(ownNext);
  }
  cells.nearestWall.assign(n, WallOffset{0, 0});
  auto clampOffset = [](long d) {
    return static_cast<std::int8_t>(std::clamp<long>(d, -kFarOffset, kFarOffset));
  };
  nearestSources(
      w, h, [&](std::size_t i) { return (cells.code[i] & kOwnWallBit) != 0; },
      [&](long x, long y, long q, long dy) {
        cells.nearestWall[at(x, y)] = WallOffset{clampOffset(q - x), clampOffset(dy)};
      });
}

double LikelihoodField::hitScoreNearMm(double xMm, double yMm) const {
  const double d = wallDistanceAtMm(xMm, yMm);
  if (d < 0.0) return 0.0;
  if (!(hitSigmaMm_ > 0.0)) return d == 0.0 ? 1.0 : 0.0;
  return std::exp(-d * d / (2.0 * hitSigmaMm_ * hitSigmaMm_));
}

long LikelihoodField::cellX(double xMm) const {
  return static_cast<long>(std::floor(xMm / cellMm_));
}
long LikelihoodField::cellY(double yMm) const {
  return static_cast<long>(std::floor(yMm / cellMm_));
}

double LikelihoodField::distanceMm(long cx, long cy) const {
  if (!inside(cx, cy) || cells_->gap2.empty()) return kFarMm;
  // As the distance transform gives it: the square root in float.
  return std::sqrt(static_cast<float>(cells_->gap2[index(cx, cy)])) * cellMm_;
}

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
    if (!(r > 100.0 && r <= maxRangeMm)) continue;
    const double a = (scan.startAngle + static_cast<double>(i) * stepDeg) * kPi / 180.0;
    points.push_back(EndPointMm{r * std::cos(a), r * std::sin(a)});
  }
  return points;
}

ScanFitFigures scanFitAt(const LikelihoodField& field, const std::vector<EndPointMm>& points,
                         const PoseMm& pose, double toleranceMm) {
  ScanFitFigures f;
  if (points.empty()) return f;
  const double c = std::cos(pose.heading);
  const double s = std::sin(pose.heading);
  double hit = 0.0;
  int near = 0;
  for (const EndPointMm& p : points) {
    const long cx = field.cellX(pose.x + c * p.x - s * p.y);
    const long cy = field.cellY(pose.y + s * p.x + c * p.y);
    hit += field.hitScore(cx, cy);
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
  const double px = cr * dx + sr * dy;
  const double py = -sr * dx + cr * dy;
  const double turn = scanOdometry.heading - referenceOdometry.heading;
  const double c = std::cos(turn);
  const double s = std::sin(turn);
  out.reserve(out.size() + points.size());
  for (const EndPointMm& p : points)
    out.push_back(EndPointMm{px + c * p.x - s * p.y, py + s * p.x + c * p.y});
}

std::vector<EndPointMm> thinEndPoints(const std::vector<EndPointMm>& points, double cellMm) {
  std::vector<EndPointMm> kept;
  if (!(cellMm > 0.0)) return points;
  std::unordered_set<long long> seen;
  seen.reserve(points.size() * 2);
  for (const EndPointMm& p : points) {
    const long long ix = static_cast<long long>(std::floor(p.x / cellMm));
    const long long iy = static_cast<long long>(std::floor(p.y / cellMm));
    if (seen.insert(ix * 2000003LL + iy).second) kept.push_back(p);
  }
  return kept;
}

}  // namespace movo::engine
