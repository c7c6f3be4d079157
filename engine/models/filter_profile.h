// Filter profiles: named sets of the filter's parts, chosen by the localizer's
// `profile` parameter and the offline runner's --profile.
//
//   classic  every cycle an update; fixed motion noise; conflict-count laser model;
//            multinomial resampling below Neff N/2; heaviest particle.
//   robust   odometry error model with noise proportional to the motion; an update
//            only after enough motion; low-variance resampling; weighted mean of the
//            densest cluster.
//
// Each robust part reads its own parameters (RobustParameters, names as listed by
// robustParameterList, every one with a documented default).
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/models/estimator.h"
#include "engine/models/laser_model.h"
#include "engine/models/motion_model.h"
#include "engine/models/recovery_policy.h"
#include "engine/models/resampler.h"
#include "engine/models/update_policy.h"

struct FilterProfile {
  std::string name;
  std::unique_ptr<MotionModel> motion;
  std::unique_ptr<LaserModel> laser;
  std::unique_ptr<UpdatePolicy> updatePolicy;
  std::unique_ptr<Resampler> resampler;
  std::unique_ptr<Estimator> estimator;
  // Optional: re-seeding when lost / seeding from a map search. Null = none.
  std::unique_ptr<RecoveryPolicy> recovery;
  // Whether the parts take the whole global map (setGlobalMap), however large; false:
  // only the part the world grid holds (kWorldGridMapCells), cut by whoever fetches it.
  bool wholeMap = false;
};

// Parameters of the robust profile. Lengths in m and angles in rad here (the
// configuration's units); the parts get mm.
struct RobustParameters {
  // Which part fills each slot (for comparing parts one at a time): the robust part by
  // default, or the classic one.
  std::string motionModel = "odometry";       // odometry | classic
  std::string laserModel = "field_conflict";  // field_conflict | field | conflict
  std::string updatePolicy = "gate";          // gate | every
  std::string resampler = "systematic";       // systematic | multinomial
  std::string estimator = "cluster";          // cluster | heaviest
  OdometryNoise motion;                       // see motion_model.h (its floors in mm and rad)
  double updateDistanceM = 0.25;              // gate: update after this much travel ...
  double updateAngleRad = 0.35;               // ... or this much turn since the last update
  double resampleNeffRatio = 1.0;             // resample when Neff < ratio * N (1: every update)
  double clusterRadiusM = 0.5;                // estimate: cluster radius around the mode
  double clusterHeadingRad = 0.5;             // estimate: cluster heading tolerance
  // Laser model: likelihood-field evidence, optionally times the conflict count
  // (likelihood_field_laser_model.h).
  double laserBeams = 60.0;          // beams per scan used for the evidence
  double laserHitSigmaM = 0.15;      // spread of the end-point score around walls
  double laserZHit = 0.9;            // hit share; 1 - zHit is the floor per beam
  double laserEvidenceWeight = 0.2;  // exponent of the product over beams
  double laserConflictRange =
      0.0;  // conflicts counted within exp(-range) of the best evidence (0: all)
  // Recovery and global start by map search (recovery.h).
  double recovery = 1.0;              // 1: on, 0: off
  double recoveryLostQuality = 0.35;  // lost below this share of end points on walls
  double recoveryLostRatio = 0.75;    // ... or below this share of its long average
  double recoveryLostUpdates = 2.0;   // ... for this many updates in a row
  double recoveryShortRate = 0.5;     // weight of a new figure in the short average
  double recoveryFoundQuality = 0.8;  // found again from this share
  double recoveryInjectShare = 0.3;   // share of particles a search replaces
  double recoveryLocalRadiusM =
      3.0;  // half-side of the search near the estimate first (m; 0: none)
  double recoveryLocalHeadingRad = 0.8;  // ... and its heading range around the estimate's (rad)
  double recoveryLocalQuality =
      0.8;  // ... run with the newest scan in every update whose fit is below this
  double recoveryLocalFit =
      0.9;  // ... corrects only to a pose whose fit reaches this share of the long average
  double searchHeadings = 180.0;  // headings of the map search
};

// One configurable parameter: its name (the configuration key), default as text and a
// one-line meaning with its unit.
struct ProfileParameter {
  std::string name;
  std::string defaultValue;
  std::string meaning;
};
// Every parameter of the robust profile, in a stable order.
const std::vector<ProfileParameter>& robustParameterList();

// Reads the parameters named in values (keys of robustParameterList; others are left
// out); a value that is not one of its choices or not a finite number in its allowed
// range is reported on errors and its default kept. Returns the parameters.
RobustParameters readRobustParameters(const std::map<std::string, std::string>& values,
                                      std::ostream& errors);

// Why value cannot be robust parameter name ("must be a number from 0 to 1", say, or
// "must be one of ..."); empty when it can, or when name is no robust parameter. For
// refusing a value where it is given (a configuration set, a command line).
std::string robustParameterProblem(const std::string& name, const std::string& value);

FilterProfile makeClassicProfile();
FilterProfile makeRobustProfile(const RobustParameters& parameters);
// "classic" or "robust"; anything else is nothing (the caller reports it).
std::optional<FilterProfile> makeProfile(const std::string& name,
                                         const RobustParameters& parameters);
