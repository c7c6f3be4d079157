#include "engine/likelihood_field.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <unordered_set>

#include "engine/angles.h"

namespace {
constexpr double kFarMm = 1e12;  // distance reported where no wall can be reached
}  // namespace

LikelihoodField::LikelihoodField(const FloatMap& map, double hitSigmaMm, bool endPointDistances)
    : hitSigmaMm_(hitSigmaMm) {
  if (map.width <= 0 || map.height <= 0 || map.cells.empty()) return;
  width_ = map.width;
  height_ = map.height;
  cellMm_ = map.xScale > 0.0 ? map.xScale * 1000.0 : 100.0;
  perCellMm_ = 1.0 / cellMm_;
  const std::size_t n = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  kind_.assign(n, kUnknown);
  bool anyWall = false;
  // The distance transform measures to the nearest zero pixel: walls are 0. Image
  // row = map row here (cy), which leaves distances unchanged.
  cv::Mat notWall(height_, width_, CV_8UC1, cv::Scalar(255));
  for (int cy = 0; cy < height_; ++cy) {
    for (int cx = 0; cx < width_; ++cx) {
      const std::size_t i = index(cx, cy);
      const float v = i < map.cells.size() ? map.cells[i] : -1.0f;
      if (!std::isfinite(v) || v < 0.0f) continue;
      if (v >= kOccupiedFrom) {
        kind_[i] = kOccupied;
        notWall.at<unsigned char>(cy, cx) = 0;
        anyWall = true;
      } else if (v < kFreeBelow) {
        kind_[i] = kFree;
        ++freeCount_;
      } else {
        kind_[i] = kOther;
      }
    }
  }
  distanceCells_.assign(n, std::numeric_limits<float>::infinity());
  hit_.assign(n, 0.0f);
  if (!anyWall) return;
  if (endPointDistances) buildNearestWalls();
  cv::Mat distance;
  cv::distanceTransform(notWall, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
  const double sigmaCells = hitSigmaMm_ / cellMm_;
  const double twoSigma2 = 2.0 * sigmaCells * sigmaCells;
  for (int cy = 0; cy < height_; ++cy) {
    for (int cx = 0; cx < width_; ++cx) {
      const std::size_t i = index(cx, cy);
      const float d = distance.at<float>(cy, cx);
      distanceCells_[i] = d;
      // Grey cells between free and wall count as known ground (a partly seen wall).
      if (kind_[i] != kUnknown && twoSigma2 > 0.0)
        hit_[i] = static_cast<float>(std::exp(-d * d / twoSigma2));
      if (kind_[i] != kUnknown && twoSigma2 <= 0.0) hit_[i] = d == 0.0f ? 1.0f : 0.0f;
    }
  }
}

void LikelihoodField::buildNearestWalls() {
  // Exact nearest surface wall cell (centre to centre, Euclidean) for every cell: per
  // column the nearest surface row, then per row the lower envelope of the parabolas
  // (x - x')^2 + rowDistance(x')^2 (Felzenszwalb and Huttenlocher), keeping the argument.
  const long w = width_;
  const long h = height_;
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  constexpr long kNone = -1;
  // The wall's surface: wall cells next to known ground that is no wall (8 neighbours).
  // A beam ends there, not deep inside a thick wall; without any such cell every wall
  // cell counts.
  surface_.assign(n, 0);
  bool anySurface = false;
  for (long cy = 0; cy < h; ++cy) {
    for (long cx = 0; cx < w; ++cx) {
      if (kind_[index(cx, cy)] != kOccupied) continue;
      bool open = false;
      for (long oy = -1; oy <= 1 && !open; ++oy) {
        for (long ox = -1; ox <= 1 && !open; ++ox) {
          open = isKnown(cx + ox, cy + oy) && !isOccupied(cx + ox, cy + oy);
        }
      }
      surface_[index(cx, cy)] = open ? 1 : 0;
      anySurface = anySurface || open;
    }
  }
  if (!anySurface) {
    for (std::size_t i = 0; i < n; ++i) surface_[i] = kind_[i] == kOccupied ? 1 : 0;
  }
  std::vector<long> wallRow(n, kNone);  // per cell: the nearest surface row in its column
  for (long cx = 0; cx < w; ++cx) {
    long last = kNone;
    for (long cy = 0; cy < h; ++cy) {
      if (surface_[index(cx, cy)]) last = cy;
      wallRow[index(cx, cy)] = last;
    }
    last = kNone;
    for (long cy = h - 1; cy >= 0; --cy) {
      if (surface_[index(cx, cy)]) last = cy;
      const std::size_t i = index(cx, cy);
      if (last != kNone && (wallRow[i] == kNone || last - cy < cy - wallRow[i])) wallRow[i] = last;
    }
  }
  wallMask_.assign(n, 0);
  for (long cy = 0; cy < h; ++cy) {
    for (long cx = 0; cx < w; ++cx) {
      std::uint16_t mask = kind_[index(cx, cy)] == kUnknown ? kUnknownBit : 0;
      for (long oy = -1; oy <= 1; ++oy) {
        for (long ox = -1; ox <= 1; ++ox) {
          if (isWallSurface(cx + ox, cy + oy))
            mask |= static_cast<std::uint16_t>(1u << (3 * (oy + 1) + (ox + 1)));
        }
      }
      wallMask_[index(cx, cy)] = mask;
    }
  }
  nearestWall_.assign(n, WallOffset{0, 0});
  std::vector<long> hullX(static_cast<std::size_t>(w));
  std::vector<double> hullFrom(static_cast<std::size_t>(w) + 1);
  auto clampOffset = [](long d) {
    return static_cast<std::int16_t>(std::clamp<long>(d, -kFarOffset, kFarOffset));
  };
  for (long cy = 0; cy < h; ++cy) {
    auto f = [&](long x) {
      const long dy = wallRow[index(x, cy)] - cy;
      return static_cast<double>(dy) * static_cast<double>(dy) +
             static_cast<double>(x) * static_cast<double>(x);
    };
    long k = -1;  // last parabola of the envelope
    for (long x = 0; x < w; ++x) {
      if (wallRow[index(x, cy)] == kNone) continue;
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
    if (k < 0) continue;  // no wall in any column: cannot happen when the map has a wall
    long j = 0;
    for (long x = 0; x < w; ++x) {
      while (j < k && hullFrom[static_cast<std::size_t>(j) + 1] <= static_cast<double>(x)) ++j;
      const long q = hullX[static_cast<std::size_t>(j)];
      nearestWall_[index(x, cy)] =
          WallOffset{clampOffset(q - x), clampOffset(wallRow[index(q, cy)] - cy)};
    }
  }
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
  if (!inside(cx, cy)) return kFarMm;
  const float d = distanceCells_[index(cx, cy)];
  return std::isfinite(d) ? d * cellMm_ : kFarMm;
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
