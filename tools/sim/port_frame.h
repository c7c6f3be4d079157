// One frame of sensor data in the port types the localizer reads: odometry on
// "RobotPose", a scan on "RangeData", and optionally a camera image on "Image" with its
// stereo grid on "StereoData". Shared by the simulated robot and the log player.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "ExtendedDataTypes.hh"
#include "InterfaceDataTypes.hh"
#include "LaserRangeSensorData.hh"
#include "StereoCameraService.hh"
#include "Tesk2.hh"
#include "tools/sim/camera_model.h"
#include "tools/sim/laser_model.h"
#include "tools/sim/sim_pose.h"

namespace movo::sim {

struct PortFrame {
  Tesk::TimedPose2D pose;
  SensorRTC::LaserRangeSensor::idl::TimedMeasuredData range;
  bool hasLaser = true;
  bool hasImage = false;
  Vantra::TimedImageData image;
  bool hasStereo = false;
  Vantra::TimedStereoData stereo;
};

// Seconds since the start of a run as a port time stamp.
RTC::Time stampFromSeconds(double seconds);
double secondsFromStamp(const RTC::Time& tm);
bool sameStamp(const RTC::Time& a, const RTC::Time& b);

void fillPose(Tesk::TimedPose2D& out, const RTC::Time& tm, const SimPose& pose_m);
void fillRange(SensorRTC::LaserRangeSensor::idl::TimedMeasuredData& out, const RTC::Time& tm,
               const LaserReading& reading);
// The same scan and pose as the OpenRTM mobile-robot components send them ("range",
// RTC::RangeData: metres and radians, 0 straight ahead; "odometry", RTC::TimedPose2D).
// Beam i at minAngle + i * angularRes; a range of 0 (no return) stays 0. The laser's pose
// on the robot goes into geometry (metres, yaw in radians), the limits into config
// (0: not known).
struct LaserGeometry {
  double x = 0.0, y = 0.0, yaw = 0.0;     // m, m, rad
  double minRange = 0.0, maxRange = 0.0;  // m
};
void fillCommunityRange(RTC::RangeData& out,
                        const SensorRTC::LaserRangeSensor::idl::TimedMeasuredData& range,
                        const LaserGeometry& geometry);
void fillCommunityPose(RTC::TimedPose2D& out, const Tesk::TimedPose2D& pose);

// 8-bit images of 1 or 3 channels; rows are sent padded to 4 bytes, as the receiver
// lays them out.
void fillImage(Vantra::TimedImageData& out, const RTC::Time& tm, const cv::Mat& image);
// width * height points, row after row. A missing point is sent as (0.001, -0.001,
// -0.001) m, which the localizer turns into its own "no point" marker (-1, -1, -1) mm.
void fillStereo(Vantra::TimedStereoData& out, const RTC::Time& tm, int width, int height,
                const std::vector<StereoPoint>& points);

}  // namespace movo::sim
