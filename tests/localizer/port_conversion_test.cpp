/*
 * Checks the conversions between port records and the localizer's own types: robot poses, laser
 * scans, stereo grids and camera images coming in, and pose estimates going out. Small builders
 * make samples whose declared sizes can disagree with the data they carry, which is how truncated
 * and oversized input is produced. A refused sample yields an empty optional or an empty image
 * plus exactly one line on the error stream. Partly usable input is kept instead, with markers or
 * black pixels where values are absent.
 */
#include "localizer/port_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Counts line ends, so a message passes as one line only if it is terminated by a newline.
long lineCount(const std::ostringstream& err) {
  const std::string text = err.str();
  return std::count(text.begin(), text.end(), '\n');
}

RTC::Pose2D pose2D(double x, double y, double heading) {
  RTC::Pose2D p;
  p.position.x = x;
  p.position.y = y;
  p.heading = heading;
  return p;
}

TEST(RobotPoseFromPort, MetresBecomeMillimetresHeadingUnchanged) {
  std::ostringstream err;
  const auto pose = robotPoseFromPort(pose2D(1.5, -0.5, 3.0), err);
  ASSERT_TRUE(pose);
  EXPECT_DOUBLE_EQ(pose->x, 1500.0);
  EXPECT_DOUBLE_EQ(pose->y, -500.0);
  EXPECT_DOUBLE_EQ(pose->heading, 3.0);
  EXPECT_EQ(err.str(), "");
}

TEST(RobotPoseFromPort, NonFiniteValuesAreDroppedWithOneLine) {
  // Each pose spoils a different field, so all three have to be checked.
  for (const RTC::Pose2D& p : {pose2D(kNaN, 0, 0), pose2D(0, kInf, 0), pose2D(0, 0, -kInf)}) {
    std::ostringstream err;
    EXPECT_FALSE(robotPoseFromPort(p, err));
    EXPECT_EQ(lineCount(err), 1) << err.str();
  }
}

// Finite but absurd poses: a heading of 1e300 rad used to move the estimate's heading,
// and x = 1e308 m overflowed to infinity in millimetres. The limits themselves pass.
TEST(RobotPoseFromPort, PosesBeyondAnyRobotsRangeAreDroppedWithOneLine) {
  struct Case {
    RTC::Pose2D pose;
    bool accepted;
  };
  // Accepted are positions up to 1e6 m and headings up to 1e3 rad in either direction, limits
  // included. The values 1.000001e6 and -1000.001 lie just outside.
  const Case cases[] = {
      {pose2D(1e6, -1e6, 1e3), true},   {pose2D(-1e6, 1e6, -1e3), true},
      {pose2D(0, 0, 1e300), false},     {pose2D(1e308, 0, 0), false},
      {pose2D(0, -1e308, 0), false},    {pose2D(1.000001e6, 0, 0), false},
      {pose2D(0, 0, -1000.001), false}, {pose2D(-1.7e308, 1.7e308, -1e300), false},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    const auto pose = robotPoseFromPort(c.pose, err);
    EXPECT_EQ(pose.has_value(), c.accepted)
        << c.pose.position.x << " " << c.pose.position.y << " " << c.pose.heading;
    if (pose) {
      // Acceptance must also mean that the multiplication by 1000 stayed finite.
      EXPECT_TRUE(std::isfinite(pose->x) && std::isfinite(pose->y));
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_EQ(lineCount(err), 1) << err.str();
    }
  }
}

// Builds a scan message from angles in degrees and raw distances; nothing is checked here, so
// out-of-range values reach the conversion as given.
SensorRTC::LaserRangeSensor::idl::MeasuredData laserData(float start, float end,
                                                         std::vector<long> ranges) {
  SensorRTC::LaserRangeSensor::idl::MeasuredData d;
  d.startPosition = start;
  d.endPosition = end;
  // A CORBA sequence has to be given its length before its elements may be assigned.
  d.distance.length(static_cast<CORBA::ULong>(ranges.size()));
  for (std::size_t i = 0; i < ranges.size(); ++i)
    d.distance[static_cast<CORBA::ULong>(i)] = ranges[i];
  // The string member takes ownership of the pointer and frees it later, so it needs a string
  // allocated by CORBA rather than a literal.
  d.sensorState = CORBA::string_dup("");
  return d;
}

TEST(LaserScanFromPort, AnglesShiftedAndRangeLimitsApplied) {
  std::ostringstream err;
  const auto scan =
      laserScanFromPort(laserData(0.0f, 180.0f, {9, 10, 30000, 40000, 0, -5, 1234, 30001}), err);
  ASSERT_TRUE(scan);
  // Port angles are shifted by -90 degrees: 0 to 180 becomes -90 to 90.
  EXPECT_DOUBLE_EQ(scan->startAngle, -90.0);
  EXPECT_DOUBLE_EQ(scan->endAngle, 90.0);
  EXPECT_EQ(scan->count, 8);
  // Distances from 10 to 30000 are kept, both ends included; 9, 30001, 40000, 0 and -5 become -1.
  // Rejected readings keep their place, so an index still stands for the same beam and the count
  // remains 8.
  const std::vector<double> expected = {-1, 10, 30000, -1, -1, -1, 1234, -1};
  EXPECT_EQ(scan->ranges, expected);
}

TEST(LaserScanFromPort, EmptyScanAndNonFiniteAngles) {
  std::ostringstream err;
  // A scan without readings is valid: it is returned with count 0 and its angles still shifted,
  // -30 to -120.
  const auto empty = laserScanFromPort(laserData(-30.0f, 210.0f, {}), err);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->count, 0);
  EXPECT_DOUBLE_EQ(empty->startAngle, -120.0);
  EXPECT_TRUE(empty->ranges.empty());

  const float nanF = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(laserScanFromPort(laserData(nanF, 180.0f, {100}), err));
  EXPECT_FALSE(
      laserScanFromPort(laserData(0.0f, std::numeric_limits<float>::infinity(), {100}), err));
  // The stream is shared by the three conversions: one line for each refused scan and none for the
  // empty one.
  EXPECT_EQ(lineCount(err), 2) << err.str();
}

// Declares a width x height grid but sends the given number of points, which may be fewer or more
// than the grid holds. Each point is (0, 0, 1) in metres, so an untouched one converts to z =
// 1000.
Vantra::TimedStereoData stereoSample(int width, int height, CORBA::ULong points) {
  Vantra::TimedStereoData s;
  s.width = width;
  s.height = height;
  s.data.length(points);
  for (CORBA::ULong i = 0; i < points; ++i) {
    s.data[i].x = 0.0;
    s.data[i].y = 0.0;
    s.data[i].z = 1.0;
  }
  return s;
}

// A cell without a point reads as -1 in all three coordinates.
bool isEmptyCell(const StereoPoint& c) { return c.x == -1 && c.y == -1 && c.z == -1; }

TEST(StereoGridFromPort, Element641OfA640By480SampleLandsInColumn1Row1) {
  // 642 points are elements 0 to 641. Elements run row by row, so 641 = 1 * 640 + 1 is column 1,
  // row 1.
  Vantra::TimedStereoData s = stereoSample(640, 480, 642);
  s.data[641].x = 0.1;
  s.data[641].y = 0.2;
  s.data[641].z = 1.5;
  std::ostringstream err;
  const auto grid = stereoGridFromPort(s, err);
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->width, 640);
  EXPECT_EQ(grid->height, 480);
  EXPECT_DOUBLE_EQ(grid->at(1, 1).x, -100.0);  // x reversed
  EXPECT_DOUBLE_EQ(grid->at(1, 1).y, 200.0);
  EXPECT_DOUBLE_EQ(grid->at(1, 1).z, 1500.0);
  EXPECT_DOUBLE_EQ(grid->at(0, 1).z, 1000.0);  // element 640
  EXPECT_DOUBLE_EQ(grid->at(639, 0).z, 1000.0);
  // A short sample: element 642 and later were never sent, and are not stored.
  EXPECT_TRUE(isEmptyCell(grid->at(2, 1)));
  EXPECT_TRUE(isEmptyCell(grid->at(639, 479)));
  EXPECT_EQ(grid->cells.size(), 642u);
  // Outside the grid there is no point either.
  EXPECT_TRUE(isEmptyCell(grid->at(640, 0)));
  // Column and row must be checked separately, not just the computed index: (640, 0) would give
  // element 640 and (-1, 1) element 639, both of them stored points of other cells.
  EXPECT_TRUE(isEmptyCell(grid->at(0, 480)));
  EXPECT_TRUE(isEmptyCell(grid->at(-1, 1)));
}

// A sample declaring the largest grid without any point used to cost a cell of three
// doubles per declared cell (about 236 MB); the grid now stores only the points that
// came, so its memory follows the sample's own size.
TEST(StereoGridFromPort, StoredCellsFollowThePointsSentNotTheDeclaredSize) {
  struct Case {
    int width, height;
    CORBA::ULong points;
    std::size_t stored;
  };
  // The stored count is the smaller of points sent and cells declared: 5 points for 2048 x 2048
  // store 5, while 100 points for 4 x 2 store 8.
  for (const Case c : {Case{2048, 2048, 0, 0}, Case{2048, 2048, 5, 5}, Case{512, 384, 1000, 1000},
                       Case{4, 2, 100, 8}}) {
    std::ostringstream err;
    const auto grid = stereoGridFromPort(stereoSample(c.width, c.height, c.points), err);
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->width, c.width);
    EXPECT_EQ(grid->height, c.height);
    EXPECT_EQ(grid->cells.size(), c.stored) << c.width << " x " << c.height;
    // Checks capacity as well as size, since memory reserved for the declared grid would not show
    // in size(). The floor of 1 allows a single spare cell when nothing is stored.
    EXPECT_LE(grid->cells.capacity(), std::max<std::size_t>(c.stored, 1));
    // Only a short sample has an unsent last cell; in the 4 x 2 case that cell holds a real point.
    if (c.stored < static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height)) {
      EXPECT_TRUE(isEmptyCell(grid->at(c.width - 1, c.height - 1)));
    }
  }
}

TEST(StereoGridFromPort, ExtraElementsIgnoredNonFinitePointsLeftEmpty) {
  Vantra::TimedStereoData s = stereoSample(2, 2, 6);
  // One bad coordinate empties the whole cell, here column 1, row 0. The cell still takes up its
  // slot, so element 3 stays at (1, 1) and four cells are stored.
  s.data[1].z = kNaN;
  s.data[4].z = 7.0;  // beyond 2 x 2
  std::ostringstream err;
  const auto grid = stereoGridFromPort(s, err);
  ASSERT_TRUE(grid);
  EXPECT_TRUE(isEmptyCell(grid->at(1, 0)));
  // Would read 7000 if the surplus element 4 had wrapped round to the first cell.
  EXPECT_DOUBLE_EQ(grid->at(0, 0).z, 1000.0);
  EXPECT_DOUBLE_EQ(grid->at(1, 1).z, 1000.0);
  EXPECT_EQ(grid->cells.size(), 4u);
  EXPECT_EQ(err.str(), "");
}

TEST(StereoGridFromPort, DegenerateAndAbsurdSizes) {
  struct Case {
    int width, height;
    bool accepted;
  };
  // 2048 x 2048 is the largest accepted grid.
  for (const Case c :
       {Case{0, 480, true}, Case{640, -1, true}, Case{-5, -5, true}, Case{2049, 2048, false},
        Case{100000, 100000, false}, Case{2147483647, 2147483647, false}}) {
    std::ostringstream err;
    const auto grid = stereoGridFromPort(stereoSample(c.width, c.height, 3), err);
    EXPECT_EQ(grid.has_value(), c.accepted) << c.width << " x " << c.height;
    if (grid) {
      EXPECT_EQ(grid->width, 0);
      EXPECT_EQ(grid->height, 0);
      EXPECT_TRUE(grid->cells.empty());
    } else {
      EXPECT_EQ(lineCount(err), 1);
    }
  }
}

// Sets the declared imageSize and the number of bytes really sent independently, so that tests can
// make them disagree.
Vantra::ImageData imageData(int width, int height, int channels, int depth, int imageSize,
                            CORBA::ULong bytes) {
  Vantra::ImageData d;
  d.width = width;
  d.height = height;
  d.nChannels = channels;
  d.depth = depth;
  d.origin = 0;
  d.widthStep = 0;  // not used by the conversion
  d.imageSize = imageSize;
  d.imgData.length(bytes);
  // In the small images below each byte equals its own index, so a pixel's value tells which byte
  // it was read from.
  for (CORBA::ULong i = 0; i < bytes; ++i) d.imgData[i] = static_cast<CORBA::Char>(i % 251);
  return d;
}

TEST(ImageFromPort, CopiesBytesInOrder) {
  std::ostringstream err;
  const cv::Mat image = imageFromPort(imageData(4, 2, 3, 8, 24, 24), err);
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image.type(), CV_8UC3);
  EXPECT_EQ(image.cols, 4);
  EXPECT_EQ(image.rows, 2);
  EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 1, 2));
  // A row is 4 * 3 = 12 bytes, already a multiple of four, so there is no padding. Pixel (1, 3)
  // starts at byte 12 + 3 * 3 = 21.
  EXPECT_EQ(image.at<cv::Vec3b>(1, 3), cv::Vec3b(21, 22, 23));
}

TEST(ImageFromPort, RowsOfTheSenderArePaddedToFourBytes) {
  // 3 x 2 grey image: 3 bytes per row padded to 4; byte 3 is padding.
  std::ostringstream err;
  const cv::Mat image = imageFromPort(imageData(3, 2, 1, 8, 8, 8), err);
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image.type(), CV_8UC1);
  EXPECT_EQ(image.at<unsigned char>(0, 2), 2);
  EXPECT_EQ(image.at<unsigned char>(1, 0), 4);
  // Row 1 starts at byte 4, so its third pixel is byte 6; without the padding it would be byte 5.
  EXPECT_EQ(image.at<unsigned char>(1, 2), 6);
}

// A sender whose rows are not padded sends every pixel byte but not the padding: the
// image is taken with the padded layout, and what the bytes do not reach stays black.
TEST(ImageFromPort, DataWithoutRowPaddingIsTakenAndTheRestIsBlack) {
  // 3 x 2 grey image: 6 pixel bytes sent for a padded buffer of 8.
  std::ostringstream err;
  const cv::Mat image = imageFromPort(imageData(3, 2, 1, 8, 6, 6), err);
  ASSERT_FALSE(image.empty()) << err.str();
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(image.at<unsigned char>(0, 2), 2);
  EXPECT_EQ(image.at<unsigned char>(1, 0), 4);
  EXPECT_EQ(image.at<unsigned char>(1, 1), 5);
  // Row 1 starts at byte 4 and only bytes 0 to 5 were sent, so this pixel, byte 6, stays black.
  EXPECT_EQ(image.at<unsigned char>(1, 2), 0);
}

// Pixel data covering fewer bytes than the pixels declared used to be accepted and the
// missing pixels filled black: a sample of about a hundred bytes declaring 4096 x 4096
// pixels cost a 48 MiB image, and the camera cycle's SIFT on it seconds and gigabytes.
TEST(ImageFromPort, PixelDataShorterThanThePixelsIsDroppedWithOneLine) {
  struct Case {
    const char* what;
    Vantra::ImageData d;
  };
  // The minimum is width * height * channels, padding not counted: 24 bytes for 4 x 2 colour and 6
  // for 3 x 2 grey. The declared imageSize decides, so 23 is refused even though 24 bytes are
  // present.
  const Case cases[] = {
      {"14 of 24 bytes", imageData(4, 2, 3, 8, 14, 24)},
      {"one byte short", imageData(4, 2, 3, 8, 23, 24)},
      {"grey, 5 of 6 pixel bytes", imageData(3, 2, 1, 8, 5, 8)},
      {"imageSize 0 with data", imageData(4, 2, 3, 8, 0, 24)},
      {"4096 x 4096 without data", imageData(4096, 4096, 3, 8, 0, 0)},
      {"4096 x 4096 with 100 bytes", imageData(4096, 4096, 3, 8, 100, 100)},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    EXPECT_TRUE(imageFromPort(c.d, err).empty()) << c.what;
    EXPECT_EQ(lineCount(err), 1) << c.what << ": " << err.str();
  }
}

TEST(ImageFromPort, UnusableSamplesAreDroppedWithOneLine) {
  struct Case {
    const char* what;
    Vantra::ImageData d;
  };
  // The 4-channel and 2-channel samples carry exactly the bytes their sizes call for (32 and 16),
  // so only the channel count can get them refused. In the "huge both ways" case width * height *
  // channels exceeds even a signed 64-bit integer.
  const Case cases[] = {
      {"depth 16", imageData(4, 2, 3, 16, 24, 24)},
      {"4 channels", imageData(4, 2, 4, 8, 32, 32)},
      {"2 channels", imageData(4, 2, 2, 8, 16, 16)},
      {"zero width", imageData(0, 2, 3, 8, 0, 0)},
      {"negative height", imageData(4, -2, 3, 8, 24, 24)},
      {"over 16 Mi pixels", imageData(5000, 5000, 1, 8, 0, 0)},
      {"huge both ways", imageData(2147483647, 2147483647, 3, 8, 0, 0)},
      {"data shorter than imageSize", imageData(4, 2, 3, 8, 24, 23)},
      {"negative imageSize", imageData(4, 2, 3, 8, -1, 24)},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    EXPECT_TRUE(imageFromPort(c.d, err).empty()) << c.what;
    EXPECT_EQ(lineCount(err), 1) << c.what << ": " << err.str();
  }
}

TEST(FillEstimateRecords, MetresWithOdometryPassedThrough) {
  Tesk::TimedPose2D odometry;
  odometry.tm.sec = 1234;
  odometry.tm.nsec = 5678;
  odometry.data = pose2D(0.123456789, -7.5, -3.1);
  Tesk::TimedPose2D estimated;
  Movo::TimedEstimatedPose2D pair;
  // The estimate is given in millimetres and published in metres, so 2500 becomes 2.5; the heading
  // stays as it is.
  fillEstimateRecords(PoseMm{2500.0, 500.0, 1.0}, odometry, estimated, pair);

  EXPECT_DOUBLE_EQ(estimated.data.position.x, 2.5);
  EXPECT_DOUBLE_EQ(estimated.data.position.y, 0.5);
  EXPECT_DOUBLE_EQ(estimated.data.heading, 1.0);
  // Both records take the odometry's time stamp, so an estimate can be matched to the reading it
  // belongs to.
  EXPECT_EQ(estimated.tm.sec, 1234u);
  EXPECT_EQ(estimated.tm.nsec, 5678u);
  EXPECT_EQ(pair.tm.sec, 1234u);
  EXPECT_EQ(pair.tm.nsec, 5678u);
  // Bit for bit what was received.
  EXPECT_EQ(pair.ododata.position.x, 0.123456789);
  EXPECT_EQ(pair.ododata.position.y, -7.5);
  EXPECT_EQ(pair.ododata.heading, -3.1);
  EXPECT_DOUBLE_EQ(pair.estdata.position.x, 2.5);
  EXPECT_DOUBLE_EQ(pair.estdata.position.y, 0.5);
  EXPECT_DOUBLE_EQ(pair.estdata.heading, 1.0);
  // The id and error sequences of both records are left empty.
  EXPECT_EQ(estimated.id.length(), 0u);
  EXPECT_EQ(estimated.error.length(), 0u);
  EXPECT_EQ(pair.id.length(), 0u);
  EXPECT_EQ(pair.error.length(), 0u);
}

}  // namespace
