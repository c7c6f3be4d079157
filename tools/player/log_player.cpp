/*
 * Replays a recorded log as port frames, taken either from a CARMEN log file or from a folder of
 * numbered files. prepare() picks the source and sets the frame count, and it must succeed before
 * makeFrame() is called. makeFrame() then turns one log entry into pose, laser and camera data,
 * carrying the last known pose from frame to frame. The remaining callbacks report progress.
 */
#include "tools/player/log_player.h"

#include <cstdio>
#include <iostream>

namespace movo::player {

LogPlayer::LogPlayer(RTC::Manager* manager) : sim::FrameSource(manager) {}

RTC::ReturnCode_t LogPlayer::onInitialize() {
  FrameSource::onInitialize();
  bindParameter("log_dir", log_dir_, ".");
  bindParameter("frame_period", frame_period_, "0.2");
  bindParameter("start_frame", start_frame_, "0");
  // 0 means no limit: prepare() applies the value just when it is above zero.
  bindParameter("max_frames", max_frames_, "0");
  return RTC::RTC_OK;
}

bool LogPlayer::prepare() {
  // Frames at least 1 ms apart keep their time stamps distinct.
  if (!(frame_period_ >= 0.001) || start_frame_ < 0 || max_frames_ < 0) {
    std::cerr << "frame_period must be at least 0.001 s, start_frame and max_frames not negative"
              << std::endl;
    return false;
  }
  // makeFrame() chooses its source by whether carmen_ is set, so a log left from an earlier run
  // would hide a folder chosen now.
  carmen_.reset();
  if (carmen::isLogFile(log_dir_)) {
    // A CARMEN log is read whole before the replay starts.
    carmen_ = carmen::readLogAndSay(log_dir_, static_cast<std::size_t>(start_frame_), std::cerr);
    if (!carmen_) return false;
    // The steps include those before start_frame, as makeFrame() indexes from the start of the
    // log: 1000 steps from frame 100 leave 900.
    frame_count_ = static_cast<int>(carmen_->steps.size()) - start_frame_;
    if (max_frames_ > 0) frame_count_ = std::min(frame_count_, max_frames_);
    std::cerr << "Replaying " << frame_count_ << " frames of " << log_dir_ << " from frame "
              << start_frame_ << std::endl;
    last_pose_ = sim::SimPose{};
    return true;
  }
  reader_ = std::make_unique<LogReader>(log_dir_);
  const int available = reader_->countFrames();
  // A start beyond the end gives 0 instead of a negative count: 40 frames from frame 50 is 0,
  // which is refused below.
  frame_count_ = std::max(0, available - start_frame_);
  if (max_frames_ > 0) frame_count_ = std::min(frame_count_, max_frames_);
  if (frame_count_ == 0) {
    if (available == 0)
      std::cerr << reader_->problem() << std::endl;
    else
      std::cerr << "no log frames in " << log_dir_ << "/data from frame " << start_frame_
                << std::endl;
    return false;
  }
  std::cerr << "Replaying " << frame_count_ << " frames of " << log_dir_ << " from frame "
            << start_frame_ << std::endl;
  // Keeps the final pose of an earlier replay from filling in for missing poses at the start of
  // this one.
  last_pose_ = sim::SimPose{};
  return true;
}

// k counts from the start of the replay and sets the time stamp; n is the place in the log. With
// start_frame 100, k = 5 reads entry 105.
bool LogPlayer::makeFrame(int k, sim::PortFrame& frame) {
  const int n = start_frame_ + k;
  const LogFrame log = carmen_ ? frameOfCarmenStep(carmen_->steps[static_cast<std::size_t>(n)])
                               : reader_->read(n, cameraEnabled());
  const RTC::Time tm = sim::stampFromSeconds(frameTime(k));
  // A frame without a pose file repeats the last pose: the lockstep partner needs a
  // pose to answer the frame.
  if (log.pose) last_pose_ = *log.pose;
  // Until the log gives its first pose, this sends the default pose set by prepare().
  sim::fillPose(frame.pose, tm, last_pose_);
  frame.hasLaser = log.laser.has_value();
  if (log.laser) sim::fillRange(frame.range, tm, *log.laser);
  // Image and stereo data go out together or not at all; a frame with just one of them is sent
  // without either.
  if (!log.image.empty() && log.stereo) {
    sim::fillImage(frame.image, tm, log.image);
    sim::fillStereo(frame.stereo, tm, kLogStereoWidth, kLogStereoHeight, *log.stereo);
    frame.hasImage = frame.hasStereo = true;
  }
  return true;
}

void LogPlayer::estimateReceived(int k, const Movo::TimedEstimatedPose2D& pair) {
  char line[160];
  std::snprintf(line, sizeof line, "step %d of %d: estimate ( %.3f, %.3f, %.3f )", k + 1,
                frame_count_, pair.estdata.position.x, pair.estdata.position.y,
                pair.estdata.heading);
  std::cerr << line << std::endl;
}

void LogPlayer::finished() {
  std::cerr << "Replay finished: " << frame_count_ << " frames, " << framesAnswered()
            << " estimates" << std::endl;
}

}  // namespace movo::player
