// Laser models of the filter: how every particle's laserLikelihood is multiplied by the
// agreement of the cycle's laser scan with the map at the particle's pose.
//
// A model sees the cycle's scan twice: drawn into the engine's 300 x 300 scan grid
// (sensor frame, 50 mm cells) and as the raw LaserScan (ranges in mm, angles in the
// buffer's degrees). It is called in update cycles only, after the prediction (so the
// last path pose of every particle is the scan pose). It may use the engine's worker
// threads and per-worker scratch; whatever it does must give the same values on any
// number of threads.
#pragma once

#include <memory>
#include <vector>

#include "engine/block_store.h"
#include "engine/initial_particles.h"
#include "engine/likelihood_field.h"
#include "engine/messages.h"
#include "engine/particle.h"
#include "engine/scan_grid.h"
#include "engine/scan_matcher.h"
#include "input/laser_scan.h"

namespace movo::engine {

class ParallelRunner;

// Per-worker scratch of the laser update: the matcher's turned grid and the reduced scan.
struct ScanScratch {
  ScanMatcher matcher;
  ReducedScan reduced;
};

// What the engine lends a laser model for one update.
struct LaserUpdateContext {
  const ScanGrid& grid;
  const LaserScan& scan;
  ParallelRunner& runner;
  std::vector<std::unique_ptr<ScanScratch>>& scratch;  // one per worker of runner
  BlockStore& blockStore;
};

// The motion from the pose before the last to the last one (dx, dy in mm, dh in rad)
// and the heading it started from (ref): the scan pose is recomputed from it inside
// the particle's matching.
void lastMotion(const Particle& p, double& dx, double& dy, double& dh, double& ref);

// A laser model says what it changes (such as a map too large for a part of it) on its
// message stream (messages.h).
class LaserModel : public MessageWriter {
 public:
  virtual ~LaserModel() = default;
  // The global map, once per engine before the first cycle (the localizer and the
  // offline runner hand over the map they built the initial set from). Models that
  // only compare against the particles' own tiles ignore it.
  virtual void setMap(const FloatMap& /*map*/) {}
  // Multiplies every particle's laserLikelihood by its scan agreement (and claims
  // what the model needs claimed in the block store, in particle order).
  virtual void update(std::vector<Particle>& particles, const LaserUpdateContext& context) = 0;
  // Whether update reads the context's scan grid. The engine draws the scan into the
  // grid only for models that do (drawing is a large share of an update).
  virtual bool usesScanGrid() const { return true; }
  // Whether the model scores against the whole map given to setMap; false: only
  // against the particles' tiles, which hold the world grid's part of the map
  // (kWorldGridMapCells).
  virtual bool readsWholeMap() const { return false; }
  // The likelihood field the model built in setMap, for other parts to share (null
  // when it has none).
  virtual std::shared_ptr<const LikelihoodField> sharedField() const { return nullptr; }
};

// The conflict count of the turned and reduced scan grid against each particle's own
// tiles, sharpness 3, with the own-cell rule; claims every tile under the comparison
// window (Particle::matchScan). On several threads the particles are scored on the
// workers and the tiles claimed in particle order afterwards.
class ClassicLaserModel : public LaserModel {
 public:
  static constexpr double kSharpness = 3.0;

  void update(std::vector<Particle>& particles, const LaserUpdateContext& context) override;

 private:
  std::vector<ScanClaimWindow> claimWindows_;
};

}  // namespace movo::engine
