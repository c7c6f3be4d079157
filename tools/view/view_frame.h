// What the page draws, as JSON: one frame per "LocalizationView" record, and the map
// (its description and a PNG picture). Shared by the live view and the HTML replay.
//
// Frame: {"cycle", "writtenMs" (wall clock, ms since 1970), "x", "y", "heading"
// (map frame, m, rad), "cov": [xx, xy, yy] (m^2), "varHeading" (rad^2), "quality"
// (-1 unmeasured), "state" (0 tracking, 1 lost, 2 searching), "cycleMs",
// "particleCount", "particles": [x, y, heading, weight, ...], "scan": [x, y, ...]}.
// Map: {"width", "height" (cells), "cell" (m)}; the picture's top row is the map's top.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Movo.hh"

namespace movo::view {

// Most particles and scan points a frame passes to the page; a record with more is
// cut to these.
constexpr unsigned kFrameParticlesMax = 10000;
constexpr unsigned kFrameScanPointsMax = 5000;

// The record as a frame; nothing (one line on err) when its estimate is not finite.
// Particles and scan points with values that are not finite are left out.
std::optional<nlohmann::json> frameFromRecord(const Movo::TimedLocalizationView& record,
                                              std::ostream& err);

struct MapPicture {
  nlohmann::json description;
  std::string png;
};
// From a float map (0 free .. 1 occupied, -1 unknown; bottom row first): walls dark,
// free space light, unknown grey. Nothing when the cells do not fill width x height
// or the cell size is not a positive number.
std::optional<MapPicture> mapPicture(unsigned width, unsigned height, double cellM,
                                     const std::vector<float>& cells);

}  // namespace movo::view
