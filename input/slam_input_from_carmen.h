// Log replay into the engine's input buffer from a CARMEN log (input/carmen_log.h):
// one laser step per loadNext, the laser's pose as the odometry pose (as the recorded
// log format holds it) and the scan in the engine's convention. Behaves as the replay of
// a recorded log folder holding the same steps: the first step is loaded at once.
#pragma once

#include <cstddef>

#include "input/carmen_log.h"
#include "input/slam_input.h"

class SLAMinputFromCarmen : public SLAMinput {
 public:
  // Replays log.steps from firstStep on; the log must outlive the replay.
  SLAMinputFromCarmen(const carmen::Log& log, std::size_t firstStep);

  // Loads the next step; false (and nothing new) after the last one.
  bool loadNext();
  // Number of the next step to load, counted from firstStep.
  int currentFrameIndex() const { return static_cast<int>(next_ - first_); }
  // Steps from firstStep to the end.
  int stepCount() const;

 private:
  const carmen::Log& log_;
  std::size_t first_;
  std::size_t next_;
};

// The scan of a step in the engine's convention: degrees with 0 ahead, millimetres,
// -1 for a range outside the replays' limits.
LaserScan engineScan(const carmen::LaserStep& step);
