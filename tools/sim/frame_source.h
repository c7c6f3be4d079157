// Base of the components that feed the localizer with frames (the simulated robot and
// the log player). It owns the four sensor out-ports and the "PosePair" in-port, the
// same scan and odometry as the OpenRTM mobile-robot components send them ("range",
// RTC::RangeData; "odometry", RTC::TimedPose2D) with the in-port "estimatedPose"
// (RTC::TimedPose2D) that answers a frame as "PosePair" does, and decides when each
// frame goes out:
//
// - lockstep: frame k + 1 is sent only once the estimate of frame k came back on
//   "PosePair", recognised by the time stamp it carries. The localizer takes the
//   first pose of its activation as its starting odometry without running a cycle,
//   so until the first estimate arrives the current frame is sent again, first after
//   `resend_ms` and then after twice the wait before (up to 16 x `resend_ms`): a
//   localizer still busy with its first cycle gets the frame again only late, as a
//   second cycle on the same frame would put its filter one cycle ahead of a run
//   without the delay. After the first estimate a frame is sent again only after
//   `timeout_ms` without an answer (lost data), or after `resend_ms` when its own
//   write failed (a put that timed out on a cut link: the frame never arrived). A
//   frame without a scan gets no cycle and is not waited for.
// - realtime: frames go out at `rate` frames per second (0: each at its own time
//   stamp, i.e. at the pace they were recorded or simulated) whatever comes back;
//   frames that are already overdue are skipped.
//
// Counts: every frame is sent or skipped at the source (realtime only: overdue when
// its turn came); a sent frame is answered (its estimate came back) or not (the
// localizer took a newer sample instead, or never answered). An answer is late when
// a newer frame had been sent before it came. The estimate's age is the wall-clock
// time from sending a frame to receiving its estimate. A line with the counts and the
// ages (median, 99th percentile, max) goes to the error stream when the last frame is
// done and again, final, at deactivation ("Frame counts (final): ..."). It also gives
// the largest share of an answer's age in the time since the answer two before: a
// localizer that takes the newest frame at the start of each cycle answers every frame
// it takes within the cycle in progress when the frame came and its own, so the share
// stays below 1 (a localizer falling behind, working through older frames, exceeds it).
//
// Within a frame the image and stereo grid are written first, then the scan, then
// the odometry pose: the localizer runs its cycle when pose and scan are both new,
// so by then the camera data of the same frame is already in its ports.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The interface types come before the framework headers: the payload codec's
// templates find the types' Any operators only if they are declared first.
#include "Movo.hh"
#include "tools/sim/port_frame.h"
// (keep this order)
#include "rtm/rtm.h"

namespace movo::sim {

class FrameSource : public RTC::DataFlowComponentBase {
 public:
  explicit FrameSource(RTC::Manager* manager);

  RTC::ReturnCode_t onInitialize() override;
  RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onDeactivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;

 protected:
  // Builds the source from the bound configuration; false (after a message) stops the
  // activation.
  virtual bool prepare() = 0;
  virtual int frameCount() const = 0;
  // Fills frame k (0 <= k < frameCount()); the stamps are set by the caller after.
  virtual bool makeFrame(int k, PortFrame& frame) = 0;
  // Called after frame k went out (first send only), e.g. to publish ground truth.
  virtual void frameSent(int k, const RTC::Time& stamp) {}
  // The estimate that belongs to frame k arrived.
  virtual void estimateReceived(int k, const Movo::TimedEstimatedPose2D& pair) {}
  // Every frame was answered (lockstep) or sent (realtime).
  virtual void finished() {}
  // Simulated or recorded time of frame k in seconds since the start.
  virtual double frameTime(int k) const = 0;

  bool cameraEnabled() const { return camera_ != 0; }
  // What "range" says of the laser: its pose on the robot and its range limits.
  void setLaserGeometry(const LaserGeometry& geometry) { laser_geometry_ = geometry; }
  int framesAnswered() const { return answered_; }
  int framesSent() const { return sent_; }

 private:
  // Writes frame k; false if it has no scan (the localizer will not answer it).
  bool sendFrame(int k, bool resend);
  // Lockstep: sends frame k and, if it cannot be answered, marks it done.
  void sendWaitingOrSkip(int k);
  void drainEstimates();
  // The counts and ages line (see above); `final` after the last estimates were taken.
  void reportFrames(bool final) const;

  Tesk::TimedPose2D pose_out_value_;
  SensorRTC::LaserRangeSensor::idl::TimedMeasuredData range_out_value_;
  Vantra::TimedImageData image_out_value_;
  Vantra::TimedStereoData stereo_out_value_;
  Movo::TimedEstimatedPose2D pose_pair_value_;
  RTC::OutPort<Tesk::TimedPose2D> pose_out_;
  RTC::OutPort<SensorRTC::LaserRangeSensor::idl::TimedMeasuredData> range_out_;
  RTC::OutPort<Vantra::TimedImageData> image_out_;
  RTC::OutPort<Vantra::TimedStereoData> stereo_out_;
  RTC::InPort<Movo::TimedEstimatedPose2D> pose_pair_in_;
  RTC::RangeData community_range_value_;
  RTC::TimedPose2D community_pose_value_;
  RTC::TimedPose2D community_estimate_value_;
  RTC::OutPort<RTC::RangeData> community_range_out_;
  RTC::OutPort<RTC::TimedPose2D> community_pose_out_;
  RTC::InPort<RTC::TimedPose2D> community_estimate_in_;
  LaserGeometry laser_geometry_;
  // An answer on "PosePair" or "estimatedPose" to frame k.
  void answer(const Movo::TimedEstimatedPose2D& pair);

  // Configuration.
  std::string mode_;   // "lockstep" or "realtime"
  double rate_ = 0.0;  // frames per second in realtime mode; 0: at the frames' own times
  int resend_ms_ = 1000;
  int timeout_ms_ = 30000;
  int camera_ = 1;

  bool running_ = false;
  bool lockstep_ = true;
  bool done_ = false;
  bool first_pending_ = false;
  bool write_failed_ = false;  // a write of the frame sent last did not reach every peer
  int write_failures_ = 0;     // sends of frames whose write failed
  int first_resends_ = 0;      // times the current frame was sent again before any estimate
  int current_ = 0;            // frame sent last (lockstep: waiting for its estimate)
  int answered_ = 0;           // frames whose estimate came back
  uint32_t sent_at_ms_ = 0;
  uint32_t started_ms_ = 0;
  std::map<std::pair<uint32_t, uint32_t>, int> frame_of_stamp_;
  std::map<int, bool> answered_frames_;
  std::map<int, uint32_t> sent_ms_;    // first send of each frame (millisecond clock)
  int sent_ = 0;                       // frames sent (first sends)
  int skipped_ = 0;                    // frames skipped at the source (overdue)
  int late_ = 0;                       // answers that came after a newer frame was sent
  std::vector<double> ages_ms_;        // per answer: frame sent to estimate received
  std::vector<uint32_t> answered_ms_;  // when each answer came, in order
  double two_cycle_share_ = 0.0;       // largest age over the time of the last two answers
  bool reported_final_ = false;
};

}  // namespace movo::sim
