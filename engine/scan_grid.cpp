#include "engine/scan_grid.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <iostream>

// Cells follow from rounded positions: a fused multiply-add would move some of them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace {

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;
// Beams of this range or less are ignored (mm).
constexpr double kMinRangeMm = 100.0;
// Widest angular span a scan may cover (degrees); wider spans are not a laser scan and
// would make the angular splitting of the passes unbounded.
constexpr double kMaxSpanDeg = 360.0;

// Conversion to a cell index (or cell count), truncating toward zero. Values far
// outside the grid (only reachable with absurd ranges) saturate instead of overflowing.
int toCellIndex(double position) {
  if (position >= 1.0e6) return 1000000;
  if (position <= -1.0e6) return -1000000;
  return static_cast<int>(position);
}

}  // namespace

ScanGrid::ScanGrid()
    : cells_(kCells * kCells, kNoInformation),
      marks_(kCells * kCells, kMarkUntouched),
      framed_(kFramedCells * kFramedCells, kNoInformation),
      rowMin_(kCells, kCells),
      rowMax_(kCells, -1) {}

// Only the row spans can hold values other than 0.5.
void ScanGrid::reset() {
  for (int ix = 0; ix < kCells; ++ix) {
    if (rowMin_[ix] > rowMax_[ix]) continue;
    std::fill(&cells_[ix * kCells + rowMin_[ix]], &cells_[ix * kCells + rowMax_[ix]] + 1,
              kNoInformation);
    double* framedRow = &framed_[(ix + 1) * kFramedCells + 1];
    std::fill(framedRow + rowMin_[ix], framedRow + rowMax_[ix] + 1, kNoInformation);
    rowMin_[ix] = kCells;
    rowMax_[ix] = -1;
  }
}

void ScanGrid::setCell(int ix, int iy, double value) {
  assert(ix >= 0 && ix < kCells && iy >= 0 && iy < kCells);
  cells_[ix * kCells + iy] = value;
  framed_[(ix + 1) * kFramedCells + (iy + 1)] = value;
  if (value != kNoInformation) {
    rowMin_[ix] = std::min(rowMin_[ix], iy);
    rowMax_[ix] = std::max(rowMax_[ix], iy);
  }
}

void ScanGrid::setScan(const LaserScan& scan, double maxRangeMm) {
  assert(std::isfinite(maxRangeMm));
  std::fill(marks_.begin(), marks_.end(), kMarkUntouched);

  if (!std::isfinite(scan.startAngle) || !std::isfinite(scan.endAngle)) {
    std::cerr << "Laser scan with a non-finite angle dropped.\n";
    return;
  }
  if (scan.count <= 0) {
    if (scan.count < 0) std::cerr << "Laser scan with a negative beam count dropped.\n";
    return;
  }
  if (std::fabs(scan.endAngle - scan.startAngle) > kMaxSpanDeg) {
    std::cerr << "Laser scan spanning more than 360 degrees dropped.\n";
    return;
  }
  int beams = scan.count;
  if (scan.ranges.size() < static_cast<size_t>(beams)) {
    std::cerr << "Laser scan with " << scan.ranges.size() << " ranges for " << scan.count
              << " beams: the missing beams are invalid.\n";
    beams = static_cast<int>(scan.ranges.size());
  }

  // Working copy of the ranges; non-finite ones become invalid beams.
  std::vector<double> ranges(scan.ranges.begin(), scan.ranges.begin() + beams);
  bool nonFinite = false;
  for (double& range : ranges) {
    if (!std::isfinite(range)) {
      range = -1.0;
      nonFinite = true;
    }
  }
  if (nonFinite) std::cerr << "Laser scan with non-finite ranges: those beams are invalid.\n";

  startAngleDeg_ = scan.startAngle;
  const double step = (scan.endAngle - scan.startAngle) / scan.count;
  const int maxRangeCells = toCellIndex(maxRangeMm / kCellSizeMm + 0.5);

  // Hit pass: a beam ending before the maximum range marks the cells at its end.
  for (int i = 0; i < beams; ++i) {
    if (ranges[i] > maxRangeMm) ranges[i] = -1.0;
    if (ranges[i] > kMinRangeMm &&
        toCellIndex(ranges[i] / kCellSizeMm + 0.5) < maxRangeCells) {
      markHit(ranges[i] / kCellSizeMm, i * step + step / 2, i * step - step / 2, step / 4);
    }
  }
  // Free pass: every valid beam clears the cells from the sensor to half a cell
  // before its end, stopping at cells hit in this scan.
  for (int i = 0; i < beams; ++i) {
    if (ranges[i] > kMinRangeMm) {
      markFree(0.0, ranges[i] / kCellSizeMm - 0.5, i * step + step / 2, i * step - step / 2,
               step / 4);
    }
  }
  applyMarks();
}

// Marks the cells at distance r (cells) between the directions startAngle + a1 and
// startAngle + a2 (degrees) as hit, halving the angular interval until both ends fall
// into one cell. The interval shrinks with q, so the depth stays small.
void ScanGrid::markHit(double r, double a1, double a2, double q) {
  const double phi1 = (startAngleDeg_ + a1) * kDegToRad;
  const double phi2 = (startAngleDeg_ + a2) * kDegToRad;
  const int ix1 = toCellIndex(kCentre + r * std::cos(phi1));
  const int iy1 = toCellIndex(kCentre + r * std::sin(phi1));
  const int ix2 = toCellIndex(kCentre + r * std::cos(phi2));
  const int iy2 = toCellIndex(kCentre + r * std::sin(phi2));
  if (ix1 == ix2 && iy1 == iy2) {
    if (ix1 < 1 || ix1 >= kCells || iy1 < 1 || iy1 >= kCells) return;
    std::uint8_t& mark = marks_[ix1 * kCells + iy1];
    if (mark != kMarkUntouched) return;
    mark = kMarkHit;
    return;
  }
  markHit(r, a1, a1 - q, q / 2);
  markHit(r, a2, a2 + q, q / 2);
}

// Marks the cells from distance r to rEnd (cells, in half-cell steps) between the
// directions startAngle + a1 and startAngle + a2 as free. Going outward is a loop;
// where the two directions fall into different cells the interval is split (while
// q > 0.1 degree) or traced as three single rays.
void ScanGrid::markFree(double r, double rEnd, double a1, double a2, double q) {
  const double phi1 = (startAngleDeg_ + a1) * kDegToRad;
  const double cos1 = std::cos(phi1), sin1 = std::sin(phi1);
  if (a1 == a2) {
    markFreeRay(r, rEnd, cos1, sin1);
    return;
  }
  const double phi2 = (startAngleDeg_ + a2) * kDegToRad;
  const double cos2 = std::cos(phi2), sin2 = std::sin(phi2);
  for (;;) {
    const int ix1 = toCellIndex(kCentre + r * cos1 + 0.5);
    const int iy1 = toCellIndex(kCentre + r * sin1 + 0.5);
    const int ix2 = toCellIndex(kCentre + r * cos2 + 0.5);
    const int iy2 = toCellIndex(kCentre + r * sin2 + 0.5);
    if (ix1 != ix2 || iy1 != iy2) break;
    if (ix1 < 0 || ix1 >= kCells || iy1 < 0 || iy1 >= kCells) return;
    std::uint8_t& mark = marks_[ix1 * kCells + iy1];
    if (mark == kMarkHit) return;  // the ray ends at a cell hit in this scan
    mark = kMarkFree;
    if (!(r < rEnd)) return;
    r += 0.5;
  }
  if (q > 0.1) {
    markFree(r, rEnd, a1, a1 - q, q / 2);
    markFree(r, rEnd, a2 + q, a2, q / 2);
  } else {
    markFree(r, rEnd, a1, a1, 0.0);
    markFree(r, rEnd, a2, a2, 0.0);
    markFree(r, rEnd, a2 + q, a2 + q, 0.0);
  }
}

// A single ray (both directions equal, so both ends always share the cell). A
// position p is in the grid exactly when its truncation lies in 0..299, i.e. when
// -1 < p < 300.
void ScanGrid::markFreeRay(double r, double rEnd, double cosPhi, double sinPhi) {
  std::uint8_t* const marks = marks_.data();  // byte stores could alias the vector itself
  for (;;) {
    const double px = kCentre + r * cosPhi + 0.5;
    const double py = kCentre + r * sinPhi + 0.5;
    if (!(px > -1.0 && px < kCells && py > -1.0 && py < kCells)) return;
    const int index = static_cast<int>(px) * kCells + static_cast<int>(py);
    if (marks[index] == kMarkHit) return;  // the ray ends at a cell hit in this scan
    marks[index] = kMarkFree;
    if (!(r < rEnd)) return;
    r += 0.5;
  }
}

// The passes only set marks; a cell is written when its mark is set (hits read 1.0,
// free cells 0.0, every cell at most once per scan), so the cells follow from the
// marks in one pass, together with the framed copy and the row spans.
void ScanGrid::applyMarks() {
  for (int ix = 0; ix < kCells; ++ix) {
    double* row = &cells_[ix * kCells];
    const std::uint8_t* markRow = &marks_[ix * kCells];
    double* framedRow = &framed_[(ix + 1) * kFramedCells + 1];
    int lo = rowMin_[ix], hi = rowMax_[ix];
    for (int iy = 0; iy < kCells; ++iy) {
      const std::uint8_t mark = markRow[iy];
      if (mark != kMarkUntouched) {
        row[iy] = mark == kMarkHit ? kHit : kFree;
        framedRow[iy] = row[iy];
        lo = std::min(lo, iy);
        hi = std::max(hi, iy);
      }
    }
    rowMin_[ix] = lo;
    rowMax_[ix] = hi;
  }
}
