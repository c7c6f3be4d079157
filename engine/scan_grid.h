// The laser scan grid: one laser scan drawn into a 300 x 300 local occupancy grid of
// 50 mm cells around the sensor. Cells hit by a beam read 1.0, cells crossed by a beam
// read 0.0, all others 0.5. The engine owns one instance, draws the newest scan into
// it once per cycle and resets it after the weighting.
//
// Frame: the sensor sits at cell [150][150]; the first index ix grows in the sensor's
// forward direction, the second index iy to its left.
#pragma once

#include <cstdint>
#include <vector>

#include "input/laser_scan.h"

class ParallelRunner;

class ScanGrid {
 public:
  static constexpr int kCells = 300;           // cells per side
  static constexpr int kCentre = 150;          // sensor cell on both axes
  static constexpr double kCellSizeMm = 50.0;  // side of one cell
  static constexpr double kNoInformation = 0.5;
  static constexpr double kHit = 1.0;
  static constexpr double kFree = 0.0;
  // Per-scan marks: a cell is written at most once per scan, hits first.
  static constexpr int kMarkUntouched = 0;
  static constexpr int kMarkHit = 1;
  static constexpr int kMarkFree = 2;
  // Row stride of the framed copy (one extra cell of 0.5 on every side).
  static constexpr int kFramedCells = kCells + 2;

  // Every cell 0.5, every mark 0, pose 0.
  ScanGrid();

  // Every cell back to 0.5 (marks are cleared by the next setScan).
  void reset();

  // Draws the scan: hit pass, then free pass. The caller's record is not changed.
  // Ranges above maxRangeMm are invalid beams; beams of 100 mm or less are ignored.
  // Marks start over with every scan; cells not drawn keep their value (call reset
  // between scans). A scan with non-finite angles, a negative count or an angular span
  // of more than 360 degrees, or a maximum range outside (0, 1e7] mm, is rejected with
  // one message on the error stream and draws nothing; count 0 draws nothing. A
  // non-finite range is an invalid beam, and beams beyond the stored ranges (count
  // larger than the ranges) are left out (one message per scan each).
  // With a runner of several threads, the free pass traces the beams on its workers
  // (the same cells).
  void setScan(const LaserScan& scan, double maxRangeMm, ParallelRunner* runner = nullptr);

  // The cells, contiguous, index ix * kCells + iy.
  const double* cells() const { return cells_.data(); }
  double cell(int ix, int iy) const { return cells_[ix * kCells + iy]; }
  int mark(int ix, int iy) const { return marks_[ix * kCells + iy]; }

  // Sets one cell by hand (hand-drawn grids in tests and tools); keeps the derived
  // data below consistent. The marks are not changed.
  void setCell(int ix, int iy, double value);

  // Derived data for the scan matcher, kept current by every operation above.
  // The cells framed by one cell of 0.5 on every side: cell (ix, iy) for ix, iy in
  // -1..300 is at (ix + 1) * kFramedCells + (iy + 1).
  const double* framedCells() const { return framed_.data(); }
  // Per row ix, the smallest and largest iy of a cell that is not exactly 0.5
  // (rowInformativeMin > rowInformativeMax when there is none). A superset bound:
  // setCell back to 0.5 does not shrink it.
  int rowInformativeMin(int ix) const { return rowMin_[ix]; }
  int rowInformativeMax(int ix) const { return rowMax_[ix]; }

  // Pose of the scan; 0 on construction, not used by the engine.
  double poseX = 0.0;        // mm
  double poseY = 0.0;        // mm
  double poseHeading = 0.0;  // rad

 private:
  // A beam direction: offset from the scan's start angle (degrees), cosine and sine.
  struct Direction {
    double offsetDeg, cosPhi, sinPhi;
  };
  Direction direction(double offsetDeg) const;
  void markHit(double r, const Direction& d1, const Direction& d2, double q);
  // The free pass writes into marks: this grid's marks or a worker's copy of them.
  void markFree(std::uint8_t* marks, double r, double rEnd, const Direction& d1, const Direction& d2,
                double q) const;
  static void markFreeRay(std::uint8_t* marks, double r, double rEnd, double cosPhi, double sinPhi);
  void applyMarks();

  std::vector<double> cells_;        // kCells * kCells
  std::vector<std::uint8_t> marks_;  // kCells * kCells; the passes write only these
  std::vector<std::vector<std::uint8_t>> workerMarks_;  // free pass on workers 1, 2, ...
  std::vector<double> framed_;       // kFramedCells * kFramedCells
  std::vector<int> rowMin_;          // kCells
  std::vector<int> rowMax_;          // kCells
  double startAngleDeg_ = 0.0;       // of the scan being drawn
};
