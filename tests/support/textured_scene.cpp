/*
 * Builds a textured room from a seed and renders it as a colour image with matching stereo points.
 * The walls are vertical, so one ray per image column finds the nearest wall, and the pixels of
 * that column differ only in their height on it. Image and stereo cells are filled from the same
 * hit, so they agree. All textures draw on one generator in sequence, which makes a scene
 * repeatable from its seed.
 */
#include "tests/support/textured_scene.h"

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>

namespace textured_scene {

namespace {

// Multi-scale smooth noise plus a few sharp-edged blobs: corners and blobs at many
// scales give the detector plenty of distinctive features.
cv::Mat makeTexture(int cols, int rows, cv::RNG& rng) {
  cv::Mat texture(rows, cols, CV_32F, cv::Scalar(0));
  // Coarser layers weigh more: cell 3 counts 0.5625, cell 48 counts 1.5. The + 2 keeps the coarse
  // grid from being empty when the texture is smaller than a cell.
  for (int cell : {3, 6, 12, 24, 48}) {
    cv::Mat coarse(rows / cell + 2, cols / cell + 2, CV_32F);
    rng.fill(coarse, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::Mat fine;
    cv::resize(coarse, fine, cv::Size(cols, rows), 0, 0, cv::INTER_CUBIC);
    texture += fine * (cell / 48.0 + 0.5);
  }
  cv::normalize(texture, texture, 40.0, 215.0, cv::NORM_MINMAX);
  const int blobs = cols * rows / 600;
  for (int b = 0; b < blobs; ++b) {
    const cv::Point centre(rng.uniform(0, cols), rng.uniform(0, rows));
    const int radius = rng.uniform(2, 12);
    const double level = rng.uniform(0.0, 255.0);
    if (rng.uniform(0, 2) == 0) {
      cv::circle(texture, centre, radius, cv::Scalar(level), cv::FILLED, cv::LINE_AA);
    } else {
      cv::rectangle(texture, centre, centre + cv::Point(radius, radius * 2), cv::Scalar(level),
                    cv::FILLED, cv::LINE_AA);
    }
  }
  cv::GaussianBlur(texture, texture, cv::Size(0, 0), 0.8);
  return texture;
}

Wall makeWall(double x0, double y0, double x1, double y1, cv::RNG& rng) {
  Wall wall;
  wall.x0 = x0;
  wall.y0 = y0;
  wall.x1 = x1;
  wall.y1 = y1;
  const double length = std::hypot(x1 - x0, y1 - y0);
  // The + 2 leaves a neighbour to interpolate with at the wall's far end: u = 10.0 gives 12
  // columns, so sampleBilinear can read column 11.
  wall.texture = makeTexture(static_cast<int>(length / kTexelMm) + 2,
                             static_cast<int>((wall.topMm - wall.bottomMm) / kTexelMm) + 2, rng);
  return wall;
}

double sampleBilinear(const cv::Mat& texture, double u, double v) {
  const double fu = std::floor(u), fv = std::floor(v);
  const int c = static_cast<int>(fu), r = static_cast<int>(fv);
  if (c < 0 || r < 0 || c + 1 >= texture.cols || r + 1 >= texture.rows) return 0.0;
  const double au = u - fu, av = v - fv;
  const float* row0 = texture.ptr<float>(r);
  const float* row1 = texture.ptr<float>(r + 1);
  return (1 - av) * ((1 - au) * row0[c] + au * row0[c + 1]) +
         av * ((1 - au) * row1[c] + au * row1[c + 1]);
}

}  // namespace

Scene makeRoom(unsigned seed) {
  cv::RNG rng(seed);
  Scene scene;
  // Each wall runs left to right as seen from inside, so its texture is not mirrored. Reordering
  // the calls changes the textures, since they share rng.
  scene.walls.push_back(makeWall(5000, 3000, 5000, -3000, rng));    // front
  scene.walls.push_back(makeWall(-3000, 3000, 5000, 3000, rng));    // left
  scene.walls.push_back(makeWall(5000, -3000, -3000, -3000, rng));  // right
  scene.walls.push_back(makeWall(-3000, -3000, -3000, 3000, rng));  // back
  return scene;
}

View render(const Scene& scene, double xMm, double yMm, double headingRad, int width, int height,
            double focalPx) {
  View view;
  view.image = cv::Mat(height, width, CV_8UC3, cv::Scalar(20, 20, 20));
  view.stereo.width = width;
  view.stereo.height = height;
  // A whole camera frame: every cell is stored, those that see no wall hold no point.
  view.stereo.cells.assign(static_cast<size_t>(width) * static_cast<size_t>(height),
                           kNoStereoPoint);
  const double c = std::cos(headingRad), s = std::sin(headingRad);
  const double cx = 0.5 * (width - 1), cy = 0.5 * (height - 1);
  for (int u = 0; u < width; ++u) {
    // With width 641 and focal length 320, column 0 gives 1.0, a ray 45 degrees to the left.
    const double lateral = -(u - cx) / focalPx;  // per mm forward, to the left
    // Ray direction in the world for one millimetre along the optical axis.
    const double dx = c - s * lateral;
    const double dy = s + c * lateral;
    double nearest = std::numeric_limits<double>::infinity();
    const Wall* hitWall = nullptr;
    double hitAlong = 0.0;
    for (const Wall& wall : scene.walls) {
      const double ex = wall.x1 - wall.x0, ey = wall.y1 - wall.y0;
      // Solves camera + t * d = start + along * e; near zero the ray is parallel to the wall. From
      // the origin at heading 0, the middle column meets the front wall with denominator 6000, t =
      // 5000 and along = 0.5.
      const double denominator = dx * (-ey) - dy * (-ex);
      if (std::fabs(denominator) < 1e-12) continue;
      const double rx = wall.x0 - xMm, ry = wall.y0 - yMm;
      const double t = (rx * (-ey) - ry * (-ex)) / denominator;
      const double along = (dx * ry - dy * rx) / denominator;
      // The forward part of the ray direction is 1, so t is depth along the optical axis, not
      // distance along the ray. Walls behind the camera are dropped.
      if (t > 1.0 && along >= 0.0 && along <= 1.0 && t < nearest) {
        nearest = t;
        hitWall = &wall;
        hitAlong = along * std::hypot(ex, ey);
      }
    }
    if (hitWall == nullptr) continue;
    for (int v = 0; v < height; ++v) {
      // Height zero is the camera's own, so bottomMm and topMm count from there.
      const double vertical = -(v - cy) / focalPx * nearest;  // mm, up
      if (vertical < hitWall->bottomMm || vertical > hitWall->topMm) continue;
      const double grey = sampleBilinear(hitWall->texture, hitAlong / kTexelMm,
                                         (hitWall->topMm - vertical) / kTexelMm);
      const auto level = cv::saturate_cast<uchar>(grey);
      view.image.at<cv::Vec3b>(v, u) = cv::Vec3b(level, level, level);
      view.stereo.set(u, v, StereoPoint{lateral * nearest, vertical, nearest});
    }
  }
  return view;
}

}  // namespace textured_scene
