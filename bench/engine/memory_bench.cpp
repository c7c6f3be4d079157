// Engine benchmarks: memory per particle after 20 cycles on a real map.
#include "bench/engine/engine_bench.h"

using movo::engine::FloatMap;
using movo::engine::Landmark;
using movo::engine::LocalizationEngine;
using movo::engine::makeClassicProfile;
using movo::engine::MapBlock;
using movo::engine::Particle;
using movo::engine::PathHistory;
using movo::engine::seedRandomForTest;

namespace {

using namespace engine_bench;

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
        n, &input, false, false, initialSet(map, n, sx / 1000, sy / 1000, 0.0),
        makeClassicProfile(), droppedMessages());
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

}  // namespace
