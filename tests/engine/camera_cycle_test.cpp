// Camera cycles of the whole engine: the landmark update on worker threads and the
// landmark lists shared between particles after resampling give exactly the results
// of one thread (estimates, likelihoods, weights and every landmark field).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

#include "engine/initial_particles.h"
#include "engine/localization_engine.h"
#include "engine/random_source.h"
#include "tests/support/all_threads.h"
#include "tests/support/test_world.h"
#include "tests/support/textured_scene.h"

using movo::engine::BoundedLandmarkVisualModel;
using movo::engine::FilterProfile;
using movo::engine::FloatMap;
using movo::engine::GlobalMapStaging;
using movo::engine::Landmark;
using movo::engine::LandmarkDescriptor;
using movo::engine::LocalizationEngine;
using movo::engine::makeClassicProfile;
using movo::engine::Particle;
using movo::engine::placeParticles;
using movo::engine::seedRandomForTest;

namespace {

struct CycleRecord {
  PoseMm estimate;
  std::vector<double> values;                // weight and likelihoods of every particle
  std::vector<unsigned char> landmarkBytes;  // every field of every landmark, raw
  std::size_t landmarks = 0;
  std::size_t mostLandmarks = 0;  // of one particle
  std::size_t sharedLists = 0;
};

void appendBytes(std::vector<unsigned char>& out, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  out.insert(out.end(), p, p + size);
}

// The landmark's values (its shared parts by content, not by address).
void appendLandmark(std::vector<unsigned char>& out, const Landmark& l) {
  for (double v : {l.x, l.y, l.z, l.lastSeen, l.seenCount, l.meanBearing}) {
    appendBytes(out, &v, sizeof v);
  }
  appendBytes(out, l.covariance.data(), sizeof l.covariance);
  appendBytes(out, l.descriptor().data(), sizeof(LandmarkDescriptor));
  for (int v : {l.sightings, l.matchedObservation}) appendBytes(out, &v, sizeof v);
  for (int i = 0; i < Landmark::kMaxSightings; ++i) {
    const int frame = l.frame(i);
    const double bearing = l.bearing(i);
    appendBytes(out, &frame, sizeof frame);
    appendBytes(out, &bearing, sizeof bearing);
  }
}

// landmarkLimit 0: the classic profile; otherwise classic with its landmark maps bounded.
std::vector<CycleRecord> runCameraCycles(int threads, std::size_t landmarkLimit = 0) {
  const FloatMap map = test_world::roomMap(100, 70);
  const textured_scene::Scene scene = textured_scene::makeRoom(7);
  seedRandomForTest(77);
  GlobalMapStaging staging;
  staging.useInitialPose = true;
  staging.initialPoseX = 2.0;
  staging.initialPoseY = 3.0;
  std::ostringstream ignored;  // the engine's progress lines
  auto set = placeParticles(staging, map, 24, ignored);
  SLAMinput input;
  input.setRobotPose(0.0, 0.0, 0.0);
  FilterProfile profile = makeClassicProfile();
  if (landmarkLimit > 0)
    profile.visual = std::make_unique<BoundedLandmarkVisualModel>(landmarkLimit);
  LocalizationEngine engine(24, &input, false, false, std::move(*set), std::move(profile), ignored);
  engine.setThreadCount(threads);
  std::vector<CycleRecord> out;
  for (int c = 1; c <= 7; ++c) {
    const double x = 120.0 * c, h = 0.01 * c;
    // The camera sees the textured room from a pose that moves with the robot, so
    // that landmarks are matched again, aged and forgotten over the cycles.
    const textured_scene::View view = textured_scene::render(scene, -1000.0 + 0.5 * x, 100.0, h);
    input.setImage(view.image);
    input.setStereo(view.stereo);
    input.setRobotPose(x, 0.0, h);
    input.setLaserScan(test_world::simulateScan(map, 2000.0 + x, 3000.0, h));
    engine.processCycle();
    CycleRecord r;
    r.estimate = engine.estimatedPose();
    for (const Particle& p : engine.particles()) {
      r.values.insert(r.values.end(), {p.weight(), p.laserLikelihood(), p.visualLikelihood(),
                                       p.combinedLikelihood()});
      r.sharedLists += p.sharesLandmarks() ? 1 : 0;
      for (const Landmark& l : p.landmarks()) appendLandmark(r.landmarkBytes, l);
      r.landmarks += p.landmarks().size();
      r.mostLandmarks = std::max(r.mostLandmarks, p.landmarks().size());
      r.values.push_back(static_cast<double>(p.landmarks().size()));
    }
    out.push_back(std::move(r));
  }
  return out;
}

TEST(LocalizationEngineCamera, WorkerThreadsAndSharedLandmarkListsGiveIdenticalResults) {
  const std::vector<CycleRecord> one = runCameraCycles(1);
  std::size_t landmarks = 0, shared = 0;
  for (const CycleRecord& r : one) {
    landmarks += r.landmarks;
    shared += r.sharedLists;
  }
  EXPECT_GT(landmarks, 0u) << "the scene gave no landmarks";
  EXPECT_GT(shared, 0u) << "no resampling shared a landmark list";
  for (int threads : {3, 8}) {
    AllThreadsForAnyWork all;  // 24 particles: short runs would stay on one thread
    const std::vector<CycleRecord> many = runCameraCycles(threads);
    ASSERT_EQ(many.size(), one.size());
    for (std::size_t c = 0; c < one.size(); ++c) {
      EXPECT_EQ(std::memcmp(&many[c].estimate, &one[c].estimate, sizeof(PoseMm)), 0)
          << "cycle " << c << " threads " << threads;
      EXPECT_EQ(many[c].values, one[c].values) << "cycle " << c << " threads " << threads;
      EXPECT_TRUE(many[c].landmarkBytes == one[c].landmarkBytes)
          << "cycle " << c << " threads " << threads;
    }
  }
}

// The bound holds in every cycle, a bounded run is the same on any number of threads,
// and it changes nothing until a map reaches the limit.
TEST(LocalizationEngineCamera, BoundedLandmarkMapsStayWithinTheLimitOnAnyThreadCount) {
  const std::vector<CycleRecord> free = runCameraCycles(1);
  const std::size_t most = free.back().mostLandmarks;
  ASSERT_GE(most, 4u) << "the scene gave too few landmarks";
  const std::size_t limit = most / 2;
  const std::vector<CycleRecord> one = runCameraCycles(1, limit);
  bool reached = false;
  bool same = true;  // as the unbounded run, while no map has reached the limit
  for (std::size_t c = 0; c < one.size(); ++c) {
    EXPECT_LE(one[c].mostLandmarks, limit) << "cycle " << c;
    if (same && free[c].mostLandmarks <= limit) {
      EXPECT_TRUE(one[c].landmarkBytes == free[c].landmarkBytes) << "cycle " << c;
    } else {
      same = false;
    }
    reached = reached || one[c].mostLandmarks == limit;
  }
  EXPECT_TRUE(reached) << "no map reached the limit of " << limit;
  AllThreadsForAnyWork all;
  const std::vector<CycleRecord> many = runCameraCycles(4, limit);
  ASSERT_EQ(many.size(), one.size());
  for (std::size_t c = 0; c < one.size(); ++c) {
    EXPECT_EQ(many[c].values, one[c].values) << "cycle " << c;
    EXPECT_TRUE(many[c].landmarkBytes == one[c].landmarkBytes) << "cycle " << c;
  }
}

}  // namespace
