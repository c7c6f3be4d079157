#include "engine/models/likelihood_field_laser_model.h"

#include <algorithm>
#include <cmath>

#include "engine/parallel_runner.h"

LikelihoodFieldLaserModel::LikelihoodFieldLaserModel(const LikelihoodFieldOptions& options) : options_(options) {
  options_.beams = std::max(1, options_.beams);
  options_.zHit = std::clamp(options_.zHit, 0.0, 1.0);
}

void LikelihoodFieldLaserModel::setMap(const FloatMap& map) {
  field_ = std::make_shared<const LikelihoodField>(map, options_.hitSigmaMm);
}

double LikelihoodFieldLaserModel::evidenceFactor(const std::vector<EndPointMm>& points, double xMm, double yMm,
                                                 double headingRad) const {
  if (!field_ || points.empty()) return 1.0;
  const double c = std::cos(headingRad);
  const double s = std::sin(headingRad);
  const double floor = 1.0 - options_.zHit;
  double logSum = 0.0;
  for (const EndPointMm& p : points) {
    const double h = field_->hitScoreAtMm(xMm + c * p.x - s * p.y, yMm + s * p.x + c * p.y);
    // A floor of 0 would make one beam veto the pose; the smallest double keeps the
    // sum finite.
    logSum += std::log(std::max(options_.zHit * h + floor, 1e-300));
  }
  return std::exp(options_.evidenceWeight * logSum);
}

void LikelihoodFieldLaserModel::update(std::vector<Particle>& particles, const LaserUpdateContext& context) {
  if (options_.conflict) conflict_.update(particles, context);
  if (!field_) return;
  // Evenly spaced beams: a stride over the scan's beams.
  const int beamCount = static_cast<int>(context.scan.ranges.size());
  const int stride = std::max(1, (beamCount + options_.beams - 1) / options_.beams);
  const std::vector<EndPointMm> points = scanEndPoints(context.scan, stride);
  const int n = static_cast<int>(particles.size());
  factors_.assign(static_cast<std::size_t>(n), 1.0);
  // Each particle reads only the shared field and its own last pose: any thread count
  // gives the same factors.
  context.runner.run(n, [&](int i, int) {
    const PathPose& pose = particles[static_cast<std::size_t>(i)].lastPose();
    factors_[static_cast<std::size_t>(i)] = evidenceFactor(points, pose.x, pose.y, pose.heading);
  });
  for (int i = 0; i < n; ++i) {
    Particle& p = particles[static_cast<std::size_t>(i)];
    p.setLaserLikelihood(p.laserLikelihood() * factors_[static_cast<std::size_t>(i)]);
  }
}
