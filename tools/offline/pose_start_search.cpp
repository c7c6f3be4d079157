// Finds the start pose of a log in a map: the first scans of the log, chained by
// odometry, are laid over every free cell and heading of the map and scored by how
// close their end points fall to walls. Prints the best candidates as
//   x (m)  y (m)  heading (rad)  score (0..1)
// best first, in the map file's world frame (a map.yaml's origin and yaw applied); the
// first line can be given to the offline runner as INIT_X, INIT_Y, INIT_HEADING with
// USE_INIT_POSE = 1 and the same map file (for an image, also to the localizer).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/offline/offline_log.h"
#include "tools/offline/offline_map.h"
#include "tools/offline/start_pose_search.h"

int main(int argc, char** argv) {
  std::string logFolder, mapPath;
  StartSearchOptions options;
  int show = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    char* end = nullptr;
    const long parsed = std::strtol(value.c_str(), &end, 10);
    const bool number = end != value.c_str() && *end == '\0' && parsed >= 0 && parsed <= 100000;
    const int n = static_cast<int>(parsed);
    if (key != "--log" && key != "--map" && !number) {
      std::cerr << "Option " << key << " needs a whole number from 0 to 100000, not \"" << value
                << "\".\n";
      return 2;
    }
    if (key == "--log")
      logFolder = value;
    else if (key == "--map")
      mapPath = value;
    else if (key == "--threads")
      options.threads = n;
    else if (key == "--scans")
      options.refineScans = n;
    else if (key == "--coarse-scans")
      options.coarseScans = n;
    else if (key == "--spacing")
      options.scanSpacing = n;
    else if (key == "--headings")
      options.headingCount = n;
    else if (key == "--show")
      show = n;
    else {
      std::cerr << "Unknown option " << key << ".\n";
      return 2;
    }
  }
  if (mapPath.empty() || (argc % 2) == 0) {
    std::cerr << "usage: pose_start_search --map IMAGE [--log DIR] [--threads T] [--scans N]\n"
                 "       [--coarse-scans N] [--spacing STEPS] [--headings N] [--show N]\n";
    return 2;
  }
  if (options.scanSpacing < 1 || options.headingCount < 1 || options.refineScans < 1 ||
      options.coarseScans < 1) {
    std::cerr << "--spacing, --headings, --scans and --coarse-scans must be at least 1.\n";
    return 2;
  }
  std::optional<OfflineMap> map = loadMapImage(mapPath);
  if (!map) return 1;
  const int needed = std::max(options.coarseScans, options.refineScans) * options.scanSpacing;
  const std::vector<LogStep> log = readLogSteps(logFolder, needed);
  if (log.empty()) {
    std::cerr << "No log step with a pose and a scan below "
              << (logFolder.empty() ? "." : logFolder) << ".\n";
    return 1;
  }
  const std::vector<StartPoseCandidate> found = searchStartPose(map->cells, log, options);
  if (found.empty()) {
    std::cerr << "No start pose candidate (no free map cell or no valid beam).\n";
    return 1;
  }
  // In the map file's world frame, as the offline runner takes its start pose (the
  // identity for a plain image).
  for (int i = 0; i < show && i < static_cast<int>(found.size()); ++i) {
    PlanarPose pose{found[i].xM, found[i].yM, found[i].headingRad};
    if (!map->frame.isIdentity()) pose = map->frame.toWorld(pose);
    std::printf("%.3f %.3f %.4f %.4f\n", pose.x, pose.y, pose.heading, found[i].score);
  }
  return 0;
}
