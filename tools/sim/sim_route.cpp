/*
 * Turns route text into a list of points and samples those points into one pose per frame. Loading
 * a file only opens it and hands the stream to the parser, which also fixes whether the points are
 * waypoints or ready-made poses. Sampling passes poses through untouched; waypoints become timed
 * turns and straight drives that are then read off at a fixed period. A route must therefore be
 * stored before sampling, which itself changes nothing in the object.
 */
#include "tools/sim/sim_route.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace movo::sim {

bool SimRoute::parse(std::istream& in, std::string* error) {
  std::vector<SimPose> points;
  int columns = 0;
  std::string line;
  int line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    for (char& c : line) {
      if (c == ',') c = ' ';
    }
    std::istringstream fields(line);
    std::vector<double> values;
    double v;
    while (fields >> v) values.push_back(v);
    // Extraction that stops before the end of the line has hit text that is no number.
    if (!fields.eof()) {
      if (error) *error = "route line " + std::to_string(line_number) + ": not a number";
      return false;
    }
    if (values.empty()) continue;
    if (values.size() != 2 && values.size() != 3) {
      if (error) *error = "route line " + std::to_string(line_number) + ": expected x y [heading]";
      return false;
    }
    for (double value : values) {
      if (!std::isfinite(value)) {
        if (error) *error = "route line " + std::to_string(line_number) + ": value not finite";
        return false;
      }
    }
    if (columns == 0) columns = static_cast<int>(values.size());
    if (static_cast<int>(values.size()) != columns) {
      if (error)
        *error = "route line " + std::to_string(line_number) + ": mixes waypoints and poses";
      return false;
    }
    points.push_back({values[0], values[1], values.size() == 3 ? values[2] : 0.0});
  }
  // A single pose is a valid trajectory, but one waypoint gives no direction to drive in.
  if (points.empty() || (columns == 2 && points.size() < 2)) {
    if (error) *error = "route needs at least two waypoints or one pose";
    return false;
  }
  // Stored only after the whole text has passed, so a failed parse leaves the previous route
  // intact.
  points_ = std::move(points);
  trajectory_ = columns == 3;
  return true;
}

bool SimRoute::load(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot open route file " + path;
    return false;
  }
  return parse(in, error);
}

std::vector<SimPose> SimRoute::sample(const RouteOptions& options) const {
  if (trajectory_ || points_.size() < 2) return points_;
  // Build the motion as a list of primitives in time, then sample it every period.
  struct Segment {
    SimPose start;
    double duration;  // s
    double forward;   // m travelled along start.heading
    double turn;      // rad turned
  };
  std::vector<Segment> segments;
  const double speed = options.speed > 0 ? options.speed : 0.5;
  const double turn_rate = options.turnRate > 0 ? options.turnRate : 0.8;
  SimPose current = points_[0];
  current.heading = std::atan2(points_[1].y - points_[0].y, points_[1].x - points_[0].x);
  for (size_t i = 1; i < points_.size(); ++i) {
    const double dx = points_[i].x - current.x, dy = points_[i].y - current.y;
    const double length = std::hypot(dx, dy);
    // A repeated waypoint has no direction; skipping it keeps the current heading.
    if (length < 1e-9) continue;
    const double heading = std::atan2(dy, dx);
    const double turn = wrapAngle(heading - current.heading);
    if (std::abs(turn) > 1e-9) {
      // The turn starts from the old heading, so it must be queued before the heading is updated
      // for the drive.
      segments.push_back({current, std::abs(turn) / turn_rate, 0.0, turn});
      current.heading = heading;
    }
    segments.push_back({current, length / speed, length, 0.0});
    current.x = points_[i].x;
    current.y = points_[i].y;
  }
  if (segments.empty()) return {current};
  double total = 0.0;
  for (const auto& s : segments) total += s.duration;
  const double period = options.framePeriod > 0 ? options.framePeriod : 0.2;
  // The small term absorbs rounding: 0.6 / 0.2 comes out just below 3, yet must give 4 frames.
  const int frames = static_cast<int>(std::floor(total / period + 1e-9)) + 1;
  std::vector<SimPose> poses;
  poses.reserve(frames + 1);
  size_t index = 0;
  double segment_start = 0.0;
  for (int k = 0; k < frames; ++k) {
    const double t = k * period;
    // Time only grows, so the search resumes where the last frame left it; one period may skip
    // several short segments.
    while (index + 1 < segments.size() && t > segment_start + segments[index].duration) {
      segment_start += segments[index].duration;
      ++index;
    }
    const Segment& s = segments[index];
    const double f =
        s.duration > 0 ? std::min(1.0, std::max(0.0, (t - segment_start) / s.duration)) : 1.0;
    poses.push_back({s.start.x + std::cos(s.start.heading) * s.forward * f,
                     s.start.y + std::sin(s.start.heading) * s.forward * f,
                     wrapAngle(s.start.heading + s.turn * f)});
  }
  // End exactly on the last waypoint.
  const double end_t = (frames - 1) * period;
  // With a total of 1.0 s and a period of 0.4 s, frames fall at 0, 0.4 and 0.8, and this adds a
  // fourth.
  if (total - end_t > 1e-6) poses.push_back({current.x, current.y, current.heading});
  return poses;
}

}  // namespace movo::sim
