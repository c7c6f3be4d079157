// The pose recorder's CSV (port,sec,nsec,x,y,heading,odo_x,odo_y,odo_heading) read
// back and joined per frame: the estimate and odometry of every "PosePair" row and the
// reference pose of the same time stamp. Frames are numbered from their time stamps:
// step = round((t - t_first) / period), period = the median gap between stamps.
#pragma once

#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/sim/sim_pose.h"

namespace movo::eval {

struct StepRecord {
  int step = 0;
  double time = 0.0;  // s, the frame's time stamp
  sim::SimPose estimate;
  sim::SimPose odometry;
  std::optional<sim::SimPose> reference;
};

struct PoseLog {
  std::vector<StepRecord> steps;                // ordered by time, one per distinct stamp
  std::map<long long, sim::SimPose> reference;  // by stamp in ns
  std::map<int, sim::SimPose> referenceByStep;  // used for steps without a stamped one
  int malformedRows = 0;
};

long long stampNs(unsigned sec, unsigned nsec);

// Reads the recorder's CSV; rows of the "GroundTruth" port become the reference, rows
// of "PosePair" the steps. A file without "PosePair" rows takes its steps from the
// "estimatedPose" rows (world frame, no odometry: the estimate stands in for it). Bad
// rows are counted, not fatal. False if the text has no header line.
bool readPoseLog(std::istream& in, PoseLog& log, std::string* error);
// A separate reference into `log`: the recorder's CSV (its "GroundTruth" rows), lines
// "time,x,y,heading" (seconds, metres, radians), or, after a header line
// "step,x,y,heading", one pose per step number.
bool readReference(std::istream& in, PoseLog& log, std::string* error);
// Attaches the reference pose of each step's stamp and numbers the steps.
void joinSteps(PoseLog& log);

struct ErrorSummary {
  int count = 0;
  double positionMean = 0.0, positionRmse = 0.0, positionMax = 0.0;  // m
  double headingMean = 0.0, headingRmse = 0.0, headingMax = 0.0;     // rad (absolute)
  double finalPosition = 0.0;
  // First step after which the position error stays below the settle limit; -1 if
  // it never does.
  int settledStep = -1;
};

double positionError(const StepRecord& s);
double headingError(const StepRecord& s);
ErrorSummary summarise(const std::vector<StepRecord>& steps, double settle_limit_m = 0.5);

// First index i with values[i] >= threshold from which on at least `share` of the
// finite values reach the threshold (a settled estimate that may still dip now and
// then); -1 if there is none. NaN values are no evidence either way.
int settledIndex(const std::vector<double>& values, double threshold, double share);

// The odometry drawn in the map frame: the first step's odometry pose is laid on the
// first step's reference (or estimate, without a reference).
std::vector<sim::SimPose> alignedOdometry(const std::vector<StepRecord>& steps);

}  // namespace movo::eval
