#include "engine/models/motion_model.h"

#include <cmath>

#include "engine/random_source.h"
#include "input/angles.h"

namespace movo::engine {

namespace {

constexpr double kMmPerM = 1000.0;
// Below this displacement (mm) the direction of travel is undefined: the increment is
// a pure turn.
constexpr double kNoTravelMm = 0.01;

}  // namespace

void ClassicMotionModel::predict(std::vector<Particle>& particles, const MotionStep& step) {
  const PoseMm& previousOdometry = step.previousOdometry;
  const PoseMm& odometry = step.odometry;
  const double dHeading = odometry.heading - previousOdometry.heading;
  const double dx = odometry.x - previousOdometry.x;
  const double dy = odometry.y - previousOdometry.y;
  for (Particle& particle : particles) {
    double nx = 0.0, ny = 0.0, nHeading = 0.0;
    if (!step.withoutNoise) {
      nx = gaussianRandom() * kNoiseXMm;
      ny = gaussianRandom() * kNoiseYMm;
      nHeading = gaussianRandom() * kNoiseHeadingRad;
    }
    particle.applyOdometry(dx + nx, dy + ny, dHeading + nHeading, previousOdometry.heading);
  }
}

OdometryMotionModel::Increment OdometryMotionModel::incrementBetween(const PoseMm& from,
                                                                     const PoseMm& to) {
  Increment inc;
  const double dx = to.x - from.x;
  const double dy = to.y - from.y;
  const double turn = wrapAngleByAtan2(to.heading - from.heading);
  inc.transMm = std::hypot(dx, dy);
  if (inc.transMm < kNoTravelMm) {
    inc.transMm = 0.0;
    inc.rot2 = turn;
    return inc;
  }
  inc.rot1 = wrapAngleByAtan2(std::atan2(dy, dx) - from.heading);
  if (std::fabs(inc.rot1) > kPi / 2.0) {
    // Driving backwards: a short turn and a negative move, not a half turn.
    inc.rot1 = wrapAngleByAtan2(inc.rot1 + kPi);
    inc.transMm = -inc.transMm;
  }
  inc.rot2 = wrapAngleByAtan2(turn - inc.rot1);
  return inc;
}

OdometryMotionModel::Increment OdometryMotionModel::noiseSigma(const Increment& inc) const {
  const double t = inc.transMm / kMmPerM;
  const double r1 = inc.rot1 * inc.rot1;
  const double r2 = inc.rot2 * inc.rot2;
  const double rotFloor = noise_.floorRotRad * noise_.floorRotRad;
  const double transFloor = (noise_.floorTransMm / kMmPerM) * (noise_.floorTransMm / kMmPerM);
  Increment s;
  s.rot1 = std::sqrt(noise_.alpha1 * r1 + noise_.alpha2 * t * t + rotFloor);
  s.transMm = std::sqrt(noise_.alpha3 * t * t + noise_.alpha4 * (r1 + r2) + transFloor) * kMmPerM;
  s.rot2 = std::sqrt(noise_.alpha1 * r2 + noise_.alpha2 * t * t + rotFloor);
  return s;
}

void OdometryMotionModel::predict(std::vector<Particle>& particles, const MotionStep& step) {
  const PoseMm& previous = step.previousOdometry;
  const PoseMm& odometry = step.odometry;
  if (step.withoutNoise || !step.updateCycle) {
    const double dHeading = odometry.heading - previous.heading;
    const double dx = odometry.x - previous.x;
    const double dy = odometry.y - previous.y;
    for (Particle& particle : particles) particle.applyOdometry(dx, dy, dHeading, previous.heading);
    return;
  }
  // The motion the particles followed since the last update (last update -> previous),
  // in the frame of the odometry pose at the last update.
  const PoseMm& start = step.odometryAtLastUpdate;
  const double c = std::cos(start.heading), s = std::sin(start.heading);
  const double followedX = c * (previous.x - start.x) + s * (previous.y - start.y);
  const double followedY = -s * (previous.x - start.x) + c * (previous.y - start.y);
  const double followedHeading = previous.heading - start.heading;
  // The whole increment since the last update and its noise.
  const Increment inc = incrementBetween(start, odometry);
  const Increment sigma = noiseSigma(inc);
  for (Particle& particle : particles) {
    const PathPose& now = particle.lastPose();
    // The particle's pose at the last update.
    const double h0 = now.heading - followedHeading;
    const double x0 = now.x - (std::cos(h0) * followedX - std::sin(h0) * followedY);
    const double y0 = now.y - (std::sin(h0) * followedX + std::cos(h0) * followedY);
    const double sign =
        (noise_.reverseShare > 0.0 && uniformRandom() < noise_.reverseShare) ? -1.0 : 1.0;
    const double rot1 = sign * inc.rot1 + gaussianRandom() * sigma.rot1;
    const double trans = sign * inc.transMm + gaussianRandom() * sigma.transMm;
    const double rot2 = sign * inc.rot2 + gaussianRandom() * sigma.rot2;
    const double x = x0 + trans * std::cos(h0 + rot1);
    const double y = y0 + trans * std::sin(h0 + rot1);
    // Appended as a world-frame displacement: with the particle's own heading as the
    // reference heading, applyOdometry does not rotate it.
    particle.applyOdometry(x - now.x, y - now.y, wrapAngleByAtan2(h0 + rot1 + rot2 - now.heading),
                           now.heading);
  }
}

}  // namespace movo::engine
