/*
 * Loads a map file and turns its grey image into the engine's float grid, returning image, grid
 * and world frame together.
 */
#include "tools/offline/offline_map.h"

#include <iostream>

using movo::engine::FloatMap;

FloatMap floatMapFromGrey(const cv::Mat& grey, double cellSizeM) {
  FloatMap map;
  map.xScale = cellSizeM;
  map.yScale = cellSizeM;
  map.width = grey.cols;
  map.height = grey.rows;
  map.cells.resize(static_cast<std::size_t>(grey.cols) * static_cast<std::size_t>(grey.rows));
  std::size_t i = 0;
  // Rows are read from the bottom up while i runs forward: in a 3-row image, cell 0 comes from row
  // 2, column 0.
  for (int row = grey.rows - 1; row >= 0; --row) {
    const unsigned char* pixels = grey.ptr<unsigned char>(row);
    for (int column = 0; column < grey.cols; ++column)
      map.cells.set(i++, static_cast<float>(pixels[column] / 255.0));
  }
  return map;
}

std::optional<OfflineMap> loadMapImage(const std::string& path, double cellSizeM) {
  std::string why;
  std::optional<LoadedMap> file = loadMapFile(path, cellSizeM, cellSizeM, &why);
  if (!file) {
    std::cerr << "Cannot read the map " << path << ": it " << why << ".\n";
    return std::nullopt;
  }
  OfflineMap map;
  map.grey = file->grey;
  map.cells = floatMapFromGrey(map.grey, cellSizeM);
  map.frame = file->frame;
  return map;
}
