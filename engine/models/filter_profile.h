// Filter profiles: named sets of the filter's parts, chosen by the localizer's
// `profile` parameter and the offline runner's --profile.
//
//   classic  every cycle an update; fixed motion noise; conflict-count laser model;
//            multinomial resampling below Neff N/2; heaviest particle.
//   robust   odometry error model with noise proportional to the motion; an update
//            only after enough motion; low-variance resampling; weighted mean of the
//            densest cluster.
//   Both score the camera with the landmark filter (LandmarkVisualModel); robust
//   bounds each particle's landmark map (BoundedLandmarkVisualModel).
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
#include "engine/models/likelihood_field_laser_model.h"
#include "engine/models/motion_model.h"
#include "engine/models/recovery.h"
#include "engine/models/recovery_policy.h"
#include "engine/models/resampler.h"
#include "engine/models/update_policy.h"
#include "engine/models/visual_model.h"

namespace movo::engine {

struct FilterProfile {
  std::string name;
  std::unique_ptr<MotionModel> motion;
  std::unique_ptr<LaserModel> laser;
  std::unique_ptr<VisualModel> visual;
  std::unique_ptr<UpdatePolicy> updatePolicy;
  std::unique_ptr<Resampler> resampler;
  std::unique_ptr<Estimator> estimator;
  // Optional: re-seeding when lost / seeding from a map search. Null = none.
  std::unique_ptr<RecoveryPolicy> recovery;
  // Whether the parts take the whole global map (setGlobalMap), however large; false:
  // only the part the world grid holds (kWorldGridMapCells), cut by whoever fetches it.
  bool wholeMap = false;

  // Hands the stream to every part that writes messages (laser model, resampler,
  // recovery); the engine does so with its own at construction.
  void setMessageStream(std::ostream& stream);
};

// Parameters of the robust profile. Lengths in m and angles in rad here (the
// configuration's units); the parts get mm. The defaults are the parts' own (their
// option structs and default constants), so that each is written once; the parameter
// table (robustParameterList) gives them as text.
struct RobustParameters {
  // Which part fills each slot (for comparing parts one at a time): the robust part by
  // default, or the classic one.
  std::string motionModel = "odometry";       // odometry | classic
  std::string laserModel = "field_conflict";  // field_conflict | field | conflict
  std::string updatePolicy = "gate";          // gate | every
  std::string resampler = "systematic";       // systematic | multinomial
  std::string estimator = "cluster";          // cluster | heaviest
  OdometryNoise motion;                       // see motion_model.h (its floors in mm and rad)
  // gate: update after this much travel or this much turn since the last update
  double updateDistanceM = MotionGateUpdate::kDefaultDistanceMm / 1000.0;
  double updateAngleRad = MotionGateUpdate::kDefaultAngleRad;
  // resample when Neff < ratio * N (1: every update)
  double resampleNeffRatio = SystematicResampler::kDefaultNeffRatio;
  // estimate: cluster radius around the mode and heading tolerance
  double clusterRadiusM = ClusterMeanEstimator::kDefaultRadiusMm / 1000.0;
  double clusterHeadingRad = ClusterMeanEstimator::kDefaultHeadingRad;
  // Laser model: likelihood-field evidence, optionally times the conflict count
  // (likelihood_field_laser_model.h): beams per scan used for the evidence, the
  // spread of the end-point score around walls, the hit share (1 - zHit is the floor
  // per beam), the exponent of the product over beams.
  double laserBeams = LikelihoodFieldOptions().beams;
  double laserHitSigmaM = LikelihoodFieldOptions().hitSigmaMm / 1000.0;
  double laserZHit = LikelihoodFieldOptions().zHit;
  double laserEvidenceWeight = LikelihoodFieldOptions().evidenceWeight;
  // Conflicts counted within exp(-range) of the best evidence; 0 stands for the
  // part's default, every particle.
  double laserConflictRange = 0.0;
  double laserUnexplainedShare = LikelihoodFieldOptions().unexplainedShare;
  // Camera: the most landmarks a particle keeps (BoundedLandmarkVisualModel; 0: no bound).
  double landmarkLimit = static_cast<double>(BoundedLandmarkVisualModel::kDefaultLimit);
  // The unexpected-obstacle term (obstacle_laser_model.h): the level of a reading that
  // ends in front of the map's wall; 0: the field model without it.
  double laserShortShare = 0.0;
  // Recovery and global start by map search (models/recovery.h), with RecoveryOptions' names:
  double recovery = 1.0;  // 1: on, 0: off
  double recoveryLostQuality = RecoveryOptions().lostQuality;
  double recoveryLostRatio = RecoveryOptions().lostRatio;
  double recoveryLostUpdates = RecoveryOptions().lostUpdates;
  double recoveryJumpUpdates = RecoveryOptions().jumpConfirmUpdates;
  double recoveryContradictedShare = RecoveryOptions().contradictedShare;
  double recoveryShortRate = RecoveryOptions().shortRate;
  double recoveryFoundQuality = RecoveryOptions().foundQuality;
  double recoveryInjectShare = RecoveryOptions().injectShare;
  double recoveryAsync = RecoveryOptions().asyncSearch ? 1.0 : 0.0;
  double recoverySearchThreads = RecoveryOptions().searchThreads;
  double recoveryLocalRadiusM = RecoveryOptions().localRadiusMm / 1000.0;  // 0: none
  double recoveryLocalHeadingRad = RecoveryOptions().localHeadingRad;
  double recoveryLocalQuality = RecoveryOptions().slipQuality;
  double recoveryLocalFit = RecoveryOptions().slipFitRatio;
  double searchHeadings = RecoveryOptions().headingCount;
};

// One configurable parameter: its name (the configuration key), a one-line meaning
// with its unit and its default as text.
struct ProfileParameter {
  std::string name;
  std::string meaning;
  std::string defaultValue = "";  // as text (robustParameterList gives every one)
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

}  // namespace movo::engine
