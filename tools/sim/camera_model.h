// Simulated forward-looking camera with a stereo depth sensor at the robot pose.
// The map's occupied cells are walls of a fixed height standing on a flat floor under
// a flat ceiling; each wall face carries a fixed texture of coloured blobs that
// depends only on the face and on the position along it, so a wall looks the same
// from every viewpoint (what SIFT needs to recognise it).
//
// Stereo points are given per pixel in the camera frame that "StereoData" carries:
// x to the right, y up, z forward along the optical axis, metres (the localizer turns
// x around to get its left-positive lateral axis). Pixels that see no wall have no
// point.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "tools/sim/sim_map.h"
#include "tools/sim/sim_pose.h"

namespace movo::sim {

struct CameraOptions {
  int width = 512;  // pixels
  int height = 384;
  double focalLength = 300.0;  // pixels (about 81 degrees across)
  double cameraHeight = 1.0;   // m above the floor
  double wallHeight = 2.5;     // m
  double maxDepth = 20.0;      // m; walls further away are not drawn
  double stereoNoise = 0.005;  // m per m^2: depth noise std grows with depth squared
  uint64_t textureSeed = 1;    // the wall texture (not the per-run seed)
};

struct StereoPoint {
  float x = 0.0f;   // m, right
  float y = 0.0f;   // m, up
  float z = -1.0f;  // m, forward; negative: no point
  bool valid() const { return z >= 0.0f; }
};

struct CameraFrame {
  cv::Mat image;                    // CV_8UC3 BGR, width x height
  std::vector<StereoPoint> stereo;  // width * height, row after row
};

class CameraModel {
 public:
  explicit CameraModel(CameraOptions options = {}) : options_(options) {}
  const CameraOptions& options() const { return options_; }

  // Image and stereo grid seen from `pose` (map frame). Depth noise for frame `frame`
  // comes from a stream of its own (resends are identical).
  CameraFrame render(const SimMap& map, const SimPose& pose, uint64_t seed, int frame) const;

  // The texture colour at height `height_m` and position `along_m` on a wall face.
  cv::Vec3b wallColour(int face_key, double along_m, double height_m) const;

  // Pixel column and row where a point in the camera frame projects (no bounds check).
  cv::Point2d project(const StereoPoint& point) const;

 private:
  CameraOptions options_;
};

}  // namespace movo::sim
