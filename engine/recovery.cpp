/*
 * Watches how well each scan fits the map at the particles' estimate and moves particles to
 * searched poses when tracking fails. afterUpdate drives it: it stores the scan in a short window,
 * updates the quality averages and the particle spread, then steps the tracking, lost and
 * searching states. searchMap turns the window into hypotheses_, which inject reads to relocate
 * particles, so a search has to come before an injection. setMap must have run first, since
 * afterUpdate does nothing without a field.
 */
#include "engine/recovery.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

#include "engine/models/estimator.h"
#include "engine/random_source.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kWindowBeamStride = 2;  // beams of each window scan used by the search
constexpr double kThinCellMm = 50.0;  // one search end point per 50 mm square

// std::remainder rounds to the nearest whole turn, so the result lies within -pi..pi: 3.5 becomes
// about -2.78.
double wrap(double a) { return std::remainder(a, 2.0 * kPi); }

}  // namespace

const char* localizationStateName(LocalizationState state) {
  switch (state) {
    case LocalizationState::kTracking: return "tracking";
    case LocalizationState::kLost: return "lost";
    case LocalizationState::kSearching: return "searching";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// The moments are taken about `around`, not about the particles' own mean, so an offset between
// the two enlarges them. Non-finite or non-positive weights count as zero; if no weight remains,
// the previous covariances stay in `status`. clusterShare ignores weights and is a plain fraction:
// 30 of 40 particles in range give 0.75.
void particleSpread(const std::vector<Particle>& particles, const PoseMm& around, double radiusMm, double headingRad,
                    RecoveryStatus& status) {
  double w = 0.0, xx = 0.0, xy = 0.0, yy = 0.0, hh = 0.0;
  int near = 0;
  for (const Particle& p : particles) {
    const PathPose& pose = p.lastPose();
    const double weight = std::isfinite(p.weight()) && p.weight() > 0.0 ? p.weight() : 0.0;
    const double dx = pose.x - around.x;
    const double dy = pose.y - around.y;
    const double dh = wrap(pose.heading - around.heading);
    w += weight;
    xx += weight * dx * dx;
    xy += weight * dx * dy;
    yy += weight * dy * dy;
    hh += weight * dh * dh;
    if (std::hypot(dx, dy) <= radiusMm && std::fabs(dh) <= headingRad) ++near;
  }
  if (w > 0.0) {
    status.covarianceXX = xx / w;
    status.covarianceXY = xy / w;
    status.covarianceYY = yy / w;
    status.varianceHeading = hh / w;
  }
  status.clusterShare = particles.empty() ? 0.0 : static_cast<double>(near) / particles.size();
}

SearchRecovery::SearchRecovery(const RecoveryOptions& options) : options_(options) {
  // The lower bounds of 1 keep the newest scan in the window and stop the update counters from
  // triggering at zero.
  options_.windowScans = std::max(1, options_.windowScans);
  options_.hypotheses = std::max(1, options_.hypotheses);
  options_.lostUpdates = std::max(1, options_.lostUpdates);
  options_.researchUpdates = std::max(1, options_.researchUpdates);
  options_.injectShare = std::clamp(options_.injectShare, 0.0, 1.0);
}

void SearchRecovery::setMap(const FloatMap& map) {
  field_ = std::make_unique<LikelihoodField>(map);
  search_ = std::make_unique<GlobalSearch>(*field_, options_.levels);
}

std::vector<EndPointMm> SearchRecovery::windowPoints(int scans) const {
  std::vector<EndPointMm> cloud;
  if (window_.empty()) return cloud;
  const PoseMm& reference = window_.back().odometry;
  // Selects the newest `scans` entries: with 10 stored and scans = 3, first is 7. Zero, a negative
  // number or a number not below the window size selects the whole window.
  const std::size_t first = scans > 0 && static_cast<std::size_t>(scans) < window_.size()
                                ? window_.size() - static_cast<std::size_t>(scans)
                                : 0;
  for (std::size_t i = first; i < window_.size(); ++i) {
    appendEndPointsSeenFrom(window_[i].points, window_[i].odometry, reference, cloud);
  }
  return thinEndPoints(cloud, kThinCellMm);
}

// Old hypotheses are dropped first, so after a failed search inject has nothing to place. The
// search counter restarts even when nothing was found, which spaces out repeated attempts.
bool SearchRecovery::searchMap(int scans) {
  hypotheses_.clear();
  if (!search_ || window_.empty()) return false;
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<EndPointMm> points = windowPoints(scans);
  GlobalSearchOptions options;
  options.headingCount = options_.headingCount;
  options.hypotheses = options_.hypotheses;
  options.minScore = options_.minSearchScore;
  std::vector<PoseHypothesis> found = search_->search(points, options);
  if (!found.empty()) {
    // The first result's score is the reference: with 0.80 and a range of 0.10, hypotheses scoring
    // at least 0.70 are kept.
    const double keepFrom = found.front().score - options_.hypothesisScoreRange;
    for (const PoseHypothesis& h : found) {
      if (h.score >= keepFrom) hypotheses_.push_back(h);
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  status_.lastSearchMs = ms;
  status_.searchMsTotal += ms;
  ++status_.searches;
  updatesSinceSearch_ = 0;
  return !hypotheses_.empty();
}

void SearchRecovery::inject(std::vector<Particle>& particles, int count) {
  const int n = static_cast<int>(particles.size());
  count = std::min(count, n);
  if (hypotheses_.empty() || count <= 0) return;
  // The injected particles join with the mean weight, so the estimate and the next
  // weighting treat them like the rest.
  double weightSum = 0.0;
  for (const Particle& p : particles) weightSum += std::isfinite(p.weight()) ? p.weight() : 0.0;
  const double weight = weightSum > 0.0 ? weightSum / n : 1.0;
  for (int j = 0; j < count; ++j) {
    // Spreads the replaced particles evenly over the set: n = 100 and count = 10 give 5, 15, ...,
    // 95. Since count is at most n, no index repeats; the 64-bit product avoids overflow.
    const int index = static_cast<int>((static_cast<long long>(j) * n + n / 2) / count) % n;
    // Hypotheses are dealt out in turn, so with three of them j = 0, 3 and 6 share the first.
    const PoseHypothesis& h = hypotheses_[static_cast<std::size_t>(j) % hypotheses_.size()];
    double x = h.xMm, y = h.yMm;
    // A few draws for a free cell; the hypothesis itself stands on one.
    for (int attempt = 0; attempt < 4; ++attempt) {
      const double tx = h.xMm + gaussianRandom() * options_.seedSpreadMm;
      const double ty = h.yMm + gaussianRandom() * options_.seedSpreadMm;
      if (field_->isFree(field_->cellX(tx), field_->cellY(ty))) {
        x = tx;
        y = ty;
        break;
      }
    }
    const double heading = wrap(h.headingRad + gaussianRandom() * options_.seedSpreadRad);
    Particle& p = particles[static_cast<std::size_t>(index)];
    const PathPose& now = p.lastPose();
    // A world-frame move: with the particle's own heading as the reference heading,
    // applyOdometry does not rotate the displacement.
    p.applyOdometry(x - now.x, y - now.y, wrap(heading - now.heading), now.heading);
    p.setWeight(weight);
    // The likelihoods belonged to the pose the particle has just left, so they restart at 1.
    p.setCombinedLikelihood(1.0);
    p.setLaserLikelihood(1.0);
    p.setVisualLikelihood(1.0);
  }
}

void SearchRecovery::afterUpdate(RecoveryContext& context) {
  std::vector<Particle>& particles = context.particles;
  if (particles.empty() || !field_) return;

  // The scan joins the window of recent update scans.
  window_.push_back(WindowScan{context.odometry, scanEndPoints(context.scan, kWindowBeamStride)});
  while (static_cast<int>(window_.size()) > options_.windowScans) window_.pop_front();

  if (!started_) {
    started_ = true;
    // No start pose: the first update's particles lie all over the map.
    const PathPose& first = particles.front().lastPose();
    // The largest distance from the first particle is enough to tell a map-wide start from a
    // cluster. This is tested on the first update only; a wide start enters kSearching even if the
    // search finds nothing, and later updates retry.
    double spread = 0.0;
    for (const Particle& p : particles) spread = std::max(spread, std::hypot(p.lastPose().x - first.x, p.lastPose().y - first.y));
    if (spread > options_.globalStartSpreadMm) {
      status_.state = LocalizationState::kSearching;
      if (searchMap()) inject(particles, static_cast<int>(particles.size()));
      std::cerr << "No start pose: searched the map (" << status_.lastSearchMs << " ms), " << hypotheses_.size()
                << " hypotheses";
      if (!hypotheses_.empty()) {
        std::cerr << ", best (" << hypotheses_.front().xMm / 1000.0 << ", " << hypotheses_.front().yMm / 1000.0
                  << ", " << hypotheses_.front().headingRad << ") with score " << hypotheses_.front().score;
      }
      std::cerr << ".\n";
    }
  }

  // Quality at the estimate.
  const ClusterMeanEstimator estimator(options_.clusterRadiusMm, options_.clusterHeadingRad);
  // Computed after any initial injection, so the quality below describes the moved particles.
  status_.estimate = estimator.estimate(particles);
  const ScanFitFigures fit = scanFitAt(*field_, scanEndPoints(context.scan, 1), status_.estimate,
                                       options_.wallToleranceMm);
  // A scan without usable points repeats the previous quality, or gives 0 if there is none yet; a
  // negative value means not set.
  const double q = fit.points > 0 ? fit.nearShare : (status_.quality >= 0.0 ? status_.quality : 0.0);
  status_.quality = q;
  if (status_.shortAverage < 0.0) {
    status_.shortAverage = status_.longAverage = q;
  } else {
    status_.shortAverage += options_.shortRate * (q - status_.shortAverage);
    status_.longAverage += options_.longRate * (q - status_.longAverage);
  }
  particleSpread(particles, status_.estimate, options_.clusterRadiusMm, options_.clusterHeadingRad, status_);

  const int n = static_cast<int>(particles.size());
  // Rounded to the nearest particle: a share of 0.1 of 500 particles is 50.
  const int injectCount = static_cast<int>(std::lround(options_.injectShare * n));
  switch (status_.state) {
    case LocalizationState::kTracking: {
      // Low means below a fixed floor or well below the usual level here: with a ratio of 0.5 and
      // a long average of 0.8, anything under 0.4 counts.
      const bool low = status_.shortAverage < options_.lostQuality ||
                       status_.shortAverage < options_.lostRatio * status_.longAverage;
      // Only consecutive low updates add up; one good update starts the count again.
      lowUpdates_ = low ? lowUpdates_ + 1 : 0;
      if (lowUpdates_ < options_.lostUpdates) break;
      // Cleared before the verdict, so if the search does not confirm a loss, another full run of
      // low updates must pass before the next one.
      lowUpdates_ = 0;
      // The older scans of the window may come from before a jump: the search and the
      // comparison use the scans of the low updates only.
      const bool found = searchMap(options_.lostUpdates);
      // The best particle is the filter's best local answer: lost only when the map
      // holds a clearly better one.
      double here = 0.0;
      {
        const std::vector<EndPointMm> points = windowPoints(options_.lostUpdates);
        for (const Particle& p : particles) {
          const PathPose& pose = p.lastPose();
          here = std::max(here, scanFitAt(*field_, points, PoseMm{pose.x, pose.y, pose.heading}).meanHit);
        }
      }
      // With here = 0.55 and a margin of 0.10, the best hypothesis needs at least 0.65; otherwise
      // the state stays kTracking and no particle moves.
      if (!found || hypotheses_.front().score < here + options_.lostScoreMargin) break;
      status_.state = LocalizationState::kLost;
      // Keeps only the newest lostUpdates scans, so later searches do not mix in scans from before
      // the jump. The minimum covers a window shorter than that.
      window_.erase(window_.begin(),
                    window_.end() - std::min<std::ptrdiff_t>(options_.lostUpdates,
                                                             static_cast<std::ptrdiff_t>(window_.size())));
      inject(particles, injectCount);
      std::cerr << "Localization lost at step " << context.step << ": only " << std::lround(100.0 * status_.shortAverage)
                << " % of the scan ends on walls at (" << status_.estimate.x / 1000.0 << ", "
                << status_.estimate.y / 1000.0 << "); the scans fit better at (" << hypotheses_.front().xMm / 1000.0
                << ", " << hypotheses_.front().yMm / 1000.0 << ") (score " << hypotheses_.front().score << " against "
                << here << "); searching the map.\n";
      break;
    }
    case LocalizationState::kLost:
    case LocalizationState::kSearching: {
      // kLost therefore lasts for one update; the next one goes on to kSearching, or straight to
      // kTracking if the test below passes.
      status_.state = LocalizationState::kSearching;
      // Both are required: a good fit alone could come from one cluster among several, and a tight
      // cluster alone could sit in the wrong place.
      if (status_.shortAverage >= options_.foundQuality && status_.clusterShare >= options_.foundClusterShare) {
        status_.state = LocalizationState::kTracking;
        // Raises a long average that sank during the bad phase, so the relative test in kTracking
        // measures against the level just regained.
        status_.longAverage = std::max(status_.longAverage, status_.shortAverage);
        lowUpdates_ = 0;
        std::cerr << "Localization found at step " << context.step << ": (" << status_.estimate.x / 1000.0 << ", "
                  << status_.estimate.y / 1000.0 << ", " << status_.estimate.heading << "), "
                  << std::lround(100.0 * status_.shortAverage) << " % of the scan ends on walls.\n";
        break;
      }
      // The counter advances on each update spent here, but the search runs only when it is due:
      // with researchUpdates = 5, on the fifth update after the last search. Only a search that
      // found hypotheses leads to an injection, and only injectShare of the particles move, so the
      // rest can keep converging.
      if (++updatesSinceSearch_ >= options_.researchUpdates && searchMap()) inject(particles, injectCount);
      break;
    }
  }
}
