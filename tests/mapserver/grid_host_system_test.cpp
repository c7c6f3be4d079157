// GridHostComp as users run it: a real program registered in a private naming
// service, its map service called over CORBA on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/mapserver/grid_host_runner.h"
#include "tests/support/child_process.h"

namespace movo::test {
namespace {

// The 3 x 2 image: top row (0, 128, 255), bottom row (255, 255, 0).
cv::Mat threeByTwo() {
  cv::Mat image(2, 3, CV_8UC1);
  const uint8_t pixels[] = {0, 128, 255, 255, 255, 0};
  std::copy(std::begin(pixels), std::end(pixels), image.data);
  return image;
}

// A w x h image whose every pixel is different from its neighbours and whose grey
// levels depend on `seed`, so that a reply from the wrong image or the wrong place is
// caught.
cv::Mat patternImage(int width, int height, int seed) {
  cv::Mat image(height, width, CV_8UC1);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) image.at<uint8_t>(r, c) = (r * 31 + c * 7 + seed) % 256;
  }
  return image;
}

float floatOf(uint8_t octet) {
  return octet == 255 ? -1.0f : octet == 100 ? 1.0f : octet == 50 ? 128.0f / 255.0f : 0.0f;
}

class GridHostSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(writeMapAtomically(runner.defaultMapPath(), threeByTwo()));
    ASSERT_TRUE(runner.start()) << runner.error();
  }
  void TearDown() override {
    EXPECT_TRUE(runner.process().running()) << "GridHostComp ended\n" << runner.log();
    // A clean shut-down on SIGTERM; in a sanitizer build also no report of the server.
    EXPECT_EQ(runner.process().stop(), 0) << runner.log();
    const std::string said = runner.process().stderrText();
    EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
    EXPECT_EQ(said.find("runtime error"), std::string::npos) << said;
    if (HasFailure()) std::cerr << runner.log();
  }

  GridHostRunner runner;
};

TEST_F(GridHostSystemTest, ServesWindowsOfTheImageBottomRowFirst) {
  // Default configuration: "data/gmap.png" in the working directory, 0.1 m per cell.
  const RTC::OGMapConfig config = runner.service()->getAbsoluteOGMapConfig();
  EXPECT_EQ(config.xScale, 0.1);
  EXPECT_EQ(config.yScale, 0.1);
  EXPECT_EQ(config.width, 3u);
  EXPECT_EQ(config.height, 2u);
  EXPECT_EQ(config.origin.position.x, 0.0);
  EXPECT_EQ(config.origin.position.y, 0.0);
  EXPECT_EQ(config.origin.heading, 0.0);

  constexpr int O = 255;
  struct Case {
    const char* what;
    double x;
    double y;
    CORBA::ULong width;
    CORBA::ULong height;
    std::vector<int> octets;
  };
  const Case cases[] = {
      {"whole image upside down", 0, 0, 3, 2, {100, 100, 0, 0, 50, 100}},
      {"one column left of the image", -0.1, 0, 4, 2, {O, 100, 100, 0, O, 0, 50, 100}},
      {"x = -0.05 truncates to column 0", -0.05, 0, 3, 2, {100, 100, 0, 0, 50, 100}},
      {"larger than the image: rows below it first",
       0,
       0,
       4,
       3,
       {O, O, O, O, 100, 100, 0, O, 0, 50, 100, O}},
      {"empty window", 0, 0, 0, 2, {}},
  };
  RTC::Time first_stamp{};
  bool have_stamp = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Movo::TimedAbsoluteOGMapData_var octets =
        runner.service()->getAbsoluteOGMap(c.x, c.y, c.width, c.height);
    Movo::TimedFloatAbsoluteOGMapData_var floats =
        runner.service()->getFloatAbsoluteOGMap(c.x, c.y, c.width, c.height);
    ASSERT_EQ(octets->cells.length(), c.octets.size());
    ASSERT_EQ(floats->cells.length(), c.octets.size());
    for (std::size_t i = 0; i < c.octets.size(); ++i) {
      EXPECT_EQ(octets->cells[i], c.octets[i]) << "cell " << i;
      EXPECT_EQ(floats->cells[i], floatOf(static_cast<uint8_t>(c.octets[i]))) << "cell " << i;
    }
    for (const RTC::OGMapConfig& reply : {octets->mapconfig, floats->mapconfig}) {
      // Size of the whole image, origin = the requested corner.
      EXPECT_EQ(reply.width, 3u);
      EXPECT_EQ(reply.height, 2u);
      EXPECT_EQ(reply.xScale, 0.1);
      EXPECT_EQ(reply.origin.position.x, c.x);
      EXPECT_EQ(reply.origin.position.y, c.y);
      EXPECT_EQ(reply.origin.heading, 0.0);
    }
    // One time stamp for the life of the servant.
    if (!have_stamp) {
      first_stamp = octets->tm;
      have_stamp = true;
    }
    EXPECT_EQ(octets->tm.sec, first_stamp.sec);
    EXPECT_EQ(octets->tm.nsec, first_stamp.nsec);
    EXPECT_EQ(floats->tm.sec, first_stamp.sec);
    EXPECT_EQ(floats->tm.nsec, first_stamp.nsec);
  }
}

TEST_F(GridHostSystemTest, ReplacedFileIsServedAfterTheNextConfigurationRequest) {
  runner.service()->getAbsoluteOGMapConfig();
  const cv::Mat larger = patternImage(5, 4, 3);
  ASSERT_TRUE(writeMapAtomically(runner.defaultMapPath(), larger));

  // Without a configuration request the old image is still served.
  Movo::TimedAbsoluteOGMapData_var before = runner.service()->getAbsoluteOGMap(0, 0, 3, 2);
  EXPECT_EQ(before->mapconfig.width, 3u);
  EXPECT_EQ(before->cells[0], 100);

  const RTC::OGMapConfig config = runner.service()->getAbsoluteOGMapConfig();
  EXPECT_EQ(config.width, 5u);
  EXPECT_EQ(config.height, 4u);
  Movo::TimedAbsoluteOGMapData_var after = runner.service()->getAbsoluteOGMap(0, 0, 5, 4);
  EXPECT_EQ(after->mapconfig.width, 5u);
  EXPECT_EQ(after->mapconfig.height, 4u);
  const std::vector<uint8_t> expected = referenceOctetWindow(larger, 0, 0, 5, 4);
  ASSERT_EQ(after->cells.length(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), after->cells.get_buffer()));

  // The file goes away: the size of the last good image is still reported, map
  // requests answer without cells, and the error stream says so once.
  ASSERT_EQ(std::remove(runner.defaultMapPath().c_str()), 0);
  const RTC::OGMapConfig missing = runner.service()->getAbsoluteOGMapConfig();
  runner.service()->getAbsoluteOGMapConfig();
  EXPECT_EQ(missing.width, 5u);
  EXPECT_EQ(missing.height, 4u);
  Movo::TimedFloatAbsoluteOGMapData_var none = runner.service()->getFloatAbsoluteOGMap(0, 0, 5, 4);
  EXPECT_EQ(none->cells.length(), 0u);
  const std::string said = runner.process().stderrText();
  const std::size_t first = said.find("data/gmap.png");
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find("data/gmap.png", first + 1), std::string::npos) << said;
}

#ifdef MOVO_RTSYS
TEST_F(GridHostSystemTest, ConfigurationSetWithRtsysReachesTheNextReply) {
  runner.service()->getAbsoluteOGMapConfig();
  // A different file that must not be picked up: only the scale may change.
  ASSERT_TRUE(writeMapAtomically(runner.defaultMapPath(), patternImage(7, 7, 1)));

  const RunResult set =
      runProgram({MOVO_RTSYS, "conf", runner.componentPath(), "set", "InputMapScale", "0.05"});
  ASSERT_EQ(set.exit_status, 0) << set.out << set.err;

  // The component was never activated; the new scale reaches the very next reply, and
  // the image is not read again for it.
  Movo::TimedFloatAbsoluteOGMapData_var reply =
      runner.service()->getFloatAbsoluteOGMap(0.05, 0, 2, 2);
  EXPECT_EQ(reply->mapconfig.xScale, 0.05);
  EXPECT_EQ(reply->mapconfig.yScale, 0.05);
  EXPECT_EQ(reply->mapconfig.width, 3u) << "the image was reloaded";
  // 0.05 m is now one column: columns 1 and 2 of the 3 x 2 image, bottom row first.
  ASSERT_EQ(reply->cells.length(), 4u);
  EXPECT_EQ(reply->cells[0], 1.0f);
  EXPECT_EQ(reply->cells[1], 0.0f);
  EXPECT_EQ(reply->cells[2], 128.0f / 255.0f);
  EXPECT_EQ(reply->cells[3], 1.0f);

  const RunResult get =
      runProgram({MOVO_RTSYS, "conf", runner.componentPath(), "get", "InputMapScale"});
  EXPECT_EQ(get.exit_status, 0) << get.err;
  EXPECT_NE(get.out.find("0.05"), std::string::npos) << get.out;

  // A new path is read by the next configuration request.
  ASSERT_TRUE(writeMapAtomically(runner.workDir().file("other.png"), patternImage(6, 2, 9)));
  const RunResult path = runProgram({MOVO_RTSYS, "conf", runner.componentPath(), "set", "MapData",
                                     runner.workDir().file("other.png")});
  ASSERT_EQ(path.exit_status, 0) << path.out << path.err;
  const RTC::OGMapConfig config = runner.service()->getAbsoluteOGMapConfig();
  EXPECT_EQ(config.width, 6u);
  EXPECT_EQ(config.height, 2u);
  EXPECT_EQ(config.xScale, 0.05);
}
#endif

TEST_F(GridHostSystemTest, ConcurrentClientsGetConsistentRepliesWhileTheFileIsReplaced) {
  // Two images of different sizes take turns in the map file.
  const cv::Mat images[] = {patternImage(64, 40, 0), patternImage(90, 55, 100)};
  ASSERT_TRUE(writeMapAtomically(runner.defaultMapPath(), images[0]));
  runner.service()->getAbsoluteOGMapConfig();

  constexpr int kClients = 16;
  constexpr int kRoundsPerClient = 12;  // each round: one configuration, one map request
  // The clients go on until the file has been replaced this often after their first
  // call, however the threads are scheduled on a loaded machine.
  constexpr int kReplacements = 3;
  std::atomic<bool> writing{true};
  std::atomic<int> replacements{0};
  std::atomic<int> calls{0};
  std::thread writer([&] {
    while (writing && calls == 0) std::this_thread::yield();
    for (int i = 1; writing; ++i) {
      writeMapAtomically(runner.defaultMapPath(), images[i % 2]);
      ++replacements;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  // A bound so that a writer that never gets to run fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<int> rounds(kClients, 0);
  std::vector<std::string> faults(kClients);
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      try {
        for (int& round = rounds[t];
             (round < kRoundsPerClient ||
              (replacements < kReplacements && std::chrono::steady_clock::now() < deadline)) &&
             faults[t].empty();
             ++round) {
          const RTC::OGMapConfig config = runner.service()->getAbsoluteOGMapConfig();
          ++calls;
          const bool first = config.width == 64 && config.height == 40;
          const bool second = config.width == 90 && config.height == 55;
          if (!first && !second) {
            faults[t] = "configuration of " + std::to_string(config.width) + " x " +
                        std::to_string(config.height);
            break;
          }
          // Whole map as reported; the file may change meanwhile, so the reply says
          // which image it was built from and must match that image exactly.
          const bool octet = (t + round) % 2 == 0;
          CORBA::ULong width = 0;
          CORBA::ULong height = 0;
          // Cells on the octet scale; float cells through the grey level they encode.
          std::vector<int> cells;
          if (octet) {
            Movo::TimedAbsoluteOGMapData_var reply =
                runner.service()->getAbsoluteOGMap(0, 0, config.width, config.height);
            width = reply->mapconfig.width;
            height = reply->mapconfig.height;
            for (CORBA::ULong i = 0; i < reply->cells.length(); ++i)
              cells.push_back(reply->cells[i]);
          } else {
            Movo::TimedFloatAbsoluteOGMapData_var reply =
                runner.service()->getFloatAbsoluteOGMap(0, 0, config.width, config.height);
            width = reply->mapconfig.width;
            height = reply->mapconfig.height;
            for (CORBA::ULong i = 0; i < reply->cells.length(); ++i) {
              const float cell = reply->cells[i];
              cells.push_back(cell < 0 ? 255
                                       : static_cast<int>(std::lround(cell * 255.0f)) * 100 / 255);
            }
          }
          ++calls;
          const cv::Mat* source = width == 64 && height == 40   ? &images[0]
                                  : width == 90 && height == 55 ? &images[1]
                                                                : nullptr;
          if (source == nullptr) {
            faults[t] = "map reply of " + std::to_string(width) + " x " + std::to_string(height);
            break;
          }
          const std::vector<uint8_t> expected =
              referenceOctetWindow(*source, 0, 0, config.width, config.height);
          if (cells.size() != expected.size()) {
            faults[t] = "reply with " + std::to_string(cells.size()) + " cells";
            break;
          }
          for (std::size_t i = 0; i < cells.size(); ++i) {
            const int got = cells[i];
            if (got != expected[i]) {
              faults[t] = "cell " + std::to_string(i) + " is " + std::to_string(got) +
                          ", expected " + std::to_string(expected[i]);
              break;
            }
          }
        }
      } catch (const CORBA::Exception& e) {
        faults[t] = std::string("CORBA exception ") + e._name();
      }
    });
  }
  for (std::thread& client : clients) client.join();
  writing = false;
  writer.join();

  int roundsDone = 0;
  for (int t = 0; t < kClients; ++t) {
    EXPECT_EQ(faults[t], "") << "client " << t;
    EXPECT_GE(rounds[t], kRoundsPerClient) << "client " << t;
    roundsDone += rounds[t];
  }
  EXPECT_EQ(calls.load(), roundsDone * 2);
  EXPECT_GE(replacements.load(), kReplacements);
  // Still serving.
  const RTC::OGMapConfig config = runner.service()->getAbsoluteOGMapConfig();
  EXPECT_TRUE(config.width == 64 || config.width == 90);
}

TEST_F(GridHostSystemTest, WholeFloatMapOf2500x2500ReachesTheClient) {
  // 25 MB of floats: more than the ORB's usual 2 MB message limit, with the program's
  // default settings.
  cv::Mat big(2500, 2500, CV_8UC1, cv::Scalar(0));
  big.row(0).setTo(255);           // top image row: sent last
  big.col(2499).setTo(128);        // right column
  big.at<uint8_t>(2499, 0) = 255;  // bottom-left pixel: map cell (0, 0), sent first
  ASSERT_TRUE(writeMapAtomically(runner.defaultMapPath(), big));
  const RTC::OGMapConfig config = runner.service()->getAbsoluteOGMapConfig();
  ASSERT_EQ(config.width, 2500u);
  ASSERT_EQ(config.height, 2500u);

  Movo::TimedFloatAbsoluteOGMapData_var reply =
      runner.service()->getFloatAbsoluteOGMap(0, 0, config.width, config.height);
  ASSERT_EQ(reply->cells.length(), 2500u * 2500u);
  const CORBA::Float* cells = reply->cells.get_buffer();
  EXPECT_EQ(cells[0], 1.0f);
  EXPECT_EQ(cells[1], 0.0f);
  EXPECT_EQ(cells[2499], 128.0f / 255.0f);
  EXPECT_EQ(cells[2500 * 2499 + 5], 1.0f);  // last reply row = top image row
  EXPECT_EQ(cells[2500 * 1000 + 1000], 0.0f);
}

}  // namespace
}  // namespace movo::test
