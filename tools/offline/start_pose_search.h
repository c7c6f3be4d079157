// Finding where a log starts in a map: the first scans of the log, chained by their
// odometry, are laid over the map at every free cell and many headings, and scored by
// how close their beam end points fall to occupied map cells. The coarse pass is the
// engine's branch-and-bound global search (engine/global_search.h), which finds the
// exact best poses of that grid; the best ones are refined on a finer grid with more
// scans. Map frame: map cell (cx, cy) spans
// [cx, cx + 1) x [cy, cy + 1) times the cell size; poses as the engine takes them
// (x, y in m, heading in rad), for the log's first odometry pose.
#pragma once

#include <vector>

#include "engine/initial_particles.h"
#include "input/laser_scan.h"
#include "input/pose_mm.h"

struct StartSearchOptions {
  int coarseScans = 8;        // scans used in the coarse pass
  int refineScans = 24;       // scans used in the refinement
  int scanSpacing = 10;       // log steps between the scans used
  int headingCount = 120;     // coarse headings over the full turn
  int cellStride = 1;         // refinement reach around each coarse pose (cells)
  int beamStride = 2;         // coarse pass uses every this many beams
  int refineCandidates = 12;  // best coarse poses refined (at least 1 m or 30 degrees apart)
  double sigmaCells = 2.0;    // spread of the end-point score around occupied cells
  int threads = 0;            // 0 = all hardware threads
};

struct StartPoseCandidate {
  double xM = 0.0;
  double yM = 0.0;
  double headingRad = 0.0;
  double score = 0.0;  // mean end-point score over the scans used, 0..1
};

// One log step: the odometry pose (mm, rad) and the scan taken there.
struct LogStep {
  PoseMm odometry;
  LaserScan scan;
};

// Candidates, best first, at least 1 m or 30 degrees apart from each other. Empty
// when the map has no free cell or the log no valid beam.
std::vector<StartPoseCandidate> searchStartPose(const movo::engine::FloatMap& map,
                                                const std::vector<LogStep>& log,
                                                const StartSearchOptions& options);

// Share (0..1) of the scan's valid end points, seen from pose (mm, rad), that lie
// within distanceCells of an occupied map cell.
double wallShareWithin(const movo::engine::FloatMap& map, const LaserScan& scan, const PoseMm& pose,
                       double distanceCells);

// Mean end-point score of the given log steps (every stride-th) laid over the map from
// the start pose; the same measure as the search.
double scoreStartPose(const movo::engine::FloatMap& map, const std::vector<LogStep>& log,
                      const StartPoseCandidate& start, int scanCount, int scanSpacing,
                      double sigmaCells);
