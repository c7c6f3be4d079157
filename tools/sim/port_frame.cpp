/*
 * Converts poses, scans, images and stereo points into the message structs sent over the ports.
 * The fill functions write into a struct the caller owns and set the length of each sequence they
 * fill before its elements, so a struct can be reused from frame to frame. The community pose and
 * scan are derived from messages that fillPose() and fillRange() have already filled, so those
 * must run first and both forms then carry the same stamp. No state is kept between calls.
 */
#include "tools/sim/port_frame.h"

#include <cmath>
#include <cstring>

namespace movo::sim {

// Negative, zero and NaN inputs all give the stamp 0, because the negated comparison also catches
// NaN.
RTC::Time stampFromSeconds(double seconds) {
  RTC::Time tm;
  if (!(seconds > 0.0)) seconds = 0.0;
  const double whole = std::floor(seconds);
  long long nsec = std::llround((seconds - whole) * 1e9);
  long long sec = static_cast<long long>(whole);
  // Rounding can fill a whole second: 1.9999999999 s leaves 999999999.9 ns, which rounds to
  // 1000000000 and must carry to give sec 2, nsec 0.
  if (nsec >= 1000000000LL) {
    nsec -= 1000000000LL;
    ++sec;
  }
  tm.sec = static_cast<CORBA::ULong>(sec);
  tm.nsec = static_cast<CORBA::ULong>(nsec);
  return tm;
}

double secondsFromStamp(const RTC::Time& tm) { return tm.sec + tm.nsec * 1e-9; }

// Compares the integer fields exactly; going through secondsFromStamp() could merge nearby stamps
// once the seconds are large.
bool sameStamp(const RTC::Time& a, const RTC::Time& b) {
  return a.sec == b.sec && a.nsec == b.nsec;
}

void fillPose(Tesk::TimedPose2D& out, const RTC::Time& tm, const SimPose& pose_m) {
  out.tm = tm;
  out.id.length(0);
  out.error.length(0);
  out.data.position.x = pose_m.x;
  out.data.position.y = pose_m.y;
  out.data.heading = pose_m.heading;
}

void fillRange(SensorRTC::LaserRangeSensor::idl::TimedMeasuredData& out, const RTC::Time& tm,
               const LaserReading& reading) {
  out.tm = tm;
  out.data.startPosition = reading.startPosition;
  out.data.endPosition = reading.endPosition;
  out.data.scanInterval = 0;
  out.data.dataGroupingNumber = 1;
  out.data.dataInterval = reading.dataInterval;
  // The string member takes ownership of the duplicate and frees it when it is assigned again or
  // destroyed.
  out.data.sensorState = CORBA::string_dup("OK");
  out.data.distance.length(static_cast<CORBA::ULong>(reading.distance.size()));
  for (size_t i = 0; i < reading.distance.size(); ++i)
    out.data.distance[static_cast<CORBA::ULong>(i)] = reading.distance[i];
}

void fillCommunityRange(RTC::RangeData& out,
                        const SensorRTC::LaserRangeSensor::idl::TimedMeasuredData& range,
                        const LaserGeometry& geometry) {
  constexpr double kRadPerDeg = M_PI / 180.0;
  // Sensor degrees have 90 straight ahead.
  constexpr double kAheadDeg = 90.0;
  const CORBA::ULong n = range.data.distance.length();
  out.tm = range.tm;
  out.ranges.length(n);
  for (CORBA::ULong i = 0; i < n; ++i) out.ranges[i] = range.data.distance[i] / 1000.0;
  const double start = (static_cast<double>(range.data.startPosition) - kAheadDeg) * kRadPerDeg;
  // The end angle lies one step past the last beam. With 0 to 180 degrees and 4 beams the step is
  // 45 degrees, so minAngle is -90 and maxAngle 45 degrees, both stored in radians. An empty scan
  // gets step 0, which avoids dividing by zero.
  const double step =
      n == 0 ? 0.0
             : (static_cast<double>(range.data.endPosition) - range.data.startPosition) /
                   static_cast<double>(n) * kRadPerDeg;
  out.config.minAngle = start;
  out.config.maxAngle = n == 0 ? start : start + step * static_cast<double>(n - 1);
  out.config.angularRes = step;
  out.config.minRange = geometry.minRange;
  out.config.maxRange = geometry.maxRange;
  out.config.rangeRes = 0.001;
  out.config.frequency = 0.0;
  out.geometry.geometry.pose.position.x = geometry.x;
  out.geometry.geometry.pose.position.y = geometry.y;
  out.geometry.geometry.pose.position.z = 0.0;
  out.geometry.geometry.pose.orientation.r = 0.0;
  out.geometry.geometry.pose.orientation.p = 0.0;
  out.geometry.geometry.pose.orientation.y = geometry.yaw;
  out.geometry.geometry.size.l = out.geometry.geometry.size.w = out.geometry.geometry.size.h = 0.0;
  out.geometry.elementGeometries.length(0);
}

void fillCommunityPose(RTC::TimedPose2D& out, const Tesk::TimedPose2D& pose) {
  out.tm = pose.tm;
  out.data = pose.data;
}

void fillImage(Vantra::TimedImageData& out, const RTC::Time& tm, const cv::Mat& image) {
  out.tm = tm;
  // Rows go out the way an 8-bit image buffer lays them out, padded to a multiple of
  // 4 bytes: the receiver takes the bytes with that row layout (widthStep says so too).
  const size_t rowBytes = static_cast<size_t>(image.cols) * image.elemSize();
  // Rounds up to the next multiple of 4: 5 pixels of 3 channels take 15 bytes and are sent as 16.
  const size_t step = (rowBytes + 3) / 4 * 4;
  const size_t bytes = step * static_cast<size_t>(image.rows);
  out.data.nChannels = image.channels();
  out.data.depth = 8;
  out.data.origin = 0;
  out.data.width = image.cols;
  out.data.height = image.rows;
  out.data.imageSize = static_cast<CORBA::Long>(bytes);
  out.data.widthStep = static_cast<CORBA::Long>(step);
  out.data.imgData.length(static_cast<CORBA::ULong>(bytes));
  if (bytes == 0) return;
  CORBA::Char* buffer = out.data.imgData.get_buffer();
  // Zeroes the padding, which the row copies below leave untouched.
  std::memset(buffer, 0, bytes);
  // Copied row by row because the source rows lack this padding and may lie apart in memory, as in
  // a view into a larger image.
  for (int row = 0; row < image.rows; ++row) {
    std::memcpy(buffer + step * static_cast<size_t>(row), image.ptr(row), rowBytes);
  }
}

void fillStereo(Vantra::TimedStereoData& out, const RTC::Time& tm, int width, int height,
                const std::vector<StereoPoint>& points) {
  out.tm = tm;
  out.width = width;
  out.height = height;
  // Surplus points are dropped, while too few give a sequence shorter than width * height. A
  // negative size counts as 0, and the product is formed in size_t so that it does not overflow
  // int.
  const size_t count =
      std::min(points.size(), static_cast<size_t>(std::max(0, width)) * std::max(0, height));
  out.data.length(static_cast<CORBA::ULong>(count));
  for (size_t i = 0; i < count; ++i) {
    Vantra::StereoData& d = out.data[static_cast<CORBA::ULong>(i)];
    const StereoPoint& p = points[i];
    if (p.valid()) {
      d.x = p.x;
      d.y = p.y;
      d.z = p.z;
    } else {
      d.x = 0.001;
      d.y = -0.001;
      d.z = -0.001;
    }
  }
}

}  // namespace movo::sim
