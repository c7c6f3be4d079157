// Fixtures shared by the engine benchmarks (one file per subject, one program):
// the benchmark room, the robot's loop through it, and the matchScan fixture.
#pragma once

#include <benchmark/benchmark.h>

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
#include "tests/support/test_world.h"
#include "tests/support/textured_scene.h"
#include "tools/offline/offline_log.h"
#include "tools/offline/offline_map.h"

namespace engine_bench {

// A 20 m x 15 m room with pillars and wall pieces: walls in view in every direction.
const movo::engine::FloatMap& benchMap();

// Pose of a robot driving a loop through the room (mm, rad).
PoseMm loopPose(int k);

LaserScan scanAt(const PoseMm& p);

movo::engine::InitialParticleSet initialSet(const movo::engine::FloatMap& map, int n, double xM,
                                            double yM, double heading);

// Where the benchmarks' engines and particle placement write their messages: nowhere, so
// that the report stands alone.
std::ostream& droppedMessages();

// A scan and particles spread around its pose, as after a few noisy predictions: on
// the benchmark room (fixture 0), or a real scan of the fr079 log at its reference
// pose on the log's map (fixture 1; the room again if the log is absent).
struct MatchFixture {
  movo::engine::ScanGrid grid;
  movo::engine::InitialParticleSet set;
  movo::engine::BlockStore store;
  bool real = false;
  LaserScan scans[2];  // the scan drawn, and another one taken close by
  explicit MatchFixture(int which) {
    PoseMm p = loopPose(10);
    const movo::engine::FloatMap* map = &benchMap();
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
    movo::engine::seedRandomForTest(1);
    for (movo::engine::Particle& q : set.particles)
      q.appendPose(p.x + 100 * movo::engine::gaussianRandom(),
                   p.y + 100 * movo::engine::gaussianRandom(),
                   p.heading + 0.05 * movo::engine::gaussianRandom());
  }
  void motion(const movo::engine::Particle& q, double& dx, double& dy, double& dh,
              double& ref) const {
    const movo::engine::PathPose& a = q.pathPose(q.pathCount() - 1);
    const movo::engine::PathPose& b = q.pathPose(q.pathCount() - 2);
    dx = a.x - b.x;
    dy = a.y - b.y;
    dh = a.heading - b.heading;
    ref = b.heading;
  }
  // Scores particle i against the grid with the given scratch (its likelihood reset
  // first, so that repeated rounds stay away from underflow).
  void score(int i, movo::engine::ScanMatcher& matcher, movo::engine::ReducedScan& reduced) {
    movo::engine::Particle& q = set.particles[static_cast<std::size_t>(i)];
    double dx, dy, dh, ref;
    motion(q, dx, dy, dh, ref);
    q.setLaserLikelihood(1.0);
    benchmark::DoNotOptimize(q.scoreScan(grid, dx, dy, dh, ref, 3.0, matcher, reduced));
  }
};

const movo::engine::ScanMatcher::Kernel kKernels[] = {movo::engine::ScanMatcher::Kernel::kScalar,
                                                      movo::engine::ScanMatcher::Kernel::kAvx2,
                                                      movo::engine::ScanMatcher::Kernel::kAvx512};
const char* const kKernelNames[] = {"scalar", "AVX2", "AVX-512"};

}  // namespace engine_bench
