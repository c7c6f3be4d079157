// Camera-cycle costs on a rendered 512 x 384 frame of a textured room.
//
//   SiftExtraction            extractSiftFeatures (OpenCV's worker threads / one thread)
//   Distinct{Naive,Fast}/n    selectDistinctFeatures on n real descriptors, the
//                             straightforward double loop against the fast filter
//                             (checked to give the same flags before timing)
//   MatchFeaturesToStereo     stereo lookup of the frame's features
//   MatchLandmarks{Reference,Indexed}
//                             one particle: 300 observations against 1000 landmarks
//                             (checked to give bit-identical results before timing)
//
//   MatchLandmarksParticles/threads
//                             100 particles, each 300 observations against its own
//                             1000 landmarks, on the engine's worker threads (0 = all)
// At the end a summary prints the same-run ratios (fast against straightforward, and
// the camera-cycle total against the extraction alone).
//
// Run: build-dir/bench/vision/vision_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <opencv2/core/utility.hpp>
#include <random>
#include <streambuf>
#include <string>
#include <thread>

#include "engine/landmark_filter.h"
#include "engine/parallel_runner.h"
#include "tests/support/textured_scene.h"
#include "vision/sift_features.h"

namespace landmark_filter = movo::engine::landmark_filter;
using movo::engine::Landmark;
using movo::engine::ParallelRunner;

namespace {

using landmark_filter::Pose;

struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
};

class ThreadCount {
 public:
  explicit ThreadCount(int threads) : saved_(cv::getNumThreads()) { cv::setNumThreads(threads); }
  ~ThreadCount() { cv::setNumThreads(saved_); }

 private:
  int saved_;
};

struct Frame {
  textured_scene::View view;
  std::vector<SiftFeature> features;
  std::vector<bool> keep;
  std::vector<SiftFeature> pool;  // at least 2000 real features from several views
};

const Frame& frame() {
  static const Frame f = [] {
    Frame out;
    const auto scene = textured_scene::makeRoom(42);
    out.view = textured_scene::render(scene, 150.0, 100.0, 0.1);
    out.features = extractSiftFeatures(out.view.image);
    out.keep = selectDistinctFeatures(out.features);
    for (unsigned seed = 1; out.pool.size() < 2000 && seed < 40; ++seed) {
      const auto other = textured_scene::makeRoom(seed);
      const auto view = textured_scene::render(other, -500.0 + 100.0 * seed, 0.0, 0.05 * seed);
      const auto features = extractSiftFeatures(view.image);
      out.pool.insert(out.pool.end(), features.begin(), features.end());
    }
    if (out.pool.size() < 2000) {
      std::fprintf(stderr, "too few features rendered: %zu\n", out.pool.size());
      std::exit(1);
    }
    return out;
  }();
  return f;
}

std::vector<SiftFeature> firstFeatures(size_t n) {
  const auto& pool = frame().pool;
  return std::vector<SiftFeature>(pool.begin(), pool.begin() + static_cast<long>(n));
}

void SiftExtraction(benchmark::State& state) {
  const cv::Mat& image = frame().view.image;
  ThreadCount threads(static_cast<int>(state.range(0)) == 0 ? cv::getNumThreads()
                                                            : static_cast<int>(state.range(0)));
  size_t n = 0;
  for (auto _ : state) {
    auto features = extractSiftFeatures(image);
    n = features.size();
    benchmark::DoNotOptimize(features.data());
  }
  state.counters["features"] = static_cast<double>(n);
}
// Argument: worker threads (0 = OpenCV's default).
BENCHMARK(SiftExtraction)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void DistinctNaive(benchmark::State& state) {
  const auto features = firstFeatures(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto keep = selectDistinctFeaturesNaive(features);
    benchmark::DoNotOptimize(keep);
  }
}
BENCHMARK(DistinctNaive)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

// Arguments: features, worker threads (0 = OpenCV's default).
void DistinctFast(benchmark::State& state) {
  const auto features = firstFeatures(static_cast<size_t>(state.range(0)));
  const auto naive = selectDistinctFeaturesNaive(features);
  if (selectDistinctFeatures(features) != naive) {
    state.SkipWithError("fast filter flags differ from the naive loop");
    return;
  }
  ThreadCount threads(static_cast<int>(state.range(1)) == 0 ? cv::getNumThreads()
                                                            : static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto keep = selectDistinctFeatures(features);
    benchmark::DoNotOptimize(keep);
  }
  state.counters["kept"] = static_cast<double>(std::count(naive.begin(), naive.end(), true));
}
BENCHMARK(DistinctFast)
    ->Args({500, 1})
    ->Args({1000, 1})
    ->Args({2000, 1})
    ->Args({500, 0})
    ->Args({1000, 0})
    ->Args({2000, 0})
    ->Unit(benchmark::kMillisecond);

void MatchFeaturesToStereo(benchmark::State& state) {
  const Frame& f = frame();
  NullBuffer nowhere;  // the front end's per-call message while the benchmark loops
  std::ostream dropped(&nowhere);
  size_t n = 0;
  for (auto _ : state) {
    auto observations = matchFeaturesToStereo(f.features, f.keep, f.view.stereo, dropped);
    n = observations.size();
    benchmark::DoNotOptimize(observations.data());
  }
  state.counters["features"] = static_cast<double>(f.features.size());
  state.counters["observations"] = static_cast<double>(n);
}
BENCHMARK(MatchFeaturesToStereo)->Unit(benchmark::kMicrosecond);

// One particle's landmark map of 1000 mature landmarks and 300 observations of which
// 200 see a landmark in view again (30 mm and a few descriptor units off) and 100 are
// new. Room: the landmarks on the walls of a room (front wall 5 m ahead, side walls 3 m
// to the sides), nearly all in view and crowded (about 130 candidates per observation).
// Corridor: the landmarks along both walls of a 40 m corridor 3 m wide, the particle
// in its middle, about a sixth of them in view.
struct LandmarkScene {
  Pose pose;
  std::vector<Landmark> landmarks;
  std::vector<VisualObservation> observations;
  size_t inView = 0;
};

enum class Layout { kRoom, kCorridor };

LandmarkScene makeLandmarkScene(Layout layout) {
  {
    LandmarkScene s;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> jitter(0.0, 30.0);
    const auto& pool = frame().pool;
    auto wallPoint = [&](double& x, double& y) {
      const double pick = unit(rng);
      if (layout == Layout::kCorridor) {
        x = -20000.0 + 40000.0 * unit(rng), y = pick < 0.5 ? 1500.0 : -1500.0;
      } else if (pick < 0.5) {
        x = 5000.0, y = -3000.0 + 6000.0 * unit(rng);
      } else {
        x = 1500.0 + 3500.0 * unit(rng), y = pick < 0.75 ? 3000.0 : -3000.0;
      }
    };
    for (size_t k = 0; k < 1000; ++k) {
      Landmark l;
      wallPoint(l.x, l.y);
      l.z = -800.0 + 1600.0 * unit(rng);
      const auto r = landmark_filter::observationCovariance(s.pose, l.x, l.y);
      l.covariance[0] = 0.3 * r[0];
      l.covariance[3] = 0.3 * r[1];
      l.covariance[1] = 0.3 * r[2];
      l.covariance[4] = 0.3 * r[3];
      l.setDescriptor(pool[k].descriptor);
      l.seenCount = 3.0 + std::floor(unit(rng) * 8.0);
      l.lastSeen = 9.0;
      l.meanBearing = std::atan2(l.y - s.pose.y, l.x - s.pose.x);
      l.addSighting(0, l.meanBearing);
      s.landmarks.push_back(l);
    }
    for (const Landmark& l : s.landmarks) {
      const double b = std::atan2(l.y, l.x), r = std::hypot(l.x, l.y);
      s.inView += r > 1500.0 && r < 8000.0 && std::fabs(b) < 0.8726646259971648;
    }
    std::vector<size_t> visible;
    for (size_t k = 0; k < s.landmarks.size(); ++k) {
      const Landmark& l = s.landmarks[k];
      const double b = std::atan2(l.y, l.x), r = std::hypot(l.x, l.y);
      if (r > 1600.0 && r < 7900.0 && std::fabs(b) < 0.85) visible.push_back(k);
    }
    for (size_t i = 0; i < 300; ++i) {
      VisualObservation o;
      if (i < 200) {
        const Landmark& l = s.landmarks[visible[(i * 7919) % visible.size()]];
        o.forward = l.x + jitter(rng);
        o.lateral = l.y + jitter(rng);
        o.vertical = l.z + jitter(rng);
        o.descriptor = l.descriptor();
        for (double& v : o.descriptor)
          v = std::clamp(std::floor(v + (unit(rng) - 0.5) * 16.0), 0.0, 255.0);
      } else {
        do {
          wallPoint(o.forward, o.lateral);
        } while (!(o.forward > 1600.0 && o.forward < 7000.0));
        o.vertical = -800.0 + 1600.0 * unit(rng);
        o.descriptor = pool[1000 + i].descriptor;
      }
      s.observations.push_back(o);
    }
    // The indexed search must reproduce the straightforward one bit for bit.
    auto a = s.landmarks, b = s.landmarks;
    const double fa = landmark_filter::matchLandmarks(a, s.pose, s.observations, 10.0, 0.0);
    const double fb =
        landmark_filter::matchLandmarksReference(b, s.pose, s.observations, 10.0, 0.0);
    if (std::memcmp(&fa, &fb, sizeof fa) != 0 || a.size() != b.size()) {
      std::fprintf(stderr, "indexed landmark search differs from the reference\n");
      std::exit(1);
    }
    return s;
  }
}

const LandmarkScene& landmarkScene(Layout layout) {
  static const LandmarkScene room = makeLandmarkScene(Layout::kRoom);
  static const LandmarkScene corridor = makeLandmarkScene(Layout::kCorridor);
  return layout == Layout::kRoom ? room : corridor;
}

template <double (*Match)(std::vector<Landmark>&, const Pose&,
                          const std::vector<VisualObservation>&, double, double)>
void MatchLandmarksWith(benchmark::State& state) {
  const LandmarkScene& s = landmarkScene(state.range(0) == 0 ? Layout::kRoom : Layout::kCorridor);
  double factor = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    // A particle's list in steady state has room for the cycle's new landmarks.
    std::vector<Landmark> landmarks;
    landmarks.reserve(2 * s.landmarks.size());
    landmarks = s.landmarks;
    state.ResumeTiming();
    factor = Match(landmarks, s.pose, s.observations, 10.0, 0.0);
    benchmark::DoNotOptimize(factor);
  }
  state.counters["landmarks_in_view"] = static_cast<double>(s.inView);
  state.counters["factor"] = factor;
}

void MatchLandmarksReference(benchmark::State& state) {
  MatchLandmarksWith<landmark_filter::matchLandmarksReference>(state);
}
double matchIndexed(std::vector<Landmark>& landmarks, const Pose& pose,
                    const std::vector<VisualObservation>& observations, double frameNumber,
                    double initialSeenCount) {
  return landmark_filter::matchLandmarks(landmarks, pose, observations, frameNumber,
                                         initialSeenCount);
}
void MatchLandmarksIndexed(benchmark::State& state) { MatchLandmarksWith<matchIndexed>(state); }
// Argument: 0 = room, 1 = corridor.
BENCHMARK(MatchLandmarksReference)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(MatchLandmarksIndexed)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The visual update of a camera cycle at N = 100: every particle matches the 300
// observations against its own copy of the 1000-landmark room map, on the engine's
// worker threads (each with its own scratch).
void MatchLandmarksParticles(benchmark::State& state) {
  const LandmarkScene& s = landmarkScene(Layout::kRoom);
  constexpr int kParticles = 100;
  const int threads = state.range(0) == 0
                          ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))
                          : static_cast<int>(state.range(0));
  ParallelRunner runner(threads);
  std::vector<std::vector<Landmark>> lists(kParticles);
  std::vector<double> factors(kParticles);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& l : lists) {
      l.reserve(2 * s.landmarks.size());
      l = s.landmarks;
    }
    state.ResumeTiming();
    runner.run(kParticles, [&](int i, int) {
      factors[static_cast<size_t>(i)] = landmark_filter::matchLandmarks(
          lists[static_cast<size_t>(i)], s.pose, s.observations, 10.0, 0.0);
    });
    benchmark::DoNotOptimize(factors.data());
  }
  state.counters["threads"] = threads;
}
BENCHMARK(MatchLandmarksParticles)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Console output, then the figures that compare paths measured in this run.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      wall_[run.run_name.str()] = run.GetAdjustedRealTime();
      cpu_[run.run_name.str()] = run.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n== Summary (ratios from this run)\nhardware threads: %u\n",
                std::thread::hardware_concurrency());
    for (const char* n : {"500", "1000", "2000"}) {
      const std::string naive = std::string("DistinctNaive/") + n,
                        fast = std::string("DistinctFast/") + n + "/1";
      if (has(cpu_, naive) && has(cpu_, fast))
        std::printf(
            "distinctiveness filter at %s features, one thread: naive %.2f ms, fast %.2f ms, "
            "%.1fx\n",
            n, cpu_[naive], cpu_[fast], cpu_[naive] / cpu_[fast]);
    }
    for (const char* layout : {"0", "1"}) {
      const std::string ref = std::string("MatchLandmarksReference/") + layout,
                        fast = std::string("MatchLandmarksIndexed/") + layout;
      if (has(cpu_, ref) && has(cpu_, fast))
        std::printf(
            "matchLandmarks per particle (%s), 300 x 1000: straightforward %.0f us, indexed %.0f "
            "us, %.1fx\n",
            layout[0] == '0' ? "room" : "corridor", cpu_[ref], cpu_[fast], cpu_[ref] / cpu_[fast]);
    }
    // Camera cycle: extraction + filter at 2000 features + matchLandmarks for N = 100.
    const std::string extraction = "SiftExtraction/0", filter = "DistinctFast/2000/0";
    if (has(wall_, extraction) && has(wall_, filter)) {
      for (const char* t : {"1", "0"}) {
        const std::string match = std::string("MatchLandmarksParticles/") + t + "/real_time";
        if (!has(wall_, match)) continue;
        const double total = wall_[extraction] + wall_[filter] + wall_[match];
        std::printf(
            "camera cycle (extraction %.1f ms + filter at 2000 features %.1f ms + matchLandmarks "
            "N=100 x 300 x 1000 on %s %.1f ms) = %.1f ms = %.2fx the extraction (target < 3x)\n",
            wall_[extraction], wall_[filter], t[0] == '1' ? "1 thread" : "all threads",
            wall_[match], total, total / wall_[extraction]);
      }
    }
    std::fflush(stdout);
  }

 private:
  static bool has(const std::map<std::string, double>& m, const std::string& k) {
    return m.count(k) != 0 && m.at(k) > 0;
  }
  std::map<std::string, double> wall_, cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
