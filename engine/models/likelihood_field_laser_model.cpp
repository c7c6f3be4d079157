#include "engine/models/likelihood_field_laser_model.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "engine/parallel_runner.h"

namespace movo::engine {

LikelihoodFieldLaserModel::LikelihoodFieldLaserModel(const LikelihoodFieldOptions& options)
    : options_(options) {
  options_.beams = std::max(1, options_.beams);
  options_.zHit = std::clamp(options_.zHit, 0.0, 1.0);
}

namespace {
constexpr double kSmallest = 1e-300;  // keeps the log finite where the floor is 0
constexpr int kStepsPerSigma2 = 64;   // table entries per sigma^2 of squared gap
constexpr int kSigma2Extent = 60;     // table up to 60 sigma^2, computed beyond
}  // namespace

void LikelihoodFieldLaserModel::setMap(const FloatMap& map) {
  if (options_.conflict && exceedsWorldGrid(map.width, map.height)) {
    options_.conflict = false;
    messages() << "The map is " << map.width << " x " << map.height
               << " cells, more than the world grid of the conflict count (" << kWorldGridMapCells
               << " x " << kWorldGridMapCells
               << " cells from the lower left corner); the laser model scores the "
                  "likelihood-field evidence alone over the whole map.\n";
  }
  field_ = std::make_shared<const LikelihoodField>(map, options_.hitSigmaMm, true);
  // The per-beam log term as a function of the squared gap (cells^2), so that a beam
  // costs a lookup instead of an exp and a log.
  const double floor = 1.0 - options_.zHit;
  logFloor_ = std::log(std::max(floor, kSmallest));
  const double sigmaCells = std::max(options_.hitSigmaMm, 1e-3) / field_->cellMm();
  const double sigma2 = sigmaCells * sigmaCells;
  sigma2Cells_ = sigma2;
  logTermStep_ = sigma2 / kStepsPerSigma2;
  perLogTermStep_ = 1.0 / logTermStep_;
  const int entries = kStepsPerSigma2 * kSigma2Extent + 1;
  logTerm_.resize(static_cast<std::size_t>(entries) + 1);
  for (int i = 0; i < entries; ++i) {
    const double g = i * logTermStep_;
    logTerm_[static_cast<std::size_t>(i)] =
        std::log(std::max(options_.zHit * std::exp(-g / (2.0 * sigma2)) + floor, kSmallest));
  }
  logTerm_.back() =
      logTerm_[static_cast<std::size_t>(entries) - 1];  // the interpolation's right neighbour
}

double LikelihoodFieldLaserModel::logTermOfGap(double gapSquaredCells) const {
  if (gapSquaredCells < 0.0) return logFloor_;
  const double t = gapSquaredCells * perLogTermStep_;
  const double last = static_cast<double>(logTerm_.size() - 2);
  if (!(t < last)) {
    // Far from every wall (rare for a pose near the truth): the term itself.
    return std::log(std::max(
        options_.zHit * std::exp(-gapSquaredCells / (2.0 * sigma2Cells_)) + 1.0 - options_.zHit,
        kSmallest));
  }
  const std::size_t i = static_cast<std::size_t>(t);
  const double f = t - static_cast<double>(i);
  return logTerm_[i] + f * (logTerm_[i + 1] - logTerm_[i]);
}

double LikelihoodFieldLaserModel::evidenceFactor(const std::vector<EndPointMm>& points, double xMm,
                                                 double yMm, double headingRad) const {
  if (!field_ || points.empty()) return 1.0;
  const double c = std::cos(headingRad);
  const double s = std::sin(headingRad);
  double logSum = 0.0;
  for (const EndPointMm& p : points) {
    // Unknown ground and off the map: the floor alone. A floor of 0 would make one beam
    // veto the pose; the smallest double keeps the sum finite.
    logSum +=
        logTermOfGap(field_->wallGapSquaredCells(xMm + c * p.x - s * p.y, yMm + s * p.x + c * p.y));
  }
  return std::exp(options_.evidenceWeight * logSum);
}

void LikelihoodFieldLaserModel::update(std::vector<Particle>& particles,
                                       const LaserUpdateContext& context) {
  if (!field_) {
    if (options_.conflict) conflict_.update(particles, context);
    return;
  }
  // Evenly spaced beams: a stride over the scan's beams.
  const int beamCount = static_cast<int>(context.scan.ranges.size());
  const int stride = std::max(1, (beamCount + options_.beams - 1) / options_.beams);
  const std::vector<EndPointMm> points = scanEndPoints(context.scan, stride);
  const int n = static_cast<int>(particles.size());
  factors_.assign(static_cast<std::size_t>(n), 1.0);
  // Each particle reads only the shared field and its own last pose: any thread count
  // gives the same factors.
  if (options_.unexplainedShare > 0.0) {
    factorsWithoutUnexplained(particles, points, context);
  } else {
    context.runner.run(n, [&](int i, int) {
      const PathPose& pose = particles[static_cast<std::size_t>(i)].lastPose();
      factors_[static_cast<std::size_t>(i)] = evidenceFactor(points, pose.x, pose.y, pose.heading);
    });
  }
  if (options_.conflict) applyConflicts(particles, context);
  for (int i = 0; i < n; ++i) {
    Particle& p = particles[static_cast<std::size_t>(i)];
    p.setLaserLikelihood(p.laserLikelihood() * factors_[static_cast<std::size_t>(i)]);
  }
}

void LikelihoodFieldLaserModel::factorsWithoutUnexplained(std::vector<Particle>& particles,
                                                          const std::vector<EndPointMm>& points,
                                                          const LaserUpdateContext& context) {
  const int n = static_cast<int>(particles.size());
  const std::size_t m = points.size();
  gaps_.assign(static_cast<std::size_t>(n) * m, 0.0);
  // Each particle writes its own row: any thread count gives the same gaps.
  context.runner.run(n, [&](int i, int) {
    const PathPose& pose = particles[static_cast<std::size_t>(i)].lastPose();
    const double c = std::cos(pose.heading), s = std::sin(pose.heading);
    double* row = gaps_.data() + static_cast<std::size_t>(i) * m;
    for (std::size_t j = 0; j < m; ++j) {
      const EndPointMm& p = points[j];
      row[j] = field_->wallGapSquaredCells(pose.x + c * p.x - s * p.y, pose.y + s * p.x + c * p.y);
    }
  });
  const double far = options_.unexplainedSigmas * options_.unexplainedSigmas * sigma2Cells_;
  unexplained_.assign(m, 0);
  for (int i = 0; i < n; ++i) {
    const double* row = gaps_.data() + static_cast<std::size_t>(i) * m;
    for (std::size_t j = 0; j < m; ++j) unexplained_[j] += (row[j] < 0.0 || row[j] > far) ? 1 : 0;
  }
  const double limit = options_.unexplainedShare * n;
  for (int i = 0; i < n; ++i) {
    const double* row = gaps_.data() + static_cast<std::size_t>(i) * m;
    double logSum = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      if (unexplained_[j] < limit) logSum += logTermOfGap(row[j]);
    }
    factors_[static_cast<std::size_t>(i)] = std::exp(options_.evidenceWeight * logSum);
  }
}

void LikelihoodFieldLaserModel::applyConflicts(std::vector<Particle>& particles,
                                               const LaserUpdateContext& context) {
  const int n = static_cast<int>(particles.size());
  double best = 0.0;
  for (double f : factors_) best = std::max(best, f);
  const double threshold = best * std::exp(-options_.conflictRange);
  counted_.clear();
  for (int i = 0; i < n; ++i) {
    if (factors_[static_cast<std::size_t>(i)] >= threshold) counted_.push_back(i);
  }
  const int counted = static_cast<int>(counted_.size());
  // The likelihoods before the count are needed only to stand in for particles left out.
  std::vector<double>& before = countedBefore_;
  before.clear();
  if (counted < n) {
    before.resize(counted_.size());
    for (std::size_t k = 0; k < counted_.size(); ++k) {
      before[k] = particles[static_cast<std::size_t>(counted_[k])].laserLikelihood();
    }
  }
  context.runner.run(counted, [&](int k, int worker) {
    Particle& p = particles[static_cast<std::size_t>(counted_[static_cast<std::size_t>(k)])];
    ScanScratch& s = *context.scratch[static_cast<std::size_t>(worker)];
    double dx, dy, dh, ref;
    lastMotion(p, dx, dy, dh, ref);
    p.scoreScan(context.grid, dx, dy, dh, ref, ClassicLaserModel::kSharpness, s.matcher, s.reduced);
  });
  if (counted == n) return;
  // The smallest conflict factor counted (own-cell zeros aside) stands for the rest.
  double smallest = 1.0;
  for (std::size_t k = 0; k < counted_.size(); ++k) {
    const double a = particles[static_cast<std::size_t>(counted_[k])].laserLikelihood();
    if (before[k] > 0.0 && a > 0.0) smallest = std::min(smallest, a / before[k]);
  }
  std::size_t next = 0;
  for (int i = 0; i < n; ++i) {
    if (next < counted_.size() && counted_[next] == i) {
      ++next;
      continue;
    }
    Particle& p = particles[static_cast<std::size_t>(i)];
    // The own-cell rule of the conflict count applies to them as well.
    p.setLaserLikelihood(p.laserLikelihood() * (smallest * p.ownCellFactor()));
  }
}

}  // namespace movo::engine
