// One hypothesis of the localization filter: its path of poses, its own occupancy map
// as a 50 x 50 table of shared, reference-counted 50 x 50-cell tiles (copy on claim),
// its visual landmark map, its weight and the likelihoods gathered since the last
// resampling.
//
// World frame: the frame of the global map, origin at map cell (0, 0); positions in
// mm, headings in rad. The world grid has 2500 x 2500 cells of 100 mm; global cell
// G = 50 * block + cell along each axis, and the world origin is global cell 1275, so
// the lower edge of cell G lies at (G - 1275) * 100 mm.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/landmark.h"
#include "engine/landmark_filter.h"
#include "engine/landmark_map.h"
#include "engine/map_block.h"
#include "engine/path_history.h"
#include "vision/visual_observation.h"

namespace movo::engine {

class BlockStore;
class ScanGrid;
class ScanMatcher;
struct ReducedScan;

constexpr int kMapBlocks = 50;                           // block table side
constexpr int kMapBlockCount = kMapBlocks * kMapBlocks;  // 2500
constexpr int kGlobalCells = kMapBlocks * kBlockCells;   // 2500 cells per axis
constexpr int kWorldOriginCell = 1275;                   // global cell of world (0, 0)
constexpr double kMapCellMm = 100.0;                     // map cell size

// The tiles a scan comparison window touched, as half-open block ranges; claimed in
// block-x-major, block-y-minor order (the order the window first reaches them).
struct ScanClaimWindow {
  int bxBegin = 0;
  int bxEnd = 0;
  int byBegin = 0;
  int byEnd = 0;
  bool empty() const { return bxBegin >= bxEnd || byBegin >= byEnd; }
};

class Particle {
 public:
  // Weight and likelihoods 1, no blocks, claim marks -1, path = [(0, 0, 0)].
  Particle();
  // Member-wise: block pointers are copied without touching reference counts (for
  // the temporary copy of resampling), the landmark chunks are shared copy-on-write.
  // The destructor does not release blocks either.
  Particle(const Particle&) = default;
  Particle& operator=(const Particle&) = default;
  Particle(Particle&&) noexcept = default;
  Particle& operator=(Particle&&) noexcept = default;
  ~Particle() = default;

  // --- path ---
  // The path is a shared history (PathHistory): copying a particle shares it, and
  // appending a pose never changes what other particles see.
  void appendPose(double xMm, double yMm, double headingRad);
  // Pose `index`, 0 = oldest. Costs pathCount() - index steps: cheap for the last few
  // poses; use path() to go through all of them.
  const PathPose& pathPose(int index) const { return path_.at(index); }
  int pathCount() const { return path_.size(); }
  // Every pose, oldest first (a copy).
  std::vector<PathPose> path() const { return path_.toVector(); }
  const PathHistory& pathHistory() const { return path_; }
  const PathPose& lastPose() const { return path_.back(); }

  // --- weight and likelihoods ---
  double weight() const { return weight_; }
  void setWeight(double v) { weight_ = v; }
  double visualLikelihood() const { return visualLikelihood_; }
  void setVisualLikelihood(double v) { visualLikelihood_ = v; }
  double laserLikelihood() const { return laserLikelihood_; }
  void setLaserLikelihood(double v) { laserLikelihood_ = v; }
  double combinedLikelihood() const { return combinedLikelihood_; }
  void setCombinedLikelihood(double v) { combinedLikelihood_ = v; }

  // --- map tiles ---
  // Entry (bx, by) = block, claim mark 1, block refCount + 1 (initial set).
  void attachBlock(int bx, int by, MapBlock* block);
  MapBlock* block(int bx, int by) const {
    return blocks_[static_cast<std::size_t>(bx * kMapBlocks + by)];
  }
  // Claim mark of (bx, by): -1 not claimed in the running operation, 1 claimed.
  int claimMark(int bx, int by) const {
    return claimMarks_[static_cast<std::size_t>(bx * kMapBlocks + by)];
  }
  // Makes block (bx, by) present and private for writing (copy of a shared tile, or
  // an all-unknown tile where there was none), once per running operation.
  void claimBlock(int bx, int by, BlockStore& store);
  // Every claim mark back to -1.
  void resetClaimMarks();

  // Map value at the last pose moved by (dx, dy) mm in world axes; -1 when unknown,
  // outside the grid or in a missing tile.
  double mapValueAt(double dxMm, double dyMm) const;
  // The own-cell rule, the factor a likelihood takes from the map cell under the last
  // pose: 0 on unknown ground or ground valued 0.5 and up (the pose is ruled out), 0.1
  // on doubtful ground (0.3 up to 0.5), 1 on free ground.
  double ownCellFactor() const;

  // --- motion ---
  // Appends the last pose moved by the odometry displacement (dx, dy) mm and heading
  // change dheading, measured in the odometry frame that had heading odometryHeading
  // at the start of the motion. The new heading is brought into [-pi, pi].
  void applyOdometry(double dxMm, double dyMm, double dheadingRad, double odometryHeadingRad);

  // --- laser measurement ---
  // Multiplies laserLikelihood by the agreement of the scan grid, turned into this
  // particle's pose, with its map, applies the own-cell rule, and claims every tile
  // under the comparison window. dx, dy, dheading, referenceHeading: the motion from
  // the pose before the last to the scan pose (mm, rad). matcher and reduced are the
  // caller's scratch (one set per thread).
  void matchScan(const ScanGrid& grid, double dxMm, double dyMm, double dheadingRad,
                 double referenceHeadingRad, double sharpness, BlockStore& store,
                 ScanMatcher& matcher, ReducedScan& reduced);
  // The same in two phases, so that particles can be scored on several threads and
  // the block store touched in particle order afterwards: scoreScan changes only this
  // particle's laserLikelihood (claiming does not change any value it reads) and
  // returns the tiles to claim; claimScanWindow claims them and resets the marks.
  ScanClaimWindow scoreScan(const ScanGrid& grid, double dxMm, double dyMm, double dheadingRad,
                            double referenceHeadingRad, double sharpness, ScanMatcher& matcher,
                            ReducedScan& reduced);
  void claimScanWindow(const ScanClaimWindow& window, BlockStore& store);

  // --- visual landmarks (the landmark filter does the work) ---
  // The map's chunks are shared copy-on-write between particles after resampling (like
  // the map tiles): reading never copies; the first change to a landmark of a shared
  // chunk copies that chunk for this particle only, so contents are as if every
  // particle had its own list.
  const LandmarkMap& landmarks() const { return landmarks_; }
  // The map for a visual model's upkeep (a change copies a shared chunk first).
  LandmarkMap& mutableLandmarks() { return landmarks_; }
  // True when another particle holds some of the same landmark chunks (tests, statistics).
  bool sharesLandmarks() const { return landmarks_.sharedChunkCount() > 0; }
  // Makes every landmark chunk this particle's own (benchmarks: unshared maps).
  void unshareLandmarks() { landmarks_.unshare(); }
  // Matches the observations, updates the landmark map, multiplies visualLikelihood.
  // New landmarks point at shared[i] for observation i when given.
  void matchLandmarks(const std::vector<VisualObservation>& observations, double frameNumber,
                      double initialSeenCount,
                      const landmark_filter::SharedDescriptors* shared = nullptr);
  landmark_filter::Matrix2 observationCovariance(double xMm, double yMm) const;
  double landmarkDistance(int k, double xMm, double yMm) const;
  void fuseObservation(int k, double xMm, double yMm, double frameNumber);
  void addLandmark(const Landmark& landmark);
  void removeLandmark(int index);
  void forgetStaleLandmarks(double frameNumber);

  // --- resampling and maintenance ---
  // Takes over weight, path, laser and visual likelihoods, landmarks and tiles of
  // source (a temporary member-wise copy), moving reference counts accordingly.
  void assignFrom(const Particle& source);
  // Erases every cell not reachable from the world origin through free cells
  // (values in [0, 0.7)), making touched tiles private first.
  void pruneUnreachable(BlockStore& store);
  // One line "%d\t%d\t%d\t%d\t%lf\n" per known cell: block x, block y, cell x, cell y, value.
  void writeMapText(std::FILE* out) const;

  // --- drawing into 8-bit BGR images (100 mm per pixel, world origin at column 400,
  // row 200, world x up, world y left); colours given as red, green, blue ---
  void drawMap(cv::Mat& image) const;
  void drawPosition(cv::Mat& image, int red, int green, int blue) const;
  void drawPath(cv::Mat& image, int red, int green, int blue) const;
  void drawLandmarks(cv::Mat& image, const std::vector<VisualObservation>& observations,
                     double scale) const;

 private:
  landmark_filter::Pose filterPose() const;
  MapBlock*& blockSlot(int bx, int by) {
    return blocks_[static_cast<std::size_t>(bx * kMapBlocks + by)];
  }
  // Claim marks other than -1 lie in [markedFirst_, markedLast_] (indices bx * 50 + by),
  // so resetting them touches only that stretch.
  void noteMark(int k) {
    if (k < markedFirst_) markedFirst_ = k;
    if (k > markedLast_) markedLast_ = k;
  }
  void markPresent(int bx, int by) {
    const int k = bx * kMapBlocks + by;
    present_[static_cast<std::size_t>(k / 64)] |= std::uint64_t{1} << (k % 64);
  }

  double weight_ = 1.0;
  std::array<std::int8_t, kMapBlockCount> claimMarks_;  // [bx * 50 + by]
  int markedFirst_ = kMapBlockCount;
  int markedLast_ = -1;
  std::array<MapBlock*, kMapBlockCount> blocks_;  // [bx * 50 + by], null = no tile
  // One bit per block position that has a tile (bit k % 64 of word k / 64, k = bx * 50
  // + by), so that resampling visits only those.
  std::array<std::uint64_t, (kMapBlockCount + 63) / 64> present_;
  double visualLikelihood_ = 1.0;
  double laserLikelihood_ = 1.0;
  double combinedLikelihood_ = 1.0;
  LandmarkMap landmarks_;
  PathHistory path_;
};

// Draws the line (x1, y1)-(x2, y2) and a two-stroke head at (x2, y2).
void drawArrow(cv::Mat& image, int x1, int y1, int x2, int y2, const cv::Scalar& colour,
               int headLength, int thickness, int lineType, int shift);
// Copies every 3-byte pixel of source into destination with its top-left corner at
// column x, row y; the caller guarantees that it fits.
void pasteImage(cv::Mat& destination, const cv::Mat& source, int x, int y);

}  // namespace movo::engine
