// Drawing a 361-beam scan into the scan grid, and the per-particle reduction of the
// scan (turn, informative box, reduce) by the literal steps and by the fast path.
// Prints the speed-up of the fast path measured in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/scan_grid.h"
#include "engine/scan_matcher.h"
#include "input/angles.h"

using movo::engine::ReducedScan;
using movo::engine::ScanGrid;
using movo::engine::ScanMatcher;

namespace {

constexpr double kMaxRangeMm = 30000.0;

// 361 beams over 180 degrees (0.5 degree steps) from a sensor standing off-centre in a
// 10 m x 5 m room, with a doorway to a corridor: the ranges of a ray cast against the
// walls.
LaserScan roomScan() {
  LaserScan scan;
  scan.count = 361;
  scan.startAngle = -90.0;
  scan.endAngle = 90.5;
  const double sensorX = 3000.0, sensorY = 1500.0;  // mm, room from (0, 0) to (10000, 5000)
  const double heading = 0.3;                       // rad
  for (int i = 0; i < scan.count; ++i) {
    const double a = heading + (scan.startAngle + i * 0.5) * kPi / 180.0;
    const double dx = std::cos(a), dy = std::sin(a);
    double r = 1e9;
    if (dx > 1e-12) r = std::min(r, (10000.0 - sensorX) / dx);
    if (dx < -1e-12) r = std::min(r, -sensorX / dx);
    if (dy > 1e-12) {
      const double t = (5000.0 - sensorY) / dy;
      const double x = sensorX + t * dx;
      // A 2 m doorway in the far wall opens onto a 12 m corridor.
      r = std::min(r, (x > 6000.0 && x < 8000.0) ? (17000.0 - sensorY) / dy : t);
    }
    if (dy < -1e-12) r = std::min(r, -sensorY / dy);
    scan.ranges.push_back(r > kMaxRangeMm ? -1.0 : r + 10.0 * std::sin(i * 1.7));
  }
  return scan;
}

// Scan number `step` of the Wean Hall log, read like the log replay does, or an empty
// scan when the data set is not there.
LaserScan weanScan(int step) {
  LaserScan scan;
  char name[64];
  std::snprintf(name, sizeof name, "/wean/log1/data/lrf%06d.txt", step);
  std::ifstream in(std::string(MOVO_DATASETS) + name);
  if (!in) return scan;
  double start = 0, end = 0;
  in >> start >> end >> scan.count;
  scan.startAngle = start - 90.0;
  scan.endAngle = end - 90.0;
  double r;
  while (in >> r) scan.ranges.push_back(r < 10.0 || r > 30000.0 ? -1.0 : r);
  scan.count = static_cast<int>(scan.ranges.size());
  return scan;
}

const LaserScan& scanFor(int which) {
  static const LaserScan room = roomScan();
  static const LaserScan wean = weanScan(300);
  return which == 0 ? room : wean;
}

const char* scanName(int which) { return which == 0 ? "room361" : "wean180"; }

void BM_SetScan(benchmark::State& state) {
  const LaserScan& scan = scanFor(static_cast<int>(state.range(0)));
  if (scan.count == 0) {
    state.SkipWithError("data set not found");
    return;
  }
  ScanGrid grid;
  for (auto _ : state) {
    grid.setScan(scan, kMaxRangeMm);
    benchmark::DoNotOptimize(grid.cells());
    grid.reset();
  }
  state.SetLabel(scanName(static_cast<int>(state.range(0))));
}

const ScanMatcher::Kernel kKernels[] = {ScanMatcher::Kernel::kScalar, ScanMatcher::Kernel::kAvx2,
                                        ScanMatcher::Kernel::kAvx512};
const char* const kKernelNames[] = {"scalar", "avx2", "avx512"};

// Particle headings spread over the circle, one per call. Argument 1 selects the
// kernel of the fast path.
template <bool kFast>
void BM_Reduce(benchmark::State& state) {
  const LaserScan& scan = scanFor(static_cast<int>(state.range(0)));
  if (scan.count == 0) {
    state.SkipWithError("data set not found");
    return;
  }
  ScanGrid grid;
  grid.setScan(scan, kMaxRangeMm);
  ScanMatcher matcher;
  if (kFast && !matcher.useKernel(kKernels[state.range(1)])) {
    state.SkipWithError("kernel not supported by this processor");
    return;
  }
  ReducedScan out;
  int k = 0;
  for (auto _ : state) {
    const double heading = -kPi + (k++ % 97) * (2 * kPi / 97);
    if (kFast) {
      matcher.reduce(grid, heading, out);
    } else {
      matcher.reduceReference(grid, heading, out);
    }
    benchmark::DoNotOptimize(out.cells.data());
  }
  state.SetLabel(std::string(scanName(static_cast<int>(state.range(0)))) +
                 (kFast ? std::string(" ") + kKernelNames[state.range(1)] : std::string()));
}

void BM_ReduceReference(benchmark::State& state) { BM_Reduce<false>(state); }
void BM_ReduceFast(benchmark::State& state) { BM_Reduce<true>(state); }

BENCHMARK(BM_SetScan)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReduceReference)->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReduceFast)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

// Console output plus the ratio of literal to fast reduction per scan and kernel, in
// processor time of the one thread (wall time also counts other programs' load).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}  // no colour codes in logs
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      // With repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      perCall_[run.run_name.str()] = run.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ScanMatcher defaultMatcher;
    std::printf("default kernel on this processor: %s\n",
                kKernelNames[static_cast<int>(defaultMatcher.kernel())]);
    for (int scan = 0; scan < 2; ++scan) {
      const auto ref = perCall_.find("BM_ReduceReference/" + std::to_string(scan) + "/0");
      if (ref == perCall_.end()) continue;
      for (int kernel = 0; kernel < 3; ++kernel) {
        const auto fast =
            perCall_.find("BM_ReduceFast/" + std::to_string(scan) + "/" + std::to_string(kernel));
        if (fast == perCall_.end() || fast->second <= 0) continue;
        std::printf(
            "scan reduction per particle (%s, %s): literal %.1f us, fast %.1f us, "
            "speed-up %.1fx\n",
            scanName(scan), kKernelNames[kernel], ref->second, fast->second,
            ref->second / fast->second);
      }
    }
  }

 private:
  std::map<std::string, double> perCall_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
