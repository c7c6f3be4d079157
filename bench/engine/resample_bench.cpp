// Engine benchmarks: resampling and block collection, linear in the particles.
#include "bench/engine/engine_bench.h"

using movo::engine::BlockStore;
using movo::engine::InitialParticleSet;
using movo::engine::LocalizationEngine;
using movo::engine::makeClassicProfile;
using movo::engine::Particle;
using movo::engine::seedRandomForTest;
using movo::engine::uniformRandom;

namespace {

using namespace engine_bench;

// ---- resampling and collection ----

void BM_Resample(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SLAMinput input;
  LocalizationEngine engine(n, &input, false, false, InitialParticleSet(), makeClassicProfile(),
                            droppedMessages());
  // The fixed seed comes before the draws below, so repeated runs resample the same likelihoods
  // and their times can be compared.
  seedRandomForTest(9);
  std::vector<double> laser(static_cast<std::size_t>(n));
  // A draw of 0 gives likelihood 1 and a draw of 0.5 gives about 0.0067, so the weights are very
  // uneven.
  for (double& v : laser) v = std::exp(-10.0 * uniformRandom());
  for (auto _ : state) {
    state.PauseTiming();
    // Likelihoods are set again in each iteration, outside the timing, so that no resampling
    // starts from what the previous one left behind.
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
  // Declared before the particles, so it is destroyed after them.
  BlockStore store;
  std::vector<Particle> particles(static_cast<std::size_t>(n));
  for (auto _ : state) {
    state.PauseTiming();
    // Four private tiles per particle, half of the particles then let go of theirs.
    for (Particle& p : particles)
      for (int b = 0; b < 4; ++b) p.claimBlock(b, 0, store);
    // Even indices are emptied: with n = 10000, 5000 particles drop their four claims and 20000 of
    // the 40000 remain held during the timed collection.
    for (std::size_t i = 0; i < particles.size(); i += 2) particles[i].assignFrom(Particle());
    for (Particle& p : particles) p.resetClaimMarks();
    state.ResumeTiming();
    store.collectBlocks();
    state.PauseTiming();
    // Odd particles still hold tiles here; emptying all and collecting untimed lets the next
    // iteration start without them.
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

}  // namespace
