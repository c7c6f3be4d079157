// CARMEN robot logs (".clf", ".log"; plain, gzip or bzip2, told apart by their first
// bytes), read into the laser steps that a replay feeds to the localizer: one step per
// front-laser message, with the laser's pose in the odometry frame.
//
// Messages read (one per line, fields separated by blanks; angles in radians, lengths
// in metres, the last three fields ipc_timestamp ipc_hostname logger_timestamp):
//   ODOM x y theta tv rv accel ...
//   FLASER n r1 .. rn x y theta odom_x odom_y odom_theta ...
//       (x y theta: the laser's pose; a 180 degree field from the robot's right, n beams
//        of 180 / n degrees, or 180 / (n - 1) for an odd n that includes both ends)
//   ROBOTLASER1 type start_angle fov resolution max_range accuracy remission_mode
//       n r1 .. rn m e1 .. em laser_x laser_y laser_theta robot_x robot_y robot_theta ...
//   RAWLASER1 type start_angle fov resolution max_range accuracy remission_mode
//       n r1 .. rn m e1 .. em ...   (no pose: the last ODOM pose, moved by the PARAMs
//       robot_frontlaser_offset / _side_offset / _angular_offset)
//   PARAM name value ...
// A log with ROBOTLASER1 messages is read from those alone (they repeat the FLASER
// scans of the same laser), else from FLASER, else from RAWLASER1. Other messages
// (RLASER of the rear laser, TRUEPOS, SYNC, ...) are passed over.
//
// The file comes from outside: a malformed message is dropped with a message naming its
// line, and the rest is read. Ranges are kept in whole millimetres, as the recorded log
// format has them.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace carmen {

// A pose: metres, metres, radians (odometry frame of the log).
struct Pose {
  double x = 0.0;
  double y = 0.0;
  double heading = 0.0;
};

// Where the laser sits on the robot: metres ahead of the robot's centre, metres to its
// left, radians turned counter-clockwise.
struct LaserOffset {
  double forward_m = 0.0;
  double left_m = 0.0;
  double yaw_rad = 0.0;
};

struct LaserStep {
  Pose laser;                    // the laser's pose (what the localizer takes the scan at)
  Pose robot;                    // the robot's odometry pose of the same message
  double startDeg = 0;           // sensor degrees of the first beam (90 = ahead, counter-clockwise)
  double stepDeg = 0;            // degrees between beams
  std::vector<double> rangesMm;  // whole millimetres, first beam to last
  double time_s = 0;             // ipc time stamp of the message
  std::size_t line = 0;          // line of the message in the (uncompressed) log, from 1
};

struct Log {
  std::vector<LaserStep> steps;
  std::string laserMessage;  // "ROBOTLASER1", "FLASER" or "RAWLASER1"
  // The laser's place on the robot, from the first step's laser and robot poses
  // (RAWLASER1: from the PARAMs); empty when the log has no steps.
  std::optional<LaserOffset> offset;
  std::size_t lines = 0;              // lines read
  std::size_t odometry = 0;           // ODOM messages
  std::size_t malformed = 0;          // messages dropped (the first ones are in `problems`)
  std::vector<std::string> problems;  // "LOG line N: ..." for the first malformed lines
};

// True when the path is a regular file (a log folder is a directory).
bool isLogFile(const std::string& path);

// Reads the whole log. Empty, with the reason in `error` (to follow the path), when the
// file cannot be opened or decompressed from its start, or holds no laser message; a
// damaged or cut compressed stream keeps what was read before the damage (said in
// `problems`).
std::optional<Log> readLog(const std::string& path, std::string& error);

// readLog for a replay from laser message firstStep on, with its messages on `out`:
// one line with what was read, the message kind, the laser offset and the reading time,
// then a line per quoted malformed message ("PATH line N: ..."). Empty (after a message)
// when the log cannot be read or has no laser message from firstStep on.
std::optional<Log> readLogAndSay(const std::string& path, std::size_t firstStep, std::ostream& out);

}  // namespace carmen
