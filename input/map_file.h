// Map files as users bring them: a grey image in the map server's own convention, or a
// YAML map description beside an image as SLAM tools write it ("image", "resolution",
// "origin: [x, y, yaw]", "negate", "occupied_thresh", "free_thresh", "mode").
//
// Whatever the file, a loaded map is a grey grid in the map server's convention: 0 free
// (black), 255 occupied (white), kUnknownGrey unknown, values in between the occupancy in
// 1/255 steps; image row 0 is the top of the map, so grid cell (0, 0) is the bottom-left
// pixel. The grid lies in the world as MapWorldFrame says.
#pragma once

#include <optional>
#include <string>

#include <opencv2/core.hpp>

// Grey value of a cell whose occupancy is not known (the shared logs' maps use it too).
constexpr unsigned char kUnknownGrey = 128;

// A planar pose: metres and radians, in the frame the caller states.
struct PlanarPose {
  double x = 0.0;        // m
  double y = 0.0;        // m
  double heading = 0.0;  // rad, counter-clockwise from the frame's +x
};

// Where a map grid lies in the world. The map frame has its origin at the grid's
// bottom-left corner, +x along the bottom row, +y up the columns (metres); it is the
// frame of the localizer's "EstimatedPose" and of the offline runner's map-frame poses.
// The world frame is the one the map file states: the grid's bottom-left corner is at
// (origin_x_m, origin_y_m) and its +x axis is turned origin_yaw_rad counter-clockwise
// from the world's +x. A plain image has the identity frame.
struct MapWorldFrame {
  double resolution_m = 0.1;    // metres per cell of the grid as stored in the map file
  double origin_x_m = 0.0;      // world x of the grid's bottom-left corner
  double origin_y_m = 0.0;      // world y of the grid's bottom-left corner
  double origin_yaw_rad = 0.0;  // turn of the grid's +x from the world's +x

  bool isIdentity() const {
    return origin_x_m == 0.0 && origin_y_m == 0.0 && origin_yaw_rad == 0.0;
  }
  // Map frame to world frame and back (headings are shifted by the yaw, not wrapped).
  PlanarPose toWorld(const PlanarPose& map) const;
  PlanarPose toMap(const PlanarPose& world) const;
};

// The ROS-style modes of reading an image into occupancy.
enum class MapMode { kTrinary, kScale, kRaw };

// A map grid and its place in the world.
struct LoadedMap {
  cv::Mat grey;         // CV_8UC1, server convention (see above), cells of cell_m metres
  double cell_m = 0.1;  // metres per cell of `grey` (after any resampling)
  cv::Mat fileGrey;     // the same before resampling: cells of frame.resolution_m metres
  MapWorldFrame frame;  // frame.resolution_m: the file's own cell size
  bool fromYaml = false;
};

// True when the path names a YAML map description (".yaml" or ".yml").
bool isYamlMapPath(const std::string& path);

// Loads a map file. A YAML description is read with its image (a relative "image" path
// is taken from the YAML file's folder), converted to the server convention and, when
// cellM > 0 and differs from its resolution, resampled to cells of cellM metres (see
// resampleGrey). Any other file is read as a grey image in the server convention with
// cells of imageCellM metres and the identity frame (cellM does not resample it).
// Nothing on failure, with the reason in *why: what is wrong and with which key.
std::optional<LoadedMap> loadMapFile(const std::string& path, double imageCellM, double cellM,
                                     std::string* why);

// Converts a decoded image (1, 3 or 4 channels, 8 or 16 bits) the way a YAML map says:
// the colour channels' mean x (0..255); x = 255 - x when negate; then
//   raw:     x is the occupancy in per cent (0..100); larger values are unknown;
//   trinary: p = (255 - x) / 255; p > occupied -> occupied, p < free -> free, else unknown;
//   scale:   as trinary, but in between the occupancy 1 + 98 (p - free) / (occupied - free)
//            per cent, and a pixel that is not fully opaque is unknown.
// Per cent v is grey round(v * 255 / 100).
cv::Mat occupancyGreyFromImage(const cv::Mat& image, MapMode mode, bool negate,
                               double occupiedThresh, double freeThresh);

// The grid `grey` (cells of fromM metres) as cells of toM metres with the same bottom-left
// corner: each new cell takes the largest grey value (the most occupied) of the old
// cells it overlaps, so no occupied cell is lost when cells grow. The new grid has
// ceil(size * fromM / toM) cells along each axis; a part of a new cell beyond the old
// grid counts as nothing (the cells at the top and right edge take what they overlap).
// Empty when a cell size is no positive number or the new grid would have more than
// kMaxResampledCellsPerAxis cells along an axis or kMaxResampledCells in all.
cv::Mat resampleGrey(const cv::Mat& grey, double fromM, double toM);

// Largest grid a map file is resampled to: 20000 x 20000 cells (2 km at 0.1 m), 400 MB
// of grey cells; a map.yaml whose resolution would make it larger is refused.
constexpr double kMaxResampledCellsPerAxis = 65536;
constexpr double kMaxResampledCells = 4e8;
