// The map from a map server of the OpenRTM mobile-robot components ("mapServer",
// RTC::OGMapServer), and where its grid lies in the world.
//
// Their convention (RTC::OGMap): one octet per cell, row 0 the top row of the map,
// columns left to right; 0 occupied (black) .. 255 free (white); config.origin.position
// the negated world position of the map's top-left corner, config.origin.heading the
// turn of the map's x axis from the world's. The engine's map frame has its origin at
// the grid's bottom-left corner; the placement below carries that corner into the world.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>

#include "MobileRobot.hh"
#include "Movo.hh"
#include "input/pose_mm.h"
#include "localizer/map_acquisition.h"

// Where the engine's map frame lies in the world frame: the world pose of the map
// grid's bottom-left corner (m, m, rad). The identity for maps without a world frame.
struct MapPlacement {
  double x = 0.0;
  double y = 0.0;
  double yaw = 0.0;

  bool isIdentity() const { return x == 0.0 && y == 0.0 && yaw == 0.0; }
  // A pose in the map frame (mm, mm, rad) in the world frame (m, m, rad).
  RTC::Pose2D toWorld(const PoseMm& map) const;
};

struct CommunityMap {
  // The usable part of the map as the map service's whole-map reply would give it:
  // cells bottom row first, grey / 255 (0 free .. 1 occupied), at most the maximum side
  // along each axis from the bottom-left corner.
  std::unique_ptr<GlobalMapData> reply;
  MapPlacement placement;
};

// The map of a requestCurrentBuiltMap reply; none (one line on err) when the sizes do
// not match the cells, the map is not whole (the tile smaller than the map), a cell size
// is no positive number, or the origin is not finite. An empty map (no cells) gives a
// result without a reply.
// At most maxSide cells along each axis are used (kWholeMap: all).
std::optional<CommunityMap> communityMapFromReply(const RTC::OGMap& map, std::ostream& err,
                                                  unsigned long long maxSide = kUsableMapCells);

using OGMapServerSource = std::function<RTC::OGMapServer_var()>;

struct CommunityMapResult {
  MapAcquisition status = MapAcquisition::kCancelled;
  CommunityMap map;
};

// Waits once per second for a connected map server that exists, then asks it for the
// map once per second ("GlobalMapData is not completed.") until one with cells arrives.
// An answer other than RETVAL_OK or RETVAL_EMPTY_MAP, or a map that cannot be used,
// ends with kUnusable; a failed call with kServiceFailed (one line on err each).
CommunityMapResult acquireCommunityMap(const OGMapServerSource& service,
                                       const CancelCheck& cancelled, std::ostream& err,
                                       unsigned retryMs = kRetryIntervalMs,
                                       unsigned long long maxSide = kUsableMapCells);
