// The servant called directly in this process: what it answers when there is nothing
// sensible to serve, and how it reads the component's configuration variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "localizer/community_map.h"
#include "mapserver/absolute_map_service_svc_impl.h"
#include "mapserver/map_cells.h"
#include "mapserver/og_map_server_svc_impl.h"
#include "tests/support/message_log.h"
#include "tests/support/temp_dir.h"

namespace {

// The 3 x 2 image: top row (0, 128, 255), bottom row (255, 255, 0).
cv::Mat threeByTwo() {
  cv::Mat image(2, 3, CV_8UC1);
  const uint8_t pixels[] = {0, 128, 255, 255, 255, 0};
  std::copy(std::begin(pixels), std::end(pixels), image.data);
  return image;
}

class AbsoluteMapServiceTest : public testing::Test {
 protected:
  AbsoluteMapServiceTest() {
    map_path = dir.file("map.png");
    EXPECT_TRUE(cv::imwrite(map_path, threeByTwo()));
    servant = std::make_unique<AbsoluteMapServiceSVC_impl>(
        map_path, map_scale,
        [this] {
          ++configuration_reads;
          return std::unique_lock<std::recursive_mutex>(configuration_mutex);
        },
        messages.stream());
  }

  movo::test::TempDir dir{"mapserver-servant"};
  std::string map_path;
  double map_scale = 0.1;
  std::recursive_mutex configuration_mutex;
  int configuration_reads = 0;
  movo::test::MessageLog messages;  // what the servant said
  std::unique_ptr<AbsoluteMapServiceSVC_impl> servant;
};

TEST_F(AbsoluteMapServiceTest, MapRequestWithoutImageHasNoCells) {
  // No configuration request yet: nothing is loaded.
  Movo::TimedFloatAbsoluteOGMapData_var before = servant->getFloatAbsoluteOGMap(0, 0, 3, 2);
  EXPECT_EQ(before->cells.length(), 0u);
  EXPECT_EQ(before->mapconfig.width, 0u);
  EXPECT_EQ(before->mapconfig.xScale, 0.1);

  RTC::OGMapConfig config = servant->getAbsoluteOGMapConfig();
  EXPECT_EQ(config.width, 3u);
  EXPECT_EQ(config.height, 2u);

  // The file goes away: the next configuration request keeps reporting the last good
  // size, says once that the file could not be read, and nothing is served any more.
  map_path = dir.file("missing.png");
  messages.take();
  config = servant->getAbsoluteOGMapConfig();
  servant->getAbsoluteOGMapConfig();
  const std::string said = messages.take();
  EXPECT_EQ(config.width, 3u);
  EXPECT_EQ(config.height, 2u);
  EXPECT_NE(said.find("missing.png"), std::string::npos) << said;
  EXPECT_EQ(said.find("missing.png"), said.rfind("missing.png")) << "said more than once: " << said;
  Movo::TimedAbsoluteOGMapData_var after = servant->getAbsoluteOGMap(0, 0, 3, 2);
  EXPECT_EQ(after->cells.length(), 0u);

  // A file that is no image is reported the same way; a good one is served again.
  map_path = dir.file("not_an_image.png");
  {
    std::FILE* f = std::fopen(map_path.c_str(), "w");
    std::fputs("text", f);
    std::fclose(f);
  }
  messages.take();
  servant->getAbsoluteOGMapConfig();
  EXPECT_NE(messages.take().find("not_an_image.png"), std::string::npos);
  map_path = dir.file("map.png");
  servant->getAbsoluteOGMapConfig();
  after = servant->getAbsoluteOGMap(0, 0, 3, 2);
  EXPECT_EQ(after->cells.length(), 6u);

  // An empty MapData after a good file is said too (it once matched "nothing said yet").
  map_path.clear();
  messages.take();
  servant->getAbsoluteOGMapConfig();
  const std::string emptyPath = messages.take();
  EXPECT_NE(emptyPath.find("Map file \"\""), std::string::npos) << emptyPath;
}

TEST_F(AbsoluteMapServiceTest, ReadsConfigurationThroughTheComponentAtEveryCall) {
  servant->getAbsoluteOGMapConfig();
  const int reads = configuration_reads;
  map_scale = 0.05;
  Movo::TimedAbsoluteOGMapData_var reply = servant->getAbsoluteOGMap(0.05, 0, 2, 1);
  EXPECT_EQ(configuration_reads, reads + 1);
  EXPECT_EQ(reply->mapconfig.xScale, 0.05);
  EXPECT_EQ(reply->mapconfig.yScale, 0.05);
  // 0.05 m is one column at 0.05 m per cell: image columns 1 and 2 of image row 0 (a
  // window's rows are counted from the top of the image, as stored).
  ASSERT_EQ(reply->cells.length(), 2u);
  EXPECT_EQ(reply->cells[0], 50);
  EXPECT_EQ(reply->cells[1], 100);
  Movo::TimedFloatAbsoluteOGMapData_var second = servant->getFloatAbsoluteOGMap(0, 0, 1, 1);
  EXPECT_EQ(configuration_reads, reads + 2);
}

TEST_F(AbsoluteMapServiceTest, UnusableRequestsGetNoCellsAndAMessage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    double scale_m;
    double x;
    double y;
    CORBA::ULong width;
    CORBA::ULong height;
  };
  const Case cases[] = {
      {"zero scale", 0.0, 0, 0, 3, 2},
      {"negative scale", -0.1, 0, 0, 3, 2},
      {"scale not a number", nan, 0, 0, 3, 2},
      {"x not a number", 0.1, nan, 0, 3, 2},
      {"y infinite", 0.1, 0, -inf, 3, 2},
      {"window beyond any message", 0.1, 0, 0, 65535, 65535},
      {"window of 4 G cells", 0.1, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  servant->getAbsoluteOGMapConfig();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    map_scale = c.scale_m;
    messages.take();
    Movo::TimedAbsoluteOGMapData_var octets =
        servant->getAbsoluteOGMap(c.x, c.y, c.width, c.height);
    Movo::TimedFloatAbsoluteOGMapData_var floats =
        servant->getFloatAbsoluteOGMap(c.x, c.y, c.width, c.height);
    const std::string said = messages.take();
    EXPECT_EQ(octets->cells.length(), 0u);
    EXPECT_EQ(floats->cells.length(), 0u);
    EXPECT_NE(said.find("getAbsoluteOGMap"), std::string::npos) << said;
    EXPECT_NE(said.find("getFloatAbsoluteOGMap"), std::string::npos) << said;
    // The reply still says which map it is about.
    EXPECT_EQ(octets->mapconfig.width, 3u);
    EXPECT_EQ(floats->mapconfig.height, 2u);
  }
  // And the servant keeps serving.
  map_scale = 0.1;
  Movo::TimedAbsoluteOGMapData_var reply = servant->getAbsoluteOGMap(0, 0, 3, 2);
  EXPECT_EQ(reply->cells.length(), 6u);
}

// A client that asks again every second (the localizer waiting for a map) must not
// fill the log: each problem is said once per change of it, and again only after the
// operation has succeeded in between.
TEST_F(AbsoluteMapServiceTest, AProblemIsSaidOncePerChangeNotPerCall) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Step {
    const char* what;
    double scale_m;
    CORBA::ULong width, height;  // of the float window
    int lines;                   // said over five configuration and map requests
  };
  const Step steps[] = {
      {"zero scale", 0.0, 3, 2, 2},  // the configuration request and the map request
      {"still zero", 0.0, 3, 2, 0},
      {"scale not a number", nan, 3, 2, 2},
      {"usable scale", 0.1, 3, 2, 0},
      {"window beyond any message", 0.1, 65535, 65535, 1},
      {"the same window", 0.1, 65535, 65535, 0},
      {"another window beyond", 0.1, 65535, 65534, 1},
      {"a window that is sent", 0.1, 3, 2, 0},
      {"beyond again", 0.1, 65535, 65534, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    map_scale = step.scale_m;
    messages.take();
    for (int call = 0; call < 5; ++call) {
      servant->getAbsoluteOGMapConfig();
      Movo::TimedFloatAbsoluteOGMapData_var reply =
          servant->getFloatAbsoluteOGMap(0, 0, step.width, step.height);
    }
    const std::string said = messages.take();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), step.lines) << said;
  }
}

// Many localizers activated at once ask for the configuration together: the file is
// read once for all that arrive during a read (and once more for those after it), not
// once each side by side, which held a copy of the map per request. A request that
// comes after the file changed still gets the new file.
TEST_F(AbsoluteMapServiceTest, ConfigurationRequestsArrivingTogetherShareOneRead) {
  // Noise compresses badly: the image takes a while to decode.
  cv::Mat large(1500, 2000, CV_8UC1);
  cv::randu(large, 0, 256);
  ASSERT_TRUE(cv::imwrite(map_path, large));
  constexpr int kRequests = 16;
  std::vector<std::thread> requests;
  std::vector<RTC::OGMapConfig> answers(kRequests);
  const int before = configuration_reads;
  for (int i = 0; i < kRequests; ++i) {
    requests.emplace_back([&, i] { answers[i] = servant->getAbsoluteOGMapConfig(); });
  }
  for (std::thread& request : requests) request.join();
  // At most a read for the first and one for all that came while it ran, give or take
  // threads that start late on a busy machine.
  EXPECT_LE(configuration_reads - before, kRequests / 2);
  for (const RTC::OGMapConfig& answer : answers) {
    EXPECT_EQ(answer.width, 2000u);
    EXPECT_EQ(answer.height, 1500u);
  }
  ASSERT_TRUE(cv::imwrite(map_path, threeByTwo()));
  EXPECT_EQ(servant->getAbsoluteOGMapConfig().width, 3u);
}

// A map file that has not changed since its image was read is not decoded again (the
// held image is kept); one that changed, or changed so recently that a further change
// might not show in its times, is read again.
TEST_F(AbsoluteMapServiceTest, AnUnchangedMapFileIsNotDecodedAgain) {
  // The fixture wrote the file; its times must lie more than a second before the read.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  servant->getAbsoluteOGMapConfig();
  cv::Mat before = servant->heldMap().grey;  // kept alive: a new image cannot take its place
  servant->getAbsoluteOGMapConfig();
  EXPECT_EQ(servant->heldMap().grey.data, before.data) << "unchanged file decoded again";

  cv::Mat other = threeByTwo();
  other.at<uint8_t>(0, 0) = 255;
  ASSERT_TRUE(cv::imwrite(map_path, other));  // the same size, written in place
  EXPECT_EQ(servant->getAbsoluteOGMapConfig().width, 3u);
  cv::Mat rewritten = servant->heldMap().grey;
  EXPECT_NE(rewritten.data, before.data);
  EXPECT_EQ(rewritten.at<uint8_t>(0, 0), 255);
  servant->getAbsoluteOGMapConfig();  // changed just now: read again to be sure
  EXPECT_NE(servant->heldMap().grey.data, rewritten.data);
}

TEST_F(AbsoluteMapServiceTest, TimeStampIsTheServantsCreationTime) {
  servant->getAbsoluteOGMapConfig();
  Movo::TimedAbsoluteOGMapData_var first = servant->getAbsoluteOGMap(0, 0, 1, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Movo::TimedFloatAbsoluteOGMapData_var second = servant->getFloatAbsoluteOGMap(0, 0, 0, 0);
  EXPECT_EQ(first->tm.sec, second->tm.sec);
  EXPECT_EQ(first->tm.nsec, second->tm.nsec);
  EXPECT_EQ(first->tm.nsec % 1000000u, 0u);  // whole milliseconds
  EXPECT_EQ(second->cells.length(), 0u);     // an empty window is no error
}

TEST_F(AbsoluteMapServiceTest, YamlMapIsServedInCellsOfInputMapScaleWithItsFrame) {
  // 6 x 4 pixels at 0.05 m (ROS convention: black occupied, white free, 205 unknown):
  // one occupied pixel in the second column of the top row, unknown in the last column.
  cv::Mat image(4, 6, CV_8UC1, cv::Scalar(254));
  image.at<uint8_t>(0, 1) = 0;
  for (int row = 0; row < 4; ++row) image.at<uint8_t>(row, 5) = 205;
  ASSERT_TRUE(cv::imwrite(dir.file("ros.pgm"), image));
  {
    std::FILE* f = std::fopen(dir.file("ros.yaml").c_str(), "w");
    std::fputs("image: ros.pgm\nresolution: 0.05\norigin: [10.0, -4.0, 1.5707963]\n", f);
    std::fclose(f);
  }
  map_path = dir.file("ros.yaml");
  const RTC::OGMapConfig config = servant->getAbsoluteOGMapConfig();
  EXPECT_EQ(config.xScale, 0.1);
  EXPECT_EQ(config.width, 3u);
  EXPECT_EQ(config.height, 2u);
  // The localizer's addressing stays the map frame: origin (0, 0) at the bottom-left.
  EXPECT_EQ(config.origin.position.x, 0.0);
  Movo::TimedAbsoluteOGMapData_var reply = servant->getAbsoluteOGMap(0, 0, 3, 2);
  ASSERT_EQ(reply->cells.length(), 6u);
  // Bottom row first: free, free, unknown; top row: occupied, free, unknown.
  const uint8_t expected[] = {0, 0, 50, 100, 0, 50};
  for (CORBA::ULong i = 0; i < 6; ++i) EXPECT_EQ(reply->cells[i], expected[i]) << "cell " << i;

  const LoadedMap held = servant->heldMap();
  EXPECT_TRUE(held.fromYaml);
  EXPECT_EQ(held.frame.resolution_m, 0.05);
  EXPECT_EQ(held.frame.origin_x_m, 10.0);
  EXPECT_EQ(held.frame.origin_y_m, -4.0);
  EXPECT_EQ(held.frame.origin_yaw_rad, 1.5707963);
  EXPECT_EQ(held.fileGrey.size(), cv::Size(6, 4));
  EXPECT_EQ(held.cell_m, 0.1);

  // A later InputMapScale resamples at the next configuration request, not before.
  map_scale = 0.2;
  Movo::TimedAbsoluteOGMapData_var before = servant->getAbsoluteOGMap(0, 0, 3, 2);
  EXPECT_EQ(before->mapconfig.xScale, 0.1);
  EXPECT_EQ(servant->getAbsoluteOGMapConfig().width, 2u);
}

// The same YAML map through "mapServer": the cells the other service serves, in the
// mobile-robot components' convention, and the YAML's origin and yaw carried so that the
// localizer's reader puts the grid's bottom-left corner back where the YAML says.
TEST_F(AbsoluteMapServiceTest, YamlMapOnTheOGMapServerKeepsItsCellsAndItsWorldFrame) {
  cv::Mat image(4, 6, CV_8UC1, cv::Scalar(254));
  image.at<uint8_t>(0, 1) = 0;
  for (int row = 0; row < 4; ++row) image.at<uint8_t>(row, 5) = 205;
  ASSERT_TRUE(cv::imwrite(dir.file("ros.pgm"), image));
  {
    std::FILE* f = std::fopen(dir.file("ros.yaml").c_str(), "w");
    std::fputs("image: ros.pgm\nresolution: 0.05\norigin: [10.0, -4.0, 0.5]\n", f);
    std::fclose(f);
  }
  map_path = dir.file("ros.yaml");
  OGMapServerSVC_impl mapServer(*servant);
  RTC::OGMap_var map;
  ASSERT_EQ(mapServer.requestCurrentBuiltMap(map.out()), RTC::RETVAL_OK);
  ASSERT_EQ(map->config.width, 3u);
  ASSERT_EQ(map->config.height, 2u);
  EXPECT_EQ(map->config.xScale, 0.1);
  EXPECT_EQ(map->config.origin.heading, 0.5);
  // Top row first, white free: occupied, free, unknown; then free, free, unknown.
  const int top[] = {0, 255, 127}, bottom[] = {255, 255, 127};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(map->map.cells[c], top[c]) << c;
    EXPECT_EQ(map->map.cells[3 + c], bottom[c]) << c;
  }
  std::ostringstream err;
  const std::optional<CommunityMap> read = communityMapFromReply(map.in(), err);
  ASSERT_TRUE(read && read->reply) << err.str();
  EXPECT_NEAR(read->placement.x, 10.0, 1e-12);
  EXPECT_NEAR(read->placement.y, -4.0, 1e-12);
  EXPECT_EQ(read->placement.yaw, 0.5);
  // The localizer's float cells are those of the other service, row for row.
  Movo::TimedFloatAbsoluteOGMapData_var same = servant->getFloatAbsoluteOGMap(0, 0, 3, 2);
  ASSERT_EQ(same->cells.length(), read->reply->cells.size());
  for (CORBA::ULong i = 0; i < 6; ++i) EXPECT_EQ(read->reply->cells[i], same->cells[i]) << i;

  // No map held: an empty map and RETVAL_EMPTY_MAP.
  map_path = dir.file("missing.png");
  RTC::OGMap_var none;
  EXPECT_EQ(mapServer.requestCurrentBuiltMap(none.out()), RTC::RETVAL_EMPTY_MAP);
  EXPECT_EQ(none->map.cells.length(), 0u);
}

// The sample map drawn at 0.05 m per cell in the ROS convention (black occupied, white
// free, 205 unknown) with an origin and a yaw: served at 0.1 m, every cell is the cell
// the 0.1 m image gives, and the frame travels with the map.
TEST_F(AbsoluteMapServiceTest, FineYamlMapServesTheCellsOfTheCoarseImage) {
  const std::string sample = std::string(MOVO_SOURCE_DIR) + "/maps/sample_map.png";
  const cv::Mat coarse = cv::imread(sample, cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(coarse.empty()) << sample;
  cv::Mat fine(coarse.rows * 2, coarse.cols * 2, CV_8UC1);
  for (int r = 0; r < fine.rows; ++r) {
    for (int c = 0; c < fine.cols; ++c) {
      const uint8_t v = coarse.at<uint8_t>(r / 2, c / 2);
      fine.at<uint8_t>(r, c) = v == 255 ? 0 : (v == 0 ? 254 : 205);
    }
  }
  ASSERT_TRUE(cv::imwrite(dir.file("fine.pgm"), fine));
  {
    std::FILE* f = std::fopen(dir.file("fine.yaml").c_str(), "w");
    std::fputs(
        "image: fine.pgm\nresolution: 0.05\norigin: [-12.25, 3.5, 0.7]\nnegate: 0\n"
        "occupied_thresh: 0.65\nfree_thresh: 0.196\nmode: trinary\n",
        f);
    std::fclose(f);
  }
  const auto servedCells = [&](const std::string& path) {
    map_path = path;
    const RTC::OGMapConfig config = servant->getAbsoluteOGMapConfig();
    EXPECT_EQ(config.xScale, 0.1) << path;
    Movo::TimedAbsoluteOGMapData_var reply =
        servant->getAbsoluteOGMap(0, 0, config.width, config.height);
    return std::vector<uint8_t>(reply->cells.get_buffer(),
                                reply->cells.get_buffer() + reply->cells.length());
  };
  const std::vector<uint8_t> fromImage = servedCells(sample);
  const std::vector<uint8_t> fromYaml = servedCells(dir.file("fine.yaml"));
  ASSERT_EQ(fromImage.size(), static_cast<std::size_t>(coarse.total()));
  EXPECT_TRUE(fromYaml == fromImage);
  const LoadedMap held = servant->heldMap();
  EXPECT_EQ(held.frame.origin_x_m, -12.25);
  EXPECT_EQ(held.frame.origin_yaw_rad, 0.7);
  EXPECT_EQ(held.fileGrey.size(), fine.size());
  // The sample map's own map.yaml (the server's image read with negate 1) is the image.
  EXPECT_TRUE(servedCells(std::string(MOVO_SOURCE_DIR) + "/maps/sample_map.yaml") == fromImage);
}

}  // namespace
