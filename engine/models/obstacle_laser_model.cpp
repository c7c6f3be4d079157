/*
 * Scores a scan at a pose by each end point's gap to the nearest wall, raising a low beam score to
 * a fixed level when a walk from the sensor meets only free cells. setMap must run first, since it
 * prepares both the field and that level.
 */
#include "engine/models/obstacle_laser_model.h"

#include <algorithm>
#include <cmath>

namespace movo::engine {

ObstacleLaserModel::ObstacleLaserModel(const LikelihoodFieldOptions& field,
                                       const ObstacleTermOptions& obstacle)
    : LikelihoodFieldLaserModel(field), obstacle_(obstacle) {
  obstacle_.shortShare = std::clamp(obstacle_.shortShare, 0.0, 1.0);
  // A negative tolerance would carry the walk past the end point.
  obstacle_.toleranceMm = std::max(0.0, obstacle_.toleranceMm);
}

void ObstacleLaserModel::setMap(const FloatMap& map) {
  LikelihoodFieldLaserModel::setMap(map);
  const double floor = 1.0 - options().zHit;
  // With the defaults this is log(0.3 + 0.1), about -0.92, against log(0.1), about -2.30; the
  // 1e-300 keeps the logarithm finite.
  logShort_ = std::max(logFloor_, std::log(std::max(obstacle_.shortShare + floor, 1e-300)));
}

// Needs a field; evidenceFactor checks for one before calling.
bool ObstacleLaserModel::freeUpToEnd(double xMm, double yMm, double endXMm, double endYMm) const {
  const LikelihoodField& f = *field();
  const double dx = endXMm - xMm, dy = endYMm - yMm;
  const double range = std::hypot(dx, dy);
  const double until = range - obstacle_.toleranceMm;
  // Also keeps a zero range out of the division below.
  if (!(until > 0.0)) return true;
  const double ux = dx / range, uy = dy / range;
  const double cell = f.cellMm();
  const double minStep = 0.5 * cell;
  double t = 0.0;
  for (;;) {
    const long cx = f.cellX(xMm + ux * t), cy = f.cellY(yMm + uy * t);
    if (!f.isFree(cx, cy)) return false;  // a wall, unknown ground or off the map
    // Tested after the cell, so the stopping point itself, 800 mm along a 1000 mm beam with 200 mm
    // tolerance, must be free too.
    if (t >= until) return true;
    // Cell centres to the nearest wall centre, less a cell: no wall is nearer to the
    // point, so the step cannot pass one.
    t = std::min(until, t + std::max(minStep, f.distanceMm(cx, cy) - cell));
  }
}

double ObstacleLaserModel::evidenceFactor(const std::vector<EndPointMm>& points, double xMm,
                                          double yMm, double headingRad) const {
  if (!field() || points.empty()) return 1.0;
  const LikelihoodField& f = *field();
  const double c = std::cos(headingRad);
  const double s = std::sin(headingRad);
  double logSum = 0.0;
  for (const EndPointMm& p : points) {
    const double ex = xMm + c * p.x - s * p.y;
    const double ey = yMm + s * p.x + c * p.y;
    double term = logTermOfGap(f.wallGapSquaredCells(ex, ey));
    // Only a beam that would gain is traced.
    if (term < logShort_ && freeUpToEnd(xMm, yMm, ex, ey)) term = logShort_;
    logSum += term;
  }
  return std::exp(options().evidenceWeight * logSum);
}

}  // namespace movo::engine
