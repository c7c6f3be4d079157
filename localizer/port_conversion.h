// Conversions between the localizer's port data and the engine's units.
//
// Ports carry metres and radians (laser: sensor degrees and millimetres); the engine
// works in millimetres and radians, laser angles in degrees shifted by -90 so that 0
// is straight ahead. Port data come from other programs and are untrusted: a sample
// that cannot be converted safely (non-finite numbers, absurd sizes, pixel formats
// the engine cannot take, data shorter than its own header says) is refused with one
// line on the given error stream, and the caller drops it.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <ostream>

#include "InterfaceDataTypes.hh"
#include "LaserRangeSensorData.hh"
#include "Movo.hh"
#include "StereoCameraService.hh"
#include "Tesk2.hh"
#include "input/laser_mount.h"
#include "input/laser_scan.h"
#include "input/pose_mm.h"
#include "input/stereo_grid.h"

// Valid laser ranges in mm; anything outside (limits included as valid) becomes -1.
constexpr long kMinValidRangeMm = 10;
constexpr long kMaxValidRangeMm = 30000;
constexpr double kInvalidRange = -1.0;
// The engine's angle zero is straight ahead; the sensor's is its right-hand side.
constexpr double kLaserAngleShiftDeg = -90.0;
// Largest image accepted from a port, in pixels: 4096 x 4096 (at most 48 MiB, which
// the sender pays for with its own data).
constexpr long long kMaxPortCells = 16LL * 1024 * 1024;
// Largest stereo grid accepted from a port, in cells: 2048 x 2048. The grid stores only
// the cells the sample's points reach (24 bytes each), so a sample costs memory in
// proportion to the points it carries, whatever size it declares.
constexpr long long kMaxStereoCells = 4LL * 1024 * 1024;

// Odometry pose (m, m, rad) to (mm, mm, rad); none when a value is not finite or the
// pose is beyond any robot's range (|x|, |y| over 10^6 m, |heading| over 10^3 rad).
std::optional<PoseMm> robotPoseFromPort(const RTC::Pose2D& pose, std::ostream& err);

// Laser record to the engine's scan: angles shifted by -90 degrees, ranges outside
// 10..30000 mm marked -1, count = number of ranges. None when an angle is not finite.
std::optional<LaserScan> laserScanFromPort(
    const SensorRTC::LaserRangeSensor::idl::MeasuredData& data, std::ostream& err);

// A scan of the community's laser record ("range": ranges in metres, config.minAngle
// and config.angularRes in radians, 0 straight ahead, counter-clockwise) to the engine's
// scan. Beam i lies at minAngle + i * angularRes (when angularRes is 0 or not finite:
// the step from minAngle to maxAngle over count - 1 beams). Ranges are taken to the
// micrometre; a range that is not finite, below max(config.minRange, 10 mm) or above
// 30 m, or above config.maxRange when that is given (above 0), is invalid (-1).
// Angles are taken at the precision of the specified laser record (float sensor
// degrees, about 1e-5 degrees), so that a scan first written in that record and then
// converted to this one on the way arrives as the same numbers. None when minAngle or
// the step is not finite, or when the scan spans more than 360 degrees.
std::optional<LaserScan> laserScanFromRangeData(const RTC::RangeData& data, std::ostream& err);

// The laser's pose on the robot from the record's geometry (position x, y in metres,
// yaw in radians; z, roll and pitch are not used). Zero when the sender leaves it
// unset; none when a value is not finite or farther than 100 m.
std::optional<LaserMount> laserMountFromGeometry(const RTC::RangerGeometry& geometry);

// Stereo sample to a grid of width x height cells, each (-1, -1, -1) unless a point
// fills it: element i goes to column i mod width, row i div width, as
// (-1000 x, 1000 y, 1000 z) mm (x axis reversed). Elements beyond width x height are
// ignored; a short sample leaves the remaining cells empty (and unstored); a point with
// a non-finite coordinate leaves its cell empty. A non-positive width or height gives a
// 0 x 0 grid. None when width x height exceeds kMaxStereoCells.
std::optional<StereoGrid> stereoGridFromPort(const Vantra::TimedStereoData& sample,
                                             std::ostream& err);

// A new image of d's width x height, 8 bits per channel, d's channel count (1 or 3),
// filled from the first imageSize bytes of d's pixel data. The bytes are laid out as
// the sender's 8-bit image buffer with rows padded to 4 bytes; d's own widthStep and
// origin are not used. Pixels the bytes do not reach are 0: the bytes must hold every
// pixel (width x height x channels) but may lack the row padding, as from a sender
// whose rows are not padded. Empty (with one line on err) when the size is not
// positive or exceeds kMaxPortCells, the depth is not 8, the channel count is not 1 or
// 3, imageSize is negative or larger than the data, or the bytes hold fewer than
// width x height x channels (the image allocated is then at most four times the bytes
// received).
cv::Mat imageFromPort(const Vantra::ImageData& d, std::ostream& err);

// The two out-port records of one estimate (mm, mm, rad): "EstimatedPose" in metres
// with the odometry time stamp, and "PosePair" with the odometry pose exactly as it
// was received beside the estimate. The id and error sequences stay empty.
void fillEstimateRecords(const PoseMm& estimateMm, const Tesk::TimedPose2D& lastRobotPose,
                         Tesk::TimedPose2D& estimatedPose, Movo::TimedEstimatedPose2D& posePair);
