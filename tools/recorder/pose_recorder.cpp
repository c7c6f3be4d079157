/*
 * Drains five input ports into one CSV file. Activation opens the file and writes the heading,
 * each execution appends whatever has arrived, and deactivation drains once more before closing.
 * An open file_ is the shared sign that recording is on: drain() does nothing without it, and
 * closeFile() may be called any number of times.
 */
#include "tools/recorder/pose_recorder.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

namespace movo::recorder {

// Each port is bound to its value member, which read() fills, so a row must be written before the
// next read() on that port. "EstimatedPose" and "estimatedPose" are two different ports whose
// names differ only in case.
PoseRecorder::PoseRecorder(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      estimated_in_("EstimatedPose", estimated_value_),
      pair_in_("PosePair", pair_value_),
      truth_in_("GroundTruth", truth_value_),
      world_in_("estimatedPose", world_value_),
      quality_in_("LocalizationQuality", quality_value_) {}

PoseRecorder::~PoseRecorder() { closeFile(); }

RTC::ReturnCode_t PoseRecorder::onInitialize() {
  addInPort("EstimatedPose", estimated_in_);
  addInPort("PosePair", pair_in_);
  addInPort("GroundTruth", truth_in_);
  addInPort("estimatedPose", world_in_);
  addInPort("LocalizationQuality", quality_in_);
  bindParameter("output_file", output_file_, "poses.csv");
  return RTC::RTC_OK;
}

RTC::ReturnCode_t PoseRecorder::onActivated(RTC::UniqueId) {
  // Closes a file still open from an earlier activation, which would otherwise leak when file_ is
  // reassigned. Mode "w" empties an existing file, so reactivating under the same name replaces
  // the earlier recording.
  closeFile();
  file_ = std::fopen(output_file_.c_str(), "w");
  if (file_ == nullptr) {
    std::cerr << "cannot write " << output_file_ << ": " << std::strerror(errno) << std::endl;
    return RTC::RTC_ERROR;
  }
  std::fputs("port,sec,nsec,x,y,heading,odo_x,odo_y,odo_heading\n", file_);
  // Flushed now so that a reader following the file sees the heading before the first sample.
  std::fflush(file_);
  rows_ = 0;
  std::cerr << "Recording poses to " << output_file_ << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t PoseRecorder::onDeactivated(RTC::UniqueId) {
  // Samples that arrived since the last execution are still written; this has to happen before the
  // file is closed.
  drain();
  closeFile();
  std::cerr << "Recorded " << rows_ << " rows to " << output_file_ << std::endl;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t PoseRecorder::onFinalize() {
  closeFile();
  return RTC::RTC_OK;
}

RTC::ReturnCode_t PoseRecorder::onExecute(RTC::UniqueId) {
  drain();
  return RTC::RTC_OK;
}

void PoseRecorder::drain() {
  if (file_ == nullptr) return;
  bool wrote = false;
  // Ground truth first, so a reader following the file finds the truth of a frame
  // before (or with) its estimate.
  // One row per timed pose sample on `port`; the odometry columns stay empty.
  const auto poseRows = [&](auto& in, const auto& s, const char* port) {
    // Reads until the port has nothing new, so several samples that arrived between two executions
    // each get a row.
    while (in.read()) {
      std::fprintf(file_, "%s,%u,%u,%.9g,%.9g,%.9g,,,\n", port, static_cast<unsigned>(s.tm.sec),
                   static_cast<unsigned>(s.tm.nsec), s.data.position.x, s.data.position.y,
                   s.data.heading);
      ++rows_;
      wrote = true;
    }
  };
  poseRows(truth_in_, truth_value_, "GroundTruth");
  poseRows(estimated_in_, estimated_value_, "EstimatedPose");
  poseRows(world_in_, world_value_, "estimatedPose");
  while (quality_in_.read()) {
    const auto& q = quality_value_;
    // A number the record lacks becomes an empty field, which keeps the column count at nine. A
    // record holding just 0.8 ends in "0.8,,,,,".
    const auto field = [&q](CORBA::ULong i) {
      char text[32] = "";
      if (q.data.length() > i) std::snprintf(text, sizeof text, "%.9g", q.data[i]);
      return std::string(text);
    };
    std::fprintf(file_, "LocalizationQuality,%u,%u,%s,%s,%s,,,\n", static_cast<unsigned>(q.tm.sec),
                 static_cast<unsigned>(q.tm.nsec), field(0).c_str(), field(5).c_str(),
                 field(6).c_str());
    ++rows_;
    wrote = true;
  }
  while (pair_in_.read()) {
    const auto& s = pair_value_;
    std::fprintf(file_, "PosePair,%u,%u,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n",
                 static_cast<unsigned>(s.tm.sec), static_cast<unsigned>(s.tm.nsec),
                 s.estdata.position.x, s.estdata.position.y, s.estdata.heading,
                 s.ododata.position.x, s.ododata.position.y, s.ododata.heading);
    ++rows_;
    wrote = true;
  }
  // One flush covers all rows of this call, and a call without new samples does not touch the
  // file.
  if (wrote) std::fflush(file_);
}

void PoseRecorder::closeFile() {
  if (file_ != nullptr) {
    std::fclose(file_);
    // The null pointer keeps a later call, such as the destructor's after onFinalize(), from
    // closing the file twice.
    file_ = nullptr;
  }
}

}  // namespace movo::recorder
