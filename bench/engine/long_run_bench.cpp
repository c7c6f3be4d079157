// Long runs at constant cost: the whole filter cycle (laser only) of N particles on a
// robot driving a loop through the benchmark room, for many cycles. At checkpoints it
// prints the resident memory of the process, the path nodes alive, and the time of one
// resampling of the current particle set (paths as long as the run so far, tiles as
// shared as the run made them), so that growth with the length of a run shows.
//
//   long_run_bench [--cycles K] [--particles N] [--threads T] [--seed S]
//
// The resampling time at a checkpoint (CPU time of the thread, and wall time) is the
// median of 5 extra resamplings right after
// cycles C .. C + 4, each from the same fixed spread of likelihoods (as the engine's
// resampling of a cycle with a clear winner). Memory growth per 1000 cycles is taken
// between the checkpoints from 10 % of the run on (the start-up allocations are over).
// Not a test: a run of 100 000 cycles at 1000 particles takes about an hour.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "engine/initial_particles.h"
#include "engine/localization_engine.h"
#include "engine/path_history.h"
#include "engine/random_source.h"
#include "input/angles.h"
#include "tests/support/test_world.h"

using movo::engine::FloatMap;
using movo::engine::GlobalMapStaging;
using movo::engine::LocalizationEngine;
using movo::engine::makeClassicProfile;
using movo::engine::PathHistory;
using movo::engine::placeParticles;
using movo::engine::seedRandomForTest;

namespace {

constexpr int kLoopCycles = 300;  // cycles per lap of the loop

// The benchmark room of engine_bench: 20 m x 15 m with pillars.
FloatMap benchMap() {
  std::vector<std::string> rows(150, std::string(200, '.'));
  rows.front() = rows.back() = std::string(200, '#');
  for (auto& r : rows) r.front() = r.back() = '#';
  for (int x = 15; x < 190; x += 23)
    for (int y = 12; y < 140; y += 31)
      for (int d = 0; d < 3; ++d)
        for (int e = 0; e < 3; ++e)
          rows[static_cast<std::size_t>(y + d)][static_cast<std::size_t>(x + e)] = '#';
  return test_world::mapFromRows(rows);
}

// Pose of cycle k on an ellipse through the room (mm, rad), one lap per 300 cycles
// (about 8.5 cm and 1.2 degrees per cycle).
PoseMm loopPose(int k) {
  const double a = 2.0 * kPi * (k % kLoopCycles) / kLoopCycles;
  return PoseMm{10000.0 + 5000.0 * std::cos(a), 7500.0 + 4000.0 * std::sin(a), a + kPi / 2};
}

long residentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4;
}

// CPU time of the calling thread (ms): the resampling runs on it alone, and this is
// less disturbed than the wall time by other load on the machine.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
};

bool isCheckpoint(long c, long cycles) {
  if (c == cycles) return true;
  for (long p = 1000; p <= cycles; p *= 10) {
    if (c == p || c == 2 * p || c == 5 * p) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  long cycles = 100000;
  int particles = 1000;
  int threads = 1;
  unsigned seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--cycles")
      cycles = std::atol(argv[i + 1]);
    else if (flag == "--particles")
      particles = std::atoi(argv[i + 1]);
    else if (flag == "--threads")
      threads = std::atoi(argv[i + 1]);
    else if (flag == "--seed")
      seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  const FloatMap map = benchMap();
  std::vector<LaserScan> scans;
  for (int k = 0; k < kLoopCycles; ++k) {
    const PoseMm p = loopPose(k);
    scans.push_back(test_world::simulateScan(map, p.x, p.y, p.heading, 361, 180.0));
  }
  // The engine's messages go nowhere; the block pool's overflow texts go to standard
  // output; the report goes to stderr.
  NullBuffer discard;
  std::ostream dropped(&discard);
  seedRandomForTest(seed);
  const PoseMm start = loopPose(0);
  GlobalMapStaging staging;
  staging.useInitialPose = true;
  staging.initialPoseX = start.x / 1000.0;
  staging.initialPoseY = start.y / 1000.0;
  staging.initialPoseHeading = start.heading;
  SLAMinput input;
  input.setRobotPose(start.x, start.y, start.heading);
  LocalizationEngine engine(particles, &input, false, false,
                            std::move(*placeParticles(staging, map, particles, dropped)),
                            makeClassicProfile(), dropped);
  engine.setThreadCount(threads);

  std::vector<double> spread(static_cast<std::size_t>(particles));
  for (std::size_t i = 0; i < spread.size(); ++i)
    spread[i] = std::exp(-10.0 * ((i * 7919) % 1000) / 1000.0);

  std::fprintf(stderr, "long run: %ld cycles, %d particles, %d threads, seed %u\n", cycles,
               particles, engine.threadCount(), seed);
  std::fprintf(stderr, "%8s %12s %12s %12s %12s %14s %12s %12s %10s\n", "cycle", "resample_cpu",
               "resample_ms", "rss_MB", "path_nodes", "nodes/particle", "cycle_ms", "error_mm",
               "wall_s");
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<double> resampleMs, resampleCpuMs;
  long checkpointAt = -1;
  double cycleMsSum = 0;
  long cycleCount = 0;
  struct Mark {
    long cycle;
    double resampleMs, rssMb;
  };
  std::vector<Mark> marks;
  for (long c = 1; c <= cycles + 4; ++c) {
    const PoseMm p = loopPose(static_cast<int>(c % kLoopCycles));
    input.setRobotPose(p.x, p.y, p.heading);
    input.setLaserScan(scans[static_cast<std::size_t>(c % kLoopCycles)]);
    const auto c0 = std::chrono::steady_clock::now();
    engine.processCycle();
    const auto c1 = std::chrono::steady_clock::now();
    cycleMsSum += std::chrono::duration<double, std::milli>(c1 - c0).count();
    ++cycleCount;
    if (isCheckpoint(c, cycles)) {
      checkpointAt = c;
      resampleMs.clear();
      resampleCpuMs.clear();
    }
    if (checkpointAt > 0 && c < checkpointAt + 5) {
      for (int i = 0; i < particles; ++i)
        engine.particles()[static_cast<std::size_t>(i)].setLaserLikelihood(
            spread[static_cast<std::size_t>(i)]);
      engine.computeWeights({});
      const auto r0 = std::chrono::steady_clock::now();
      const double cpu0 = threadCpuMs();
      engine.resample();
      const double cpu1 = threadCpuMs();
      const auto r1 = std::chrono::steady_clock::now();
      engine.collectBlocks();
      resampleMs.push_back(std::chrono::duration<double, std::milli>(r1 - r0).count());
      resampleCpuMs.push_back(cpu1 - cpu0);
    }
    if (checkpointAt > 0 && c == checkpointAt + 4) {
      std::sort(resampleMs.begin(), resampleMs.end());
      std::sort(resampleCpuMs.begin(), resampleCpuMs.end());
      const double median = resampleCpuMs[2];
      const double rss = residentKb() / 1024.0;
      const PoseMm est = engine.estimatedPose();
      const double error = std::hypot(est.x - p.x, est.y - p.y);
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::fprintf(stderr, "%8ld %12.3f %12.3f %12.1f %12ld %14.2f %12.2f %12.0f %10.0f\n",
                   checkpointAt, median, resampleMs[2], rss, PathHistory::liveNodes(),
                   static_cast<double>(PathHistory::liveNodes()) / particles,
                   cycleMsSum / cycleCount, error, wall);
      marks.push_back({checkpointAt, median, rss});
      cycleMsSum = 0;
      cycleCount = 0;
      checkpointAt = -1;
    }
  }
  std::fprintf(stderr, "\n== Summary\n");
  const Mark* first = nullptr;
  const Mark* settled = nullptr;
  for (const Mark& m : marks) {
    if (m.cycle == 1000) first = &m;
    if (!settled && m.cycle >= cycles / 10) settled = &m;
  }
  const Mark& last = marks.back();
  if (first) {
    std::fprintf(stderr,
                 "resampling (CPU) at cycle %ld: %.3f ms, at cycle 1000: %.3f ms, ratio %.2f "
                 "(target <= 1.5)\n",
                 last.cycle, last.resampleMs, first->resampleMs,
                 last.resampleMs / first->resampleMs);
  }
  if (settled && settled->cycle < last.cycle) {
    std::fprintf(stderr,
                 "resident memory: %.1f MB at cycle %ld, %.1f MB at cycle %ld: %.3f MB per 1000 "
                 "cycles (target < 1)\n",
                 settled->rssMb, settled->cycle, last.rssMb, last.cycle,
                 (last.rssMb - settled->rssMb) / ((last.cycle - settled->cycle) / 1000.0));
  }
  std::fprintf(stderr, "CPU %.1f s, wall %.1f s\n", cpuSeconds(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}
