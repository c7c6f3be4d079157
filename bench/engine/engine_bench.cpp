// Engine benchmarks. Figures (per run, same machine):
//   BM_MatchScanPerParticle/F/K / BM_MatchScanLiteral/F   matchScan of one particle with
//                                                   kernel K (scalar, AVX2, AVX-512) and
//                                                   the literal steps, on the benchmark
//                                                   room (F = 0) or a real fr079 scan and
//                                                   map (F = 1); BM_MatchScanTurnedGrid/F
//                                                   the earlier path over the turned grid
//   BM_SetScan                                      drawing a 361-beam scan
//   BM_LaserCycle/N/threads                         whole laser-only cycle
//   BM_Resample/N, BM_CollectBlocks/N               linear in N
//   BM_MemoryAfter20Cycles/N                        bytes per particle (counter) on the Wean
//                                                   map (a synthetic map if it is absent)
//   BM_CameraCycle/N/threads/copy                   whole camera cycle (SIFT, landmark and
//                                                   laser updates) on a rendered textured
//                                                   room after 30 warm-up cycles; copy = 1
//                                                   gives every particle its own landmark
//                                                   list after each cycle, as resampling
//                                                   did before the lists were shared
// At the end a summary prints the ratios of each optimised path to its straightforward
// version and the scaling figures, all from this run.
// The engine's progress messages are discarded while the benchmarks run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <ext/stdio_filebuf.h>

#include <cstdio>
#include <cstring>

#include <cmath>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "engine/block_store.h"
#include "engine/initial_particles.h"
#include "engine/localization_engine.h"
#include "engine/parallel_runner.h"
#include "engine/random_source.h"
#include "engine/scan_grid.h"
#include "engine/scan_matcher.h"
#include "input/angles.h"
#include "tests/engine/test_world.h"
#include "tests/vision/textured_scene.h"
#include "tools/offline/offline_log.h"
#include "tools/offline/offline_map.h"

namespace {

// A 20 m x 15 m room with pillars and wall pieces: walls in view in every direction.
const FloatMap& benchMap() {
  static const FloatMap map = [] {
    std::vector<std::string> rows(150, std::string(200, '.'));
    rows.front() = rows.back() = std::string(200, '#');
    for (auto& r : rows) r.front() = r.back() = '#';
    for (int x = 15; x < 190; x += 23)
      for (int y = 12; y < 140; y += 31)
        for (int d = 0; d < 3; ++d)
          for (int e = 0; e < 3; ++e)
            rows[static_cast<std::size_t>(y + d)][static_cast<std::size_t>(x + e)] = '#';
    return test_world::mapFromRows(rows);
  }();
  return map;
}

// Pose of a robot driving a loop through the room (mm, rad).
PoseMm loopPose(int k) {
  const double a = 0.02 * k;
  return PoseMm{10000.0 + 5000.0 * std::cos(a), 7500.0 + 4000.0 * std::sin(a), a + kPi / 2};
}

LaserScan scanAt(const PoseMm& p) {
  return test_world::simulateScan(benchMap(), p.x, p.y, p.heading, 361, 180.0);
}

InitialParticleSet initialSet(const FloatMap& map, int n, double xM, double yM, double heading) {
  GlobalMapStaging staging;
  staging.useInitialPose = true;
  staging.initialPoseX = xM;
  staging.initialPoseY = yM;
  staging.initialPoseHeading = heading;
  return std::move(*placeParticles(staging, map, n));
}

// ---- matchScan per particle ----

// A scan and particles spread around its pose, as after a few noisy predictions: on
// the benchmark room (fixture 0), or a real scan of the fr079 log at its reference
// pose on the log's map (fixture 1; the room again if the log is absent).
struct MatchFixture {
  ScanGrid grid;
  InitialParticleSet set;
  BlockStore store;
  bool real = false;
  LaserScan scans[2];  // the scan drawn, and another one taken close by
  explicit MatchFixture(int which) {
    PoseMm p = loopPose(10);
    const FloatMap* map = &benchMap();
    static std::optional<OfflineMap> fr079;
    static std::vector<LogStep> steps;
    static PoseMm reference;
    if (which == 1) {
      const std::string dir = std::string(MOVO_DATASETS) + "/fr079";
      if (!fr079) {
        fr079 = loadMapImage(dir + "/map.png");
        steps = readLogSteps(dir + "/log", 101);
        std::ifstream keys(dir + "/reference_keyframes.txt");
        std::string line;
        while (std::getline(keys, line)) {
          if (line.empty() || line[0] == '#') continue;
          std::istringstream in(line);
          int index = 0;
          double x = 0, y = 0, h = 0;
          in >> index >> x >> y >> h;
          if (index == 100) reference = PoseMm{x * 1000.0, y * 1000.0, h};
        }
      }
      if (fr079 && steps.size() > 100 && reference.x != 0.0) {
        real = true;
        map = &fr079->cells;
        p = reference;
        scans[0] = steps[100].scan;
        scans[1] = steps[99].scan;
      }
    }
    if (!real) {
      scans[0] = scanAt(p);
      scans[1] = scanAt(loopPose(11));
    }
    grid.setScan(scans[0], 30000.0);
    set = initialSet(*map, 64, p.x / 1000.0, p.y / 1000.0, p.heading);
    seedRandomForTest(1);
    for (Particle& q : set.particles)
      q.appendPose(p.x + 100 * gaussianRandom(), p.y + 100 * gaussianRandom(),
                   p.heading + 0.05 * gaussianRandom());
  }
  void motion(const Particle& q, double& dx, double& dy, double& dh, double& ref) const {
    const PathPose& a = q.pathPose(q.pathCount() - 1);
    const PathPose& b = q.pathPose(q.pathCount() - 2);
    dx = a.x - b.x;
    dy = a.y - b.y;
    dh = a.heading - b.heading;
    ref = b.heading;
  }
  // Scores particle i against the grid with the given scratch (its likelihood reset
  // first, so that repeated rounds stay away from underflow).
  void score(int i, ScanMatcher& matcher, ReducedScan& reduced) {
    Particle& q = set.particles[static_cast<std::size_t>(i)];
    double dx, dy, dh, ref;
    motion(q, dx, dy, dh, ref);
    q.setLaserLikelihood(1.0);
    benchmark::DoNotOptimize(q.scoreScan(grid, dx, dy, dh, ref, 3.0, matcher, reduced));
  }
};

const ScanMatcher::Kernel kKernels[] = {ScanMatcher::Kernel::kScalar, ScanMatcher::Kernel::kAvx2,
                                        ScanMatcher::Kernel::kAvx512};
const char* const kKernelNames[] = {"scalar", "AVX2", "AVX-512"};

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

// ---- whole laser-only cycles ----

// One engine driven round the benchmark loop: cycle k gets loop pose k and the k-th of
// 50 scans, wrapping after 50.
struct LoopCycles {
  SLAMinput input;
  std::unique_ptr<LocalizationEngine> engine;
  std::vector<LaserScan> scans;
  int k = 1;

  LoopCycles(int n, int threads) {
    seedRandomForTest(5);
    const PoseMm start = loopPose(0);
    input.setRobotPose(start.x, start.y, start.heading);
    engine = std::make_unique<LocalizationEngine>(
        n, &input, false, false,
        initialSet(benchMap(), n, start.x / 1000.0, start.y / 1000.0, start.heading));
    engine->setThreadCount(threads);
    for (int i = 1; i <= 50; ++i) scans.push_back(scanAt(loopPose(i)));
  }
  void cycle() {
    const PoseMm p = loopPose(k);
    input.setRobotPose(p.x, p.y, p.heading);
    input.setLaserScan(scans[static_cast<std::size_t>((k - 1) % 50)]);
    engine->processCycle();
    k = k % 50 + 1;
  }
};

void BM_LaserCycle(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  LoopCycles loop(n, static_cast<int>(state.range(1)));
  for (auto _ : state) loop.cycle();
  state.counters["particles"] = n;
  state.counters["threads"] = loop.engine->threadCount();
}
// Wall time per cycle, and the CPU time of the whole process (all threads) per cycle.
BENCHMARK(BM_LaserCycle)
    ->ArgsProduct({{100, 500, 1000}, {1}})
    ->Args({100, 2})
    ->Args({1000, 2})
    ->Args({100, 0})
    ->Args({500, 0})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same cycles with a fixed count after 50 untimed ones, so that every thread count
// times exactly the same cycles of the same filter (the timed cycles of BM_LaserCycle
// depend on how many fit into its time): CPU against wall of a parallel cycle.
void BM_LaserCycleSame(benchmark::State& state) {
  LoopCycles loop(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (int warm = 0; warm < 50; ++warm) loop.cycle();
  for (auto _ : state) loop.cycle();
  state.counters["threads"] = loop.engine->threadCount();
}
BENCHMARK(BM_LaserCycleSame)
    ->Args({100, 1})
    ->Args({100, 2})
    ->Iterations(300)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaserCycleSame)
    ->Args({1000, 1})
    ->Args({1000, 2})
    ->Iterations(40)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// CPU of a parallel cycle against one thread, with the machine's drift taken out: two
// engines of N particles (the first argument) on the same inputs, one on 1 thread and one
// on T (the second argument), take turns cycle by cycle, the random source seeded alike
// before each cycle of either (the results do not depend on the thread count, so both
// run the same filter). Counters: per cycle, the CPU time and the wall time of each
// engine, after 50 untimed cycles. The CPU time of an engine is that of the calling
// thread during its cycles; the workers' threads belong to the T-thread engine alone, so
// all CPU time of the other threads of the process over the timed cycles is added to it
// (a worker's going to sleep, or a late wake-up, may fall into the other engine's cycle).
double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
// CPU time of the threads other than the calling one since start().
struct OtherThreadsCpu {
  double process0 = 0.0, thread0 = 0.0;
  void start() {
    process0 = processCpuMs();
    thread0 = threadCpuMs();
  }
  double ms() const { return (processCpuMs() - process0) - (threadCpuMs() - thread0); }
};
double wallMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void BM_LaserCycleThreadCost(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int many = static_cast<int>(state.range(1));
  const PoseMm start = loopPose(0);
  struct Run {
    SLAMinput input;
    std::unique_ptr<LocalizationEngine> engine;
    double cpu = 0.0, wall = 0.0;
  };
  Run runs[2];
  for (int r = 0; r < 2; ++r) {
    seedRandomForTest(5);
    runs[r].input.setRobotPose(start.x, start.y, start.heading);
    runs[r].engine = std::make_unique<LocalizationEngine>(
        n, &runs[r].input, false, false,
        initialSet(benchMap(), n, start.x / 1000.0, start.y / 1000.0, start.heading));
    runs[r].engine->setThreadCount(r == 0 ? 1 : many);
  }
  std::vector<LaserScan> scans;
  for (int k = 1; k <= 50; ++k) scans.push_back(scanAt(loopPose(k)));
  int k = 1, cycles = 0;
  auto cycle = [&](bool timed) {
    const PoseMm p = loopPose(k);
    for (Run& run : runs) {
      seedRandomForTest(static_cast<unsigned>(1000 + cycles));
      run.input.setRobotPose(p.x, p.y, p.heading);
      run.input.setLaserScan(scans[static_cast<std::size_t>((k - 1) % 50)]);
      const double cpu0 = threadCpuMs(), wall0 = wallMs();
      run.engine->processCycle();
      if (timed) {
        run.cpu += threadCpuMs() - cpu0;
        run.wall += wallMs() - wall0;
      }
    }
    k = k % 50 + 1;
    ++cycles;
  };
  for (int warm = 0; warm < 50; ++warm) cycle(false);
  OtherThreadsCpu workers;
  workers.start();
  for (auto _ : state) cycle(true);
  runs[1].cpu += workers.ms();
  const double timed = static_cast<double>(state.iterations());
  state.counters["cpu1_ms"] = runs[0].cpu / timed;
  state.counters["cpuT_ms"] = runs[1].cpu / timed;
  state.counters["wall1_ms"] = runs[0].wall / timed;
  state.counters["wallT_ms"] = runs[1].wall / timed;
  state.counters["cpu_extra_pct"] = 100.0 * (runs[1].cpu / runs[0].cpu - 1.0);
  // Both engines ran the same filter: their estimates agree.
  state.counters["same_estimate"] =
      runs[0].engine->particles().size() == runs[1].engine->particles().size() &&
              runs[0].engine->particles()[0].lastPose().x ==
                  runs[1].engine->particles()[0].lastPose().x
          ? 1
          : 0;
}
BENCHMARK(BM_LaserCycleThreadCost)
    ->Args({100, 2})
    ->Args({100, 4})
    ->Args({100, 15})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);

// The same measurement for scoring alone: 64 particles against one fixed scan grid
// (nothing moves between the cores' caches after the first round), on 1 and on 2
// threads in turns. What a second core costs on this machine for a short run of
// particles, the worker's wake-up and sleep included.
void BM_ScoringThreadCost(benchmark::State& state) {
  MatchFixture f(static_cast<int>(state.range(0)));
  ParallelRunner one(1), two(2);
  ScanMatcher matchers[2];
  ReducedScan reduced[2];
  double cpu[2] = {0.0, 0.0};
  auto score = [&](ParallelRunner& runner, bool timed, double& total) {
    const double cpu0 = threadCpuMs();
    runner.run(
        static_cast<int>(f.set.particles.size()),
        [&](int i, int worker) { f.score(i, matchers[worker], reduced[worker]); }, 4);
    if (timed) total += threadCpuMs() - cpu0;
  };
  for (int warm = 0; warm < 5; ++warm) {
    score(one, false, cpu[0]);
    score(two, false, cpu[1]);
  }
  OtherThreadsCpu workers;
  workers.start();
  for (auto _ : state) {
    score(one, true, cpu[0]);
    score(two, true, cpu[1]);
  }
  cpu[1] += workers.ms();
  state.counters["cpu1_ms"] = cpu[0] / static_cast<double>(state.iterations());
  state.counters["cpu2_ms"] = cpu[1] / static_cast<double>(state.iterations());
  state.counters["cpu_extra_pct"] = 100.0 * (cpu[1] / cpu[0] - 1.0);
}
BENCHMARK(BM_ScoringThreadCost)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMillisecond);

// n rounds of arithmetic in registers: work that shares nothing between threads.
void spinArithmetic(long n) {
  double x = 1.0001, a = 0.0;
  for (long i = 0; i < n; ++i) {
    a += x;
    x *= 1.0000001;
  }
  benchmark::DoNotOptimize(a);
}

// Where the extra CPU of a parallel run goes: the thread CPU time of each scoring call,
// by thread. 64 particles against the fixed fr079 scan (the room without the datasets),
// every run on all T threads (the second argument; the runner's work share set aside),
// each particle scored twice in a row by the thread that takes it, the second call
// timed (its data already in that thread's caches). Counters: microseconds per call on
// the calling thread, on the workers on average, and on the slowest worker. Workers that
// are slower than the calling thread on the same warm calls cost CPU that no hand-out of
// the work can save.
void BM_ScoringCallCost(benchmark::State& state) {
  MatchFixture f(static_cast<int>(state.range(0)));
  const int threads = static_cast<int>(state.range(1));
  ParallelRunner runner(threads);
  std::vector<ScanMatcher> matchers(static_cast<std::size_t>(threads));
  std::vector<ReducedScan> reduced(static_cast<std::size_t>(threads));
  struct alignas(64) PerThread {
    double ms = 0.0;
    long calls = 0;
  };
  std::vector<PerThread> per(static_cast<std::size_t>(threads));
  ParallelRunner::setWorkPerThread(0.0);
  auto score = [&](bool timed) {
    runner.run(
        static_cast<int>(f.set.particles.size()),
        [&](int i, int worker) {
          const auto w = static_cast<std::size_t>(worker);
          f.score(i, matchers[w], reduced[w]);
          const double cpu0 = threadCpuMs();
          f.score(i, matchers[w], reduced[w]);
          if (timed) {
            per[w].ms += threadCpuMs() - cpu0;
            ++per[w].calls;
          }
        },
        1);
  };
  // Serial work on the calling thread between the runs (the third argument, us), as the
  // rest of a cycle: the workers wait that long between runs.
  const double gapMs = static_cast<double>(state.range(2)) / 1000.0;
  auto serial = [&] {
    const double t0 = threadCpuMs();
    while (threadCpuMs() - t0 < gapMs) spinArithmetic(1000);
  };
  // With the fourth argument 1 the calling thread also redraws the scan grid before each
  // run, from two scans in turn, as a cycle does: the cells that change are written by
  // the calling thread and read by the workers.
  const bool redraw = state.range(3) != 0;
  int drawn = 0;
  for (int warm = 0; warm < 5; ++warm) score(false);
  for (auto _ : state) {
    serial();
    if (redraw) {
      drawn ^= 1;
      f.grid.redrawScan(f.scans[drawn], 30000.0);
    }
    score(true);
  }
  ParallelRunner::setWorkPerThread(-1.0);
  double workersMs = 0.0, slowest = 0.0;
  long workerCalls = 0;
  for (int w = 1; w < threads; ++w) {
    const PerThread& t = per[static_cast<std::size_t>(w)];
    workersMs += t.ms;
    workerCalls += t.calls;
    if (t.calls > 0) slowest = std::max(slowest, 1e3 * t.ms / static_cast<double>(t.calls));
  }
  state.counters["caller_us"] =
      per[0].calls > 0 ? 1e3 * per[0].ms / static_cast<double>(per[0].calls) : 0.0;
  state.counters["workers_us"] =
      workerCalls > 0 ? 1e3 * workersMs / static_cast<double>(workerCalls) : 0.0;
  state.counters["slowest_us"] = slowest;
}
BENCHMARK(BM_ScoringCallCost)
    ->Args({1, 2, 0, 0})
    ->Args({1, 4, 0, 0})
    ->Args({1, 15, 0, 0})
    ->Args({1, 2, 700, 1})
    ->Args({1, 4, 700, 1})
    ->Args({1, 15, 700, 1})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// The floor under the measurements above: the same turns with work that shares nothing
// between the threads (arithmetic in registers), shaped like a laser-only cycle at 100
// particles: about 0.7 ms of serial work, then a run of N (the first argument) calls of
// about 9 us. What one run of the runner of T threads (the second argument) costs on this
// machine beyond the work itself (waking the workers, their going back to sleep, the
// close), with no cache line shared; threads_used: the threads the runner's last run woke.
void BM_RunnerThreadCost(benchmark::State& state) {
  const auto spin = spinArithmetic;
  // Loop counts for the wanted durations, from a timed stretch of the same loop.
  const double t0 = threadCpuMs();
  spin(4000000);
  const double perUs = 4000000.0 / std::max((threadCpuMs() - t0) * 1e3, 1.0);
  const long serial = static_cast<long>(700.0 * perUs), item = static_cast<long>(9.0 * perUs);
  const int items = static_cast<int>(state.range(0));
  ParallelRunner one(1), two(static_cast<int>(state.range(1)));
  double cpu[2] = {0.0, 0.0}, wall[2] = {0.0, 0.0};
  auto cycle = [&](ParallelRunner& runner, bool timed, int k) {
    const double cpu0 = threadCpuMs(), wall0 = wallMs();
    spin(serial);
    runner.run(
        items, [&](int, int) { spin(item); }, 4);
    if (timed) {
      cpu[k] += threadCpuMs() - cpu0;
      wall[k] += wallMs() - wall0;
    }
  };
  for (int warm = 0; warm < 20; ++warm) {
    cycle(one, false, 0);
    cycle(two, false, 1);
  }
  OtherThreadsCpu workers;
  workers.start();
  for (auto _ : state) {
    cycle(one, true, 0);
    cycle(two, true, 1);
  }
  cpu[1] += workers.ms();
  const double timed = static_cast<double>(state.iterations());
  state.counters["cpu1_ms"] = cpu[0] / timed;
  state.counters["cpuT_ms"] = cpu[1] / timed;
  state.counters["wall1_ms"] = wall[0] / timed;
  state.counters["wallT_ms"] = wall[1] / timed;
  state.counters["cpu_extra_pct"] = 100.0 * (cpu[1] / cpu[0] - 1.0);
  state.counters["extra_us_per_run"] = 1e3 * (cpu[1] - cpu[0]) / timed;
  state.counters["threads_used"] = two.lastRunThreads();
}
BENCHMARK(BM_RunnerThreadCost)
    ->Args({100, 2})
    ->Args({100, 15})
    ->Args({1000, 15})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaserCycleThreadCost)
    ->Args({1000, 2})
    ->Args({1000, 15})
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

// ---- resampling and collection ----

void BM_Resample(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SLAMinput input;
  LocalizationEngine engine(n, &input, false, false);
  seedRandomForTest(9);
  std::vector<double> laser(static_cast<std::size_t>(n));
  for (double& v : laser) v = std::exp(-10.0 * uniformRandom());
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < n; ++i)
      engine.particles()[static_cast<std::size_t>(i)].setLaserLikelihood(
          laser[static_cast<std::size_t>(i)]);
    engine.computeWeights({});
    state.ResumeTiming();
    engine.resample();
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_Resample)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_CollectBlocks(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  BlockStore store;
  std::vector<Particle> particles(static_cast<std::size_t>(n));
  for (auto _ : state) {
    state.PauseTiming();
    // Four private tiles per particle, half of the particles then let go of theirs.
    for (Particle& p : particles)
      for (int b = 0; b < 4; ++b) p.claimBlock(b, 0, store);
    for (std::size_t i = 0; i < particles.size(); i += 2) particles[i].assignFrom(Particle());
    for (Particle& p : particles) p.resetClaimMarks();
    state.ResumeTiming();
    store.collectBlocks();
    state.PauseTiming();
    for (Particle& p : particles) p.assignFrom(Particle());
    store.collectBlocks();
    state.ResumeTiming();
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_CollectBlocks)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// ---- memory per particle after 20 cycles on a real map ----

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096L;
}

void BM_MemoryAfter20Cycles(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::optional<OfflineMap> wean = loadMapImage(std::string(MOVO_DATASETS) + "/wean/map.png");
    const FloatMap& map = wean ? wean->cells : benchMap();
    // A free pose: the first free cell near the middle of the map.
    double sx = 0, sy = 0;
    for (int r = 0; r < map.height * map.width; ++r) {
      const int i = (map.height / 2) * map.width + map.width / 2 + r;
      if (i < static_cast<int>(map.cells.size()) && map.cells[static_cast<std::size_t>(i)] >= 0 &&
          map.cells[static_cast<std::size_t>(i)] < 0.3f) {
        sx = (i % map.width) * 100.0;
        sy = (i / map.width) * 100.0;
        break;
      }
    }
    seedRandomForTest(3);
    const long before = residentBytes();
    SLAMinput input;
    input.setRobotPose(0, 0, 0);
    auto engine = std::make_unique<LocalizationEngine>(
        n, &input, false, false, initialSet(map, n, sx / 1000, sy / 1000, 0.0));
    for (int k = 1; k <= 20; ++k) {
      input.setRobotPose(20.0 * k, 0.0, 0.01 * k);
      input.setLaserScan(test_world::simulateScan(map, sx + 20.0 * k, sy, 0.01 * k, 361, 180.0));
      engine->processCycle();
    }
    // Bytes held for the particles: records, paths, landmarks, the tile objects and the
    // distinct cell arrays they reach (shared arrays counted once).
    std::set<const MapBlock*> tiles;
    std::set<const double*> arrays;
    double bytes = 0;
    for (const Particle& p : engine->particles()) {
      bytes += sizeof(Particle) + p.landmarks().size() * sizeof(Landmark);
      for (int bx = 0; bx < 50; ++bx)
        for (int by = 0; by < 50; ++by)
          if (const MapBlock* b = p.block(bx, by)) {
            tiles.insert(b);
            arrays.insert(b->cellData());
          }
    }
    for (int i = 0; i < engine->blockStore().freeBlockCount(); ++i)
      tiles.insert(engine->blockStore().freeBlock(i));
    bytes += tiles.size() * sizeof(MapBlock) + arrays.size() * sizeof(MapBlock::CellArray);
    // Path nodes, shared between particles (counted once).
    bytes += static_cast<double>(PathHistory::liveNodes()) * PathHistory::nodeBytes();
    const long after = residentBytes();
    state.counters["bytes_per_particle"] = bytes / n;
    state.counters["tiles"] = static_cast<double>(tiles.size());
    state.counters["cell_arrays"] = static_cast<double>(arrays.size());
    state.counters["rss_growth_MB"] = (after - before) / 1e6;
    state.counters["wean_map"] = wean ? 1 : 0;
  }
}
BENCHMARK(BM_MemoryAfter20Cycles)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- whole camera cycles with grown landmark maps ----

// Robot pose of camera cycle k in the odometry frame (mm, rad): back and forth along
// x with a slow sway of the heading, so that landmarks are seen again and again.
PoseMm swayPose(int k) { return PoseMm{800.0 * std::sin(0.1 * k), 0.0, 0.2 * std::sin(0.07 * k)}; }

void BM_CameraCycle(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const bool copyLists = state.range(2) != 0;
  static const textured_scene::Scene scene = textured_scene::makeRoom(42);
  const FloatMap& map = benchMap();
  seedRandomForTest(11);
  const PoseMm start{10000.0, 7500.0, 0.0};  // laser map pose of odometry (0, 0, 0)
  SLAMinput input;
  input.setRobotPose(0.0, 0.0, 0.0);
  LocalizationEngine engine(n, &input, false, false,
                            initialSet(map, n, start.x / 1000.0, start.y / 1000.0, 0.0));
  engine.setThreadCount(threads);
  int k = 0;
  auto feed = [&] {
    ++k;
    const PoseMm p = swayPose(k);
    // The camera stands in the textured room 1 m behind its centre, the laser in the
    // bench room; both move with the odometry.
    textured_scene::View view = textured_scene::render(scene, -1000.0 + p.x, p.y, p.heading);
    input.setImage(view.image);
    input.setStereo(std::move(view.stereo));
    input.setRobotPose(p.x, p.y, p.heading);
    input.setLaserScan(
        test_world::simulateScan(map, start.x + p.x, start.y + p.y, p.heading, 361, 180.0));
  };
  for (int w = 0; w < 30; ++w) {
    feed();
    engine.processCycle();
  }
  double landmarks = 0, shared = 0;
  for (auto _ : state) {
    state.PauseTiming();
    feed();
    state.ResumeTiming();
    engine.processCycle();
    if (copyLists) {
      for (Particle& p : engine.particles()) p.unshareLandmarks();
    }
    state.PauseTiming();
    for (const Particle& p : engine.particles()) {
      landmarks += static_cast<double>(p.landmarks().size());
      shared += p.sharesLandmarks() ? 1 : 0;
    }
    state.ResumeTiming();
  }
  const double cycles = static_cast<double>(state.iterations());
  state.counters["landmarks_per_particle"] = landmarks / cycles / n;
  state.counters["shared_lists"] = shared / cycles;
  state.counters["threads"] = engine.threadCount();
}
BENCHMARK(BM_CameraCycle)
    ->Args({100, 1, 0})
    ->Args({100, 1, 1})
    ->Args({100, 0, 0})
    ->Args({100, 0, 1})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// Console output, then the figures that compare paths measured in this run.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      // With repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      std::string name = run.run_name.str();
      wall_[name] = run.GetAdjustedRealTime();
      cpu_[name] = run.GetAdjustedCPUTime();
      for (const auto& c : run.counters) counters_[name + "#" + c.first] = c.second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    char line[256];
    auto say = [&](const char* text) { out << text << '\n'; };
    say("");
    say("== Summary (ratios from this run)");
    std::snprintf(line, sizeof line, "hardware threads: %u", std::thread::hardware_concurrency());
    say(line);
    for (int fixture : {0, 1}) {
      const std::string lit = "BM_MatchScanLiteral/" + std::to_string(fixture);
      if (!has(cpu_, lit)) continue;
      const std::string base = "BM_MatchScanPerParticle/" + std::to_string(fixture) + "/";
      const bool real = counters_[base + "0#real_log"] > 0;
      std::snprintf(line, sizeof line,
                    "matchScan per particle, one thread, %s: literal steps %.1f us",
                    real ? "real fr079 scan and map" : "benchmark room", cpu_[lit] / 1e3);
      std::string text = line;
      const std::string turned = "BM_MatchScanTurnedGrid/" + std::to_string(fixture);
      if (has(cpu_, turned)) {
        std::snprintf(line, sizeof line, "; turned-grid path %.1f us (%.1fx)", cpu_[turned] / 1e3,
                      cpu_[lit] / cpu_[turned]);
        text += line;
      }
      for (int k = 0; k < 3; ++k) {
        const std::string name = base + std::to_string(k);
        if (!has(cpu_, name)) continue;
        std::snprintf(line, sizeof line, "; %s %.1f us (%.1fx)", kKernelNames[k], cpu_[name] / 1e3,
                      cpu_[lit] / cpu_[name]);
        text += line;
      }
      say(text.c_str());
    }
    say("  (targets: widest kernel >= 30x, scalar >= 8x the literal steps)");
    if (has(cpu_, "BM_SetScan")) {
      std::snprintf(line, sizeof line, "drawing a 361-beam scan (once per cycle): %.2f ms",
                    cpu_["BM_SetScan"] / 1e6);
      say(line);
    }
    for (int n : {100, 500, 1000, 10000}) {
      const std::string one = "BM_LaserCycle/" + std::to_string(n) + "/1/process_time/real_time";
      if (!has(wall_, one)) continue;
      std::snprintf(line, sizeof line,
                    "laser-only cycle N=%d, 361 beams: 1 thread %.2f ms (CPU %.2f ms)", n,
                    wall_[one], cpu_[one]);
      std::string text = line;
      for (const char* t : {"2", "0"}) {
        const std::string other =
            "BM_LaserCycle/" + std::to_string(n) + "/" + t + "/process_time/real_time";
        if (!has(wall_, other)) continue;
        const double threads = counters_[other + "#threads"];
        std::snprintf(line, sizeof line,
                      "; %d threads %.2f ms (speed-up %.2fx, CPU %.2f ms = %+.1f %%)",
                      static_cast<int>(threads), wall_[other], wall_[one] / wall_[other],
                      cpu_[other], 100.0 * (cpu_[other] / cpu_[one] - 1.0));
        text += line;
      }
      say(text.c_str());
    }
    for (const char* n : {"100/", "1000/"}) {
      const std::string one = std::string("BM_LaserCycleSame/") + n +
                              "1/iterations:" + (n[1] == '0' && n[3] == '0' ? "40" : "300") +
                              "/process_time/real_time";
      const std::string two = std::string("BM_LaserCycleSame/") + n +
                              "2/iterations:" + (n[1] == '0' && n[3] == '0' ? "40" : "300") +
                              "/process_time/real_time";
      if (!has(wall_, one) || !has(wall_, two)) continue;
      std::snprintf(
          line, sizeof line,
          "the same laser-only cycles N=%.*s: 1 thread %.2f ms (CPU %.2f ms); 2 threads %.2f ms "
          "(speed-up %.2fx, CPU %.2f ms = %+.1f %%)",
          static_cast<int>(std::strlen(n)) - 1, n, wall_[one], cpu_[one], wall_[two],
          wall_[one] / wall_[two], cpu_[two], 100.0 * (cpu_[two] / cpu_[one] - 1.0));
      say(line);
    }
    for (const char* n : {"100/2/iterations:300", "100/4/iterations:300", "100/15/iterations:300",
                          "1000/2/iterations:40", "1000/15/iterations:40"}) {
      const std::string name = std::string("BM_LaserCycleThreadCost/") + n;
      if (!has(counters_, name + "#cpu1_ms")) continue;
      const int threads = std::atoi(std::strchr(n, '/') + 1);
      std::snprintf(line, sizeof line,
                    "laser-only cycles taking turns on 1 and %d threads, N=%d: CPU %.2f / %.2f ms "
                    "(%+.1f %%), "
                    "wall %.2f / %.2f ms (speed-up %.2fx)%s",
                    threads, std::atoi(n), counters_[name + "#cpu1_ms"],
                    counters_[name + "#cpuT_ms"], counters_[name + "#cpu_extra_pct"],
                    counters_[name + "#wall1_ms"], counters_[name + "#wallT_ms"],
                    counters_[name + "#wall1_ms"] / counters_[name + "#wallT_ms"],
                    counters_[name + "#same_estimate"] > 0 ? "" : " (ENGINES DIFFER)");
      say(line);
    }
    for (const char* fixture : {"0", "1"}) {
      const std::string name = std::string("BM_ScoringThreadCost/") + fixture + "/iterations:300";
      if (!has(counters_, name + "#cpu1_ms")) continue;
      std::snprintf(line, sizeof line,
                    "scoring 64 particles against a fixed scan (%s) in turns on 1 and 2 threads: "
                    "CPU %.3f / %.3f ms "
                    "(%+.1f %%)",
                    fixture[0] == '0' ? "room" : "fr079", counters_[name + "#cpu1_ms"],
                    counters_[name + "#cpu2_ms"], counters_[name + "#cpu_extra_pct"]);
      say(line);
    }
    for (const char* between : {"0/0", "700/1"}) {
      for (const char* n : {"2", "4", "15"}) {
        const std::string name =
            std::string("BM_ScoringCallCost/1/") + n + "/" + between + "/iterations:200#";
        if (!has(counters_, name + "caller_us")) continue;
        std::snprintf(line, sizeof line,
                      "one warm scoring call, 64 particles on %s threads%s: %.2f us on the calling "
                      "thread, %.2f us "
                      "on the workers (slowest %.2f us)",
                      n,
                      between[0] == '0' ? ", runs back to back"
                                        : ", 0.7 ms serial and a new scan grid between runs",
                      counters_[name + "caller_us"], counters_[name + "workers_us"],
                      counters_[name + "slowest_us"]);
        say(line);
      }
    }
    for (const char* n : {"100/2", "100/15", "1000/15"}) {
      const std::string name = std::string("BM_RunnerThreadCost/") + n + "/iterations:300#";
      if (!has(counters_, name + "cpu1_ms")) continue;
      std::snprintf(line, sizeof line,
                    "the runner alone, nothing shared (0.7 ms serial + %d x 9 us) in turns on 1 "
                    "and %d threads "
                    "(%.0f woken): CPU %.3f / %.3f ms (%+.1f %%, %+.0f us per run), wall %.3f / "
                    "%.3f ms (speed-up %.2fx)",
                    std::atoi(n), std::atoi(std::strchr(n, '/') + 1),
                    counters_[name + "threads_used"], counters_[name + "cpu1_ms"],
                    counters_[name + "cpuT_ms"], counters_[name + "cpu_extra_pct"],
                    counters_[name + "extra_us_per_run"], counters_[name + "wall1_ms"],
                    counters_[name + "wallT_ms"],
                    counters_[name + "wall1_ms"] / counters_[name + "wallT_ms"]);
      say(line);
    }
    say("  (targets: N=100 <= 5 ms and N=1000 <= 50 ms on 1 and on 2 threads; CPU of a parallel "
        "cycle <= +5 %)");
    for (const char* what : {"BM_Resample", "BM_CollectBlocks"}) {
      const std::string small = std::string(what) + "/10000", large = std::string(what) + "/100000";
      if (!has(wall_, small) || !has(wall_, large)) continue;
      std::snprintf(line, sizeof line,
                    "%s: N=10000 %.3f ms, N=100000 %.3f ms, ratio %.1f for 10x the particles "
                    "(linear: about 10)",
                    what + 3, wall_[small], wall_[large], wall_[large] / wall_[small]);
      say(line);
    }
    for (int n : {100, 1000, 10000}) {
      const std::string name = "BM_MemoryAfter20Cycles/" + std::to_string(n) + "/iterations:1";
      if (!has(counters_, name + "#bytes_per_particle")) continue;
      const double perParticle = counters_[name + "#bytes_per_particle"];
      std::snprintf(
          line, sizeof line,
          "memory after 20 cycles (%s map), N=%d: %.0f bytes per particle, %.1f MB in all%s",
          counters_[name + "#wean_map"] > 0 ? "Wean" : "synthetic", n, perParticle,
          perParticle * n / 1e6, n == 10000 ? " (target < 2000 MB)" : "");
      say(line);
    }
    const std::string base = "BM_CameraCycle/100/";
    for (const char* t : {"1", "0"}) {
      const std::string shared = base + t + "/0/iterations:20",
                        copied = base + t + "/1/iterations:20";
      if (!has(wall_, shared) || !has(wall_, copied)) continue;
      std::snprintf(line, sizeof line,
                    "camera cycle N=100, %d thread(s), %.0f landmarks per particle: landmark lists "
                    "copied %.1f ms, shared %.1f ms (%.2fx)",
                    static_cast<int>(counters_[shared + "#threads"]),
                    counters_[shared + "#landmarks_per_particle"], wall_[copied], wall_[shared],
                    wall_[copied] / wall_[shared]);
      say(line);
    }
    if (has(wall_, base + "1/1/iterations:20") && has(wall_, base + "0/0/iterations:20")) {
      std::snprintf(line, sizeof line,
                    "camera cycle N=100: one thread with copied lists %.1f ms -> all threads with "
                    "shared lists %.1f ms (%.1fx)",
                    wall_[base + "1/1/iterations:20"], wall_[base + "0/0/iterations:20"],
                    wall_[base + "1/1/iterations:20"] / wall_[base + "0/0/iterations:20"]);
      say(line);
    }
    out.flush();
  }

 private:
  static bool has(const std::map<std::string, double>& m, const std::string& k) {
    return m.count(k) != 0 && m.at(k) > 0;
  }
  std::map<std::string, double> wall_, cpu_, counters_;
};

// A stream buffer that drops everything.
struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
};

}  // namespace

int main(int argc, char** argv) {
  NullBuffer discard;
  std::streambuf* saved = std::cerr.rdbuf(&discard);
  benchmark::Initialize(&argc, argv);
  std::cerr.rdbuf(saved);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The report goes to the original standard output; the engine's messages (error
  // stream) and the block pool's overflow texts (standard output) go nowhere.
  const int reportFd = dup(STDOUT_FILENO);
  FILE* reportFile = fdopen(reportFd, "w");
  __gnu_cxx::stdio_filebuf<char> reportBuffer(reportFile, std::ios::out);
  std::ostream report(&reportBuffer);
  std::fflush(stdout);
  const int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, STDOUT_FILENO);
  close(devNull);
  SummaryReporter reporter;
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&report);
  std::cerr.rdbuf(&discard);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cerr.rdbuf(saved);
  report.flush();
  benchmark::Shutdown();
  return 0;
}
