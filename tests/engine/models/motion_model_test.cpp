// The odometry motion model: its noise against the formula over many draws, exact
// following between updates, and the share of increments taken the other way round.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/models/motion_model.h"
#include "engine/random_source.h"
#include "input/angles.h"

using movo::engine::MotionStep;
using movo::engine::OdometryMotionModel;
using movo::engine::OdometryNoise;
using movo::engine::Particle;
using movo::engine::PathPose;
using movo::engine::seedRandomSource;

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
