// LocalizationView: shows a running localizer in a browser. It reads the localizer's
// "LocalizationView" records, fetches the map from the map service, and serves one
// page with the map, the path, the particles, the scan, the estimate with its
// covariance and the filter's state, updated live by server-sent events.
//
// Configuration (read at activation): address (default 127.0.0.1: only this host's
// browsers; name another address to serve a network), port (default 8090; 0 picks a
// free one), max_clients (browsers at once, default 4), max_rate (frames per second
// and browser, default 20). At activation the address to open is written to the
// standard output as "view: http://ADDRESS:PORT/".
//
// Threads: the ports and the map fetch run on the execution-context thread; the
// server's own threads only read what publish() handed over, so a browser never holds
// up the ports.
#pragma once

#include <memory>
#include <string>

#include "Movo.hh"
// The interface types come before the framework headers (codec lookup).
#include "rtm/rtm.h"
#include "tools/view/view_page.h"
#include "tools/view/view_server.h"

namespace movo::view {

class LocalizationView : public RTC::DataFlowComponentBase {
 public:
  explicit LocalizationView(RTC::Manager* manager);
  ~LocalizationView() override;

  RTC::ReturnCode_t onInitialize() override;
  RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onDeactivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onFinalize() override;

 private:
  // Asks the map service for the map; true once the page has it.
  bool fetchMap();

  Movo::TimedLocalizationView view_value_;
  RTC::InPort<Movo::TimedLocalizationView> view_in_;
  RTC::CorbaPort map_service_port_;
  RTC::CorbaConsumer<Movo::AbsoluteMapService> map_service_;

  std::string address_ = "127.0.0.1";
  int port_ = 8090;
  int max_clients_ = 4;
  double max_rate_ = 20.0;

  ViewServer server_;
  bool have_map_ = false;
  // The last record's cycle; a smaller one is a new activation of the localizer.
  unsigned long last_cycle_ = 0;
  bool map_message_shown_ = false;
  unsigned next_map_try_ms_ = 0;
};

}  // namespace movo::view
