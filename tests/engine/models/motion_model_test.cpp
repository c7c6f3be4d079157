// The filter's parts on their own: the odometry error model against its formula over
// many draws, the motion gate's thresholds, the cluster mean on a hand-made set, the
// systematic resampler's counts, and the profile parameters.
#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/models/filter_profile.h"
#include "engine/random_source.h"
#include "input/angles.h"

namespace {

struct Moments {
  double mean = 0.0, sigma = 0.0;
};

Moments moments(const std::vector<double>& v) {
  Moments m;
  for (double x : v) m.mean += x;
  m.mean /= v.size();
  for (double x : v) m.sigma += (x - m.mean) * (x - m.mean);
  m.sigma = std::sqrt(m.sigma / (v.size() - 1));
  return m;
}

struct NoiseCase {
  const char* name;
  double startHeading;           // every particle's heading before the motion
  std::vector<PoseMm> odometry;  // first = odometry at the last update, last = this update
};

}  // namespace

// Draws many particles through the odometry of a case (following it exactly in the
// cycles between updates, disturbed at the update) and compares the spread of the
// turn-move-turn each particle took with the model's formula.
TEST(OdometryMotionModel, NoiseOfTheWholeIncrementMatchesTheFormula) {
  OdometryNoise noise;
  noise.alpha1 = 0.1;
  noise.alpha2 = 0.05;
  noise.alpha3 = 0.02;  // small enough that no draw reverses a move of 0.6 m
  noise.alpha4 = 0.01;
  noise.floorTransMm = 3.0;
  noise.floorRotRad = 0.004;
  noise.reverseShare = 0.0;
  const OdometryMotionModel model(noise);
  const std::vector<NoiseCase> cases = {
      {"straight", 0.0, {{0, 0, 0}, {1000, 0, 0}}},
      {"turn and drive in the particle's own frame",
       2.0,
       {{500, 500, 0.3}, {500 + 800 * std::cos(0.5), 500 + 800 * std::sin(0.5), 1.1}}},
      {"turn on the spot", -1.0, {{0, 0, 3.0}, {0, 0, -2.9}}},
      {"reverse drive", 0.5, {{0, 0, 0}, {-600, 0, 0.2}}},
      {"increment sampled in five cycles",
       1.0,
       {{0, 0, 0},
        {200, 10, 0.1},
        {400, 40, 0.2},
        {600, 90, 0.3},
        {800, 160, 0.4},
        {1000, 250, 0.5}}},
      {"standing still", 0.0, {{100, 100, 1.0}, {100, 100, 1.0}}},
  };
  constexpr int kDraws = 4000;
  for (const NoiseCase& c : cases) {
    SCOPED_TRACE(c.name);
    seedRandomSource(7);
    std::vector<Particle> particles(kDraws);
    for (Particle& p : particles) p.appendPose(3000.0, -2000.0, c.startHeading);
    OdometryMotionModel m = model;
    for (std::size_t k = 1; k < c.odometry.size(); ++k) {
      MotionStep step;
      step.previousOdometry = c.odometry[k - 1];
      step.odometry = c.odometry[k];
      step.odometryAtLastUpdate = c.odometry.front();
      step.updateCycle = k + 1 == c.odometry.size();
      m.predict(particles, step);
    }
    const OdometryMotionModel::Increment inc =
        OdometryMotionModel::incrementBetween(c.odometry.front(), c.odometry.back());
    const OdometryMotionModel::Increment sigma = model.noiseSigma(inc);
    std::vector<double> rot1, trans, rot2;
    for (const Particle& p : particles) {
      ASSERT_EQ(p.pathCount(), static_cast<int>(c.odometry.size()) + 1);  // one pose per cycle
      const double dx = p.lastPose().x - 3000.0, dy = p.lastPose().y + 2000.0;
      const double sign = inc.transMm < 0.0 ? -1.0 : 1.0;
      double t = sign * std::hypot(dx, dy);
      double r1 =
          std::fabs(t) < 1e-9 ? 0.0 : wrapAngle(std::atan2(sign * dy, sign * dx) - c.startHeading);
      rot1.push_back(r1);
      trans.push_back(t);
      rot2.push_back(wrapAngle(p.lastPose().heading - c.startHeading - r1));
    }
    if (std::fabs(inc.transMm) > 100.0) {
      // With travel, the turn before and the move itself are observable on their own.
      const Moments r1 = moments(rot1), t = moments(trans);
      EXPECT_NEAR(r1.mean, inc.rot1, 4.0 * sigma.rot1 / std::sqrt(kDraws));
      EXPECT_NEAR(r1.sigma, sigma.rot1, 0.05 * sigma.rot1);
      EXPECT_NEAR(t.mean, inc.transMm, 4.0 * sigma.transMm / std::sqrt(kDraws));
      EXPECT_NEAR(t.sigma, sigma.transMm, 0.05 * sigma.transMm);
      const Moments r2 = moments(rot2);
      EXPECT_NEAR(r2.mean, inc.rot2, 4.0 * sigma.rot2 / std::sqrt(kDraws));
      EXPECT_NEAR(r2.sigma, sigma.rot2, 0.05 * sigma.rot2);
    } else {
      // Without travel only the total turn is observable: variance of rot1 + rot2.
      std::vector<double> turn;
      for (const Particle& p : particles)
        turn.push_back(wrapAngle(p.lastPose().heading - c.startHeading));
      const Moments h = moments(turn);
      const double expected = std::hypot(sigma.rot1, sigma.rot2);
      EXPECT_NEAR(h.mean, wrapAngle(inc.rot1 + inc.rot2), 4.0 * expected / std::sqrt(kDraws));
      EXPECT_NEAR(h.sigma, expected, 0.05 * expected);
    }
  }
  // The formula itself, for one increment: 1 m and 0.5 rad.
  const OdometryMotionModel::Increment s = model.noiseSigma({0.0, 1000.0, 0.5});
  EXPECT_NEAR(s.rot1, std::sqrt(0.05 * 1.0 + 0.004 * 0.004), 1e-12);
  EXPECT_NEAR(s.transMm, 1000.0 * std::sqrt(0.02 + 0.01 * 0.25 + 0.003 * 0.003), 1e-9);
  EXPECT_NEAR(s.rot2, std::sqrt(0.1 * 0.25 + 0.05 + 0.004 * 0.004), 1e-12);
}

TEST(OdometryMotionModel, FollowsTheOdometryExactlyBetweenUpdates) {
  seedRandomSource(3);
  OdometryMotionModel model;
  std::vector<Particle> particles(3);
  particles[1].appendPose(1000.0, 0.0, kPi / 2.0);
  particles[2].appendPose(0.0, 500.0, -3.0);
  MotionStep step;
  step.previousOdometry = {0.0, 0.0, 0.0};
  step.odometry = {300.0, 0.0, 0.1};
  step.updateCycle = false;
  model.predict(particles, step);
  // Each particle moved 300 mm along its own heading and turned 0.1 rad.
  for (const Particle& p : particles) {
    const PathPose& before = p.pathPose(p.pathCount() - 2);
    EXPECT_NEAR(p.lastPose().x - before.x, 300.0 * std::cos(before.heading), 1e-9);
    EXPECT_NEAR(p.lastPose().y - before.y, 300.0 * std::sin(before.heading), 1e-9);
    EXPECT_NEAR(wrapAngle(p.lastPose().heading - before.heading), 0.1, 1e-12);
  }
}

TEST(MotionGateUpdate, UpdatesAfterEnoughTravelOrTurn) {
  const MotionGateUpdate gate(150.0, 0.35);
  struct Case {
    const char* name;
    PoseMm last, now;
    bool first, expected;
  } cases[] = {
      {"first cycle, no motion", {0, 0, 0}, {0, 0, 0}, true, true},
      {"standing still", {5, 5, 1}, {5, 5, 1}, false, false},
      {"just short of the distance", {0, 0, 0}, {149.9, 0, 0}, false, false},
      {"the distance", {0, 0, 0}, {90, 120, 0}, false, true},
      {"just short of the turn", {0, 0, 0.1}, {0, 0, 0.449}, false, false},
      {"the turn", {0, 0, 0.1}, {0, 0, 0.45}, false, true},
      {"small turn across +-pi", {0, 0, 3.1}, {0, 0, -3.1}, false, false},
      {"large turn across +-pi", {0, 0, 2.9}, {0, 0, -2.9}, false, true},
      {"turn back and forth is measured from the last update",
       {0, 0, 0},
       {0, 0, -0.36},
       false,
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gate.shouldUpdate(c.last, c.now, c.first), c.expected) << c.name;
  }
  EXPECT_TRUE(EveryCycleUpdate().shouldUpdate({0, 0, 0}, {0, 0, 0}, false));
}

namespace {

Particle particleAt(double x, double y, double heading, double weight) {
  Particle p;
  p.appendPose(x, y, heading);
  p.setWeight(weight);
  return p;
}

}  // namespace

TEST(ClusterMeanEstimator, WeightedMeanOfTheHeaviestClusterWithHeadingsAcrossPi) {
  std::vector<Particle> set;
  // The cluster: four particles around (1000, 2000) facing about pi, on both sides of it.
  set.push_back(particleAt(900.0, 2000.0, kPi - 0.1, 1.0));
  set.push_back(particleAt(1100.0, 2000.0, -kPi + 0.1, 1.0));
  set.push_back(particleAt(1000.0, 1900.0, kPi - 0.05, 0.5));
  set.push_back(particleAt(1000.0, 2100.0, -kPi + 0.05, 1.5));
  // Near the cluster but facing the other way: not part of it.
  set.push_back(particleAt(1000.0, 2000.0, 0.0, 0.8));
  // Far away, the single heaviest particle, but less weight than the cluster.
  set.push_back(particleAt(-5000.0, 7000.0, 1.0, 3.0));
  const ClusterMeanEstimator estimator(500.0, 0.5);
  const PoseMm e = estimator.estimate(set);
  const double w = 1.0 + 1.0 + 0.5 + 1.5;
  EXPECT_NEAR(e.x, (900.0 + 1100.0 + 1000.0 * 2.0) / w, 1e-9);
  EXPECT_NEAR(e.y, (2000.0 * 2.0 + 1900.0 * 0.5 + 2100.0 * 1.5) / w, 1e-9);
  const double s = std::sin(kPi - 0.1) + std::sin(-kPi + 0.1) + 0.5 * std::sin(kPi - 0.05) +
                   1.5 * std::sin(-kPi + 0.05);
  const double co = std::cos(kPi - 0.1) + std::cos(-kPi + 0.1) + 0.5 * std::cos(kPi - 0.05) +
                    1.5 * std::cos(-kPi + 0.05);
  EXPECT_NEAR(e.heading, std::atan2(s, co), 1e-12);
  EXPECT_GT(std::fabs(e.heading), 3.1);  // about pi, not the arithmetic mean about 0

  // The classic estimate is the heaviest particle.
  EXPECT_EQ(heaviestParticle(set), 5);
  const PoseMm h = HeaviestParticleEstimator().estimate(set);
  EXPECT_EQ(h.x, -5000.0);

  // After a resampling all weights are equal: the mode is where most particles are.
  for (Particle& p : set) p.setWeight(1.0);
  set.push_back(particleAt(-5000.0, 7000.0, 1.0, 1.0));
  const PoseMm afterResampling = estimator.estimate(set);
  EXPECT_NEAR(afterResampling.x, 1000.0, 1e-9);
  // No weight above 0 (a filter that lost every likelihood): counted as equal weights.
  for (Particle& p : set) p.setWeight(0.0);
  EXPECT_NEAR(estimator.estimate(set).y, 2000.0, 1e-9);
}

TEST(SystematicResampler, DrawsEachParticleFloorOrCeilOfItsShareTimes) {
  const std::vector<double> likelihoods = {0.1, 0.4, 0.0, 0.25, 0.05, 0.2, 0.0, 0.3};
  const int n = static_cast<int>(likelihoods.size());
  double sum = 0.0;
  for (double c : likelihoods) sum += c;
  for (unsigned seed = 1; seed <= 200; ++seed) {
    seedRandomSource(seed);
    std::vector<Particle> set(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
      set[static_cast<std::size_t>(k)].appendPose(k, 0.0, 0.0);  // tag: x = index
      set[static_cast<std::size_t>(k)].setCombinedLikelihood(
          likelihoods[static_cast<std::size_t>(k)]);
      set[static_cast<std::size_t>(k)].setWeight(0.5);
    }
    std::vector<int> draws(static_cast<std::size_t>(n), -1);
    SystematicResampler resampler(1.0);
    ASSERT_TRUE(resampler.resample(set, sum, draws));
    std::vector<int> drawn(static_cast<std::size_t>(n), 0), held(static_cast<std::size_t>(n), 0);
    for (int d : draws) ++drawn[static_cast<std::size_t>(d)];
    for (const Particle& p : set) {
      ++held[static_cast<std::size_t>(p.lastPose().x)];
      EXPECT_EQ(p.weight(), 1.0);
      EXPECT_EQ(p.combinedLikelihood(), 1.0);
    }
    for (int k = 0; k < n; ++k) {
      const double expected = n * likelihoods[static_cast<std::size_t>(k)] / sum;
      EXPECT_GE(drawn[static_cast<std::size_t>(k)], static_cast<int>(std::floor(expected)))
          << "seed " << seed << " particle " << k;
      EXPECT_LE(drawn[static_cast<std::size_t>(k)], static_cast<int>(std::ceil(expected)))
          << "seed " << seed << " particle " << k;
      EXPECT_EQ(held[static_cast<std::size_t>(k)],
                drawn[static_cast<std::size_t>(k)]);  // the set holds what was drawn
    }
    EXPECT_TRUE(std::is_sorted(draws.begin(), draws.end()));
  }
}

TEST(SystematicResampler, NeffRatioAndDegenerateSets) {
  std::vector<int> draws(4);
  std::vector<Particle> equal(4);
  for (Particle& p : equal) p.setCombinedLikelihood(0.25);
  EXPECT_FALSE(SystematicResampler(0.5).resample(equal, 1.0, draws));  // Neff = N
  EXPECT_TRUE(SystematicResampler(1.0).resample(equal, 1.0, draws));   // every update
  std::vector<Particle> zero(4);
  for (Particle& p : zero) p.setCombinedLikelihood(0.0);
  EXPECT_FALSE(SystematicResampler(1.0).resample(zero, 0.0, draws));  // nothing to draw from
}

TEST(RobustParameters, DefaultsNamesAndRejectedValues) {
  std::ostringstream errors;
  const RobustParameters defaults = readRobustParameters({}, errors);
  EXPECT_EQ(errors.str(), "");
  std::map<std::string, int> seen;
  for (const ProfileParameter& p : robustParameterList()) {
    EXPECT_EQ(++seen[p.name], 1) << p.name;
    EXPECT_FALSE(p.meaning.empty()) << p.name;
  }
  const RobustParameters given = readRobustParameters({{"update_min_distance", "0.3"},
                                                       {"motion_floor_trans", "0.01"},
                                                       {"estimator", "heaviest"},
                                                       {"motion_alpha1", "-1"},
                                                       {"update_min_angle", "abc"},
                                                       {"resampler", "best"}},
                                                      errors);
  EXPECT_EQ(given.updateDistanceM, 0.3);
  EXPECT_NEAR(given.motion.floorTransMm, 10.0, 1e-12);  // m in the configuration, mm in the part
  EXPECT_EQ(given.estimator, "heaviest");
  EXPECT_EQ(given.motion.alpha1, defaults.motion.alpha1);  // rejected: default kept
  EXPECT_EQ(given.updateAngleRad, defaults.updateAngleRad);
  EXPECT_EQ(given.resampler, defaults.resampler);
  const std::string text = errors.str();
  EXPECT_NE(text.find("motion_alpha1"), std::string::npos);
  EXPECT_NE(text.find("update_min_angle"), std::string::npos);
  EXPECT_NE(text.find("resampler"), std::string::npos);
  EXPECT_TRUE(makeProfile("classic", defaults).has_value());
  EXPECT_EQ(makeProfile("robust", defaults)->name, "robust");
  EXPECT_FALSE(makeProfile("fast", defaults).has_value());
}

// The defaults are written once, in the parts: the struct takes them from there, the
// table gives the struct's as text, and the profile built from either hands the parts
// their own defaults back (units converted, nothing rounded).
TEST(RobustParameters, TableStructAndPartsAgree) {
  std::ostringstream errors;
  const RobustParameters fromTable = readRobustParameters({}, errors);
  EXPECT_EQ(errors.str(), "");
  for (const RobustParameters& parameters : {RobustParameters(), fromTable}) {
    const FilterProfile profile = makeRobustProfile(parameters);
    const OdometryNoise& noise = dynamic_cast<const OdometryMotionModel&>(*profile.motion).noise();
    const OdometryNoise noiseDefault;
    EXPECT_EQ(noise.alpha1, noiseDefault.alpha1);
    EXPECT_EQ(noise.alpha2, noiseDefault.alpha2);
    EXPECT_EQ(noise.alpha3, noiseDefault.alpha3);
    EXPECT_EQ(noise.alpha4, noiseDefault.alpha4);
    EXPECT_EQ(noise.floorTransMm, noiseDefault.floorTransMm);
    EXPECT_EQ(noise.floorRotRad, noiseDefault.floorRotRad);
    EXPECT_EQ(noise.reverseShare, noiseDefault.reverseShare);
    const LikelihoodFieldOptions& laser =
        dynamic_cast<const LikelihoodFieldLaserModel&>(*profile.laser).options();
    const LikelihoodFieldOptions laserDefault;
    EXPECT_EQ(laser.beams, laserDefault.beams);
    EXPECT_EQ(laser.hitSigmaMm, laserDefault.hitSigmaMm);
    EXPECT_EQ(laser.zHit, laserDefault.zHit);
    EXPECT_EQ(laser.evidenceWeight, laserDefault.evidenceWeight);
    EXPECT_EQ(laser.conflict, laserDefault.conflict);
    EXPECT_EQ(laser.conflictRange, laserDefault.conflictRange);
    const auto& gate = dynamic_cast<const MotionGateUpdate&>(*profile.updatePolicy);
    EXPECT_EQ(gate.distanceMm(), MotionGateUpdate::kDefaultDistanceMm);
    EXPECT_EQ(gate.angleRad(), MotionGateUpdate::kDefaultAngleRad);
    ASSERT_NE(profile.recovery, nullptr);
    const RecoveryOptions& recovery =
        dynamic_cast<const SearchRecovery&>(*profile.recovery).options();
    const RecoveryOptions recoveryDefault;
    EXPECT_EQ(recovery.lostQuality, recoveryDefault.lostQuality);
    EXPECT_EQ(recovery.lostRatio, recoveryDefault.lostRatio);
    EXPECT_EQ(recovery.lostUpdates, recoveryDefault.lostUpdates);
    EXPECT_EQ(recovery.shortRate, recoveryDefault.shortRate);
    EXPECT_EQ(recovery.foundQuality, recoveryDefault.foundQuality);
    EXPECT_EQ(recovery.injectShare, recoveryDefault.injectShare);
    EXPECT_EQ(recovery.localRadiusMm, recoveryDefault.localRadiusMm);
    EXPECT_EQ(recovery.localHeadingRad, recoveryDefault.localHeadingRad);
    EXPECT_EQ(recovery.slipQuality, recoveryDefault.slipQuality);
    EXPECT_EQ(recovery.slipFitRatio, recoveryDefault.slipFitRatio);
    EXPECT_EQ(recovery.headingCount, recoveryDefault.headingCount);
    EXPECT_EQ(recovery.clusterRadiusMm, recoveryDefault.clusterRadiusMm);
    EXPECT_EQ(recovery.clusterHeadingRad, recoveryDefault.clusterHeadingRad);
  }
  // The choices and the numbers the parts above do not show, as text and as read.
  std::map<std::string, std::string> table;
  for (const ProfileParameter& p : robustParameterList()) table[p.name] = p.defaultValue;
  EXPECT_EQ(table["motion_model"], RobustParameters().motionModel);
  EXPECT_EQ(table["resampler"], RobustParameters().resampler);
  EXPECT_EQ(table["estimator"], RobustParameters().estimator);
  EXPECT_EQ(table["motion_floor_trans"], "0.002");  // m in the table, mm in the part
  EXPECT_EQ(fromTable.resampleNeffRatio, SystematicResampler::kDefaultNeffRatio);
  EXPECT_EQ(fromTable.clusterRadiusM * 1000.0, ClusterMeanEstimator::kDefaultRadiusMm);
  EXPECT_EQ(fromTable.clusterHeadingRad, ClusterMeanEstimator::kDefaultHeadingRad);
}

TEST(OdometryMotionModel, ReverseShareTakesTheIncrementTheOtherWayRound) {
  OdometryNoise noise;
  noise.alpha1 = noise.alpha2 = noise.alpha3 = noise.alpha4 = 0.0;
  noise.floorTransMm = 1.0;
  noise.floorRotRad = 0.001;
  noise.reverseShare = 0.25;
  OdometryMotionModel model(noise);
  seedRandomSource(5);
  constexpr int kDraws = 4000;
  std::vector<Particle> particles(kDraws);
  MotionStep step;
  step.previousOdometry = step.odometryAtLastUpdate = {0.0, 0.0, 0.0};
  step.odometry = {500.0, 0.0, 0.3};
  model.predict(particles, step);
  int reversed = 0;
  for (const Particle& p : particles) {
    if (p.lastPose().x < 0.0) {
      ++reversed;
      EXPECT_NEAR(p.lastPose().x, -500.0, 10.0);
      EXPECT_NEAR(p.lastPose().heading, -0.3, 0.01);  // the turn negated too
    } else {
      EXPECT_NEAR(p.lastPose().x, 500.0, 10.0);
      EXPECT_NEAR(p.lastPose().heading, 0.3, 0.01);
    }
  }
  EXPECT_NEAR(reversed, kDraws / 4, 4.0 * std::sqrt(kDraws * 0.25 * 0.75));
}
