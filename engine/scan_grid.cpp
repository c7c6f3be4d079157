// Drawing a laser scan into the scan grid: beam checks, hit cells, the free pass along
// each beam (traced, or replayed from the stored visits of the beam geometry).
#include "engine/scan_grid.h"

#include "engine/parallel_runner.h"
#include "input/angles.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>

namespace movo::engine {

// Cells follow from rounded positions: a fused multiply-add would move some of them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace {

// Beams of this range or less are ignored (mm).
constexpr double kMinRangeMm = 100.0;
// Largest maximum range accepted (mm); keeps every cell position far inside int.
constexpr double kMaxRangeLimitMm = 1.0e7;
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
      rowMax_(kCells, -1) {
  newStamp();
}

void ScanGrid::newStamp() {
  static std::atomic<std::uint64_t> next{1};
  stamp_ = next.fetch_add(1, std::memory_order_relaxed);
}

// Only the row spans can hold values other than 0.5.
void ScanGrid::reset() {
  newStamp();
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
  newStamp();
  cells_[ix * kCells + iy] = value;
  framed_[(ix + 1) * kFramedCells + (iy + 1)] = value;
  if (value != kNoInformation) {
    rowMin_[ix] = std::min(rowMin_[ix], iy);
    rowMax_[ix] = std::max(rowMax_[ix], iy);
  }
}

void ScanGrid::setScan(const LaserScan& scan, double maxRangeMm, ParallelRunner* runner) {
  newStamp();
  markScan(scan, maxRangeMm, runner);
  applyMarks();
}

void ScanGrid::redrawScan(const LaserScan& scan, double maxRangeMm, ParallelRunner* runner) {
  newStamp();
  markScan(scan, maxRangeMm, runner);
  replaceByMarks();
}

void ScanGrid::markScan(const LaserScan& scan, double maxRangeMm, ParallelRunner* runner) {
  std::fill(marks_.begin(), marks_.end(), kMarkUntouched);
  if (!(maxRangeMm > 0.0 && maxRangeMm <= kMaxRangeLimitMm)) {
    messages() << "Laser scan not drawn: maximum range " << maxRangeMm << " mm is out of bounds.\n";
    return;
  }

  if (!std::isfinite(scan.startAngle) || !std::isfinite(scan.endAngle)) {
    messages() << "Laser scan with a non-finite angle dropped.\n";
    return;
  }
  if (scan.count <= 0) {
    if (scan.count < 0) messages() << "Laser scan with a negative beam count dropped.\n";
    return;
  }
  if (std::fabs(scan.endAngle - scan.startAngle) > kMaxSpanDeg) {
    messages() << "Laser scan spanning more than 360 degrees dropped.\n";
    return;
  }
  int beams = scan.count;
  if (scan.ranges.size() < static_cast<size_t>(beams)) {
    messages() << "Laser scan with " << scan.ranges.size() << " ranges for " << scan.count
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
  if (nonFinite) messages() << "Laser scan with non-finite ranges: those beams are invalid.\n";

  startAngleDeg_ = scan.startAngle;
  const double step = (scan.endAngle - scan.startAngle) / scan.count;
  const int maxRangeCells = toCellIndex(maxRangeMm / kCellSizeMm + 0.5);

  // Hit pass: a beam ending before the maximum range marks the cells at its end. The
  // directions of each beam's first splits depend only on the start angle and the
  // step, so they are kept per beam for the scans of the same geometry (the same
  // direction() values, so the same cells).
  const bool cacheHits = beams <= kMaxStoredBeams;
  if (cacheHits && (hitStartAngleDeg_ != scan.startAngle || hitStepDeg_ != step ||
                    hitDirections_.size() < static_cast<std::size_t>(beams) * kHitCacheNodes)) {
    hitStartAngleDeg_ = scan.startAngle;
    hitStepDeg_ = step;
    hitDirections_.assign(static_cast<std::size_t>(beams) * kHitCacheNodes,
                          Direction{std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0});
  }
  for (int i = 0; i < beams; ++i) {
    if (ranges[i] > maxRangeMm) ranges[i] = -1.0;
    if (ranges[i] > kMinRangeMm && toCellIndex(ranges[i] / kCellSizeMm + 0.5) < maxRangeCells) {
      if (cacheHits) {
        Direction* cache = &hitDirections_[static_cast<std::size_t>(i) * kHitCacheNodes];
        if (std::isnan(cache[0].offsetDeg)) {
          cache[0] = direction(i * step + step / 2);
          cache[1] = direction(i * step - step / 2);
        }
        markHit(ranges[i] / kCellSizeMm, cache[0], cache[1], step / 4, cache, 1);
      } else {
        markHit(ranges[i] / kCellSizeMm, direction(i * step + step / 2),
                direction(i * step - step / 2), step / 4);
      }
    }
  }
  // Free pass: every valid beam clears the cells from the sensor to half a cell
  // before its end, stopping at cells hit in this scan.
  // A free ray stops only at hit marks, which the free pass never changes, and sets
  // nothing but free marks: so the beams may be traced in any order and on several
  // threads, each into its own copy of the marks, the copies then merged (a cell is
  // free when any copy has it free). The cells are the same either way.
  // The beams' visits are stored per start angle and step (and traced again when
  // those change). The first scan of a geometry is traced directly (a grid that draws
  // one scan pays nothing for storing); from the second on, each beam is traced when
  // first needed, as far as that range needs, and to the grid's edge when a later
  // range goes beyond that.
  bool stored = false;
  if (beams <= kMaxStoredBeams) {
    if (freeStartAngleDeg_ != scan.startAngle || freeStepDeg_ != step || freeGeometryScans_ == 0) {
      for (FreeBeam& beam : freeBeams_) beam.tracedSteps = -1;
      freeStartAngleDeg_ = scan.startAngle;
      freeStepDeg_ = step;
      freeGeometryScans_ = 1;
    } else {
      stored = true;
      freeGeometryScans_ = 2;
      if (freeBeams_.size() < static_cast<std::size_t>(beams))
        freeBeams_.resize(static_cast<std::size_t>(beams));
    }
  }
  // A ray stops after the first half-cell step k with k / 2 >= rEnd (rEnd is at most
  // 2e5 cells, see the maximum range).
  auto endStepOf = [](double rEnd) { return static_cast<int>(std::ceil(2.0 * rEnd)); };
  auto freeBeam = [&](int i, std::uint8_t* marks) {
    if (!(ranges[i] > kMinRangeMm)) return;
    const double rEnd = ranges[i] / kCellSizeMm - 0.5;
    if (!stored) {
      markFree(marks, 0.0, rEnd, direction(i * step + step / 2), direction(i * step - step / 2),
               step / 4);
      return;
    }
    const int endStep = endStepOf(rEnd);
    FreeBeam& beam = freeBeams_[static_cast<std::size_t>(i)];
    if (beam.tracedSteps < endStep) {
      const int traceSteps = beam.tracedSteps < 0 ? endStep : kAllSteps;
      beam.entries.clear();
      beam.nodes.clear();
      traceFree(beam, 0, traceSteps, direction(i * step + step / 2), direction(i * step - step / 2),
                step / 4);
      beam.tracedSteps = traceSteps;
      sortCellsByStep(beam);
    }
    walkFree(marks, beam, endStep);
  };
  // Walking stored visits costs less than handing the beams to the workers (a copy of
  // the marks for each worker, the merge, the marks and cells moving between the cores'
  // caches), so the workers take part only when many beams are traced: a new geometry,
  // or ranges beyond what is stored in many beams. A few beams traced (the usual case
  // along a log: a beam seeing farther than before) are traced on this thread.
  int tracing = stored ? 0 : beams;
  for (int i = 0; i < beams && stored; ++i) {
    tracing += ranges[i] > kMinRangeMm && freeBeams_[static_cast<std::size_t>(i)].tracedSteps <
                                              endStepOf(ranges[i] / kCellSizeMm - 0.5);
  }
  const int threads = runner != nullptr ? runner->threads() : 1;
  if (threads > 1 && tracing >= 8 * threads) {
    workerMarks_.resize(static_cast<std::size_t>(threads - 1));
    for (std::vector<std::uint8_t>& copy : workerMarks_) copy = marks_;
    runner->run(
        beams,
        [&](int i, int worker) {
          freeBeam(i, worker == 0 ? marks_.data()
                                  : workerMarks_[static_cast<std::size_t>(worker - 1)].data());
        },
        8);
    // Marks are 0 untouched, 1 hit, 2 free, and a copy differs from this grid's marks
    // only where one of the two has a free mark and the other none: the merge is an or.
    std::uint8_t* __restrict const marks = marks_.data();
    for (const std::vector<std::uint8_t>& copy : workerMarks_) {
      const std::uint8_t* __restrict const other = copy.data();
      for (std::size_t c = 0; c < marks_.size(); ++c) marks[c] |= other[c];
    }
  } else {
    for (int i = 0; i < beams; ++i) freeBeam(i, marks_.data());
  }
}

ScanGrid::Direction ScanGrid::direction(double offsetDeg) const {
  const double phi = (startAngleDeg_ + offsetDeg) * kDegToRad;
  return Direction{offsetDeg, std::cos(phi), std::sin(phi)};
}

// Marks the cells at distance r (cells) between the directions startAngle + d1.offset
// and startAngle + d2.offset as hit, halving the angular interval until both ends fall
// into one cell. The interval shrinks with q, so the depth stays small.
void ScanGrid::markHit(double r, const Direction& d1, const Direction& d2, double q,
                       Direction* cache, int node) {
  const int ix1 = toCellIndex(kCentre + r * d1.cosPhi);
  const int iy1 = toCellIndex(kCentre + r * d1.sinPhi);
  const int ix2 = toCellIndex(kCentre + r * d2.cosPhi);
  const int iy2 = toCellIndex(kCentre + r * d2.sinPhi);
  if (ix1 == ix2 && iy1 == iy2) {
    if (ix1 < 1 || ix1 >= kCells || iy1 < 1 || iy1 >= kCells) return;
    std::uint8_t& mark = marks_[ix1 * kCells + iy1];
    if (mark != kMarkUntouched) return;
    mark = kMarkHit;
    return;
  }
  if (cache != nullptr && 2 * node + 1 < kHitCacheNodes) {
    // Node k's two new directions sit at 2k and 2k + 1 (the beam's own at 0 and 1).
    Direction& left = cache[2 * node];
    Direction& right = cache[2 * node + 1];
    if (std::isnan(left.offsetDeg)) {
      left = direction(d1.offsetDeg - q);
      right = direction(d2.offsetDeg + q);
    }
    markHit(r, d1, left, q / 2, cache, 2 * node);
    markHit(r, d2, right, q / 2, cache, 2 * node + 1);
    return;
  }
  markHit(r, d1, direction(d1.offsetDeg - q), q / 2);
  markHit(r, d2, direction(d2.offsetDeg + q), q / 2);
}

// Marks the cells from distance r to rEnd (cells, in half-cell steps) between two
// directions as free. Going outward is a loop; where the two directions fall into
// different cells the interval is split (while q > 0.1 degree) or traced as three
// single rays. Free rays only stop at hit cells, which the free pass never changes,
// so the order in which rays are traced does not matter.
void ScanGrid::markFree(std::uint8_t* const marks, double r, double rEnd, const Direction& d1,
                        const Direction& d2, double q) const {
  if (d1.offsetDeg == d2.offsetDeg) {
    markFreeRay(marks, r, rEnd, d1.cosPhi, d1.sinPhi);
    return;
  }
  for (;;) {
    const int ix1 = static_cast<int>(kCentre + r * d1.cosPhi + 0.5);
    const int iy1 = static_cast<int>(kCentre + r * d1.sinPhi + 0.5);
    const int ix2 = static_cast<int>(kCentre + r * d2.cosPhi + 0.5);
    const int iy2 = static_cast<int>(kCentre + r * d2.sinPhi + 0.5);
    if (ix1 != ix2 || iy1 != iy2) break;
    if (ix1 < 0 || ix1 >= kCells || iy1 < 0 || iy1 >= kCells) return;
    std::uint8_t& mark = marks[ix1 * kCells + iy1];
    if (mark == kMarkHit) return;  // the ray ends at a cell hit in this scan
    mark = kMarkFree;
    if (!(r < rEnd)) return;
    r += 0.5;
  }
  if (q > 0.1) {
    markFree(marks, r, rEnd, d1, direction(d1.offsetDeg - q), q / 2);
    markFree(marks, r, rEnd, direction(d2.offsetDeg + q), d2, q / 2);
  } else {
    markFree(marks, r, rEnd, d1, d1, 0.0);
    markFree(marks, r, rEnd, d2, d2, 0.0);
    const Direction d3 = direction(d2.offsetDeg + q);
    markFree(marks, r, rEnd, d3, d3, 0.0);
  }
}

// A single ray (both directions equal, so both ends always share the cell). Ranges
// are limited (see setScan), so positions convert to int without overflow, and the
// truncated index alone decides whether the cell is inside.
void ScanGrid::markFreeRay(std::uint8_t* const marks, double r, double rEnd, double cosPhi,
                           double sinPhi) {
  for (;;) {
    const int ix = static_cast<int>(kCentre + r * cosPhi + 0.5);
    const int iy = static_cast<int>(kCentre + r * sinPhi + 0.5);
    if ((static_cast<unsigned>(ix) >= static_cast<unsigned>(kCells)) |
        (static_cast<unsigned>(iy) >= static_cast<unsigned>(kCells))) {
      return;
    }
    const int index = ix * kCells + iy;
    if (marks[index] == kMarkHit) return;  // the ray ends at a cell hit in this scan
    marks[index] = kMarkFree;
    if (!(r < rEnd)) return;
    r += 0.5;
  }
}

void ScanGrid::appendVisit(std::vector<std::uint32_t>& entries, const std::size_t first,
                           const std::uint32_t cell, const int step) {
  const auto entry = cell | static_cast<std::uint32_t>(step) << kEntryStepShift;
  if (entries.size() > first && (entries.back() & ((1u << kEntryStepShift) - 1)) == cell) {
    entries.back() = entry;
  } else {
    entries.push_back(entry);
  }
}

// What markFree(marks, k / 2, rEnd, d1, d2, q) visits when no cell is hit, with rEnd
// such that endStep is the first step k with k / 2 >= rEnd: appended to the beam as one
// node for the walk before the interval splits, followed by the nodes of its parts.
// Positions are computed exactly as there (r = k / 2 is exact), so the cells are the same.
void ScanGrid::traceFree(FreeBeam& beam, int k, const int endStep, const Direction& d1,
                         const Direction& d2, double q) const {
  const std::size_t nodeIndex = beam.nodes.size();
  const auto first = static_cast<std::uint32_t>(beam.entries.size());
  const auto startStep = static_cast<std::uint32_t>(k);
  beam.nodes.push_back(FreeNode{first, first, 0, startStep, startStep, false});
  const auto finish = [&](bool splits) {
    FreeNode& node = beam.nodes[nodeIndex];
    node.endEntry = static_cast<std::uint32_t>(beam.entries.size());
    if (node.endEntry > node.firstEntry) node.lastStep = beam.entries.back() >> kEntryStepShift;
    node.splits = splits;
    node.subtreeEnd = static_cast<std::uint32_t>(beam.nodes.size());
  };
  if (d1.offsetDeg == d2.offsetDeg) {
    traceFreeRay(beam, k, endStep, d1.cosPhi, d1.sinPhi);
    finish(false);
    return;
  }
  for (;;) {
    const double r = k * 0.5;
    const int ix1 = static_cast<int>(kCentre + r * d1.cosPhi + 0.5);
    const int iy1 = static_cast<int>(kCentre + r * d1.sinPhi + 0.5);
    const int ix2 = static_cast<int>(kCentre + r * d2.cosPhi + 0.5);
    const int iy2 = static_cast<int>(kCentre + r * d2.sinPhi + 0.5);
    if (ix1 != ix2 || iy1 != iy2) break;
    if (ix1 < 0 || ix1 >= kCells || iy1 < 0 || iy1 >= kCells) {
      finish(false);
      return;
    }
    appendVisit(beam.entries, first, static_cast<std::uint32_t>(ix1 * kCells + iy1), k);
    if (k >= endStep) {
      finish(false);
      return;
    }
    ++k;
  }
  finish(true);
  if (q > 0.1) {
    traceFree(beam, k, endStep, d1, direction(d1.offsetDeg - q), q / 2);
    traceFree(beam, k, endStep, direction(d2.offsetDeg + q), d2, q / 2);
  } else {
    traceFree(beam, k, endStep, d1, d1, 0.0);
    traceFree(beam, k, endStep, d2, d2, 0.0);
    const Direction d3 = direction(d2.offsetDeg + q);
    traceFree(beam, k, endStep, d3, d3, 0.0);
  }
  beam.nodes[nodeIndex].subtreeEnd = static_cast<std::uint32_t>(beam.nodes.size());
}

// The visits of markFreeRay from step k, appended to the beam's entries.
void ScanGrid::traceFreeRay(FreeBeam& beam, int k, const int endStep, const double cosPhi,
                            const double sinPhi) const {
  const std::size_t first = beam.entries.size();
  for (;;) {
    const double r = k * 0.5;
    const int ix = static_cast<int>(kCentre + r * cosPhi + 0.5);
    const int iy = static_cast<int>(kCentre + r * sinPhi + 0.5);
    if ((static_cast<unsigned>(ix) >= static_cast<unsigned>(kCells)) |
        (static_cast<unsigned>(iy) >= static_cast<unsigned>(kCells))) {
      return;
    }
    appendVisit(beam.entries, first, static_cast<std::uint32_t>(ix * kCells + iy), k);
    if (k >= endStep) return;
    ++k;
  }
}

void ScanGrid::sortCellsByStep(FreeBeam& beam) {
  constexpr std::uint32_t kCellMask = (1u << kEntryStepShift) - 1;
  // Every visit as its first step and cell, by step; the first of each cell is kept.
  thread_local std::vector<std::uint32_t> visits;
  visits.clear();
  for (const FreeNode& node : beam.nodes) {
    std::uint32_t step = node.startStep;
    for (std::uint32_t e = node.firstEntry; e < node.endEntry; ++e) {
      visits.push_back((beam.entries[e] & kCellMask) | step << kEntryStepShift);
      step = (beam.entries[e] >> kEntryStepShift) + 1;
    }
  }
  // Sorted as std::sort would sort the values: by step (a counting sort, steps are few),
  // then by cell within a step (usually a handful of visits).
  thread_local std::vector<std::uint32_t> sorted, counts;
  std::uint32_t maxStep = 0;
  for (const std::uint32_t visit : visits) maxStep = std::max(maxStep, visit >> kEntryStepShift);
  counts.assign(static_cast<std::size_t>(maxStep) + 2, 0);
  for (const std::uint32_t visit : visits) ++counts[(visit >> kEntryStepShift) + 1];
  for (std::size_t k = 1; k < counts.size(); ++k) counts[k] += counts[k - 1];
  sorted.resize(visits.size());
  for (const std::uint32_t visit : visits) sorted[counts[visit >> kEntryStepShift]++] = visit;
  for (std::size_t begin = 0; begin < sorted.size();) {
    std::size_t end = begin + 1;
    while (end < sorted.size() &&
           (sorted[end] >> kEntryStepShift) == (sorted[begin] >> kEntryStepShift))
      ++end;
    if (end - begin > 32) {  // wide beams: many rays enter cells at one step
      std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(begin),
                sorted.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
      for (std::size_t k = begin + 1; k < end; ++k) {  // insertion sort of one step's visits
        const std::uint32_t visit = sorted[k];
        std::size_t j = k;
        for (; j > begin && sorted[j - 1] > visit; --j) sorted[j] = sorted[j - 1];
        sorted[j] = visit;
      }
    }
    begin = end;
  }
  visits.swap(sorted);
  thread_local std::vector<std::uint32_t> seen;
  thread_local std::uint32_t stamp = 0;
  if (seen.empty()) seen.assign(kCells * kCells, 0);
  if (++stamp == 0) {
    std::fill(seen.begin(), seen.end(), 0);
    stamp = 1;
  }
  beam.cellsByStep.clear();
  for (const std::uint32_t visit : visits) {
    const std::uint32_t cell = visit & kCellMask;
    if (seen[cell] == stamp) continue;
    seen[cell] = stamp;
    beam.cellsByStep.push_back(visit);
  }
}

// The first entry of [first, last) whose last step is at least `step` (last if none),
// as std::lower_bound finds it. A ray's steps grow about evenly along its entries (half a
// cell per step, a new cell every one or two steps), so the search starts where the line
// through the node's first and last step puts `step` and walks from there: a few
// neighbouring entries read instead of a binary search's scattered ones, which miss the
// caches (the stored visits of a scan's beams are megabytes).
const std::uint32_t* ScanGrid::firstEntryFrom(const std::uint32_t* first, const std::uint32_t* last,
                                              const std::uint32_t lowStep,
                                              const std::uint32_t highStep,
                                              const std::uint32_t step) {
  auto stepOf = [](std::uint32_t entry) { return entry >> kEntryStepShift; };
  if (first == last || highStep < step) return last;
  // The node's own steps give the guess, so only the entries around it are read.
  const auto span = static_cast<std::uint64_t>(last - first - 1);
  const std::uint64_t guess = step <= lowStep || highStep == lowStep
                                  ? 0
                                  : std::min(span, static_cast<std::uint64_t>(step - lowStep) *
                                                       span / (highStep - lowStep));
  const std::uint32_t* p = first + guess;
  while (p > first && stepOf(p[-1]) >= step) --p;
  while (stepOf(p[0]) < step) ++p;  // stops at last - 1 at the latest (its step is highStep)
  return p;
}

// One beam's free pass for this scan. A visit entering a cell at step k is reached when
// no visit before it on its ray stopped: at a hit cell, or after the end step. Let kHit
// be the first step at which any ray of the beam can enter a cell hit in this scan:
// visits entering before kHit meet no hit cell on the way, so exactly those entering at
// most at the end step are reached, and their cells are the prefix of cellsByStep with
// steps below kHit and at most the end step. Only the visits from kHit on need the
// walk of the rays below, which skips what comes before them.
void ScanGrid::walkFree(std::uint8_t* const marks, const FreeBeam& beam, const int endStep) {
  constexpr std::uint32_t kCellMask = (1u << kEntryStepShift) - 1;
  const auto lastStep = static_cast<std::uint32_t>(endStep);
  const std::uint32_t* const byStep = beam.cellsByStep.data();
  const std::size_t cellCount = beam.cellsByStep.size();
  std::size_t reachable = 0;
  std::uint32_t hitStep = ~0u;
  for (; reachable < cellCount; ++reachable) {
    const std::uint32_t visit = byStep[reachable];
    if ((visit >> kEntryStepShift) > lastStep) break;
    if (marks[visit & kCellMask] == kMarkHit) {
      hitStep = visit >> kEntryStepShift;
      break;
    }
  }
  for (std::size_t c = 0; c < reachable; ++c) {
    if ((byStep[c] >> kEntryStepShift) >= hitStep) break;
    marks[byStep[c] & kCellMask] = kMarkFree;
  }
  if (hitStep == ~0u) return;

  const FreeNode* const nodes = beam.nodes.data();
  const std::uint32_t* const entries = beam.entries.data();
  const std::size_t count = beam.nodes.size();
  std::size_t n = 0;
  while (n < count) {
    const FreeNode& node = nodes[n];
    bool through = true;
    std::uint32_t e = node.firstEntry;
    if (node.startStep < hitStep && e < node.endEntry) {
      // Entries entering before hitStep: the first with a last step >= hitStep - 1 is the
      // last of them (steps grow along the ray); all are reached or the node stops there.
      const std::uint32_t* skipEnd = firstEntryFrom(entries + e, entries + node.endEntry,
                                                    node.startStep, node.lastStep, hitStep - 1);
      if (skipEnd != entries + node.endEntry) ++skipEnd;
      const auto skipped = static_cast<std::uint32_t>(skipEnd - entries);
      if ((entries[skipped - 1] >> kEntryStepShift) >= lastStep) through = false;
      e = skipped;
    }
    for (; through && e < node.endEntry; ++e) {
      const std::uint32_t entry = entries[e];
      std::uint8_t& mark = marks[entry & kCellMask];
      if (mark == kMarkHit) {  // the ray ends at a cell hit in this scan
        through = false;
        break;
      }
      mark = kMarkFree;
      if ((entry >> kEntryStepShift) >= lastStep) {
        through = false;
        break;
      }
    }
    n = through && node.splits ? n + 1 : node.subtreeEnd;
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
      // Most cells are untouched: skip them eight at a time.
      if (iy + 8 <= kCells) {
        std::uint64_t word;
        std::memcpy(&word, markRow + iy, sizeof word);
        if (word == 0) {
          iy += 7;
          continue;
        }
      }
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

// What reset() and applyMarks() give together, writing only the cells whose value
// changes. Per row, outside both the old span and the marked cells every cell reads 0.5
// before and after; inside, each cell's new value (1.0 hit, 0.0 free, 0.5 otherwise) is
// compared bit for bit with the old one (so -0 and other hand-set values are replaced
// like any other), eight cells at a time.
void ScanGrid::replaceByMarks() {
  auto bitsOf = [](double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
  };
  const std::uint64_t kBits[3] = {bitsOf(kNoInformation), bitsOf(kHit), bitsOf(kFree)};
  const double kValues[3] = {kNoInformation, kHit, kFree};
  for (int ix = 0; ix < kCells; ++ix) {
    double* row = &cells_[ix * kCells];
    const std::uint8_t* markRow = &marks_[ix * kCells];
    double* framedRow = &framed_[(ix + 1) * kFramedCells + 1];
    // First and last marked cell of the row.
    int lo = 0;
    for (;;) {
      if (lo + 8 <= kCells) {
        std::uint64_t word;
        std::memcpy(&word, markRow + lo, sizeof word);
        if (word == 0) {
          lo += 8;
          continue;
        }
      }
      while (lo < kCells && markRow[lo] == kMarkUntouched) ++lo;
      break;
    }
    int hi = -1;
    if (lo < kCells) {
      hi = kCells - 1;
      while (markRow[hi] == kMarkUntouched) --hi;
    }
    const int from = std::min(lo, rowMin_[ix]);
    const int to = std::max(hi, rowMax_[ix]);
    for (int block = from; block <= to; block += 8) {
      const int end = std::min(block + 8, to + 1);
      bool differs = false;
      std::uint64_t oldBits[8];
      std::memcpy(oldBits, framedRow + block,
                  sizeof(double) * static_cast<std::size_t>(end - block));
      for (int iy = block; iy < end; ++iy) differs |= oldBits[iy - block] != kBits[markRow[iy]];
      if (!differs) continue;
      for (int iy = block; iy < end; ++iy) {
        if (oldBits[iy - block] == kBits[markRow[iy]]) continue;
        row[iy] = kValues[markRow[iy]];
        framedRow[iy] = row[iy];
      }
    }
    rowMin_[ix] = lo < kCells ? lo : kCells;
    rowMax_[ix] = hi;
  }
}

}  // namespace movo::engine
