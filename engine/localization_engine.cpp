#include "engine/localization_engine.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <thread>

#include "engine/parallel_runner.h"
#include "engine/random_source.h"
#include "engine/scan_grid.h"
#include "engine/scan_matcher.h"

// Per-worker scratch of the laser update: the matcher's turned grid and the reduced scan.
struct ScanScratch {
  ScanMatcher matcher;
  ReducedScan reduced;
};

namespace {

constexpr double kMaxRangeMm = 30000.0;
constexpr double kSharpness = 3.0;
constexpr double kNoiseXMm = 100.0;
constexpr double kNoiseYMm = 100.0;
constexpr double kNoiseHeadingRad = 0.075;
constexpr double kStartingMaximum = 2.2250738585072014e-308;  // smallest normalised double
constexpr std::size_t kVisualThreshold = 200;  // observations needed for the visual factor
constexpr int kMaxThreads = 256;                // worker threads of the particle updates

bool finitePose(const PoseMm& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.heading);
}

}  // namespace

LocalizationEngine::LocalizationEngine(int particleCount, SLAMinput* input, bool saveFrames,
                                       bool showWindow, InitialParticleSet initial)
    : particleCount_(particleCount), showWindow_(showWindow), saveFrames_(saveFrames), input_(input) {
  if (!initial.particles.empty()) {
    particles_ = std::move(initial.particles);
    initialTiles_ = std::move(initial.tiles);
    particleCount_ = static_cast<int>(particles_.size());
  } else {
    if (particleCount_ < 1) {
      std::cerr << "Particle is " << particleCount_ << "; the engine runs with 1 particle.\n";
      particleCount_ = 1;
    }
    initialTiles_ = std::move(initial.tiles);
    particles_.resize(static_cast<std::size_t>(particleCount_));
  }
  scanGrid_ = std::make_unique<ScanGrid>();
  likelihoodSum_ = 0.0;
  drawIndices_.assign(static_cast<std::size_t>(particleCount_), 0);
  display_ = cv::Mat::zeros(450, 600, CV_8UC3);
  if (input_ != nullptr) odometry_ = input_->takeRobotPose();
  previousOdometry_ = odometry_;
  firstCycle_ = true;
  step_ = 1;
  setThreadCount(1);
  if (showWindow_) createResultWindow();
  std::cerr << "Initialization of PREVEX is finished.\n";
}

LocalizationEngine::~LocalizationEngine() {
  if (showWindow_) destroyResultWindow();
  // Blocks (store and initial tiles), particles, scan grid and display go with their
  // members; particles never release blocks, so the order among them does not matter.
}

void LocalizationEngine::setThreadCount(int threads) {
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // A configured count far beyond any processor would only exhaust the process's
  // threads; more workers than this never help.
  threads = std::min(threads, kMaxThreads);
  if (runner_ && runner_->threads() == threads) return;
  runner_ = std::make_unique<ParallelRunner>(threads);
  while (static_cast<int>(scratch_.size()) < threads) scratch_.push_back(std::make_unique<ScanScratch>());
  scratch_.resize(static_cast<std::size_t>(threads));
}

int LocalizationEngine::threadCount() const { return runner_->threads(); }

bool LocalizationEngine::takeCycleInput(cv::Mat& image, const StereoGrid*& stereo, LaserScan& scan) {
  if (input_->isImageNew() && input_->isStereoNew()) image = input_->takeImage();
  stereo = &input_->takeStereoInPlace();
  const PoseMm pose = input_->takeRobotPose();
  scan = input_->takeLaserScan();
  if (!finitePose(pose) || !std::isfinite(scan.startAngle) || !std::isfinite(scan.endAngle)) {
    std::cerr << "Dropped the cycle's input: the odometry pose or the laser angles are not finite.\n";
    return false;
  }
  odometry_ = pose;
  if (!finitePose(previousOdometry_)) previousOdometry_ = odometry_;
  return true;
}

void LocalizationEngine::processCycle() {
  if (input_ == nullptr || !input_->isLaserNew() || !input_->isPoseNew()) return;
  std::cerr << "\nStep: " << step_ << std::endl;

  cv::Mat image;
  const StereoGrid* stereoGrid = nullptr;
  LaserScan scan;
  if (!takeCycleInput(image, stereoGrid, scan)) return;
  const StereoGrid& stereo = *stereoGrid;

  std::vector<SiftFeature> features;
  std::vector<bool> distinct;
  std::vector<VisualObservation> observations;
  const bool withImage = !image.empty();
#if MOVO_HAVE_VISION
  if (withImage) {
    features = extractSiftFeatures(image);
    distinct = selectDistinctFeatures(features);
    observations = matchFeaturesToStereo(features, distinct, stereo);
  }
#endif
  const int featureCount = static_cast<int>(features.size());

  scanGrid_->setScan(scan, kMaxRangeMm);
  std::cerr << "Start to predict and to update Global Map\n";
  predict(firstCycle_);
  if (withImage) landmarkUpdate(observations);
  laserUpdate();
  std::cerr << "Finish to predict and to update Global Map\n";
  computeWeights(observations);
  scanGrid_->reset();
  resample();
  collectBlocks();
  if (showWindow_ || saveFrames_) {
    drawResult(step_, image, featureCount, features, distinct, stereo, observations);
    display_.setTo(cv::Scalar::all(0));
  }
  features.clear();
  step_ += 1;
  firstCycle_ = false;
  std::cerr << "Finish one cycle processing.\n\n";
}

void LocalizationEngine::predict(bool withoutNoise) {
  const double dHeading = odometry_.heading - previousOdometry_.heading;
  const double dx = odometry_.x - previousOdometry_.x;
  const double dy = odometry_.y - previousOdometry_.y;
  for (Particle& particle : particles_) {
    double nx = 0.0, ny = 0.0, nHeading = 0.0;
    if (!withoutNoise) {
      nx = gaussianRandom() * kNoiseXMm;
      ny = gaussianRandom() * kNoiseYMm;
      nHeading = gaussianRandom() * kNoiseHeadingRad;
    }
    particle.applyOdometry(dx + nx, dy + ny, dHeading + nHeading, previousOdometry_.heading);
  }
  previousOdometry_ = odometry_;
}

void LocalizationEngine::landmarkUpdate(const std::vector<VisualObservation>& observations) {
  const double frameNumber = static_cast<double>(step_);
  // One particle per hand-out: each takes milliseconds with a grown landmark map, so
  // balance matters more than the lock.
  runner_->run(
      particleCount_,
      [&](int i, int) { particles_[static_cast<std::size_t>(i)].matchLandmarks(observations, frameNumber, 0.0); },
      1);
}

void LocalizationEngine::laserUpdate() {
  auto motion = [](const Particle& p, double& dx, double& dy, double& dh, double& ref) {
    const int k = p.pathCount();
    const PathPose& last = p.pathPose(k - 1);
    const PathPose& before = p.pathPose(k >= 2 ? k - 2 : k - 1);
    dx = last.x - before.x;
    dy = last.y - before.y;
    dh = last.heading - before.heading;
    ref = before.heading;
  };
  if (runner_->threads() == 1) {
    ScanScratch& s = *scratch_.front();
    for (Particle& p : particles_) {
      double dx, dy, dh, ref;
      motion(p, dx, dy, dh, ref);
      p.matchScan(*scanGrid_, dx, dy, dh, ref, kSharpness, blockStore_, s.matcher, s.reduced);
    }
    return;
  }
  // Score on the workers (each particle reads only its own tiles and writes only its
  // own likelihood), then claim the tiles in particle order so that the block store
  // sees exactly the sequence of a single-threaded run.
  claimWindows_.assign(static_cast<std::size_t>(particleCount_), ScanClaimWindow{});
  runner_->run(particleCount_, [&](int i, int worker) {
    Particle& p = particles_[static_cast<std::size_t>(i)];
    ScanScratch& s = *scratch_[static_cast<std::size_t>(worker)];
    double dx, dy, dh, ref;
    motion(p, dx, dy, dh, ref);
    claimWindows_[static_cast<std::size_t>(i)] =
        p.scoreScan(*scanGrid_, dx, dy, dh, ref, kSharpness, s.matcher, s.reduced);
  });
  for (int i = 0; i < particleCount_; ++i) {
    particles_[static_cast<std::size_t>(i)].claimScanWindow(claimWindows_[static_cast<std::size_t>(i)],
                                                            blockStore_);
  }
}

void LocalizationEngine::computeWeights(const std::vector<VisualObservation>& observations) {
  std::cerr << "Start to calculate Likelihoods\n";
  double maxVisual = kStartingMaximum;
  double maxLaser = kStartingMaximum;
  for (const Particle& p : particles_) {
    if (p.visualLikelihood() > maxVisual) maxVisual = p.visualLikelihood();
    if (p.laserLikelihood() > maxLaser) maxLaser = p.laserLikelihood();
  }
  likelihoodSum_ = 0.0;
  const bool useVisual = observations.size() > kVisualThreshold;
  for (Particle& p : particles_) {
    const double combined = useVisual ? p.laserLikelihood() * (p.visualLikelihood() / maxVisual) / maxLaser
                                      : p.laserLikelihood() / maxLaser;
    p.setCombinedLikelihood(combined);
    likelihoodSum_ += combined;
    p.setWeight(p.weight() * combined);
  }
  std::cerr << "Finish to calculate Likelihoods\n";
}

namespace {

// The particle drawn for r: subtract the likelihoods from r in index order and take
// the first particle after which r is below 0 (the last one if r never gets there).
int drawByScan(const std::vector<Particle>& particles, double r) {
  const int n = static_cast<int>(particles.size());
  for (int j = 0; j < n - 1; ++j) {
    r -= particles[static_cast<std::size_t>(j)].combinedLikelihood();
    if (r < 0.0) return j;
  }
  return n - 1;
}

}  // namespace

void LocalizationEngine::resample() {
  const int n = particleCount_;
  const double sum = std::fabs(likelihoodSum_);
  double q = 0.0;
  for (const Particle& p : particles_) {
    const double share = p.combinedLikelihood() / sum;
    q += share * share;
  }
  const double neff = 1.0 / q;
  if (!(n / 2.0 > neff)) return;
  std::cerr << "Start resampling process\n";

  // Draws. Each draw is decided as the literal subtraction scan decides it. The
  // running value after j subtractions differs from r - (c0 + ... + cj) by less than
  // band (rounding of at most n steps, each below sum); a draw whose r lies farther
  // than band from every prefix sum is decided by a binary search of the prefix
  // sums, and the rare draw close to a prefix sum by the scan itself.
  bool monotone = true;
  std::vector<long double> prefix(static_cast<std::size_t>(n));
  long double running = 0.0L;
  for (int j = 0; j < n; ++j) {
    const double c = particles_[static_cast<std::size_t>(j)].combinedLikelihood();
    if (!(c >= 0.0)) monotone = false;
    running += c;
    prefix[static_cast<std::size_t>(j)] = running;
  }
  const long double band = 4.0L * (n + 1) * DBL_EPSILON * sum + LDBL_MIN;
  for (int i = 0; i < n; ++i) {
    const double r = uniformRandom() * sum;
    int drawn = -1;
    if (monotone) {
      const long double rl = r;
      // First prefix sum not below r - band, and first one above r + band.
      const auto lo = std::lower_bound(prefix.begin(), prefix.end(), rl - band);
      const auto hi = std::upper_bound(lo, prefix.end(), rl + band);
      if (lo == hi) {
        // Every earlier running value is certainly positive, this one certainly negative.
        drawn = lo == prefix.end() ? n - 1 : std::min(static_cast<int>(lo - prefix.begin()), n - 1);
      }
    }
    if (drawn < 0) drawn = drawByScan(particles_, r);
    drawIndices_[static_cast<std::size_t>(i)] = drawn;
  }

  // Counts and free slots (ascending).
  std::vector<int> count(static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n; ++i) ++count[static_cast<std::size_t>(drawIndices_[static_cast<std::size_t>(i)])];
  std::vector<int> freeSlots;
  for (int k = 0; k < n; ++k) {
    if (count[static_cast<std::size_t>(k)] == 0) freeSlots.push_back(k);
  }
  // Copies into the highest free slots. The source is never a free slot, and
  // assignFrom leaves its argument untouched, so it reads the particle directly
  // instead of a temporary member-wise copy of it.
  for (int k = 0; k < n; ++k) {
    while (count[static_cast<std::size_t>(k)] > 1) {
      const int slot = freeSlots.back();
      freeSlots.pop_back();
      particles_[static_cast<std::size_t>(slot)].assignFrom(particles_[static_cast<std::size_t>(k)]);
      --count[static_cast<std::size_t>(k)];
    }
  }
  for (Particle& p : particles_) {
    p.setCombinedLikelihood(1.0);
    p.setWeight(1.0);
    p.setVisualLikelihood(1.0);
    p.setLaserLikelihood(1.0);
  }
  std::cerr << "Finish resampling process\n";
}

int LocalizationEngine::bestParticle() const {
  int best = 0;
  double bestWeight = 0.0;
  for (int i = 0; i < particleCount_; ++i) {
    const double w = particles_[static_cast<std::size_t>(i)].weight();
    if (w > bestWeight) {
      bestWeight = w;
      best = i;
    }
  }
  return best;
}

PoseMm LocalizationEngine::estimatedPose() const {
  const PathPose& p = particles_[static_cast<std::size_t>(bestParticle())].lastPose();
  return PoseMm{p.x, p.y, p.heading};
}
