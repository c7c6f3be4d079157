// movo_eval: errors and pictures of a localization run from the pose recorder's CSV.
//
//   movo_eval --poses run.csv [--reference ref.csv] [--map map.png] [--cell 0.1]
//             [--log LOG_FOLDER [--log-start N]] [--out PREFIX] [--title TEXT]
//             [--settle 0.5] [--fit-tolerance 0.2] [--fit-threshold 0.7]
//
// The reference is the "GroundTruth" rows of the same CSV unless --reference names a
// file. With --log (and --map) the scan of each step is laid on the map at the
// estimate and the fraction of beams ending on a wall is reported: the measure for
// recorded logs without a reference. Writes PREFIX.png (map with reference, raw
// odometry and estimate, plus the error or scan-fit plot over the steps) and
// PREFIX_steps.csv (one row per step) and, with --map, PREFIX.html (the run to replay
// in a browser from disk); prints the summary on the standard output.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "input/map_file.h"
#include "tools/eval/eval_plot.h"
#include "tools/eval/pose_log.h"
#include "tools/eval/scan_fit.h"
#include "tools/player/log_reader.h"
#include "tools/view/replay_html.h"

using namespace movo;

namespace {

// The return value is the exit status, so callers write `return usage();`. It is 2 for --help as
// well as for bad arguments, apart from the 1 that main gives for files it cannot read or write.
int usage() {
  std::cerr
      << "usage: movo_eval --poses run.csv [--reference ref.csv] [--map map.png] [--cell 0.1]\n"
         "                 [--log LOG_FOLDER [--log-start N]] [--out PREFIX] [--title TEXT]\n"
         "                 [--settle 0.5] [--fit-tolerance 0.2] [--fit-threshold 0.7]\n";
  return 2;
}

// The whole text has to be one finite number: "0.5" passes, "0.5m" stops at the m and fails, and
// "nan" parses but is turned down by isfinite. `value` is overwritten even on failure, so callers
// must not go on with it.
bool number(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(value);
}

}  // namespace

int main(int argc, char** argv) {
  std::string poses_path, reference_path, map_path, log_dir, out_prefix, title;
  // log_start is a double only because it goes through the same numeric parser as the others; it
  // is cut to an int where the scan file name is built.
  double cell = 0.1, settle = 0.5, fit_tolerance = 0.2, fit_threshold = 0.7, log_start = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Both lambdas capture `i` by reference and move it onto the option's value, so the loop's own
    // ++i then goes to the next option. When the option is the last argument, `i` stays put and
    // the result is false.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    auto numeric = [&](double& out) { return i + 1 < argc && number(argv[++i], out); };
    bool ok = true;
    if (arg == "--poses")
      ok = value(poses_path);
    else if (arg == "--reference")
      ok = value(reference_path);
    else if (arg == "--map")
      ok = value(map_path);
    else if (arg == "--log")
      ok = value(log_dir);
    else if (arg == "--out")
      ok = value(out_prefix);
    else if (arg == "--title")
      ok = value(title);
    else if (arg == "--cell")
      ok = numeric(cell) && cell > 0;
    else if (arg == "--settle")
      ok = numeric(settle) && settle > 0;
    else if (arg == "--fit-tolerance")
      ok = numeric(fit_tolerance) && fit_tolerance > 0;
    else if (arg == "--fit-threshold")
      ok = numeric(fit_threshold);
    else if (arg == "--log-start")
      ok = numeric(log_start) && log_start >= 0;
    else if (arg == "-h" || arg == "--help")
      return usage();
    else {
      std::cerr << "unknown option " << arg << "\n";
      return usage();
    }
    // One place reports a missing value, an unreadable number and a number out of range, because
    // each branch folds its range check into `ok`.
    if (!ok) {
      std::cerr << "bad or missing value for " << arg << "\n";
      return usage();
    }
  }
  if (poses_path.empty()) return usage();
  // With --poses run.csv the prefix becomes "run", giving run.png and run_steps.csv. A path
  // without the .csv ending is kept whole, and so is one that is nothing but ".csv".
  if (out_prefix.empty()) {
    out_prefix = poses_path;
    if (out_prefix.size() > 4 && out_prefix.compare(out_prefix.size() - 4, 4, ".csv") == 0) {
      out_prefix.resize(out_prefix.size() - 4);
    }
  }
  if (title.empty()) title = poses_path;

  eval::PoseLog log;
  std::string error;
  {
    std::ifstream in(poses_path);
    if (!in) {
      std::cerr << "cannot open " << poses_path << "\n";
      return 1;
    }
    if (!eval::readPoseLog(in, log, &error)) {
      std::cerr << poses_path << ": " << error << "\n";
      return 1;
    }
  }
  // Runs after the pose log is read, so these poses join the GroundTruth rows already stored, and
  // before joinSteps, which does the lookup.
  if (!reference_path.empty()) {
    std::ifstream in(reference_path);
    if (!in || !eval::readReference(in, log, &error)) {
      std::cerr << reference_path << ": " << (in ? error : "cannot open") << "\n";
      return 1;
    }
  }
  if (log.malformedRows > 0)
    std::cerr << poses_path << ": " << log.malformedRows << " malformed rows skipped\n";
  // Gives every record its step number and, where one matches, its reference. Scan file names,
  // plots, tables and the summary below all depend on these.
  eval::joinSteps(log);
  // Steps come from PosePair rows or, when there are none, from estimatedPose rows. Stopping here
  // lets the code below take the last step without checking.
  if (log.steps.empty()) {
    std::cerr << poses_path << ": no PosePair rows\n";
    return 1;
  }

  // Without --map the map stays empty: the paths are then drawn on a blank canvas, and the scan
  // fit and the replay page are left out.
  sim::SimMap map;
  if (!map_path.empty() && !map.load(map_path, cell, &error)) {
    std::cerr << error << "\n";
    return 1;
  }

  // Scan fit per step from the log's scans.
  std::vector<double> fits(log.steps.size(), std::numeric_limits<double>::quiet_NaN());
  // `fits` runs parallel to log.steps, with NaN for a step that has no value. The table, the plot
  // and the closing figures keep to that convention.
  const bool with_fit = !log_dir.empty() && !map.empty();
  if (!log_dir.empty() && map.empty()) std::cerr << "--log needs --map; scan fit skipped\n";
  if (with_fit) {
    const eval::ScanFit fit(map, fit_tolerance);
    for (size_t i = 0; i < log.steps.size(); ++i) {
      // Step numbers count from the first record, so log_start shifts them to the log's own
      // numbering: --log-start 100 and step 5 read /data/lrf000105.txt.
      const int frame = static_cast<int>(log_start) + log.steps[i].step;
      char name[64];
      std::snprintf(name, sizeof name, "/data/lrf%06d.txt", frame);
      const auto scan = player::LogReader::readLaser(log_dir + name);
      // A scan that cannot be read leaves NaN, so the step drops out of the averages instead of
      // counting as a poor fit. A negative fit is treated the same way.
      if (!scan) continue;
      const double f = fit.fit(log.steps[i].estimate, *scan);
      if (f >= 0) fits[i] = f;
    }
  }

  const eval::ErrorSummary summary = eval::summarise(log.steps, settle);
  // Holds one pose per step in the same order, which is why the table can index it with the steps'
  // own `i`.
  const std::vector<sim::SimPose> odometry = eval::alignedOdometry(log.steps);

  // Per-step table.
  const std::string steps_path = out_prefix + "_steps.csv";
  {
    // Each row has 14 columns: eight that are written for every step, five for the reference and
    // its errors, and the scan fit last.
    std::ofstream out(steps_path);
    out << "step,time,est_x,est_y,est_heading,odo_x,odo_y,odo_heading,ref_x,ref_y,ref_heading,"
           "position_error,heading_error,scan_fit\n";
    char row[512];
    for (size_t i = 0; i < log.steps.size(); ++i) {
      const auto& s = log.steps[i];
      std::snprintf(row, sizeof row, "%d,%.3f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,", s.step, s.time,
                    s.estimate.x, s.estimate.y, s.estimate.heading, odometry[i].x, odometry[i].y,
                    odometry[i].heading);
      out << row;
      if (s.reference) {
        std::snprintf(row, sizeof row, "%.4f,%.4f,%.4f,%.4f,%.4f,", s.reference->x, s.reference->y,
                      s.reference->heading, eval::positionError(s), eval::headingError(s));
        out << row;
      } else {
        // Five empty fields stand for the missing reference and errors, so scan_fit stays in the
        // last column.
        out << ",,,,,";
      }
      if (std::isfinite(fits[i])) out << fits[i];
      out << "\n";
    }
  }

  // Picture.
  std::vector<int> step_numbers;
  for (const auto& s : log.steps) step_numbers.push_back(s.step);
  // The track picture comes first because its width sets the width of the plots stacked below it.
  std::vector<cv::Mat> parts{eval::drawTrack(map, log.steps, odometry, title)};
  const int width = parts[0].cols;
  if (summary.count > 0) {
    eval::PlotSeries position{"position error (m)", cv::Scalar(40, 40, 220), {}};
    eval::PlotSeries heading{"heading error (rad)", cv::Scalar(200, 120, 40), {}};
    for (const auto& s : log.steps) {
      // The error functions return 0 for a step without a reference, which would look like a
      // perfect estimate on the plot. NaN marks it as having no value.
      const double nan = std::numeric_limits<double>::quiet_NaN();
      position.values.push_back(s.reference ? eval::positionError(s) : nan);
      heading.values.push_back(s.reference ? eval::headingError(s) : nan);
    }
    parts.push_back(eval::drawPlot(step_numbers, {position, heading}, width, "error", 0.3));
  }
  if (with_fit) {
    eval::PlotSeries fit_series{"scan fit (fraction of beams on a wall)", cv::Scalar(40, 140, 40),
                                fits};
    // The dashed level is the same threshold that decides the settled step printed at the end; at
    // zero or below no level is drawn.
    parts.push_back(eval::drawPlot(step_numbers, {fit_series}, width, "fit", fit_threshold));
  }
  const std::string picture_path = out_prefix + ".png";
  // PNG is lossless, so the highest compression level costs time but no detail. The per-step table
  // is already on disk if this fails.
  if (!cv::imwrite(picture_path, eval::stack(parts), {cv::IMWRITE_PNG_COMPRESSION, 9})) {
    std::cerr << "cannot write " << picture_path << "\n";
    return 1;
  }

  // The replay page: the map, the estimate per step, the reference and the error.
  std::string replay_path;
  if (!map.empty()) {
    // The cells are stored row by row, with grey 0 to 255 scaled to 0 to 1. In a map 100 rows
    // high, row 0 is read from image row 99. Width is widened to size_t before multiplying, so a
    // large map does not overflow an int.
    std::vector<float> cells(static_cast<std::size_t>(map.width()) * map.height());
    for (int row = 0; row < map.height(); ++row) {
      // Bottom row first; the image's row 0 is the top.
      const unsigned char* grey = map.image().ptr<unsigned char>(map.height() - 1 - row);
      for (int c = 0; c < map.width(); ++c)
        cells[static_cast<std::size_t>(row) * map.width() + c] = grey[c] / 255.0f;
    }
    std::optional<view::MapPicture> picture =
        view::mapPicture(static_cast<unsigned>(map.width()), static_cast<unsigned>(map.height()),
                         map.cellSize(), cells);
    view::ReplayRun run;
    run.title = title.empty() ? "localization run" : title;
    for (const auto& s : log.steps) {
      view::ReplayStep r;
      r.step = s.step;
      r.x = s.estimate.x;
      r.y = s.estimate.y;
      r.heading = s.estimate.heading;
      if (s.reference)
        r.reference = std::array<double, 3>{s.reference->x, s.reference->y, s.reference->heading};
      run.steps.push_back(std::move(r));
    }
    replay_path = out_prefix + ".html";
    // Moving the contents out leaves the optional itself engaged, so the next test still tells
    // whether a picture was made.
    if (picture) run.map = std::move(*picture);
    if (!picture || !view::writeReplayHtml(replay_path, run, &error)) {
      std::cerr << "cannot write the replay " << replay_path << " " << error << "\n";
      return 1;
    }
  }

  std::printf("steps: %zu\n", log.steps.size());
  if (summary.count > 0) {
    std::printf("position error mean: %.3f m\n", summary.positionMean);
    std::printf("position error RMSE: %.3f m\n", summary.positionRmse);
    std::printf("position error max: %.3f m\n", summary.positionMax);
    std::printf("position error final: %.3f m\n", summary.finalPosition);
    std::printf("heading error mean: %.3f rad\n", summary.headingMean);
    std::printf("heading error RMSE: %.3f rad\n", summary.headingRmse);
    std::printf("heading error max: %.3f rad\n", summary.headingMax);
    // The step is -1 when the error at the last step is still at or above the limit.
    std::printf("settled below %.2f m from step: %d\n", settle, summary.settledStep);
  } else {
    std::printf("no reference poses: errors not computed\n");
  }
  if (with_fit) {
    // settledIndex gives a position in `fits`, which differs from the step number once frames are
    // missing, so it is translated through the record. The -1 for "never settled" passes through
    // unchanged.
    const int settled_index = eval::settledIndex(fits, fit_threshold, 0.8);
    const int settled = settled_index < 0 ? -1 : log.steps[settled_index].step;
    double tail_sum = 0;
    int tail_count = 0;
    // With 5 steps the second half is indices 2, 3 and 4. Steps without a fit are skipped, and if
    // none has one the mean is printed as 0.
    for (size_t i = fits.size() / 2; i < fits.size(); ++i) {
      if (std::isfinite(fits[i])) tail_sum += fits[i], ++tail_count;
    }
    std::printf("scan fit mean over the second half: %.3f\n",
                tail_count ? tail_sum / tail_count : 0.0);
    std::printf("scan fit settled (>= %.2f from then on in 80 %% of the steps) at step: %d\n",
                fit_threshold, settled);
  }
  // A map.yaml's world frame: the estimates above are in the map frame (its grid's
  // bottom-left corner); the last one is also given where the YAML puts it.
  if (isYamlMapPath(map_path)) {
    std::string why;
    // The YAML file is read again here to get its world frame. A failure only drops this one extra
    // line: the pictures and tables are already written, and the exit status stays 0.
    const std::optional<LoadedMap> file = loadMapFile(map_path, cell, cell, &why);
    if (file) {
      const sim::SimPose& last = log.steps.back().estimate;
      const PlanarPose world = file->frame.toWorld(PlanarPose{last.x, last.y, last.heading});
      std::printf("estimate at the end, world frame of the map.yaml: %.4f %.4f %.4f\n", world.x,
                  world.y, world.heading);
    }
  }
  std::printf("picture: %s\n", picture_path.c_str());
  std::printf("per-step table: %s\n", steps_path.c_str());
  if (!replay_path.empty()) std::printf("replay: %s\n", replay_path.c_str());
  return 0;
}
