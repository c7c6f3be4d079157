// The part of the laser matching that depends only on the scan grid and the scan
// heading: the scan grid is turned into world axes (bilinear interpolation), the box of
// informative turned cells is found, padded and aligned, and the turned grid is reduced
// by 2 to the 100 mm resolution of the particle maps. The comparison against a
// particle's map is done by the particle with the result.
//
// A ScanMatcher owns its scratch grids: use one instance (and one ReducedScan) per
// thread to match particles in parallel; the ScanGrid is only read and may be shared.
// reduce() and reduceReference() give bit-identical results; the reference follows
// the steps literally and is kept as the oracle for tests and benchmarks. reduce()
// turns only the part of the grid where the informative box can lie (bounded from the
// grid's informative row spans) and uses vector instructions where the processor has
// them.
//
// The laser comparison itself needs far less: the box (findBox, which turns only the
// lines near the box's edges) and the reduced values of the cells under map walls
// (countReduced, four turned cells each).
//
// Turning: turned cell (150 + u, 150 + v), u, v in -150..149, reads the scan grid at
// (150 + s, 150 + t) with s = u cos h + v sin h, t = -u sin h + v cos h; outside
// [-151, 149] on either axis it is -1, otherwise the bilinear interpolation from cell
// (floor(150 + s), floor(150 + t)) with weights from the fractional parts, cells
// outside the grid reading 0.5.
//
// Floating point: these sources must be compiled without floating-point contraction
// (-ffp-contract=off; the sources also ask for it themselves) so every path evaluates
// the interpolation identically.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/scan_grid.h"

namespace movo::engine {

// The reduced scan of one heading.
struct ReducedScan {
  static constexpr int kCells = 150;  // cells per side, 100 mm each; centre [75][75]

  // Padded and aligned informative box in turned-grid indices (0..300). Without any
  // informative cell it is minU = minV = 295, maxU = maxV = 5 (an empty window).
  int minU = 300, maxU = 0, minV = 300, maxV = 0;
  // kCells * kCells values, index x * kCells + y; -1 where nothing is known. Every
  // cell equals what the literal steps give (outside the reduced box: -1). Treat as
  // read-only between calls: reduce() resets only the cells its previous call on this
  // record wrote.
  std::vector<double> cells;

  // Bookkeeping of reduce(): rectangle of reduced cells written by the last call
  // (x0 > x1 when none). Not for consumers.
  int writtenX0 = 0, writtenX1 = -1, writtenY0 = 0, writtenY1 = -1;
};

class ScanMatcher {
 public:
  static constexpr int kTurnedCells = 300;  // turned grid side, 50 mm cells, centre 150

  // Instruction set of the turn and reduction in reduce(). All give the same bits.
  enum class Kernel { kScalar, kAvx2, kAvx512 };

  // Uses the widest kernel the processor supports.
  ScanMatcher();

  // Selects a kernel (tests and benchmarks); false, and no change, if the processor
  // does not support it.
  bool useKernel(Kernel kernel);
  Kernel kernel() const { return kernel_; }
  static bool supports(Kernel kernel);

  // Turned, boxed and reduced scan for scan heading headingRad (world frame, rad).
  void reduce(const ScanGrid& grid, double headingRad, ReducedScan& out);

  // The same steps written literally over the whole grids (oracle).
  void reduceReference(const ScanGrid& grid, double headingRad, ReducedScan& out);

  // Only the padded and aligned informative box of reduce() (out.minU .. out.maxV,
  // the same values); out.cells is left as it is. It turns just the rows and columns
  // between the bound of the informative cells and the box's outermost ones, each only
  // over the stretch near the hull of the grid's informative cells.
  void findBox(const ScanGrid& grid, double headingRad, ReducedScan& out);

  // For the reduced cells whose turned 2 x 2 blocks start at (xs[i], ys[i]), i < n
  // (0 <= xs, ys <= 298): adds to occupied those the comparison counts (known, not
  // within (0.49, 0.51)) and to conflicts those of them below 0.3. Each reduced value
  // is the one reduce() would give the cell, computed from its four turned cells alone.
  void countReduced(const ScanGrid& grid, double headingRad, const int* xs, const int* ys, int n,
                    long& occupied, long& conflicts) const;

  // Value of the turned grid whose source position in the scan grid is (150 + s,
  // 150 + t): -1 if s or t lies outside [-151, 149], else the bilinear interpolation
  // of the four cells around it (cells outside the grid read 0.5).
  static double turnedValue(const ScanGrid& grid, double s, double t);

  // Turned grid of the last reduceReference call, index x * 300 + y.
  const std::vector<double>& referenceTurned() const { return refTurned_; }

 private:
  std::vector<double> refTurned_;  // kTurnedCells^2, oracle only
  std::vector<double> turned_;     // kTurnedCells^2, fast path; only the box is valid
  using TurnLineFn = void (*)(const double*, double, double, double, double, int, int, double*,
                              int&, int&);
  TurnLineFn lineKernel() const;

  // Convex hull of the ends of the grid's informative row spans (scan cells from the
  // centre), counter-clockwise: every cell that is not exactly 0.5 lies inside it.
  // Cached per grid content (ScanGrid::contentStamp) and per matcher, so workers with
  // their own matchers never share it.
  struct HullVertex {
    int sigma, tau;
  };
  void updateHull(const ScanGrid& grid);
  std::vector<HullVertex> hull_;
  std::uint64_t hullStamp_ = 0;        // 0: none yet
  std::vector<double> hullU_, hullV_;  // the hull turned to the heading of findBox

  Kernel kernel_ = Kernel::kScalar;
};

}  // namespace movo::engine
