/*
 * Turns port samples into the engine's poses, scans, laser mounts, stereo grids and images, and
 * turns one estimate back into two out-port records. The functions that take ranges, points or
 * pixels finish the tests that can refuse a sample before they reserve memory for it. A refusal is
 * an empty optional or, for images, an empty cv::Mat. Both laser converters end in the same
 * LaserScan form, so code behind them need not know which record arrived. The functions keep no
 * state between calls.
 */
#include "localizer/port_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kMmPerMetre = 1000.0;
// Rows of the sender's 8-bit image buffer are padded to a multiple of this many bytes.
constexpr long long kImageRowAlignment = 4;

bool finite3(double a, double b, double c) {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(c);
}

}  // namespace

std::optional<PoseMm> robotPoseFromPort(const RTC::Pose2D& pose, std::ostream& err) {
  // Tested apart from the range check so that the message below prints real numbers.
  if (!finite3(pose.position.x, pose.position.y, pose.heading)) {
    err << "RobotPose sample dropped: the pose is not finite.\n";
    return std::nullopt;
  }
  if (!plausiblePoseInMetres(pose.position.x, pose.position.y, pose.heading)) {
    err << "RobotPose sample dropped: the pose (" << pose.position.x << " m, " << pose.position.y
        << " m, " << pose.heading << " rad) is beyond " << kMaxPlausiblePositionM << " m or "
        << kMaxPlausibleHeadingRad << " rad.\n";
    return std::nullopt;
  }
  PoseMm out;
  out.x = pose.position.x * kMmPerMetre;
  out.y = pose.position.y * kMmPerMetre;
  out.heading = pose.heading;
  return out;
}

std::optional<LaserScan> laserScanFromPort(
    const SensorRTC::LaserRangeSensor::idl::MeasuredData& data, std::ostream& err) {
  if (!std::isfinite(data.startPosition) || !std::isfinite(data.endPosition)) {
    err << "RangeData sample dropped: the start or end angle is not finite.\n";
    return std::nullopt;
  }
  LaserScan scan;
  // The shift is added after widening to double. A sensor sweep from -45 to 225 degrees becomes
  // -135 to 135.
  scan.endAngle = static_cast<double>(data.endPosition) + kLaserAngleShiftDeg;
  scan.startAngle = static_cast<double>(data.startPosition) + kLaserAngleShiftDeg;
  const CORBA::ULong n = data.distance.length();
  scan.count = static_cast<int>(n);
  scan.ranges.reserve(n);
  for (CORBA::ULong i = 0; i < n; ++i) {
    const long r = data.distance[i];
    // An invalid beam keeps its place, so index i still belongs to beam i and the number of ranges
    // equals count.
    scan.ranges.push_back(r > kMaxValidRangeMm || r < kMinValidRangeMm ? kInvalidRange
                                                                       : static_cast<double>(r));
  }
  return scan;
}

std::optional<LaserScan> laserScanFromRangeData(const RTC::RangeData& data, std::ostream& err) {
  const RTC::RangerConfig& config = data.config;
  const CORBA::ULong n = data.ranges.length();
  double step = config.angularRes;
  // Without a usable angularRes the step comes from the two end angles: 5 beams from -1 to 1 rad
  // give 2 / 4 = 0.5 rad. The test n > 1 keeps the divisor above zero.
  if (!(std::isfinite(step) && step != 0.0) && n > 1 && std::isfinite(config.maxAngle)) {
    step = (config.maxAngle - config.minAngle) / static_cast<double>(n - 1);
  }
  if (!std::isfinite(step)) step = 0.0;
  // The span counts n steps, not n - 1, so 360 beams one degree apart pass and 361 are refused.
  // The 1e-9 absorbs rounding in a full circle, and fabs lets a negative step (a clockwise scan)
  // through under the same limit.
  if (!std::isfinite(config.minAngle) || std::fabs(step * n) > 2.0 * M_PI + 1e-9 ||
      std::fabs(config.minAngle) > 4.0 * M_PI) {
    err << "range sample dropped: its angles (minAngle " << config.minAngle << " rad, step " << step
        << " rad over " << n << " beams) are not finite or span more than 360 degrees.\n";
    return std::nullopt;
  }
  constexpr double kDegPerRad = 180.0 / M_PI;
  // Sensor degrees (90 straight ahead) at float precision, then the engine's shift, as
  // a record in sensor degrees is converted.
  const auto engineDeg = [&](double rad) {
    // For 0 rad, 0 + 90 = 90 is rounded to float, and 90 - 90 gives 0 again.
    return static_cast<double>(static_cast<float>(rad * kDegPerRad - kLaserAngleShiftDeg)) +
           kLaserAngleShiftDeg;
  };
  LaserScan scan;
  scan.startAngle = engineDeg(config.minAngle);
  // The end angle lies one step past the last beam: 181 beams from -90 degrees at 1 degree end at
  // 91, not 90.
  scan.endAngle = engineDeg(config.minAngle + step * static_cast<double>(n));
  scan.count = static_cast<int>(n);
  scan.ranges.reserve(n);
  // The sender's limits can only narrow the engine's: a minRange of 0.02 m raises the lower limit
  // to 20 mm, while 0.001 m leaves it at 10 mm. Likewise a maxRange of 5 m gives 5000 mm and 60 m
  // leaves 30000 mm.
  const double minMm = std::max(static_cast<double>(kMinValidRangeMm),
                                std::isfinite(config.minRange) ? config.minRange * 1000.0 : 0.0);
  double maxMm = static_cast<double>(kMaxValidRangeMm);
  if (std::isfinite(config.maxRange) && config.maxRange > 0.0) {
    maxMm = std::min(maxMm, config.maxRange * 1000.0);
  }
  for (CORBA::ULong i = 0; i < n; ++i) {
    const double r = data.ranges[i];
    // To the micrometre: a range sent as whole millimetres over metres comes back whole.
    const double mm = std::isfinite(r) ? std::round(r * 1e6) / 1e3 : -1.0;
    scan.ranges.push_back(mm > maxMm || mm < minMm ? kInvalidRange : mm);
  }
  return scan;
}

std::optional<LaserMount> laserMountFromGeometry(const RTC::RangerGeometry& geometry) {
  const RTC::Pose3D& pose = geometry.geometry.pose;
  // The y of the position is a length, but the y of the orientation is the yaw angle.
  LaserMount mount{pose.position.x, pose.position.y, pose.orientation.y};
  constexpr double kFarthestMountM = 100.0;
  // The finite test is needed beside the limits because a comparison with NaN is false and would
  // let it pass. There is no error stream here, so the empty result is the only sign of a refusal.
  if (!mount.isFinite() || std::fabs(mount.x) > kFarthestMountM ||
      std::fabs(mount.y) > kFarthestMountM || std::fabs(mount.yaw) > 4.0 * M_PI) {
    return std::nullopt;
  }
  return mount;
}

std::optional<StereoGrid> stereoGridFromPort(const Vantra::TimedStereoData& sample,
                                             std::ostream& err) {
  StereoGrid grid;
  // Widened so that the product below cannot wrap at 32 bits, where 65536 x 65536 would come out
  // as 0.
  const long long width = sample.width;
  const long long height = sample.height;
  // This counts as a valid, empty sample: the caller gets a grid and no error line, unlike the
  // refusal below.
  if (width <= 0 || height <= 0) return grid;  // no cells
  if (width * height > kMaxStereoCells) {
    err << "StereoData sample dropped: " << width << " x " << height
        << " points exceed the limit of " << kMaxStereoCells << ".\n";
    return std::nullopt;
  }
  grid.width = static_cast<int>(width);
  grid.height = static_cast<int>(height);
  // Element i is cell i in row order, so the received points fill the grid's stored
  // prefix one by one; the cells beyond them are never stored.
  const long long n = std::min<long long>(sample.data.length(), width * height);
  grid.cells.reserve(static_cast<std::size_t>(n));
  for (long long i = 0; i < n; ++i) {
    const Vantra::StereoData& p = sample.data[static_cast<CORBA::ULong>(i)];
    if (!finite3(p.x, p.y, p.z)) {
      // The placeholder holds the cell's place; without it every later point would move one cell
      // forward.
      grid.cells.push_back(kNoStereoPoint);
      continue;
    }
    // Camera x axis reversed.
    grid.cells.push_back(StereoPoint{-kMmPerMetre * p.x, kMmPerMetre * p.y, kMmPerMetre * p.z});
  }
  return grid;
}

cv::Mat imageFromPort(const Vantra::ImageData& d, std::ostream& err) {
  const long long width = d.width;
  const long long height = d.height;
  // Bounding the size first keeps the byte counts computed below small.
  if (width <= 0 || height <= 0 || width * height > kMaxPortCells) {
    err << "Image sample dropped: size " << width << " x " << height
        << " is not positive or exceeds " << kMaxPortCells << " pixels.\n";
    return cv::Mat();
  }
  if (d.depth != 8) {
    err << "Image sample dropped: depth " << d.depth << " (only 8 bits per channel).\n";
    return cv::Mat();
  }
  // With 8-bit depth this makes a pixel exactly nChannels bytes, which rowBytes and the type of
  // the cv::Mat rely on.
  if (d.nChannels != 1 && d.nChannels != 3) {
    err << "Image sample dropped: " << d.nChannels << " channels (only 1 or 3).\n";
    return cv::Mat();
  }
  // Past this test, the first imageSize bytes can be read; data beyond them is ignored.
  if (d.imageSize < 0 || static_cast<long long>(d.imgData.length()) < d.imageSize) {
    err << "Image sample dropped: imageSize " << d.imageSize << " but " << d.imgData.length()
        << " bytes of pixel data.\n";
    return cv::Mat();
  }

  const long long rowBytes = width * d.nChannels;
  // Rounds up to the alignment: 5 pixels of 3 channels take 15 bytes and a stride of 16, while
  // 1920 bytes stay 1920.
  const long long stride =
      (rowBytes + kImageRowAlignment - 1) / kImageRowAlignment * kImageRowAlignment;
  // Never more than the data holds or than the padded buffer takes.
  const long long bytes = std::min<long long>(d.imageSize, stride * height);
  // The data must hold every pixel byte; only the row padding may be missing (a sender
  // whose rows are not padded). A sample that declares more pixels than it carries
  // would make us allocate, and the camera cycle process, pixels nobody sent.
  if (bytes < rowBytes * height) {
    err << "Image sample dropped: " << bytes << " bytes of pixel data for " << width << " x "
        << height << " pixels of " << d.nChannels << " bytes (at least " << rowBytes * height
        << " needed).\n";
    return cv::Mat();
  }

  // The image owns its pixels, so it does not depend on the sample's buffer after the return.
  cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_8UC(d.nChannels),
                cv::Scalar::all(0));
  const unsigned char* src = reinterpret_cast<const unsigned char*>(d.imgData.get_buffer());
  for (long long row = 0; row < height && row * stride < bytes; ++row) {
    // The last row may end without its padding: two rows of 15 bytes at stride 16 need 31 bytes,
    // and row 1 takes min(15, 31 - 16) = 15. The limit keeps the copy inside the data.
    const long long n = std::min(rowBytes, bytes - row * stride);
    std::memcpy(image.ptr(static_cast<int>(row)), src + row * stride, static_cast<std::size_t>(n));
  }
  return image;
}

void fillEstimateRecords(const PoseMm& estimateMm, const Tesk::TimedPose2D& lastRobotPose,
                         Tesk::TimedPose2D& estimatedPose, Movo::TimedEstimatedPose2D& posePair) {
  // Both records carry the odometry sample's time, not the time of the call, so they can be
  // matched to that sample.
  estimatedPose.tm = lastRobotPose.tm;
  estimatedPose.data.position.x = estimateMm.x / kMmPerMetre;
  estimatedPose.data.position.y = estimateMm.y / kMmPerMetre;
  estimatedPose.data.heading = estimateMm.heading;
  posePair.tm = lastRobotPose.tm;
  posePair.ododata = lastRobotPose.data;
  // Copied last because it takes the metres just written to estimatedPose.
  posePair.estdata = estimatedPose.data;
}
