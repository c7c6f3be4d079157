// Motion models of the filter: how each particle is moved by the odometry increment of
// a cycle, and how the uncertainty of that motion is spread over the particle set.
//
// Frames and units: odometry poses are in the odometry's own world frame, particle
// poses in the map's world frame; lengths in mm, angles in rad. A model appends exactly
// one path pose per particle per predict() call (Particle::applyOdometry), so every
// particle's path has one pose per processed cycle in every profile.
//
// Randomness: the models draw from the process-wide random source (random_source.h),
// so a seeded run is repeatable.
#pragma once

#include <vector>

#include "engine/particle.h"
#include "input/pose_mm.h"

namespace movo::engine {

// The odometry of one prediction (odometry frame, mm and rad).
struct MotionStep {
  PoseMm previousOdometry;      // at the previous prediction
  PoseMm odometry;              // this cycle's
  PoseMm odometryAtLastUpdate;  // at the last update cycle (see UpdatePolicy)
  bool withoutNoise = false;    // the engine's first cycle
  bool updateCycle = true;      // this cycle weights and resamples
};

class MotionModel {
 public:
  virtual ~MotionModel() = default;

  // Every processed cycle: appends to every particle's path its pose after the
  // odometry increment previousOdometry -> odometry. A model that spreads the set by
  // the uncertainty of the whole motion between updates does so in update cycles.
  virtual void predict(std::vector<Particle>& particles, const MotionStep& step) = 0;
};

// Fixed Gaussian noise in every cycle: 100 mm on x and y and 0.075 rad on the heading,
// added to the odometry displacement in the odometry frame (draws x, y, heading per
// particle in index order); none in the first cycle.
class ClassicMotionModel : public MotionModel {
 public:
  static constexpr double kNoiseXMm = 100.0;
  static constexpr double kNoiseYMm = 100.0;
  static constexpr double kNoiseHeadingRad = 0.075;

  void predict(std::vector<Particle>& particles, const MotionStep& step) override;
};

// Parameters of the odometry error model. The increment between two odometry poses is
// split into a first turn rot1, a straight move trans and a second turn rot2; each is
// disturbed by a zero-mean Gaussian whose variance grows with the motion:
//   var(rot1)  = alpha1 * rot1^2 + alpha2 * trans^2        (+ floor)
//   var(trans) = alpha3 * trans^2 + alpha4 * (rot1^2 + rot2^2)
//   var(rot2)  = alpha1 * rot2^2 + alpha2 * trans^2
// with trans in metres in these formulas (alpha2 in rad^2 per m^2, alpha4 in m^2 per
// rad^2). The floors keep a little spread while the robot stands still without letting
// the set wander off.
struct OdometryNoise {
  double alpha1 = 0.2;         // rotation variance per rotation^2 (rad^2/rad^2)
  double alpha2 = 0.01;        // rotation variance per translation^2 (rad^2/m^2)
  double alpha3 = 0.2;         // translation variance per translation^2 (m^2/m^2)
  double alpha4 = 0.01;        // translation variance per rotation^2 (m^2/rad^2)
  double floorTransMm = 2.0;   // standard deviation floor of trans (mm)
  double floorRotRad = 0.002;  // standard deviation floor of rot1 and rot2 (rad)
  // Share of the particles that take the increment the other way round (every turn
  // and the move negated): odometry that loses the sign of the wheel speeds, as when
  // it reports a reverse drive as forward. Those particles survive only where the
  // scans agree with them.
  double reverseShare = 0.15;
};

// The four-parameter odometry error model. Between updates every particle follows the
// odometry exactly (the increment applied in its own frame). In an update cycle each
// particle goes back to its pose of the last update and takes, from there, its own
// disturbed (rot1, trans, rot2) of the whole increment since then, so the spread
// depends on how far the robot went between updates, not on how often the odometry
// was sampled; a robot standing still is not spread at all between updates, and by
// the floors only at an update. Draws rot1, trans, rot2 per particle in index order.
// A move whose direction points backwards (|rot1| > pi/2) is taken as a reverse drive.
// With a reverse share above 0, each particle first draws (uniformRandom) whether it
// takes the negated increment.
class OdometryMotionModel : public MotionModel {
 public:
  explicit OdometryMotionModel(const OdometryNoise& noise = OdometryNoise()) : noise_(noise) {}

  void predict(std::vector<Particle>& particles, const MotionStep& step) override;

  // The increment from -> to as (rot1, trans, rot2): rad, mm, rad (reverse drive folded
  // into a negative trans). Public for tests.
  struct Increment {
    double rot1 = 0.0;
    double transMm = 0.0;
    double rot2 = 0.0;
  };
  static Increment incrementBetween(const PoseMm& from, const PoseMm& to);
  // Standard deviations of (rot1, trans, rot2) for an increment: rad, mm, rad.
  Increment noiseSigma(const Increment& increment) const;
  const OdometryNoise& noise() const { return noise_; }

 private:
  OdometryNoise noise_;
};

}  // namespace movo::engine
