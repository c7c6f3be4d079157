// The laser scan grid: one laser scan drawn into a 300 x 300 local occupancy grid of
// 50 mm cells around the sensor. Cells hit by a beam read 1.0, cells crossed by a beam
// read 0.0, all others 0.5. The engine owns one instance and redraws the newest scan
// into it once per cycle (redrawScan: the previous scan is replaced).
//
// Frame: the sensor sits at cell [150][150]; the first index ix grows in the sensor's
// forward direction, the second index iy to its left.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/messages.h"
#include "input/laser_scan.h"

namespace movo::engine {

class ParallelRunner;

// A scan it cannot draw whole (bad angles, missing or non-finite ranges) is said on its
// message stream (messages.h).
class ScanGrid : public MessageWriter {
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

  // The same cells, marks and derived data as reset() followed by setScan(), but only
  // the cells whose value changes are written: between the scans of a moving robot most
  // cells keep their value, and the cores that read them keep them in their caches.
  void redrawScan(const LaserScan& scan, double maxRangeMm, ParallelRunner* runner = nullptr);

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
  // A new value from a process-wide counter whenever the cells may change (setScan,
  // reset, setCell), so no two contents of any grids share one: readers may cache what
  // they derive from the cells or row spans under it.
  std::uint64_t contentStamp() const { return stamp_; }

  // Of the entries [first, last) that one free ray visits (cell | last step << 17, the
  // steps growing from at least lowStep to highStep, the last entry's), the first whose
  // step is at least `step`, or last if none: what std::lower_bound gives, found from a
  // guess by the steps' slope (public for its test).
  static const std::uint32_t* firstEntryFrom(const std::uint32_t* first, const std::uint32_t* last,
                                             std::uint32_t lowStep, std::uint32_t highStep,
                                             std::uint32_t step);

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
  // cache: the beam's kept directions (see setScan), node: this call's place in its
  // splitting (1 for the beam itself); without a cache every direction is computed.
  void markHit(double r, const Direction& d1, const Direction& d2, double q,
               Direction* cache = nullptr, int node = 0);
  // The free pass writes into marks: this grid's marks or a worker's copy of them.
  void markFree(std::uint8_t* marks, double r, double rEnd, const Direction& d1,
                const Direction& d2, double q) const;
  static void markFreeRay(std::uint8_t* marks, double r, double rEnd, double cosPhi, double sinPhi);
  // setScan without the cells: checks, hit pass and free pass into the marks.
  void markScan(const LaserScan& scan, double maxRangeMm, ParallelRunner* runner);
  void applyMarks();
  void replaceByMarks();

  // The free pass of one beam, traced once per beam geometry. The cells a beam's free
  // rays visit and the splitting of its angular interval depend only on the start
  // angle, the step and the beam's number, not on its range; so the visits are stored
  // as cell indices with the half-cell step at which each is left, and a scan walks
  // them, stopping at its own end step and hit cells. Consecutive visits of one cell
  // are one entry (marking free twice changes nothing, the hit check is the same).
  struct FreeNode {
    std::uint32_t firstEntry, endEntry;  // this interval's visits before it splits or ends
    std::uint32_t subtreeEnd;            // index of the node after this one's sub-intervals
    std::uint32_t startStep;             // step of its first visit
    std::uint32_t lastStep;              // last step of its last entry (startStep if none)
    bool splits;                         // the sub-intervals follow directly (pre-order)
  };
  struct FreeBeam {
    int tracedSteps = -1;  // traced up to this end step (kAllSteps: to the grid's edge)
    std::vector<std::uint32_t> entries;  // cell index | last step << kEntryStepShift
    std::vector<FreeNode> nodes;
    // Every cell the beam visits once, with the first step at which any of its rays
    // enters it (cell | step << kEntryStepShift), by step: until the first cell hit in a
    // scan, the beam's visits are exactly a prefix of this list.
    std::vector<std::uint32_t> cellsByStep;
  };
  static constexpr int kEntryStepShift = 17;  // cell indices are below 2^17
  static constexpr int kAllSteps = 1 << 30;
  // Largest beam count whose visits are stored; larger scans are traced directly.
  static constexpr int kMaxStoredBeams = 2048;
  void traceFree(FreeBeam& beam, int k, int endStep, const Direction& d1, const Direction& d2,
                 double q) const;
  void traceFreeRay(FreeBeam& beam, int k, int endStep, double cosPhi, double sinPhi) const;
  // Appends the visit of `cell` at `step` to entries; a repeat of the last cell appended
  // since index `first` only moves that entry's last step.
  static void appendVisit(std::vector<std::uint32_t>& entries, std::size_t first,
                          std::uint32_t cell, int step);
  static void sortCellsByStep(FreeBeam& beam);
  static void walkFree(std::uint8_t* marks, const FreeBeam& beam, int endStep);

  std::vector<double> cells_;        // kCells * kCells
  std::vector<std::uint8_t> marks_;  // kCells * kCells; the passes write only these
  std::vector<std::vector<std::uint8_t>> workerMarks_;  // free pass on workers 1, 2, ...
  std::vector<double> framed_;                          // kFramedCells * kFramedCells
  std::vector<int> rowMin_;                             // kCells
  std::vector<int> rowMax_;                             // kCells
  double startAngleDeg_ = 0.0;                          // of the scan being drawn
  std::uint64_t stamp_ = 0;                             // see contentStamp()
  void newStamp();
  // Directions of the hit pass per beam (kHitCacheNodes each, offset NaN until
  // computed), for the start angle and step below.
  static constexpr int kHitCacheNodes = 16;
  std::vector<Direction> hitDirections_;
  double hitStartAngleDeg_ = 0.0;
  double hitStepDeg_ = 0.0;
  // Stored free-pass visits per beam, for the start angle and step below.
  std::vector<FreeBeam> freeBeams_;
  double freeStartAngleDeg_ = 0.0;
  double freeStepDeg_ = 0.0;
  int freeGeometryScans_ = 0;  // scans drawn with that geometry so far (0, 1, or 2: more)
};

}  // namespace movo::engine
