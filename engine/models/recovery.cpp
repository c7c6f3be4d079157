// The search recovery: the quality figure and its averages, the global map search and
// its hypotheses, particle injection and the slip correction after each update.
#include "engine/models/recovery.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

#include "engine/models/estimator.h"
#include "engine/random_source.h"
#include "input/angles.h"

namespace movo::engine {

namespace {

constexpr int kWindowBeamStride = 2;     // beams of each window scan used by the search
constexpr double kThinCellMm = 50.0;     // one search end point per 50 mm square
constexpr double kScoreSigmaMm = 150.0;  // spread of the search's and the figures' scores

// Two slip candidates of consecutive updates are the same place within these.
constexpr double kSlipAgreeMm = 1000.0;
constexpr double kSlipAgreeRad = 0.5;

// A map pose followed by the odometry increment from -> to (taken in the robot frame).
PoseMm followOdometry(const PoseMm& pose, const PoseMm& from, const PoseMm& to) {
  const double c = std::cos(from.heading), s = std::sin(from.heading);
  const double fx = c * (to.x - from.x) + s * (to.y - from.y);
  const double fy = -s * (to.x - from.x) + c * (to.y - from.y);
  const double pc = std::cos(pose.heading), ps = std::sin(pose.heading);
  return PoseMm{pose.x + pc * fx - ps * fy, pose.y + ps * fx + pc * fy,
                wrapAngle(pose.heading + to.heading - from.heading)};
}

// Share of the end points (sensor frame) that lie beyond a map wall seen from the pose
// (world mm, rad): the beam passed through a wall to more than toleranceMm before its end.
// People and furniture that the map lacks shorten beams and never count here; open doors
// and removed furniture count a few; a pose the robot is not at counts many.
double seenThroughShare(const LikelihoodField& field, const std::vector<EndPointMm>& points,
                        const PoseMm& pose, double toleranceMm) {
  if (points.empty()) return 0.0;
  const double c = std::cos(pose.heading), s = std::sin(pose.heading);
  const double stepMm = 0.5 * field.cellMm();
  int through = 0;
  for (const EndPointMm& p : points) {
    const double range = std::hypot(p.x, p.y);
    if (range <= toleranceMm) continue;
    const double ux = (c * p.x - s * p.y) / range, uy = (s * p.x + c * p.y) / range;
    // Walls the beam starts in (a pose in a rough map's clutter) are left out: only a
    // wall met after free ground counts.
    bool left = false;
    for (double t = 0.0; t < range - toleranceMm; t += stepMm) {
      const bool wall =
          field.isOccupied(field.cellX(pose.x + ux * t), field.cellY(pose.y + uy * t));
      if (wall && left) {
        ++through;
        break;
      }
      left = left || !wall;
    }
  }
  return static_cast<double>(through) / points.size();
}

}  // namespace

const char* localizationStateName(LocalizationState state) {
  switch (state) {
    case LocalizationState::kTracking:
      return "tracking";
    case LocalizationState::kLost:
      return "lost";
    case LocalizationState::kSearching:
      return "searching";
  }
  return "?";
}

void particleSpread(const std::vector<Particle>& particles, const PoseMm& around, double radiusMm,
                    double headingRad, RecoveryStatus& status) {
  double w = 0.0, xx = 0.0, xy = 0.0, yy = 0.0, hh = 0.0;
  int near = 0;
  for (const Particle& p : particles) {
    const PathPose& pose = p.lastPose();
    const double weight = std::isfinite(p.weight()) && p.weight() > 0.0 ? p.weight() : 0.0;
    const double dx = pose.x - around.x;
    const double dy = pose.y - around.y;
    const double dh = wrapAngle(pose.heading - around.heading);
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
  options_.windowScans = std::max(1, options_.windowScans);
  options_.hypotheses = std::max(1, options_.hypotheses);
  options_.lostUpdates = std::max(1, options_.lostUpdates);
  options_.researchUpdates = std::max(1, options_.researchUpdates);
  options_.injectShare = std::clamp(options_.injectShare, 0.0, 1.0);
}

void SearchRecovery::setMap(const FloatMap& map,
                            const std::shared_ptr<const LikelihoodField>& cells) {
  // A search of the old map is of no use any more (and reads the old pooled maps).
  worker_.cancel();
  running_.reset();
  field_ = cells ? std::make_unique<LikelihoodField>(*cells, kScoreSigmaMm)
                 : std::make_unique<LikelihoodField>(map, kScoreSigmaMm);
  search_ = std::make_unique<GlobalSearch>(
      *field_, GlobalSearch::levelsFor(field_->width(), field_->height(), options_.levels));
}

const std::vector<EndPointMm>& SearchRecovery::windowPoints(int scans) const {
  const std::size_t first = scans > 0 && static_cast<std::size_t>(scans) < window_.size()
                                ? window_.size() - static_cast<std::size_t>(scans)
                                : 0;
  for (const auto& cloud : windowClouds_) {
    if (cloud.first == first) return cloud.second;
  }
  std::vector<EndPointMm> cloud;
  if (!window_.empty()) {
    const PoseMm& reference = window_.back().odometry;
    for (std::size_t i = first; i < window_.size(); ++i) {
      appendEndPointsSeenFrom(window_[i].points, window_[i].odometry, reference, cloud);
    }
  }
  windowClouds_.emplace_back(first, thinEndPoints(cloud, kThinCellMm));
  return windowClouds_.back().second;
}

double SearchRecovery::newestThroughAtEstimate() {
  if (newestThrough_ < 0.0) {
    newestThrough_ = window_.empty() ? 0.0
                                     : seenThroughShare(*field_, window_.back().points,
                                                        status_.estimate, options_.wallToleranceMm);
  }
  return newestThrough_;
}

double SearchRecovery::bestParticleScore(const std::vector<Particle>& particles,
                                         const std::vector<EndPointMm>& points) const {
  double best = 0.0;
  for (const Particle& p : particles) {
    const PathPose& pose = p.lastPose();
    best = std::max(best, scanFitAt(*field_, points, PoseMm{pose.x, pose.y, pose.heading}).meanHit);
  }
  return best;
}

GlobalSearchOptions SearchRecovery::searchOptions(double minScore, const PoseMm* around,
                                                  double radiusMm, double headingRad) const {
  GlobalSearchOptions options;
  options.headingCount = options_.headingCount;
  options.hypotheses = around ? 1 : options_.hypotheses;
  options.minScore = minScore;
  options.threads = options_.searchThreads;
  // Only the hypotheses near the best are kept (keepHypotheses).
  options.scoreRange = options_.hypothesisScoreRange;
  if (around) {
    options.window = true;
    options.windowXMm = around->x;
    options.windowYMm = around->y;
    options.windowRadiusMm = radiusMm > 0.0 ? radiusMm : options_.localRadiusMm;
    options.windowHeadingRad = around->heading;
    options.windowHeadingRangeRad = headingRad > 0.0 ? headingRad : options_.localHeadingRad;
  }
  return options;
}

void SearchRecovery::keepHypotheses(const std::vector<PoseHypothesis>& found, double ms) {
  hypotheses_.clear();
  if (!found.empty()) {
    const double keepFrom = found.front().score - options_.hypothesisScoreRange;
    for (const PoseHypothesis& h : found) {
      if (h.score >= keepFrom) hypotheses_.push_back(h);
    }
  }
  status_.lastSearchMs = ms;
  status_.searchMsTotal += ms;
  ++status_.searches;
  updatesSinceSearch_ = 0;
}

bool SearchRecovery::searchMap(int scans, double minScore, const PoseMm* around, double radiusMm,
                               double headingRad) {
  hypotheses_.clear();
  if (!search_ || window_.empty()) return false;
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<PoseHypothesis> found =
      search_->search(windowPoints(scans), searchOptions(minScore, around, radiusMm, headingRad));
  keepHypotheses(
      found,
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  return !hypotheses_.empty();
}

void SearchRecovery::startSearch(Purpose purpose, int scans, double minScore, double here,
                                 int step) {
  if (!search_ || window_.empty()) return;
  RunningSearch r;
  r.purpose = purpose;
  r.odometry = window_.back().odometry;
  r.scansBefore = scansSeen_;
  r.here = here;
  r.step = step;
  r.scans = scans;
  running_ = r;
  worker_.start(*search_, windowPoints(scans), searchOptions(minScore, nullptr));
  status_.state = LocalizationState::kSearching;
}

void SearchRecovery::finishSearch(std::vector<Particle>& particles, int step, int count) {
  double ms = 0.0;
  std::optional<std::vector<PoseHypothesis>> found = worker_.take(false, &ms);
  if (!running_) return;
  const RunningSearch job = *running_;
  running_.reset();
  if (!found) return;
  // The scans taken since the search started, and the hypotheses moved with the robot.
  const long since =
      std::clamp<long>(scansSeen_ - job.scansBefore, 1, static_cast<long>(window_.size()));
  const std::vector<EndPointMm> points = windowPoints(static_cast<int>(since));
  const PoseMm& now = window_.back().odometry;
  const double here = bestParticleScore(particles, points);
  double floor = options_.minSearchScore;
  if (job.purpose == Purpose::kLost)
    floor = std::max(floor, std::max(here, job.here) + options_.lostScoreMargin);
  if (job.purpose == Purpose::kResearch) floor = std::max(floor, here);
  std::vector<PoseHypothesis> moved;
  for (PoseHypothesis h : *found) {
    const PoseMm p = followOdometry(PoseMm{h.xMm, h.yMm, h.headingRad}, job.odometry, now);
    h.xMm = p.x;
    h.yMm = p.y;
    h.headingRad = p.heading;
    h.score = scanFitAt(*field_, points, p).meanHit;
    if (h.score >= floor) moved.push_back(h);
  }
  std::stable_sort(
      moved.begin(), moved.end(),
      [](const PoseHypothesis& a, const PoseHypothesis& b) { return a.score > b.score; });
  keepHypotheses(moved, ms);
  const int n = static_cast<int>(particles.size());
  switch (job.purpose) {
    case Purpose::kGlobalStart:
      messages() << "No start pose: searched the map beside the filter (" << ms << " ms, from step "
                 << job.step << " to " << step << "), " << hypotheses_.size()
                 << " hypotheses still fit the scans since";
      if (!hypotheses_.empty() && status_.state != LocalizationState::kTracking) {
        inject(particles, n);
        messages() << ", best (" << hypotheses_.front().xMm / 1000.0 << ", "
                   << hypotheses_.front().yMm / 1000.0 << ", " << hypotheses_.front().headingRad
                   << ") with score " << hypotheses_.front().score;
      }
      messages() << ".\n";
      break;
    case Purpose::kLost:
      // As inside the update: a place must also agree with the newest scans clearly
      // better than the track (the last estimate followed by the odometry since).
      if (!hypotheses_.empty() && havePrevious_ &&
          keepAgreeingHypotheses(job.scans,
                                 followOdometry(status_.estimate, previousOdometry_, now),
                                 job.margin) > 0 &&
          hypotheses_.empty()) {
        ++status_.rejectedJumps;
        messages() << "Localization kept at step " << step
                   << ": the places found beside the filter pass through walls; staying.\n";
      }
      if (hypotheses_.empty()) {
        // No place fits the scans since clearly better: the filter was not lost.
        if (status_.state == LocalizationState::kSearching)
          status_.state = LocalizationState::kTracking;
        break;
      }
      status_.state = LocalizationState::kSearching;
      slip_.valid = false;
      // As when lost inside the update: older scans may come from before the jump.
      window_.erase(
          window_.begin(),
          window_.end() - std::min<std::ptrdiff_t>(since + options_.lostUpdates,
                                                   static_cast<std::ptrdiff_t>(window_.size())));
      windowChanged();
      inject(particles, count);
      messages() << "Localization lost at step " << job.step << " (searched beside the filter, "
                 << ms << " ms, applied at step " << step << "): the scans fit better at ("
                 << hypotheses_.front().xMm / 1000.0 << ", " << hypotheses_.front().yMm / 1000.0
                 << ") (score " << hypotheses_.front().score << " against " << here
                 << "); searching the map.\n";
      break;
    case Purpose::kResearch:
      if (!hypotheses_.empty() && status_.state != LocalizationState::kTracking)
        inject(particles, count);
      break;
  }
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
    const int index = static_cast<int>((static_cast<long long>(j) * n + n / 2) / count) % n;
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
    const double heading = wrapAngle(h.headingRad + gaussianRandom() * options_.seedSpreadRad);
    Particle& p = particles[static_cast<std::size_t>(index)];
    const PathPose& now = p.lastPose();
    // A world-frame move: with the particle's own heading as the reference heading,
    // applyOdometry does not rotate the displacement.
    p.applyOdometry(x - now.x, y - now.y, wrapAngle(heading - now.heading), now.heading);
    p.setWeight(weight);
    p.setCombinedLikelihood(1.0);
    p.setLaserLikelihood(1.0);
    p.setVisualLikelihood(1.0);
  }
}

bool SearchRecovery::correctSlip(std::vector<Particle>& particles, const LaserScan& scan, int step,
                                 int count) {
  if (options_.localRadiusMm <= 0.0) return false;
  // The newest scan alone: odometry that was wrong between the last updates (the very
  // cause of most slips) cannot blur it.
  const double here = bestParticleScore(particles, windowPoints(1));
  const PoseMm around = status_.estimate;
  // As for a jump across the map: a track that sees through no wall moves only for a
  // pose that fits by a wider margin.
  const double margin = newestThroughAtEstimate() >= options_.contradictedShare
                            ? options_.lostScoreMargin
                            : options_.uncontradictedSlipFactor * options_.lostScoreMargin;
  if (!searchMap(1, std::max(options_.minSearchScore, here + margin), &around)) {
    slip_.valid = false;
    return false;
  }
  const PoseHypothesis& h = hypotheses_.front();
  // Only a pose that explains the scan about as well as the track usually does (the
  // quality figure there reaches slipFitRatio of its long average, and foundQuality):
  // after the robot was carried off, some pose nearby often fits a little better than
  // the particles without being the place.
  const ScanFitFigures fit =
      scanFitAt(*field_, scanEndPoints(scan, 1), PoseMm{h.xMm, h.yMm, h.headingRad},
                options_.wallToleranceMm);
  if (fit.nearShare <
      std::max(options_.foundQuality, options_.slipFitRatio * status_.longAverage)) {
    slip_.valid = false;
    return false;
  }
  // A slip lasts: the same place (the earlier candidate followed by the odometry since)
  // must be found in two updates in a row. Clutter that makes a nearby pose fit one
  // scan rarely does so twice at the same place.
  const PoseMm candidate{h.xMm, h.yMm, h.headingRad};
  const PoseMm& odometryNow = window_.back().odometry;
  bool confirmed = false;
  if (slip_.valid) {
    const PoseMm moved = followOdometry(slip_.pose, slip_.odometry, odometryNow);
    confirmed = std::hypot(moved.x - candidate.x, moved.y - candidate.y) <= kSlipAgreeMm &&
                std::fabs(wrapAngle(moved.heading - candidate.heading)) <= kSlipAgreeRad;
  }
  slip_ = PendingSlip{true, candidate, odometryNow};
  if (!confirmed) return false;
  slip_.valid = false;
  inject(particles, count);
  ++status_.corrections;
  messages() << "Localization corrected at step " << step << ": the scan fits better at ("
             << h.xMm / 1000.0 << ", " << h.yMm / 1000.0 << ", " << h.headingRad << "), "
             << std::hypot(h.xMm - around.x, h.yMm - around.y) / 1000.0
             << " m from the estimate (score " << h.score << " against " << here << "; "
             << std::lround(100.0 * fit.nearShare) << " % of the scan ends on walls there).\n";
  return true;
}

int SearchRecovery::keepAgreeingHypotheses(int scans, const PoseMm& trackNow, double margin) {
  if (hypotheses_.empty() || window_.empty()) return 0;
  const std::size_t first =
      window_.size() -
      std::min<std::size_t>(static_cast<std::size_t>(std::max(1, scans)), window_.size());
  const PoseMm& now = window_.back().odometry;
  // The fit and the see-through share (a tolerance of its own: the walls of a rough
  // map lie a little off the surfaces the beams end on) of each scan at a pose followed
  // back by the odometry.
  struct Figures {
    double hit, through;
  };
  auto figuresAt = [&](std::size_t i, const PoseMm& poseNow) {
    const std::vector<EndPointMm>& points = window_[i].points;
    const PoseMm at = followOdometry(poseNow, now, window_[i].odometry);
    return Figures{scanFitAt(*field_, points, at).meanHit,
                   seenThroughShare(*field_, points, at, options_.jumpThroughToleranceMm)};
  };
  std::vector<Figures> track;
  for (std::size_t i = first; i < window_.size(); ++i) track.push_back(figuresAt(i, trackNow));
  std::vector<PoseHypothesis> agreeing;
  for (const PoseHypothesis& h : hypotheses_) {
    const PoseMm place{h.xMm, h.yMm, h.headingRad};
    bool agrees = true;
    for (std::size_t i = first; i < window_.size() && agrees; ++i) {
      const Figures f = figuresAt(i, place);
      const Figures& t = track[i - first];
      // Beams through walls beyond the track's count against the place's fit, and
      // beyond a margin rule the place out.
      const double excess = std::max(0.0, f.through - t.through);
      agrees = excess <= options_.jumpThroughMargin && f.hit - excess >= t.hit + margin;
    }
    if (agrees) agreeing.push_back(h);
  }
  const int dropped = static_cast<int>(hypotheses_.size() - agreeing.size());
  hypotheses_.swap(agreeing);
  return dropped;
}

bool SearchRecovery::lostIfFarBetter(std::vector<Particle>& particles, int step, int count,
                                     int scans, double margin) {
  if (options_.asyncSearch && running_) return false;  // one search at a time
  // The older scans of the window may come from before a jump: the searches and the
  // comparison use the scans of the low updates only. The best particle is the
  // filter's best answer, and a place far away must also fit clearly better than the
  // best one near the estimate: the whole-map search looks for nothing below that.
  double here = bestParticleScore(particles, windowPoints(scans));
  const PoseMm around = status_.estimate;
  if (options_.localRadiusMm > 0.0 &&
      searchMap(scans, std::max(options_.minSearchScore, here), &around)) {
    here = std::max(here, hypotheses_.front().score);
  }
  const double needed = std::max(options_.minSearchScore, here + options_.lostScoreMargin);
  if (options_.asyncSearch) {
    // Beside the filter: finishSearch decides with the scans that come meanwhile, which
    // the place must fit clearly better as well.
    startSearch(Purpose::kLost, scans, needed, here, step);
    if (running_) running_->margin = margin;
    return true;
  }
  if (!searchMap(scans, needed)) return false;
  const PoseHypothesis better = hypotheses_.front();
  if (keepAgreeingHypotheses(scans, status_.estimate, margin) > 0 && hypotheses_.empty()) {
    ++status_.rejectedJumps;
    messages() << "Localization kept at step " << step << ": the scans end on walls better at ("
               << better.xMm / 1000.0 << ", " << better.yMm / 1000.0 << ") (score " << better.score
               << " against " << here << "), but they pass through walls there; staying at ("
               << status_.estimate.x / 1000.0 << ", " << status_.estimate.y / 1000.0 << ").\n";
    return false;
  }
  const PoseHypothesis best = hypotheses_.front();
  status_.state = LocalizationState::kLost;
  slip_.valid = false;
  window_.erase(
      window_.begin(),
      window_.end() - std::min<std::ptrdiff_t>(scans, static_cast<std::ptrdiff_t>(window_.size())));
  windowChanged();
  inject(particles, count);
  messages() << "Localization lost at step " << step << ": only "
             << std::lround(100.0 * status_.shortAverage) << " % of the scan ends on walls at ("
             << status_.estimate.x / 1000.0 << ", " << status_.estimate.y / 1000.0
             << "); the scans fit better at (" << best.xMm / 1000.0 << ", " << best.yMm / 1000.0
             << ") (score " << best.score << " against " << here << ", agreeing better in " << scans
             << " updates in a row); searching the map.\n";
  return true;
}

void SearchRecovery::afterUpdate(RecoveryContext& context) {
  std::vector<Particle>& particles = context.particles;
  if (particles.empty() || !field_) return;

  // The scan joins the window of recent update scans.
  window_.push_back(WindowScan{context.odometry, scanEndPoints(context.scan, kWindowBeamStride)});
  while (static_cast<int>(window_.size()) > options_.windowScans) window_.pop_front();
  windowChanged();
  ++scansSeen_;
  const int n = static_cast<int>(particles.size());
  const int injectCount = static_cast<int>(std::lround(options_.injectShare * n));
  if (running_ && worker_.ready()) finishSearch(particles, context.step, injectCount);

  if (!started_) {
    started_ = true;
    // No start pose: the first update's particles lie all over the map.
    const PathPose& first = particles.front().lastPose();
    double spread = 0.0;
    for (const Particle& p : particles)
      spread = std::max(spread, std::hypot(p.lastPose().x - first.x, p.lastPose().y - first.y));
    if (spread > options_.globalStartSpreadMm && options_.asyncSearch) {
      startSearch(Purpose::kGlobalStart, 0, options_.minSearchScore, 0.0, context.step);
      messages() << "No start pose: searching the map beside the filter.\n";
    } else if (spread > options_.globalStartSpreadMm) {
      status_.state = LocalizationState::kSearching;
      if (searchMap(0, options_.minSearchScore))
        inject(particles, static_cast<int>(particles.size()));
      messages() << "No start pose: searched the map (" << status_.lastSearchMs << " ms), "
                 << hypotheses_.size() << " hypotheses";
      if (!hypotheses_.empty()) {
        messages() << ", best (" << hypotheses_.front().xMm / 1000.0 << ", "
                   << hypotheses_.front().yMm / 1000.0 << ", " << hypotheses_.front().headingRad
                   << ") with score " << hypotheses_.front().score;
      }
      messages() << ".\n";
    }
  }

  // Quality at the estimate.
  const ClusterMeanEstimator estimator(options_.clusterRadiusMm, options_.clusterHeadingRad);
  status_.estimate = estimator.estimate(particles);
  const ScanFitFigures fit = scanFitAt(*field_, scanEndPoints(context.scan, 1), status_.estimate,
                                       options_.wallToleranceMm);
  const double q =
      fit.points > 0 ? fit.nearShare : (status_.quality >= 0.0 ? status_.quality : 0.0);
  status_.quality = q;
  if (status_.shortAverage < 0.0) {
    status_.shortAverage = status_.longAverage = q;
  } else {
    status_.shortAverage += options_.shortRate * (q - status_.shortAverage);
    status_.longAverage += options_.longRate * (q - status_.longAverage);
  }
  particleSpread(particles, status_.estimate, options_.clusterRadiusMm, options_.clusterHeadingRad,
                 status_);
  // A jump: the estimate moved much farther than the odometry since the last update.
  if (havePrevious_) {
    const PoseMm expected = followOdometry(previousEstimate_, previousOdometry_, context.odometry);
    const double offMm =
        std::hypot(status_.estimate.x - expected.x, status_.estimate.y - expected.y);
    if (offMm > options_.jumpReportMm) {
      ++status_.jumps;
      messages() << "Localization jumped at step " << context.step << ": from ("
                 << expected.x / 1000.0 << ", " << expected.y / 1000.0 << ") to ("
                 << status_.estimate.x / 1000.0 << ", " << status_.estimate.y / 1000.0 << "), "
                 << offMm / 1000.0 << " m (" << localizationStateName(status_.state) << ").\n";
    }
  }
  havePrevious_ = true;
  previousEstimate_ = status_.estimate;
  previousOdometry_ = context.odometry;

  switch (status_.state) {
    case LocalizationState::kTracking: {
      const bool low = status_.shortAverage < options_.lostQuality ||
                       status_.shortAverage < options_.lostRatio * status_.longAverage;
      lowUpdates_ = low ? lowUpdates_ + 1 : 0;
      // A track whose newest scan sees through (almost) no map wall is likely where the
      // robot is, in a world that differs from the map: its unexplained readings are
      // short, and a place across the map that fits better may do so by chance. A place
      // must beat such a track by a wider margin in every scan.
      if (lowUpdates_ >= jumpScans()) {
        const double margin = newestThroughAtEstimate() >= options_.contradictedShare
                                  ? options_.lostScoreMargin
                                  : options_.uncontradictedJumpFactor * options_.lostScoreMargin;
        const bool lost =
            lostIfFarBetter(particles, context.step, injectCount, jumpScans(), margin);
        lowUpdates_ = 0;
        if (lost) break;
      }
      // Not lost: a slip is looked for in every update whose fit is doubtful. A
      // correction does not reset the count of low updates: when it did not bring the
      // fit back (the robot was carried off), the filter is declared lost as before.
      if (q < options_.slipQuality) {
        correctSlip(particles, context.scan, context.step, injectCount);
      } else {
        slip_.valid = false;
      }
      break;
    }
    case LocalizationState::kLost:
    case LocalizationState::kSearching: {
      status_.state = LocalizationState::kSearching;
      if (status_.shortAverage >= options_.foundQuality &&
          status_.clusterShare >= options_.foundClusterShare) {
        status_.state = LocalizationState::kTracking;
        status_.longAverage = std::max(status_.longAverage, status_.shortAverage);
        lowUpdates_ = 0;
        messages() << "Localization found at step " << context.step << ": ("
                   << status_.estimate.x / 1000.0 << ", " << status_.estimate.y / 1000.0 << ", "
                   << status_.estimate.heading << "), " << std::lround(100.0 * status_.shortAverage)
                   << " % of the scan ends on walls.\n";
        break;
      }
      // Only poses at least as good as the best particle's are worth particles. Beside
      // the filter: one search at a time.
      if (options_.asyncSearch) {
        if (!running_ && ++updatesSinceSearch_ >= options_.researchUpdates) {
          startSearch(
              Purpose::kResearch, 0,
              std::max(options_.minSearchScore, bestParticleScore(particles, windowPoints(0))), 0.0,
              context.step);
        }
      } else if (++updatesSinceSearch_ >= options_.researchUpdates &&
                 searchMap(0, std::max(options_.minSearchScore,
                                       bestParticleScore(particles, windowPoints(0))))) {
        inject(particles, injectCount);
      }
      break;
    }
  }
}

}  // namespace movo::engine
