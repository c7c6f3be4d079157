// Engine benchmarks: matchScan per particle (kernels, literal steps, turned grid) and
// drawing a scan.
#include "bench/engine/engine_bench.h"

using movo::engine::BlockStore;
using movo::engine::MapBlock;
using movo::engine::ParallelRunner;
using movo::engine::Particle;
using movo::engine::PathPose;
using movo::engine::ReducedScan;
using movo::engine::ScanGrid;
using movo::engine::ScanMatcher;

namespace {

using namespace engine_bench;

// matchScan as the engine calls it, with the kernel range(1) (0 scalar, 1 AVX2, 2 AVX-512).
void BM_MatchScanPerParticle(benchmark::State& state) {
  MatchFixture f(static_cast<int>(state.range(0)));
  ScanMatcher matcher;
  if (!matcher.useKernel(kKernels[state.range(1)])) {
    state.SkipWithError("kernel not supported by this processor");
    return;
  }
  ReducedScan reduced;
  std::size_t i = 0;
  for (auto _ : state) {
    Particle& q = f.set.particles[i++ % f.set.particles.size()];
    double dx, dy, dh, ref;
    f.motion(q, dx, dy, dh, ref);
    q.setLaserLikelihood(1.0);
    q.matchScan(f.grid, dx, dy, dh, ref, 3.0, f.store, matcher, reduced);
    benchmark::DoNotOptimize(q.laserLikelihood());
  }
  state.counters["real_log"] = f.real ? 1 : 0;
}
BENCHMARK(BM_MatchScanPerParticle)->ArgsProduct({{0, 1}, {0, 1, 2}});

// The comparison of a turned and reduced scan with the particle's map, cell by cell
// over the whole window; claims cell by cell (literal) or tile by tile afterwards.
template <bool kLiteralClaims>
void compareWindow(Particle& q, const ReducedScan& r, BlockStore& store) {
  const PathPose& last = q.lastPose();
  const double X = last.x / 100, Y = last.y / 100;
  int occupied = 0, conflicts = 0;
  int bx0 = 50, bx1 = -1, by0 = 50, by1 = -1;
  for (int a = (r.minU - 150) / 2; a < (r.maxU - 150) / 2; ++a) {
    for (int b = (r.minV - 150) / 2; b < (r.maxV - 150) / 2; ++b) {
      const int gx = static_cast<int>(X + a + 1275 + 0.5);
      const int gy = static_cast<int>(Y + b + 1275 + 0.5);
      if (gx < 0 || gx > 2499 || gy < 0 || gy > 2499) continue;
      if (kLiteralClaims) q.claimBlock(gx / 50, gy / 50, store);
      bx0 = std::min(bx0, gx / 50), bx1 = std::max(bx1, gx / 50);
      by0 = std::min(by0, gy / 50), by1 = std::max(by1, gy / 50);
      const MapBlock* block = q.block(gx / 50, gy / 50);
      const double m = block != nullptr ? block->cell(gx % 50, gy % 50) : -1.0;
      if (m < 0) continue;
      const double s = r.cells[static_cast<std::size_t>((75 + a) * 150 + 75 + b)];
      if (s < 0 || (0.49 < s && s < 0.51)) continue;
      if (m >= 0.8) {
        ++occupied;
        if (s < 0.3) ++conflicts;
      }
    }
  }
  if (!kLiteralClaims) {
    for (int bx = bx0; bx <= bx1; ++bx)
      for (int by = by0; by <= by1; ++by) q.claimBlock(bx, by, store);
  }
  q.setLaserLikelihood(occupied > 0 ? std::exp(-3.0 * conflicts / occupied) : 0.5);
  q.resetClaimMarks();
}

// The literal steps: turn the whole grid, box, reduce (the matcher's reference), then
// compare cell by cell with claims in between.
void BM_MatchScanLiteral(benchmark::State& state) {
  MatchFixture f(static_cast<int>(state.range(0)));
  ScanMatcher matcher;
  ReducedScan r;
  std::size_t i = 0;
  for (auto _ : state) {
    Particle& q = f.set.particles[i++ % f.set.particles.size()];
    matcher.reduceReference(f.grid, q.lastPose().heading, r);
    compareWindow<true>(q, r, f.store);
    benchmark::DoNotOptimize(q.laserLikelihood());
  }
}
BENCHMARK(BM_MatchScanLiteral)->Arg(0)->Arg(1);

// The earlier fast path, for comparison: the turned grid over the whole informative
// region and the reduction of the whole box with the widest kernel, then the whole
// window compared.
void BM_MatchScanTurnedGrid(benchmark::State& state) {
  MatchFixture f(static_cast<int>(state.range(0)));
  ScanMatcher matcher;
  ReducedScan r;
  std::size_t i = 0;
  for (auto _ : state) {
    Particle& q = f.set.particles[i++ % f.set.particles.size()];
    matcher.reduce(f.grid, q.lastPose().heading, r);
    compareWindow<false>(q, r, f.store);
    benchmark::DoNotOptimize(q.laserLikelihood());
  }
}
BENCHMARK(BM_MatchScanTurnedGrid)->Arg(0)->Arg(1);

void BM_SetScan(benchmark::State& state) {
  const LaserScan scan = scanAt(loopPose(10));
  ScanGrid grid;
  for (auto _ : state) {
    grid.setScan(scan, 30000.0);
    benchmark::DoNotOptimize(grid.cells());
    grid.reset();
  }
}
BENCHMARK(BM_SetScan);

// The second scan of a fresh grid, which builds the stored free-pass visits of its
// beam geometry (once per grid and geometry; the first scan is traced directly).
void BM_SetScanStoreBuild(benchmark::State& state) {
  const LaserScan first = scanAt(loopPose(10)), second = scanAt(loopPose(11));
  for (auto _ : state) {
    state.PauseTiming();
    auto grid = std::make_unique<ScanGrid>();
    grid->setScan(first, 30000.0);
    grid->reset();
    state.ResumeTiming();
    grid->setScan(second, 30000.0);
    benchmark::DoNotOptimize(grid->cells());
    state.PauseTiming();
    grid.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SetScanStoreBuild)->Unit(benchmark::kMillisecond);

// Drawing the scans of the laser cycle below (50 poses in turn, as the engine draws
// them: the free pass on the workers of a runner of range(0) threads), with the CPU
// time of the whole process.
void BM_SetScanCycle(benchmark::State& state) {
  std::vector<LaserScan> scans;
  for (int k = 1; k <= 50; ++k) scans.push_back(scanAt(loopPose(k)));
  ParallelRunner runner(static_cast<int>(state.range(0)));
  ScanGrid grid;
  std::size_t k = 0;
  for (auto _ : state) {
    grid.setScan(scans[k++ % scans.size()], 30000.0, &runner);
    benchmark::DoNotOptimize(grid.cells());
    grid.reset();
  }
}
BENCHMARK(BM_SetScanCycle)
    ->Arg(1)
    ->Arg(2)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
