#include "localizer/map_acquisition.h"

#include <omniORB4/minorCode.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <thread>

#include "input/map_scale.h"

using movo::engine::CompactCells;
using movo::engine::reportWorldGridCut;

namespace {
// Longest sleep between two looks at the cancel check, ms.
constexpr unsigned kCancelPollMs = 50;
// Time-out of the map service's existence check, ms.
constexpr CORBA::ULong kServiceCheckTimeoutMs = 2000;
}  // namespace

bool isCallTimeout(const CORBA::Exception& e) {
  if (CORBA::TIMEOUT::_downcast(&e) != nullptr) return true;
  const auto* transient = CORBA::TRANSIENT::_downcast(&e);
  return transient != nullptr && transient->minor() == omni::TRANSIENT_CallTimedout;
}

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

bool checkMapService(CORBA::Object_ptr service, std::ostream& err) {
  if (CORBA::is_nil(service)) {
    err << "Service port is not conected with service provider.\n";
    return false;
  }
  bool gone = true;
  try {
    // A reference of its own (the same address) with a short time-out: on a cut link
    // the check fails in seconds and is repeated, instead of waiting for the call
    // time-out; the map calls on the port's reference keep theirs.
    int argc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
    CORBA::String_var address = orb->object_to_string(service);
    CORBA::Object_var probe = orb->string_to_object(address.in());
    omniORB::setClientCallTimeout(probe.in(), kServiceCheckTimeoutMs);
    gone = probe->_non_existent();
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

namespace {

bool isCellSize(double metres) { return std::isfinite(metres) && metres > 0.0; }

// Largest start cell the service can address in a sensible map, far beyond any image.
constexpr double kFarthestStartCell = 1e12;
// Cells of the largest map the localizer takes: the length of a CORBA sequence is an
// unsigned 32-bit number.
constexpr unsigned long long kMostMapCells = 0xffffffffULL;

// A window position in metres whose start cell (position / scale, truncated toward
// zero, as the service computes it) is `cell`: the middle of that cell, so rounding
// in the product and the quotient cannot move it to the neighbour.
double windowPositionM(long long cell, double scale_m) {
  return (static_cast<double>(cell) + (cell >= 0 ? 0.5 : -0.5)) * scale_m;
}

// The reply's cells into cells first.., a non-finite cell as -1 (unknown).
void appendReplyCells(const Movo::TimedFloatAbsoluteOGMapData& reply, std::size_t first,
                      CompactCells& cells) {
  const CORBA::Float* in = reply.cells.get_buffer();
  const CORBA::ULong n = reply.cells.length();
  for (CORBA::ULong i = 0; i < n; ++i) cells.set(first + i, std::isfinite(in[i]) ? in[i] : -1.0f);
}

}  // namespace

FetchedMap fetchGlobalMapInWindows(Movo::AbsoluteMapService_ptr service, std::ostream& err,
                                   unsigned long windowBytes, unsigned long long maxSide) {
  FetchedMap result;
  const RTC::OGMapConfig config = service->getAbsoluteOGMapConfig();
  if (!isCellSize(config.xScale) || !isCellSize(config.yScale)) {
    err << "The map service reports a cell size of " << config.xScale << " x " << config.yScale
        << " m, which is no positive number of metres (the map server's InputMapScale); the "
           "map cannot be used.\n";
    result.outcome = MapFetch::kUnusable;
    return result;
  }
  if (!checkMapScale(config, err)) {
    result.outcome = MapFetch::kUnusable;
    return result;
  }
  const double x0 = config.origin.position.x;
  const double y0 = config.origin.position.y;
  if (!std::isfinite(x0) || !std::isfinite(y0) ||
      std::fabs(y0 / config.yScale) > kFarthestStartCell) {
    err << "The map service reports the map origin at (" << x0 << ", " << y0
        << ") m, which is no position of a map; the map cannot be used.\n";
    result.outcome = MapFetch::kUnusable;
    return result;
  }
  if (config.width == 0 || config.height == 0) return result;  // no map held yet

  const unsigned long long mapWidth = config.width;
  const unsigned long long mapHeight = config.height;
  const CORBA::ULong width =
      static_cast<CORBA::ULong>(std::min<unsigned long long>(mapWidth, maxSide));
  const CORBA::ULong height =
      static_cast<CORBA::ULong>(std::min<unsigned long long>(mapHeight, maxSide));
  const unsigned long long rowBytes = static_cast<unsigned long long>(width) * sizeof(CORBA::Float);
  if (static_cast<unsigned long long>(width) * height > kMostMapCells) {
    err << "The map is " << mapWidth << " x " << mapHeight << " cells, more than the "
        << kMostMapCells << " cells one reply sequence can hold; the map cannot be used.\n";
    result.outcome = MapFetch::kUnusable;
    return result;
  }

  if (width == mapWidth && height == mapHeight && rowBytes * height <= windowBytes) {
    // The whole map in one reply, as asked for since the first version of the service.
    std::unique_ptr<Movo::TimedFloatAbsoluteOGMapData> reply(
        service->getFloatAbsoluteOGMap(x0, y0, config.width, config.height));
    if (!reply || reply->cells.length() == 0) return result;
    if (!checkMapReply(*reply, err)) {
      result.outcome = MapFetch::kUnusable;
      return result;
    }
    auto map = std::make_unique<GlobalMapData>();
    map->tm = reply->tm;
    map->mapconfig = reply->mapconfig;
    map->cells.resize(reply->cells.length());
    appendReplyCells(*reply, 0, map->cells);
    result.map = std::move(map);
    result.outcome = MapFetch::kMap;
    return result;
  }

  // Bands of whole rows. Row q of the result (q = 0 the bottom row of the map) is image
  // row r0 + H - 1 - q of the service (rows counted from the top of the image, r0 the
  // start row of the origin), and a window is sent bottom row first, so the band of
  // result rows [q, q + n) is the window starting at image row r0 + H - q - n, and its
  // cells follow each other in result order.
  const long long firstRow = static_cast<long long>(std::trunc(y0 / config.yScale));
  const CORBA::ULong bandRows =
      static_cast<CORBA::ULong>(std::clamp<unsigned long long>(windowBytes / rowBytes, 1, height));
  auto map = std::make_unique<GlobalMapData>();
  map->cells.resize(static_cast<std::size_t>(width) * height);
  for (CORBA::ULong q = 0; q < height; q += bandRows) {
    const CORBA::ULong rows = std::min(bandRows, height - q);
    const long long startRow = firstRow + static_cast<long long>(mapHeight) - q - rows;
    std::unique_ptr<Movo::TimedFloatAbsoluteOGMapData> band(
        service->getFloatAbsoluteOGMap(x0, windowPositionM(startRow, config.yScale), width, rows));
    if (!band || band->cells.length() == 0) return result;
    const RTC::OGMapConfig& described = band->mapconfig;
    if (described.width != config.width || described.height != config.height ||
        described.xScale != config.xScale || described.yScale != config.yScale) {
      return result;  // the map was replaced since the configuration was read
    }
    if (band->cells.length() != width * rows) {
      err << "GlobalMapData refused: " << band->cells.length() << " cells for a window of " << width
          << " x " << rows << " cells.\n";
      result.outcome = MapFetch::kUnusable;
      return result;
    }
    if (q == 0) {
      map->tm = band->tm;
      map->mapconfig = band->mapconfig;
    }
    appendReplyCells(*band, static_cast<std::size_t>(q) * width, map->cells);
  }
  map->mapconfig.width = width;
  map->mapconfig.height = height;
  map->mapconfig.origin = config.origin;
  if (width < mapWidth || height < mapHeight) {
    reportWorldGridCut(static_cast<long long>(mapWidth), static_cast<long long>(mapHeight), err);
  }
  result.map = std::move(map);
  result.outcome = MapFetch::kMap;
  return result;
}

std::unique_ptr<GlobalMapData> fetchGlobalMap(Movo::AbsoluteMapService_ptr service) {
  FetchedMap fetched = fetchGlobalMapInWindows(service, std::cerr);
  if (fetched.outcome != MapFetch::kMap) return nullptr;
  return std::move(fetched.map);
}

bool checkMapScale(const RTC::OGMapConfig& config, std::ostream& err) {
  if (config.xScale == kSupportedMapScaleM && config.yScale == kSupportedMapScaleM) return true;
  err << wrongMapScaleMessage(config.xScale, config.yScale);
  return false;
}

namespace {

bool checkMapCells(unsigned long long cells, const RTC::OGMapConfig& config, std::ostream& err) {
  const unsigned long long expected = static_cast<unsigned long long>(config.width) * config.height;
  const unsigned long long kMaxSide = std::numeric_limits<int>::max();
  if (cells == expected && cells > 0 && config.width <= kMaxSide && config.height <= kMaxSide)
    return true;
  err << "GlobalMapData refused: " << cells << " cells for a map of " << config.width << " x "
      << config.height << " cells.\n";
  return false;
}

}  // namespace

bool checkMapReply(const Movo::TimedFloatAbsoluteOGMapData& map, std::ostream& err) {
  return checkMapCells(map.cells.length(), map.mapconfig, err);
}

bool checkMapReply(const GlobalMapData& map, std::ostream& err) {
  return checkMapCells(map.cells.size(), map.mapconfig, err);
}

GlobalMapResult acquireGlobalMap(const MapServiceSource& service, const CancelCheck& cancelled,
                                 std::ostream& err, unsigned retryMs, unsigned long long maxSide) {
  GlobalMapResult result;
  // Said in full once: a map server without a map says why on its own error stream (a
  // MapData file it cannot read, say), not in its reply.
  result.status = waitForMap(
      service,
      [&](Movo::AbsoluteMapService_ptr ref) {
        FetchedMap fetched = fetchGlobalMapInWindows(ref, err, kMapWindowBytes, maxSide);
        if (fetched.outcome == MapFetch::kMap) result.map = std::move(fetched.map);
        return fetched.outcome;
      },
      cancelled, err, retryMs,
      "GlobalMapData is not completed: the map service holds no map yet (the map server says "
      "why, e.g. a MapData file it cannot read); waiting for it.\n",
      "GlobalMapData is not completed.\n");
  if (result.status != MapAcquisition::kReady) result.map.reset();
  return result;
}
