// A distinctive SIFT feature of the cycle's camera image placed in 3-D by the stereo
// grid. Robot frame, millimetres: forward along the heading, lateral to the left,
// vertical up. Descriptor elements are integers 0..255 stored as doubles.
#pragma once

#include <array>

struct VisualObservation {
  double forward = 0.0;   // z of the stereo point (mm)
  double lateral = 0.0;   // x of the stereo point (mm)
  double vertical = 0.0;  // y of the stereo point (mm)
  std::array<double, 128> descriptor{};
  int column = 0;  // trunc(x) of the feature, pixel column
  int row = 0;     // trunc(y) of the feature, pixel row
};
