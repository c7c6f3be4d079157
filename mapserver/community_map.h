// The map server's grey image as the OpenRTM mobile-robot components exchange maps
// (RTC::OGMap, the reply of RTC::OGMapServer::requestCurrentBuiltMap).
//
// Their convention, as their map servers, mappers and localizers use it:
// - one octet per cell, row after row, row 0 the top row of the map (largest y),
//   columns left to right (x growing): the image's own row order;
// - 0 occupied (black) .. 255 free (white), values in between partly occupied or
//   unknown (their readers take below 100 as occupied, above 200 as free); the map
//   server's images are the other way round, so a cell is 255 - grey;
// - config.width and height and the tile's width and height are the image's size, the
//   tile starts at column 0, row 0;
// - config.origin.position is the negated world position of the map's top-left corner,
//   config.origin.heading the turn of the map's x axis from the world's x axis.
#ifndef MAPSERVER_COMMUNITY_MAP_H
#define MAPSERVER_COMMUNITY_MAP_H

#include <cstdint>
#include <opencv2/core.hpp>

#include "MobileRobot.hh"

namespace mapserver {

// Cell of a grey level of the map server's images (0 free .. 255 occupied).
constexpr uint8_t communityCell(uint8_t grey) { return static_cast<uint8_t>(255 - grey); }

// Where the map lies in the world: the world pose of the image's bottom-left corner
// (metres, radians).
struct MapCorner {
  double x = 0.0;
  double y = 0.0;
  double yaw = 0.0;
};

// Fills `out` with the whole of `grey` (CV_8UC1; empty gives a map of 0 x 0 cells) at
// cells of scale_m metres placed at `corner`.
void fillCommunityMap(const cv::Mat& grey, double scale_m, const MapCorner& corner,
                      RTC::OGMap& out);

}  // namespace mapserver

#endif  // MAPSERVER_COMMUNITY_MAP_H
