// Global pose search: where in the whole map does a set of laser end points fit best?
// The score of a pose is the mean likelihood-field score of the end points laid on
// the map from it. Poses form a grid: every free map cell (position at the cell's
// centre) times headingCount headings -pi + k * 2 pi / headingCount. The search is a
// branch and bound over that grid: a node is a square block of 2^d x 2^d cells at one
// heading, its bound the sum of the end points' scores in a max-pooled copy of the
// score map, which no pose of the block can exceed. Large blocks are expanded best
// bound first from a queue, small ones depth first (best child first) when they leave
// it, their poses going back into the queue scored; a node is dropped when its bound
// falls below what the poses seen so far guarantee, and a bound stops being summed
// once it cannot reach that. The result is exactly that of scoring every pose of the
// grid, without scoring most of them.
//
// Pooled maps: the node blocks of level d are aligned to 2^d cells, so the map for
// level d is kept at a resolution of 2^(d - 1) cells, each entry the largest score in
// the window of 2^d + 2^(d - 1) - 1 cells from it: whatever cell an end point's
// window starts at, one entry covers it. The bounds are a little looser than exact
// sliding maxima, and the maps take (1/4 + 1/16 + ...) of a byte per cell instead of
// a byte per cell and level; level 1 reads the map of level 2.
//
// Scores are held as whole numbers 0..255 per cell and summed exactly, so the search
// and the exhaustive reference give identical results. Ties are broken by the lower
// heading index, then the lower cx, then the lower cy.
//
// Built once per map (about 1.5 bytes per cell of the padded map: the scores, the
// pooled maps and a bit per cell for the free cells); search() only reads it, so one
// object serves several threads.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/likelihood_field.h"

namespace movo::engine {

struct GlobalSearchOptions {
  int headingCount = 180;        // headings over the full turn (2 degrees apart)
  int hypotheses = 1;            // poses returned, each the best outside the others' reach
  double separationMm = 1000.0;  // ... a pose within this distance
  double separationRad = 0.5235987755982988;  // ... and this heading of one before it is skipped
  double minScore = 0.0;                      // mean score (0..1) below which no pose is returned
  // Once the best pose is found, no pose scoring more than this below it is returned
  // (nor searched for): a caller that keeps only the poses near the best says so here.
  double scoreRange = HUGE_VAL;
  // A local search: only the cells whose centres lie within windowRadiusMm of
  // (windowXMm, windowYMm) along both map axes (a square), at the headings within
  // windowHeadingRangeRad of windowHeadingRad. Without a window, every free cell and
  // heading.
  bool window = false;
  double windowXMm = 0.0;
  double windowYMm = 0.0;
  double windowRadiusMm = 0.0;
  double windowHeadingRad = 0.0;
  double windowHeadingRangeRad = 3.141592653589793;
  // The hypotheses come from one best-first enumeration of the tree (nodes in bound
  // order: the poses come out best first, each kept unless it lies within the
  // separation of one kept before). Its queue of open blocks takes at most about this
  // much memory; beyond it, each block that leaves the queue is searched depth first
  // (slower, the same result).
  std::size_t enumerationBytes = std::size_t{64} << 20;
  // Threads for a search with at least threadedRoots top blocks (times headings): the
  // small blocks that leave the queue in a row are searched depth first side by side.
  // The same result for any number.
  int threads = 1;
  std::size_t threadedRoots = 2048;
  // When set and turned true while the search runs (from another thread), the search
  // stops within a few thousand bounds and returns what it found so far.
  const std::atomic<bool>* cancel = nullptr;
};

struct PoseHypothesis {
  double xMm = 0.0;  // map frame, centre of the cell
  double yMm = 0.0;
  double headingRad = 0.0;
  double score = 0.0;  // mean end-point score, 0..1
  int cx = 0;
  int cy = 0;
  int headingIndex = 0;
};

struct GlobalSearchStatistics {
  long long nodes = 0;   // bounds and scores computed
  long long leaves = 0;  // full poses scored
};

class GlobalSearch {
 public:
  // levels: pooled maps for blocks of 2, 4, ..., 2^levels cells. maxReachMm: end
  // points farther than this from the searched pose are ignored (sets the padding).
  explicit GlobalSearch(const LikelihoodField& field, int levels = 6, double maxReachMm = 32000.0);

  // End points in the frame of the searched sensor pose (mm). Best first; empty when
  // there is no free cell, no end point or nothing reaches minScore.
  std::vector<PoseHypothesis> search(const std::vector<EndPointMm>& points,
                                     const GlobalSearchOptions& options,
                                     GlobalSearchStatistics* statistics = nullptr) const;
  // The same result by scoring every pose of the grid (tests and figures).
  std::vector<PoseHypothesis> searchExhaustive(const std::vector<EndPointMm>& points,
                                               const GlobalSearchOptions& options) const;
  // Score of one grid pose (exact, same units as the search).
  double scoreAt(const std::vector<EndPointMm>& points, int cx, int cy, int headingIndex,
                 int headingCount) const;

  int levels() const { return levels_; }
  // The levels for a map of width x height cells: at least `minimum`, and enough that
  // the top blocks cover the map in a few dozen per axis (fewer roots to bound).
  static int levelsFor(int width, int height, int minimum);
  double headingRad(int k, int headingCount) const;

 private:
  struct Offsets;
  struct Run;
  // The smallest sum a pose may have to lie within scoreRange (mean score) of bestSum.
  static long long rangeFloor(long long bestSum, double scoreRange, double norm);
  // The searched cells and headings of a search: cx in [cxMin, cxMax], cy in
  // [cyMin, cyMax] (empty when a maximum is below its minimum), headings k with
  // heading[k] != 0.
  struct Window {
    int cxMin = 0, cxMax = -1, cyMin = 0, cyMax = -1;
    std::vector<char> heading;
  };
  Window windowFor(const GlobalSearchOptions& options) const;
  Offsets offsetsFor(const std::vector<EndPointMm>& points, double headingRad) const;
  // The hypothesis of grid pose (cx, cy, heading k) with score sum (in units of norm):
  // the cell centre in mm and the heading in rad.
  PoseHypothesis hypothesisAt(int cx, int cy, int k, int headingCount, long long sum,
                              double norm) const;

  int width_ = 0;
  int height_ = 0;
  double cellMm_ = 100.0;
  int levels_ = 0;
  int pad_ = 0;     // cells of padding on every side
  int stride_ = 0;  // padded width
  double maxReachMm_ = 0.0;
  int paddedHeight_ = 0;
  // base_[(cy + pad) * stride + cx + pad]: the cell's score; 0 in the padding.
  std::vector<std::uint8_t> base_;
  // The pooled map of a level (see above): entry (i, j) the largest score of the padded
  // cells [i r, i r + 2^d + r - 1) x [j r, ...), r = 2^shift.
  struct Pooled {
    int shift = 0;
    int stride = 0;  // entries per row
    int rows = 0;
    std::vector<std::uint8_t> max;
  };
  std::vector<Pooled> pooled_;  // index = level; level 0 and (with more levels) 1 unused
  std::size_t pooledIndex(int level) const {
    return static_cast<std::size_t>(level == 1 && levels_ >= 2 ? 2 : level);
  }
  const Pooled& pooledFor(int level) const { return pooled_[pooledIndex(level)]; }

  // Free cells: a bit per map cell, and per level d >= 1 a byte per aligned block of
  // 2^d x 2^d cells (some free cell inside the map).
  std::vector<std::uint64_t> freeBits_;
  struct FreeBlocks {
    int stride = 0;
    std::vector<std::uint8_t> any;
  };
  std::vector<FreeBlocks> freeBlocks_;
  bool anyFree(int level, int cx, int cy) const {
    if (level == 0) {
      const std::size_t i = static_cast<std::size_t>(cy) * width_ + cx;
      return (freeBits_[i / 64] >> (i % 64)) & 1u;
    }
    const FreeBlocks& f = freeBlocks_[static_cast<std::size_t>(level)];
    return f.any[static_cast<std::size_t>(cy >> level) * f.stride + (cx >> level)] != 0;
  }
};

}  // namespace movo::engine
