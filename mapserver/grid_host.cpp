#include "mapserver/grid_host.h"

#include <iostream>

namespace {

// Component profile: key, value, ..., ended by an empty key.
// clang-format off
const char* const gridhost_spec[] = {
    "implementation_id", "GridHost",
    "type_name", "GridHost",
    "description", "Management of Global Map",
    "version", "1.0.0",
    "vendor", "Movo",
    "category", "GlobalMa",
    "activity_type", "PERIODIC",
    "kind", "DataFlowComponent",
    "max_instance", "0",
    "language", "C++",
    "lang_type", "compile",
    "conf.default.MapData", "data/gmap.png",
    "conf.default.InputMapScale", "0.1",
    "conf.__widget__.MapData", "text",
    "conf.__widget__.InputMapScale", "text",
    ""};
// clang-format on

}  // namespace

GridHost::GridHost(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      MapData(),
      InputMapScale(0.1),
      m_AbsoluteMapServicePort("AbsoluteMapService"),
      // Service calls run on ORB threads: each one first applies configuration
      // changes made by tools, so a new path or scale reaches the next reply without
      // activating the component, then reads the variables under the layer's lock.
      m_AbsoluteMapService(MapData, InputMapScale,
                           [this] {
                             updateConfiguration();
                             return lockConfiguration();
                           }),
      m_mapServerPort("mapServer"),
      m_mapServer(m_AbsoluteMapService) {
  std::cerr << "------------------------------------------------------------+\n";
  std::cerr << " GridHost Component (Ver. 5th August 2011)\n";
  std::cerr << "------------------------------------------------------------+\n\n";
}

GridHost::~GridHost() = default;

RTC::ReturnCode_t GridHost::onInitialize() {
  m_AbsoluteMapServicePort.registerProvider("AbsoluteMapService", "Movo::AbsoluteMapService",
                                            m_AbsoluteMapService);
  addPort(m_AbsoluteMapServicePort);
  m_mapServerPort.registerProvider("mapServer", "RTC::OGMapServer", m_mapServer);
  addPort(m_mapServerPort);
  bindParameter("MapData", MapData, "data/gmap.png");
  bindParameter("InputMapScale", InputMapScale, "0.1");
  return RTC::RTC_OK;
}

extern "C" void GridHostInit(RTC::Manager* manager) {
  coil::Properties profile(gridhost_spec);
  manager->registerFactory(profile, RTC::Create<GridHost>, RTC::Delete<GridHost>);
}
