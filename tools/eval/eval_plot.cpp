/*
 * Renders the evaluation pictures with OpenCV into 8-bit BGR canvases. drawTrack turns world
 * metres into map cells and then into pixels, with y flipped, and lays the paths over the map;
 * drawPlot scales steps and values into a framed area of fixed height; stack pastes finished
 * pictures under each other. Each of the three returns a fresh canvas, and they share nothing but
 * constants and the text helper.
 */
#include "tools/eval/eval_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <opencv2/imgproc.hpp>

namespace movo::eval {

namespace {

const cv::Scalar kReference(40, 160, 40);
const cv::Scalar kOdometry(200, 140, 60);
const cv::Scalar kEstimate(40, 40, 220);
const cv::Scalar kInk(30, 30, 30);

void text(cv::Mat& canvas, const std::string& s, cv::Point at, double scale,
          const cv::Scalar& colour) {
  cv::putText(canvas, s, at, cv::FONT_HERSHEY_SIMPLEX, scale, colour, 1, cv::LINE_AA);
}

}  // namespace

cv::Mat drawTrack(const sim::SimMap& map, const std::vector<StepRecord>& steps,
                  const std::vector<sim::SimPose>& odometry, const std::string& title) {
  // World extent to draw: the map, or the paths themselves.
  double cell = map.empty() ? 0.1 : map.cellSize();
  int width_cells = map.width(), height_cells = map.height();
  double x0 = 0.0, y0 = 0.0;  // world position of cell (0, 0)
  if (map.empty()) {
    // The huge start values give way to the first pose seen. With nothing to draw they would lead
    // to a meaningless canvas size, hence the fallback to a 1 m square below.
    double min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
    auto extend = [&](const sim::SimPose& p) {
      min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
      min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
    };
    for (const auto& s : steps) {
      extend(s.estimate);
      if (s.reference) extend(*s.reference);
    }
    for (const auto& p : odometry) extend(p);
    if (steps.empty()) min_x = min_y = 0, max_x = max_y = 1;
    x0 = min_x - 1.0, y0 = min_y - 1.0;
    // The 2.0 covers the 1 m margin on both sides and the + 1 makes up for the fraction cut off: x
    // from 0 to 3 gives 5.0 / 0.1 + 1 = 51 cells.
    width_cells = static_cast<int>((max_x - min_x + 2.0) / cell) + 1;
    height_cells = static_cast<int>((max_y - min_y + 2.0) / cell) + 1;
  }
  const int longest = std::max(1, std::max(width_cells, height_cells));
  // Whole pixels per cell keep the cells equal in size. The longer side aims at 1000 pixels at
  // most: 400 cells get scale 2, while 1500 cells get the minimum of 1 and exceed it.
  const int scale = std::max(1, 1000 / longest);
  const int header = 40;
  cv::Mat canvas(height_cells * scale + header, width_cells * scale, CV_8UC3,
                 cv::Scalar(255, 255, 255));
  if (!map.empty()) {
    cv::Mat shown;
    cv::Mat inverted = 255 - map.image();  // occupied dark, free light
    // Keep some contrast for free space so the paths stand out.
    inverted.convertTo(inverted, CV_8U, 0.75, 255 * 0.25);
    cv::resize(inverted, shown, cv::Size(), scale, scale, cv::INTER_NEAREST);
    cv::Mat colour;
    cv::cvtColor(shown, colour, cv::COLOR_GRAY2BGR);
    colour.copyTo(canvas(cv::Rect(0, header, colour.cols, colour.rows)));
  }
  // World y grows upwards but image rows grow downwards, so the row is counted from height_cells.
  // The half cell puts a pose at the centre of its block: with scale 10, 50 rows, 0.1 m cells and
  // x0 = y0 = 0, the pose (1, 2) is cell (10, 20) and lands on column 105, row 40 + 295 = 335.
  auto pixel = [&](const sim::SimPose& p) {
    const double cx = (p.x - x0) / cell, cy = (p.y - y0) / cell;
    return cv::Point(static_cast<int>(std::lround((cx + 0.5) * scale)),
                     header + static_cast<int>(std::lround((height_cells - 0.5 - cy) * scale)));
  };
  auto polyline = [&](const std::vector<sim::SimPose>& path, const cv::Scalar& colour,
                      int thickness) {
    for (size_t i = 1; i < path.size(); ++i)
      cv::line(canvas, pixel(path[i - 1]), pixel(path[i]), colour, thickness, cv::LINE_AA);
  };
  std::vector<sim::SimPose> reference, estimate;
  for (const auto& s : steps) {
    if (s.reference) reference.push_back(*s.reference);
    estimate.push_back(s.estimate);
  }
  // The thick reference goes first so that the thin lines stay visible where they run over it.
  polyline(reference, kReference, 3);
  polyline(odometry, kOdometry, 1);
  polyline(estimate, kEstimate, 1);
  if (!estimate.empty()) {
    cv::circle(canvas, pixel(estimate.front()), 5, kEstimate, 1, cv::LINE_AA);
    const auto& last = estimate.back();
    const cv::Point tip =
        pixel({last.x + 0.6 * std::cos(last.heading), last.y + 0.6 * std::sin(last.heading), 0});
    cv::arrowedLine(canvas, pixel(last), tip, kEstimate, 2, cv::LINE_AA, 0, 0.3);
  }
  if (!reference.empty())
    cv::circle(canvas, pixel(reference.front()), 6, kReference, 2, cv::LINE_AA);
  text(canvas, title, cv::Point(8, 16), 0.5, kInk);
  int x = 8;
  for (const auto& [label, colour] : std::vector<std::pair<std::string, cv::Scalar>>{
           {"reference", kReference}, {"raw odometry", kOdometry}, {"estimate", kEstimate}}) {
    if (label == "reference" && reference.empty()) continue;
    cv::line(canvas, cv::Point(x, 30), cv::Point(x + 24, 30), colour, 2, cv::LINE_AA);
    text(canvas, label, cv::Point(x + 30, 35), 0.45, kInk);
    x += 40 + 9 * static_cast<int>(label.size());
  }
  return canvas;
}

cv::Mat drawPlot(const std::vector<int>& steps, const std::vector<PlotSeries>& series, int width,
                 const std::string& y_label, double limit) {
  const int height = 260, left = 60, right = 20, top = 30, bottom = 40;
  width = std::max(width, 300);
  cv::Mat canvas(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
  const int plot_w = width - left - right, plot_h = height - top - bottom;
  // Starting at 1.2 times the limit keeps the dashed level inside the frame even if the values are
  // small: limit 0.3 gives an axis up to at least 0.36.
  double max_v = limit > 0 ? limit * 1.2 : 0.0;
  for (const auto& s : series) {
    for (double v : s.values) {
      if (std::isfinite(v)) max_v = std::max(max_v, v);
    }
  }
  // Without a limit, values that are all zero or missing would make the mapping below divide by
  // zero.
  if (!(max_v > 0)) max_v = 1.0;
  const int first = steps.empty() ? 0 : steps.front();
  // A range of at least one step avoids the same division by zero when there is a single step.
  const int last = steps.empty() ? 1 : std::max(steps.back(), first + 1);
  // With width 1000 the frame is 920 by 190 pixels: for steps 0 to 10 and max_v 1, the point (5,
  // 0.5) gives column 60 + 460 = 520 and row 30 + 190 - 95 = 125.
  auto at = [&](double step, double v) {
    return cv::Point(
        left + static_cast<int>(std::lround((step - first) / (last - first) * plot_w)),
        top + plot_h - static_cast<int>(std::lround(std::min(v, max_v) / max_v * plot_h)));
  };
  cv::rectangle(canvas, cv::Rect(left, top, plot_w, plot_h), cv::Scalar(180, 180, 180), 1);
  for (int i = 0; i <= 4; ++i) {
    const double v = max_v * i / 4;
    char label[32];
    std::snprintf(label, sizeof label, "%.2f", v);
    const cv::Point p = at(first, v);
    cv::line(canvas, p, cv::Point(left + plot_w, p.y), cv::Scalar(230, 230, 230), 1);
    text(canvas, label, cv::Point(8, p.y + 4), 0.4, kInk);
  }
  for (int i = 0; i <= 5; ++i) {
    const double step = first + (last - first) * i / 5.0;
    const cv::Point p = at(step, 0);
    text(canvas, std::to_string(static_cast<int>(std::lround(step))), cv::Point(p.x - 10, p.y + 16),
         0.4, kInk);
  }
  text(canvas, "step", cv::Point(left + plot_w / 2 - 15, height - 6), 0.45, kInk);
  text(canvas, y_label, cv::Point(8, 18), 0.45, kInk);
  if (limit > 0) {
    const int y = at(first, limit).y;
    for (int x = left; x < left + plot_w; x += 12)
      cv::line(canvas, {x, y}, {std::min(x + 6, left + plot_w), y}, kInk, 1);
  }
  int legend_x = left + 200;
  for (const auto& s : series) {
    // An x of -1 means there is no point to connect from. A NaN value resets it, so the line
    // breaks instead of bridging the gap.
    cv::Point prev(-1, -1);
    for (size_t i = 0; i < s.values.size() && i < steps.size(); ++i) {
      if (!std::isfinite(s.values[i])) {
        prev = {-1, -1};
        continue;
      }
      const cv::Point p = at(steps[i], s.values[i]);
      if (prev.x >= 0) cv::line(canvas, prev, p, s.colour, 1, cv::LINE_AA);
      prev = p;
    }
    cv::line(canvas, cv::Point(legend_x, 14), cv::Point(legend_x + 24, 14), s.colour, 2);
    text(canvas, s.label, cv::Point(legend_x + 30, 18), 0.45, kInk);
    legend_x += 60 + 9 * static_cast<int>(s.label.size());
  }
  return canvas;
}

cv::Mat stack(const std::vector<cv::Mat>& parts) {
  int width = 0, height = 0;
  for (const auto& p : parts) {
    width = std::max(width, p.cols);
    height += p.rows;
  }
  // Narrower parts sit at the left with white beside them. Parts need to be CV_8UC3 like out, and
  // the minimum of 1 gives an empty list a valid canvas.
  cv::Mat out(std::max(1, height), std::max(1, width), CV_8UC3, cv::Scalar(255, 255, 255));
  int y = 0;
  for (const auto& p : parts) {
    p.copyTo(out(cv::Rect(0, y, p.cols, p.rows)));
    y += p.rows;
  }
  return out;
}

}  // namespace movo::eval
