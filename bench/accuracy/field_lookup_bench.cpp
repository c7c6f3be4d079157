// field_lookup_bench: the likelihood field's end-point lookup, cost and exactness.
//
// Cost: the positive-evidence factor of the robust laser model (60 beams of a log's
// scans, one log term per beam) for particles around the reference pose of each scan
// (0.1 m and 0.05 rad spread, as while tracking; with --reference) or on random free
// cells with random headings (without it), once with the distance from the end
// point's cell centre to the nearest wall cell's centre (one table read per beam, the
// field's per-cell score) and once with the distance from the end point itself to the
// nearest square of a wall's surface cells (the model's lookup). Printed in ns per
// particle, best of the repetitions.
//
// Exactness: at random positions within 1 m of a wall, the lookup's distance against
// the smallest distance to every surface wall square nearby (brute force), in bands
// of the true distance.
//
//   field_lookup_bench --map IMAGE --log DIR [--reference FILE] [--particles N] [--scans S]
//   [--repeat R]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/likelihood_field.h"
#include "engine/models/likelihood_field_laser_model.h"
#include "tools/offline/offline_log.h"
#include "tools/offline/offline_map.h"

using movo::engine::EndPointMm;
using movo::engine::LikelihoodField;
using movo::engine::LikelihoodFieldLaserModel;
using movo::engine::LikelihoodFieldOptions;
using movo::engine::scanEndPoints;

namespace {

using Clock = std::chrono::steady_clock;

struct Pose {
  double x, y, heading;
};

// The model's factor with the per-cell score (the lookup the model used before).
double cellCentreFactor(const LikelihoodField& field, const std::vector<EndPointMm>& points,
                        const Pose& pose, const LikelihoodFieldOptions& o) {
  const double c = std::cos(pose.heading);
  const double s = std::sin(pose.heading);
  const double floor = 1.0 - o.zHit;
  double logSum = 0.0;
  for (const EndPointMm& p : points) {
    const double h = field.hitScoreAtMm(pose.x + c * p.x - s * p.y, pose.y + s * p.x + c * p.y);
    logSum += std::log(std::max(o.zHit * h + floor, 1e-300));
  }
  return std::exp(o.evidenceWeight * logSum);
}

// Smallest distance (mm) from a position to any surface wall square within radius cells.
double bruteWallDistanceMm(const LikelihoodField& field, double xMm, double yMm, long radius) {
  const double u = xMm / field.cellMm();
  const double v = yMm / field.cellMm();
  const long cx = field.cellX(xMm);
  const long cy = field.cellY(yMm);
  double best = std::numeric_limits<double>::infinity();
  for (long y = cy - radius; y <= cy + radius; ++y) {
    for (long x = cx - radius; x <= cx + radius; ++x) {
      if (!field.isWallSurface(x, y)) continue;
      const double gx = std::max(0.0, std::max(x - u, u - (x + 1.0)));
      const double gy = std::max(0.0, std::max(y - v, v - (y + 1.0)));
      best = std::min(best, gx * gx + gy * gy);
    }
  }
  return std::sqrt(best) * field.cellMm();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mapPath, logPath, referencePath;
  int particles = 1000, scans = 20, repeat = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--map")
      mapPath = v;
    else if (k == "--log")
      logPath = v;
    else if (k == "--reference")
      referencePath = v;
    else if (k == "--particles")
      particles = std::max(1, std::atoi(v.c_str()));
    else if (k == "--scans")
      scans = std::max(1, std::atoi(v.c_str()));
    else if (k == "--repeat")
      repeat = std::max(1, std::atoi(v.c_str()));
  }
  if (mapPath.empty() || logPath.empty()) {
    std::fprintf(stderr,
                 "usage: field_lookup_bench --map IMAGE --log DIR [--reference FILE] [--particles "
                 "N] [--scans S]"
                 " [--repeat R]\n");
    return 2;
  }
  std::optional<OfflineMap> map = loadMapImage(mapPath);
  if (!map) return 1;
  const std::vector<LogStep> log = readLogSteps(logPath, referencePath.empty() ? scans * 10 : -1);
  if (log.empty()) {
    std::fprintf(stderr, "No log steps below %s.\n", logPath.c_str());
    return 1;
  }
  LikelihoodFieldLaserModel model;
  const auto t0 = Clock::now();
  model.setMap(map->cells);
  const double buildMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const LikelihoodField& field = *model.field();
  const LikelihoodFieldOptions& options = model.options();

  // Reference poses (index = log step, x y in m, heading in rad), if given.
  std::map<int, Pose> reference;
  if (!referencePath.empty()) {
    std::ifstream in(referencePath);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      int index;
      double x, y, h;
      if (fields >> index >> x >> y >> h) reference[index] = Pose{x * 1000.0, y * 1000.0, h};
    }
    if (reference.empty()) {
      std::fprintf(stderr, "No reference poses in %s.\n", referencePath.c_str());
      return 1;
    }
  }
  std::mt19937 random(1);
  std::uniform_int_distribution<int> px(0, field.width() - 1), py(0, field.height() - 1);
  std::uniform_real_distribution<double> within(0.0, 1.0), heading(-3.14159, 3.14159);
  std::normal_distribution<double> spread(0.0, 1.0);
  // Scans: every 10th step (with a reference: the steps of the key frames), 60 evenly
  // spaced beams as the model takes them, each with its particles.
  std::vector<std::vector<EndPointMm>> scanPoints;
  std::vector<std::vector<Pose>> scanPoses;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const auto ref = reference.find(static_cast<int>(i));
    if (reference.empty() ? i % 10 != 0 : ref == reference.end()) continue;
    const int beams = static_cast<int>(log[i].scan.ranges.size());
    const int stride = std::max(1, (beams + options.beams - 1) / options.beams);
    scanPoints.push_back(scanEndPoints(log[i].scan, stride));
    std::vector<Pose> poses;
    while (static_cast<int>(poses.size()) < particles) {
      if (!reference.empty()) {
        const Pose& r = ref->second;
        poses.push_back(Pose{r.x + 100.0 * spread(random), r.y + 100.0 * spread(random),
                             r.heading + 0.05 * spread(random)});
        continue;
      }
      const int cx = px(random), cy = py(random);
      if (!field.isFree(cx, cy)) continue;
      poses.push_back(Pose{(cx + within(random)) * field.cellMm(),
                           (cy + within(random)) * field.cellMm(), heading(random)});
    }
    scanPoses.push_back(std::move(poses));
    if (static_cast<int>(scanPoints.size()) >= scans) break;
  }
  if (scanPoints.empty()) {
    std::fprintf(stderr, "No scans with a reference pose.\n");
    return 1;
  }

  auto timePerParticleNs = [&](auto&& factor) {
    double best = std::numeric_limits<double>::infinity();
    double checksum = 0.0;
    for (int r = 0; r < repeat; ++r) {
      const auto start = Clock::now();
      for (std::size_t k = 0; k < scanPoints.size(); ++k)
        for (const Pose& pose : scanPoses[k]) checksum += factor(scanPoints[k], pose);
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      best = std::min(best, ns / (static_cast<double>(scanPoints.size()) * particles));
    }
    return std::make_pair(best, checksum);
  };
  const auto cell = timePerParticleNs([&](const std::vector<EndPointMm>& points, const Pose& pose) {
    return cellCentreFactor(field, points, pose, options);
  });
  const auto near = timePerParticleNs([&](const std::vector<EndPointMm>& points, const Pose& pose) {
    return model.evidenceFactor(points, pose.x, pose.y, pose.heading);
  });
  std::size_t beams = 0;
  for (const auto& points : scanPoints) beams += points.size();
  std::printf("map %s: %d x %d cells, field built in %.1f ms (both lookups' tables)\n",
              mapPath.c_str(), field.width(), field.height(), buildMs);
  std::printf(
      "evidence factor, %zu scans x %d particles %s, %.1f end points per scan, best of %d:\n",
      scanPoints.size(), particles, reference.empty() ? "anywhere" : "around the reference",
      static_cast<double>(beams) / scanPoints.size(), repeat);
  std::printf("  cell centre to wall centre (table read)  %8.1f ns per particle  (checksum %.6g)\n",
              cell.first, cell.second);
  std::printf("  end point to wall square (mask, labels)  %8.1f ns per particle  (checksum %.6g)\n",
              near.first, near.second);

  // Exactness near walls: positions within 1 m of a wall on known ground, by the true
  // distance in bands of 0.1 m up to 0.3 m and the rest.
  constexpr int kBands = 4;
  int tested[kBands] = {}, exact[kBands] = {};
  int below = 0;  // positions where the lookup measured less than the truth (a fault)
  double worst[kBands] = {}, sum[kBands] = {};
  double worstCell = 0.0;
  std::uniform_real_distribution<double> ux(0.0, field.width() * field.cellMm()),
      uy(0.0, field.height() * field.cellMm());
  for (int count = 0; count < 200000;) {
    const double x = ux(random), y = uy(random);
    const double d = field.wallDistanceAtMm(x, y);
    if (d < 0.0 || d > 1000.0) continue;
    const long radius = static_cast<long>(std::ceil(d / field.cellMm())) + 2;
    const double truth = bruteWallDistanceMm(field, x, y, radius);
    const double error = d - truth;  // >= 0: the lookup measures to a real surface square
    if (error < -1e-9) ++below;
    const int band = std::min(kBands - 1, static_cast<int>(truth / 100.0));
    ++count;
    ++tested[band];
    if (std::fabs(error) < 1e-9) ++exact[band];
    worst[band] = std::max(worst[band], error);
    sum[band] += error;
    worstCell =
        std::max(worstCell, std::fabs(field.distanceMm(field.cellX(x), field.cellY(y)) - truth));
  }
  std::printf(
      "wall-square distance against every surface wall square, 200000 positions within 1 m of a"
      " wall (the cell-centre distance: largest error %.1f mm):\n",
      worstCell);
  const char* names[kBands] = {"0-0.1 m", "0.1-0.2 m", "0.2-0.3 m", "0.3-1 m"};
  for (int b = 0; b < kBands; ++b) {
    if (tested[b] == 0) continue;
    std::printf(
        "  wall %-9s %6d positions: exact at %7.3f %%, mean error %.4f mm, largest %.2f mm\n",
        names[b], tested[b], 100.0 * exact[b] / tested[b], std::max(0.0, sum[b] / tested[b]),
        worst[b]);
  }
  std::printf("  below the truth anywhere: %d positions\n", below);
  return below == 0 ? 0 : 1;
}
