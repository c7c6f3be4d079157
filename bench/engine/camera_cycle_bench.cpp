// Engine benchmarks: whole camera cycles with grown landmark maps, landmark lists
// shared or copied.
#include "bench/engine/engine_bench.h"

using movo::engine::FloatMap;
using movo::engine::LocalizationEngine;
using movo::engine::makeClassicProfile;
using movo::engine::Particle;
using movo::engine::seedRandomForTest;

namespace {

using namespace engine_bench;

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
                            initialSet(map, n, start.x / 1000.0, start.y / 1000.0, 0.0),
                            makeClassicProfile(), droppedMessages());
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

}  // namespace
