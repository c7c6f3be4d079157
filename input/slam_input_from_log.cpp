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

namespace {

constexpr int kStereoColumns = 512;
constexpr int kStereoRows = 384;
constexpr double kMinValidRangeMm = 10.0;
constexpr double kMaxValidRangeMm = 30000.0;
// Longest line of the log format, characters without the line end; a longer line
// continues as the next line (as often as needed), so no character is lost.
constexpr std::size_t kLineLimit = 1000;

// A number line of a log file; a line that is no finite number reads as 0, like any
// other malformed line ("nan" and "inf" would otherwise reach the filter as values).
double numberLine(const std::string& line) {
  const double value = std::atof(line.c_str());
  return std::isfinite(value) ? value : 0.0;
}

// Reads every line of the file (without its line end), or returns false when the
// file cannot be opened. A line longer than kLineLimit is read as several lines of
// kLineLimit characters and a last one with the rest; `note` then holds one line that
// says so (empty otherwise), for the caller to write after its own message.
bool readLines(const std::string& name, std::vector<std::string>& lines, std::string& note) {
  note.clear();
  std::ifstream in(name);
  if (!in) return false;
  std::string line;
  std::size_t lineNumber = 0;
  std::size_t longLines = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() <= kLineLimit) {
      lines.push_back(line);
      continue;
    }
    const std::size_t pieces = (line.size() + kLineLimit - 1) / kLineLimit;
    if (longLines++ == 0) {
      note = name + ": line " + std::to_string(lineNumber) + " has " + std::to_string(line.size()) +
             " characters and is read as " + std::to_string(pieces) + " lines of at most " +
             std::to_string(kLineLimit) + " characters";
    }
    for (std::size_t start = 0; start < line.size(); start += kLineLimit)
      lines.push_back(line.substr(start, kLineLimit));
  }
  if (longLines > 1) note += " (and " + std::to_string(longLines - 1) + " more lines like it)";
  if (longLines > 0) note += ".\n";
  return true;
}

}  // namespace

SLAMinputFromLog::SLAMinputFromLog(std::string baseFolder) : baseFolder_(std::move(baseFolder)) {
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
  std::cerr << "Loading image " << name;
  image.release();
  // Read through readImageFile: a missing file gives no loader warning in the middle of
  // this message, and a damaged file cannot end the program.
  const cv::Mat loaded = readImageFile(name, cv::IMREAD_COLOR);
  if (!loaded.empty()) {
    image = loaded;
    imageNew = true;
    std::cerr << " is Finished.\n";
  } else {
    imageNew = false;
    std::cerr << " is NG!\n";
  }
}

void SLAMinputFromLog::loadStereo(int n) {
  const std::string name = fileName("data/stereo%06d.txt", n);
  std::cerr << "Reading Stereo Data from " << name;
  std::vector<std::string> lines;
  std::string longLineNote;
  if (!readLines(name, lines, longLineNote)) {
    std::cerr << " is NG!\n";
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
  std::cerr << " is Finished.\n" << longLineNote;
}

void SLAMinputFromLog::loadRobotPose(int n) {
  const std::string name = fileName("data/pose%06d.txt", n);
  std::cerr << "Reading Robot Pose Data from " << name;
  std::vector<std::string> lines;
  std::string longLineNote;
  if (!readLines(name, lines, longLineNote)) {
    std::cerr << " is NG!\n";
    return;
  }
  double values[3] = {0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < 3 && i < lines.size(); ++i) values[i] = numberLine(lines[i]);
  if (!plausiblePoseInMetres(values[0], values[1], values[2])) {
    // Dropped like an unreadable file: the slot keeps its pose and its flag.
    std::cerr << " is NG! The pose (" << values[0] << " m, " << values[1] << " m, " << values[2]
              << " rad) is beyond " << kMaxPlausiblePositionM << " m or " << kMaxPlausibleHeadingRad
              << " rad.\n";
    return;
  }
  robotPose = PoseMm{values[0] * 1000.0, values[1] * 1000.0, values[2]};
  poseNew = true;
  std::cerr << " is Finished.\n" << longLineNote;
  std::cerr << "pose( " << robotPose.x << ", " << robotPose.y << ", " << robotPose.heading
            << " )\n";
}

void SLAMinputFromLog::loadLaserScan(int n) {
  const std::string name = fileName("data/lrf%06d.txt", n);
  std::cerr << "Reading LRF Range Data from " << name;
  std::vector<std::string> lines;
  std::string longLineNote;
  if (!readLines(name, lines, longLineNote)) {
    std::cerr << " is NG!\n";
    return;
  }
  LaserScan scan;
  // A missing angle line reads as 0 sensor degrees, like a malformed one.
  scan.startAngle = (lines.size() > 0 ? numberLine(lines[0]) : 0.0) - 90.0;
  scan.endAngle = (lines.size() > 1 ? numberLine(lines[1]) : 0.0) - 90.0;
  if (lines.size() > 2) scan.count = std::atoi(lines[2].c_str());
  for (std::size_t i = 3; i < lines.size(); ++i) {
    double range = std::atof(lines[i].c_str());
    if (!(range >= kMinValidRangeMm && range <= kMaxValidRangeMm)) range = -1.0;
    scan.ranges.push_back(range);
  }
  if (scan.count != static_cast<int>(scan.ranges.size()))
    scan.count = static_cast<int>(scan.ranges.size());
  laserScan = std::move(scan);
  laserNew = true;
  std::cerr << " is Finished.\n" << longLineNote;
}
