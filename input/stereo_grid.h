// A grid of 3-D stereo points, one per camera pixel, in millimetres in the camera
// frame (x to the left after the input conversion, y up, z along the optical axis).
#pragma once

#include <vector>

struct StereoGrid {
  int width = 0;   // grid columns (pixels)
  int height = 0;  // grid rows (pixels)
  // points[column][row] = {x, y, z} in mm; a cell whose three values are all -1
  // holds no point.
  std::vector<std::vector<std::vector<double>>> points;
};
