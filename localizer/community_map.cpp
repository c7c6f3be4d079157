/*
 * Fetches an octet map from the map server and turns it into a float grid, bottom row first, with
 * the world pose of its bottom-left corner. acquireCommunityMap hands waitForMap a callback that
 * makes one request and sorts the outcome into map, not yet or unusable. A map that arrives passes
 * through communityMapFromReply, which checks sizes, cell size and origin before it reads a cell.
 * MapPlacement::toWorld then uses the stored corner to carry map-frame poses into the world.
 */
#include "localizer/community_map.h"

#include <algorithm>
#include <cmath>

#include "mapserver/map_cells.h"

using movo::engine::reportWorldGridCut;

namespace {

constexpr double kMmPerMetre = 1000.0;

const char* returnValueName(RTC::RETURN_VALUE value) {
  switch (value) {
    case RTC::RETVAL_OK:
      return "RETVAL_OK";
    case RTC::RETVAL_INVALID_PARAMETER:
      return "RETVAL_INVALID_PARAMETER";
    case RTC::RETVAL_EMPTY_MAP:
      return "RETVAL_EMPTY_MAP";
    case RTC::RETVAL_INVALID_PRECONDITION:
      return "RETVAL_INVALID_PRECONDITION";
    case RTC::RETVAL_NOT_IMPL:
      return "RETVAL_NOT_IMPL";
    case RTC::RETVAL_UNKNOWN_ERROR:
      return "RETVAL_UNKNOWN_ERROR";
    default:
      return "an error code";
  }
}

}  // namespace

// Turns the point by yaw, then shifts it by the corner: with the corner at (1, 2) and yaw pi/2, a
// map pose of (1000, 0) mm becomes (1, 3) m. The heading is not wrapped.
RTC::Pose2D MapPlacement::toWorld(const PoseMm& map) const {
  RTC::Pose2D world;
  const double mx = map.x / kMmPerMetre, my = map.y / kMmPerMetre;
  if (isIdentity()) {
    world.position.x = mx;
    world.position.y = my;
    world.heading = map.heading;
    return world;
  }
  const double c = std::cos(yaw), s = std::sin(yaw);
  world.position.x = x + c * mx - s * my;
  world.position.y = y + s * mx + c * my;
  world.heading = map.heading + yaw;
  return world;
}

std::optional<CommunityMap> communityMapFromReply(const RTC::OGMap& map, std::ostream& err,
                                                  unsigned long long maxSide) {
  const RTC::OGMapConfig& config = map.config;
  // Held in 64 bits so that width * height cannot wrap and match a wrong cell count.
  const unsigned long long width = config.width, height = config.height;
  const unsigned long long cells = map.map.cells.length();
  if (map.map.width != config.width || map.map.height != config.height || cells != width * height) {
    err << "Map from \"mapServer\" refused: " << cells << " cells in a tile of " << map.map.width
        << " x " << map.map.height << " for a map of " << width << " x " << height
        << " cells (only whole maps are used).\n";
    return std::nullopt;
  }
  const double scale = config.yScale;
  if (!(std::isfinite(config.xScale) && config.xScale > 0.0 && std::isfinite(scale) &&
        scale > 0.0)) {
    err << "Map from \"mapServer\" refused: the cell size " << config.xScale << " x " << scale
        << " m is no positive number.\n";
    return std::nullopt;
  }
  const double yaw = config.origin.heading;
  const double left = -config.origin.position.x, top = -config.origin.position.y;
  // Only yScale matters here, since the two corners differ by the height alone. With left -5, top
  // 10, 200 rows of 0.1 m and yaw 0, the extent is 20 m and the bottom-left corner is (-5, -10).
  const double extent = static_cast<double>(height) * scale;
  CommunityMap result;
  // The bottom-left corner lies the map's height below the top-left one, along the
  // map's own y axis.
  result.placement.x = left + std::sin(yaw) * extent;
  result.placement.y = top - std::cos(yaw) * extent;
  result.placement.yaw = yaw;
  // Tested on the computed corner, so an overflow in the sums is refused as well as a bad origin.
  if (!std::isfinite(result.placement.x) || !std::isfinite(result.placement.y) ||
      !std::isfinite(yaw)) {
    err << "Map from \"mapServer\" refused: its origin (" << config.origin.position.x << ", "
        << config.origin.position.y << ", " << yaw << ") is not finite.\n";
    return std::nullopt;
  }
  // The null reply tells acquireCommunityMap to ask again.
  if (cells == 0) return result;

  // The cut keeps the bottom-left corner, so the placement holds for the smaller grid too.
  const CORBA::ULong usedWidth =
      static_cast<CORBA::ULong>(std::min<unsigned long long>(width, maxSide));
  const CORBA::ULong usedHeight =
      static_cast<CORBA::ULong>(std::min<unsigned long long>(height, maxSide));
  auto reply = std::make_unique<GlobalMapData>();
  reply->tm = map.tm;
  reply->mapconfig = config;
  reply->mapconfig.width = usedWidth;
  reply->mapconfig.height = usedHeight;
  // The world pose travels in the placement alone; the grid itself starts at its own corner.
  reply->mapconfig.origin.position.x = 0.0;
  reply->mapconfig.origin.position.y = 0.0;
  reply->mapconfig.origin.heading = 0.0;
  reply->cells.resize(static_cast<std::size_t>(usedWidth) * usedHeight);
  const CORBA::Octet* in = map.map.cells.get_buffer();
  // Row q from the bottom is row height - 1 - q from the top; 255 - cell is the grey
  // level of the map server's own images (0 free .. 255 occupied).
  std::size_t out = 0;
  for (CORBA::ULong q = 0; q < usedHeight; ++q) {
    // Steps by the full width even when columns are cut. With 5 rows and 3 used, q = 0, 1, 2 reads
    // rows 4, 3, 2 and the top two are left out.
    const CORBA::Octet* row = in + (height - 1 - q) * width;
    for (CORBA::ULong c = 0; c < usedWidth; ++c) {
      reply->cells.set(out++, mapserver::floatCell(static_cast<uint8_t>(255 - row[c])));
    }
  }
  if (usedWidth < width || usedHeight < height) {
    reportWorldGridCut(static_cast<long long>(width), static_cast<long long>(height), err);
  }
  result.reply = std::move(reply);
  return result;
}

CommunityMapResult acquireCommunityMap(const OGMapServerSource& service,
                                       const CancelCheck& cancelled, std::ostream& err,
                                       unsigned retryMs, unsigned long long maxSide) {
  CommunityMapResult result;
  result.status = waitForMap(
      service,
      [&](RTC::OGMapServer_ptr ref) {
        // Local to one request, so each attempt's map is released before the next.
        RTC::OGMap_var map;
        const RTC::RETURN_VALUE answer = ref->requestCurrentBuiltMap(map.out());
        if (answer != RTC::RETVAL_OK && answer != RTC::RETVAL_EMPTY_MAP) {
          err << "The map server on \"mapServer\" answered " << returnValueName(answer) << " ("
              << static_cast<int>(answer) << "); the map cannot be used.\n";
          return MapFetch::kUnusable;
        }
        if (answer != RTC::RETVAL_OK) return MapFetch::kNotYet;
        std::optional<CommunityMap> converted = communityMapFromReply(map.in(), err, maxSide);
        if (!converted) return MapFetch::kUnusable;
        if (!converted->reply) return MapFetch::kNotYet;
        // Set on success only; with any other status the result's map has no reply.
        result.map = std::move(*converted);
        return MapFetch::kMap;
      },
      cancelled, err, retryMs, "GlobalMapData is not completed.\n",
      "GlobalMapData is not completed.\n");
  return result;
}
