#include "engine/localization_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/parallel_runner.h"
#include "engine/random_source.h"
#include "tests/support/all_threads.h"
#include "tests/support/message_log.h"
#include "tests/support/test_world.h"

using movo::engine::FloatMap;
using movo::engine::GlobalMapStaging;
using movo::engine::InitialParticleSet;
using movo::engine::LocalizationEngine;
using movo::engine::makeClassicProfile;
using movo::engine::MapBlock;
using movo::engine::ParallelRunner;
using movo::engine::Particle;
using movo::engine::placeParticles;
using movo::engine::rawRandom;
using movo::engine::seedRandomForTest;
using movo::engine::uniformRandom;

namespace {

using movo::test::MessageLog;
using test_world::roomMap;
using test_world::simulateScan;

LaserScan someScan() {
  LaserScan s;
  s.startAngle = -90;
  s.endAngle = 90;
  s.count = 3;
  s.ranges = {1000, 1500, 2000};
  return s;
}

// An engine of n default particles over a buffer (classic), writing its messages to
// messages.
LocalizationEngine engineOf(int n, SLAMinput* input, std::ostream& messages) {
  return LocalizationEngine(n, input, false, false, InitialParticleSet(), makeClassicProfile(),
                            messages);
}

TEST(LocalizationEngine, CycleRunsOnlyWithNewPoseAndNewScan) {
  SLAMinput input;
  input.setRobotPose(10.0, 20.0, 0.1);
  MessageLog log;
  LocalizationEngine engine = engineOf(3, &input, log.stream());
  EXPECT_NE(log.take().find("Initialization of PREVEX is finished.\n"), std::string::npos);
  EXPECT_EQ(engine.odometry().x, 10.0);
  EXPECT_FALSE(input.isPoseNew());  // the starting pose was consumed

  input.setLaserScan(someScan());
  log.take();
  engine.processCycle();  // scan without pose
  EXPECT_EQ(log.take(), "");
  EXPECT_EQ(engine.step(), 1);
  EXPECT_TRUE(input.isLaserNew());

  SLAMinput other;
  LocalizationEngine poseOnly = engineOf(2, &other, log.stream());
  other.setRobotPose(1.0, 2.0, 0.0);
  poseOnly.processCycle();  // pose without scan
  EXPECT_EQ(poseOnly.step(), 1);
  EXPECT_TRUE(other.isPoseNew());
}

TEST(LocalizationEngine, FirstCycleIsNoiseFreeLaterCyclesDrawNoise) {
  SLAMinput input;
  input.setRobotPose(0.0, 0.0, 0.0);
  MessageLog log;
  LocalizationEngine engine = engineOf(4, &input, log.stream());
  seedRandomForTest(21);
  const int untouched = rawRandom();
  seedRandomForTest(21);
  input.setRobotPose(100.0, 50.0, 0.2);
  input.setLaserScan(someScan());
  StereoGrid stereo;
  stereo.width = 1;
  stereo.height = 1;
  stereo.cells = {StereoPoint{1.0, 2.0, 3.0}};
  input.setStereo(stereo);
  input.setImage(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(0)));
  engine.processCycle();
  const std::string text = log.take();
  EXPECT_NE(text.find("\nStep: 1\n"), std::string::npos);
  EXPECT_NE(text.find("Finish one cycle processing.\n\n"), std::string::npos);
  EXPECT_EQ(engine.step(), 2);
  EXPECT_FALSE(engine.firstCycle());
  EXPECT_FALSE(input.isStereoNew());  // taken in every cycle
  EXPECT_FALSE(input.isImageNew());   // taken with the stereo grid
  for (const Particle& p : engine.particles()) {
    EXPECT_EQ(p.pathCount(), 2);
    EXPECT_EQ(p.lastPose().x, 100.0);
    EXPECT_EQ(p.lastPose().y, 50.0);
    EXPECT_EQ(p.lastPose().heading, 0.2);
  }
  EXPECT_EQ(rawRandom(), untouched);  // no noise drawn, no resampling draws
  // The camera cycle ran the visual update: a tiny image gives no observation, and an
  // empty observation list gives the lowest visual factor.
  for (const Particle& p : engine.particles())
    EXPECT_DOUBLE_EQ(p.visualLikelihood(), std::exp(-5.0));

  // Second cycle: the robot stands still, yet every particle is spread by the noise.
  input.setRobotPose(100.0, 50.0, 0.2);
  input.setLaserScan(someScan());
  input.setImage(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(0)));  // no stereo: not taken
  engine.processCycle();
  EXPECT_TRUE(input.isImageNew());
  int moved = 0;
  for (const Particle& p : engine.particles()) moved += p.lastPose().x != 100.0 ? 1 : 0;
  EXPECT_EQ(moved, 4);
}

TEST(LocalizationEngine, NonFiniteOdometryIsDroppedWithOneMessage) {
  SLAMinput input;
  MessageLog log;
  LocalizationEngine engine = engineOf(2, &input, log.stream());
  input.setRobotPose(std::nan(""), 0.0, 0.0);
  input.setLaserScan(someScan());
  engine.processCycle();
  LaserScan badAngles = someScan();
  badAngles.endAngle = INFINITY;
  input.setRobotPose(0.0, 0.0, 0.0);
  input.setLaserScan(badAngles);
  engine.processCycle();
  const std::string text = log.take();
  EXPECT_EQ(engine.step(), 1);
  EXPECT_EQ(engine.particles()[0].pathCount(), 1);
  EXPECT_NE(text.find("Dropped the cycle's input"), std::string::npos);
  EXPECT_TRUE(std::isfinite(engine.previousOdometry().x));
}

// Sets the laser likelihoods and runs the weighting.
void weigh(LocalizationEngine& e, const std::vector<double>& laser,
           const std::vector<double>& visual, std::size_t observations) {
  for (std::size_t i = 0; i < laser.size(); ++i) {
    e.particles()[i].setLaserLikelihood(laser[i]);
    e.particles()[i].setVisualLikelihood(visual.empty() ? 1.0 : visual[i]);
  }
  e.computeWeights(std::vector<VisualObservation>(observations));
}

TEST(LocalizationEngine, WeightsNormaliseByTheMaximaAndUseVisionAbove200Observations) {
  SLAMinput input;
  MessageLog log;
  LocalizationEngine e = engineOf(3, &input, log.stream());
  weigh(e, {0.5, 0.25, 0.125}, {0.2, 0.4, 0.1}, 200);
  EXPECT_EQ(e.particles()[0].combinedLikelihood(), 1.0);
  EXPECT_EQ(e.particles()[1].combinedLikelihood(), 0.5);
  EXPECT_EQ(e.particles()[2].combinedLikelihood(), 0.25);
  EXPECT_EQ(e.likelihoodSum(), 1.75);
  EXPECT_EQ(e.particles()[1].weight(), 0.5);
  weigh(e, {0.5, 0.25, 0.125}, {0.2, 0.4, 0.1}, 201);
  EXPECT_EQ(e.particles()[0].combinedLikelihood(), 0.5 * (0.2 / 0.4) / 0.5);
  EXPECT_EQ(e.particles()[1].combinedLikelihood(), 0.25 * (0.4 / 0.4) / 0.5);
  EXPECT_EQ(e.particles()[1].weight(), 0.5 * 0.5);  // weights multiply up
  EXPECT_EQ(e.bestParticle(), 0);

  // All laser likelihoods 0: every combined value 0, Neff undefined, no resampling.
  weigh(e, {0.0, 0.0, 0.0}, {}, 0);
  EXPECT_EQ(e.likelihoodSum(), 0.0);
  log.take();
  e.resample();
  EXPECT_EQ(log.take(), "");
  EXPECT_EQ(e.bestParticle(), 0);  // no weight above 0
}

TEST(LocalizationEngine, ResamplesOnlyWhenNeffFallsBelowHalf) {
  SLAMinput input;
  MessageLog log;
  LocalizationEngine e = engineOf(5, &input, log.stream());
  for (int i = 0; i < 5; ++i) e.particles()[static_cast<std::size_t>(i)].appendPose(i, 0, 0);
  // Equal likelihoods: Neff = N, no resampling.
  weigh(e, {0.3, 0.3, 0.3, 0.3, 0.3}, {}, 0);
  log.take();
  e.resample();
  EXPECT_EQ(log.take(), "");
  // One particle carries everything: Neff = 1, all become copies of it, values reset.
  weigh(e, {0.0, 0.0, 0.0, 0.7, 0.0}, {}, 0);
  log.take();
  e.resample();
  EXPECT_EQ(log.take(), "Start resampling process\nFinish resampling process\n");
  for (const Particle& p : e.particles()) {
    EXPECT_EQ(p.lastPose().x, 3.0);
    EXPECT_EQ(p.weight(), 1.0);
    EXPECT_EQ(p.laserLikelihood(), 1.0);
    EXPECT_EQ(p.combinedLikelihood(), 1.0);
  }
  for (int d : e.drawIndices()) EXPECT_EQ(d, 3);
}

TEST(LocalizationEngine, SingleParticleNeverResamples) {
  SLAMinput input;
  MessageLog log;
  LocalizationEngine e = engineOf(1, &input, log.stream());
  LocalizationEngine clamped = engineOf(0, &input, log.stream());  // below 1 runs with 1
  EXPECT_NE(log.take().find("the engine runs with 1 particle"), std::string::npos);
  EXPECT_EQ(clamped.particleCount(), 1);
  weigh(e, {0.5}, {}, 0);
  log.take();
  e.resample();
  EXPECT_EQ(log.take(), "");
}

// The resampling of the literal steps: linear-scan draws, counts, free slots from the
// top, copies, for particles tagged by their x.
std::vector<double> literalResample(const std::vector<double>& combined,
                                    const std::vector<double>& uniforms) {
  const int n = static_cast<int>(combined.size());
  double sum = 0;
  for (double c : combined) sum += c;
  std::vector<int> draws;
  for (int i = 0; i < n; ++i) {
    double r = uniforms[static_cast<std::size_t>(i)] * std::fabs(sum);
    int j = 0;
    for (;; ++j) {
      if (j == n - 1) break;
      r -= combined[static_cast<std::size_t>(j)];
      if (r < 0) break;
    }
    draws.push_back(j);
  }
  std::vector<int> count(static_cast<std::size_t>(n), 0);
  for (int d : draws) ++count[static_cast<std::size_t>(d)];
  std::vector<int> freeSlots;
  for (int k = 0; k < n; ++k)
    if (count[static_cast<std::size_t>(k)] == 0) freeSlots.push_back(k);
  std::vector<double> tags(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) tags[static_cast<std::size_t>(k)] = k;
  for (int k = 0; k < n; ++k) {
    while (count[static_cast<std::size_t>(k)] > 1) {
      tags[static_cast<std::size_t>(freeSlots.back())] = k;
      freeSlots.pop_back();
      --count[static_cast<std::size_t>(k)];
    }
  }
  return tags;
}

TEST(LocalizationEngine, ResamplingMatchesTheLiteralDrawsAndCopyOrder) {
  // Many random likelihood sets, with zeros and ties, and the three-draw case.
  seedRandomForTest(77);
  std::vector<std::vector<double>> cases = {{0.1, 0.0, 1.0, 0.0, 0.0, 0.0, 0.05}};
  for (int c = 0; c < 200; ++c) {
    const int n = 3 + rawRandom() % 60;
    std::vector<double> v(static_cast<std::size_t>(n));
    for (double& x : v) {
      const int kind = rawRandom() % 4;
      x = kind == 0 ? 0.0 : kind == 1 ? 0.5 : (rawRandom() % 1000) / 997.0;
    }
    v[static_cast<std::size_t>(rawRandom() % n)] = 40.0 * n;  // degenerate enough to resample
    cases.push_back(v);
  }
  for (const std::vector<double>& laser : cases) {
    const int n = static_cast<int>(laser.size());
    SLAMinput input;
    MessageLog log;
    LocalizationEngine e = engineOf(n, &input, log.stream());
    for (int i = 0; i < n; ++i) e.particles()[static_cast<std::size_t>(i)].appendPose(i, 0, 0);
    weigh(e, laser, {}, 0);
    std::vector<double> combined;
    for (const Particle& p : e.particles()) combined.push_back(p.combinedLikelihood());
    const unsigned seed = static_cast<unsigned>(rawRandom());
    seedRandomForTest(seed);
    std::vector<double> uniforms;
    for (int i = 0; i < n; ++i) uniforms.push_back(uniformRandom());
    seedRandomForTest(seed);
    e.resample();
    const std::vector<double> expected = literalResample(combined, uniforms);
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(e.particles()[static_cast<std::size_t>(i)].lastPose().x,
                expected[static_cast<std::size_t>(i)]);
  }
}

// ---- whole cycles on a map: reference counts and the parallel update ----

struct Snapshot {
  PoseMm estimate;
  std::vector<double> values;  // per particle: laser, weight, combined, x, y, heading
  std::vector<long>
      tiles;  // per particle and block: position of its block in the store or tile set
  int listed = 0, pooled = 0;
};

std::map<const MapBlock*, long> blockPositions(LocalizationEngine& e,
                                               const std::vector<const MapBlock*>& initial) {
  std::map<const MapBlock*, long> pos;
  long i = 0;
  for (const MapBlock* b = e.blockStore().blockListHead(); b; b = b->next) pos[b] = i++;
  for (std::size_t k = 0; k < initial.size(); ++k) pos[initial[k]] = -1 - static_cast<long>(k);
  return pos;
}

Snapshot snapshot(LocalizationEngine& e, const std::vector<const MapBlock*>& initial) {
  Snapshot s;
  s.estimate = e.estimatedPose();
  const auto pos = blockPositions(e, initial);
  for (const Particle& p : e.particles()) {
    s.values.insert(s.values.end(), {p.laserLikelihood(), p.weight(), p.combinedLikelihood(),
                                     p.lastPose().x, p.lastPose().y, p.lastPose().heading});
    for (int bx = 0; bx < 50; ++bx)
      for (int by = 0; by < 50; ++by) {
        const MapBlock* b = p.block(bx, by);
        s.tiles.push_back(b ? pos.at(b) : 1L << 40);
      }
  }
  s.listed = e.blockStore().listedBlockCount();
  s.pooled = e.blockStore().freeBlockCount();
  return s;
}

// Every reference count equals the number of block-table entries pointing at the block.
void expectCountsConsistent(LocalizationEngine& e, const std::vector<const MapBlock*>& initial) {
  std::map<const MapBlock*, int> references;
  for (const Particle& p : e.particles())
    for (int bx = 0; bx < 50; ++bx)
      for (int by = 0; by < 50; ++by)
        if (p.block(bx, by)) ++references[p.block(bx, by)];
  std::map<const MapBlock*, bool> known;
  for (const MapBlock* b = e.blockStore().blockListHead()->next; b; b = b->next) {
    EXPECT_GT(b->refCount, 0);  // collected after every cycle
    EXPECT_EQ(b->refCount, references[b]);
    known[b] = true;
  }
  for (const MapBlock* b : initial) {
    EXPECT_EQ(b->refCount, references[b]);
    known[b] = true;
  }
  for (int i = 0; i < e.blockStore().freeBlockCount(); ++i) {
    EXPECT_EQ(e.blockStore().freeBlock(i)->refCount, 0);
    EXPECT_EQ(references.count(e.blockStore().freeBlock(i)), 0u);
  }
  for (const auto& r : references) EXPECT_TRUE(known[r.first]);
}

// Runs cycles of a robot crossing the room with perfect odometry.
std::vector<Snapshot> runRoom(int threads, int particles, int cycles, bool checkCounts) {
  const FloatMap map = roomMap(100, 70);
  seedRandomForTest(2024);
  GlobalMapStaging staging;
  staging.useInitialPose = true;
  staging.initialPoseX = 2.0;
  staging.initialPoseY = 3.0;
  MessageLog log;
  auto set = placeParticles(staging, map, particles, log.stream());
  std::vector<const MapBlock*> initial;
  for (const auto& t : set->tiles) initial.push_back(t.get());
  SLAMinput input;
  input.setRobotPose(0.0, 0.0, 0.0);
  LocalizationEngine engine(particles, &input, false, false, std::move(*set), makeClassicProfile(),
                            log.stream());
  engine.setThreadCount(threads);
  std::vector<Snapshot> out;
  for (int c = 1; c <= cycles; ++c) {
    const double x = 150.0 * c, y = 20.0 * c, h = 0.02 * c;
    input.setRobotPose(x, y, h);
    input.setLaserScan(simulateScan(map, 2000.0 + x, 3000.0 + y, h));
    engine.processCycle();
    if (checkCounts) expectCountsConsistent(engine, initial);
    out.push_back(snapshot(engine, initial));
  }
  return out;
}

TEST(LocalizationEngine, ReferenceCountsStayExactThroughClaimsResamplingAndCollection) {
  const std::vector<Snapshot> run = runRoom(1, 40, 12, true);
  EXPECT_GT(run.back().listed, 0);
  // The robot crossed the room: the estimate followed within a few cells.
  EXPECT_NEAR(run.back().estimate.x, 2000.0 + 150.0 * 12, 400.0);
  EXPECT_NEAR(run.back().estimate.y, 3000.0 + 20.0 * 12, 400.0);
}

TEST(ParallelRunner, EveryIndexRunsExactlyOnceForAnyChunk) {
  AllThreadsForAnyWork all;
  ParallelRunner runner(4);
  for (int chunk : {0, 1, 3, 4, 64}) {
    for (int count : {0, 1, 3, 5, 101}) {
      std::vector<std::atomic<int>> calls(static_cast<std::size_t>(count));
      std::atomic<bool> badWorker{false};
      runner.run(
          count,
          [&](int i, int worker) {
            calls[static_cast<std::size_t>(i)]++;
            if (worker < 0 || worker >= 4) badWorker = true;
          },
          chunk);
      for (int i = 0; i < count; ++i)
        EXPECT_EQ(calls[static_cast<std::size_t>(i)], 1) << chunk << " " << count;
      EXPECT_FALSE(badWorker);
    }
  }
}

// Runs in quick succession (workers woken late find a run closed or join the next
// one), calls longer than the caller's spin at the close (it falls back to sleeping),
// and plain writes of the workers seen by the caller once run() returns.
TEST(ParallelRunner, BackToBackRunsAndSlowCallsSeeEveryWriteOnce) {
  struct Case {
    int threads, runs, maxCount, chunk, sleepUs;
    bool allThreads;  // every run on all threads, however small
  };
  for (const Case& c : {Case{2, 3000, 40, 4, 0, true}, Case{4, 3000, 9, 1, 0, true},
                        Case{15, 2000, 40, 2, 0, true}, Case{3, 20, 12, 1, 300, false},
                        Case{2, 200, 100, 8, 20, false}, Case{8, 300, 60, 4, 0, false}}) {
    std::optional<AllThreadsForAnyWork> all;
    if (c.allThreads) all.emplace();
    ParallelRunner runner(c.threads);
    std::vector<int> out(static_cast<std::size_t>(c.maxCount), 0);
    for (int r = 1; r <= c.runs; ++r) {
      const int count = 1 + r % c.maxCount;
      runner.run(
          count,
          [&](int i, int) {
            if (c.sleepUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(c.sleepUs));
            out[static_cast<std::size_t>(i)] += r;  // one call per index and run: no race
          },
          c.chunk);
      for (int i = 0; i < count; ++i) {
        ASSERT_EQ(out[static_cast<std::size_t>(i)], r)
            << c.threads << " threads, run " << r << ", index " << i;
        out[static_cast<std::size_t>(i)] = 0;
      }
    }
  }
}

// A run's threads follow its work: calls of no work stay on the calling thread, calls of
// 0.1 ms each, 64 of them, wake every worker; no call ever runs on a worker the run did
// not use, and every index runs once. Timing only decides how many threads take part:
// a loaded machine makes the long calls longer, and the short ones settle on one thread
// within a few runs even after a stall.
TEST(ParallelRunner, ShortRunsStayOnTheCallingThreadLongRunsUseAll) {
  ParallelRunner runner(4);
  auto busy = [](double us) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double, std::micro>(us);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  for (double us : {0.0, 100.0}) {
    int lastSingle = -1;
    for (int r = 0; r < 20; ++r) {
      std::vector<std::atomic<int>> calls(64);
      std::atomic<int> maxWorker{0};
      runner.run(
          64,
          [&](int i, int worker) {
            busy(us);
            calls[static_cast<std::size_t>(i)]++;
            int seen = maxWorker.load();
            while (worker > seen && !maxWorker.compare_exchange_weak(seen, worker)) {
            }
          },
          1);
      for (int i = 0; i < 64; ++i) ASSERT_EQ(calls[static_cast<std::size_t>(i)], 1);
      ASSERT_LT(maxWorker.load(), runner.lastRunThreads()) << us << " us, run " << r;
      if (runner.lastRunThreads() == 1) lastSingle = r;
      if (us > 0.0 && r > 0) {
        EXPECT_EQ(runner.lastRunThreads(), 4) << "run " << r;
      }
    }
    if (us == 0.0) {
      EXPECT_GE(lastSingle, 10) << "no work, yet the last 10 runs used workers";
    }
  }
}

TEST(LocalizationEngine, ThreadCountZeroMeansAllHardwareThreadsAndHugeCountsAreCapped) {
  SLAMinput input;
  MessageLog log;
  LocalizationEngine engine = engineOf(3, &input, log.stream());
  EXPECT_EQ(engine.threadCount(), 1);  // the calling thread until told otherwise
  engine.setThreadCount(0);
  EXPECT_EQ(engine.threadCount(),
            static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  engine.setThreadCount(1000000);  // a mistyped configuration value
  EXPECT_EQ(engine.threadCount(), 256);
  engine.setThreadCount(2);
  EXPECT_EQ(engine.threadCount(), 2);
}

TEST(LocalizationEngine, ParallelUpdatesGiveBitIdenticalResults) {
  const std::vector<Snapshot> sequential = runRoom(1, 60, 10, false);
  for (int t : {2, 5, -5}) {
    // -5: 5 threads for every run, however small its work (by default the small runs of
    // 60 particles take fewer threads).
    std::optional<AllThreadsForAnyWork> all;
    if (t < 0) all.emplace();
    const int threads = std::abs(t);
    const std::vector<Snapshot> parallel = runRoom(threads, 60, 10, false);
    ASSERT_EQ(parallel.size(), sequential.size());
    for (std::size_t c = 0; c < sequential.size(); ++c) {
      EXPECT_EQ(parallel[c].estimate.x, sequential[c].estimate.x)
          << "cycle " << c << " threads " << threads;
      EXPECT_EQ(parallel[c].estimate.y, sequential[c].estimate.y);
      EXPECT_EQ(parallel[c].estimate.heading, sequential[c].estimate.heading);
      EXPECT_EQ(parallel[c].values, sequential[c].values) << "cycle " << c;
      EXPECT_EQ(parallel[c].tiles, sequential[c].tiles) << "cycle " << c;
      EXPECT_EQ(parallel[c].listed, sequential[c].listed);
      EXPECT_EQ(parallel[c].pooled, sequential[c].pooled);
    }
  }
}

}  // namespace
