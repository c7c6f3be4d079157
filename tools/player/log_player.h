// LogPlayer: replays a recorded log folder (see LogReader), or a CARMEN log file named
// by "log_dir" (input/carmen_log.h: the laser's pose and scan of each laser message,
// from message "start_frame" on), onto "RobotPose",
// "RangeData", "Image" and "StereoData", lockstep or at a rate (see FrameSource).
// Frame k carries the time stamp k * frame_period seconds. Progress with the
// estimate goes to the error stream, one line per answered frame.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tools/player/log_reader.h"
#include "tools/sim/frame_source.h"

namespace movo::player {

class LogPlayer : public sim::FrameSource {
 public:
  explicit LogPlayer(RTC::Manager* manager);
  RTC::ReturnCode_t onInitialize() override;

 protected:
  bool prepare() override;
  int frameCount() const override { return frame_count_; }
  bool makeFrame(int k, sim::PortFrame& frame) override;
  void estimateReceived(int k, const Movo::TimedEstimatedPose2D& pair) override;
  void finished() override;
  double frameTime(int k) const override { return k * frame_period_; }

 private:
  std::string log_dir_;
  double frame_period_ = 0.2;
  int start_frame_ = 0;
  int max_frames_ = 0;

  std::unique_ptr<LogReader> reader_;
  std::optional<carmen::Log> carmen_;  // the CARMEN log, when log_dir names one
  int frame_count_ = 0;
  sim::SimPose last_pose_;
};

}  // namespace movo::player
