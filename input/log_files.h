// Files of the recorded log format, read the same way by every program that replays a
// log (the offline runner through the engine's log input, the log player): the index
// of a log folder's steps and the pose files. A log folder holds a "data" directory
// with, per step n, "pose%06d.txt" (x m, y m, heading rad, one per line) and
// "lrf%06d.txt" (the scan), and optionally "image%06d.jpg" and "stereo%06d.txt".
// Files come from outside: what cannot be used is said in one message and dropped.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace logfiles {

// Longest line of the log format, characters without the line end; a longer line
// continues as the next line (as often as needed), so no character is lost.
constexpr std::size_t kLineLimit = 1000;

// Reads every line of the file (without its line end), or returns false when the file
// cannot be opened. A line longer than kLineLimit is read as several lines of
// kLineLimit characters and a last one with the rest; `note` then holds one line that
// says so, ending in a line end (empty otherwise).
bool readLines(const std::string& path, std::vector<std::string>& lines, std::string& note);

// A pose of the log format: metres, metres, radians (odometry frame).
struct LogPose {
  double x = 0.0;
  double y = 0.0;
  double heading = 0.0;
};

struct PoseFile {
  bool opened = false;          // false: the file is missing or cannot be opened
  std::optional<LogPose> pose;  // empty when it cannot be opened or is refused
  std::string problem;          // why it was refused (no path, no line end); empty if not
  std::string longLineNote;     // as readLines gives it
};

// Reads a pose file. Lines 1 and 2 (x and y) must be numbers; a missing line 3
// (heading) reads as 0 rad. A line that is no finite number, or a pose beyond
// kMaxPlausiblePositionM / kMaxPlausibleHeadingRad, refuses the whole file: the reader
// keeps its previous pose (reading text as 0 would make the robot jump to the origin).
PoseFile readPoseFile(const std::string& path);

// The steps of a log folder: every n for which data/pose%06d.txt or data/lrf%06d.txt
// exists, in ascending order.
struct LogIndex {
  std::vector<int> steps;
  std::string problem;  // why the folder cannot be replayed (no folder, no data, no steps)
  int last() const { return steps.empty() ? -1 : steps.back(); }
  bool has(int n) const;
};
LogIndex indexLogFolder(const std::string& folder);

// The message for steps first..last (first <= last) that have neither file.
std::string missingStepsMessage(const std::string& folder, int first, int last);

}  // namespace logfiles
