// Reads one frame of a recorded log folder, the localizer's log format: inside the
// folder's "data" directory, per frame n, "pose%06d.txt" (x m, y m, heading rad, one
// per line), "lrf%06d.txt" (start and end angle in sensor degrees, the count, then one
// range in mm per line), and optionally "image%06d.jpg" and "stereo%06d.txt" (lines
// "x y z k": a point in metres in the camera frame for pixel k of a 512 x 384 grid).
// Files come from outside: malformed content is reported once and read leniently,
// never trusted for sizes. The folder index and the pose files are read by the shared
// log-file reader (input/log_files.h), with the same messages as the offline runner.
#pragma once

#include <iostream>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "input/carmen_log.h"
#include "input/log_files.h"
#include "tools/sim/camera_model.h"
#include "tools/sim/laser_model.h"
#include "tools/sim/sim_pose.h"

namespace movo::player {

// Fixed size of the stereo grid of the log format.
constexpr int kLogStereoWidth = 512;
constexpr int kLogStereoHeight = 384;

struct LogFrame {
  std::optional<sim::SimPose> pose;                     // metres, radians, odometry frame
  std::optional<sim::LaserReading> laser;               // sensor degrees, mm
  cv::Mat image;                                        // BGR, empty if absent
  std::optional<std::vector<sim::StereoPoint>> stereo;  // 512 * 384, row after row
};

// Frame of a CARMEN log's laser step, as LogReader reads the same step from a recorded
// log folder: the laser's pose, sensor degrees, whole millimetres.
LogFrame frameOfCarmenStep(const carmen::LaserStep& step);

class LogReader {
 public:
  // `folder` holds the "data" directory. messages: where read() says what it drops (not
  // owned, must outlive the reader).
  explicit LogReader(std::string folder, std::ostream& messages = std::cerr)
      : folder_(std::move(folder)), messages_(&messages) {}

  // One more than the last frame that has a pose or a scan file (0 for none; then
  // problem() says why). Frames in between without either are missing: read() says so.
  int countFrames() const;
  const std::string& problem() const { return index_.problem; }
  // Reads what exists of frame n; messages on the reader's stream for malformed files
  // and, once per run of them, for missing frames (after countFrames()).
  LogFrame read(int n, bool with_camera) const;

  std::string path(const char* kind, int n, const char* extension) const;

  static std::optional<sim::SimPose> readPose(const std::string& path,
                                              std::ostream& messages = std::cerr);
  static std::optional<sim::LaserReading> readLaser(const std::string& path,
                                                    std::ostream& messages = std::cerr);
  static std::optional<std::vector<sim::StereoPoint>> readStereo(const std::string& path);

 private:
  std::string folder_;
  std::ostream* messages_;  // not owned
  mutable logfiles::LogIndex index_;
};

}  // namespace movo::player
