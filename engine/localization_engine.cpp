/*
 * Runs a particle filter that localizes a robot, one cycle per new laser scan and odometry pose.
 * The cycle takes its input, moves the particles by the odometry and, when the update policy
 * agrees, scores them against the landmarks and the scan, turns the scores into weights and
 * resamples. Motion, laser, visual, resampling, estimating and recovery steps are supplied by the
 * profile; the engine keeps their order and the state they share. The odometry of the last cycle
 * and of the last update are kept apart, since motion is applied every cycle but weighting may
 * wait.
 */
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

namespace movo::engine {

namespace {

constexpr double kMaxRangeMm = 30000.0;
// Floor for the divisor in computeWeights, so that a set of zero likelihoods cannot cause a
// division by zero.
constexpr double kStartingMaximum = 2.2250738585072014e-308;  // smallest normalised double
constexpr int kMaxThreads = 256;  // worker threads of the particle updates

bool finitePose(const PoseMm& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.heading);
}

}  // namespace

// A non-empty initial set overrides particleCount, so 500 requested with 200 supplied gives 200.
// Otherwise the count is raised to at least 1. The input may be null; processCycle then does
// nothing.
LocalizationEngine::LocalizationEngine(int particleCount, SLAMinput* input, bool saveFrames,
                                       bool showWindow, InitialParticleSet initial,
                                       FilterProfile profile, std::ostream& messages)
    : messages_(messages),
      particleCount_(particleCount),
      showWindow_(showWindow),
      saveFrames_(saveFrames),
      input_(input),
      profile_(std::move(profile)) {
  profile_.setMessageStream(messages_);
  if (!initial.particles.empty()) {
    particles_ = std::move(initial.particles);
    initialTiles_ = std::move(initial.tiles);
    particleCount_ = static_cast<int>(particles_.size());
  } else {
    if (particleCount_ < 1) {
      messages_ << "Particle is " << particleCount_ << "; the engine runs with 1 particle.\n";
      particleCount_ = 1;
    }
    initialTiles_ = std::move(initial.tiles);
    particles_.resize(static_cast<std::size_t>(particleCount_));
  }
  scanGrid_ = std::make_unique<ScanGrid>();
  scanGrid_->setMessageStream(messages_);
  likelihoodSum_ = 0.0;
  drawIndices_.assign(static_cast<std::size_t>(particleCount_), 0);
  display_ = cv::Mat::zeros(450, 600, CV_8UC3);
  // The pose at start is the baseline for the first cycle's motion and for the first update
  // decision.
  if (input_ != nullptr) odometry_ = input_->takeRobotPose();
  previousOdometry_ = odometry_;
  odometryAtLastUpdate_ = odometry_;
  firstCycle_ = true;
  step_ = 1;
  // Creates the runner and the first scratch buffer; threadCount and the update steps dereference
  // the runner without a check.
  setThreadCount(1);
  if (showWindow_) createResultWindow();
  messages_ << "Initialization of PREVEX is finished.\n";
}

LocalizationEngine::~LocalizationEngine() {
  if (showWindow_) destroyResultWindow();
  // Blocks (store and initial tiles), particles, scan grid and display go with their
  // members; particles never release blocks, so the order among them does not matter.
}

// Zero or a negative count means one thread per hardware thread, or 1 where the library reports 0.
// A request for 1000 ends as 256.
void LocalizationEngine::setThreadCount(int threads) {
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // A configured count far beyond any processor would only exhaust the process's
  // threads; more workers than this never help.
  threads = std::min(threads, kMaxThreads);
  if (runner_ && runner_->threads() == threads) return;
  runner_ = std::make_unique<ParallelRunner>(threads);
  // Keeps one scratch buffer per worker: the loop adds what is lacking, the resize then only drops
  // a surplus, so no null entry appears.
  while (static_cast<int>(scratch_.size()) < threads)
    scratch_.push_back(std::make_unique<ScanScratch>());
  scratch_.resize(static_cast<std::size_t>(threads));
}

int LocalizationEngine::threadCount() const { return runner_->threads(); }

// Fetches one cycle's data. The image stays empty unless image and stereo are both new, which
// turns the landmark part off for the cycle. On false the stored odometry is untouched, so the
// next accepted pose also covers the motion of the dropped cycle.
bool LocalizationEngine::takeCycleInput(cv::Mat& image, const StereoGrid*& stereo,
                                        LaserScan& scan) {
  if (input_->isImageNew() && input_->isStereoNew()) image = input_->takeImage();
  stereo = &input_->takeStereoInPlace();
  const PoseMm pose = input_->takeRobotPose();
  scan = input_->takeLaserScan();
  if (!finitePose(pose) || !std::isfinite(scan.startAngle) || !std::isfinite(scan.endAngle)) {
    messages_
        << "Dropped the cycle's input: the odometry pose or the laser angles are not finite.\n";
    return false;
  }
  odometry_ = pose;
  // Only the unchecked pose from the constructor can be non-finite here; starting from the current
  // pose makes this a step without motion instead of spreading NaN into the particles.
  if (!finitePose(previousOdometry_)) previousOdometry_ = odometry_;
  return true;
}

void LocalizationEngine::processCycle() {
  if (input_ == nullptr || !input_->isLaserNew() || !input_->isPoseNew()) return;
  messages_ << "\nStep: " << step_ << std::endl;

  cv::Mat image;
  const StereoGrid* stereoGrid = nullptr;
  LaserScan scan;
  if (!takeCycleInput(image, stereoGrid, scan)) return;
  const StereoGrid& stereo = *stereoGrid;

  // Whether this cycle weights and resamples (every cycle in classic); in the others
  // the particles only follow the odometry.
  if (!finitePose(odometryAtLastUpdate_)) odometryAtLastUpdate_ = odometry_;
  // The reference pose moves only after an update, so small steps add up: three cycles of 50 mm
  // straight ahead are judged as 150 mm, not as 50 mm each.
  const bool update =
      profile_.updatePolicy->shouldUpdate(odometryAtLastUpdate_, odometry_, firstCycle_);
  updateCycle_ = update;

  std::vector<SiftFeature> features;
  std::vector<bool> distinct;
  std::vector<VisualObservation> observations;
  const bool withImage = !image.empty() && update;
#if MOVO_HAVE_VISION
  if (withImage) {
    features = extractSiftFeatures(image, messages_);
    distinct = selectDistinctFeatures(features);
    observations = matchFeaturesToStereo(features, distinct, stereo, messages_);
  }
#endif
  const int featureCount = static_cast<int>(features.size());

  // The grid still holds the previous scan: redrawing writes only the cells that change.
  // A laser model that does not read the grid leaves it as it was.
  if (update && profile_.laser->usesScanGrid())
    scanGrid_->redrawScan(scan, kMaxRangeMm, runner_.get());
  messages_ << "Start to predict and to update Global Map\n";
  predict(firstCycle_);
  if (haveMapExtent_) {
    int off = 0;
    // Counted between prediction and resampling, because resampling can drop the very particles
    // that left the map; watchMapExtent reads the share at the end of the cycle.
    for (const Particle& p : particles_) off += offScoredMap(p.lastPose().x, p.lastPose().y);
    predictedOffShare_ = static_cast<double>(off) / static_cast<double>(particles_.size());
  }
  if (update) {
    if (withImage) landmarkUpdate(observations);
    laserUpdate(scan);
  }
  messages_ << "Finish to predict and to update Global Map\n";
  if (update) {
    // These steps depend on their order: likelihoods are made usable before they are divided by
    // their maximum, the resampler needs the sum from computeWeights, and recovery is told whether
    // resampling took place.
    keepLaserLikelihoodsUsable();
    computeWeights(observations);
    resample();
    if (profile_.recovery) {
      RecoveryContext context{particles_, scan,        odometry_,
                              step_,      firstCycle_, resampledLastUpdate_};
      profile_.recovery->afterUpdate(context);
    }
    odometryAtLastUpdate_ = odometry_;
  }
  updatedLastCycle_ = update;
  updateCycle_ = true;
  watchMapExtent();
  collectBlocks();
  if (showWindow_ || saveFrames_) {
    drawResult(step_, image, featureCount, features, distinct, stereo, observations);
    display_.setTo(cv::Scalar::all(0));
  }
  features.clear();
  step_ += 1;
  firstCycle_ = false;
  messages_ << "Finish one cycle processing.\n\n";
}

void LocalizationEngine::setGlobalMap(const FloatMap& map) {
  profile_.laser->setMap(map);
  if (profile_.recovery) profile_.recovery->setMap(map, profile_.laser->sharedField());
  setMapExtent(map);
}

// The laser model goes first because recovery may share its field. When there is such a field, the
// caller's map comes back without cells but with its size and scales.
void LocalizationEngine::setGlobalMap(FloatMap&& map) {
  profile_.laser->setMap(map);
  std::shared_ptr<const LikelihoodField> field = profile_.laser->sharedField();
  setMapExtent(map);
  // A recovery without the laser model's field builds its own from the cells.
  if (field) map.cells.clear();
  if (profile_.recovery) profile_.recovery->setMap(map, field);
}

// Size in mm of the area the laser model scores, from cells times metres per cell: 400 cells at
// 0.1 give 40000 mm when the whole map is read. A scale that is not positive turns the off-map
// watch off.
void LocalizationEngine::setMapExtent(const FloatMap& map) {
  long long width = std::max(0, map.width);
  long long height = std::max(0, map.height);
  if (!profile_.laser->readsWholeMap()) {
    width = std::min<long long>(width, kWorldGridMapCells);
    height = std::min<long long>(height, kWorldGridMapCells);
  }
  haveMapExtent_ = map.xScale > 0.0 && map.yScale > 0.0;
  mapExtentXMm_ = static_cast<double>(width) * map.xScale * 1000.0;
  mapExtentYMm_ = static_cast<double>(height) * map.yScale * 1000.0;
}

void LocalizationEngine::watchMapExtent() {
  if (!haveMapExtent_) return;
  const PoseMm e = estimatedPose();
  // Off from half of the predicted poses, on again below a fifth: a robot at the map's
  // edge does not make the state flicker.
  const bool estimateOff = offScoredMap(e.x, e.y);
  // The share has two thresholds: 0.5 sets the state, 0.3 then keeps it, 0.19 clears it if the
  // estimate is on the map too. The estimate alone has no such margin.
  const bool off = estimateOff || predictedOffShare_ >= (offMap_ ? 0.2 : 0.5);
  if (off == offMap_) return;
  offMap_ = off;
  if (off) {
    messages_ << "At step " << step_ << " the estimate (" << e.x / 1000.0 << ", " << e.y / 1000.0
              << ") m " << (estimateOff ? "lies" : "and most particles' predicted poses lie")
              << " outside the map the laser update scores against (0 .. " << mapExtentXMm_ / 1000.0
              << " m x 0 .. " << mapExtentYMm_ / 1000.0 << " m): no map checks the pose there.\n";
  } else {
    messages_ << "The estimate is on the map again at step " << step_ << ".\n";
  }
}

void LocalizationEngine::predict(bool withoutNoise) {
  MotionStep motion;
  motion.previousOdometry = previousOdometry_;
  motion.odometry = odometry_;
  motion.odometryAtLastUpdate = odometryAtLastUpdate_;
  motion.withoutNoise = withoutNoise;
  motion.updateCycle = updateCycle_;
  profile_.motion->predict(particles_, motion);
  // Advances in every accepted cycle, with or without an update; otherwise the next prediction
  // would apply this motion again.
  previousOdometry_ = odometry_;
}

void LocalizationEngine::landmarkUpdate(const std::vector<VisualObservation>& observations) {
  const VisualUpdateContext context{observations, static_cast<double>(step_), *runner_};
  profile_.visual->update(particles_, context);
}

void LocalizationEngine::laserUpdate(const LaserScan& scan) {
  const LaserUpdateContext context{*scanGrid_, scan, *runner_, scratch_, blockStore_};
  profile_.laser->update(particles_, context);
}

// Leaves the likelihoods alone if the largest is a normal double, scales them up if it is smaller,
// and sets all to 1 if none is positive. Returns whether it changed them.
bool LocalizationEngine::keepLaserLikelihoodsUsable() {
  double maxLaser = 0.0;
  for (const Particle& p : particles_) {
    if (p.laserLikelihood() > maxLaser) maxLaser = p.laserLikelihood();
  }
  if (maxLaser >= DBL_MIN) return false;
  if (maxLaser > 0.0) {
    // The ratios stay (up to the precision already lost below DBL_MIN); the largest
    // lands in [0.5, 1).
    int exponent = 0;
    // For a largest value of 2^-1030 the exponent is -1029, so it becomes 0.5 and a value of
    // 2^-1032 becomes 0.125: still a quarter of it.
    std::frexp(maxLaser, &exponent);
    for (Particle& p : particles_) {
      const double l = p.laserLikelihood();
      p.setLaserLikelihood(l > 0.0 ? std::ldexp(l, -exponent) : 0.0);
    }
    if (!toldUnderflow_) {
      messages_ << "Every particle's laser likelihood fell below " << DBL_MIN << " (step " << step_
                << "); they are scaled up together and the weighting goes on.\n";
      toldUnderflow_ = true;
    }
    return true;
  }
  // Equal values take the laser out of this weighting; earlier weights and visual factors still
  // tell particles apart.
  for (Particle& p : particles_) p.setLaserLikelihood(1.0);
  if (!toldAllZero_) {
    messages_
        << "Every particle's laser likelihood is 0 (step " << step_
        << ": all poses off the map, in walls or contradicted by the scan); the weighting starts "
           "over from equal likelihoods.\n";
    toldAllZero_ = true;
  }
  return true;
}

void LocalizationEngine::computeWeights(const std::vector<VisualObservation>& observations) {
  messages_ << "Start to calculate Likelihoods\n";
  double maxLaser = kStartingMaximum;
  for (const Particle& p : particles_) {
    if (p.laserLikelihood() > maxLaser) maxLaser = p.laserLikelihood();
  }
  profile_.visual->weightFactors(particles_, observations.size(), visualFactors_);
  likelihoodSum_ = 0.0;
  for (std::size_t i = 0; i < particles_.size(); ++i) {
    Particle& p = particles_[i];
    // Laser likelihoods 0.002 and 0.004 with visual factors of 1 give 0.5 and 1, and a sum of 1.5.
    // The sum is over these factors, not over the weights.
    const double combined = p.laserLikelihood() * visualFactors_[i] / maxLaser;
    p.setCombinedLikelihood(combined);
    likelihoodSum_ += combined;
    // Multiplied into the existing weight rather than replacing it, and not normalised here: 0.1
    // times 0.5 gives 0.05.
    p.setWeight(p.weight() * combined);
  }
  messages_ << "Finish to calculate Likelihoods\n";
}

void LocalizationEngine::resample() {
  resampledLastUpdate_ = profile_.resampler->resample(particles_, likelihoodSum_, drawIndices_);
}

int LocalizationEngine::bestParticle() const { return heaviestParticle(particles_); }

// The profile's estimator decides how the particles form one pose, so it need not equal the pose
// of bestParticle.
PoseMm LocalizationEngine::estimatedPose() const {
  return profile_.estimator->estimate(particles_);
}

}  // namespace movo::engine
