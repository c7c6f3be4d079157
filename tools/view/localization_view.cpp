/*
 * Passes localizer records from an in-port on to a web server and fetches the map for it.
 * onActivated() starts the server with the bound configuration, onExecute() publishes the records
 * that have arrived and, until a map is there, calls fetchMap() at intervals, and deactivation
 * stops the server. The map is fetched once per activation, inside the execution cycle, so records
 * wait in the port while a fetch runs.
 */
#include "tools/view/localization_view.h"

#include <iostream>
#include <sstream>
#include <vector>

#include "localizer/map_acquisition.h"
#include "tools/view/view_frame.h"

namespace movo::view {

namespace {
// Between two attempts to fetch the map while the service has none (or is not there).
constexpr unsigned kMapRetryMs = 2000;
}  // namespace

LocalizationView::LocalizationView(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      view_in_("LocalizationView", view_value_),
      map_service_port_("AbsoluteMapService"),
      server_(viewPage()) {}

LocalizationView::~LocalizationView() { server_.stop(); }

RTC::ReturnCode_t LocalizationView::onInitialize() {
  addInPort("LocalizationView", view_in_);
  map_service_port_.registerConsumer("AbsoluteMapService", "Movo::AbsoluteMapService",
                                     map_service_);
  addPort(map_service_port_);
  // The bound members are handed to the server in onActivated() only, so a changed value takes
  // effect at the next activation.
  bindParameter("address", address_, "127.0.0.1");
  bindParameter("port", port_, "8090");
  bindParameter("max_clients", max_clients_, "4");
  bindParameter("max_rate", max_rate_, "20");
  return RTC::RTC_OK;
}

RTC::ReturnCode_t LocalizationView::onActivated(RTC::UniqueId) {
  ViewServerOptions options;
  options.address = address_;
  options.port = port_;
  options.maxClients = max_clients_;
  options.maxRateHz = max_rate_;
  std::string error;
  if (!server_.start(options, &error)) {
    std::cerr << "LocalizationView: " << error << "; not activated.\n";
    return RTC::RTC_ERROR;
  }
  // Clears what an earlier activation left behind. last_cycle_ = 0 goes with it, so the first
  // record cannot look like a restart of the localizer.
  server_.reset();
  last_cycle_ = 0;
  std::cout << "view: http://" << address_ << ":" << server_.port() << "/" << std::endl;
  have_map_ = false;
  map_message_shown_ = false;
  // Makes the first fetch due in the first onExecute().
  next_map_try_ms_ = rtm::millisecondClock();
  return RTC::RTC_OK;
}

RTC::ReturnCode_t LocalizationView::onDeactivated(RTC::UniqueId) {
  server_.stop();
  return RTC::RTC_OK;
}

RTC::ReturnCode_t LocalizationView::onFinalize() {
  server_.stop();
  return RTC::RTC_OK;
}

RTC::ReturnCode_t LocalizationView::onExecute(RTC::UniqueId) {
  while (!view_in_.isEmpty()) {
    view_in_.read();
    // The localizer counts its cycles from 1 again after an activation: the path of
    // the run before is not this run's.
    if (view_value_.cycle < last_cycle_) server_.reset();
    last_cycle_ = view_value_.cycle;
    std::optional<nlohmann::json> frame = frameFromRecord(view_value_, std::cerr);
    // A record that gives no frame is skipped, but its cycle has already been noted for the
    // restart check.
    if (!frame) continue;
    const double x = (*frame)["x"].get<double>();
    const double y = (*frame)["y"].get<double>();
    server_.publish(frame->dump(), x, y);
  }
  // The signed difference survives the wrap of the unsigned clock. A try set 2000 ms after
  // 4294967040 is due at 1744; at 4294967280 the difference is -1760, so it still waits.
  if (!have_map_ && static_cast<int>(rtm::millisecondClock() - next_map_try_ms_) >= 0) {
    have_map_ = fetchMap();
    // Counted from the end of the attempt, so a slow fetch is also followed by the full pause.
    next_map_try_ms_ = rtm::millisecondClock() + kMapRetryMs;
  }
  return RTC::RTC_OK;
}

bool LocalizationView::fetchMap() {
  // Messages of a failed attempt are shown once, not every retry.
  std::ostringstream messages;
  bool done = false;
  try {
    // Holds a reference of its own for the whole fetch; the _var releases it on every way out,
    // exceptions included.
    Movo::AbsoluteMapService_var service =
        Movo::AbsoluteMapService::_duplicate(map_service_._ptr());
    if (checkMapService(service.in(), messages)) {
      FetchedMap fetched = fetchGlobalMapInWindows(service.in(), messages);
      if (fetched.outcome == MapFetch::kMap && fetched.map) {
        const GlobalMapData& map = *fetched.map;
        const std::vector<float> cells = map.cells.toVector();
        std::optional<MapPicture> picture =
            mapPicture(map.mapconfig.width, map.mapconfig.height, map.mapconfig.xScale, cells);
        if (picture) {
          server_.setMap(picture->description.dump(), std::move(picture->png));
          std::cerr << "LocalizationView: map of " << map.mapconfig.width << " x "
                    << map.mapconfig.height << " cells\n";
          // Set only once the server has the picture; every other way out leads to a retry.
          done = true;
        } else {
          messages << "the map service's map cannot be drawn\n";
        }
      }
    }
  } catch (const CORBA::Exception& e) {
    // A CORBA failure becomes a message, so the component stays active and tries again.
    messages << "the map service failed: " << e._name() << "\n";
  }
  if (!done && !map_message_shown_) {
    std::cerr << "LocalizationView: no map yet (retrying): " << messages.str();
    map_message_shown_ = true;
  }
  return done;
}

}  // namespace movo::view
