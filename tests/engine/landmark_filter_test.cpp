#include "engine/landmark_filter.h"
#include "input/angles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace landmark_filter = movo::engine::landmark_filter;
using movo::engine::Landmark;
using movo::engine::LandmarkMap;

namespace {

using landmark_filter::Matrix2;
using landmark_filter::Pose;

constexpr double kDeg = kPi / 180.0;

using Descriptor = std::array<double, 128>;

// A descriptor with one strong element; different ids are 360 apart (squared 130050).
Descriptor basis(int id) {
  Descriptor d{};
  d[static_cast<size_t>(id)] = 255.0;
  return d;
}

// basis(id) moved by `offset` in element 127: squared descriptor distance offset^2.
Descriptor near(int id, double offset) {
  Descriptor d = basis(id);
  d[127] += offset;
  return d;
}

// A landmark at world (x, y, z) with an isotropic position covariance of `variance`
// (so the Mahalanobis distance is the offset divided by its square root), seen from
// `pose` along its own bearing.
Landmark landmarkAt(const Pose& pose, double x, double y, double z, const Descriptor& descriptor,
                    double seenCount, double variance = 1e4) {
  Landmark l;
  l.x = x;
  l.y = y;
  l.z = z;
  l.covariance[0] = variance;
  l.covariance[4] = variance;
  l.setDescriptor(descriptor);
  l.seenCount = seenCount;
  l.meanBearing = std::atan2(y - pose.y, x - pose.x);
  l.addSighting(0, l.meanBearing);
  return l;
}

// basis(3) moved in two other elements: squared distance 103050 from basis(3), so a
// candidate with this descriptor never passes the descriptor gate and is never within
// 62500 of a candidate at distance 0.
Descriptor farFrom3() {
  Descriptor d = basis(3);
  d[5] = 255.0;
  d[6] = 195.0;
  return d;
}

// The observation that a particle at `pose` places at world (x, y).
VisualObservation observationAt(const Pose& pose, double x, double y, double vertical,
                                const Descriptor& descriptor) {
  const double c = std::cos(pose.heading), s = std::sin(pose.heading);
  VisualObservation o;
  o.forward = (x - pose.x) * c + (y - pose.y) * s;
  o.lateral = -(x - pose.x) * s + (y - pose.y) * c;
  o.vertical = vertical;
  o.descriptor = descriptor;
  return o;
}

double factorFor(int accepted, double sum) {
  return std::exp(-5.0 * (1.0 - (9.0 * accepted - sum) / (9.0 * accepted + 0.1)));
}

double matchQuietly(std::vector<Landmark>& landmarks, const Pose& pose,
                    const std::vector<VisualObservation>& observations, double frame = 10.0) {
  testing::internal::CaptureStdout();
  const double factor = landmark_filter::matchLandmarks(landmarks, pose, observations, frame, 0.0);
  testing::internal::GetCapturedStdout();
  return factor;
}

const Pose kOrigin{0.0, 0.0, 0.0};

// --- error model, distance and Kalman step ---

TEST(ObservationCovariance, SymmetricPositiveAndTurnsWithThePose) {
  const Matrix2 m = landmark_filter::observationCovariance(kOrigin, 3000.0, 1000.0);
  EXPECT_DOUBLE_EQ(m[1], m[2]);
  EXPECT_GT(m[0], 0.0);
  EXPECT_GT(m[0] * m[3] - m[1] * m[2], 0.0);
  // a = 3000, b = 1000: u1 = 17.28, u2 = 18.72, w = 240 / 1.44^2;
  // M00 = 0.1 (u1^2 + u2^2) w^2, M11 = 0.1 * 72 w^2 before the rotation (none here).
  const double w = 240.0 / (1.44 * 1.44);
  EXPECT_NEAR(m[0], 0.1 * (17.28 * 17.28 + 18.72 * 18.72) * w * w, 1e-6 * m[0]);
  EXPECT_NEAR(m[3], 0.1 * 72.0 * w * w, 1e-6 * m[3]);

  // The same point relative to a turned and moved pose gives the rotated matrix.
  const double t = 0.7, c = std::cos(t), s = std::sin(t);
  const Pose turned{500.0, -200.0, t};
  const Matrix2 r = landmark_filter::observationCovariance(turned, 500.0 + 3000.0 * c - 1000.0 * s,
                                                           -200.0 + 3000.0 * s + 1000.0 * c);
  // Q M Q^T with Q = [[c, s], [-s, c]]
  EXPECT_NEAR(r[0], c * c * m[0] + 2 * c * s * m[1] + s * s * m[3], 1e-6 * m[0]);
  EXPECT_NEAR(r[3], s * s * m[0] - 2 * c * s * m[1] + c * c * m[3], 1e-6 * m[0]);
  EXPECT_NEAR(r[1], r[2], 1e-6 * m[0]);
}

TEST(ObservationCovariance, PointOnTheHeadingLineStaysFiniteAndVanishing) {
  const double offsets[] = {0.0, -0.0, 1e-300, -1e-310, 5e-7, -5e-7};
  for (double b : offsets) {
    SCOPED_TRACE(b);
    const Matrix2 m = landmark_filter::observationCovariance(kOrigin, 4000.0, b);
    for (double v : m) {
      EXPECT_TRUE(std::isfinite(v));
      EXPECT_LT(std::fabs(v), 1e-9);
    }
  }
  // Offsets from 1e-6 mm on are evaluated as they are, and the guard joins them.
  const Matrix2 atGuard = landmark_filter::observationCovariance(kOrigin, 4000.0, 1e-6);
  EXPECT_EQ(landmark_filter::observationCovariance(kOrigin, 4000.0, 0.0), atGuard);
  EXPECT_EQ(landmark_filter::observationCovariance(kOrigin, 4000.0, -1e-300),
            landmark_filter::observationCovariance(kOrigin, 4000.0, -1e-6));
  // A point straight ahead enters the likelihood as a finite value, cycle after cycle.
  std::vector<Landmark> landmarks;
  const VisualObservation ahead = observationAt(kOrigin, 4000.0, 0.0, 0.0, basis(1));
  for (int frame = 1; frame <= 5; ++frame) {
    const double factor = matchQuietly(landmarks, kOrigin, {ahead}, frame);
    EXPECT_TRUE(std::isfinite(factor));
    ASSERT_FALSE(landmarks.empty());
    for (const Landmark& l : landmarks) {
      EXPECT_TRUE(std::isfinite(l.x) && std::isfinite(l.y));
      for (double v : l.covariance) EXPECT_TRUE(std::isfinite(v));
    }
  }
}

TEST(LandmarkDistance, MahalanobisSingularAndIndefinite) {
  std::vector<Landmark> landmarks(3);
  landmarks[0].x = 100.0;
  landmarks[0].y = 200.0;
  landmarks[0].covariance[0] = 4.0;  // P = diag(4, 9)
  landmarks[0].covariance[4] = 9.0;
  EXPECT_DOUBLE_EQ(landmark_filter::landmarkDistance(landmarks, 0, 102.0, 203.0), std::sqrt(2.0));
  // Singular covariance (here all zero): 100, beyond any match.
  EXPECT_EQ(landmark_filter::landmarkDistance(landmarks, 1, 0.0, 1.0), 100.0);
  // Indefinite covariance: no real distance, also 100 instead of NaN.
  landmarks[2].covariance[0] = 1.0;
  landmarks[2].covariance[4] = -1.0;
  EXPECT_EQ(landmark_filter::landmarkDistance(landmarks, 2, 0.0, 5.0), 100.0);
}

TEST(FuseObservation, HalfwayWithEqualCovariancesAndCLErrorWhenSingular) {
  const Pose pose{0.0, 0.0, 0.0};
  Landmark l;
  l.x = 3000.0;
  l.y = 1000.0;
  const Matrix2 r = landmark_filter::observationCovariance(pose, l.x, l.y);
  l.covariance[0] = r[0];
  l.covariance[3] = r[1];
  l.covariance[1] = r[2];
  l.covariance[4] = r[3];
  l.seenCount = 4.0;
  std::vector<Landmark> landmarks{l};
  testing::internal::CaptureStdout();
  landmark_filter::fuseObservation(landmarks, pose, 0, 3100.0, 900.0, 17.0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // P = R: S = 2R, K = I / 2: halfway, covariance halved.
  EXPECT_NEAR(landmarks[0].x, 3050.0, 1e-6);
  EXPECT_NEAR(landmarks[0].y, 950.0, 1e-6);
  EXPECT_NEAR(landmarks[0].covariance[0], r[0] / 2, 1e-6 * r[0]);
  EXPECT_NEAR(landmarks[0].covariance[4], r[3] / 2, 1e-6 * r[0]);
  EXPECT_EQ(landmarks[0].lastSeen, 17.0);
  EXPECT_EQ(landmarks[0].seenCount, 5.0);

  // P = -R: S = 0. Position and covariance stay, lastSeen and seenCount move on.
  Landmark singular = l;
  for (double& v : singular.covariance) v = -v;
  landmarks = {singular};
  testing::internal::CaptureStdout();
  landmark_filter::fuseObservation(landmarks, pose, 0, 3100.0, 900.0, 18.0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "CL ERROR");
  EXPECT_EQ(landmarks[0].x, 3000.0);
  EXPECT_EQ(landmarks[0].y, 1000.0);
  EXPECT_EQ(landmarks[0].covariance, singular.covariance);
  EXPECT_EQ(landmarks[0].lastSeen, 18.0);
  EXPECT_EQ(landmarks[0].seenCount, 5.0);
}

// --- association rules ---

TEST(MatchLandmarks, CleanMatchUpdatesTheLandmark) {
  std::vector<Landmark> landmarks{landmarkAt(kOrigin, 3000.0, 600.0, 100.0, basis(3), 5.0)};
  const Landmark before = landmarks[0];
  // 50 mm off: Mahalanobis distance 0.5 under the variance 1e4.
  const auto o = observationAt(kOrigin, 3000.0, 650.0, 130.0, near(3, 60.0));
  const double factor = matchQuietly(landmarks, kOrigin, {o}, 10.0);
  EXPECT_NEAR(factor, factorFor(1, 0.5), 1e-12);
  ASSERT_EQ(landmarks.size(), 1u);
  const Landmark& l = landmarks[0];
  EXPECT_EQ(l.seenCount, 6.0);
  EXPECT_EQ(l.lastSeen, 10.0);
  EXPECT_EQ(l.matchedObservation, 0);
  EXPECT_GT(l.y, 600.0);  // pulled toward the observation
  EXPECT_LT(l.y, 650.0);
  EXPECT_NEAR(l.z, (100.0 * 6 + 130.0) / 7, 1e-9);
  EXPECT_NEAR(l.descriptor()[127], 60.0 / 7, 1e-9);
  EXPECT_EQ(l.sightings, 2);
  EXPECT_EQ(l.frame(1), 10);
  EXPECT_NEAR(l.bearing(1), std::atan2(650.0, 3000.0), 1e-12);
  EXPECT_NEAR(l.meanBearing, (before.meanBearing * 6 + l.bearing(1)) / 7, 1e-12);
}

TEST(MatchLandmarks, AmbiguousCandidatesAreRejected) {
  // Two candidates found in decreasing descriptor distance (40000, then 10000): within
  // 62500 of each other, the observation is ambiguous; 143050 then 0 is not.
  std::vector<Landmark> landmarks{landmarkAt(kOrigin, 3000.0, 600.0, 0.0, basis(3), 5.0),
                                  landmarkAt(kOrigin, 3100.0, 600.0, 0.0, basis(3), 5.0)};
  landmarks[1].ownDescriptor()[127] = 100.0;
  Descriptor d = basis(3);
  d[127] = 200.0;  // 40000 from the first, 10000 from the second
  auto ambiguous = landmarks;
  const double factor =
      matchQuietly(ambiguous, kOrigin, {observationAt(kOrigin, 3050.0, 600.0, 0.0, d)});
  EXPECT_NEAR(factor, std::exp(-5.0), 1e-15);
  ASSERT_EQ(ambiguous.size(), 2u);  // rejected: no new landmark
  EXPECT_EQ(ambiguous[0].seenCount, 5.0);
  EXPECT_EQ(ambiguous[1].seenCount, 5.0);

  auto clear = landmarks;
  clear[0].setDescriptor(farFrom3());  // 103050 + 40000 from the observation
  clear[1].setDescriptor(near(3, 200.0));
  matchQuietly(clear, kOrigin, {observationAt(kOrigin, 3050.0, 600.0, 0.0, d)});
  ASSERT_EQ(clear.size(), 2u);
  EXPECT_EQ(clear[0].seenCount, 5.0);
  EXPECT_EQ(clear[1].seenCount, 6.0);
}

TEST(MatchLandmarks, TakeoverInCaseAEndsWithBothRejected) {
  const Landmark l = landmarkAt(kOrigin, 3000.0, 600.0, 0.0, basis(3), 5.0);
  // First claim at Mahalanobis 2 (descriptor 10000), the second at 1 with descriptor 0.
  const auto first = observationAt(kOrigin, 3000.0, 800.0, 0.0, near(3, 100.0));
  const auto better = observationAt(kOrigin, 3000.0, 700.0, 0.0, basis(3));
  std::vector<Landmark> landmarks{l};
  const double factor = matchQuietly(landmarks, kOrigin, {first, better});
  // Neither observation counts and the landmark is not updated.
  EXPECT_NEAR(factor, std::exp(-5.0), 1e-15);
  ASSERT_EQ(landmarks.size(), 1u);
  EXPECT_EQ(landmarks[0].seenCount, 5.0);
  EXPECT_EQ(landmarks[0].y, 600.0);
  EXPECT_EQ(landmarks[0].matchedObservation, -1);

  // A chain of takeovers (distances 8.5, 8, 7.5, each with a closer descriptor) leaves
  // nothing counted either: the factor stays at its lowest value, not above 1.
  landmarks = {l};
  const double chain = matchQuietly(landmarks, kOrigin,
                                    {observationAt(kOrigin, 3000.0, 1450.0, 0.0, near(3, 150.0)),
                                     observationAt(kOrigin, 3000.0, 1400.0, 0.0, near(3, 100.0)),
                                     observationAt(kOrigin, 3000.0, 1350.0, 0.0, near(3, 50.0))});
  EXPECT_NEAR(chain, std::exp(-5.0), 1e-15);
  EXPECT_EQ(landmarks.size(), 1u);

  // A later claimant that is not better is rejected alone; the first match stands.
  const auto worse = observationAt(kOrigin, 3000.0, 700.0, 0.0, near(3, 150.0));
  landmarks = {l};
  const double stands = matchQuietly(landmarks, kOrigin, {first, worse});
  EXPECT_NEAR(stands, factorFor(1, 2.0), 1e-12);
  EXPECT_EQ(landmarks[0].seenCount, 6.0);
  EXPECT_EQ(landmarks[0].matchedObservation, 0);
}

TEST(MatchLandmarks, TakeoverInCaseBAndNoTakeoverAcrossCases) {
  // `far` lies first in the list and is far in descriptor space (103050), so an
  // observation near both finds a larger, then a smaller descriptor distance: case B.
  const Landmark far = landmarkAt(kOrigin, 3000.0, 1900.0, 0.0, farFrom3(), 5.0);
  const Landmark l = landmarkAt(kOrigin, 3000.0, 1000.0, 0.0, basis(3), 5.0);
  const auto firstB = observationAt(kOrigin, 3000.0, 1200.0, 0.0, basis(3));   // distance 2
  const auto betterB = observationAt(kOrigin, 3000.0, 1100.0, 0.0, basis(3));  // distance 1
  std::vector<Landmark> landmarks{far, l};
  EXPECT_NEAR(matchQuietly(landmarks, kOrigin, {firstB, betterB}), std::exp(-5.0), 1e-15);
  EXPECT_EQ(landmarks[1].seenCount, 5.0);

  // Claimed under case B, the landmark keeps no descriptor distance, so an observation
  // decided under case A (out of the far landmark's gate) cannot take it over.
  const auto caseA = observationAt(kOrigin, 3000.0, 850.0, 0.0, basis(3));  // distance 1.5
  landmarks = {far, l};
  EXPECT_NEAR(matchQuietly(landmarks, kOrigin, {firstB, caseA}), factorFor(1, 2.0), 1e-12);
  EXPECT_EQ(landmarks[1].seenCount, 6.0);
  EXPECT_EQ(landmarks[1].matchedObservation, 0);
}

TEST(MatchLandmarks, YoungLandmarkIsUpdatedButDoesNotCount) {
  std::vector<Landmark> landmarks{landmarkAt(kOrigin, 3000.0, 600.0, 0.0, basis(3), 2.0)};
  const double factor =
      matchQuietly(landmarks, kOrigin, {observationAt(kOrigin, 3000.0, 650.0, 0.0, basis(3))});
  EXPECT_NEAR(factor, std::exp(-5.0), 1e-15);
  EXPECT_EQ(landmarks[0].seenCount, 3.0);
  EXPECT_EQ(landmarks[0].matchedObservation, 0);
}

struct ViewCase {
  const char* name;
  double range, bearingDeg, headingDeg, meanBearingOffsetDeg;
  bool inView;
};

TEST(MatchLandmarks, OnlyLandmarksInViewCanBeMatched) {
  const ViewCase cases[] = {
      {"3 m ahead", 3000.0, 10.0, 0.0, 0.0, true},
      {"exactly 1500 mm", 1500.0, 53.13010235415598, 53.13010235415598, 0.0, false},
      {"1501 mm", 1501.0, 30.0, 30.0, 0.0, true},
      {"exactly 8000 mm", 8000.0, 53.13010235415598, 53.13010235415598, 0.0, false},
      {"7999 mm", 7999.0, 30.0, 30.0, 0.0, true},
      {"49 degrees off the heading", 3000.0, 49.0, 0.0, 0.0, true},
      {"51 degrees off the heading", 3000.0, 51.0, 0.0, 0.0, false},
      {"19 degrees off the mean bearing", 3000.0, 10.0, 0.0, 19.0, true},
      {"21 degrees off the mean bearing", 3000.0, 10.0, 0.0, -21.0, false},
      // Plain differences: 350 degrees is not 10 degrees.
      {"heading 350 degrees, bearing 10", 3000.0, 10.0, 350.0, 0.0, false},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Pose pose{0.0, 0.0, c.headingDeg * kDeg};
    // Exact ranges for the two boundary cases: (900, 1200) and (4800, 6400).
    double x = c.range * std::cos(c.bearingDeg * kDeg), y = c.range * std::sin(c.bearingDeg * kDeg);
    if (c.range == 1500.0) x = 900.0, y = 1200.0;
    if (c.range == 8000.0) x = 4800.0, y = 6400.0;
    Landmark l = landmarkAt(pose, x, y, 0.0, basis(3), 5.0);
    l.meanBearing += c.meanBearingOffsetDeg * kDeg;
    std::vector<Landmark> landmarks{l};
    matchQuietly(landmarks, pose, {observationAt(pose, x + 30.0, y, 0.0, basis(3))});
    EXPECT_EQ(landmarks.size(), c.inView ? 1u : 2u);  // out of view: a new landmark
    EXPECT_EQ(landmarks[0].seenCount, c.inView ? 6.0 : 5.0);
  }
}

TEST(MatchLandmarks, GatesOfOneMetreInPositionAndHeight) {
  const Landmark l = landmarkAt(kOrigin, 3000.0, 600.0, 0.0, basis(3), 5.0, 1e6);
  struct {
    double dx, dy, dz;
    bool candidate;
  } cases[] = {{999.0, 0.0, 0.0, true},
               {1000.0, 0.0, 0.0, false},
               {0.0, -1000.0, 0.0, false},
               {0.0, 0.0, 999.0, true},
               {0.0, 0.0, -1000.0, false}};
  for (const auto& c : cases) {
    std::vector<Landmark> landmarks{l};
    matchQuietly(landmarks, kOrigin,
                 {observationAt(kOrigin, 3000.0 + c.dx, 600.0 + c.dy, c.dz, basis(3))});
    EXPECT_EQ(landmarks.size(), c.candidate ? 1u : 2u) << c.dx << " " << c.dy << " " << c.dz;
  }
}

TEST(MatchLandmarks, FactorAtItsTwoEnds) {
  // No landmarks: every observation costs 9 and becomes a landmark.
  std::vector<VisualObservation> observations;
  for (int i = 0; i < 10; ++i) {
    observations.push_back(
        observationAt(kOrigin, 3000.0 + 500.0 * i, 800.0 - 300.0 * i, 10.0 * i, basis(i)));
  }
  std::vector<Landmark> landmarks;
  testing::internal::CaptureStdout();
  EXPECT_NEAR(landmark_filter::matchLandmarks(landmarks, kOrigin, observations, 7.0, 0.0),
              std::exp(-5.0), 1e-15);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(landmarks.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    const Landmark& l = landmarks[static_cast<size_t>(i)];
    const auto& o = observations[static_cast<size_t>(i)];
    EXPECT_NEAR(l.x, 3000.0 + 500.0 * i, 1e-9);
    EXPECT_EQ(l.z, o.vertical);
    EXPECT_EQ(l.descriptor(), o.descriptor);
    EXPECT_EQ(l.seenCount, 0.0);
    EXPECT_EQ(l.lastSeen, 7.0);
    EXPECT_EQ(l.sightings, 1);
    EXPECT_EQ(l.frame(0), 7);
    EXPECT_EQ(l.bearing(0), l.meanBearing);
    EXPECT_EQ(l.bearing(1), -1.0);
    const Matrix2 r = landmark_filter::observationCovariance(kOrigin, l.x, l.y);
    EXPECT_EQ(l.covariance[0], r[0]);
    EXPECT_EQ(l.covariance[1], r[2]);
    EXPECT_EQ(l.covariance[3], r[1]);
    EXPECT_EQ(l.covariance[4], r[3]);
    EXPECT_EQ(l.covariance[2], 0.0);
    EXPECT_EQ(l.covariance[8], 0.0);
  }
  // Every observation on a mature landmark at distance 0: close to 1.
  for (Landmark& l : landmarks) l.seenCount = 3.0;
  landmarks.resize(10);
  const double factor = matchQuietly(landmarks, kOrigin, observations, 8.0);
  EXPECT_NEAR(factor, factorFor(10, 0.0), 1e-12);
  EXPECT_GT(factor, 0.99);
  EXPECT_EQ(landmarks.size(), 10u);

  // An empty list only forgets.
  EXPECT_NEAR(matchQuietly(landmarks, kOrigin, {}, 9.0), std::exp(-5.0), 1e-15);
}

TEST(MatchLandmarks, HundredSightingsAreRecordedAndNoMore) {
  Landmark l = landmarkAt(kOrigin, 3000.0, 600.0, 0.0, basis(3), 50.0, 1e6);
  for (int i = 1; i < 100; ++i) l.addSighting(i, 0.01 * i);
  std::vector<Landmark> landmarks{l};
  matchQuietly(landmarks, kOrigin, {observationAt(kOrigin, 3000.0, 610.0, 0.0, basis(3))}, 20.0);
  EXPECT_EQ(landmarks[0].seenCount, 51.0);
  EXPECT_EQ(landmarks[0].sightings, 100);
  EXPECT_EQ(landmarks[0].lastSeen, 20.0);
  EXPECT_EQ(landmarks[0].frame(99), 99);  // the 101st sighting is not recorded
  EXPECT_EQ(landmarks[0].bearing(99), 0.99);
  EXPECT_EQ(landmarks[0].frame(100), 0);
}

TEST(ForgetStaleLandmarks, AgeLimitsBySeenCount) {
  struct {
    double seenCount, age;
    bool kept;
  } cases[] = {{0.0, 3.0, true},    {1.0, 3.0, true},    {1.0, 4.0, false}, {2.0, 150.0, true},
               {2.0, 151.0, false}, {5.0, 151.0, false}, {6.0, 1e6, true}};
  std::vector<Landmark> landmarks;
  for (const auto& c : cases) {
    Landmark l;
    l.seenCount = c.seenCount;
    l.lastSeen = 1000.0 - c.age;
    landmarks.push_back(l);
  }
  landmark_filter::forgetStaleLandmarks(landmarks, 1000.0);
  std::vector<Landmark>::const_iterator it = landmarks.begin();
  for (const auto& c : cases) {
    if (!c.kept) continue;
    ASSERT_NE(it, landmarks.end());
    EXPECT_EQ(it->seenCount, c.seenCount);
    EXPECT_EQ(it->lastSeen, 1000.0 - c.age);
    ++it;
  }
  EXPECT_EQ(it, landmarks.end());
}

// --- the indexed search against the straightforward one ---

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <class A, class B>
void expectIdentical(const A& a, const B& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    const Landmark& p = a[k];
    const Landmark& q = b[k];
    bool same = sameBits(p.x, q.x) && sameBits(p.y, q.y) && sameBits(p.z, q.z) &&
                sameBits(p.lastSeen, q.lastSeen) && sameBits(p.seenCount, q.seenCount) &&
                sameBits(p.meanBearing, q.meanBearing) && p.sightings == q.sightings &&
                p.matchedObservation == q.matchedObservation;
    for (size_t e = 0; e < 9; ++e) same = same && sameBits(p.covariance[e], q.covariance[e]);
    for (size_t e = 0; e < 128; ++e) same = same && sameBits(p.descriptor()[e], q.descriptor()[e]);
    for (int e = 0; e < 100; ++e) {
      same = same && p.frame(e) == q.frame(e) && sameBits(p.bearing(e), q.bearing(e));
    }
    ASSERT_TRUE(same) << "landmark " << k;
  }
}

TEST(MatchLandmarks, OddValuesMatchTheStraightforwardSearchAndStayContained) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Pose poses[] = {kOrigin, {1e13, -1e13, 0.3}};
  for (const Pose& pose : poses) {
    SCOPED_TRACE(pose.x);
    std::vector<Landmark> landmarks;
    for (int k = 0; k < 8; ++k) {
      landmarks.push_back(landmarkAt(pose, pose.x + 3000.0 + 100.0 * k, pose.y + 500.0, 0.0,
                                     near(3, 40.0 * k), 5.0));
    }
    landmarks[1].ownDescriptor()[7] = nan;
    landmarks[2].ownDescriptor()[8] = 1e6;
    landmarks[3].ownDescriptor()[9] = -3.5;
    landmarks[4].x = nan;
    landmarks[5].z = inf;
    std::vector<VisualObservation> observations;
    for (int i = 0; i < 6; ++i) {
      observations.push_back(
          observationAt(pose, pose.x + 3000.0 + 150.0 * i, pose.y + 520.0, 0.0, near(3, 30.0 * i)));
    }
    observations[1].forward = nan;
    observations[2].lateral = inf;
    observations[3].descriptor[0] = nan;
    observations[4].descriptor[1] = 0.5;
    auto reference = landmarks;
    testing::internal::CaptureStdout();
    const double fast = landmark_filter::matchLandmarks(landmarks, pose, observations, 10.0, 0.0);
    const double slow =
        landmark_filter::matchLandmarksReference(reference, pose, observations, 10.0, 0.0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::memcmp(&fast, &slow, sizeof fast) == 0) << fast << " vs " << slow;
    expectIdentical(landmarks, reference);
  }
}

TEST(MatchLandmarks, IndexedSearchIsBitIdenticalToTheStraightforwardOne) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // A pool of descriptors; landmarks and observations are noisy copies, so descriptor
  // distances fall on both sides of 62500 and candidates often come in both orders.
  std::vector<Descriptor> pool(40);
  for (auto& d : pool) {
    for (double& v : d) v = std::floor(unit(rng) < 0.3 ? unit(rng) * 160.0 : unit(rng) * 20.0);
  }
  auto noisy = [&](const Descriptor& d, double amount, bool integer) {
    Descriptor out = d;
    for (double& v : out) {
      v = std::max(0.0, v + (unit(rng) - 0.5) * amount);
      if (integer) v = std::floor(v);
    }
    return out;
  };
  for (int scene = 0; scene < 6; ++scene) {
    SCOPED_TRACE(scene);
    const Pose start{unit(rng) * 1000.0, unit(rng) * 1000.0, (unit(rng) - 0.5) * 2.0};
    std::vector<Landmark> landmarks;
    for (int k = 0; k < 600; ++k) {
      const double r = 1000.0 + unit(rng) * 8000.0;
      const double bearing = start.heading + (unit(rng) - 0.5) * 2.2;
      // Every tenth landmark shares the x of the previous one (ties in the index).
      const double x = k % 10 == 9 ? landmarks.back().x : start.x + r * std::cos(bearing);
      Landmark l = landmarkAt(start, x, start.y + r * std::sin(bearing), (unit(rng) - 0.5) * 1500.0,
                              noisy(pool[static_cast<size_t>(k) % pool.size()], 30.0, false),
                              std::floor(unit(rng) * 8.0), 2e4 + unit(rng) * 2e5);
      l.covariance[1] = l.covariance[3] = (unit(rng) - 0.5) * 2e4;
      if (k % 97 == 0) l.covariance = {};                   // singular
      if (k % 89 == 0) l.covariance[4] = -l.covariance[4];  // indefinite
      l.meanBearing += (unit(rng) - 0.5) * 0.8;
      l.lastSeen = unit(rng) * 3.0;
      if (k % 50 == 49) l = landmarks.back();  // exact duplicate: equal descriptor distances
      if (k % 50 == 25) {
        for (double& v : l.ownDescriptor()) v = std::floor(v);  // integer descriptor
      }
      landmarks.push_back(l);
    }
    auto reference = landmarks;
    // The same updates on shared landmark maps: `shared` and its copy `sibling` start
    // from the same chunks, `shared` is updated like the list, `sibling` stays put.
    LandmarkMap shared;
    for (const Landmark& l : landmarks) shared.push_back(l);
    const LandmarkMap sibling = shared;
    const std::vector<Landmark> initial = landmarks;
    Pose pose = start;
    for (int frame = 4; frame < 10; ++frame) {
      pose.x += 40.0;
      pose.heading += 0.01;
      std::vector<VisualObservation> observations;
      for (int i = 0; i < 300; ++i) {
        if (i % 25 == 0) {
          // Exactly at the descriptor gate of an integer landmark: squared distance 62500.
          const Landmark& l =
              landmarks[static_cast<size_t>(25 + 50 * (rng() % (landmarks.size() / 50)))];
          Descriptor d = l.descriptor();
          for (double& v : d) v = std::floor(v);
          d[static_cast<size_t>(rng() % 128)] += 250.0;
          observations.push_back(observationAt(pose, l.x + 30.0, l.y, l.z, d));
        } else if (i % 3 != 2 && !landmarks.empty()) {
          const Landmark& l = landmarks[static_cast<size_t>(rng() % landmarks.size())];
          observations.push_back(observationAt(pose, l.x + (unit(rng) - 0.5) * 600.0,
                                               l.y + (unit(rng) - 0.5) * 600.0, l.z,
                                               noisy(l.descriptor(), 60.0, true)));
        } else {
          const double r = 1500.0 + unit(rng) * 6000.0, b = pose.heading + (unit(rng) - 0.5);
          observations.push_back(observationAt(pose, pose.x + r * std::cos(b),
                                               pose.y + r * std::sin(b), 0.0,
                                               noisy(pool[rng() % pool.size()], 40.0, true)));
        }
      }
      testing::internal::CaptureStdout();
      const double fast =
          landmark_filter::matchLandmarks(landmarks, pose, observations, frame, 0.0);
      const double slow =
          landmark_filter::matchLandmarksReference(reference, pose, observations, frame, 0.0);
      const landmark_filter::SharedDescriptors descriptors =
          landmark_filter::shareDescriptors(observations);
      const double onMap =
          landmark_filter::matchLandmarks(shared, pose, observations, frame, 0.0, &descriptors);
      testing::internal::GetCapturedStdout();
      ASSERT_TRUE(sameBits(fast, slow)) << fast << " vs " << slow;
      ASSERT_TRUE(sameBits(fast, onMap)) << fast << " vs " << onMap;
      expectIdentical(landmarks, reference);
      expectIdentical(shared, landmarks);
      expectIdentical(sibling, initial);
    }
  }
}

}  // namespace
