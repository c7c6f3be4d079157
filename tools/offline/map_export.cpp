// Writes a map image of the map server's convention (black free, white occupied, grey
// unknown) as a ROS-style map: PREFIX.pgm (black occupied, white free: the grey
// inverted) and PREFIX.yaml with the resolution and the origin given, each cell drawn
// as k x k pixels for a resolution of cell / k. Or, with --compare, reads a map file
// (image or map.yaml) at the image's cell size and counts the cells that differ.
//   movo_map_export --map IMAGE --out PREFIX [--cell 0.1] [--resolution 0.05]
//                   [--origin X,Y,YAW]
//   movo_map_export --map IMAGE --compare MAP_FILE [--cell 0.1]
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "input/map_file.h"
#include "input/number_text.h"

namespace {

int usage() {
  std::cerr << "usage: movo_map_export --map IMAGE --out PREFIX [--cell 0.1] [--resolution 0.05]\n"
               "                       [--origin X,Y,YAW]\n"
               "       movo_map_export --map IMAGE --compare MAP_FILE [--cell 0.1]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mapPath, outPrefix, comparePath;
  double cell = 0.1, resolution = 0.05, origin[3] = {0.0, 0.0, 0.0};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    bool ok = true;
    if (key == "--map") {
      mapPath = value;
    } else if (key == "--out") {
      outPrefix = value;
    } else if (key == "--compare") {
      comparePath = value;
    } else if (key == "--cell") {
      ok = finiteNumberIn(value, 0.0, HUGE_VAL, cell) && cell > 0.0;
    } else if (key == "--resolution") {
      ok = finiteNumberIn(value, 0.0, HUGE_VAL, resolution) && resolution > 0.0;
    } else if (key == "--origin") {
      ok = std::sscanf(value.c_str(), "%lf,%lf,%lf", &origin[0], &origin[1], &origin[2]) == 3;
    } else {
      return usage();
    }
    if (!ok) {
      std::cerr << "Option " << key << " has an unusable value \"" << value << "\".\n";
      return 2;
    }
  }
  if (argc % 2 == 0 || mapPath.empty() || outPrefix.empty() == comparePath.empty()) return usage();
  std::string why;
  const std::optional<LoadedMap> map = loadMapFile(mapPath, cell, cell, &why);
  if (!map) {
    std::cerr << "Cannot read the map " << mapPath << ": it " << why << ".\n";
    return 1;
  }

  if (!comparePath.empty()) {
    const std::optional<LoadedMap> other = loadMapFile(comparePath, cell, cell, &why);
    if (!other) {
      std::cerr << "Cannot read the map " << comparePath << ": it " << why << ".\n";
      return 1;
    }
    if (other->grey.size() != map->grey.size()) {
      std::printf("sizes differ: %d x %d cells against %d x %d\n", other->grey.cols,
                  other->grey.rows, map->grey.cols, map->grey.rows);
      return 1;
    }
    const int differ = cv::countNonZero(other->grey != map->grey);
    std::printf(
        "%d x %d cells of %g m, %d differ; frame of %s: resolution %g m, origin (%g, %g) "
        "m, yaw %g rad\n",
        map->grey.cols, map->grey.rows, cell, differ, comparePath.c_str(),
        other->frame.resolution_m, other->frame.origin_x_m, other->frame.origin_y_m,
        other->frame.origin_yaw_rad);
    return differ == 0 ? 0 : 1;
  }

  const double ratio = cell / resolution;
  const int k = static_cast<int>(std::lround(ratio));
  if (k < 1 || std::fabs(ratio - k) > 1e-9) {
    std::cerr << "The resolution must divide the cell size (" << cell << " m) a whole number of "
              << "times.\n";
    return 2;
  }
  // The written image must be one the map reader takes back.
  const double outRows = double(map->grey.rows) * k, outCols = double(map->grey.cols) * k;
  if (outRows > kMaxResampledCellsPerAxis || outCols > kMaxResampledCellsPerAxis ||
      outRows * outCols > kMaxResampledCells) {
    std::cerr << "At " << resolution << " m per cell the map would be " << outCols << " x "
              << outRows << " cells, more than a map file may hold; choose a coarser "
              << "resolution.\n";
    return 2;
  }
  cv::Mat out(map->grey.rows * k, map->grey.cols * k, CV_8UC1);
  for (int r = 0; r < out.rows; ++r)
    for (int c = 0; c < out.cols; ++c)
      out.at<unsigned char>(r, c) =
          static_cast<unsigned char>(255 - map->grey.at<unsigned char>(r / k, c / k));
  const std::string image = outPrefix + ".pgm";
  if (!cv::imwrite(image, out)) {
    std::cerr << "Cannot write " << image << ".\n";
    return 1;
  }
  const std::string base = image.substr(image.find_last_of('/') + 1);
  std::ofstream yaml(outPrefix + ".yaml");
  char text[512];
  std::snprintf(text, sizeof text,
                "image: %s\nresolution: %.15g\norigin: [%.15g, %.15g, %.15g]\nnegate: 0\n"
                "occupied_thresh: 0.65\nfree_thresh: 0.196\nmode: trinary\n",
                base.c_str(), resolution, origin[0], origin[1], origin[2]);
  yaml << text;
  if (!yaml) {
    std::cerr << "Cannot write " << outPrefix << ".yaml.\n";
    return 1;
  }
  std::printf("%s (%d x %d pixels of %g m) and %s.yaml\n", image.c_str(), out.cols, out.rows,
              resolution, outPrefix.c_str());
  return 0;
}
