// The parts of a "LocalizationView" record that come from the filter: the particle
// subsample and the scan laid at the estimate, both in the map frame (m, rad).
#pragma once

#include <vector>

#include "Movo.hh"
#include "input/laser_mount.h"
#include "input/laser_scan.h"
#include "input/pose_mm.h"

namespace movo::engine {
class Particle;
}  // namespace movo::engine

// Most particles a view record carries; larger sets are subsampled evenly.
constexpr int kViewParticlesMax = 2000;
// Most beams a view record's scan is drawn from (every n-th beam of longer scans).
constexpr int kViewScanPointsMax = 720;

// particleCount and particles: every particle, or every k-th from the first so that
// at most kViewParticlesMax remain (last pose, weight).
void fillViewParticles(const std::vector<movo::engine::Particle>& particles,
                       Movo::TimedLocalizationView& view, const LaserMount& mount = {});
// scan: the valid end points of `scan` seen from the estimate (mm, rad), in metres;
// the sensor is taken at the robot's centre, as the engine does.
void fillViewScan(const LaserScan& scan, const PoseMm& estimateMm,
                  Movo::TimedLocalizationView& view);
