// Servant of the map server's "mapServer" port: the same map as "AbsoluteMapService",
// whole, in the convention of the OpenRTM mobile-robot components (see
// mapserver/community_map.h). Every request reads the map again, as a configuration
// request of the other service does.
#ifndef MAPSERVER_OG_MAP_SERVER_SVC_IMPL_H
#define MAPSERVER_OG_MAP_SERVER_SVC_IMPL_H

#include <mutex>
#include <string>

#include "MobileRobot.hh"
#include "mapserver/absolute_map_service_svc_impl.h"

class OGMapServerSVC_impl : public virtual POA_RTC::OGMapServer {
 public:
  explicit OGMapServerSVC_impl(AbsoluteMapServiceSVC_impl& maps);
  ~OGMapServerSVC_impl() override;

  OGMapServerSVC_impl(const OGMapServerSVC_impl&) = delete;
  OGMapServerSVC_impl& operator=(const OGMapServerSVC_impl&) = delete;

  // RETVAL_OK with the whole map; RETVAL_EMPTY_MAP (a map of 0 x 0 cells) while no
  // image is held; RETVAL_INVALID_PRECONDITION when the cell size is no positive
  // number; RETVAL_UNKNOWN_ERROR when the map does not fit one message of the ORB.
  RTC::RETURN_VALUE requestCurrentBuiltMap(RTC::OGMap_out map) override;

 private:
  void sayOnce(const std::string& message);

  AbsoluteMapServiceSVC_impl& maps_;
  std::mutex mutex_;
  std::string said_;  // the problem reported last, said once until it changes
};

#endif  // MAPSERVER_OG_MAP_SERVER_SVC_IMPL_H
