/*
 * Turns the numbered files of a log folder, or a single CARMEN laser step, into a LogFrame of
 * pose, scan, image and stereo grid. countFrames() builds the folder index, and read() consults
 * that index to tell a gap in the recording from a frame whose files it should try. read() then
 * builds the file names with path() and hands them to one parser per kind. A file that cannot be
 * opened leaves its part of the frame empty, while a damaged scan line becomes 0, so replay
 * carries on.
 */
#include "tools/player/log_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <opencv2/imgcodecs.hpp>

#include "input/image_file.h"

namespace movo::player {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A decimal number on its own line; false (and 0) for anything else.
bool parseNumber(const std::string& line, double& value) {
  // The value is cleared first, so a caller that ignores the result still gets 0. An empty line is
  // refused because strtod consumes nothing. A trailing carriage return is accepted, but "12 34"
  // is refused at the 3.
  value = 0.0;
  const char* begin = line.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  if (end == begin) return false;
  while (*end == ' ' || *end == '\t' || *end == '\r') ++end;
  // strtod also accepts "inf" and "nan" and turns 1e999 into infinity, hence the finite test.
  if (*end != '\0' || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// A range in mm as the port carries it: out-of-range values become 0, which the
// localizer treats as invalid.
int32_t portRange(double range) {
  // The condition is negated so that NaN, which fails both comparisons, also becomes 0. The test
  // must precede the cast, which is undefined for values outside int32_t. 1234.6 becomes 1235.
  if (!(range >= 0.0 && range <= std::numeric_limits<int32_t>::max())) range = 0.0;
  return static_cast<int32_t>(std::lround(range));
}

}  // namespace

LogFrame frameOfCarmenStep(const carmen::LaserStep& step) {
  LogFrame frame;
  frame.pose = sim::SimPose{step.laser.x, step.laser.y, step.laser.heading};
  sim::LaserReading reading;
  const double count = static_cast<double>(step.rangesMm.size());
  reading.startPosition = static_cast<float>(step.startDeg);
  // The end lies one step past the last beam, so that (end - start) / count gives the step back,
  // as readLaser computes it: 181 ranges from -90 in steps of 1 end at 91, and 181 / 181 is 1.
  reading.endPosition = static_cast<float>(step.startDeg + count * step.stepDeg);
  if (!step.rangesMm.empty()) reading.dataInterval = static_cast<float>(step.stepDeg);
  reading.distance.reserve(step.rangesMm.size());
  for (double range : step.rangesMm) reading.distance.push_back(portRange(range));
  frame.laser = std::move(reading);
  return frame;
}

// Numbers are padded to six digits: "pose", 42 and "txt" give folder_/data/pose000042.txt.
std::string LogReader::path(const char* kind, int n, const char* extension) const {
  char name[64];
  std::snprintf(name, sizeof name, "%s%06d.%s", kind, n, extension);
  return folder_ + "/data/" + name;
}

int LogReader::countFrames() const {
  // The index is mutable, so this const method replaces it on each call; read() works from the
  // latest one.
  index_ = logfiles::indexLogFolder(folder_);
  return index_.last() + 1;
}

std::optional<sim::SimPose> LogReader::readPose(const std::string& path, std::ostream& messages) {
  const logfiles::PoseFile file = logfiles::readPoseFile(path);
  messages << file.longLineNote;
  if (!file.problem.empty()) messages << path << ": " << file.problem << "." << std::endl;
  if (!file.pose) return std::nullopt;
  return sim::SimPose{file.pose->x, file.pose->y, file.pose->heading};
}

std::optional<sim::LaserReading> LogReader::readLaser(const std::string& path,
                                                      std::ostream& messages) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  sim::LaserReading reading;
  std::string line;
  double header[3] = {0.0, 0.0, 0.0};
  bool malformed = false;
  // A file that ends inside the header leaves the remaining values at 0 without counting as
  // malformed.
  for (double& value : header) {
    if (!std::getline(in, line)) break;
    if (!parseNumber(line, value)) malformed = true;
  }
  reading.startPosition = static_cast<float>(header[0]);
  reading.endPosition = static_cast<float>(header[1]);
  constexpr size_t kMaxRanges = 100000;  // far above any real scanner
  // The limit bounds memory whatever the count line says; further lines are ignored.
  while (std::getline(in, line) && reading.distance.size() < kMaxRanges) {
    double range = 0.0;
    if (!parseNumber(line, range)) malformed = true;
    // A malformed range is stored as 0 rather than skipped, so the beams after it keep their index
    // and thus their angle.
    reading.distance.push_back(portRange(range));
  }
  if (malformed) messages << path << ": malformed line read as 0" << std::endl;
  if (static_cast<double>(reading.distance.size()) != header[2] && !reading.distance.empty()) {
    // The ranges actually read are sent; the receiver counts them itself.
    messages << path << ": count line says " << header[2] << ", " << reading.distance.size()
             << " ranges read" << std::endl;
  }
  // The step uses the count line, not the number of ranges read, so a scan cut short keeps its
  // beam angles: -120 to 120 with count 480 gives 0.5, even if 300 ranges were read.
  if (!reading.distance.empty() && header[2] > 0) {
    reading.dataInterval = static_cast<float>((header[1] - header[0]) / header[2]);
  }
  return reading;
}

std::optional<std::vector<sim::StereoPoint>> LogReader::readStereo(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return std::nullopt;
  // The grid has its full size from the start; pixels that no line names keep the default point,
  // and a repeated k overwrites the earlier one.
  std::vector<sim::StereoPoint> grid(static_cast<size_t>(kLogStereoWidth) * kLogStereoHeight);
  char line[1001];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    double x, y, z;
    int k;
    if (std::sscanf(line, "%lf %lf %lf %d", &x, &y, &z, &k) != 4) continue;
    // k is checked before it is used as an index; the last one accepted is 512 * 384 - 1 = 196607.
    // The negated test on z also drops NaN.
    if (!(z >= 0.0) || k < 0 || k >= kLogStereoWidth * kLogStereoHeight) continue;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) continue;
    grid[static_cast<size_t>(k)] =
        sim::StereoPoint{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
  }
  std::fclose(file);
  return grid;
}

LogFrame LogReader::read(int n, bool with_camera) const {
  LogFrame frame;
  // Before countFrames() the index is empty, so this test is skipped and the files are simply
  // tried.
  if (!index_.steps.empty() && n <= index_.last() && !index_.has(n)) {
    // Only the first frame of a gap reports it. With steps 4 and 9 present, frame 5 finds 9 as the
    // next step and names the gap 5 to 8; frames 6 to 8 stay silent.
    if (n == 0 || index_.has(n - 1)) {
      const auto next = std::upper_bound(index_.steps.begin(), index_.steps.end(), n);
      *messages_ << logfiles::missingStepsMessage(folder_, n, *next - 1) << std::endl;
    }
    return frame;
  }
  frame.pose = readPose(path("pose", n, "txt"), *messages_);
  frame.laser = readLaser(path("lrf", n, "txt"), *messages_);
  if (with_camera) {
    const std::string image_path = path("image", n, "jpg");
    // Images are optional, so an absent one passes silently, while one that exists but cannot be
    // decoded is reported.
    if (exists(image_path)) {
      std::string why;
      frame.image = readImageFile(image_path, cv::IMREAD_COLOR, &why);
      if (frame.image.empty())
        *messages_ << image_path << ": not a readable image (it " << why << ")" << std::endl;
    }
    frame.stereo = readStereo(path("stereo", n, "txt"));
  }
  return frame;
}

}  // namespace movo::player
