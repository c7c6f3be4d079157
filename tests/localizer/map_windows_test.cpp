// The map fetch against the real map service servant in this process: a map larger
// than one message arrives in windows, cut to the part the world grid holds and cell
// for cell what the whole-map reply gives; a cell size that is no positive number
// ends the fetch at once with a line that says so.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>

#include "localizer/map_acquisition.h"
#include "mapserver/absolute_map_service_svc_impl.h"
#include "tests/support/message_log.h"
#include "tests/support/temp_dir.h"

namespace {

struct Orb {
  CORBA::ORB_var orb;
  PortableServer::POA_var poa;
  static Orb& get() {
    static Orb instance = [] {
      Orb o;
      int argc = 0;
      o.orb = CORBA::ORB_init(argc, nullptr);
      CORBA::Object_var obj = o.orb->resolve_initial_references("RootPOA");
      o.poa = PortableServer::POA::_narrow(obj);
      PortableServer::POAManager_var manager = o.poa->the_POAManager();
      manager->activate();
      return o;
    }();
    return instance;
  }
};

// Grey level of image column ix, image row iy (rows from the top): differs between
// neighbours along both axes, so a shifted or flipped window shows.
uint8_t greyAt(int ix, int iy) { return static_cast<uint8_t>((ix * 7 + iy * 13) % 256); }

class MapWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    servant_ = new AbsoluteMapServiceSVC_impl(mapPath_, mapScale_, {}, serverMessages_.stream());
    oid_ = Orb::get().poa->activate_object(servant_);
    CORBA::Object_var obj = Orb::get().poa->id_to_reference(oid_.in());
    ref_ = Movo::AbsoluteMapService::_narrow(obj);
  }
  void TearDown() override {
    Orb::get().poa->deactivate_object(oid_.in());
    servant_->_remove_ref();
  }
  // Serves a width x height image of greyAt (a raw grey file: quick to write and read).
  void serveImage(int width, int height) {
    cv::Mat image(height, width, CV_8UC1);
    for (int iy = 0; iy < height; ++iy)
      for (int ix = 0; ix < width; ++ix) image.at<uint8_t>(iy, ix) = greyAt(ix, iy);
    mapPath_ = dir_.file("map_" + std::to_string(width) + "x" + std::to_string(height) + ".pgm");
    ASSERT_TRUE(cv::imwrite(mapPath_, image));
  }
  MapServiceSource source() {
    return [this] { return Movo::AbsoluteMapService::_duplicate(ref_.in()); };
  }

  movo::test::TempDir dir_{"map-windows"};
  std::string mapPath_;
  double mapScale_ = 0.1;
  movo::test::MessageLog serverMessages_;  // what the map server said
  AbsoluteMapServiceSVC_impl* servant_ = nullptr;
  PortableServer::ObjectId_var oid_;
  Movo::AbsoluteMapService_var ref_;
};

// Number of cells of `map` that differ from the whole-map reply of an image of
// imageHeight rows (cell i: column i mod width, row i div width from the bottom).
long long cellsDifferingFromTheWholeMap(const GlobalMapData& map, int imageHeight) {
  long long wrong = 0;
  const CORBA::ULong width = map.mapconfig.width;
  for (CORBA::ULong i = 0; i < map.cells.size(); ++i) {
    const int cx = static_cast<int>(i % width);
    const int cy = static_cast<int>(i / width);
    const float expected = static_cast<float>(greyAt(cx, imageHeight - 1 - cy) / 255.0);
    if (map.cells[i] != expected) ++wrong;
  }
  return wrong;
}

TEST_F(MapWindowsTest, LargeMapsArriveInWindowsCutToTheWorldGrid) {
  struct Case {
    int width, height;  // image, cells
    unsigned long windowBytes;
    CORBA::ULong usedWidth, usedHeight;
    bool saysCut;
    unsigned long long maxSide = kUsableMapCells;
  };
  const Case cases[] = {
      // A whole float reply would be 70.6 MB, more than any message of the ORB.
      {4200, 4200, kMapWindowBytes, 1225, 1225, true},
      // Bands of 13 rows (the last one shorter), wider than the world grid.
      {1300, 700, 64 * 1024, 1225, 700, true},
      {500, 1500, 64 * 1024, 500, 1225, true},
      // One window is the whole map: one request as always; then bands of 5 rows.
      {300, 200, kMapWindowBytes, 300, 200, false},
      {300, 203, 6000, 300, 203, false},
      // A profile that reads the whole map gets it whole, in bands.
      {1300, 700, 64 * 1024, 1300, 700, false, kWholeMap},
      {2600, 40, kMapWindowBytes, 2600, 40, false, kWholeMap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", windows of " +
                 std::to_string(c.windowBytes) + " bytes");
    serveImage(c.width, c.height);
    std::ostringstream err;
    serverMessages_.take();
    FetchedMap fetched = fetchGlobalMapInWindows(ref_.in(), err, c.windowBytes, c.maxSide);
    const std::string serverSaid = serverMessages_.take();
    ASSERT_EQ(fetched.outcome, MapFetch::kMap) << err.str() << serverSaid;
    ASSERT_TRUE(fetched.map);
    EXPECT_EQ(serverSaid, "");  // no window was refused
    const GlobalMapData& map = *fetched.map;
    EXPECT_EQ(map.mapconfig.width, c.usedWidth);
    EXPECT_EQ(map.mapconfig.height, c.usedHeight);
    EXPECT_EQ(map.mapconfig.xScale, 0.1);
    EXPECT_EQ(map.mapconfig.origin.position.y, 0.0);
    ASSERT_EQ(map.cells.size(), c.usedWidth * c.usedHeight);
    EXPECT_EQ(cellsDifferingFromTheWholeMap(map, c.height), 0);
    std::ostringstream cut;
    cut << "The map is " << c.width << " x " << c.height << " cells; its " << c.usedWidth << " x "
        << c.usedHeight << " cells from the lower left corner are used";
    EXPECT_EQ(err.str().find(cut.str()) != std::string::npos, c.saysCut) << err.str();
    EXPECT_TRUE(checkMapReply(map, err));
  }
}

TEST_F(MapWindowsTest, CellSizeThatIsNoPositiveNumberEndsTheAcquisition) {
  serveImage(30, 20);
  for (const double scale : {0.0, -0.1, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(scale);
    mapScale_ = scale;
    std::ostringstream scaleText;
    scaleText << scale;
    int looks = 0;
    // Called off after many looks: the fault was a wait without end.
    const CancelCheck giveUp = [&] { return ++looks > 50; };
    serverMessages_.take();
    std::ostringstream err;
    GlobalMapResult first = acquireGlobalMap(source(), giveUp, err, 1);
    GlobalMapResult second = acquireGlobalMap(source(), giveUp, err, 1);
    const std::string serverSaid = serverMessages_.take();
    EXPECT_EQ(first.status, MapAcquisition::kUnusable);
    EXPECT_EQ(second.status, MapAcquisition::kUnusable);
    EXPECT_FALSE(first.map);
    const std::string expected = "The map service reports a cell size of " + scaleText.str() +
                                 " x " + scaleText.str() +
                                 " m, which is no positive number of metres (the map server's "
                                 "InputMapScale); the map cannot be used.\n";
    EXPECT_EQ(err.str(), expected + expected);
    // The map server said it once for both fetches.
    const std::string serverLine = "InputMapScale " + scaleText.str() + " is not a positive";
    EXPECT_NE(serverSaid.find(serverLine), std::string::npos) << serverSaid;
    EXPECT_EQ(serverSaid.find(serverLine), serverSaid.rfind(serverLine)) << serverSaid;
  }
}

}  // namespace
