// Builds a large test map from real maps: the first map (intel) at the lower left
// corner, so that its log's poses and reference stay valid, and the others (turned and
// mirrored copies, never the first map again) in a grid of tiles around it, so that the
// robot's place stays unique. Between the tiles and around them the map is unknown
// (grey 128), as in a map of a building complex with unmapped ground between houses.
//
//   tiled_map --out FILE --width W --height H [--gap CELLS] [--slot SX,SY] CORNER_MAP
//             OTHER_MAP...
//
// --slot puts the first map into that slot of the grid instead of the corner (its
// poses then lie SX, SY times the slot pitch further out; the line printed gives it).
//
// Maps are images of 0.1 m per pixel in the map server's convention (0 free, 255
// occupied, 128 unknown; image row 0 at the top, so map cell (0, 0) is the bottom-left
// pixel).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

// The eight turns and mirror images of a map.
cv::Mat variant(const cv::Mat& map, int k) {
  cv::Mat out = map.clone();
  if (k & 4) cv::flip(out, out, 1);
  if ((k & 3) == 1) cv::rotate(out, out, cv::ROTATE_90_CLOCKWISE);
  if ((k & 3) == 2) cv::rotate(out, out, cv::ROTATE_180);
  if ((k & 3) == 3) cv::rotate(out, out, cv::ROTATE_90_COUNTERCLOCKWISE);
  return out;
}

// Pastes tile with its bottom-left pixel at map cell (cx, cy), cut at the map's border.
void paste(cv::Mat& canvas, const cv::Mat& tile, int cx, int cy) {
  const int top = canvas.rows - cy - tile.rows;  // image row of the tile's top
  const cv::Rect target(cx, top, tile.cols, tile.rows);
  const cv::Rect inside = target & cv::Rect(0, 0, canvas.cols, canvas.rows);
  if (inside.area() <= 0) return;
  const cv::Rect source(inside.x - target.x, inside.y - target.y, inside.width, inside.height);
  tile(source).copyTo(canvas(inside));
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  int width = 0, height = 0, gap = 20, slotX = 0, slotY = 0;
  std::vector<std::string> maps;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--out" || a == "--width" || a == "--height" || a == "--gap" || a == "--slot") &&
        i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--out") out = v;
      if (a == "--width") width = std::atoi(v.c_str());
      if (a == "--height") height = std::atoi(v.c_str());
      if (a == "--gap") gap = std::max(0, std::atoi(v.c_str()));
      if (a == "--slot" && std::sscanf(v.c_str(), "%d,%d", &slotX, &slotY) != 2) slotX = -1;
    } else {
      maps.push_back(a);
    }
  }
  if (out.empty() || width < 1 || height < 1 || maps.size() < 2 || slotX < 0 || slotY < 0) {
    std::fprintf(stderr,
                 "usage: tiled_map --out FILE --width W --height H [--gap CELLS] CORNER_MAP "
                 "OTHER_MAP...\n");
    return 2;
  }
  std::vector<cv::Mat> images;
  for (const std::string& path : maps) {
    cv::Mat m = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (m.empty()) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    images.push_back(m);
  }
  cv::Mat canvas(height, width, CV_8UC1, cv::Scalar(128));
  // A grid of square slots as large as the largest map (either way round) plus the gap;
  // slot (0, 0) holds the corner map, every other slot one variant of another map.
  int pitch = 0;  // cells
  for (const cv::Mat& m : images) pitch = std::max({pitch, m.cols, m.rows});
  pitch += gap;
  int next = 0;
  for (int sy = 0; sy * pitch < height; ++sy) {
    for (int sx = 0; sx * pitch < width; ++sx) {
      if (sx == slotX && sy == slotY) {
        paste(canvas, images[0], sx * pitch, sy * pitch);
        continue;
      }
      const std::size_t which = 1 + static_cast<std::size_t>(next) % (images.size() - 1);
      const int turn = (next / static_cast<int>(images.size() - 1)) % 8;
      ++next;
      paste(canvas, variant(images[which], turn), sx * pitch, sy * pitch);
    }
  }
  if (!cv::imwrite(out, canvas)) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("%s: %d x %d cells, slots of %d cells, the first map at cell (%d, %d)\n", out.c_str(),
              width, height, pitch, slotX * pitch, slotY * pitch);
  return 0;
}
