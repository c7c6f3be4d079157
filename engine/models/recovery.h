// Global localization and recovery by map search, and the filter's quality figure.
//
// Quality: after every update the scan is laid on the map at the estimate (the
// weighted mean of the particle cluster around the mode, as the robust estimate) and
// the share of its end points within 0.2 m of a wall is the cycle's quality figure. A
// short and a long running average of it (as the fast and slow averages of augmented
// Monte Carlo localization) decide when the filter is lost.
//
// Slips: in every update whose figure is doubtful, the newest scan is matched near the
// estimate (a few metres, headings near the estimate's). When it fits there clearly
// better than at every particle, and about as well as the track usually fits (the
// figure there reaches most of its long average), a share of the set is drawn around
// that pose and the
// filter keeps tracking (said once on the error stream). This catches the set early
// where the odometry was wrong for a while (a reverse drive reported as forward), and a
// place near the estimate is preferred to one across the map: before the filter is
// declared lost, a place far away must fit clearly better than the best one nearby. A
// correction that does not bring the figure back (the robot was carried off) does not
// keep the filter from being declared lost.
//
// States: tracking; lost (the update in which the short average stayed low and a map
// search with the scans of the low updates found a clearly better place than any
// particle holds: particles from the search replace a share of the set); searching
// (further searches every few updates, until the quality is back and the particles
// agree on one place, which is tracking again). The error stream says once when the
// filter is lost and once when it found itself again.
//
// Global start: when the particles of the first update are spread over the map (no
// start pose given), the map is searched with the first scan and the whole set is
// drawn around the best hypotheses; the filter then settles among them as the robot
// moves, and later searches use the scans of the last updates chained by odometry.
//
// The search is the branch and bound of GlobalSearch over every free cell and
// heading; its likelihood field and pooled maps are built once per map (setMap).
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/global_search.h"
#include "engine/likelihood_field.h"
#include "engine/models/estimator.h"
#include "engine/models/recovery_policy.h"
#include "engine/search_worker.h"

namespace movo::engine {

struct RecoveryOptions {
  // Quality figure and its averages.
  double wallToleranceMm = 200.0;  // an end point this close to a wall counts
  double shortRate = 0.5;          // weight of a new figure in the short average
  double longRate = 0.02;          // ... in the long average
  double lostQuality = 0.35;       // lost when the short average stays below this ...
  double lostRatio = 0.75;         // ... or below this share of the long average
  int lostUpdates = 2;             // ... for this many updates in a row
  // ... and a search with the scans of those updates finds a place where they fit
  // better than at every particle by this much (mean end-point score): a scan that
  // fits nowhere well (people, furniture, unmapped rooms) is no reason to jump.
  double lostScoreMargin = 0.1;
  // A place across the map must also beat the track in the scan of each of the last
  // jumpConfirmUpdates low updates (all of them low; at least lostUpdates are waited
  // for): its mean end-point score must be higher by lostScoreMargin after the share of
  // the scan's beams that pass a map wall more than jumpThroughToleranceMm before their
  // end, beyond the track's share, is taken off it; more than jumpThroughMargin beyond
  // the track's rules the place out. In a world that differs from the
  // map (people, furniture) some place often fits a few scans' end points better by
  // chance, but there the scan passes through walls where at the track it only ends
  // short; a robot carried off sees through walls at the track and through few at the
  // new place. (Through a rough map's clutter a beam passes at any pose, so the share
  // is compared with the track's.) The scans are those already taken: a kidnap is
  // found as soon as the low updates have been seen.
  int jumpConfirmUpdates = 2;
  double jumpThroughToleranceMm = 500.0;
  double jumpThroughMargin = 0.2;
  // A track is contradicted when at least this share of its newest scan's end points
  // lie beyond a map wall (the beam passed through it). People and furniture the map
  // lacks only shorten beams; a robot carried off sees through many walls. A slip of a
  // track that is not contradicted is corrected only for a pose that fits better by
  // uncontradictedSlipFactor margins, and a place across the map must beat it by
  // uncontradictedJumpFactor margins in each scan.
  double contradictedShare = 0.1;
  double uncontradictedSlipFactor = 2.5;
  double uncontradictedJumpFactor = 4.0;
  // The estimate moving this much farther than the odometry in one update is a jump:
  // said on the error stream and counted in the status.
  double jumpReportMm = 1000.0;
  // Before the map is searched, the search looks near the estimate (a square of this
  // half-side, headings within this of the estimate's): a filter that slipped (odometry
  // that reported a reverse drive as forward, wheels that spun) is corrected there
  // without a jump across the map, which a scan that fits several places could cause.
  double localRadiusMm = 3000.0;
  double localHeadingRad = 0.8;
  // That search runs with the newest scan in every update whose figure is below this;
  // a pose that fits clearly better (lostScoreMargin) than every particle, where the
  // figure reaches slipFitRatio of its long average (and foundQuality), gets a share of
  // the set, and the filter keeps tracking.
  double slipQuality = 0.8;
  double slipFitRatio = 0.9;
  double foundQuality = 0.8;  // found again when the short average reaches this ...
  double foundClusterShare =
      0.6;  // ... and this share of the particles is in the estimate's cluster
  // Search.
  int headingCount = 180;  // headings of the search grid
  int levels = 6;          // pooled map levels (blocks of up to 64 x 64 cells; more on large maps)
  int hypotheses = 8;      // best poses asked for
  double hypothesisScoreRange = 0.2;  // hypotheses kept: score within this of the best
  double minSearchScore = 0.2;        // no hypothesis below this mean end-point score
  int windowScans = 8;                // scans of recent updates chained for a search
  int researchUpdates = 4;            // updates between searches while searching
  // Whole-map searches (global start, lost, searching) run beside the filter on a
  // thread of their own: the filter keeps tracking and publishing (state searching)
  // and the result is applied in the first update after it is ready, followed by the
  // odometry since and checked against the scans since. Off: inside the update, as the
  // scans were (repeatable runs).
  bool asyncSearch = false;
  // Threads for a search of many top blocks (a whole large map); the same hypotheses
  // for any number.
  int searchThreads = 1;
  double injectShare = 0.3;     // share of the set replaced by a search when lost or searching
  double seedSpreadMm = 100.0;  // spread of drawn particles around a hypothesis
  double seedSpreadRad = 0.03;
  double globalStartSpreadMm = 1000.0;  // first-update spread that means "no start pose"
  // The estimate the quality is measured at (as the profile's estimator).
  double clusterRadiusMm = ClusterMeanEstimator::kDefaultRadiusMm;
  double clusterHeadingRad = ClusterMeanEstimator::kDefaultHeadingRad;
};

// Weighted covariance of the particles' last poses around a pose (mm^2, rad^2), and
// the share of particles within radiusMm and headingRad of it.
void particleSpread(const std::vector<Particle>& particles, const PoseMm& around, double radiusMm,
                    double headingRad, RecoveryStatus& status);

class SearchRecovery : public RecoveryPolicy {
 public:
  explicit SearchRecovery(const RecoveryOptions& options = RecoveryOptions());
  // Scores with its own spread (150 mm) on the given cells, or on a field of its own.
  void setMap(const FloatMap& map, const std::shared_ptr<const LikelihoodField>& cells) override;
  void afterUpdate(RecoveryContext& context) override;

  const RecoveryStatus& status() const override { return status_; }
  const RecoveryOptions& options() const { return options_; }
  // The last search's hypotheses (best first).
  const std::vector<PoseHypothesis>& lastHypotheses() const { return hypotheses_; }

 private:
  struct WindowScan {
    PoseMm odometry;
    std::vector<EndPointMm> points;
  };
  // Searches the map with the newest `scans` scans of the window (all when 0) seen
  // from the newest odometry pose, for poses scoring at least minScore; with a local
  // window only near `around`. The hypotheses go to hypotheses_.
  bool searchMap(int scans, double minScore, const PoseMm* around = nullptr, double radiusMm = 0.0,
                 double headingRad = 0.0);
  // The newest scan matched near the estimate: when it fits there clearly better than
  // at every particle and about as well as the track usually fits, count particles go
  // there (said once on the error stream).
  bool correctSlip(std::vector<Particle>& particles, const LaserScan& scan, int step, int count);
  // After low updates: searches near the estimate and then the whole map with the
  // scans of those updates; lost (count particles drawn around the hypotheses, said
  // once) when a place fits them clearly better than every particle and the best place
  // near the estimate, and beats the track in each of them (jumpConfirmUpdates,
  // jumpThroughToleranceMm). Places that fit better but do not beat it so are dropped
  // ("kept", counted in rejectedJumps).
  // `scans`: the low updates' scans; `margin`: by how much a place must beat the track in
  // each (wider while the track sees through no wall).
  bool lostIfFarBetter(std::vector<Particle>& particles, int step, int count, int scans,
                       double margin);
  // The low updates whose scans a jump is checked with.
  int jumpScans() const { return std::max(options_.lostUpdates, options_.jumpConfirmUpdates); }
  // Keeps the hypotheses that beat the track in each of the newest `scans` window scans
  // (trackNow: its pose at the newest scan; both followed back by the odometry); the
  // number dropped.
  int keepAgreeingHypotheses(int scans, const PoseMm& trackNow, double margin);
  // The best mean end-point score of the particles for these points.
  double bestParticleScore(const std::vector<Particle>& particles,
                           const std::vector<EndPointMm>& points) const;
  // The end points of those scans, chained by odometry and thinned (kept until the
  // window changes: an update asks for the same clouds several times).
  const std::vector<EndPointMm>& windowPoints(int scans) const;
  mutable std::deque<std::pair<std::size_t, std::vector<EndPointMm>>> windowClouds_;
  // The window changed: the clouds are built again when asked for.
  void windowChanged() {
    windowClouds_.clear();
    newestThrough_ = -1.0;
  }
  // seenThroughShare of the newest window scan at the estimate (once per update).
  double newestThroughAtEstimate();
  double newestThrough_ = -1.0;
  // Replaces count particles (evenly spaced indices) by draws around the hypotheses.
  void inject(std::vector<Particle>& particles, int count);
  // The options of a search with the newest `scans` scans for poses of at least
  // minScore (near `around` when given).
  GlobalSearchOptions searchOptions(double minScore, const PoseMm* around, double radiusMm = 0.0,
                                    double headingRad = 0.0) const;
  // hypotheses_ = those of found within hypothesisScoreRange of the best, and the
  // search's figures.
  void keepHypotheses(const std::vector<PoseHypothesis>& found, double ms);

  // A whole-map search running beside the filter (asyncSearch).
  enum class Purpose { kGlobalStart, kLost, kResearch };
  struct RunningSearch {
    Purpose purpose = Purpose::kResearch;
    PoseMm odometry;       // odometry of the newest scan searched
    long scansBefore = 0;  // scansSeen_ when it started
    double here = 0.0;     // kLost: the best score near the estimate then
    int step = 0;
    int scans = 0;        // the newest scans it searched with (0: the whole window)
    double margin = 0.0;  // kLost: by how much a place must beat the track per scan
  };
  // Starts the whole-map search with the newest `scans` scans.
  void startSearch(Purpose purpose, int scans, double minScore, double here, int step);
  // Applies the finished search: its hypotheses followed by the odometry since and
  // scored with the scans since (those that no longer fit are dropped), then as the
  // purpose says (global start: the whole set; lost: lost when a place still fits
  // clearly better than every particle, otherwise tracking again; searching: a share).
  void finishSearch(std::vector<Particle>& particles, int step, int count);

  RecoveryOptions options_;
  std::unique_ptr<LikelihoodField> field_;
  std::unique_ptr<GlobalSearch> search_;
  std::deque<WindowScan> window_;
  std::vector<PoseHypothesis> hypotheses_;
  RecoveryStatus status_;
  bool started_ = false;
  // A slip candidate of the last update, waiting for the next update to confirm it:
  // map pose and the odometry pose it was found at.
  struct PendingSlip {
    bool valid = false;
    PoseMm pose;
    PoseMm odometry;
  };
  PendingSlip slip_;
  // The estimate of the last update and its odometry, to notice a jump.
  bool havePrevious_ = false;
  PoseMm previousEstimate_;
  PoseMm previousOdometry_;
  int lowUpdates_ = 0;
  int updatesSinceSearch_ = 0;
  long scansSeen_ = 0;  // update scans taken into the window so far
  std::optional<RunningSearch> running_;
  SearchWorker worker_;  // after search_: destroyed (and cancelled) first
};

}  // namespace movo::engine
