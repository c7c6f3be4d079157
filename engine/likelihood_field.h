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

#include <cstdint>
#include <vector>

#include "engine/initial_particles.h"
#include "input/laser_scan.h"
#include "input/pose_mm.h"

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
  // height or cells gives an empty field (every lookup outside).
  explicit LikelihoodField(const FloatMap& map, double hitSigmaMm = 150.0);

  int width() const { return width_; }
  int height() const { return height_; }
  double cellMm() const { return cellMm_; }
  double hitSigmaMm() const { return hitSigmaMm_; }
  bool empty() const { return width_ <= 0 || height_ <= 0; }

  bool inside(long cx, long cy) const { return cx >= 0 && cy >= 0 && cx < width_ && cy < height_; }
  // Cell of a position (floor), not range-checked.
  long cellX(double xMm) const;
  long cellY(double yMm) const;

  bool isFree(long cx, long cy) const { return inside(cx, cy) && kind_[index(cx, cy)] == kFree; }
  bool isOccupied(long cx, long cy) const { return inside(cx, cy) && kind_[index(cx, cy)] == kOccupied; }
  bool isKnown(long cx, long cy) const { return inside(cx, cy) && kind_[index(cx, cy)] != kUnknown; }

  // Distance (mm) from the centre of the cell to the centre of the nearest wall cell;
  // a very large value outside the map or when the map has no wall.
  double distanceMm(long cx, long cy) const;
  // exp(-d^2 / (2 sigma^2)) with d = distanceMm, on known cells (free or wall); 0 on
  // unknown cells and outside the map: an end point there is no evidence for the pose.
  float hitScore(long cx, long cy) const { return inside(cx, cy) ? hit_[index(cx, cy)] : 0.0f; }
  float hitScoreAtMm(double xMm, double yMm) const { return hitScore(cellX(xMm), cellY(yMm)); }
  // Row-major (cy * width + cx) copy-free access for the search.
  const std::vector<float>& hitScores() const { return hit_; }

  // Number of free cells.
  long freeCellCount() const { return freeCount_; }

 private:
  enum Kind : std::uint8_t { kUnknown = 0, kFree = 1, kOccupied = 2, kOther = 3 };
  std::size_t index(long cx, long cy) const {
    return static_cast<std::size_t>(cy) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(cx);
  }

  int width_ = 0;
  int height_ = 0;
  double cellMm_ = 100.0;
  double hitSigmaMm_ = 150.0;
  long freeCount_ = 0;
  std::vector<std::uint8_t> kind_;  // Kind per cell
  std::vector<float> distanceCells_;
  std::vector<float> hit_;
};

// End points of the valid beams of a scan (100 mm < range <= maxRangeMm), every
// beamStride-th beam from the first; angles as the engine's scan (degrees, 0 ahead).
std::vector<EndPointMm> scanEndPoints(const LaserScan& scan, int beamStride = 1, double maxRangeMm = 30000.0);

// The end points laid on the map from a pose (mm, rad) of the sensor.
struct ScanFitFigures {
  int points = 0;          // end points scored
  double meanHit = 0.0;    // mean hitScore, 0..1
  double nearShare = 0.0;  // share of end points within toleranceMm of a wall, 0..1
};
ScanFitFigures scanFitAt(const LikelihoodField& field, const std::vector<EndPointMm>& points, const PoseMm& pose,
                         double toleranceMm = 200.0);

// End points seen from the odometry pose scanOdometry, expressed in the frame of the
// sensor at referenceOdometry (both in one odometry frame, mm and rad), appended to
// out: chains several scans by their odometry into one cloud around the reference.
void appendEndPointsSeenFrom(const std::vector<EndPointMm>& points, const PoseMm& scanOdometry,
                             const PoseMm& referenceOdometry, std::vector<EndPointMm>& out);

// At most one end point per square of cellMm (the first one in order), so that walls
// seen by many beams or scans do not outweigh the rest; order otherwise kept.
std::vector<EndPointMm> thinEndPoints(const std::vector<EndPointMm>& points, double cellMm);
