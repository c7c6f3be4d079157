// The data of the OpenRTM mobile-robot components' ports as the localizer and the map
// server convert it: maps of RTC::OGMapServer both ways, scans of RTC::RangeData, and
// the laser's pose on the robot.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "localizer/community_map.h"
#include "localizer/port_conversion.h"
#include "mapserver/community_map.h"
#include "mapserver/map_cells.h"
#include "tools/sim/port_frame.h"

namespace {

// 3 x 2 cells of the map server's images (0 free .. 255 occupied), top row first.
cv::Mat smallGrey() {
  cv::Mat grey(2, 3, CV_8UC1);
  const uint8_t top[] = {0, 255, 128}, bottom[] = {10, 20, 30};
  for (int c = 0; c < 3; ++c) {
    grey.at<uint8_t>(0, c) = top[c];
    grey.at<uint8_t>(1, c) = bottom[c];
  }
  return grey;
}

TEST(CommunityMap, ServedInTheirConventionTopRowFirstWhiteFreeOriginTheNegatedTopLeftCorner) {
  RTC::OGMap map;
  mapserver::fillCommunityMap(smallGrey(), 0.1, {1.0, 2.0, 0.0}, map);
  EXPECT_EQ(map.config.width, 3u);
  EXPECT_EQ(map.config.height, 2u);
  EXPECT_EQ(map.map.width, 3u);
  EXPECT_EQ(map.map.height, 2u);
  EXPECT_EQ(map.map.column, 0u);
  EXPECT_EQ(map.map.row, 0u);
  EXPECT_EQ(map.config.xScale, 0.1);
  // The top-left corner is at (1.0, 2.2) m in the world.
  EXPECT_DOUBLE_EQ(map.config.origin.position.x, -1.0);
  EXPECT_DOUBLE_EQ(map.config.origin.position.y, -2.2);
  EXPECT_EQ(map.config.origin.heading, 0.0);
  const int expected[] = {255, 0, 127, 245, 235, 225};
  ASSERT_EQ(map.map.cells.length(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(map.map.cells[i], expected[i]) << i;
}

TEST(CommunityMap, ReadBackAsTheMapServiceWouldSendItWithTheCornerInTheWorld) {
  for (const double yaw : {0.0, M_PI / 2, -0.3}) {
    SCOPED_TRACE(yaw);
    RTC::OGMap map;
    mapserver::fillCommunityMap(smallGrey(), 0.1, {1.0, 2.0, yaw}, map);
    std::ostringstream err;
    std::optional<CommunityMap> read = communityMapFromReply(map, err);
    ASSERT_TRUE(read && read->reply) << err.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_NEAR(read->placement.x, 1.0, 1e-12);
    EXPECT_NEAR(read->placement.y, 2.0, 1e-12);
    EXPECT_EQ(read->placement.yaw, yaw);
    // Bottom row first, the float cells of the map service (grey / 255).
    const uint8_t greys[] = {10, 20, 30, 0, 255, 128};
    ASSERT_EQ(read->reply->cells.size(), 6u);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(read->reply->cells[i], mapserver::floatCell(greys[i])) << i;
    }
    EXPECT_EQ(read->reply->mapconfig.width, 3u);
    EXPECT_EQ(read->reply->mapconfig.height, 2u);
    // The map frame's (0.05, 0.05) m lies half a cell inside the bottom-left corner.
    const RTC::Pose2D world = read->placement.toWorld(PoseMm{50.0, 50.0, 0.25});
    EXPECT_NEAR(world.position.x, 1.0 + 0.05 * std::cos(yaw) - 0.05 * std::sin(yaw), 1e-12);
    EXPECT_NEAR(world.position.y, 2.0 + 0.05 * std::sin(yaw) + 0.05 * std::cos(yaw), 1e-12);
    EXPECT_NEAR(world.heading, 0.25 + yaw, 1e-12);
  }
}

// A map as a mapper of those components sends it: the world from x = -1 m, y = -0.5 m,
// so its top-left corner at (-1, 0.7) for 0.1 m cells, 12 rows.
TEST(CommunityMap, PeersMapPlacesItsBottomLeftCornerAtTheWorldsMinimum) {
  RTC::OGMap map;
  map.config.xScale = map.config.yScale = 0.1;
  map.config.width = map.map.width = 4;
  map.config.height = map.map.height = 12;
  map.config.origin.position.x = 1.0;
  map.config.origin.position.y = -0.7;
  map.config.origin.heading = 0.0;
  map.map.cells.length(48);
  for (CORBA::ULong i = 0; i < 48; ++i) map.map.cells[i] = i < 4 ? 0 : 255;  // top row black
  std::ostringstream err;
  std::optional<CommunityMap> read = communityMapFromReply(map, err);
  ASSERT_TRUE(read && read->reply) << err.str();
  EXPECT_NEAR(read->placement.x, -1.0, 1e-12);
  EXPECT_NEAR(read->placement.y, -0.5, 1e-12);
  // The occupied top row is the last row of the reply; the rest is free.
  for (CORBA::ULong i = 0; i < 48; ++i) {
    EXPECT_EQ(read->reply->cells[i], i >= 44 ? 1.0f : 0.0f) << i;
  }
}

TEST(CommunityMap, MapsThatCannotBeUsedAreRefusedWithOneLine) {
  struct Case {
    const char* name;
    void (*spoil)(RTC::OGMap&);
  };
  const Case cases[] = {
      {"tile smaller than the map", [](RTC::OGMap& m) { m.map.width = 2; }},
      {"cells missing", [](RTC::OGMap& m) { m.map.cells.length(5); }},
      {"cell size 0", [](RTC::OGMap& m) { m.config.yScale = 0.0; }},
      {"cell size NaN", [](RTC::OGMap& m) { m.config.xScale = std::nan(""); }},
      {"origin infinite", [](RTC::OGMap& m) { m.config.origin.position.y = INFINITY; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTC::OGMap map;
    mapserver::fillCommunityMap(smallGrey(), 0.1, {}, map);
    c.spoil(map);
    std::ostringstream err;
    EXPECT_FALSE(communityMapFromReply(map, err));
    const std::string text = err.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
  // No map held: an empty map, no reply and no complaint.
  RTC::OGMap empty;
  mapserver::fillCommunityMap(cv::Mat(), 0.0, {}, empty);
  empty.config.xScale = empty.config.yScale = 0.1;
  std::ostringstream err;
  std::optional<CommunityMap> read = communityMapFromReply(empty, err);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->reply);
}

// A scan written in the specified laser record and sent on as RTC::RangeData (as the
// project's sensor sources do) arrives as the same engine scan, bit for bit.
TEST(RangeData, ScanOfTheSpecifiedRecordArrivesAsTheSameNumbers) {
  struct Header {
    float start, end;
    int count;
  };
  const Header headers[] = {{0.0f, 181.0f, 181}, {-45.3f, 225.7f, 541}, {0.25f, 180.25f, 720}};
  for (const Header& h : headers) {
    SCOPED_TRACE(h.count);
    SensorRTC::LaserRangeSensor::idl::TimedMeasuredData record;
    record.data.startPosition = h.start;
    record.data.endPosition = h.end;
    record.data.distance.length(h.count);
    for (int i = 0; i < h.count; ++i) {
      // Whole millimetres over the whole range, invalid ones included.
      const long values[] = {0, 5, 9, 10, 1234, 29999, 30000, 30001, 81910};
      record.data.distance[i] = values[i % 9] + (i / 9) * 997 % 20000 * (values[i % 9] > 10);
    }
    RTC::RangeData range;
    movo::sim::fillCommunityRange(range, record, {});
    std::ostringstream err;
    const std::optional<LaserScan> specified = laserScanFromPort(record.data, err);
    const std::optional<LaserScan> community = laserScanFromRangeData(range, err);
    ASSERT_TRUE(specified && community) << err.str();
    EXPECT_EQ(community->startAngle, specified->startAngle);
    EXPECT_EQ(community->endAngle, specified->endAngle);
    EXPECT_EQ(community->count, specified->count);
    EXPECT_EQ(community->ranges, specified->ranges);
  }
}

TEST(RangeData, LimitsStepAndBadAnglesOfARealLaser) {
  RTC::RangeData range;
  range.config.minAngle = -M_PI / 2;
  range.config.maxAngle = M_PI / 2;
  range.config.angularRes = M_PI / 180;
  range.config.minRange = 0.02;
  range.config.maxRange = 5.6;
  range.ranges.length(181);
  for (CORBA::ULong i = 0; i < 181; ++i) range.ranges[i] = 1.0;
  range.ranges[0] = 0.019;         // below minRange
  range.ranges[1] = 5.7;           // above maxRange
  range.ranges[2] = std::nan("");  // not a number
  range.ranges[3] = 5.6;           // the limit itself
  range.ranges[4] = 1.2345678;     // to the micrometre
  std::ostringstream err;
  std::optional<LaserScan> scan = laserScanFromRangeData(range, err);
  ASSERT_TRUE(scan) << err.str();
  EXPECT_NEAR(scan->startAngle, -90.0, 1e-5);
  EXPECT_NEAR(scan->endAngle, 91.0, 1e-5);  // one step past the last beam
  EXPECT_EQ(scan->count, 181);
  EXPECT_EQ(scan->ranges[0], -1.0);
  EXPECT_EQ(scan->ranges[1], -1.0);
  EXPECT_EQ(scan->ranges[2], -1.0);
  EXPECT_EQ(scan->ranges[3], 5600.0);
  EXPECT_EQ(scan->ranges[4], 1234.568);
  EXPECT_EQ(scan->ranges[5], 1000.0);

  // No step given: from minAngle to maxAngle over the beams.
  range.config.angularRes = 0.0;
  scan = laserScanFromRangeData(range, err);
  ASSERT_TRUE(scan);
  EXPECT_NEAR(scan->endAngle, 91.0, 1e-5);

  for (const double bad : {std::nan(""), HUGE_VAL}) {
    range.config.minAngle = bad;
    std::ostringstream badErr;
    EXPECT_FALSE(laserScanFromRangeData(range, badErr));
    EXPECT_NE(badErr.str().find("range sample dropped"), std::string::npos);
  }
  range.config.minAngle = 0.0;
  range.config.angularRes = 0.1;  // 181 beams over 18 rad
  EXPECT_FALSE(laserScanFromRangeData(range, err));
}

TEST(LaserMount, OdometryGoesToTheLaserAndTheEstimateComesBack) {
  const LaserMount mount{0.25, -0.1, 0.2};
  const PoseMm robot{1000.0, 2000.0, M_PI / 2};
  const PoseMm laser = laserPoseFromRobot(robot, mount);
  // Facing +y, the laser 0.25 m ahead and 0.1 m to the right.
  EXPECT_NEAR(laser.x, 1100.0, 1e-9);
  EXPECT_NEAR(laser.y, 2250.0, 1e-9);
  EXPECT_NEAR(laser.heading, M_PI / 2 + 0.2, 1e-12);
  const PoseMm back = robotPoseFromLaser(laser, mount);
  EXPECT_NEAR(back.x, robot.x, 1e-9);
  EXPECT_NEAR(back.y, robot.y, 1e-9);
  EXPECT_NEAR(back.heading, robot.heading, 1e-12);

  // No mount: the very same numbers.
  const PoseMm odd{1234.56789, -0.1, 7.5};
  const PoseMm same = robotPoseFromLaser(laserPoseFromRobot(odd, {}), {});
  EXPECT_EQ(same.x, odd.x);
  EXPECT_EQ(same.y, odd.y);
  EXPECT_EQ(same.heading, odd.heading);

  RTC::RangerGeometry geometry{};
  geometry.geometry.pose.position.x = 0.25;
  geometry.geometry.pose.orientation.y = 0.1;
  const std::optional<LaserMount> read = laserMountFromGeometry(geometry);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (LaserMount{0.25, 0.0, 0.1}));
  geometry.geometry.pose.position.y = std::nan("");
  EXPECT_FALSE(laserMountFromGeometry(geometry));
  geometry.geometry.pose.position.y = 200.0;
  EXPECT_FALSE(laserMountFromGeometry(geometry));
}

}  // namespace
