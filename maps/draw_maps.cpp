// Draws the sample map shipped in maps/ and the picture of the map convention used in
// docs/formats.md. Run it from anywhere:
//   draw_maps <maps folder> <docs folder>
// It writes <maps>/sample_map.png and <docs>/map_convention.png. Both are committed;
// rerun it only after changing the drawing below.
//
// Map convention: one pixel is one map cell; black (0) is free, white (255) occupied.
// Map x grows to the right along the image columns, map y grows upwards, so map cell
// (0, 0) is the bottom-left pixel of the image and image row 0 is the top of the map.

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

namespace {

constexpr int kSampleWidthCells = 300;   // 30 m at 0.1 m per cell
constexpr int kSampleHeightCells = 200;  // 20 m at 0.1 m per cell
constexpr int kWallCells = 3;            // walls are 0.3 m thick
constexpr unsigned char kFree = 0;
constexpr unsigned char kOccupied = 255;

// Draws in map cells: x to the right, y upwards, both corners inclusive.
class MapCanvas {
 public:
  MapCanvas(int width_cells, int height_cells)
      : image_(height_cells, width_cells, CV_8UC1, cv::Scalar(kFree)) {}

  void fillCells(int x0, int y0, int x1, int y1, unsigned char value) {
    const int rows = image_.rows;
    const cv::Point top_left(x0, rows - 1 - y1);
    const cv::Point bottom_right(x1, rows - 1 - y0);
    cv::rectangle(image_, top_left, bottom_right, cv::Scalar(value), cv::FILLED);
  }
  void wall(int x0, int y0, int x1, int y1) { fillCells(x0, y0, x1, y1, kOccupied); }
  // A doorway is a gap cut into a wall.
  void door(int x0, int y0, int x1, int y1) { fillCells(x0, y0, x1, y1, kFree); }
  void pillar(int cx, int cy, int radius_cells) {
    cv::circle(image_, cv::Point(cx, image_.rows - 1 - cy), radius_cells, cv::Scalar(kOccupied),
               cv::FILLED);
  }
  const cv::Mat& image() const { return image_; }

 private:
  cv::Mat image_;
};

// 30 m x 20 m floor: a corridor along x between three rooms below and four above,
// every room with a door onto the corridor, furniture of different shapes so that
// no two places look alike to a laser scanner.
cv::Mat drawSampleMap() {
  MapCanvas map(kSampleWidthCells, kSampleHeightCells);
  const int w = kSampleWidthCells;
  const int h = kSampleHeightCells;
  const int t = kWallCells;

  // Closed outer wall.
  map.wall(0, 0, w - 1, t - 1);
  map.wall(0, h - t, w - 1, h - 1);
  map.wall(0, 0, t - 1, h - 1);
  map.wall(w - t, 0, w - 1, h - 1);

  // Corridor y = 90..119 (3 m wide), walled on both sides.
  const int corridor_low = 90;
  const int corridor_high = 119;
  map.wall(0, corridor_low - t, w - 1, corridor_low - 1);
  map.wall(0, corridor_high + 1, w - 1, corridor_high + t);

  // Rooms below the corridor: partitions at x = 90 and x = 190.
  map.wall(90, 0, 90 + t - 1, corridor_low - 1);
  map.wall(190, 0, 190 + t - 1, corridor_low - 1);
  // Doors 1.0 to 1.2 m wide onto the corridor.
  map.door(40, corridor_low - t, 51, corridor_low - 1);
  map.door(125, corridor_low - t, 134, corridor_low - 1);
  map.door(250, corridor_low - t, 261, corridor_low - 1);
  // Door between the two right-hand rooms below.
  map.door(190, 20, 190 + t - 1, 31);

  // Rooms above the corridor: partitions at x = 70, 160 and 230.
  const int above = corridor_high + t + 1;
  map.wall(70, above, 70 + t - 1, h - 1);
  map.wall(160, above, 160 + t - 1, h - 1);
  map.wall(230, above, 230 + t - 1, h - 1);
  map.door(20, corridor_high + 1, 31, corridor_high + t);
  map.door(110, corridor_high + 1, 121, corridor_high + t);
  map.door(180, corridor_high + 1, 189, corridor_high + t);
  map.door(265, corridor_high + 1, 276, corridor_high + t);

  // Furniture, 8 to 25 cells across.
  map.wall(20, 20, 44, 32);    // table in the lower-left room
  map.wall(75, 60, 89, 64);    // shelf against the partition
  map.pillar(140, 45, 6);      // round pillar in the lower middle room
  map.wall(105, 10, 112, 17);  // box in its corner
  map.wall(220, 40, 235, 55);  // crate in the lower-right room
  map.wall(265, 15, 285, 19);  // bench
  map.wall(280, 15, 285, 35);  // ... turned into an L against the wall
  map.wall(15, 160, 40, 165);  // shelf in the upper-left room
  map.pillar(115, 170, 4);     // two pillars in the second upper room
  map.pillar(135, 150, 4);
  map.wall(185, 160, 205, 175);  // desk in the third upper room
  map.wall(240, 180, 255, 196);  // cupboard in the corner of the last room
  map.pillar(260, 145, 3);
  map.wall(150, 100, 154, 104);  // a column standing in the corridor
  return map.image();
}

// Picture of the convention: a 5 x 4 example image as it is stored (rows counted from
// the top) beside the same cells in the map frame with the order of a whole-map reply.
cv::Mat drawConvention() {
  constexpr int kCols = 5;
  constexpr int kRows = 4;
  constexpr int kCellPx = 64;
  // Example grey levels, image row 0 (top) first: a wall along the top and the right.
  const unsigned char pixels[kRows][kCols] = {
      {255, 255, 255, 255, 255}, {0, 0, 128, 0, 255}, {0, 0, 0, 0, 255}, {255, 0, 0, 0, 255}};
  const cv::Scalar background(236, 226, 214);  // light blue-grey, BGR
  const cv::Scalar ink(40, 40, 40);
  const cv::Scalar accent(30, 90, 220);  // orange-red, BGR
  cv::Mat canvas(580, 1040, CV_8UC3, background);
  const int font = cv::FONT_HERSHEY_SIMPLEX;

  auto text = [&](const std::string& s, int x, int y, double scale, const cv::Scalar& colour,
                  int thickness = 1) {
    cv::putText(canvas, s, cv::Point(x, y), font, scale, colour, thickness, cv::LINE_AA);
  };
  auto cell = [&](int left, int top, unsigned char grey, const std::string& label) {
    const cv::Rect box(left, top, kCellPx, kCellPx);
    cv::rectangle(canvas, box, cv::Scalar(grey, grey, grey), cv::FILLED);
    cv::rectangle(canvas, box, cv::Scalar(150, 150, 150), 1);
    const cv::Scalar label_colour = grey < 128 ? cv::Scalar(255, 255, 255) : ink;
    int baseline = 0;
    const cv::Size size = cv::getTextSize(label, font, 0.5, 1, &baseline);
    text(label, left + (kCellPx - size.width) / 2, top + (kCellPx + size.height) / 2, 0.5,
         label_colour);
  };

  // Left: the image file as stored.
  const int left_x = 90;
  const int grid_top = 110;
  text("Map image file (as stored)", left_x - 40, 50, 0.8, ink, 2);
  text("label: column, row", left_x, 85, 0.55, ink);
  for (int r = 0; r < kRows; ++r) {
    text("row " + std::to_string(r), left_x - 75, grid_top + r * kCellPx + 38, 0.5, ink);
    for (int c = 0; c < kCols; ++c) {
      cell(left_x + c * kCellPx, grid_top + r * kCellPx, pixels[r][c],
           std::to_string(c) + "," + std::to_string(r));
    }
  }
  cv::arrowedLine(canvas, cv::Point(left_x, grid_top - 8),
                  cv::Point(left_x + kCols * kCellPx, grid_top - 8), ink, 1, cv::LINE_AA, 0, 0.04);

  // Right: the same cells in the map frame; labels are the index in a whole-map reply.
  const int right_x = 610;
  text("Map frame and reply order", right_x - 40, 50, 0.8, ink, 2);
  text("label: index in the reply", right_x + 30, 85, 0.55, ink);
  for (int r = 0; r < kRows; ++r) {
    const int map_y = kRows - 1 - r;  // map row counted from the bottom
    for (int c = 0; c < kCols; ++c) {
      cell(right_x + c * kCellPx, grid_top + r * kCellPx, pixels[r][c],
           std::to_string(map_y * kCols + c));
    }
  }
  const cv::Point origin(right_x, grid_top + kRows * kCellPx);
  cv::arrowedLine(canvas, origin, origin + cv::Point(kCols * kCellPx + 50, 0), accent, 2,
                  cv::LINE_AA, 0, 0.05);
  cv::arrowedLine(canvas, origin, origin + cv::Point(0, -(kRows * kCellPx + 25)), accent, 2,
                  cv::LINE_AA, 0, 0.07);
  text("x", origin.x + kCols * kCellPx + 58, origin.y + 6, 0.7, accent, 2);
  text("y", origin.x - 25, origin.y - kRows * kCellPx - 10, 0.7, accent, 2);
  cv::circle(canvas, origin, 6, accent, cv::FILLED, cv::LINE_AA);
  text("origin (0 m, 0 m): map cell (0,0) = bottom-left pixel", origin.x - 55, origin.y + 28, 0.5,
       accent);
  text("map cell (cx, cy) = image column cx, row H-1-cy", origin.x - 55, origin.y + 50, 0.5,
       accent);

  // Middle: the flip.
  cv::arrowedLine(canvas, cv::Point(440, grid_top + 2 * kCellPx),
                  cv::Point(570, grid_top + 2 * kCellPx), ink, 2, cv::LINE_AA, 0, 0.15);
  text("bottom image row", 432, grid_top + 2 * kCellPx - 44, 0.5, ink);
  text("= first reply row", 432, grid_top + 2 * kCellPx - 24, 0.5, ink);

  // Legend.
  const int legend_y = 450;
  cell(90, legend_y, 0, "0");
  text("black = free: octet 0, float 0.0", 170, legend_y + 38, 0.55, ink);
  cell(540, legend_y, 255, "100");
  text("white = occupied: octet 100, float 1.0", 620, legend_y + 38, 0.55, ink);
  text(
      "grey p: octet p*100/255, float p/255.   Outside the image: octet 255, float -1.0."
      "   One pixel = one cell of InputMapScale metres.",
      40, legend_y + 105, 0.45, ink);
  return canvas;
}

bool writeImage(const std::string& path, const cv::Mat& image) {
  if (!cv::imwrite(path, image)) {
    std::fprintf(stderr, "could not write %s\n", path.c_str());
    return false;
  }
  std::fprintf(stderr, "wrote %s (%d x %d)\n", path.c_str(), image.cols, image.rows);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <maps folder> <docs folder>\n", argv[0]);
    return 2;
  }
  const std::string maps_dir = argv[1];
  const std::string docs_dir = argv[2];
  const bool ok = writeImage(maps_dir + "/sample_map.png", drawSampleMap()) &&
                  writeImage(docs_dir + "/map_convention.png", drawConvention());
  return ok ? 0 : 1;
}
