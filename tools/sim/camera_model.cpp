/*
 * Draws what the camera sees by casting one ray per image column and filling that column's rows
 * with wall, floor or ceiling. For a wall pixel, render takes the colour from wallColour and
 * writes a stereo point with optional depth noise. The texture is not stored: it is computed from
 * hashes of the texture seed, the face key and the position on the face, so equal inputs give
 * equal colours. The noise has a generator of its own in each render call, and no state passes
 * from one call to the next.
 */
#include "tools/sim/camera_model.h"

#include <cmath>
#include <random>

namespace movo::sim {

namespace {

// Each step can be undone, so different inputs give different outputs; the unsigned arithmetic
// wraps by design.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Mixing after each value makes the order count, so cells (1, 2) and (2, 1) get unrelated hashes.
// Negative indices wrap to large unsigned values.
uint64_t hashCell(uint64_t seed, int key, int64_t i, int64_t j) {
  return mix(
      mix(mix(seed ^ static_cast<uint64_t>(static_cast<int64_t>(key))) ^ static_cast<uint64_t>(i)) ^
      static_cast<uint64_t>(j));
}

// Keeps the top 53 bits and divides by 2^53, which a double holds exactly, so the result cannot
// round up to 1. Different `which` values give independent-looking numbers from one hash.
double unit(uint64_t h, int which) {  // one of several uniform values in [0, 1) from a hash
  return static_cast<double>(
             (mix(h + static_cast<uint64_t>(which) * 0x632be59bd9b4e019ULL) >> 11)) /
         9007199254740992.0;
}

const cv::Vec3b kFloor(70, 80, 90);
const cv::Vec3b kCeiling(225, 220, 215);

// A wall face: which axis it faces, the occupied cell's index along that axis and the
// side it looks at, folded into one key.
int faceKey(const RayHit& hit) {
  // The two lowest bits hold side and axis, so faces do not share a key: index 3, positive side,
  // constant X gives (3 * 2 + 1) * 2 + 1 = 15.
  const int index = hit.faceOfConstantX ? hit.cellX : hit.cellY;
  return (index * 2 + (hit.faceSide > 0 ? 1 : 0)) * 2 + (hit.faceOfConstantX ? 1 : 0);
}

}  // namespace

cv::Vec3b CameraModel::wallColour(int face_key, double along_m, double height_m) const {
  constexpr double kLattice = 0.28;  // m between blob centres
  constexpr double kPanel = 1.3;     // m, width of a panel of one base colour
  const uint64_t seed = options_.textureSeed;
  // Blob rows start at -1 for heights from 0 up, so row -7 keeps the panel hashes apart from the
  // blob hashes.
  const uint64_t panel =
      hashCell(seed, face_key, static_cast<int64_t>(std::floor(along_m / kPanel)), -7);
  cv::Vec3b colour(static_cast<unsigned char>(60 + 140 * unit(panel, 0)),
                   static_cast<unsigned char>(60 + 140 * unit(panel, 1)),
                   static_cast<unsigned char>(60 + 140 * unit(panel, 2)));
  const int64_t ci = static_cast<int64_t>(std::floor(along_m / kLattice));
  const int64_t cj = static_cast<int64_t>(std::floor(height_m / kLattice));
  double best_layer = -1.0;
  // A blob's centre lies in its own cell and its radius is below 0.6 of a cell, so the nine cells
  // around the point hold all blobs that can cover it.
  for (int64_t i = ci - 1; i <= ci + 1; ++i) {
    for (int64_t j = cj - 1; j <= cj + 1; ++j) {
      const uint64_t h = hashCell(seed, face_key, i, j);
      const double centre_s = (i + unit(h, 0)) * kLattice;
      const double centre_h = (j + unit(h, 1)) * kLattice;
      const double radius = kLattice * (0.15 + 0.45 * unit(h, 2));
      const double ds = along_m - centre_s, dh = height_m - centre_h;
      const int shape = static_cast<int>(unit(h, 3) * 3.0);
      bool inside;
      if (shape == 0) {
        inside = ds * ds + dh * dh < radius * radius;  // disc
      } else if (shape == 1) {
        inside = std::abs(ds) < radius && std::abs(dh) < radius * 0.6;  // bar
      } else {
        inside = std::abs(ds) + std::abs(dh) < radius;  // diamond
      }
      // Where blobs overlap, the highest layer wins whatever the loop order.
      const double layer = unit(h, 4);
      if (inside && layer > best_layer) {
        best_layer = layer;
        colour = cv::Vec3b(static_cast<unsigned char>(255 * unit(h, 5)),
                           static_cast<unsigned char>(255 * unit(h, 6)),
                           static_cast<unsigned char>(255 * unit(h, 7)));
        // A darker core gives each blob an inner structure of its own.
        if (unit(h, 8) < 0.5 && ds * ds + dh * dh < radius * radius * 0.15) {
          colour = cv::Vec3b(colour[0] / 4, colour[1] / 4, colour[2] / 4);
        }
      }
    }
  }
  return colour;
}

// Needs z other than 0, and z above 0 for a meaningful pixel. Rows grow downwards while y points
// up, hence the minus sign. With the default options, (1, 0, 3) lands at column 255.5 + 300 / 3 =
// 355.5, row 191.5.
cv::Point2d CameraModel::project(const StereoPoint& point) const {
  const double cx = (options_.width - 1) / 2.0, cy = (options_.height - 1) / 2.0;
  return {cx + options_.focalLength * point.x / point.z,
          cy - options_.focalLength * point.y / point.z};
}

CameraFrame CameraModel::render(const SimMap& map, const SimPose& pose, uint64_t seed,
                                int frame) const {
  const int w = options_.width, h = options_.height;
  const double f = options_.focalLength;
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
  CameraFrame out;
  out.image.create(h, w, CV_8UC3);
  out.stereo.assign(static_cast<size_t>(w) * static_cast<size_t>(h), StereoPoint{});
  // The seed depends only on the run seed and the frame number, so rendering a frame again from
  // the same pose repeats its noise.
  std::mt19937_64 generator(seed * 0xd1342543de82ef95ULL +
                            static_cast<uint64_t>(frame) * 0x9e3779b97f4a7c15ULL +
                            0x737465726fULL);  // "stereo"
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int u = 0; u < w; ++u) {
    const double right = (u - cx) / f;  // lateral offset per metre of depth
    const double ray_angle = pose.heading - std::atan(right);
    const double cos_off = 1.0 / std::sqrt(1.0 + right * right);
    // cos_off turns ray length into depth along the optical axis. At right = 0.75 it is 0.8: a 5 m
    // ray means 4 m of depth, and a 20 m depth limit lets the ray run 25 m.
    const RayHit hit = map.castRay(pose.x, pose.y, ray_angle, options_.maxDepth / cos_off);
    const double depth = hit.hit ? hit.distance * cos_off : 0.0;
    const int key = hit.hit ? faceKey(hit) : 0;
    const double along = hit.hit ? (hit.faceOfConstantX ? hit.y : hit.x) : 0.0;
    for (int v = 0; v < h; ++v) {
      const double up = (cy - v) / f;  // vertical offset per metre of depth
      cv::Vec3b colour;
      if (hit.hit && depth > 0.0) {
        const double height = options_.cameraHeight + up * depth;
        if (height >= 0.0 && height <= options_.wallHeight) {
          colour = wallColour(key, along, height);
          double z = depth;
          if (options_.stereoNoise > 0.0)
            z += normal(generator) * options_.stereoNoise * depth * depth;
          StereoPoint& p = out.stereo[static_cast<size_t>(v) * w + u];
          // x and y are scaled by the noisy z, so the point moves along its pixel's ray and still
          // projects to the same pixel. At 4 m the default noise has a deviation of 0.005 * 16 =
          // 0.08 m.
          p.x = static_cast<float>(right * z);
          p.y = static_cast<float>(up * z);
          p.z = static_cast<float>(z);
        } else {
          colour = height < 0.0 ? kFloor : kCeiling;
        }
      } else if (hit.hit) {
        colour = wallColour(key, along, options_.cameraHeight);  // standing against the wall
      } else {
        // With no wall in range, the horizon is the middle of the image.
        colour = v > cy ? kFloor : kCeiling;
      }
      out.image.at<cv::Vec3b>(v, u) = colour;
    }
  }
  return out;
}

}  // namespace movo::sim
