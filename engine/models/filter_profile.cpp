/*
 * Turns named text settings into a set of filter parts. A single table ties each parameter name to
 * its allowed values and to the field it fills; listing, checking and reading all walk that table,
 * so they agree on names and limits. Values read from it land in a RobustParameters, which
 * makeRobustProfile then translates into concrete models, converting units and choosing classes on
 * the way. The classic profile bypasses the table entirely. The table is built once, on first use,
 * and is only read afterwards.
 */
#include "engine/models/filter_profile.h"

#include "engine/models/likelihood_field_laser_model.h"
#include "engine/models/obstacle_laser_model.h"
#include "engine/models/recovery.h"

#include <cmath>
#include <functional>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace movo::engine {

namespace {

// Lengths cross from m to mm at one of two places: in the table, for a binding whose unit is this
// factor, or in makeRobustProfile, for fields kept in metres. A length must be converted at
// exactly one of them, or it ends up wrong by a factor of 1000.
constexpr double kMmPerM = 1000.0;

// One parameter: its description and where its value goes, with the allowed range
// (numbers, in the parameter's unit) or the allowed values (choices). The field holds
// unit times the parameter's value (1000 for a length given in m and kept in mm).
struct Binding {
  // The struct is filled by position in the table, so the order of its members matters. A numeric
  // entry that needs a unit has to spell out the two choice members before it as nullptr and {}.
  ProfileParameter parameter;
  // Returns a reference into the RobustParameters it is given, so the same accessor serves to read
  // a default and to store a value.
  std::function<double&(RobustParameters&)> field;
  double minimum;
  double maximum;
  // Whether this is set decides the kind of parameter: when it is, the numeric field is null and
  // must not be called, and the limits are ignored.
  std::function<std::string&(RobustParameters&)> choice = nullptr;
  std::vector<std::string> choices = {};
  double unit = 1.0;
};

// The shortest text that reads back as v (whole numbers without an exponent).
std::string numberText(double v) {
  std::string text;
  // Starting at the number of whole digits keeps the stream from switching to an exponent: 1000
  // starts at 4 digits and gives "1000", where 1 digit would give "1e+03". Below 1 the search
  // starts at one digit, so 0.05 gives "0.05" at once.
  const int wholeDigits = std::fabs(v) >= 1.0 ? static_cast<int>(std::log10(std::fabs(v))) + 1 : 1;
  // 17 significant digits are enough for any finite double to read back exactly, so the loop needs
  // to go no further.
  for (int digits = std::min(wholeDigits, 17); digits <= 17; ++digits) {
    std::ostringstream out;
    out << std::setprecision(digits) << v;
    text = out.str();
    if (std::strtod(text.c_str(), nullptr) == v) break;
  }
  return text;
}

// The list with each default as text, taken from RobustParameters' own defaults.
std::vector<Binding> withDefaults(std::vector<Binding> list) {
  // Taking the defaults from a default-constructed object leaves the struct as their only source;
  // changing one there changes the listed text too.
  RobustParameters defaults;
  for (Binding& b : list) {
    // Numbers are divided by the unit, the reverse of what reading does: a field holding 20 mm is
    // listed as "0.02" for a parameter in metres.
    b.parameter.defaultValue =
        b.choice ? b.choice(defaults) : numberText(b.field(defaults) / b.unit);
  }
  return list;
}

Binding choiceBinding(ProfileParameter parameter,
                      std::function<std::string&(RobustParameters&)> field,
                      std::vector<std::string> choices) {
  // The zero limits are placeholders that bindingProblem never reaches, because it returns from
  // its choice branch first.
  Binding b{std::move(parameter), nullptr, 0.0, 0.0};
  b.choice = std::move(field);
  b.choices = std::move(choices);
  return b;
}

const std::vector<Binding>& bindings() {
  // A new entry needs a name of its own, since lookups stop at the first match, and a default
  // inside its own limits, since defaults pass through the same check as given values. An entry
  // alone only fills the field; makeRobustProfile has to hand that field to a part before it has
  // an effect.
  static const std::vector<Binding> list = withDefaults({
      choiceBinding({"motion_model", "odometry (noise from the motion) or classic (fixed noise)"},
                    [](RobustParameters& p) -> std::string& { return p.motionModel; },
                    {"odometry", "classic"}),
      choiceBinding({"laser_model",
                     "field (likelihood-field evidence of the scan end points), field_conflict "
                     "(that times the "
                     "conflict count of the scan grid) or conflict (the conflict count alone)"},
                    [](RobustParameters& p) -> std::string& { return p.laserModel; },
                    {"field", "field_conflict", "conflict"}),
      choiceBinding({"update_policy", "gate (update after enough motion) or every (every cycle)"},
                    [](RobustParameters& p) -> std::string& { return p.updatePolicy; },
                    {"gate", "every"}),
      choiceBinding({"resampler", "systematic (low variance) or multinomial (classic)"},
                    [](RobustParameters& p) -> std::string& { return p.resampler; },
                    {"systematic", "multinomial"}),
      choiceBinding(
          {"estimator", "cluster (weighted mean of the densest cluster) or heaviest (particle)"},
          [](RobustParameters& p) -> std::string& { return p.estimator; }, {"cluster", "heaviest"}),
      {{"motion_alpha1", "rotation noise from rotation (variance per rad^2 of turn)"},
       [](RobustParameters& p) -> double& { return p.motion.alpha1; },
       0.0,
       10.0},
      {{"motion_alpha2", "rotation noise from translation (rad^2 per m^2 of travel)"},
       [](RobustParameters& p) -> double& { return p.motion.alpha2; },
       0.0,
       10.0},
      {{"motion_alpha3", "translation noise from translation (m^2 per m^2 of travel)"},
       [](RobustParameters& p) -> double& { return p.motion.alpha3; },
       0.0,
       10.0},
      {{"motion_alpha4", "translation noise from rotation (m^2 per rad^2 of turn)"},
       [](RobustParameters& p) -> double& { return p.motion.alpha4; },
       0.0,
       10.0},
      {{"motion_floor_trans", "smallest translation noise per update (m, standard deviation)"},
       [](RobustParameters& p) -> double& { return p.motion.floorTransMm; },
       0.0,
       1.0,
       nullptr,
       {},
       kMmPerM},
      {{"motion_floor_rot", "smallest rotation noise per update (rad, standard deviation)"},
       [](RobustParameters& p) -> double& { return p.motion.floorRotRad; },
       0.0,
       1.0},
      {{"motion_reverse_share",
        "share of particles that take each update's motion the other way round"},
       [](RobustParameters& p) -> double& { return p.motion.reverseShare; },
       0.0,
       0.5},
      {{"update_min_distance", "update after this much travel since the last update (m)"},
       [](RobustParameters& p) -> double& { return p.updateDistanceM; },
       0.0,
       100.0},
      {{"update_min_angle", "... or after this much turn since the last update (rad)"},
       [](RobustParameters& p) -> double& { return p.updateAngleRad; },
       0.0,
       7.0},
      {{"resample_neff_ratio",
        "resample when Neff is below this share of the particles (1: every update)"},
       [](RobustParameters& p) -> double& { return p.resampleNeffRatio; },
       0.0,
       1.0},
      {{"estimate_cluster_radius", "radius of the particle cluster the estimate averages (m)"},
       [](RobustParameters& p) -> double& { return p.clusterRadiusM; },
       0.01,
       100.0},
      {{"estimate_cluster_heading", "heading tolerance of that cluster (rad)"},
       [](RobustParameters& p) -> double& { return p.clusterHeadingRad; },
       0.01,
       3.15},
      {{"laser_beams", "beams per scan scored against the likelihood field"},
       [](RobustParameters& p) -> double& { return p.laserBeams; },
       1.0,
       10000.0},
      {{"laser_hit_sigma", "spread of the end-point score around walls (m)"},
       [](RobustParameters& p) -> double& { return p.laserHitSigmaM; },
       0.01,
       5.0},
      {{"laser_z_hit", "share of the hit term per beam (the rest is a floor)"},
       [](RobustParameters& p) -> double& { return p.laserZHit; },
       0.0,
       1.0},
      {{"laser_evidence_weight", "exponent of the product of the beams' evidence"},
       [](RobustParameters& p) -> double& { return p.laserEvidenceWeight; },
       0.0,
       10.0},
      {{"laser_conflict_range",
        "field_conflict: count the conflicts only where the evidence is within exp(-this) of the "
        "best (0: everywhere)"},
       [](RobustParameters& p) -> double& { return p.laserConflictRange; },
       0.0,
       1000.0},
      {{"laser_unexplained_share",
        "leave out beams whose end point is far from every wall for at least this share of the "
        "particles (people, furniture the map lacks; 0: keep every beam)"},
       [](RobustParameters& p) -> double& { return p.laserUnexplainedShare; },
       0.0,
       1.0},
      {{"landmark_limit",
        "camera: the most landmarks a particle keeps; beyond it those seen longest ago are "
        "dropped (0: no limit)"},
       [](RobustParameters& p) -> double& { return p.landmarkLimit; },
       0.0,
       1e7},
      {{"laser_short_share",
        "field, field_conflict: a reading that ends in front of the map's wall along its beam "
        "(an obstacle the map lacks) scores at least this share of a hit (0: as one far from "
        "every wall)"},
       [](RobustParameters& p) -> double& { return p.laserShortShare; },
       0.0,
       1.0},
      {{"recovery", "1: search the map at a start without a pose and when lost; 0: never"},
       [](RobustParameters& p) -> double& { return p.recovery; },
       0.0,
       1.0},
      {{"recovery_lost_quality", "lost when fewer scan end points than this share lie on walls"},
       [](RobustParameters& p) -> double& { return p.recoveryLostQuality; },
       0.0,
       1.0},
      {{"recovery_lost_ratio",
        "... or when the short average falls below this share of the long one"},
       [](RobustParameters& p) -> double& { return p.recoveryLostRatio; },
       0.0,
       1.0},
      {{"recovery_lost_updates", "... for this many updates in a row"},
       [](RobustParameters& p) -> double& { return p.recoveryLostUpdates; },
       1.0,
       1000.0},
      {{"recovery_jump_updates",
        "... and a place across the map beats the track in the scan of each of this many low "
        "updates (at least recovery_lost_updates)"},
       [](RobustParameters& p) -> double& { return p.recoveryJumpUpdates; },
       1.0,
       1000.0},
      {{"recovery_contradicted_share",
        "... by a wider margin unless at least this share of the scan's end points lie beyond "
        "a map wall at the estimate (0: never wider)"},
       [](RobustParameters& p) -> double& { return p.recoveryContradictedShare; },
       0.0,
       1.0},
      {{"recovery_short_rate", "weight of a new quality figure in its short average"},
       [](RobustParameters& p) -> double& { return p.recoveryShortRate; },
       0.01,
       1.0},
      {{"recovery_found_quality", "found again from this share of end points on walls"},
       [](RobustParameters& p) -> double& { return p.recoveryFoundQuality; },
       0.0,
       1.0},
      {{"recovery_inject_share", "share of the particles replaced by a map search"},
       [](RobustParameters& p) -> double& { return p.recoveryInjectShare; },
       0.0,
       1.0},
      {{"recovery_async",
        "1: whole-map searches run beside the filter, which keeps publishing (state searching) "
        "and applies them when ready (the localizer's default); 0: inside the update, so that "
        "runs repeat (the offline runner's default)"},
       [](RobustParameters& p) -> double& { return p.recoveryAsync; },
       0.0,
       1.0},
      {{"recovery_search_threads",
        "threads for a map search on a large map (the same result for any number)"},
       [](RobustParameters& p) -> double& { return p.recoverySearchThreads; },
       1.0,
       64.0},
      {{"recovery_local_radius",
        "before searching the whole map, search this far (m, along each axis) around the estimate; "
        "0: never"},
       [](RobustParameters& p) -> double& { return p.recoveryLocalRadiusM; },
       0.0,
       100.0},
      {{"recovery_local_heading", "... at headings within this of the estimate's (rad)"},
       [](RobustParameters& p) -> double& { return p.recoveryLocalHeadingRad; },
       0.0,
       3.15},
      {{"recovery_local_quality",
        "... with the newest scan in every update in which fewer end points than this share lie on "
        "walls"},
       [](RobustParameters& p) -> double& { return p.recoveryLocalQuality; },
       0.0,
       1.0},
      {{"recovery_local_fit",
        "... and moves particles only to a pose where the fit reaches this share of its long "
        "average"},
       [](RobustParameters& p) -> double& { return p.recoveryLocalFit; },
       0.0,
       1.0},
      {{"search_headings", "headings of the map search over the full turn"},
       [](RobustParameters& p) -> double& { return p.searchHeadings; },
       4.0,
       3600.0},
  });
  return list;
}

}  // namespace

const std::vector<ProfileParameter>& robustParameterList() {
  // Copied out of the table once, so callers get a reference that stays valid for the rest of the
  // run and see the parameters in table order.
  static const std::vector<ProfileParameter> list = [] {
    std::vector<ProfileParameter> out;
    for (const Binding& b : bindings()) out.push_back(b.parameter);
    return out;
  }();
  return list;
}

namespace {

// Why text cannot be parameter b (empty when it can).
std::string bindingProblem(const Binding& b, const std::string& text) {
  std::ostringstream why;
  // Choices are compared exactly, so case and surrounding spaces count: "Field" is refused where
  // "field" is accepted.
  if (b.choice) {
    for (const std::string& c : b.choices) {
      if (c == text) return std::string();
    }
    why << "must be one of";
    for (const std::string& c : b.choices) why << " " << c;
    return why.str();
  }
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Refuses text with no number at its start, text with anything left after the number ("0.5m"
  // stops at the m), and "inf" or "nan", which strtod itself accepts. Both limits are inclusive:
  // with a range of 0 to 0.5, "0.5" passes and "0.6" does not. The limits are in the parameter's
  // unit, so the check comes before any conversion.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < b.minimum || v > b.maximum) {
    why << "must be a number from " << b.minimum << " to " << b.maximum;
    return why.str();
  }
  return std::string();
}

}  // namespace

std::string robustParameterProblem(const std::string& name, const std::string& value) {
  for (const Binding& b : bindings()) {
    if (b.parameter.name == name) return bindingProblem(b, value);
  }
  // An unknown name gives the same empty result as a good value, so a caller that must tell them
  // apart has to look in robustParameterList.
  return std::string();
}

RobustParameters readRobustParameters(const std::map<std::string, std::string>& values,
                                      std::ostream& errors) {
  RobustParameters p;
  // The defaults of the list, then the given values.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Binding& b : bindings()) {
      std::string text = b.parameter.defaultValue;
      if (pass == 1) {
        const auto it = values.find(b.parameter.name);
        if (it == values.end()) continue;
        text = it->second;
      }
      const std::string problem = bindingProblem(b, text);
      if (!problem.empty()) {
        errors << "Profile parameter " << b.parameter.name << " is \"" << text << "\" but "
               << problem << "; it keeps " << b.parameter.defaultValue << ".\n";
        continue;
      }
      // Numbers are stored as value times unit: "0.02" for motion_floor_trans becomes 20 in
      // floorTransMm. The text has passed bindingProblem by now, so the conversion needs no second
      // check.
      if (b.choice)
        b.choice(p) = text;
      else
        b.field(p) = std::strtod(text.c_str(), nullptr) * b.unit;
    }
  }
  return p;
}

void FilterProfile::setMessageStream(std::ostream& stream) {
  // Each part is tested first because a profile may lack one; the classic profile, for instance,
  // has no recovery. The motion, visual, update policy and estimator parts are not given the
  // stream.
  if (laser) laser->setMessageStream(stream);
  if (resampler) resampler->setMessageStream(stream);
  if (recovery) recovery->setMessageStream(stream);
}

FilterProfile makeClassicProfile() {
  // No recovery is set here, so users of the profile must allow for a null pointer there.
  FilterProfile profile;
  profile.name = "classic";
  profile.motion = std::make_unique<ClassicMotionModel>();
  profile.laser = std::make_unique<ClassicLaserModel>();
  profile.visual = std::make_unique<LandmarkVisualModel>();
  profile.updatePolicy = std::make_unique<EveryCycleUpdate>();
  profile.resampler = std::make_unique<MultinomialResampler>();
  profile.estimator = std::make_unique<HeaviestParticleEstimator>();
  return profile;
}

FilterProfile makeRobustProfile(const RobustParameters& parameters) {
  FilterProfile profile;
  profile.name = "robust";
  profile.wholeMap = true;
  // Here and in the choices below, one name is compared and everything else takes the other
  // branch. Values read through readRobustParameters are already limited to the listed names, but
  // a struct filled by hand with a misspelt name gets the default kind of part without a message.
  if (parameters.motionModel == "classic") {
    profile.motion = std::make_unique<ClassicMotionModel>();
  } else {
    // The motion options go over as they are: their translation floor is already in mm, converted
    // when the parameter was read.
    profile.motion = std::make_unique<OdometryMotionModel>(parameters.motion);
  }
  // With the conflict count alone, the laser_ parameters for the likelihood field have no effect,
  // as no options are built from them.
  if (parameters.laserModel == "conflict") {
    profile.laser = std::make_unique<ClassicLaserModel>();
  } else {
    LikelihoodFieldOptions laser;
    // Counts are held as doubles so that one table can serve all numbers; the cast drops the
    // fraction, so 60.9 beams become 60. The lower limit of 1 in the table keeps the result from
    // reaching 0.
    laser.beams = static_cast<int>(parameters.laserBeams);
    laser.hitSigmaMm = parameters.laserHitSigmaM * kMmPerM;
    laser.zHit = parameters.laserZHit;
    laser.evidenceWeight = parameters.laserEvidenceWeight;
    // The "field" and "field_conflict" choices share the same class and options and differ only in
    // this flag.
    laser.conflict = parameters.laserModel == "field_conflict";
    // A setting of 0 means no range limit, which is expressed by leaving the option at its own
    // default and not by passing 0.
    if (parameters.laserConflictRange > 0.0) laser.conflictRange = parameters.laserConflictRange;
    laser.unexplainedShare = parameters.laserUnexplainedShare;
    // Any share above 0 selects the model with the obstacle term, which receives the same field
    // options plus its own; 0 selects the plain field model, so the term is absent and not merely
    // weighted with 0.
    if (parameters.laserShortShare > 0.0) {
      ObstacleTermOptions obstacle;
      obstacle.shortShare = parameters.laserShortShare;
      profile.laser = std::make_unique<ObstacleLaserModel>(laser, obstacle);
    } else {
      profile.laser = std::make_unique<LikelihoodFieldLaserModel>(laser);
    }
  }
  // A limit of 0 stands for no limit, so it must pick the unbounded model; handed to the bounded
  // one it would be a limit of zero landmarks.
  if (parameters.landmarkLimit > 0.0) {
    profile.visual = std::make_unique<BoundedLandmarkVisualModel>(
        static_cast<std::size_t>(parameters.landmarkLimit));
  } else {
    profile.visual = std::make_unique<LandmarkVisualModel>();
  }
  // Any value other than 0 switches recovery on, so 0.5 counts as on. When it is off the pointer
  // stays null and the other recovery_ parameters are not used.
  if (parameters.recovery != 0.0) {
    RecoveryOptions recovery;
    recovery.lostQuality = parameters.recoveryLostQuality;
    recovery.lostRatio = parameters.recoveryLostRatio;
    recovery.lostUpdates = static_cast<int>(parameters.recoveryLostUpdates);
    recovery.jumpConfirmUpdates = static_cast<int>(parameters.recoveryJumpUpdates);
    recovery.contradictedShare = parameters.recoveryContradictedShare;
    recovery.shortRate = parameters.recoveryShortRate;
    recovery.foundQuality = parameters.recoveryFoundQuality;
    recovery.injectShare = parameters.recoveryInjectShare;
    recovery.asyncSearch = parameters.recoveryAsync != 0.0;
    recovery.searchThreads = static_cast<int>(parameters.recoverySearchThreads);
    recovery.localRadiusMm = parameters.recoveryLocalRadiusM * kMmPerM;
    recovery.localHeadingRad = parameters.recoveryLocalHeadingRad;
    // The two slip options carry recovery_local_quality and recovery_local_fit; the names differ
    // between the parameter list and RecoveryOptions.
    recovery.slipQuality = parameters.recoveryLocalQuality;
    recovery.slipFitRatio = parameters.recoveryLocalFit;
    recovery.headingCount = static_cast<int>(parameters.searchHeadings);
    // The same cluster radius and heading tolerance go to the cluster estimator below, so that
    // recovery judges the group of particles the published pose comes from. They are set here even
    // when the heaviest-particle estimator is chosen.
    recovery.clusterRadiusMm = parameters.clusterRadiusM * kMmPerM;
    recovery.clusterHeadingRad = parameters.clusterHeadingRad;
    profile.recovery = std::make_unique<SearchRecovery>(recovery);
  }
  if (parameters.updatePolicy == "every") {
    profile.updatePolicy = std::make_unique<EveryCycleUpdate>();
  } else {
    // The gate takes its distance in mm and its angle in rad: 0.2 m is passed as 200, while the
    // angle needs no conversion.
    profile.updatePolicy = std::make_unique<MotionGateUpdate>(parameters.updateDistanceM * kMmPerM,
                                                              parameters.updateAngleRad);
  }
  if (parameters.resampler == "multinomial") {
    profile.resampler = std::make_unique<MultinomialResampler>();
  } else {
    // resample_neff_ratio acts only through this resampler; the multinomial one is built without
    // it.
    profile.resampler = std::make_unique<SystematicResampler>(parameters.resampleNeffRatio);
  }
  if (parameters.estimator == "heaviest") {
    profile.estimator = std::make_unique<HeaviestParticleEstimator>();
  } else {
    profile.estimator = std::make_unique<ClusterMeanEstimator>(parameters.clusterRadiusM * kMmPerM,
                                                               parameters.clusterHeadingRad);
  }
  return profile;
}

std::optional<FilterProfile> makeProfile(const std::string& name,
                                         const RobustParameters& parameters) {
  // The parameters are ignored for the classic profile, so settings given along with that name
  // change nothing.
  if (name == "classic") return makeClassicProfile();
  if (name == "robust") return makeRobustProfile(parameters);
  // Names are matched exactly, and an unknown one yields an empty optional instead of a fallback
  // profile; the caller has to test it before taking the value.
  return std::nullopt;
}

}  // namespace movo::engine
