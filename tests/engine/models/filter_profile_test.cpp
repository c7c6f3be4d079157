// The profile parameters: defaults, names and rejected values, and the table, the struct
// and the parts agreeing on the defaults.
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/models/filter_profile.h"

using movo::engine::ClusterMeanEstimator;
using movo::engine::FilterProfile;
using movo::engine::LikelihoodFieldLaserModel;
using movo::engine::LikelihoodFieldOptions;
using movo::engine::makeProfile;
using movo::engine::makeRobustProfile;
using movo::engine::MotionGateUpdate;
using movo::engine::OdometryMotionModel;
using movo::engine::OdometryNoise;
using movo::engine::ProfileParameter;
using movo::engine::readRobustParameters;
using movo::engine::RecoveryOptions;
using movo::engine::robustParameterList;
using movo::engine::RobustParameters;
using movo::engine::SearchRecovery;
using movo::engine::SystematicResampler;

// Follows robust-profile settings from text to finished parts. The parameter table supplies names
// and default text, readRobustParameters lays the given name-to-text pairs over those defaults and
// reports rejected ones to a stream, and makeRobustProfile or makeProfile builds the parts from
// the resulting struct. The first test checks the reading and the choice of profile by name. The
// second carries the defaults through to the built parts and reads them back from there. Both
// start from an empty set of pairs, which must produce no error text.
TEST(RobustParameters, DefaultsNamesAndRejectedValues) {
  std::ostringstream errors;
  const RobustParameters defaults = readRobustParameters({}, errors);
  EXPECT_EQ(errors.str(), "");
  std::map<std::string, int> seen;
  for (const ProfileParameter& p : robustParameterList()) {
    // The map starts a new name at 0, so its first appearance counts to 1; a name listed twice
    // reaches 2 and fails with that name printed.
    EXPECT_EQ(++seen[p.name], 1) << p.name;
    EXPECT_FALSE(p.meaning.empty()) << p.name;
  }
  // Three usable values are mixed with three rejected for different reasons: a negative number,
  // text that is no number, and an unknown choice. One bad entry must not stop the others from
  // being applied.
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
  // Only the parameter's name is looked for, so the wording of a message may change as long as it
  // still names the setting.
  EXPECT_NE(text.find("motion_alpha1"), std::string::npos);
  EXPECT_NE(text.find("update_min_angle"), std::string::npos);
  EXPECT_NE(text.find("resampler"), std::string::npos);
  EXPECT_TRUE(makeProfile("classic", defaults).has_value());
  EXPECT_EQ(makeProfile("robust", defaults)->name, "robust");
  // An unknown profile name gives an empty result, not a fallback to another profile.
  EXPECT_FALSE(makeProfile("fast", defaults).has_value());
}

// The defaults are written once, in the parts: the struct takes them from there, the
// table gives the struct's as text, and the profile built from either hands the parts
// their own defaults back (units converted, nothing rounded).
TEST(RobustParameters, TableStructAndPartsAgree) {
  std::ostringstream errors;
  const RobustParameters fromTable = readRobustParameters({}, errors);
  EXPECT_EQ(errors.str(), "");
  // The first pass uses the struct's own initial values, the second those parsed from the table's
  // text. A default that loses digits when written as text would pass the first and fail the
  // second.
  for (const RobustParameters& parameters : {RobustParameters(), fromTable}) {
    const FilterProfile profile = makeRobustProfile(parameters);
    // A dynamic_cast to a reference throws if the part has another type, so a different default
    // motion model fails here before any values are compared.
    const OdometryNoise& noise = dynamic_cast<const OdometryMotionModel&>(*profile.motion).noise();
    // The expected values come from a default-constructed struct, so changing a default in the
    // part needs no edit here. A new field is checked only once it gets its own line.
    const OdometryNoise noiseDefault;
    EXPECT_EQ(noise.alpha1, noiseDefault.alpha1);
    EXPECT_EQ(noise.alpha2, noiseDefault.alpha2);
    EXPECT_EQ(noise.alpha3, noiseDefault.alpha3);
    EXPECT_EQ(noise.alpha4, noiseDefault.alpha4);
    // Equality is exact despite the change from metres to millimetres, so a default must survive
    // that conversion bit for bit.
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
    // ASSERT, not EXPECT, because the next statement dereferences the pointer. A failure leaves
    // the whole test, including the checks after the loop.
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
  // A name missing from the table makes operator[] insert an empty string, so the comparison fails
  // instead of throwing.
  EXPECT_EQ(table["motion_model"], RobustParameters().motionModel);
  EXPECT_EQ(table["resampler"], RobustParameters().resampler);
  EXPECT_EQ(table["estimator"], RobustParameters().estimator);
  // Compared as text, so even an equal number written differently, such as 0.0020, fails.
  EXPECT_EQ(table["motion_floor_trans"], "0.002");  // m in the table, mm in the part
  EXPECT_EQ(fromTable.resampleNeffRatio, SystematicResampler::kDefaultNeffRatio);
  // The struct holds metres and the estimator's constant millimetres, so the factor of 1000 is
  // applied here; the heading below is in radians on both sides.
  EXPECT_EQ(fromTable.clusterRadiusM * 1000.0, ClusterMeanEstimator::kDefaultRadiusMm);
  EXPECT_EQ(fromTable.clusterHeadingRad, ClusterMeanEstimator::kDefaultHeadingRad);
}
