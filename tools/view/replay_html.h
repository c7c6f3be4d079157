// The HTML replay of a run: one self-contained file (the view's page with the run's
// data and the map picture built in) that opens from disk without a server and shows
// the map, the estimated path, the reference when there is one, the position error
// over the run, and a slider through the steps with the estimate (and the particles,
// when recorded) at each step.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tools/view/view_frame.h"

namespace movo::view {

struct ReplayStep {
  int step = 0;
  double x = 0.0, y = 0.0, heading = 0.0;  // estimate, map frame, m and rad
  std::optional<std::array<double, 3>> reference;
  double cycleMs = -1.0;         // engine time of the step; negative: not known
  std::vector<float> particles;  // x, y, heading, weight per particle; may be empty
};

struct ReplayRun {
  std::string title;
  MapPicture map;
  std::vector<ReplayStep> steps;
};

// Most particles recorded per step (an even subsample of larger sets), which keeps
// the file of a long run within some tens of megabytes.
constexpr int kReplayParticlesMax = 300;

// The whole page. Text from the run (the title) is escaped for the page.
std::string replayHtml(const ReplayRun& run);
// replayHtml written to path; false (and *error says why) when it cannot be written.
bool writeReplayHtml(const std::string& path, const ReplayRun& run, std::string* error);

// "index x y heading" lines ('#' starts a comment): the reference pose per step, as
// the data sets' reference files hold them. Lines that do not read are counted in
// *bad and skipped. Nothing when the file cannot be opened.
std::optional<std::vector<std::optional<std::array<double, 3>>>> readStepReference(
    const std::string& path, int* bad);

}  // namespace movo::view
