// PoseRecorder: writes every sample arriving on "EstimatedPose" (Tesk::TimedPose2D),
// "PosePair" (Movo::TimedEstimatedPose2D) and "GroundTruth" (Tesk::TimedPose2D,
// when a simulator is connected) and "estimatedPose" (RTC::TimedPose2D, the localizer's
// estimate in the map's world frame) to one CSV file, one row per sample, flushed at once
// so that others can follow the file while it grows. Columns:
//   port,sec,nsec,x,y,heading,odo_x,odo_y,odo_heading
// x, y, heading: the pose of the sample (the estimate for "PosePair"), metres and
// radians; odo_*: the odometry pose of a "PosePair" sample, empty otherwise.
// "LocalizationQuality" (RTC::TimedDoubleSeq, the localizer's quality record) gives
// rows "LocalizationQuality,sec,nsec,quality,state,jumps,,,": the record's first,
// sixth and seventh number (empty when it has fewer), stamped as the record is.
#pragma once

#include <cstdio>
#include <string>

#include "BasicDataType.hh"
#include "ExtendedDataTypes.hh"
#include "Movo.hh"
#include "Tesk2.hh"
// The interface types come before the framework headers (codec lookup).
#include "rtm/rtm.h"

namespace movo::recorder {

class PoseRecorder : public RTC::DataFlowComponentBase {
 public:
  explicit PoseRecorder(RTC::Manager* manager);
  ~PoseRecorder() override;

  RTC::ReturnCode_t onInitialize() override;
  RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onDeactivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onFinalize() override;

 private:
  void drain();
  void closeFile();

  Tesk::TimedPose2D estimated_value_;
  Movo::TimedEstimatedPose2D pair_value_;
  Tesk::TimedPose2D truth_value_;
  RTC::InPort<Tesk::TimedPose2D> estimated_in_;
  RTC::InPort<Movo::TimedEstimatedPose2D> pair_in_;
  RTC::InPort<Tesk::TimedPose2D> truth_in_;
  RTC::TimedPose2D world_value_;
  RTC::InPort<RTC::TimedPose2D> world_in_;
  RTC::TimedDoubleSeq quality_value_;
  RTC::InPort<RTC::TimedDoubleSeq> quality_in_;

  std::string output_file_;
  std::FILE* file_ = nullptr;
  long rows_ = 0;
};

}  // namespace movo::recorder
