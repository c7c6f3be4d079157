// A synthetic room of randomly textured walls and a pinhole stereo camera that sees it:
// renders the camera image together with the exact stereo point grid, so that tests and
// benchmarks get realistic SIFT features with known 3-D points from any robot pose.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "input/stereo_grid.h"

namespace textured_scene {

// A vertical wall between two world points (mm), from `bottomMm` to `topMm` relative to
// the camera height, covered by a grey texture of kTexelMm per texel (columns along the
// wall from (x0, y0), rows downwards from the top).
struct Wall {
  double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
  double bottomMm = -1200.0, topMm = 1200.0;
  cv::Mat texture;  // CV_32F, grey levels 0..255
};

constexpr double kTexelMm = 10.0;

struct Scene {
  std::vector<Wall> walls;
};

// A closed room around the origin: front wall 5 m ahead along +x, side walls 3 m to the
// left and right, a back wall 3 m behind; textures from `seed` (repeatable).
Scene makeRoom(unsigned seed);

struct View {
  cv::Mat image;      // 8-bit, 3 channels (grey texture in all three)
  StereoGrid stereo;  // camera frame, mm: x to the left, y up, z along the optical axis
};

// The camera at world (xMm, yMm) looking along headingRad, optical axis horizontal;
// focal length in pixels, principal point at the image centre. Pixels that see no
// wall are dark and carry the no-point value (-1, -1, -1).
View render(const Scene& scene, double xMm, double yMm, double headingRad, int width = 512,
            int height = 384, double focalPx = 400.0);

}  // namespace textured_scene
