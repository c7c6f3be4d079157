// filter_probe: why a profile tracks as it does. Replays a log with a reference through
// the engine (as the offline runner does) and, at every reference key frame, compares
// the published estimate with what the particle set held:
//   published   the profile's estimate
//   heaviest    the heaviest particle just before the resampler ran (the classic
//               estimate had resampling not reset every weight to 1)
//   mean        the weighted mean of all particles (circular mean heading)
//   closest     the particle nearest to the reference (is the truth in the set?)
// and per update: how many particles share the largest normalised likelihood (ties of
// the conflict count), the effective sample size, whether the set was resampled, and
// the spread of the set.
//
//   filter_probe --log DIR --map IMAGE --reference FILE --Particle N --seed S
//                [--steps K] [--profile NAME] [--<profile parameter> VALUE]
//                [--USE_INIT_POSE 1 --INIT_X M --INIT_Y M --INIT_HEADING RAD]
//                [--trace FROM,TO]   one line per key frame in that step range:
//                  step, errors (m) of published / heaviest / mean / closest, heading
//                  errors (rad) of published / mean / closest, ties, Neff, resampled, spread
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/initial_particles.h"
#include "engine/localization_engine.h"
#include "engine/models/filter_profile.h"
#include "engine/random_source.h"
#include "input/angles.h"
#include "input/slam_input_from_log.h"
#include "tools/offline/offline_map.h"

using movo::engine::FilterProfile;
using movo::engine::GlobalMapStaging;
using movo::engine::heaviestParticle;
using movo::engine::InitialParticleSet;
using movo::engine::LocalizationEngine;
using movo::engine::makeProfile;
using movo::engine::Particle;
using movo::engine::PathPose;
using movo::engine::placeParticles;
using movo::engine::readRobustParameters;
using movo::engine::Resampler;
using movo::engine::seedRandomSource;

namespace {

// What the resampler saw in the last update.
struct UpdateRecord {
  bool valid = false;
  int ties = 0;  // particles whose normalised likelihood equals the largest
  double neff = 0.0;
  PoseMm heaviest;  // heaviest particle before resampling
  bool resampled = false;
};

// Wraps the profile's resampler and records the set just before it draws.
class ProbeResampler : public Resampler {
 public:
  ProbeResampler(std::unique_ptr<Resampler> inner, UpdateRecord& record)
      : inner_(std::move(inner)), record_(record) {}
  bool resample(std::vector<Particle>& particles, double likelihoodSum,
                std::vector<int>& drawIndices) override {
    double maxCombined = 0.0, sum = 0.0, sq = 0.0;
    for (const Particle& p : particles) maxCombined = std::max(maxCombined, p.combinedLikelihood());
    int ties = 0;
    for (const Particle& p : particles) {
      if (p.combinedLikelihood() == maxCombined) ++ties;
      sum += p.combinedLikelihood();
    }
    for (const Particle& p : particles)
      sq += (p.combinedLikelihood() / sum) * (p.combinedLikelihood() / sum);
    const PathPose& h = particles[static_cast<std::size_t>(heaviestParticle(particles))].lastPose();
    record_.valid = true;
    record_.ties = ties;
    record_.neff = 1.0 / sq;
    record_.heaviest = PoseMm{h.x, h.y, h.heading};
    record_.resampled = inner_->resample(particles, likelihoodSum, drawIndices);
    return record_.resampled;
  }

 private:
  std::unique_ptr<Resampler> inner_;
  UpdateRecord& record_;
};

struct Series {
  double sumSq = 0.0, sumHeadingSq = 0.0;
  int n = 0, within = 0;
  void add(double e, double eh) {
    sumSq += e * e;
    sumHeadingSq += eh * eh;
    ++n;
    if (e <= 0.2) ++within;
  }
  std::string text() const {
    char b[128];
    std::snprintf(b, sizeof b, "RMSE %.3f m, within 0.2 m %.1f %%, heading RMSE %.3f rad",
                  std::sqrt(sumSq / n), 100.0 * within / n, std::sqrt(sumHeadingSq / n));
    return b;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string log, mapPath, referencePath, profileName = "classic";
  int particles = 100, seed = 1, steps = -1, useInit = 0, traceFrom = -1, traceTo = -1;
  double initX = 0, initY = 0, initH = 0;
  std::map<std::string, std::string> values;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--log")
      log = v;
    else if (k == "--map")
      mapPath = v;
    else if (k == "--reference")
      referencePath = v;
    else if (k == "--profile")
      profileName = v;
    else if (k == "--Particle")
      particles = std::atoi(v.c_str());
    else if (k == "--seed")
      seed = std::atoi(v.c_str());
    else if (k == "--steps")
      steps = std::atoi(v.c_str());
    else if (k == "--USE_INIT_POSE")
      useInit = std::atoi(v.c_str());
    else if (k == "--INIT_X")
      initX = std::atof(v.c_str());
    else if (k == "--INIT_Y")
      initY = std::atof(v.c_str());
    else if (k == "--INIT_HEADING")
      initH = std::atof(v.c_str());
    else if (k == "--trace")
      std::sscanf(v.c_str(), "%d,%d", &traceFrom, &traceTo);
    else if (k.rfind("--", 0) == 0)
      values[k.substr(2)] = v;
  }
  if (mapPath.empty() || referencePath.empty()) {
    std::cerr << "usage: filter_probe --log DIR --map IMAGE --reference FILE [options]\n";
    return 2;
  }
  std::map<int, PoseMm> reference;
  {
    std::ifstream in(referencePath);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream s(line);
      int index;
      double x, y, h;
      if (s >> index >> x >> y >> h) reference[index] = PoseMm{x * 1000.0, y * 1000.0, h};
    }
  }
  std::optional<OfflineMap> map = loadMapImage(mapPath);
  if (!map) return 1;
  std::optional<FilterProfile> profile =
      makeProfile(profileName, readRobustParameters(values, std::cerr));
  if (!profile) return 2;
  UpdateRecord record;
  profile->resampler = std::make_unique<ProbeResampler>(std::move(profile->resampler), record);
  seedRandomSource(static_cast<unsigned>(seed));

  // The engine's and the log reader's progress texts go to a sink emptied every cycle;
  // standard output (the block pool's texts) to /dev/null, the report to its copy.
  std::fflush(stdout);
  FILE* out = fdopen(dup(STDOUT_FILENO), "w");
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, STDOUT_FILENO);
  std::ostringstream sink;

  GlobalMapStaging staging;
  staging.useInitialPose = useInit != 0;
  staging.initialPoseX = initX;
  staging.initialPoseY = initY;
  staging.initialPoseHeading = initH;
  std::optional<InitialParticleSet> initial = placeParticles(staging, map->cells, particles, sink);
  if (!initial) return 1;
  SLAMinputFromLog input(log, sink);
  LocalizationEngine engine(particles, &input, false, false, std::move(*initial),
                            std::move(*profile), sink);
  engine.setGlobalMap(map->cells);

  Series published, heaviest, mean, closest;
  long updates = 0, resamplings = 0, tieSum = 0, tieAll = 0;
  double neffSum = 0.0, spreadSum = 0.0;
  int processed = 0, spreadCount = 0;
  while (steps < 0 || processed < steps) {
    if (!input.loadNext()) break;
    const int before = engine.step();
    record.valid = false;
    engine.processCycle();
    sink.str(std::string());
    if (engine.step() == before) continue;
    ++processed;
    if (record.valid) {
      ++updates;
      if (record.resampled) ++resamplings;
      tieSum += record.ties;
      if (record.ties == engine.particleCount()) ++tieAll;
      neffSum += record.neff;
    }
    const auto ref = reference.find(before);
    if (ref == reference.end()) continue;
    const PoseMm& t = ref->second;
    auto add = [&](Series& s, const PoseMm& e) {
      s.add(std::hypot(e.x - t.x, e.y - t.y) / 1000.0, wrapAngle(e.heading - t.heading));
    };
    add(published, engine.estimatedPose());
    if (record.valid) add(heaviest, record.heaviest);
    double w = 0, x = 0, y = 0, c = 0, s = 0, best = 1e300;
    PoseMm nearest;
    for (const Particle& p : engine.particles()) {
      const PathPose& q = p.lastPose();
      w += p.weight();
      x += p.weight() * q.x;
      y += p.weight() * q.y;
      c += p.weight() * std::cos(q.heading);
      s += p.weight() * std::sin(q.heading);
      const double d = std::hypot(q.x - t.x, q.y - t.y);
      if (d < best) {
        best = d;
        nearest = PoseMm{q.x, q.y, q.heading};
      }
    }
    const PoseMm m{x / w, y / w, std::atan2(s, c)};
    add(mean, m);
    add(closest, nearest);
    double var = 0;
    for (const Particle& p : engine.particles()) {
      var += (p.lastPose().x - m.x) * (p.lastPose().x - m.x) +
             (p.lastPose().y - m.y) * (p.lastPose().y - m.y);
    }
    spreadSum += std::sqrt(var / engine.particleCount()) / 1000.0;
    ++spreadCount;
    if (before >= traceFrom && before <= traceTo) {
      const PoseMm pub = engine.estimatedPose();
      auto err = [&](const PoseMm& e) { return std::hypot(e.x - t.x, e.y - t.y) / 1000.0; };
      std::fprintf(out,
                   "trace %d pos %.3f %.3f %.3f %.3f heading %.3f %.3f %.3f ties %d neff %.1f "
                   "resampled %d spread %.3f\n",
                   before, err(pub), record.valid ? err(record.heaviest) : -1.0, err(m),
                   err(nearest), wrapAngle(pub.heading - t.heading),
                   wrapAngle(m.heading - t.heading), wrapAngle(nearest.heading - t.heading),
                   record.valid ? record.ties : -1, record.valid ? record.neff : -1.0,
                   record.valid && record.resampled ? 1 : 0,
                   std::sqrt(var / engine.particleCount()) / 1000.0);
      std::fflush(out);
    }
  }
  std::fprintf(out, "profile %s, %d particles, seed %d, %d cycles, %ld updates\n",
               profileName.c_str(), particles, seed, processed, updates);
  std::fprintf(out, "  published estimate:          %s\n", published.text().c_str());
  std::fprintf(out, "  heaviest before resampling:  %s\n", heaviest.text().c_str());
  std::fprintf(out, "  weighted mean of the set:    %s\n", mean.text().c_str());
  std::fprintf(out, "  particle nearest the truth:  %s\n", closest.text().c_str());
  std::fprintf(out,
               "  resampled in %.1f %% of the updates; mean Neff %.1f; mean ties at the largest "
               "likelihood %.1f "
               "(all particles tied in %.1f %% of the updates); mean spread %.3f m\n",
               100.0 * resamplings / std::max(1L, updates), neffSum / std::max(1L, updates),
               static_cast<double>(tieSum) / std::max(1L, updates),
               100.0 * tieAll / std::max(1L, updates), spreadSum / std::max(1, spreadCount));
  return 0;
}
