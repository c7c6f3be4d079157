// One particle: its tiled map (claims, copy on claim), odometry, the laser comparison
// through the scan matcher, the landmark updates and the map copy of resampling.
#include "engine/particle.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/block_store.h"
#include "engine/scan_grid.h"
#include "engine/scan_matcher.h"
#include "input/angles.h"

namespace movo::engine {

namespace {

// Reduced scan grid: 150 x 150 cells of 100 mm, centre [75][75].
constexpr int kReducedCells = 150;
constexpr int kReducedCentre = 75;
constexpr int kTurnedCentre = 150;
// Map values: free below 0.3, occupied at or above 0.8 for the scan comparison.
constexpr double kFreeBelow = 0.3;
constexpr double kOccupiedFrom = 0.8;
// Own-cell rule: ruled out from this value, doubtful from kFreeBelow.
constexpr double kOwnCellBlocked = 0.5;
constexpr double kOwnCellDoubtfulFactor = 0.1;
constexpr double kReachBlocked = 0.7;

// Global cell index of a world-grid coordinate that is converted by truncation
// toward zero; false when it falls outside 0..2499 (checked before converting, so
// huge or non-finite values never reach the integer conversion).
inline bool toGlobalCell(double value, int& cell) {
  if (!(value > -1.0 && value < static_cast<double>(kGlobalCells))) return false;
  cell = static_cast<int>(value);
  return true;
}

}  // namespace

Particle::Particle() {
  claimMarks_.fill(-1);
  blocks_.fill(nullptr);
  present_.fill(0);
  path_.push_back(PathPose{});
}

void Particle::appendPose(double xMm, double yMm, double headingRad) {
  PathPose p;
  p.x = xMm;
  p.y = yMm;
  p.heading = headingRad;
  path_.push_back(p);
}

void Particle::attachBlock(int bx, int by, MapBlock* block) {
  blockSlot(bx, by) = block;
  markPresent(bx, by);
  claimMarks_[static_cast<std::size_t>(bx * kMapBlocks + by)] = 1;
  noteMark(bx * kMapBlocks + by);
  block->refCount += 1;
}

void Particle::claimBlock(int bx, int by, BlockStore& store) {
  std::int8_t& mark = claimMarks_[static_cast<std::size_t>(bx * kMapBlocks + by)];
  if (mark != -1) return;
  noteMark(bx * kMapBlocks + by);
  MapBlock*& slot = blockSlot(bx, by);
  MapBlock* old = slot;
  if (old != nullptr && old->refCount == 1) {
    mark = 1;
    return;
  }
  MapBlock* fresh = store.obtainBlock();
  if (old != nullptr) {
    old->refCount -= 1;
    fresh->copyCellsFrom(*old);
  } else {
    fresh->fill(kUnknownCell);
    markPresent(bx, by);
  }
  slot = fresh;
  store.linkBehindTail(fresh);
  mark = 1;
  fresh->refCount = 1;
}

void Particle::resetClaimMarks() {
  if (markedFirst_ <= markedLast_) {
    std::fill(claimMarks_.begin() + markedFirst_, claimMarks_.begin() + markedLast_ + 1,
              std::int8_t{-1});
  }
  markedFirst_ = kMapBlockCount;
  markedLast_ = -1;
}

double Particle::mapValueAt(double dxMm, double dyMm) const {
  const PathPose& p = path_.back();
  int gx = 0, gy = 0;
  if (!toGlobalCell((p.x + dxMm) / kMapCellMm + kWorldOriginCell, gx)) return kUnknownCell;
  if (!toGlobalCell((p.y + dyMm) / kMapCellMm + kWorldOriginCell, gy)) return kUnknownCell;
  const MapBlock* b = block(gx / kBlockCells, gy / kBlockCells);
  if (b == nullptr) return kUnknownCell;
  return b->cell(gx % kBlockCells, gy % kBlockCells);
}

double Particle::ownCellFactor() const {
  const double v = mapValueAt(0.0, 0.0);
  if (v < 0.0 || v >= kOwnCellBlocked) return 0.0;
  if (v >= kFreeBelow) return kOwnCellDoubtfulFactor;
  return 1.0;
}

void Particle::applyOdometry(double dxMm, double dyMm, double dheadingRad,
                             double odometryHeadingRad) {
  const PathPose& p = path_.back();
  const double d = odometryHeadingRad - p.heading;
  const double x = p.x + dxMm * std::cos(d) + dyMm * std::sin(d);
  const double y = p.y - dxMm * std::sin(d) + dyMm * std::cos(d);
  double heading = p.heading + dheadingRad;
  // Far outside [-pi, pi] (never with sane odometry) reduce first, so that the
  // loops below stay short; within a few turns they alone decide the value.
  if (std::fabs(heading) > 64.0 * kPi) heading = std::fmod(heading, kTwoPi);
  while (heading > kPi) heading -= kTwoPi;
  while (heading < -kPi) heading += kTwoPi;
  appendPose(x, y, heading);
}

void Particle::matchScan(const ScanGrid& grid, double dxMm, double dyMm, double dheadingRad,
                         double referenceHeadingRad, double sharpness, BlockStore& store,
                         ScanMatcher& matcher, ReducedScan& reduced) {
  const ScanClaimWindow window =
      scoreScan(grid, dxMm, dyMm, dheadingRad, referenceHeadingRad, sharpness, matcher, reduced);
  claimScanWindow(window, store);
}

ScanClaimWindow Particle::scoreScan(const ScanGrid& grid, double dxMm, double dyMm,
                                    double dheadingRad, double referenceHeadingRad,
                                    double sharpness, ScanMatcher& matcher, ReducedScan& reduced) {
  // 1. Scan pose from the pose before the last and the motion since.
  const PathPose& p = path_.size() >= 2 ? path_.at(path_.size() - 2) : path_.back();
  const double d = referenceHeadingRad - p.heading;
  const double x = p.x + dxMm * std::cos(d) + dyMm * std::sin(d);
  const double y = p.y - dxMm * std::sin(d) + dyMm * std::cos(d);
  const double heading = p.heading + dheadingRad;
  const double cellX = x / kMapCellMm;  // position in map cells
  const double cellY = y / kMapCellMm;

  // 2-5. The padded informative box of the turned scan. The reduced values are
  // computed below only for the cells the comparison can count.
  matcher.findBox(grid, heading, reduced);

  // 6. Compare the window with the map. Claiming happens afterwards in
  // claimScanWindow: a claim only copies a tile (or creates an all-unknown one where
  // there was none), so every value read here is the same as after the claim.
  // The box lies inside the turned grid, so the window stays inside -75..74; the
  // clamps only guard the reduced-grid indices.
  const int aBegin = std::max((reduced.minU - kTurnedCentre) / 2, -kReducedCentre);
  const int aEnd = std::min((reduced.maxU - kTurnedCentre) / 2, kReducedCells - kReducedCentre);
  const int bBegin = std::max((reduced.minV - kTurnedCentre) / 2, -kReducedCentre);
  const int bEnd = std::min((reduced.maxV - kTurnedCentre) / 2, kReducedCells - kReducedCentre);

  ScanClaimWindow window;
  window.bxBegin = window.byBegin = kMapBlocks;
  window.bxEnd = window.byEnd = 0;

  // Window row a (index a + 75) covers global cell gx(a) = (int)(X + a + 1275.5); the
  // rounding is monotone in a, so each global cell is covered by a run of rows
  // (usually one, possibly none or two). The same along b for the columns.
  struct Axis {
    int first = kGlobalCells, last = -1;  // global cells covered
    std::vector<int> runBegin, runEnd;    // per covered cell: window indices [begin, end)
    std::vector<int> turned;              // per window index: first turned line, -1 if none
    std::vector<int> runSingle;           // per covered cell, see below
  };
  static thread_local Axis rows, columns;
  auto cover = [](Axis& axis, double position, int begin, int end, int boxMin, int boxMax,
                  int& blockBegin, int& blockEnd) {
    // At most one more covered cell than window indices (the rounding may skip one).
    // Only the runs and window indices of this window are read afterwards, so only
    // those are cleared.
    axis.runBegin.resize(static_cast<std::size_t>(kReducedCells + 2));
    axis.runEnd.resize(static_cast<std::size_t>(kReducedCells + 2));
    axis.turned.resize(static_cast<std::size_t>(kReducedCells));
    int* const runBegin = axis.runBegin.data();
    int* const runEnd = axis.runEnd.data();
    int* const turned = axis.turned.data();
    if (end > begin) std::fill(runEnd, runEnd + (end - begin + 1), 0);
    int first = kGlobalCells, last = -1;
    int blockLo = blockBegin, blockHi = blockEnd;
    for (int a = begin; a < end; ++a) {
      int g = 0;
      const int index = a + kReducedCentre;
      turned[index] = -1;
      if (!toGlobalCell(position + a + kWorldOriginCell + 0.5, g)) continue;
      // Reduced cell k holds the 2 x 2 turned block from line 2k (or 2k + 1, as the
      // box start is even or odd) if that line lies in the box; otherwise it stays -1.
      const int line = 2 * index + (boxMin & 1);
      if (line >= boxMin && line < boxMax) turned[index] = line;
      if (last < 0) first = g;
      const int run = g - first;
      if (runEnd[run] == 0) runBegin[run] = index;
      runEnd[run] = index + 1;
      last = g;
      const int block = g / kBlockCells;
      if (block < blockLo) blockLo = block;
      if (block + 1 > blockHi) blockHi = block + 1;
    }
    axis.first = first;
    axis.last = last;
    blockBegin = blockLo;
    blockEnd = blockHi;
  };
  cover(rows, cellX, aBegin, aEnd, reduced.minU, reduced.maxU, window.bxBegin, window.bxEnd);
  cover(columns, cellY, bBegin, bEnd, reduced.minV, reduced.maxV, window.byBegin, window.byEnd);
  if (rows.last < 0) window = ScanClaimWindow{};

  // Only window cells on the map's walls (value >= 0.8) can count; an unknown map cell
  // (-1), a missing tile and any other value never do. So the tiles' wall lists give
  // the cells to look at, and only their reduced values are computed.
  static thread_local std::vector<int> turnedX, turnedY;
  static thread_local std::vector<const WallCells*> tileWalls;
  // Per covered global cell the one turned line of its run, or -1 when the run gives
  // no reduced cell, or -2 when the run has more than one window index (rare: the
  // general loop below handles it).
  auto single = [](Axis& axis) {
    const int cells = axis.last - axis.first + 1;
    axis.runSingle.assign(static_cast<std::size_t>(std::max(cells, 0)), -1);
    int longest = 1;
    for (int g = 0; g < cells; ++g) {
      const int from = axis.runBegin[static_cast<std::size_t>(g)];
      const int to = axis.runEnd[static_cast<std::size_t>(g)];
      longest = std::max(longest, to - from);
      if (to - from == 1) {
        axis.runSingle[static_cast<std::size_t>(g)] = axis.turned[static_cast<std::size_t>(from)];
      } else if (to - from > 1) {
        axis.runSingle[static_cast<std::size_t>(g)] = -2;
      }
    }
    return longest;
  };
  std::size_t wallCount = 0;
  tileWalls.clear();
  for (int bx = window.bxBegin; bx < window.bxEnd; ++bx) {
    for (int by = window.byBegin; by < window.byEnd; ++by) {
      const MapBlock* mb = blocks_[static_cast<std::size_t>(bx * kMapBlocks + by)];
      const WallCells* walls = mb != nullptr ? &mb->wallCells() : nullptr;
      tileWalls.push_back(walls);
      if (walls != nullptr) wallCount += walls->cells.size();
    }
  }
  int n = 0;
  if (wallCount > 0) {
    // Room for every pair the window's walls can give (a run has one or two indices).
    const std::size_t room = wallCount * static_cast<std::size_t>(single(rows) * single(columns));
    if (turnedX.size() < room) {
      turnedX.resize(room);
      turnedY.resize(room);
    }
    int* const outX = turnedX.data();
    int* const outY = turnedY.data();
    const int* const rowSingle = rows.runSingle.data();
    const int* const columnSingle = columns.runSingle.data();
    std::size_t tile = 0;
    for (int bx = window.bxBegin; bx < window.bxEnd; ++bx) {
      const int cxLo = std::max(0, rows.first - bx * kBlockCells);
      const int cxHi = std::min(kBlockCells - 1, rows.last - bx * kBlockCells);
      for (int by = window.byBegin; by < window.byEnd; ++by) {
        const WallCells* walls = tileWalls[tile++];
        if (walls == nullptr || walls->empty()) continue;
        const int cyLo = std::max(0, columns.first - by * kBlockCells);
        const int cyHi = std::min(kBlockCells - 1, columns.last - by * kBlockCells);
        const std::uint16_t* const wallCells = walls->cells.data();
        // Column run index of tile cell cy: cy + columnBase.
        const int columnBase = by * kBlockCells - columns.first;
        for (int cx = cxLo; cx <= cxHi; ++cx) {
          const int rowRun = bx * kBlockCells + cx - rows.first;
          const int tx = rowSingle[rowRun];
          if (tx == -1) continue;
          const int rowStartCell = cx * kBlockCells;
          const int kEnd = walls->rowStart[static_cast<std::size_t>(cx) + 1];
          for (int k = walls->rowStart[static_cast<std::size_t>(cx)]; k < kEnd; ++k) {
            const int cy = wallCells[k] - rowStartCell;
            if (cy < cyLo || cy > cyHi) continue;
            const int ty = columnSingle[cy + columnBase];
            if (ty == -1) continue;
            if (tx >= 0 && ty >= 0) {
              outX[n] = tx;
              outY[n] = ty;
              ++n;
              continue;
            }
            // A row or column run of two window indices.
            const std::size_t columnRun = static_cast<std::size_t>(cy + columnBase);
            for (int a = rows.runBegin[static_cast<std::size_t>(rowRun)];
                 a < rows.runEnd[static_cast<std::size_t>(rowRun)]; ++a) {
              const int x = rows.turned[static_cast<std::size_t>(a)];
              if (x < 0) continue;
              for (int b = columns.runBegin[columnRun]; b < columns.runEnd[columnRun]; ++b) {
                const int y = columns.turned[static_cast<std::size_t>(b)];
                if (y < 0) continue;
                outX[n] = x;
                outY[n] = y;
                ++n;
              }
            }
          }
        }
      }
    }
  }
  long occupied = 0;
  long conflicts = 0;
  matcher.countReduced(grid, heading, turnedX.data(), turnedY.data(), n, occupied, conflicts);

  // 7. Likelihood factor.
  if (occupied > 0) {
    laserLikelihood_ *=
        std::exp(-sharpness * static_cast<double>(conflicts) / static_cast<double>(occupied));
  } else {
    laserLikelihood_ *= 0.5;
  }

  // 8. Own cell: unknown or occupied ground rules the pose out, doubtful ground costs.
  const double own = ownCellFactor();
  laserLikelihood_ = own == 0.0 ? 0.0 : laserLikelihood_ * own;
  return window;
}

void Particle::claimScanWindow(const ScanClaimWindow& window, BlockStore& store) {
  for (int bx = window.bxBegin; bx < window.bxEnd; ++bx) {
    for (int by = window.byBegin; by < window.byEnd; ++by) claimBlock(bx, by, store);
  }
  // 9. Every claim mark back to -1.
  resetClaimMarks();
}

landmark_filter::Pose Particle::filterPose() const {
  const PathPose& p = path_.back();
  landmark_filter::Pose pose;
  pose.x = p.x;
  pose.y = p.y;
  pose.heading = p.heading;
  return pose;
}

void Particle::matchLandmarks(const std::vector<VisualObservation>& observations,
                              double frameNumber, double initialSeenCount,
                              const landmark_filter::SharedDescriptors* shared) {
  visualLikelihood_ *= landmark_filter::matchLandmarks(landmarks_, filterPose(), observations,
                                                       frameNumber, initialSeenCount, shared);
}

landmark_filter::Matrix2 Particle::observationCovariance(double xMm, double yMm) const {
  return landmark_filter::observationCovariance(filterPose(), xMm, yMm);
}

double Particle::landmarkDistance(int k, double xMm, double yMm) const {
  return landmark_filter::landmarkDistance(landmarks_, k, xMm, yMm);
}

void Particle::fuseObservation(int k, double xMm, double yMm, double frameNumber) {
  landmark_filter::fuseObservation(landmarks_, filterPose(), k, xMm, yMm, frameNumber);
}

void Particle::addLandmark(const Landmark& landmark) { landmarks_.push_back(landmark); }

void Particle::removeLandmark(int index) {
  if (index < 0 || index >= static_cast<int>(landmarks_.size())) return;
  landmarks_.erase(static_cast<std::size_t>(index));
}

void Particle::forgetStaleLandmarks(double frameNumber) {
  if (landmarks_.empty()) return;
  landmark_filter::forgetStaleLandmarks(landmarks_, frameNumber);
}

void Particle::assignFrom(const Particle& source) {
  weight_ = source.weight_;
  path_ = source.path_;
  if (&source == this) {
    // Taking over oneself lets go of every tile first, so nothing is left.
    for (std::size_t k = 0; k < blocks_.size(); ++k) {
      if (blocks_[k] != nullptr) blocks_[k]->refCount -= 1;
    }
    blocks_.fill(nullptr);
    present_.fill(0);
  } else {
    // Only the positions where either particle has a tile can change.
    for (std::size_t w = 0; w < present_.size(); ++w) {
      std::uint64_t bits = present_[w] | source.present_[w];
      while (bits != 0) {
        const std::size_t k = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
        bits &= bits - 1;
        if (blocks_[k] != nullptr) blocks_[k]->refCount -= 1;
        blocks_[k] = source.blocks_[k];
        if (blocks_[k] != nullptr) blocks_[k]->refCount += 1;
      }
      present_[w] = source.present_[w];
    }
  }
  resetClaimMarks();
  laserLikelihood_ = source.laserLikelihood_;
  visualLikelihood_ = source.visualLikelihood_;
  landmarks_ = source.landmarks_;  // chunks shared until one of the two changes them
}

void Particle::pruneUnreachable(BlockStore& store) {
  // Reach marks over the whole world grid, [gx * 2500 + gy].
  std::vector<std::uint8_t> reached(static_cast<std::size_t>(kGlobalCells) * kGlobalCells, 0);
  auto value = [this](int gx, int gy, bool& present) {
    const MapBlock* b = block(gx / kBlockCells, gy / kBlockCells);
    present = b != nullptr;
    return present ? b->cell(gx % kBlockCells, gy % kBlockCells) : kUnknownCell;
  };

  // Flood fill from the world origin through cells in [0, 0.7); boundary cells are
  // marked but not expanded. An explicit stack keeps the depth off the call stack.
  std::vector<std::pair<int, int>> stack;
  stack.emplace_back(kWorldOriginCell, kWorldOriginCell);
  static const int kNeighbours[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0},
                                        {1, 0},   {-1, 1}, {0, 1},  {1, 1}};
  while (!stack.empty()) {
    const auto [gx, gy] = stack.back();
    stack.pop_back();
    if (gx < 0 || gx >= kGlobalCells || gy < 0 || gy >= kGlobalCells) continue;
    bool present = false;
    const double v = value(gx, gy, present);
    if (!present) continue;
    std::uint8_t& mark = reached[static_cast<std::size_t>(gx) * kGlobalCells + gy];
    if (mark != 0) continue;
    mark = 1;
    if (v == kUnknownCell || v >= kReachBlocked) continue;
    for (const auto& n : kNeighbours) stack.emplace_back(gx + n[0], gy + n[1]);
  }

  // Erase every cell that was not reached, making each affected tile private first.
  for (int bx = 0; bx < kMapBlocks; ++bx) {
    for (int by = 0; by < kMapBlocks; ++by) {
      MapBlock*& slot = blockSlot(bx, by);
      if (slot == nullptr) continue;
      bool touched = false;
      for (int cx = 0; cx < kBlockCells; ++cx) {
        for (int cy = 0; cy < kBlockCells; ++cy) {
          const int gx = bx * kBlockCells + cx;
          const int gy = by * kBlockCells + cy;
          if (reached[static_cast<std::size_t>(gx) * kGlobalCells + gy] != 0) continue;
          if (!touched) {
            touched = true;
            if (slot->refCount != 1) {
              MapBlock* old = slot;
              old->refCount -= 1;
              MapBlock* fresh = store.obtainBlock();
              fresh->copyCellsFrom(*old);
              slot = fresh;
              fresh->refCount = 1;
              store.linkBehindTail(fresh);
            }
          }
          // Writing -1 over -1 changes nothing; skipping it keeps shared storage shared.
          if (slot->cell(cx, cy) != kUnknownCell) slot->setCell(cx, cy, kUnknownCell);
        }
      }
    }
  }
}

void Particle::writeMapText(std::FILE* out) const {
  for (int bx = 0; bx < kMapBlocks; ++bx) {
    for (int by = 0; by < kMapBlocks; ++by) {
      const MapBlock* b = block(bx, by);
      if (b == nullptr) continue;
      for (int cy = 0; cy < kBlockCells; ++cy) {
        for (int cx = 0; cx < kBlockCells; ++cx) {
          const double v = b->cell(cx, cy);
          if (v == kUnknownCell) continue;
          std::fprintf(out, "%d\t%d\t%d\t%d\t%lf\n", bx, by, cx, cy, v);
        }
      }
    }
  }
}

}  // namespace movo::engine
