/*
 * Copies simulator values into the message types sent on the ports and converts between seconds
 * and the sec/nsec stamps they carry. The fill functions overwrite a message owned by the caller
 * and set the length of its sequences before writing elements, because a CORBA sequence may only
 * be indexed below its length. Giving one stamp to all the fills of a frame makes sameStamp()
 * match them exactly.
 */
#include "tools/sim/port_frame.h"

#include <cmath>
#include <cstring>

namespace movo::sim {

RTC::Time stampFromSeconds(double seconds) {
  RTC::Time tm;
  // Written as a negation so that NaN becomes 0 along with negative input; the stamp fields are
  // unsigned.
  if (!(seconds > 0.0)) seconds = 0.0;
  const double whole = std::floor(seconds);
  long long nsec = std::llround((seconds - whole) * 1e9);
  long long sec = static_cast<long long>(whole);
  // Rounding can reach a full second: 1.9999999999 splits into 1 and 1000000000 ns, which is
  // carried to 2 s and 0 ns.
  if (nsec >= 1000000000LL) {
    nsec -= 1000000000LL;
    ++sec;
  }
  tm.sec = static_cast<CORBA::ULong>(sec);
  tm.nsec = static_cast<CORBA::ULong>(nsec);
  return tm;
}

double secondsFromStamp(const RTC::Time& tm) { return tm.sec + tm.nsec * 1e-9; }

bool sameStamp(const RTC::Time& a, const RTC::Time& b) {
  return a.sec == b.sec && a.nsec == b.nsec;
}

void fillPose(Tesk::TimedPose2D& out, const RTC::Time& tm, const SimPose& pose_m) {
  out.tm = tm;
  // Emptied so that a reused message carries no entries from earlier use.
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
  // The string member takes ownership of the pointer and frees it later, so it needs a heap copy,
  // not the literal.
  out.data.sensorState = CORBA::string_dup("OK");
  out.data.distance.length(static_cast<CORBA::ULong>(reading.distance.size()));
  for (size_t i = 0; i < reading.distance.size(); ++i)
    out.data.distance[static_cast<CORBA::ULong>(i)] = reading.distance[i];
}

void fillImage(Vantra::TimedImageData& out, const RTC::Time& tm, const cv::Mat& image) {
  out.tm = tm;
  // Rows go out the way an 8-bit image buffer lays them out, padded to a multiple of
  // 4 bytes: the receiver takes the bytes with that row layout (widthStep says so too).
  const size_t rowBytes = static_cast<size_t>(image.cols) * image.elemSize();
  // Three channels and 5 columns make 15 bytes per row, sent as 16.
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
  // Clears the padding bytes, which the row copies below never touch.
  std::memset(buffer, 0, bytes);
  for (int row = 0; row < image.rows; ++row) {
    // Copied by row because the source stride can differ from step, for instance when the image is
    // a view into a larger one.
    std::memcpy(buffer + step * static_cast<size_t>(row), image.ptr(row), rowBytes);
  }
}

void fillStereo(Vantra::TimedStereoData& out, const RTC::Time& tm, int width, int height,
                const std::vector<StereoPoint>& points) {
  out.tm = tm;
  out.width = width;
  out.height = height;
  // The grid size caps the count, with negative sizes taken as 0. A shorter list is sent at its
  // own length, without filling up the grid.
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
