/*
 * Paces a subclass's frames out and matches returned estimates to them by time stamp. Activation
 * resets the run, checks the settings and indexes the stamps; each onExecute then takes in waiting
 * estimates first and sends at most one frame. Sending and answering share current_, the frame
 * sent last, and sent_ms_, from which lateness and age follow. After the last frame, estimates are
 * still taken in until deactivation prints the final counts.
 */
#include "tools/sim/frame_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace movo::sim {

FrameSource::FrameSource(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      pose_out_("RobotPose", pose_out_value_),
      range_out_("RangeData", range_out_value_),
      image_out_("Image", image_out_value_),
      stereo_out_("StereoData", stereo_out_value_),
      pose_pair_in_("PosePair", pose_pair_value_),
      community_range_out_("range", community_range_value_),
      community_pose_out_("odometry", community_pose_value_),
      community_estimate_in_("estimatedPose", community_estimate_value_) {}

RTC::ReturnCode_t FrameSource::onInitialize() {
  addOutPort("RobotPose", pose_out_);
  addOutPort("RangeData", range_out_);
  addOutPort("Image", image_out_);
  addOutPort("StereoData", stereo_out_);
  addInPort("PosePair", pose_pair_in_);
  addOutPort("range", community_range_out_);
  addOutPort("odometry", community_pose_out_);
  addInPort("estimatedPose", community_estimate_in_);
  bindParameter("mode", mode_, "lockstep");
  bindParameter("rate", rate_, "0");
  bindParameter("resend_ms", resend_ms_, "1000");
  bindParameter("timeout_ms", timeout_ms_, "30000");
  bindParameter("camera", camera_, "1");
  return RTC::RTC_OK;
}

// running_ stays false until every check has passed, so after a failed activation onExecute sends
// nothing and onDeactivated prints no counts.
RTC::ReturnCode_t FrameSource::onActivated(RTC::UniqueId) {
  running_ = false;
  done_ = false;
  current_ = 0;
  answered_ = 0;
  frame_of_stamp_.clear();
  answered_frames_.clear();
  sent_ms_.clear();
  sent_ = skipped_ = late_ = 0;
  write_failed_ = false;
  write_failures_ = 0;
  ages_ms_.clear();
  answered_ms_.clear();
  two_cycle_share_ = 0.0;
  reported_final_ = false;
  if (mode_ != "lockstep" && mode_ != "realtime") {
    std::cerr << "mode must be lockstep or realtime, not \"" << mode_ << "\"" << std::endl;
    return RTC::RTC_ERROR;
  }
  // Fixed for the run: the sending code tests lockstep_, so a later change of mode_ has no effect
  // before the next activation.
  lockstep_ = mode_ == "lockstep";
  if (!lockstep_ && !(rate_ >= 0.0 && rate_ <= 1000.0)) {
    std::cerr << "rate must lie in [0, 1000] frames per second (0: at the frames' own times)"
              << std::endl;
    return RTC::RTC_ERROR;
  }
  if (!prepare()) return RTC::RTC_ERROR;
  if (frameCount() <= 0) {
    std::cerr << "nothing to send: no frames" << std::endl;
    return RTC::RTC_ERROR;
  }
  while (pose_pair_in_.read()) {
  }  // estimates of an earlier run do not count
  while (community_estimate_in_.read()) {
  }
  // Uses the same stampFromSeconds conversion as sendFrame, so the integer pair an estimate
  // carries back is found exactly. Frames need distinct stamps: for equal ones the later index
  // replaces the earlier.
  for (int k = 0; k < frameCount(); ++k) {
    const RTC::Time tm = stampFromSeconds(frameTime(k));
    frame_of_stamp_[{tm.sec, tm.nsec}] = k;
  }
  std::cerr << "Sending " << frameCount() << " frames, " << (lockstep_ ? "lockstep" : "realtime")
            << ", camera " << (cameraEnabled() ? "on" : "off") << std::endl;
  running_ = true;
  first_pending_ = true;  // sent from onExecute: the activation itself stays short
  first_resends_ = 0;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t FrameSource::onDeactivated(RTC::UniqueId) {
  if (running_) {
    drainEstimates();  // answers that came after the last frame still count
    reportFrames(true);
  }
  running_ = false;
  return RTC::RTC_OK;
}

void FrameSource::reportFrames(bool final) const {
  std::vector<double> ages = ages_ms_;
  std::sort(ages.begin(), ages.end());
  // Nearest-rank quantile. With four ages, q = 0.5 gives ceil(2) - 1 = index 1 and q = 0.99 gives
  // ceil(3.96) - 1 = index 3; without ages it gives 0.
  auto quantile = [&](double q) {
    if (ages.empty()) return 0.0;
    const std::size_t i = static_cast<std::size_t>(std::ceil(q * ages.size()));
    return ages[std::min(ages.size() - 1, i == 0 ? 0 : i - 1)];
  };
  char line[400];
  std::snprintf(line, sizeof line,
                "Frame counts%s: %d frames, %d sent, %d skipped at the source, %d answered, %d "
                "answered late, %d not answered; estimate age median %.0f ms, p99 %.0f ms, max "
                "%.0f ms, at most %.2f of the time since the answer two before",
                final ? " (final)" : "", frameCount(), sent_, skipped_, answered_, late_,
                sent_ - answered_, quantile(0.5), quantile(0.99), ages.empty() ? 0.0 : ages.back(),
                two_cycle_share_);
  std::cerr << line << std::endl;
}

bool FrameSource::sendFrame(int k, bool resend) {
  PortFrame frame;
  if (!makeFrame(k, frame)) {
    std::cerr << "frame " << k << " could not be built; skipped" << std::endl;
    frame.hasLaser = false;
    frame.hasImage = frame.hasStereo = false;
  }
  // Estimates that came while the frame was being made belong to the frames before it.
  drainEstimates();
  const RTC::Time tm = stampFromSeconds(frameTime(k));
  // Once a write fails (its put timed out: the link may be cut) the frame's other
  // writes are left out, so that a cut link holds up this thread only once per try.
  bool delivered = true;
  if (cameraEnabled() && frame.hasImage && frame.hasStereo) {
    image_out_value_ = frame.image;
    image_out_value_.tm = tm;
    stereo_out_value_ = frame.stereo;
    stereo_out_value_.tm = tm;
    delivered = image_out_.write() && stereo_out_.write();
  }
  if (frame.hasLaser && delivered) {
    range_out_value_ = frame.range;
    range_out_value_.tm = tm;
    fillCommunityRange(community_range_value_, range_out_value_, laser_geometry_);
    delivered = range_out_.write() && community_range_out_.write();
  }
  pose_out_value_ = frame.pose;
  pose_out_value_.tm = tm;
  // Called ahead of the pose write and whatever delivered says, so a subclass hears of a sent
  // frame once, even if its writes fail and it is sent again.
  if (!resend) frameSent(k, tm);
  if (delivered) {
    fillCommunityPose(community_pose_value_, pose_out_value_);
    delivered = pose_out_.write() && community_pose_out_.write();
  }
  write_failed_ = !delivered;
  if (!delivered) ++write_failures_;
  current_ = k;
  // Restarted by resends too, so the waits in onExecute count from the latest try. sent_ms_ keeps
  // the first send, so a resend does not make an estimate look younger.
  sent_at_ms_ = rtm::millisecondClock();
  if (!resend && sent_ms_.emplace(k, sent_at_ms_).second) ++sent_;
  return frame.hasLaser;
}

void FrameSource::sendWaitingOrSkip(int k) {
  if (sendFrame(k, false) || !lockstep_) return;
  // Without a scan the localizer runs no cycle for the frame: nothing to wait for.
  std::cerr << "frame " << k << " has no scan; not waiting for its estimate" << std::endl;
  // Marks the frame done without raising answered_: the next onExecute moves on, while the report
  // counts the frame as not answered.
  answered_frames_[k] = true;
}

void FrameSource::answer(const Movo::TimedEstimatedPose2D& pair) {
  const auto it = frame_of_stamp_.find({pair.tm.sec, pair.tm.nsec});
  if (it == frame_of_stamp_.end()) {
    std::cerr << "estimate with an unknown time stamp " << pair.tm.sec << "." << pair.tm.nsec
              << " ignored" << std::endl;
    return;
  }
  // A resent frame answered twice, or answered on both "PosePair" and "estimatedPose".
  if (answered_frames_[it->second]) return;
  answered_frames_[it->second] = true;
  ++answered_;
  const uint32_t now = rtm::millisecondClock();
  const auto sent = sent_ms_.find(it->second);
  if (sent != sent_ms_.end()) {
    // Unsigned subtraction gives the right age even when the millisecond clock wraps between
    // sending and answering.
    const uint32_t age = now - sent->second;
    ages_ms_.push_back(age);
    if (answered_ms_.size() >= 2) {
      // This answer is appended only further down, so size - 2 is the answer two before it. With
      // answers at 1000 and 1100 ms, a frame sent at 1050 and answered at 1200 has age 150 over
      // 200, a share of 0.75.
      const uint32_t two = now - answered_ms_[answered_ms_.size() - 2];
      if (two > 0) two_cycle_share_ = std::max(two_cycle_share_, static_cast<double>(age) / two);
    }
  }
  answered_ms_.push_back(now);
  // sendFrame moves current_ on only after its own drain, so an estimate that arrives while the
  // next frame is being built is not late.
  if (current_ > it->second) ++late_;
  estimateReceived(it->second, pair);
}

void FrameSource::drainEstimates() {
  // "PosePair" is emptied first: if both ports hold an answer to the same frame, estimateReceived
  // gets the one that carries odometry.
  while (pose_pair_in_.isNew()) {
    if (!pose_pair_in_.read()) break;
    answer(pose_pair_value_);
  }
  while (community_estimate_in_.isNew()) {
    if (!community_estimate_in_.read()) break;
    // Only the estimate: the odometry of the frame is the one that was sent.
    Movo::TimedEstimatedPose2D pair;
    pair.tm = community_estimate_value_.tm;
    pair.estdata = community_estimate_value_.data;
    pair.ododata.position.x = pair.ododata.position.y = pair.ododata.heading = 0.0;
    answer(pair);
  }
}

RTC::ReturnCode_t FrameSource::onExecute(RTC::UniqueId) {
  if (!running_) return RTC::RTC_OK;
  if (first_pending_) {
    first_pending_ = false;
    started_ms_ = rtm::millisecondClock();
    sendWaitingOrSkip(0);
    return RTC::RTC_OK;
  }
  drainEstimates();
  if (done_) return RTC::RTC_OK;
  const uint32_t now = rtm::millisecondClock();
  if (lockstep_) {
    if (answered_frames_[current_]) {
      if (current_ + 1 >= frameCount()) {
        done_ = true;
        reportFrames(false);  // before the finished line, which readers wait for
        finished();
        return RTC::RTC_OK;
      }
      sendWaitingOrSkip(current_ + 1);
      return RTC::RTC_OK;
    }
    const uint32_t waited = now - sent_at_ms_;
    if (answered_ == 0) {
      // The localizer took this frame's pose as its start without a cycle (or is
      // not active yet): offer the frame again.
      const uint32_t wait_ms = static_cast<uint32_t>(std::max(10, resend_ms_))
                               << std::min(first_resends_, 4);
      if (waited >= wait_ms) {
        sendFrame(current_, true);
        ++first_resends_;
      }
    } else if (write_failed_ && waited >= static_cast<uint32_t>(std::max(10, resend_ms_))) {
      std::cerr << "frame " << current_ << " did not reach the localizer; sending it again"
                << std::endl;
      // The resend sets write_failed_ anew: once the write succeeds, a further resend waits for
      // timeout_ms_ instead.
      sendFrame(current_, true);
    } else if (timeout_ms_ > 0 && waited >= static_cast<uint32_t>(timeout_ms_)) {
      std::cerr << "no estimate for frame " << current_ << " after " << timeout_ms_
                << " ms; sending it again" << std::endl;
      sendFrame(current_, true);
    }
    return RTC::RTC_OK;
  }
  // Realtime: frame k is due k / rate seconds after the start, or at its own time.
  const double elapsed_s = static_cast<uint32_t>(now - started_ms_) * 0.001;
  int due;
  if (rate_ > 0.0) {
    // Rounds down: at rate 10, 0.35 s gives frame 3. After the last frame, due reaches
    // frameCount() one period later, which leaves that long for its estimate before the run is
    // done.
    due = static_cast<int>(elapsed_s * rate_);
  } else {
    // The search starts at current_ and stops at the first frame not yet due, so frame times must
    // not decrease.
    due = current_;
    while (due + 1 < frameCount() && frameTime(due + 1) - frameTime(0) <= elapsed_s) ++due;
    if (due == current_ && current_ + 1 >= frameCount() &&
        elapsed_s >= frameTime(current_) - frameTime(0) + 1.0) {
      due = current_ + 1;  // one second after the last frame: done
    }
  }
  if (due > current_) {
    if (current_ + 1 >= frameCount()) {
      done_ = true;
      reportFrames(false);  // before the finished line, which readers wait for
      finished();
      return RTC::RTC_OK;
    }
    // Only the newest due frame goes out. With current_ 1 and due 4, frames 2 and 3 are skipped (4
    // - 1 - 1 = 2) and 4 is sent. The clamp means the last frame is sent however late the call
    // comes.
    const int last = std::min(due, frameCount() - 1);
    if (last > current_ + 1) {
      std::cerr << "running late: frames " << current_ + 1 << " to " << last - 1 << " skipped"
                << std::endl;
      skipped_ += last - current_ - 1;
    }
    sendFrame(last, false);
  }
  return RTC::RTC_OK;
}

}  // namespace movo::sim
