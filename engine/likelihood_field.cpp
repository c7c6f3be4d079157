#include "engine/likelihood_field.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <opencv2/imgproc.hpp>

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kFarMm = 1e12;  // distance reported where no wall can be reached
}  // namespace

LikelihoodField::LikelihoodField(const FloatMap& map, double hitSigmaMm) : hitSigmaMm_(hitSigmaMm) {
  if (map.width <= 0 || map.height <= 0 || map.cells.empty()) return;
  width_ = map.width;
  height_ = map.height;
  cellMm_ = map.xScale > 0.0 ? map.xScale * 1000.0 : 100.0;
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
      if (kind_[i] != kUnknown && twoSigma2 > 0.0) hit_[i] = static_cast<float>(std::exp(-d * d / twoSigma2));
      if (kind_[i] != kUnknown && twoSigma2 <= 0.0) hit_[i] = d == 0.0f ? 1.0f : 0.0f;
    }
  }
}

long LikelihoodField::cellX(double xMm) const { return static_cast<long>(std::floor(xMm / cellMm_)); }
long LikelihoodField::cellY(double yMm) const { return static_cast<long>(std::floor(yMm / cellMm_)); }

double LikelihoodField::distanceMm(long cx, long cy) const {
  if (!inside(cx, cy)) return kFarMm;
  const float d = distanceCells_[index(cx, cy)];
  return std::isfinite(d) ? d * cellMm_ : kFarMm;
}

std::vector<EndPointMm> scanEndPoints(const LaserScan& scan, int beamStride, double maxRangeMm) {
  std::vector<EndPointMm> points;
  if (scan.count <= 0 || beamStride < 1 || !std::isfinite(scan.startAngle) || !std::isfinite(scan.endAngle)) {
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

ScanFitFigures scanFitAt(const LikelihoodField& field, const std::vector<EndPointMm>& points, const PoseMm& pose,
                         double toleranceMm) {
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
  for (const EndPointMm& p : points) out.push_back(EndPointMm{px + c * p.x - s * p.y, py + s * p.x + c * p.y});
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
