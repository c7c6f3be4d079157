// The map server's component: owns the global map image through its service servant
// and offers it on the service port "AbsoluteMapService", and the same map on
// "mapServer" (RTC::OGMapServer, as the OpenRTM mobile-robot components serve maps). It has no data
// ports and does nothing in its periodic callbacks; the service answers whatever the component's
// state, inactive included.
#ifndef MAPSERVER_GRID_HOST_H
#define MAPSERVER_GRID_HOST_H

#include <string>

#include "mapserver/absolute_map_service_svc_impl.h"
#include "mapserver/og_map_server_svc_impl.h"
#include "rtm/corba_port.h"
#include "rtm/data_flow_component_base.h"
#include "rtm/manager.h"

class GridHost : public RTC::DataFlowComponentBase {
 public:
  // Writes the start-up banner to the error stream.
  explicit GridHost(RTC::Manager* manager);
  ~GridHost() override;

  // Registers the servant on the port, adds the port and binds "MapData" and
  // "InputMapScale".
  RTC::ReturnCode_t onInitialize() override;

 private:
  // Declaration order is destruction order reversed: the servant goes first, then the
  // port, then the configuration variables it refers to.
  std::string MapData;   // path of the map image file ("MapData")
  double InputMapScale;  // metres per map cell, one cell per pixel ("InputMapScale")
  RTC::CorbaPort m_AbsoluteMapServicePort;
  AbsoluteMapServiceSVC_impl m_AbsoluteMapService;
  RTC::CorbaPort m_mapServerPort;
  OGMapServerSVC_impl m_mapServer;  // reads the map through m_AbsoluteMapService
};

// Registers the GridHost factory with the manager (module-init function).
extern "C" void GridHostInit(RTC::Manager* manager);

#endif  // MAPSERVER_GRID_HOST_H
