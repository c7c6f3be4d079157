// Pictures of a run: the map with the reference, the raw odometry and the estimate,
// and below it a plot of the errors (or the scan fit) over the steps.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "tools/eval/pose_log.h"
#include "tools/sim/sim_map.h"

namespace movo::eval {

struct PlotSeries {
  std::string label;
  cv::Scalar colour;           // BGR
  std::vector<double> values;  // per record, NaN = no value
};

// The map (occupied cells dark) with the paths drawn on it; `map` may be empty, then
// the paths are drawn on a blank canvas fitted to them.
cv::Mat drawTrack(const sim::SimMap& map, const std::vector<StepRecord>& steps,
                  const std::vector<sim::SimPose>& odometry, const std::string& title);
// Lines over the step numbers, axes with ticks; `limit` > 0 draws a dashed level.
cv::Mat drawPlot(const std::vector<int>& steps, const std::vector<PlotSeries>& series, int width,
                 const std::string& y_label, double limit);
// Stacks pictures vertically on a white background.
cv::Mat stack(const std::vector<cv::Mat>& parts);

}  // namespace movo::eval
