// The laser model of the robust profile: positive evidence from a likelihood field of
// the global map (scan end points that land on walls count for a pose), optionally
// times the conflict count of the standard model (map walls that the scan sees through
// count against a pose, with the own-cell rule). Beams are subsampled to a fixed number.
//
// Per particle the factor multiplied into laserLikelihood is
//   [conflict factor *] exp(evidenceWeight * sum_i log(zHit * h_i + (1 - zHit)))
// with h_i = exp(-d_i^2 / (2 sigma^2)) for end point i at distance d_i from the square of
// the nearest wall cell on a wall's surface (0 inside it; h_i = 0 off the map and on
// unknown ground; LikelihoodField::wallDistanceAtMm). The distance is taken from the end
// point's own position, not from its cell's centre, so an end point on a wall's face
// scores as well as one inside the wall, and the score does not step by a cell as the
// pose moves. evidenceWeight below 1 tempers the
// product of beams that are not independent (neighbouring beams see the same wall), so
// that one update does not wipe out every hypothesis but the best.
//
// With the conflict count, it can be limited to the particles whose evidence is close
// to the best (conflictRange): the others are unlikely already, and the count is most
// of the cost of an update.
#pragma once

#include <cmath>
#include <memory>

#include "engine/likelihood_field.h"
#include "engine/models/laser_model.h"

namespace movo::engine {

struct LikelihoodFieldOptions {
  int beams = 60;               // beams used per scan (evenly spaced), at most
  double hitSigmaMm = 150.0;    // spread of the end-point score around walls
  double zHit = 0.9;            // share of the hit term; 1 - zHit is the floor per beam
  double evidenceWeight = 0.2;  // exponent of the product over beams
  // Multiply by the conflict count of the standard model (and read the scan grid). Off,
  // an update costs about a third as much.
  bool conflict = true;
  // The conflict count is computed only for particles whose evidence factor is at least
  // exp(-conflictRange) times the best one's; the rest take the smallest conflict factor
  // of those counted (and the own-cell rule). Infinity: every particle is counted.
  double conflictRange = HUGE_VAL;
  // Beams the map does not explain for most of the set are left out of the evidence:
  // when the end point of a beam lies farther than unexplainedSigmas spreads from every
  // wall (or on unknown ground) for at least this share of the particles, it is a person
  // or furniture the map lacks, and it would only pull the set toward poses where the
  // obstacle happens to land on a wall. 0: every beam counts.
  double unexplainedShare = 0.0;
  double unexplainedSigmas = 2.0;
};

class LikelihoodFieldLaserModel : public LaserModel {
 public:
  explicit LikelihoodFieldLaserModel(
      const LikelihoodFieldOptions& options = LikelihoodFieldOptions());
  // Builds the likelihood field of the map (once per engine). A map with cells outside
  // the world grid turns the conflict count off (one line on the error stream): it
  // reads the particles' tiles, which hold only the world grid's part, and would give
  // every pose beyond it nothing.
  void setMap(const FloatMap& map) override;
  void update(std::vector<Particle>& particles, const LaserUpdateContext& context) override;
  // Only the conflict count reads the scan grid; the field scores the raw scan.
  bool usesScanGrid() const override { return options_.conflict; }
  // With a map, the evidence covers all of it (the conflict count is on only when the
  // map fits the world grid); without one the conflict count alone scores.
  bool readsWholeMap() const override { return field_ != nullptr; }

  // The factor of the positive evidence alone at a sensor pose (world mm, rad), for
  // the end points of a scan (sensor frame); 1 without a map. A model built on this one
  // may score the beams its own way (its update uses this for every particle).
  virtual double evidenceFactor(const std::vector<EndPointMm>& points, double xMm, double yMm,
                                double headingRad) const;
  // The field, once setMap was called (shared with the recovery).
  std::shared_ptr<const LikelihoodField> field() const { return field_; }
  std::shared_ptr<const LikelihoodField> sharedField() const override { return field_; }
  const LikelihoodFieldOptions& options() const { return options_; }

 private:
  LikelihoodFieldOptions options_;
  ClassicLaserModel conflict_;
  std::shared_ptr<const LikelihoodField> field_;
  std::vector<double> factors_;
  std::vector<double> gaps_;      // per particle and beam: squared gap (cells^2), unexplainedShare
  std::vector<int> unexplained_;  // per beam: particles it is unexplained for
  // The evidence factors with the beams most particles find unexplained left out.
  void factorsWithoutUnexplained(std::vector<Particle>& particles,
                                 const std::vector<EndPointMm>& points,
                                 const LaserUpdateContext& context);
  std::vector<int> counted_;           // particles whose conflicts are counted in this update
  std::vector<double> countedBefore_;  // their laserLikelihood before the count
  // Multiplies laserLikelihood by the conflict factor for the particles counted_ lists,
  // and the rest by the smallest factor among them; claims no tiles (the particles'
  // tiles are never written while tracking, so claiming would only copy them).
  void applyConflicts(std::vector<Particle>& particles, const LaserUpdateContext& context);
  // log(zHit * exp(-g / (2 sigma^2)) + 1 - zHit) at g = i * logTermStep_ (cells^2), read
  // with linear interpolation; beyond the table computed.
  std::vector<double> logTerm_;
  double sigma2Cells_ = 1.0;  // sigma^2 in cells^2
  double logTermStep_ = 1.0;
  double perLogTermStep_ = 1.0;

 protected:
  double logFloor_ = 0.0;  // log of the floor: an end point that is no evidence
  double logTermOfGap(double gapSquaredCells) const;
};

}  // namespace movo::engine
