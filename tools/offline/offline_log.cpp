/*
 * Turns a recorded log into a list of pose and scan pairs, and paints a path with its scans over
 * an enlarged grey map. The two functions share no state.
 */
#include "tools/offline/offline_log.h"

#include <cmath>
#include <iostream>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "input/angles.h"
#include "input/slam_input_from_log.h"

std::vector<LogStep> readLogSteps(const std::string& folder, int maxSteps) {
  std::vector<LogStep> steps;
  std::ostream dropped(nullptr);  // the reader's progress messages go nowhere
  SLAMinputFromLog input(folder, dropped);
  for (;;) {
    // The flags are tested before the first loadNext, so data the reader already holds after
    // construction counts too.
    if (input.isPoseNew() && input.isLaserNew()) {
      LogStep s;
      s.odometry = input.takeRobotPose();
      s.scan = input.takeLaserScan();
      steps.push_back(s);
      if (maxSteps >= 0 && static_cast<int>(steps.size()) >= maxSteps) break;
    }
    if (!input.loadNext()) break;
  }
  return steps;
}

cv::Mat drawTrajectory(const cv::Mat& grey, const std::vector<PoseMm>& poses,
                       const std::vector<LaserScan>& scans, int scanEvery, int scale,
                       double cellSizeMm) {
  cv::Mat colour;
  cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
  cv::Mat big;
  cv::resize(colour, big, cv::Size(), scale, scale, cv::INTER_NEAREST);
  const double h = grey.rows;
  auto toPixel = [&](double xMm, double yMm) {
    // Image row 0 is the top, so y is flipped: with 100 mm cells, scale 2 and 50 rows, y = 1000 mm
    // gives (50 - 10) * 2 = row 80.
    return cv::Point(static_cast<int>(std::floor(xMm / cellSizeMm * scale)),
                     static_cast<int>(std::floor((h - yMm / cellSizeMm) * scale)));
  };
  for (std::size_t i = 0; i < poses.size() && i < scans.size(); ++i) {
    if (scanEvery <= 0 || i % static_cast<std::size_t>(scanEvery) != 0) continue;
    const LaserScan& scan = scans[i];
    if (scan.count <= 0) continue;
    // Scan angles are in degrees, the heading in radians.
    const double stepDeg = (scan.endAngle - scan.startAngle) / scan.count;
    for (std::size_t b = 0; b < scan.ranges.size(); ++b) {
      const double r = scan.ranges[b];
      // The negated range test also skips a NaN range.
      if (!(r > 100.0 && r <= 30000.0)) continue;
      const double a = poses[i].heading + (scan.startAngle + b * stepDeg) * kPi / 180.0;
      const cv::Point p = toPixel(poses[i].x + r * std::cos(a), poses[i].y + r * std::sin(a));
      if (p.x >= 0 && p.y >= 0 && p.x < big.cols && p.y < big.rows)
        big.at<cv::Vec3b>(p) = cv::Vec3b(0, 200, 0);
    }
  }
  // Drawn after the scans, so the path stays visible on top of them.
  for (std::size_t i = 1; i < poses.size(); ++i) {
    cv::line(big, toPixel(poses[i - 1].x, poses[i - 1].y), toPixel(poses[i].x, poses[i].y),
             cv::Scalar(0, 0, 255), 1);
  }
  if (!poses.empty()) {
    cv::circle(big, toPixel(poses.front().x, poses.front().y), 4, cv::Scalar(255, 0, 0), 2);
    const PoseMm& e = poses.back();
    cv::circle(big, toPixel(e.x, e.y), 4, cv::Scalar(0, 0, 255), 2);
  }
  return big;
}
