// Time of a whole-map reply of a 2500 x 2500 map as a client on loopback sees it:
// GridHostComp runs as its own program with default settings, behind a private naming
// service; each iteration is one call, from request to the last cell received.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include <opencv2/core.hpp>

#include "tests/mapserver/grid_host_runner.h"

namespace {

constexpr int kMapCells = 2500;  // per side; the localizer's whole world grid

std::unique_ptr<movo::test::GridHostRunner> runner;
RTC::OGMapConfig config;

void BM_WholeFloatMap(benchmark::State& state) {
  for (auto _ : state) {
    Movo::TimedFloatAbsoluteOGMapData_var reply =
        runner->service()->getFloatAbsoluteOGMap(0, 0, config.width, config.height);
    benchmark::DoNotOptimize(reply->cells.get_buffer());
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kMapCells} * kMapCells * 4);
}

void BM_WholeOctetMap(benchmark::State& state) {
  for (auto _ : state) {
    Movo::TimedAbsoluteOGMapData_var reply =
        runner->service()->getAbsoluteOGMap(0, 0, config.width, config.height);
    benchmark::DoNotOptimize(reply->cells.get_buffer());
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kMapCells} * kMapCells);
}

// The configuration request reads and decodes the image file (PNG) every time.
void BM_ConfigurationRequest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(runner->service()->getAbsoluteOGMapConfig());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  runner = std::make_unique<movo::test::GridHostRunner>();
  // A map with walls and noise so the PNG is not trivially small.
  cv::Mat map(kMapCells, kMapCells, CV_8UC1);
  cv::randu(map, 0, 256);
  if (!movo::test::writeMapAtomically(runner->defaultMapPath(), map) || !runner->start()) {
    std::fprintf(stderr, "GridHostComp did not start: %s\n", runner->error().c_str());
    return 1;
  }
  config = runner->service()->getAbsoluteOGMapConfig();
  if (config.width != kMapCells || config.height != kMapCells) {
    std::fprintf(stderr, "unexpected map size %u x %u\n", config.width, config.height);
    return 1;
  }
  benchmark::RegisterBenchmark("GridHost/WholeFloatMap2500", BM_WholeFloatMap)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("GridHost/WholeOctetMap2500", BM_WholeOctetMap)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("GridHost/ConfigurationRequest2500", BM_ConfigurationRequest)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  runner.reset();
  return 0;
}
