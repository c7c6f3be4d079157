// HostileMapComp: a map server that answers with well-formed but wrong replies, for
// the localizer's fault tests. Component type "HostileMap" (instance HostileMap0),
// provider port "AbsoluteMapService" of type "Movo::AbsoluteMapService" like the real
// map server; configuration parameter "mode" chooses the reply:
//   good        the 120 x 80 room of the fault tests (0.1 m cells)
//   short       the room's configuration, one cell fewer than width x height
//   long        one cell more than width x height
//   huge        width and height 2^31 with the room's cells
//   odd_cells   the room with cells that are no number, infinite, negative or far
//               above 1 in its free space
#include <cmath>
#include <iostream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "Movo.hh"
#include "rtm/component_program.h"
#include "rtm/corba_port.h"
#include "rtm/data_flow_component_base.h"
#include "rtm/manager.h"

namespace {

constexpr CORBA::ULong kWidth = 120;
constexpr CORBA::ULong kHeight = 80;

// The room of the fault tests, rows bottom first as the service sends them: walls
// on the border and three boxes (1.0 occupied, 0.0 free).
std::vector<float> roomCells() {
  std::vector<float> cells(kWidth * kHeight, 0.0f);
  auto set = [&](int column, int image_row) {
    const int row_from_bottom = static_cast<int>(kHeight) - 1 - image_row;
    cells[static_cast<std::size_t>(row_from_bottom) * kWidth + static_cast<std::size_t>(column)] =
        1.0f;
  };
  for (int c = 0; c < static_cast<int>(kWidth); ++c) {
    set(c, 0);
    set(c, kHeight - 1);
  }
  for (int r = 0; r < static_cast<int>(kHeight); ++r) {
    set(0, r);
    set(kWidth - 1, r);
  }
  auto box = [&](int x, int y, int w, int h) {
    for (int r = y; r < y + h; ++r)
      for (int c = x; c < x + w; ++c) set(c, r);
  };
  box(60, 10, 8, 25);
  box(15, 55, 20, 6);
  box(90, 50, 12, 12);
  return cells;
}

class HostileMapService : public virtual POA_Movo::AbsoluteMapService {
 public:
  explicit HostileMapService(std::string& mode,
                             std::function<std::unique_lock<std::recursive_mutex>()> lock)
      : mode_(mode), lock_(std::move(lock)) {}

  RTC::OGMapConfig getAbsoluteOGMapConfig() override {
    RTC::OGMapConfig config;
    config.xScale = 0.1;
    config.yScale = 0.1;
    const bool huge = mode() == "huge";
    config.width = huge ? 0x80000000u : kWidth;
    config.height = huge ? 0x80000000u : kHeight;
    config.origin.position.x = 0.0;
    config.origin.position.y = 0.0;
    config.origin.heading = 0.0;
    return config;
  }

  Movo::TimedAbsoluteOGMapData* getAbsoluteOGMap(CORBA::Double, CORBA::Double, CORBA::ULong,
                                                 CORBA::ULong) override {
    Movo::TimedAbsoluteOGMapData* reply = new Movo::TimedAbsoluteOGMapData;
    reply->mapconfig = getAbsoluteOGMapConfig();
    return reply;
  }

  Movo::TimedFloatAbsoluteOGMapData* getFloatAbsoluteOGMap(CORBA::Double, CORBA::Double,
                                                           CORBA::ULong, CORBA::ULong) override {
    const std::string m = mode();
    std::vector<float> cells = roomCells();
    if (m == "short") cells.pop_back();
    if (m == "long") cells.push_back(0.0f);
    if (m == "odd_cells") {
      const float odd[] = {std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           -5.0f,
                           1e30f,
                           7.5f};
      // Every 7th free cell inside the room becomes one of the odd values.
      std::size_t k = 0;
      for (std::size_t i = 0; i < cells.size(); ++i)
        if (cells[i] == 0.0f && i % 7 == 3) cells[i] = odd[k++ % 6];
    }
    Movo::TimedFloatAbsoluteOGMapData* reply = new Movo::TimedFloatAbsoluteOGMapData;
    reply->tm.sec = 1;
    reply->tm.nsec = 0;
    reply->mapconfig = getAbsoluteOGMapConfig();
    reply->cells.length(static_cast<CORBA::ULong>(cells.size()));
    for (std::size_t i = 0; i < cells.size(); ++i)
      reply->cells[static_cast<CORBA::ULong>(i)] = cells[i];
    std::cerr << "HostileMap: served mode " << m << " with " << cells.size() << " cells"
              << std::endl;
    return reply;
  }

 private:
  std::string mode() {
    std::unique_lock<std::recursive_mutex> lock = lock_();
    return mode_;
  }
  std::string& mode_;
  std::function<std::unique_lock<std::recursive_mutex>()> lock_;
};

// clang-format off
const char* const hostile_map_spec[] = {
    "implementation_id", "HostileMap",
    "type_name", "HostileMap",
    "description", "Map server answering with wrong replies (tests)",
    "version", "1.0.0",
    "vendor", "Movo",
    "category", "Test",
    "activity_type", "PERIODIC",
    "kind", "DataFlowComponent",
    "max_instance", "1",
    "language", "C++",
    "lang_type", "compile",
    "conf.default.mode", "good",
    ""};
// clang-format on

class HostileMap : public RTC::DataFlowComponentBase {
 public:
  explicit HostileMap(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager), port_("AbsoluteMapService"), service_(mode_, [this] {
          updateConfiguration();
          return lockConfiguration();
        }) {}
  RTC::ReturnCode_t onInitialize() override {
    port_.registerProvider("AbsoluteMapService", "Movo::AbsoluteMapService", service_);
    addPort(port_);
    bindParameter("mode", mode_, "good");
    return RTC::RTC_OK;
  }

 private:
  std::string mode_ = "good";
  RTC::CorbaPort port_;
  HostileMapService service_;
};

}  // namespace

int main(int argc, char** argv) {
  return rtm::runComponentProgram<HostileMap>(argc, argv, hostile_map_spec);
}
