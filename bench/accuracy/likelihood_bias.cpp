// likelihood_bias: where a laser model's likelihood peaks around the reference pose.
// For every k-th reference key frame of a log, particles are laid on a grid of offsets
// around the reference pose (x and y in steps of 0.1 m up to +-0.3 m, heading in steps
// of 0.05 rad up to +-0.15 rad) and scored against that step's scan by the laser model
// alone; printed: how far the best-scored offset lies from the reference (mean,
// position and heading), how often it is the reference itself, how many offsets tie at
// the best score, and the ratio of the reference's score to the best.
//
//   likelihood_bias --log DIR --map IMAGE --reference FILE [--every K] [--laser conflict|field]
//                   [--from STEP] [--to STEP]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/block_store.h"
#include "engine/initial_particles.h"
#include "engine/models/filter_profile.h"
#include "engine/parallel_runner.h"
#include "engine/scan_grid.h"
#include "input/slam_input_from_log.h"
#include "tools/offline/offline_map.h"

using movo::engine::BlockStore;
using movo::engine::FilterProfile;
using movo::engine::GlobalMapStaging;
using movo::engine::InitialParticleSet;
using movo::engine::LaserUpdateContext;
using movo::engine::makeRobustProfile;
using movo::engine::ParallelRunner;
using movo::engine::Particle;
using movo::engine::placeParticles;
using movo::engine::readRobustParameters;
using movo::engine::RobustParameters;
using movo::engine::ScanGrid;
using movo::engine::ScanScratch;

int main(int argc, char** argv) {
  std::string log, mapPath, referencePath, laserName = "conflict";
  int every = 10, from = 1, to = 1 << 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--log")
      log = v;
    else if (k == "--map")
      mapPath = v;
    else if (k == "--reference")
      referencePath = v;
    else if (k == "--laser")
      laserName = v;
    else if (k == "--every")
      every = std::atoi(v.c_str());
    else if (k == "--from")
      from = std::atoi(v.c_str());
    else if (k == "--to")
      to = std::atoi(v.c_str());
  }
  std::map<int, PoseMm> reference;
  std::ifstream in(referencePath);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    int index;
    double x, y, h;
    if (s >> index >> x >> y >> h) reference[index] = PoseMm{x * 1000.0, y * 1000.0, h};
  }
  std::optional<OfflineMap> map = loadMapImage(mapPath);
  if (!map) return 1;
  RobustParameters parameters =
      readRobustParameters({{"laser_model", laserName}, {"recovery", "0"}}, std::cerr);
  FilterProfile profile = makeRobustProfile(parameters);
  profile.laser->setMap(map->cells);

  std::vector<PoseMm> offsets;
  for (int ix = -3; ix <= 3; ++ix)
    for (int iy = -3; iy <= 3; ++iy)
      for (int ih = -3; ih <= 3; ++ih) offsets.push_back(PoseMm{ix * 100.0, iy * 100.0, ih * 0.05});
  const int n = static_cast<int>(offsets.size());
  GlobalMapStaging staging;
  staging.useInitialPose = true;
  std::ostream dropped(nullptr);  // placeParticles' messages go nowhere
  std::optional<InitialParticleSet> set = placeParticles(staging, map->cells, n, dropped);
  if (!set) return 1;
  ParallelRunner runner(1);
  std::vector<std::unique_ptr<ScanScratch>> scratch;
  scratch.push_back(std::make_unique<ScanScratch>());
  ScanGrid grid;

  SLAMinputFromLog input(log);
  int frames = 0, atReference = 0;
  double sumPos = 0, sumHeading = 0, sumTies = 0, sumRatio = 0, sumSignedHeading = 0;
  for (int step = 1; input.loadNext(); ++step) {
    if (step > to) break;
    const auto ref = reference.find(step);
    if (step < from || ref == reference.end() || (step % every) != 0 || !input.isLaserNew())
      continue;
    const LaserScan scan = input.takeLaserScan();
    grid.setScan(scan, 30000.0);
    // The tiles the scoring claims live in a store of this frame only (declared before
    // the particles, so it outlives them).
    BlockStore store;
    std::vector<Particle> particles = set->particles;  // shares the initial tiles
    for (int i = 0; i < n; ++i) {
      const PoseMm& o = offsets[static_cast<std::size_t>(i)];
      const PoseMm p{ref->second.x + o.x, ref->second.y + o.y, ref->second.heading + o.heading};
      Particle& q = particles[static_cast<std::size_t>(i)];
      q.appendPose(p.x, p.y, p.heading);
      q.appendPose(p.x, p.y, p.heading);
      q.setLaserLikelihood(1.0);
    }
    const LaserUpdateContext context{grid, scan, runner, scratch, store};
    profile.laser->update(particles, context);
    grid.reset();
    double best = -1.0;
    for (const Particle& q : particles) best = std::max(best, q.laserLikelihood());
    int ties = 0, first = -1;
    double tieX = 0, tieY = 0, tieH = 0;
    for (int i = 0; i < n; ++i) {
      if (particles[static_cast<std::size_t>(i)].laserLikelihood() != best) continue;
      ++ties;
      if (first < 0) first = i;
      tieX += offsets[static_cast<std::size_t>(i)].x;
      tieY += offsets[static_cast<std::size_t>(i)].y;
      tieH += offsets[static_cast<std::size_t>(i)].heading;
    }
    // The centre of the tied offsets stands for the peak.
    const double px = tieX / ties, py = tieY / ties, ph = tieH / ties;
    const int centre = n / 2;
    ++frames;
    if (particles[static_cast<std::size_t>(centre)].laserLikelihood() == best) ++atReference;
    sumPos += std::hypot(px, py) / 1000.0;
    sumHeading += std::fabs(ph);
    sumSignedHeading += ph;
    sumTies += ties;
    sumRatio +=
        best > 0 ? particles[static_cast<std::size_t>(centre)].laserLikelihood() / best : 0.0;
  }
  std::printf(
      "laser model %s, %d key frames (every %d-th step): peak %.3f m and %.3f rad (signed mean "
      "%+.3f rad) "
      "from the reference on average; reference scored best in %.1f %%; %.1f of %d offsets tie at "
      "the best; "
      "reference score / best %.3f\n",
      laserName.c_str(), frames, every, sumPos / frames, sumHeading / frames,
      sumSignedHeading / frames, 100.0 * atReference / frames, sumTies / frames, n,
      sumRatio / frames);
  return 0;
}
