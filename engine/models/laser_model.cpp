#include "engine/models/laser_model.h"

#include "engine/parallel_runner.h"

namespace movo::engine {

void lastMotion(const Particle& p, double& dx, double& dy, double& dh, double& ref) {
  const int k = p.pathCount();
  const PathPose& last = p.pathPose(k - 1);
  const PathPose& before = p.pathPose(k >= 2 ? k - 2 : k - 1);
  dx = last.x - before.x;
  dy = last.y - before.y;
  dh = last.heading - before.heading;
  ref = before.heading;
}

void ClassicLaserModel::update(std::vector<Particle>& particles,
                               const LaserUpdateContext& context) {
  const int n = static_cast<int>(particles.size());
  if (context.runner.threads() == 1) {
    ScanScratch& s = *context.scratch.front();
    for (Particle& p : particles) {
      double dx, dy, dh, ref;
      lastMotion(p, dx, dy, dh, ref);
      p.matchScan(context.grid, dx, dy, dh, ref, kSharpness, context.blockStore, s.matcher,
                  s.reduced);
    }
    return;
  }
  // Score on the workers (each particle reads only its own tiles and writes only its
  // own likelihood), then claim the tiles in particle order so that the block store
  // sees exactly the sequence of a single-threaded run.
  claimWindows_.assign(static_cast<std::size_t>(n), ScanClaimWindow{});
  context.runner.run(n, [&](int i, int worker) {
    Particle& p = particles[static_cast<std::size_t>(i)];
    ScanScratch& s = *context.scratch[static_cast<std::size_t>(worker)];
    double dx, dy, dh, ref;
    lastMotion(p, dx, dy, dh, ref);
    claimWindows_[static_cast<std::size_t>(i)] =
        p.scoreScan(context.grid, dx, dy, dh, ref, kSharpness, s.matcher, s.reduced);
  });
  for (int i = 0; i < n; ++i) {
    particles[static_cast<std::size_t>(i)].claimScanWindow(
        claimWindows_[static_cast<std::size_t>(i)], context.blockStore);
  }
}

}  // namespace movo::engine
