// Figures of the global pose search on a map and a log (one thread unless --threads):
//   - the time to build the likelihood field and the pooled maps, and the search time
//     to the best hypotheses for the first scans of the log (chained by odometry);
//   - with --at X,Y,HEADING (the known pose of the log's first step, map frame, m and
//     rad): how the scores of the laser models separate that pose from the search's
//     other hypotheses and from random free poses: the positive evidence (mean end-point
//     score of the likelihood field), the conflict count of the standard laser model
//     (walls the scan sees through), and the share of end points within 0.2 m of a wall.
//   - with --exhaustive: the same best poses by scoring every pose (slow on big maps).
//
//   global_search_bench --map IMAGE --log DIR [--scans N] [--spacing S] [--headings K]
//       [--levels L] [--hypotheses H] [--beam-stride B] [--thin MM] [--sigma MM]
//       [--at X,Y,HEADING] [--random N] [--exhaustive] [--repeat R] [--score-range S]
//       [--threads T] [--min-score M]
//   --threads T: threads for the search (the same result for any T).
//   --min-score M: no hypothesis below this mean score.
//   --score-range S: only hypotheses within S of the best (mean score), as the recovery
//   keeps them (0.2); without it the five best whatever their scores.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "engine/global_search.h"
#include "engine/initial_particles.h"
#include "engine/likelihood_field.h"
#include "engine/particle.h"
#include "engine/scan_grid.h"
#include "engine/scan_matcher.h"
#include "input/angles.h"
#include "tools/offline/offline_log.h"
#include "tools/offline/offline_map.h"

using movo::engine::appendEndPointsSeenFrom;
using movo::engine::EndPointMm;
using movo::engine::GlobalMapStaging;
using movo::engine::GlobalSearch;
using movo::engine::GlobalSearchOptions;
using movo::engine::GlobalSearchStatistics;
using movo::engine::InitialParticleSet;
using movo::engine::LikelihoodField;
using movo::engine::Particle;
using movo::engine::placeParticles;
using movo::engine::PoseHypothesis;
using movo::engine::ReducedScan;
using movo::engine::scanEndPoints;
using movo::engine::scanFitAt;
using movo::engine::ScanFitFigures;
using movo::engine::ScanGrid;
using movo::engine::ScanMatcher;
using movo::engine::thinEndPoints;

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The conflict factor of the standard laser model (sharpness 3, own-cell rule) for a
// pose: the particle's path gets the pose twice, so the scan pose is that pose.
double conflictFactor(Particle& particle, const ScanGrid& grid, const PoseMm& pose,
                      ScanMatcher& matcher, ReducedScan& reduced) {
  particle.appendPose(pose.x, pose.y, pose.heading);
  particle.appendPose(pose.x, pose.y, pose.heading);
  particle.setLaserLikelihood(1.0);
  particle.scoreScan(grid, 0.0, 0.0, 0.0, pose.heading, 3.0, matcher, reduced);
  return particle.laserLikelihood();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mapPath, logFolder;
  int scans = 8, spacing = 10, levels = 6, beamStride = 2, randomPoses = 2000, repeat = 3;
  double thinMm = 50.0, sigmaMm = 150.0;
  bool exhaustive = false, haveAt = false;
  PoseMm at;
  GlobalSearchOptions options;
  options.hypotheses = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--exhaustive") {
      exhaustive = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "Option " << key << " needs a value.\n";
      return 2;
    }
    const std::string value = argv[++i];
    const double number = std::atof(value.c_str());
    if (key == "--map")
      mapPath = value;
    else if (key == "--log")
      logFolder = value;
    else if (key == "--scans")
      scans = static_cast<int>(number);
    else if (key == "--spacing")
      spacing = static_cast<int>(number);
    else if (key == "--headings")
      options.headingCount = static_cast<int>(number);
    else if (key == "--levels")
      levels = static_cast<int>(number);
    else if (key == "--hypotheses")
      options.hypotheses = static_cast<int>(number);
    else if (key == "--threads")
      options.threads = static_cast<int>(number);
    else if (key == "--score-range")
      options.scoreRange = number;
    else if (key == "--min-score")
      options.minScore = number;
    else if (key == "--beam-stride")
      beamStride = static_cast<int>(number);
    else if (key == "--thin")
      thinMm = number;
    else if (key == "--sigma")
      sigmaMm = number;
    else if (key == "--random")
      randomPoses = static_cast<int>(number);
    else if (key == "--repeat")
      repeat = std::max(1, static_cast<int>(number));
    else if (key == "--at") {
      haveAt = std::sscanf(value.c_str(), "%lf,%lf,%lf", &at.x, &at.y, &at.heading) == 3;
      at.x *= 1000.0;
      at.y *= 1000.0;
    } else {
      std::cerr << "Unknown option " << key << ".\n";
      return 2;
    }
  }
  if (mapPath.empty() || scans < 1 || spacing < 1 || options.headingCount < 1 || beamStride < 1) {
    std::cerr << "usage: global_search_bench --map IMAGE --log DIR [--scans N] [--spacing S] "
                 "[--headings K]\n"
                 "       [--levels L] [--hypotheses H] [--beam-stride B] [--thin MM] [--sigma MM]\n"
                 "       [--at X,Y,HEADING] [--random N] [--exhaustive] [--repeat R] "
                 "[--score-range S] [--threads T] [--min-score M]\n";
    return 2;
  }
  std::optional<OfflineMap> map = loadMapImage(mapPath);
  if (!map) return 1;
  const std::vector<LogStep> log = readLogSteps(logFolder, scans * spacing);
  if (log.empty()) {
    std::cerr << "No log steps below " << logFolder << ".\n";
    return 1;
  }

  auto t0 = Clock::now();
  const LikelihoodField field(map->cells, sigmaMm);
  const double fieldMs = msSince(t0);
  t0 = Clock::now();
  // As the recovery builds it: more levels on large maps.
  levels = GlobalSearch::levelsFor(field.width(), field.height(), levels);
  const GlobalSearch search(field, levels);
  const double pooledMs = msSince(t0);

  // The first scans chained by odometry, in the frame of the first step.
  std::vector<EndPointMm> cloud;
  for (int k = 0; k < scans; ++k) {
    const std::size_t s = static_cast<std::size_t>(k) * static_cast<std::size_t>(spacing);
    if (s >= log.size()) break;
    appendEndPointsSeenFrom(scanEndPoints(log[s].scan, beamStride), log[s].odometry,
                            log.front().odometry, cloud);
  }
  const std::vector<EndPointMm> points = thinEndPoints(cloud, thinMm);
  std::printf(
      "map %d x %d cells, %ld free; %zu end points (%zu before thinning), %d headings, %d levels\n",
      field.width(), field.height(), field.freeCellCount(), points.size(), cloud.size(),
      options.headingCount, levels);
  std::printf("likelihood field %.1f ms, pooled maps %.1f ms\n", fieldMs, pooledMs);

  std::vector<PoseHypothesis> found;
  GlobalSearchStatistics statistics;
  std::vector<double> times;
  for (int r = 0; r < repeat; ++r) {
    GlobalSearchOptions one = options;
    one.hypotheses = 1;
    t0 = Clock::now();
    GlobalSearchStatistics bestStatistics;
    search.search(points, one, &bestStatistics);
    const double bestMs = msSince(t0);
    if (r == 0) {
      std::printf("best hypothesis: %lld bounds, %lld poses scored\n", bestStatistics.nodes,
                  bestStatistics.leaves);
    }
    t0 = Clock::now();
    found = search.search(points, options, &statistics);
    times.push_back(msSince(t0));
    std::printf("search run %d: best hypothesis %.1f ms, %d hypotheses %.1f ms\n", r + 1, bestMs,
                options.hypotheses, times.back());
  }
  const double total = static_cast<double>(field.freeCellCount()) * options.headingCount;
  std::printf("poses in the grid %.0f; per search of %d: %lld bounds, %lld poses scored\n", total,
              options.hypotheses, statistics.nodes, statistics.leaves);
  for (const PoseHypothesis& h : found) {
    std::printf("  hypothesis %.2f %.2f %.3f score %.4f\n", h.xMm / 1000.0, h.yMm / 1000.0,
                h.headingRad, h.score);
  }
  if (exhaustive) {
    t0 = Clock::now();
    const std::vector<PoseHypothesis> all = search.searchExhaustive(points, options);
    const double ms = msSince(t0);
    bool same = all.size() == found.size();
    for (std::size_t i = 0; same && i < all.size(); ++i) {
      same = all[i].cx == found[i].cx && all[i].cy == found[i].cy &&
             all[i].headingIndex == found[i].headingIndex && all[i].score == found[i].score;
    }
    std::printf("exhaustive: %.1f ms, %s\n", ms,
                same ? "identical hypotheses" : "DIFFERENT hypotheses");
  }

  if (haveAt) {
    // Scores of the first scan alone and of the chained scans, at the given pose, at
    // the search's other hypotheses and at random free poses.
    GlobalMapStaging staging;
    staging.useInitialPose = true;
    std::optional<InitialParticleSet> set = placeParticles(staging, map->cells, 1);
    if (!set) return 1;
    Particle& particle = set->particles.front();
    ScanGrid grid;
    grid.setScan(log.front().scan, 30000.0);
    ScanMatcher matcher;
    ReducedScan reduced;
    const std::vector<EndPointMm> first = scanEndPoints(log.front().scan, 1);
    struct Scored {
      PoseMm pose;
      double hit1, near1, conflict, hitChain;
    };
    auto score = [&](const PoseMm& p) {
      const ScanFitFigures one = scanFitAt(field, first, p);
      const ScanFitFigures chain = scanFitAt(field, points, p);
      return Scored{p, one.meanHit, one.nearShare,
                    conflictFactor(particle, grid, p, matcher, reduced), chain.meanHit};
    };
    const Scored truth = score(at);
    std::printf(
        "\nscores (first scan: positive evidence, share within 0.2 m, conflict factor; chained "
        "scans: "
        "positive evidence)\n");
    std::printf("  given pose        %.3f %.3f %.4f | %.3f\n", truth.hit1, truth.near1,
                truth.conflict, truth.hitChain);
    for (const PoseHypothesis& h : found) {
      const Scored s = score(PoseMm{h.xMm, h.yMm, h.headingRad});
      std::printf(
          "  hypothesis %6.2f %6.2f %6.3f (%.1f m from the given pose): %.3f %.3f %.4f | %.3f\n",
          h.xMm / 1000.0, h.yMm / 1000.0, h.headingRad,
          std::hypot(h.xMm - at.x, h.yMm - at.y) / 1000.0, s.hit1, s.near1, s.conflict, s.hitChain);
    }
    // Random free poses at least 1 m from the given one: how many score at least as
    // well as the given pose under each measure.
    std::mt19937 random(1);
    std::uniform_int_distribution<int> col(0, field.width() - 1), row(0, field.height() - 1);
    std::uniform_real_distribution<double> heading(-kPi, kPi);
    int drawn = 0, aboveHit = 0, aboveConflict = 0, aboveNear = 0, aboveChain = 0,
        aboveCombined = 0;
    const double truthCombined = truth.hit1 * truth.conflict;
    while (drawn < randomPoses) {
      const int cx = col(random), cy = row(random);
      if (!field.isFree(cx, cy)) continue;
      const PoseMm p{(cx + 0.5) * field.cellMm(), (cy + 0.5) * field.cellMm(), heading(random)};
      if (std::hypot(p.x - at.x, p.y - at.y) < 1000.0) continue;
      ++drawn;
      const Scored s = score(p);
      aboveHit += s.hit1 >= truth.hit1;
      aboveNear += s.near1 >= truth.near1;
      aboveConflict += s.conflict >= truth.conflict;
      aboveChain += s.hitChain >= truth.hitChain;
      aboveCombined += s.hit1 * s.conflict >= truthCombined;
    }
    std::printf("random free poses scoring at least as well as the given pose, of %d:\n", drawn);
    std::printf(
        "  conflict factor alone %d, positive evidence %d, share within 0.2 m %d, positive x "
        "conflict %d, "
        "chained positive evidence %d\n",
        aboveConflict, aboveHit, aboveNear, aboveCombined, aboveChain);
  }
  return 0;
}
