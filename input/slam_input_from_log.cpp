#include "input/slam_input_from_log.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "input/image_file.h"
#include "input/log_files.h"

namespace {

constexpr int kStereoColumns = 512;
constexpr int kStereoRows = 384;

// A number line of a scan file; a line that is no finite number reads as 0, like any
// other malformed line ("nan" and "inf" would otherwise reach the filter as values).
double numberLine(const std::string& line) {
  const double value = std::atof(line.c_str());
  return std::isfinite(value) ? value : 0.0;
}

using logfiles::readLines;

}  // namespace

SLAMinputFromLog::SLAMinputFromLog(std::string baseFolder, std::ostream& messages)
    : baseFolder_(std::move(baseFolder)), messages_(&messages) {
  if (!baseFolder_.empty() && baseFolder_.back() != '/') baseFolder_ += '/';
  loadNext();
}

std::string SLAMinputFromLog::fileName(const char* pattern, int n) const {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, n);
  return baseFolder_ + buffer;
}

bool SLAMinputFromLog::loadNext() {
  const int n = frameIndex;
  loadImage(n);
  loadStereo(n);
  loadRobotPose(n);
  loadLaserScan(n);
  frameIndex += 1;
  return imageNew || stereoNew || poseNew || laserNew;
}

void SLAMinputFromLog::loadImage(int n) {
  const std::string name = fileName("data/image%06d.jpg", n);
  *messages_ << "Loading image " << name;
  image.release();
  // Read through readImageFile: a missing file gives no loader warning in the middle of
  // this message, and a damaged file cannot end the program.
  const cv::Mat loaded = readImageFile(name, cv::IMREAD_COLOR);
  if (!loaded.empty()) {
    image = loaded;
    imageNew = true;
    *messages_ << " is Finished.\n";
  } else {
    imageNew = false;
    *messages_ << " is NG!\n";
  }
}

void SLAMinputFromLog::loadStereo(int n) {
  const std::string name = fileName("data/stereo%06d.txt", n);
  *messages_ << "Reading Stereo Data from " << name;
  std::vector<std::string> lines;
  std::string longLineNote;
  if (!readLines(name, lines, longLineNote)) {
    *messages_ << " is NG!\n";
    return;
  }
  StereoGrid grid;
  grid.width = kStereoColumns;
  grid.height = kStereoRows;
  for (const std::string& line : lines) {
    double x = 0.0, y = 0.0, z = 0.0;
    int k = 0;
    if (std::sscanf(line.c_str(), "%lf %lf %lf %d", &x, &y, &z, &k) != 4) continue;
    if (!(z >= 0.0)) continue;  // negative depth (and a depth that is not a number)
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) continue;
    if (k < 0 || k > kStereoColumns * kStereoRows - 1) continue;
    grid.set(k % kStereoColumns, k / kStereoColumns,
             StereoPoint{-x * 1000.0, y * 1000.0, z * 1000.0});
  }
  stereo = std::move(grid);
  stereoNew = true;
  *messages_ << " is Finished.\n" << longLineNote;
}

void SLAMinputFromLog::loadRobotPose(int n) {
  const std::string name = fileName("data/pose%06d.txt", n);
  *messages_ << "Reading Robot Pose Data from " << name;
  const logfiles::PoseFile file = logfiles::readPoseFile(name);
  if (!file.opened) {
    *messages_ << " is NG!\n";
    return;
  }
  if (!file.pose) {
    // Dropped like an unreadable file: the slot keeps its pose and its flag.
    const std::string problem = name + ": " + file.problem + ".";
    *messages_ << " is NG!\n" << problem << "\n" << file.longLineNote;
    problems_.push_back(problem);
    return;
  }
  robotPose = PoseMm{file.pose->x * 1000.0, file.pose->y * 1000.0, file.pose->heading};
  poseNew = true;
  *messages_ << " is Finished.\n" << file.longLineNote;
  *messages_ << "pose( " << robotPose.x << ", " << robotPose.y << ", " << robotPose.heading
             << " )\n";
}

void SLAMinputFromLog::loadLaserScan(int n) {
  const std::string name = fileName("data/lrf%06d.txt", n);
  *messages_ << "Reading LRF Range Data from " << name;
  std::vector<std::string> lines;
  std::string longLineNote;
  if (!readLines(name, lines, longLineNote)) {
    *messages_ << " is NG!\n";
    return;
  }
  LaserScan scan;
  // A missing angle line reads as 0 sensor degrees, like a malformed one.
  scan.startAngle = (lines.size() > 0 ? numberLine(lines[0]) : 0.0) - 90.0;
  scan.endAngle = (lines.size() > 1 ? numberLine(lines[1]) : 0.0) - 90.0;
  if (lines.size() > 2) scan.count = std::atoi(lines[2].c_str());
  for (std::size_t i = 3; i < lines.size(); ++i) {
    double range = std::atof(lines[i].c_str());
    if (!(range >= kLogMinValidRangeMm && range <= kLogMaxValidRangeMm)) range = -1.0;
    scan.ranges.push_back(range);
  }
  if (scan.count != static_cast<int>(scan.ranges.size()))
    scan.count = static_cast<int>(scan.ranges.size());
  laserScan = std::move(scan);
  laserNew = true;
  *messages_ << " is Finished.\n" << longLineNote;
}
