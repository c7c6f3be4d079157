#include "localizer/map_acquisition.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace {
// Longest sleep between two looks at the cancel check, ms.
constexpr unsigned kCancelPollMs = 50;
}  // namespace

bool sleepUnlessCancelled(unsigned ms, const CancelCheck& cancelled) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (cancelled && cancelled()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        end - now, std::chrono::milliseconds(kCancelPollMs)));
  }
}

bool checkMapService(Movo::AbsoluteMapService_ptr service, std::ostream& err) {
  if (CORBA::is_nil(service)) {
    err << "Service port is not conected with service provider.\n";
    return false;
  }
  bool gone = true;
  try {
    gone = service->_non_existent();
  } catch (const CORBA::Exception&) {
    // Refused or broken connection: the provider is not there (yet).
    gone = true;
  }
  if (gone) {
    err << "Service provider is not activated.\n";
    return false;
  }
  return true;
}

std::unique_ptr<Movo::TimedFloatAbsoluteOGMapData> fetchGlobalMap(
    Movo::AbsoluteMapService_ptr service) {
  const RTC::OGMapConfig config = service->getAbsoluteOGMapConfig();
  std::unique_ptr<Movo::TimedFloatAbsoluteOGMapData> map(service->getFloatAbsoluteOGMap(
      config.origin.position.x, config.origin.position.y, config.width, config.height));
  if (!map || map->cells.length() == 0) return nullptr;
  return map;
}

bool checkMapScale(const RTC::OGMapConfig& config, std::ostream& err) {
  if (config.xScale == kSupportedMapScaleM && config.yScale == kSupportedMapScaleM) return true;
  err << "\nマップスケールが0.1m/cell以外の地図は現時点で未対応です！\n";
  return false;
}

bool checkMapReply(const Movo::TimedFloatAbsoluteOGMapData& map, std::ostream& err) {
  const unsigned long long cells = map.cells.length();
  const unsigned long long expected =
      static_cast<unsigned long long>(map.mapconfig.width) * map.mapconfig.height;
  const unsigned long long kMaxSide = std::numeric_limits<int>::max();
  if (cells == expected && cells > 0 && map.mapconfig.width <= kMaxSide &&
      map.mapconfig.height <= kMaxSide)
    return true;
  err << "GlobalMapData refused: " << cells << " cells for a map of " << map.mapconfig.width
      << " x " << map.mapconfig.height << " cells.\n";
  return false;
}

GlobalMapResult acquireGlobalMap(const MapServiceSource& service, const CancelCheck& cancelled,
                                 std::ostream& err, unsigned retryMs) {
  GlobalMapResult result;
  try {
    for (;;) {
      if (cancelled && cancelled()) return result;
      Movo::AbsoluteMapService_var ref = service();
      if (checkMapService(ref.in(), err)) {
        for (;;) {
          result.map = fetchGlobalMap(ref.in());
          if (result.map) {
            result.status = MapAcquisition::kReady;
            return result;
          }
          err << "GlobalMapData is not completed.\n";
          if (!sleepUnlessCancelled(retryMs, cancelled)) return result;
        }
      }
      if (!sleepUnlessCancelled(retryMs, cancelled)) return result;
    }
  } catch (const CORBA::Exception& e) {
    err << "Map service call failed (" << e._name() << "); the map could not be fetched.\n";
    result.map.reset();
    result.status = MapAcquisition::kServiceFailed;
  }
  return result;
}
