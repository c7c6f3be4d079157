/*
 * Fills the particle and scan parts of a view record supplied by the caller. Both functions thin
 * large inputs by a rounded-up stride and set the sequence length before writing by index. They
 * write different fields, so either can run first.
 */
#include "localizer/view_record.h"

#include <cmath>

#include "engine/likelihood_field.h"
#include "engine/particle.h"

using movo::engine::EndPointMm;
using movo::engine::Particle;
using movo::engine::PathPose;
using movo::engine::scanEndPoints;

namespace {
constexpr double kMmPerMetre = 1000.0;
}  // namespace

void fillViewParticles(const std::vector<Particle>& particles, Movo::TimedLocalizationView& view,
                       const LaserMount& mount) {
  const std::size_t n = particles.size();
  // Rounded up to keep the limit: 4001 particles give stride 3 and 1334 entries, where stride 2
  // would give 2001. No particles give stride 0, which must not reach the division below.
  const std::size_t stride = (n + kViewParticlesMax - 1) / kViewParticlesMax;
  view.particleCount = static_cast<CORBA::ULong>(n);
  view.particles.length(static_cast<CORBA::ULong>(stride == 0 ? 0 : (n + stride - 1) / stride));
  CORBA::ULong out = 0;
  for (std::size_t i = 0; stride != 0 && i < n; i += stride) {
    // The engine tracks the laser's pose; the view shows the robot's centre, as the
    // published estimate does.
    const PathPose& laser = particles[i].lastPose();
    const PoseMm pose = robotPoseFromLaser({laser.x, laser.y, laser.heading}, mount);
    Movo::ViewParticle& p = view.particles[out++];
    p.x = pose.x / kMmPerMetre;
    p.y = pose.y / kMmPerMetre;
    p.heading = pose.heading;
    p.weight = particles[i].weight();
  }
}

void fillViewScan(const LaserScan& scan, const PoseMm& estimateMm,
                  Movo::TimedLocalizationView& view) {
  const int beams = static_cast<int>(scan.ranges.size());
  const int stride =
      beams > kViewScanPointsMax ? (beams + kViewScanPointsMax - 1) / kViewScanPointsMax : 1;
  const std::vector<EndPointMm> points = scanEndPoints(scan, stride);
  const double c = std::cos(estimateMm.heading);
  const double s = std::sin(estimateMm.heading);
  // Sized by the points returned, which can be fewer than the beams drawn from.
  view.scan.length(static_cast<CORBA::ULong>(points.size()));
  for (std::size_t i = 0; i < points.size(); ++i) {
    RTC::Point2D& p = view.scan[static_cast<CORBA::ULong>(i)];
    // Rotates, then translates: at (1000, 2000) mm with heading 90 degrees, the point (500, 0)
    // lands at (1.0, 2.5) m.
    p.x = (estimateMm.x + c * points[i].x - s * points[i].y) / kMmPerMetre;
    p.y = (estimateMm.y + s * points[i].x + c * points[i].y) / kMmPerMetre;
  }
}
