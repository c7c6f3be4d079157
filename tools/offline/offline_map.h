// Map files for offline runs, converted exactly as the map server serves them: a grey
// image or a YAML map description with its image (resampled to the cell size, see
// input/map_file.h) is read as 8-bit grey, each pixel becomes grey / 255 as a float (black 0 free,
// white 1 occupied), and the bottom image row comes first, so map cell (0, 0) is the
// bottom-left pixel and map cell (cx, cy) is image column cx, row height - 1 - cy.
#pragma once

#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "engine/initial_particles.h"
#include "input/map_file.h"

struct OfflineMap {
  cv::Mat grey;                  // the image as loaded (row 0 = top)
  movo::engine::FloatMap cells;  // as the map service would send it
  MapWorldFrame frame;           // where the map lies in the map file's world (identity for images)
};

// Loads the map file at path with the given cell size (m): an image has cells of that
// size, a YAML map is resampled to them. Nothing (after one message on the error
// stream) when the file cannot be read as a map.
std::optional<OfflineMap> loadMapImage(const std::string& path, double cellSizeM = 0.1);

// The float map of a grey image (CV_8UC1), bottom row first.
movo::engine::FloatMap floatMapFromGrey(const cv::Mat& grey, double cellSizeM);
