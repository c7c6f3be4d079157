/*
 * Lays the end points of several scans over a distance-based score map and returns the start poses
 * under which they fall closest to walls. searchStartPose takes coarse seeds from the engine's
 * global search, then tries nearby poses around each seed on several threads and merges the
 * results. The refinement and scoreStartPose share endPoints and scoreAt, so their scores are
 * comparable when sigma, scan count and spacing agree. wallShareWithin uses the same kind of field
 * but counts hits instead of averaging scores. Log and scan lengths are in mm, candidates in m,
 * and field lookups in whole cells.
 */
#include "tools/offline/start_pose_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "engine/global_search.h"
#include "engine/likelihood_field.h"
#include "input/angles.h"

using movo::engine::appendEndPointsSeenFrom;
using movo::engine::CompactCells;
using movo::engine::EndPointMm;
using movo::engine::FloatMap;
using movo::engine::GlobalSearch;
using movo::engine::GlobalSearchOptions;
using movo::engine::LikelihoodField;
using movo::engine::PoseHypothesis;
using movo::engine::scanEndPoints;

namespace {

constexpr double kFreeBelow = 0.3;
constexpr double kOccupiedFrom = 0.8;

// Score per map cell: exp(-d^2 / 2 sigma^2) with d the distance (cells) to the nearest
// occupied cell; 0 on unknown cells. Index cx * height + cy.
struct ScoreField {
  int width = 0;
  int height = 0;
  std::vector<float> score;
  std::vector<unsigned char> free;  // start candidates
  // Outside the map the score is 0, so a beam that leaves the map lowers the mean just like one
  // that ends on unknown ground.
  float at(long cx, long cy) const {
    if (cx < 0 || cy < 0 || cx >= width || cy >= height) return 0.0f;
    return score[static_cast<std::size_t>(cx) * height + cy];
  }
};

// The map's cells are stored row by row (cy * width + cx), the field's column by column (cx *
// height + cy), so the two indices must not be mixed. Cells missing from a short cell vector are
// treated as unknown.
ScoreField makeField(const FloatMap& map, double sigmaCells) {
  ScoreField f;
  f.width = map.width;
  f.height = map.height;
  // distanceTransform measures the distance to the nearest zero pixel, so walls are 0 and
  // everything else is 255.
  cv::Mat notOccupied(map.height, map.width, CV_8UC1, cv::Scalar(255));
  for (int cy = 0; cy < map.height; ++cy) {
    for (int cx = 0; cx < map.width; ++cx) {
      const std::size_t i = static_cast<std::size_t>(cy) * map.width + cx;
      if (i < map.cells.size() && map.cells[i] >= kOccupiedFrom)
        notOccupied.at<unsigned char>(cy, cx) = 0;
    }
  }
  cv::Mat distance;
  cv::distanceTransform(notOccupied, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
  f.score.assign(static_cast<std::size_t>(map.width) * map.height, 0.0f);
  f.free.assign(f.score.size(), 0);
  for (int cy = 0; cy < map.height; ++cy) {
    for (int cx = 0; cx < map.width; ++cx) {
      const std::size_t i = static_cast<std::size_t>(cy) * map.width + cx;
      const double v = i < map.cells.size() ? map.cells[i] : -1.0;
      const std::size_t k = static_cast<std::size_t>(cx) * map.height + cy;
      if (v >= 0.0 && v < kFreeBelow) f.free[k] = 1;
      if (v < 0.0 || (v >= kFreeBelow && v < kOccupiedFrom)) continue;  // unknown ground
      const double d = distance.at<float>(cy, cx);
      // With sigma 2, a wall cell scores 1, a cell 2 away exp(-4/8) = 0.61 and one 4 away
      // exp(-16/8) = 0.14.
      f.score[k] = static_cast<float>(std::exp(-d * d / (2.0 * sigmaCells * sigmaCells)));
    }
  }
  return f;
}

// The field of the last map and spread asked for on this thread.
const ScoreField& cachedField(const FloatMap& map, double sigmaCells) {
  // Repeated calls with the same map and spread skip the distance transform. Each thread has its
  // own field, so no lock is needed; the returned reference shows another field once this thread
  // asks for a different map or spread.
  static thread_local ScoreField field;
  static thread_local const CompactCells* cells = nullptr;
  static thread_local std::size_t size = 0;
  static thread_local int width = -1;
  static thread_local double sigma = -1.0;
  if (cells != &map.cells || size != map.cells.size() || width != map.width ||
      sigma != sigmaCells) {
    field = makeField(map, sigmaCells);
    cells = &map.cells;
    size = map.cells.size();
    width = map.width;
    sigma = sigmaCells;
  }
  return field;
}

// End points of the chosen scans in the frame of the first odometry pose turned by
// the start heading: offsets (mm) from the start position.
struct Offsets {
  std::vector<double> x, y;
};

// Indices 0, spacing, 2 * spacing and so on, cut off at the end of the log: 8 scans at spacing 10
// give 0 to 70, but a log of 35 steps gives just 0, 10, 20 and 30.
std::vector<int> chosenSteps(const std::vector<LogStep>& log, int count, int spacing) {
  std::vector<int> steps;
  for (int k = 0; k < count; ++k) {
    const long s = static_cast<long>(k) * spacing;
    if (s >= static_cast<long>(log.size())) break;
    steps.push_back(static_cast<int>(s));
  }
  return steps;
}

// The log must not be empty. The result depends on the heading but not on the start position, so
// one set of offsets serves every position tried at that heading.
Offsets endPoints(const std::vector<LogStep>& log, const std::vector<int>& steps, double headingRad,
                  int beamStride) {
  Offsets out;
  const PoseMm& o0 = log.front().odometry;
  // If the odometry starts at heading 0.5 and the start heading is 2.0, travel is turned by 1.5; a
  // later scan taken at odometry heading 0.7 then looks along 2.2.
  const double turn = headingRad - o0.heading;  // odometry frame to map frame
  for (int s : steps) {
    const LogStep& st = log[static_cast<std::size_t>(s)];
    const double dx = st.odometry.x - o0.x;
    const double dy = st.odometry.y - o0.y;
    const double px = dx * std::cos(turn) - dy * std::sin(turn);
    const double py = dx * std::sin(turn) + dy * std::cos(turn);
    const double heading = headingRad + (st.odometry.heading - o0.heading);
    const LaserScan& scan = st.scan;
    if (scan.count <= 0) continue;
    // Scan angles are in degrees. A scan from -90 to 90 with count 360 has steps of 0.5, so beam
    // 359 points to 89.5.
    const double stepDeg = (scan.endAngle - scan.startAngle) / scan.count;
    for (int i = 0; i < static_cast<int>(scan.ranges.size()); i += beamStride) {
      const double r = scan.ranges[static_cast<std::size_t>(i)];
      // Ranges are in mm. The negated form also drops NaN, for which both comparisons are false.
      if (!(r > 100.0 && r <= 30000.0)) continue;
      const double a = heading + (scan.startAngle + i * stepDeg) * kPi / 180.0;
      out.x.push_back(px + r * std::cos(a));
      out.y.push_back(py + r * std::sin(a));
    }
  }
  return out;
}

double scoreAt(const ScoreField& f, const Offsets& o, double xMm, double yMm, double cellMm) {
  if (o.x.empty()) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < o.x.size(); ++i) {
    // floor, not a plain cast, keeps points just outside the map outside: -0.4 cells becomes -1
    // and scores 0, where a cast would give cell 0.
    sum += f.at(static_cast<long>(std::floor((xMm + o.x[i]) / cellMm)),
                static_cast<long>(std::floor((yMm + o.y[i]) / cellMm)));
  }
  return sum / static_cast<double>(o.x.size());
}

// Either difference is enough: two poses 0.2 m apart but 40 degrees turned are distinct. The
// heading difference is wrapped so that headings on both sides of the full turn can still count as
// close.
bool farApart(const StartPoseCandidate& a, const StartPoseCandidate& b) {
  const double d = std::hypot(a.xM - b.xM, a.yM - b.yM);
  double dh = std::fabs(wrapAngle(a.headingRad - b.headingRad));
  return d >= 1.0 || dh >= 30.0 * kPi / 180.0;
}

int threadsFor(int requested) {
  if (requested > 0) return requested;
  // hardware_concurrency() may return 0 when the number is unknown; at least one thread must run
  // or no work would be done.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Threads draw indices from a shared counter, so each index runs once and slow items don't hold up
// the others. The body must be fit for concurrent calls. All threads are joined before returning,
// which keeps the captured references alive.
template <class Body>
void parallelFor(int count, int threads, Body body) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < count; i = next++) body(i);
    });
  }
  for (std::thread& t : pool) t.join();
}

}  // namespace

double wallShareWithin(const FloatMap& map, const LaserScan& scan, const PoseMm& pose,
                       double distanceCells) {
  // Scores are exp(-d^2 / 2 sigma^2); with sigma = distanceCells, d <= distanceCells
  // means a score of at least exp(-1/2).
  const ScoreField& field = cachedField(map, distanceCells);
  if (scan.count <= 0) return 0.0;
  const double cellMm = map.xScale * 1000.0;
  // With distanceCells = 4, an end point 3 cells from a wall scores exp(-9/32) = 0.75 and counts;
  // one 5 cells away scores exp(-25/32) = 0.46 and does not.
  const double threshold = std::exp(-0.5) - 1e-9;
  const double stepDeg = (scan.endAngle - scan.startAngle) / scan.count;
  int valid = 0, near = 0;
  for (std::size_t i = 0; i < scan.ranges.size(); ++i) {
    const double r = scan.ranges[i];
    if (!(r > 100.0 && r <= 30000.0)) continue;
    const double a =
        pose.heading + (scan.startAngle + static_cast<double>(i) * stepDeg) * kPi / 180.0;
    // Counted before the lookup, so beams ending off the map or on unknown ground stay in the
    // divisor and lower the share.
    ++valid;
    if (field.at(static_cast<long>(std::floor((pose.x + r * std::cos(a)) / cellMm)),
                 static_cast<long>(std::floor((pose.y + r * std::sin(a)) / cellMm))) >= threshold)
      ++near;
  }
  return valid > 0 ? static_cast<double>(near) / valid : 0.0;
}

double scoreStartPose(const FloatMap& map, const std::vector<LogStep>& log,
                      const StartPoseCandidate& start, int scanCount, int scanSpacing,
                      double sigmaCells) {
  if (log.empty()) return 0.0;
  const ScoreField& field = cachedField(map, sigmaCells);
  const Offsets o = endPoints(log, chosenSteps(log, scanCount, scanSpacing), start.headingRad, 1);
  return scoreAt(field, o, start.xM * 1000.0, start.yM * 1000.0, map.xScale * 1000.0);
}

std::vector<StartPoseCandidate> searchStartPose(const FloatMap& map,
                                                const std::vector<LogStep>& log,
                                                const StartSearchOptions& options) {
  std::vector<StartPoseCandidate> result;
  if (log.empty() || map.width <= 0 || map.height <= 0) return result;
  const double cellMm = map.xScale * 1000.0;
  const ScoreField field = makeField(map, options.sigmaCells);
  const int threads = threadsFor(options.threads);

  // Coarse pass: the branch-and-bound search of the engine over every free cell and
  // headingCount headings, on the same end-point score (a likelihood field with the
  // same spread): the exact best poses of that grid, at least 1 m or 30 degrees apart.
  const std::vector<int> coarseSteps = chosenSteps(log, options.coarseScans, options.scanSpacing);
  const LikelihoodField likelihood(map, options.sigmaCells * cellMm);
  const GlobalSearch search(likelihood);
  // All coarse scans go into one cloud, seen from the first odometry pose, so the search places
  // them as a single rigid shape.
  std::vector<EndPointMm> cloud;
  for (int s : coarseSteps) {
    const LogStep& st = log[static_cast<std::size_t>(s)];
    appendEndPointsSeenFrom(scanEndPoints(st.scan, options.beamStride), st.odometry,
                            log.front().odometry, cloud);
  }
  GlobalSearchOptions searchOptions;
  searchOptions.headingCount = options.headingCount;
  searchOptions.hypotheses = options.refineCandidates;
  searchOptions.separationMm = 1000.0;
  searchOptions.separationRad = 30.0 * kPi / 180.0;
  std::vector<StartPoseCandidate> seeds;
  for (const PoseHypothesis& h : search.search(cloud, searchOptions)) {
    seeds.push_back(StartPoseCandidate{h.xMm / 1000.0, h.yMm / 1000.0, h.headingRad, h.score});
  }
  if (seeds.empty()) return result;

  // Refinement: around each seed, quarter cells and finer headings, more scans.
  const std::vector<int> refineSteps = chosenSteps(log, options.refineScans, options.scanSpacing);
  // Must be computed from a headingCount above zero. With 120 headings the coarse step is 3
  // degrees, and the refinement covers 3 degrees to either side in steps of 0.5.
  const double coarseHeadingStep = 2.0 * kPi / options.headingCount;
  std::vector<StartPoseCandidate> refined(seeds.size());
  parallelFor(static_cast<int>(seeds.size()), threads, [&](int k) {
    const StartPoseCandidate& s = seeds[static_cast<std::size_t>(k)];
    StartPoseCandidate best = s;
    // The seed's score comes from other scans and beams, so it must not compete here. Any free
    // pose tried beats -1, even with score 0; a seed without one keeps -1 and is dropped at the
    // end.
    best.score = -1.0;
    for (int hs = -6; hs <= 6; ++hs) {
      const double heading = s.headingRad + hs * coarseHeadingStep / 6.0;
      const Offsets o = endPoints(log, refineSteps, heading, 1);
      const double reach = options.cellStride * cellMm;
      // With cellStride 1 this gives 9 offsets per axis, from -1 to +1 cell, so up to 81 positions
      // per heading. The small margin keeps rounding from losing the last one.
      for (double dx = -reach; dx <= reach + 1e-9; dx += cellMm / 4.0) {
        for (double dy = -reach; dy <= reach + 1e-9; dy += cellMm / 4.0) {
          const double x = s.xM * 1000.0 + dx;
          const double y = s.yM * 1000.0 + dy;
          const long cx = static_cast<long>(std::floor(x / cellMm));
          const long cy = static_cast<long>(std::floor(y / cellMm));
          if (cx < 0 || cy < 0 || cx >= map.width || cy >= map.height) continue;
          if (!field.free[static_cast<std::size_t>(cx) * map.height + cy]) continue;
          const double score = scoreAt(field, o, x, y, cellMm);
          if (score > best.score)
            best = StartPoseCandidate{x / 1000.0, y / 1000.0, wrapAngle(heading), score};
        }
      }
    }
    // Each call writes just its own slot, sized beforehand, so the threads need no lock.
    refined[static_cast<std::size_t>(k)] = best;
  });
  std::sort(refined.begin(), refined.end(),
            [](const auto& a, const auto& b) { return a.score > b.score; });
  // Refinement can move two seeds towards the same pose, so the distance rule is applied again.
  // Going from best to worst, the higher score of a close pair survives.
  for (const auto& c : refined) {
    bool near = false;
    for (const auto& r : result) near = near || !farApart(c, r);
    if (!near && c.score >= 0.0) result.push_back(c);
  }
  return result;
}
