// Map files: the three ways of reading a YAML map's image, the resampling to other cell
// sizes, the YAML description itself with its errors, and the world frame.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "input/map_file.h"
#include "tests/support/temp_dir.h"

namespace {

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// Pixel x read with the default thresholds (occupied 0.65, free 0.196): p = (255 - x) / 255.
struct ModeCase {
  MapMode mode;
  bool negate;
  int pixel;
  int grey;
};

TEST(MapFile, ImagePixelsBecomeOccupancyInEachMode) {
  const ModeCase cases[] = {
      // trinary: black occupied, white free, the grey in between unknown
      {MapMode::kTrinary, false, 0, 255},
      {MapMode::kTrinary, false, 254, 0},
      {MapMode::kTrinary, false, 205, kUnknownGrey},  // p = 0.196078 just above free
      {MapMode::kTrinary, false, 89, 255},            // p = 0.651 just above occupied
      {MapMode::kTrinary, false, 90, kUnknownGrey},   // p = 0.647
      {MapMode::kTrinary, true, 0, 0},                // negate: black is free
      {MapMode::kTrinary, true, 255, 255},
      // scale: in between, 1 + 98 (p - free) / (occupied - free) per cent
      {MapMode::kScale, false, 0, 255},
      {MapMode::kScale, false, 254, 0},
      {MapMode::kScale, false, 150, 121},  // p = 0.41176: 47.57 % -> 121.3
      // raw: the pixel is the occupancy in per cent, above 100 unknown
      {MapMode::kRaw, false, 0, 0},
      {MapMode::kRaw, false, 50, 128},
      {MapMode::kRaw, false, 100, 255},
      {MapMode::kRaw, false, 101, kUnknownGrey},
      {MapMode::kRaw, true, 255, 0},  // negate first: 255 -> 0 per cent
  };
  for (const ModeCase& c : cases) {
    cv::Mat image(1, 1, CV_8UC1, cv::Scalar(c.pixel));
    const cv::Mat grey = occupancyGreyFromImage(image, c.mode, c.negate, 0.65, 0.196);
    EXPECT_EQ(grey.at<unsigned char>(0, 0), c.grey)
        << "mode " << static_cast<int>(c.mode) << " negate " << c.negate << " pixel " << c.pixel;
  }
  // Colour pixels count by the mean of their channels; in scale mode a pixel that is not
  // fully opaque is unknown, in trinary mode the alpha channel is ignored.
  cv::Mat bgra(1, 2, CV_8UC4);
  bgra.at<cv::Vec4b>(0, 0) = cv::Vec4b(150, 150, 150, 0);
  bgra.at<cv::Vec4b>(0, 1) = cv::Vec4b(0, 30, 60, 255);  // mean 30: occupied
  const cv::Mat scale = occupancyGreyFromImage(bgra, MapMode::kScale, false, 0.65, 0.196);
  EXPECT_EQ(scale.at<unsigned char>(0, 0), kUnknownGrey);
  EXPECT_EQ(scale.at<unsigned char>(0, 1), 255);
  const cv::Mat trinary = occupancyGreyFromImage(bgra, MapMode::kTrinary, false, 0.65, 0.196);
  EXPECT_EQ(trinary.at<unsigned char>(0, 0), kUnknownGrey);
}

// Old cell (column, bottom row) of a grid of cells `from` lies in new cell
// floor(centre / to) of a grid of cells `to`.
TEST(MapFile, ResamplingNeverLosesAnOccupiedCell) {
  std::mt19937 random(7);
  for (const auto& [from, to] : std::vector<std::pair<double, double>>{
           {0.05, 0.1}, {0.03, 0.1}, {0.025, 0.1}, {0.07, 0.1}, {0.2, 0.1}, {0.15, 0.1}}) {
    cv::Mat grey(37, 41, CV_8UC1, cv::Scalar(0));
    for (int i = 0; i < 60; ++i)
      grey.at<unsigned char>(static_cast<int>(random() % 37), static_cast<int>(random() % 41)) =
          (i % 3 == 0) ? kUnknownGrey : 255;
    const cv::Mat out = resampleGrey(grey, from, to);
    EXPECT_EQ(out.cols, static_cast<int>(std::ceil(41 * from / to - 1e-9))) << from;
    EXPECT_EQ(out.rows, static_cast<int>(std::ceil(37 * from / to - 1e-9))) << from;
    int occupiedBefore = 0, occupiedAfter = 0;
    for (int row = 0; row < grey.rows; ++row) {
      for (int column = 0; column < grey.cols; ++column) {
        if (grey.at<unsigned char>(row, column) != 255) continue;
        ++occupiedBefore;
        const int bottomRow = grey.rows - 1 - row;
        const int nc = static_cast<int>(std::floor((column + 0.5) * from / to));
        const int nr = static_cast<int>(std::floor((bottomRow + 0.5) * from / to));
        EXPECT_EQ(out.at<unsigned char>(out.rows - 1 - nr, nc), 255)
            << "cells " << from << " -> " << to << ": old cell " << column << ", " << bottomRow;
      }
    }
    for (int row = 0; row < out.rows; ++row)
      for (int column = 0; column < out.cols; ++column)
        occupiedAfter += out.at<unsigned char>(row, column) == 255;
    // Nothing is made occupied where no occupied cell was: when cells grow, at most one
    // new cell per old cell side it overlaps.
    if (to > from) {
      EXPECT_LE(occupiedAfter, occupiedBefore * 4) << from;
    }
  }
  // Halving exactly: 2 x 2 blocks, the bottom-left corner kept (odd sizes round up).
  cv::Mat grey(3, 3, CV_8UC1, cv::Scalar(0));
  grey.at<unsigned char>(2, 1) = 255;           // bottom row, column 1
  grey.at<unsigned char>(0, 2) = kUnknownGrey;  // top row, column 2
  const cv::Mat out = resampleGrey(grey, 0.05, 0.1);
  ASSERT_EQ(out.size(), cv::Size(2, 2));
  EXPECT_EQ(out.at<unsigned char>(1, 0), 255);           // bottom-left block
  EXPECT_EQ(out.at<unsigned char>(1, 1), 0);             // bottom-right
  EXPECT_EQ(out.at<unsigned char>(0, 0), 0);             // top-left
  EXPECT_EQ(out.at<unsigned char>(0, 1), kUnknownGrey);  // top-right: the lone corner cell
}

TEST(MapFile, YamlMapIsReadWithItsFrameAndResampled) {
  movo::test::TempDir dir("map-file");
  // 4 x 2 pixels at 0.05 m: black (occupied) at the bottom-left, the rest white (free).
  cv::Mat image(2, 4, CV_8UC1, cv::Scalar(254));
  image.at<unsigned char>(1, 0) = 0;
  ASSERT_TRUE(cv::imwrite(dir.file("room.pgm"), image));
  writeText(dir.file("room.yaml"),
            "image: room.pgm\nresolution: 0.05\norigin: [-3.5, 2.0, 0.5]\nnegate: 0\n"
            "occupied_thresh: 0.65\nfree_thresh: 0.196\n");
  std::string why;
  const std::optional<LoadedMap> map = loadMapFile(dir.file("room.yaml"), 0.1, 0.1, &why);
  ASSERT_TRUE(map) << why;
  EXPECT_TRUE(map->fromYaml);
  EXPECT_EQ(map->frame.resolution_m, 0.05);
  EXPECT_EQ(map->frame.origin_x_m, -3.5);
  EXPECT_EQ(map->frame.origin_y_m, 2.0);
  EXPECT_EQ(map->frame.origin_yaw_rad, 0.5);
  EXPECT_EQ(map->cell_m, 0.1);
  ASSERT_EQ(map->grey.size(), cv::Size(2, 1));
  EXPECT_EQ(map->grey.at<unsigned char>(0, 0), 255);
  EXPECT_EQ(map->grey.at<unsigned char>(0, 1), 0);
  EXPECT_EQ(map->fileGrey.size(), cv::Size(4, 2));

  // The map frame's point (1, 0) lies 1 m along the grid's +x, turned 0.5 rad.
  const PlanarPose world = map->frame.toWorld(PlanarPose{1.0, 0.0, 0.25});
  EXPECT_NEAR(world.x, -3.5 + std::cos(0.5), 1e-12);
  EXPECT_NEAR(world.y, 2.0 + std::sin(0.5), 1e-12);
  EXPECT_NEAR(world.heading, 0.75, 1e-12);
  const PlanarPose back = map->frame.toMap(world);
  EXPECT_NEAR(back.x, 1.0, 1e-12);
  EXPECT_NEAR(back.y, 0.0, 1e-12);
  EXPECT_NEAR(back.heading, 0.25, 1e-12);

  // A plain image keeps its cells and the identity frame.
  ASSERT_TRUE(cv::imwrite(dir.file("plain.png"), image));
  const std::optional<LoadedMap> plain = loadMapFile(dir.file("plain.png"), 0.1, 0.1, &why);
  ASSERT_TRUE(plain) << why;
  EXPECT_TRUE(plain->frame.isIdentity());
  EXPECT_EQ(plain->grey.size(), cv::Size(4, 2));
}

TEST(MapFile, BrokenYamlMapsSayWhatIsWrong) {
  movo::test::TempDir dir("map-file");
  ASSERT_TRUE(cv::imwrite(dir.file("m.pgm"), cv::Mat(2, 2, CV_8UC1, cv::Scalar(254))));
  const std::string good = "image: m.pgm\nresolution: 0.05\norigin: [0, 0, 0]\n";
  const std::pair<std::string, std::string> cases[] = {
      {"resolution: 0.05\norigin: [0, 0, 0]\n", "\"image\""},
      {"image: m.pgm\norigin: [0, 0, 0]\n", "\"resolution\""},
      {"image: m.pgm\nresolution: -1\norigin: [0, 0, 0]\n", "\"resolution\""},
      {"image: m.pgm\nresolution: abc\norigin: [0, 0, 0]\n", "\"resolution\""},
      {"image: m.pgm\nresolution: 0.05\norigin: [0, 0]\n", "\"origin\""},
      {"image: m.pgm\nresolution: 0.05\norigin: [0, .nan, 0]\n", "\"origin\""},
      {good + "mode: fancy\n", "\"mode\""},
      {good + "negate: 2\n", "\"negate\""},
      {good + "free_thresh: 0.7\n", "free_thresh 0.7"},
      {good + "occupied_thresh: 1.5\n", "occupied_thresh 1.5"},
      {"image: missing.pgm\nresolution: 0.05\norigin: [0, 0, 0]\n", "missing.pgm"},
      {"image: [m.pgm\n", "YAML"},
      {"just text\n", "no YAML map description"},
      // 2 x 2 pixels of 10 km would be 200 000 x 200 000 cells of 0.1 m.
      {"image: m.pgm\nresolution: 10000\norigin: [0, 0, 0]\n", "more than the 4e+08 cells"},
  };
  for (const auto& [text, expected] : cases) {
    writeText(dir.file("m.yaml"), text);
    std::string why;
    EXPECT_FALSE(loadMapFile(dir.file("m.yaml"), 0.1, 0.1, &why)) << text;
    EXPECT_NE(why.find(expected), std::string::npos) << text << " -> " << why;
  }
  // Of 100 m: 2000 x 2000 cells, well within the limit.
  writeText(dir.file("m.yaml"), "image: m.pgm\nresolution: 100\norigin: [0, 0, 0]\n");
  std::string bigWhy;
  const std::optional<LoadedMap> big = loadMapFile(dir.file("m.yaml"), 0.1, 0.1, &bigWhy);
  ASSERT_TRUE(big) << bigWhy;
  EXPECT_EQ(big->grey.size(), cv::Size(2000, 2000));
  writeText(dir.file("m.yaml"), good + "negate: true\nmode: scale\n");
  std::string why;
  EXPECT_TRUE(loadMapFile(dir.file("m.yaml"), 0.1, 0.1, &why)) << why;
  EXPECT_FALSE(loadMapFile(dir.file("none.yaml"), 0.1, 0.1, &why));
  EXPECT_EQ(why, "cannot be opened");
}

}  // namespace
