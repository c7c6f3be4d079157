// Engine benchmarks: whole laser-only cycles, and what a parallel cycle, a scoring call
// and the runner cost in CPU on more threads.
#include "bench/engine/engine_bench.h"

using movo::engine::LocalizationEngine;
using movo::engine::makeClassicProfile;
using movo::engine::ParallelRunner;
using movo::engine::ReducedScan;
using movo::engine::ScanMatcher;
using movo::engine::seedRandomForTest;

namespace {

using namespace engine_bench;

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
        initialSet(benchMap(), n, start.x / 1000.0, start.y / 1000.0, start.heading),
        makeClassicProfile(), droppedMessages());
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
        initialSet(benchMap(), n, start.x / 1000.0, start.y / 1000.0, start.heading),
        makeClassicProfile(), droppedMessages());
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

}  // namespace
