// movo_people_log: people walking through a recorded log. Reads a log folder (pose and
// lrf files), the laser's pose in the map for every step and the steps' times, and
// writes a copy of the log whose ranges also see the legs of simulated people (see
// WalkingPeople: some walk along the robot's path or towards it, the others wander
// through the map's free space); a beam that meets a leg before its recorded return is
// shortened to it (1 cm range noise). The pose files are linked, not copied.
//   movo_people_log --log DIR --map MAP.png --reference FILE --timestamps FILE
//                   --out DIR --people N [--seed S] [--on-route SHARE]
// reference: "index x y heading" lines (laser pose, map frame; '#' comments);
// timestamps: "index ipc_time logger_time ..." lines, the logger time is used.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "input/number_text.h"
#include "tools/player/log_reader.h"
#include "tools/sim/walking_people.h"

using namespace movo::sim;

namespace {

int usage() {
  std::cerr << "usage: movo_people_log --log DIR --map MAP.png --reference FILE --timestamps FILE\n"
               "                       --out DIR --people N [--seed S] [--on-route SHARE]\n";
  return 2;
}

// "index v1 v2 ..." lines; '#' and blank lines skipped.
std::map<int, std::vector<double>> readTable(const std::string& path, std::size_t columns) {
  std::map<int, std::vector<double>> table;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int index;
    std::vector<double> values(columns);
    if (!(fields >> index)) continue;
    bool ok = true;
    for (double& v : values) ok = ok && static_cast<bool>(fields >> v);
    if (ok) table[index] = values;
  }
  return table;
}

bool makeDir(const std::string& path) {
  return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

int main(int argc, char** argv) {
  std::string log, map_path, reference_path, times_path, out;
  double people = -1, seed = 1, on_route = 0.5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    bool ok = true;
    if (arg == "--log")
      log = value;
    else if (arg == "--map")
      map_path = value;
    else if (arg == "--reference")
      reference_path = value;
    else if (arg == "--timestamps")
      times_path = value;
    else if (arg == "--out")
      out = value;
    else if (arg == "--people")
      ok = finiteNumberIn(value, 0.0, 10000.0, people);
    else if (arg == "--seed")
      ok = finiteNumberIn(value, 0.0, 1.8e19, seed);
    else if (arg == "--on-route")
      ok = finiteNumberIn(value, 0.0, 1.0, on_route);
    else
      ok = false;
    if (!ok) {
      std::cerr << "bad option or value: " << arg << "\n";
      return usage();
    }
  }
  if (log.empty() || map_path.empty() || reference_path.empty() || times_path.empty() ||
      out.empty() || people < 0)
    return usage();
  // The pose files are linked from the new log: a relative target would be read from
  // the link's own folder, not from where the command ran.
  log = std::filesystem::absolute(log).string();
  SimMap map;
  std::string error;
  if (!map.load(map_path, 0.1, &error)) {
    std::cerr << error << "\n";
    return 1;
  }
  const auto reference = readTable(reference_path, 3);
  const auto times = readTable(times_path, 2);
  if (reference.empty() || times.empty()) {
    std::cerr << "no poses in " << reference_path << " or no times in " << times_path << "\n";
    return 1;
  }
  std::vector<TimedPose> path;
  for (const auto& [index, pose] : reference) {
    const auto t = times.find(index);
    if (t == times.end()) continue;
    path.push_back(TimedPose{t->second[1], SimPose{pose[0], pose[1], pose[2]}});
  }
  if (path.empty()) {
    std::cerr << "no pose of " << reference_path << " has a time in " << times_path << "\n";
    return 1;
  }
  const double start = path.front().time;
  for (TimedPose& p : path) p.time -= start;
  PeopleOptions options;
  options.count = static_cast<int>(people);
  options.onRouteShare = on_route;
  const WalkingPeople walkers(map, path, options, static_cast<uint64_t>(seed));
  if (!makeDir(out) || !makeDir(out + "/data")) {
    std::cerr << "cannot create " << out << "/data: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::mt19937_64 noise_source(static_cast<uint64_t>(seed) * 0x9e3779b97f4a7c15ULL + 0x6c656773ULL);
  std::normal_distribution<double> noise(0.0, 0.01);
  int steps = 0, shortened = 0;
  char name[64];
  for (const auto& [index, pose] : reference) {
    const auto t = times.find(index);
    std::snprintf(name, sizeof name, "/data/lrf%06d.txt", index);
    if (t == times.end()) continue;
    std::optional<LaserReading> scan = movo::player::LogReader::readLaser(log + name);
    if (!scan) continue;
    const double first = scan->startPosition, last = scan->endPosition;
    std::vector<int32_t>& ranges = scan->distance;
    const std::size_t count = ranges.size();
    const std::vector<Disc> legs = walkers.legsAt(t->second[1] - start);
    for (std::size_t i = 0; i < count && !legs.empty(); ++i) {
      const double sensorDeg = first + i * (last - first) / count;
      const double angle = pose[2] + (sensorDeg - 90.0) * M_PI / 180.0;
      const double leg = rayToDiscs(legs, pose[0], pose[1], angle, 30.0);
      if (leg < 0.0) continue;
      const long mm = std::lround((leg + noise(noise_source)) * 1000.0);
      if (mm > 20 && (ranges[i] <= 0 || mm < ranges[i])) {
        ranges[i] = static_cast<int32_t>(mm);
        ++shortened;
      }
    }
    std::FILE* f = std::fopen((out + name).c_str(), "w");
    if (!f) {
      std::cerr << "cannot write " << out << name << "\n";
      return 1;
    }
    std::fprintf(f, "%g\n%g\n%zu\n", first, last, count);
    for (const int32_t r : ranges) std::fprintf(f, "%ld\n", static_cast<long>(r));
    std::fclose(f);
    std::snprintf(name, sizeof name, "/data/pose%06d.txt", index);
    ::unlink((out + name).c_str());
    if (::symlink((log + name).c_str(), (out + name).c_str()) != 0) {
      std::cerr << "cannot link " << out << name << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    ++steps;
  }
  std::printf("%d steps written to %s/data, %d beams shortened by %d people\n", steps, out.c_str(),
              shortened, options.count);
  return 0;
}
