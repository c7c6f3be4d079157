/*
 * Writes the size, cell size and placement of a grey image into a map message, then its cells,
 * inverted, in one pass.
 */
#include "mapserver/community_map.h"

#include <cmath>

namespace mapserver {

void fillCommunityMap(const cv::Mat& grey, double scale_m, const MapCorner& corner,
                      RTC::OGMap& out) {
  const CORBA::ULong width = grey.empty() ? 0 : static_cast<CORBA::ULong>(grey.cols);
  const CORBA::ULong height = grey.empty() ? 0 : static_cast<CORBA::ULong>(grey.rows);
  out.config.xScale = scale_m;
  out.config.yScale = scale_m;
  out.config.width = width;
  out.config.height = height;
  // The top-left corner lies the map's height above the bottom-left one, along the
  // map's own y axis.
  const double extent = static_cast<double>(height) * scale_m;
  // With 100 rows of 0.1 m, corner (1, 2) and yaw 0, the top-left corner is (1, 12), stored as
  // (-1, -12).
  out.config.origin.position.x = -(corner.x - std::sin(corner.yaw) * extent);
  out.config.origin.position.y = -(corner.y + std::cos(corner.yaw) * extent);
  out.config.origin.heading = corner.yaw;
  out.map.column = 0;
  out.map.row = 0;
  out.map.width = width;
  out.map.height = height;
  out.map.cells.length(width * height);
  CORBA::Octet* cells = out.map.cells.get_buffer();
  for (CORBA::ULong r = 0; r < height; ++r) {
    // Rows of a cv::Mat may have gaps between them, so each start is looked up, while the output
    // runs on unbroken.
    const uint8_t* row = grey.ptr<uint8_t>(static_cast<int>(r));
    for (CORBA::ULong c = 0; c < width; ++c) *cells++ = communityCell(row[c]);
  }
}

}  // namespace mapserver
