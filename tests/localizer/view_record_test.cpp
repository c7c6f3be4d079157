// The filter's parts of a "LocalizationView" record: the particle subsample and the
// scan laid at the estimate.
#include "localizer/view_record.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/particle.h"

using movo::engine::Particle;

namespace {

TEST(ViewRecordTest, ParticlesAreAllOrAnEvenSubsampleOfAtMostTheLimit) {
  struct Case {
    int particles;
    unsigned expected;
  };
  for (const Case c : {Case{1, 1}, Case{kViewParticlesMax, kViewParticlesMax},
                       Case{kViewParticlesMax + 1, 1001}, Case{5000, 1667}}) {
    std::vector<Particle> set(static_cast<std::size_t>(c.particles));
    for (int i = 0; i < c.particles; ++i) {
      set[static_cast<std::size_t>(i)].appendPose(1000.0 * i, -500.0, 0.25);
      set[static_cast<std::size_t>(i)].setWeight(i + 0.5);
    }
    Movo::TimedLocalizationView view{};
    fillViewParticles(set, view);
    EXPECT_EQ(view.particleCount, static_cast<unsigned>(c.particles));
    ASSERT_EQ(view.particles.length(), c.expected) << c.particles;
    EXPECT_LE(view.particles.length(), static_cast<unsigned>(kViewParticlesMax));
    // Metres, the last pose, the weight; the subsample starts at the first particle
    // and spreads over the whole set.
    EXPECT_DOUBLE_EQ(view.particles[0].x, 0.0);
    EXPECT_DOUBLE_EQ(view.particles[0].y, -0.5);
    EXPECT_DOUBLE_EQ(view.particles[0].heading, 0.25);
    EXPECT_DOUBLE_EQ(view.particles[0].weight, 0.5);
    EXPECT_GT(view.particles[view.particles.length() - 1].x, (c.particles - 4) * 1.0 - 1e-9);
  }
}

TEST(ViewRecordTest, ScanEndPointsAreLaidAtTheEstimateInMetres) {
  // Three beams at -90, 0 and +90 degrees (0 ahead), 1 m, 2 m and one too short to count.
  LaserScan scan;
  scan.startAngle = -90.0;
  scan.endAngle = 180.0;  // (end - start) / count = 90 degrees per beam
  scan.count = 3;
  scan.ranges = {1000.0, 2000.0, 50.0};
  Movo::TimedLocalizationView view{};
  fillViewScan(scan, PoseMm{1000.0, 2000.0, M_PI / 2}, view);
  ASSERT_EQ(view.scan.length(), 2u);
  // Facing +y: the right-hand beam ends at +x, the one ahead at +y.
  EXPECT_NEAR(view.scan[0].x, 2.0, 1e-9);
  EXPECT_NEAR(view.scan[0].y, 2.0, 1e-9);
  EXPECT_NEAR(view.scan[1].x, 1.0, 1e-9);
  EXPECT_NEAR(view.scan[1].y, 4.0, 1e-9);

  // A long scan is thinned to at most kViewScanPointsMax beams.
  scan.count = 3000;
  scan.startAngle = 0.0;
  scan.endAngle = 180.0;
  scan.ranges.assign(3000, 5000.0);
  fillViewScan(scan, PoseMm{}, view);
  EXPECT_LE(view.scan.length(), static_cast<unsigned>(kViewScanPointsMax));
  EXPECT_GE(view.scan.length(), static_cast<unsigned>(kViewScanPointsMax) / 2);
}

}  // namespace
