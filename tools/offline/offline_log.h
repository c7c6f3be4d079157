// Helpers of the offline tools: reading a log's steps without its progress messages,
// and drawing a trajectory with its scans over a map image.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "input/pose_mm.h"
#include "tools/offline/start_pose_search.h"

// The first maxSteps file sets of the log below folder that hold both a pose and a
// scan (all when maxSteps < 0). The replay's messages are suppressed.
std::vector<LogStep> readLogSteps(const std::string& folder, int maxSteps);

// The map (grey, row 0 at the top, 0.1 m cells unless given) enlarged by scale, with
// the trajectory (world mm, map frame) in red and, every scanEvery poses, the beam
// end points of scans[i] seen from poses[i] in green (scans may be empty).
cv::Mat drawTrajectory(const cv::Mat& grey, const std::vector<PoseMm>& poses,
                       const std::vector<LaserScan>& scans, int scanEvery, int scale,
                       double cellSizeMm = 100.0);
