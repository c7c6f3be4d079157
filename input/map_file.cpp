/*
 * Loads an occupancy map, from a plain image or a YAML description that names one, into a grey
 * grid where 255 is occupied and 0 is free. The YAML path checks the keys, reads the image
 * undecided as to depth and alpha, turns pixels into occupancy, and then resamples to the
 * requested cell size if that differs. A plain image skips those steps and is used as decoded. The
 * grid as it was before resampling is kept beside the result, and the pose conversions use the
 * frame's origin. Failures return an empty result, with the reason stored when the caller asks for
 * it.
 */
#include "input/map_file.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "input/image_file.h"

namespace {

// Tolerance of the cell-boundary arithmetic of the resampling, in old cells: 0.1 / 0.05
// is exactly 2, but 0.3 / 0.1 is not exactly 3.
constexpr double kBoundaryTolerance = 1e-9;

std::optional<LoadedMap> fail(std::string* why, const std::string& reason) {
  if (why != nullptr) *why = reason;
  return std::nullopt;
}

// Stream formatting gives 0.05 as "0.05", where std::to_string would give "0.050000".
std::string numberText(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// Rounds to the nearest step: 0 gives 0, 50 gives 127.5 and so 128, 100 gives 255.
unsigned char greyOfPercent(double percent) {
  return static_cast<unsigned char>(std::lround(std::clamp(percent, 0.0, 100.0) * 255.0 / 100.0));
}

// First old cell and one past the last old cell that new cell `index` overlaps.
// Clamped as doubles first: a ratio of 1e299 (a map.yaml with a tiny resolution) must
// not reach the conversion to int out of its range.
std::pair<int, int> overlappedCells(int index, double ratio, int oldCount) {
  // With ratio 2, new cell 1 covers old cells 2 and 3, returned as {2, 4}. With 0.3 / 0.1, just
  // under 3, the tolerance makes cell 1 start at old cell 3 instead of 2. The lower bound first +
  // 1 keeps the range from being empty, also when new cells are smaller than old ones; oldCount
  // must be at least 1.
  const double last = oldCount - 1;
  const int first =
      static_cast<int>(std::clamp(std::floor(index * ratio + kBoundaryTolerance), 0.0, last));
  const int end = static_cast<int>(std::clamp(std::ceil((index + 1) * ratio - kBoundaryTolerance),
                                              first + 1.0, static_cast<double>(oldCount)));
  return {first, end};
}

// A YAML key read as a number; what is wrong, in `problem`, when it is no finite number.
bool readNumber(const YAML::Node& node, const char* key, double& out, std::string& problem) {
  try {
    out = node.as<double>();
  } catch (const YAML::Exception&) {
    problem = std::string("\"") + key + "\" is no number";
    return false;
  }
  // YAML can spell infinity and not-a-number (.inf, .nan), which convert without an exception.
  // `out` is already overwritten by then, so a caller must not use it after false.
  if (!std::isfinite(out)) {
    problem = std::string("\"") + key + "\" is no finite number";
    return false;
  }
  return true;
}

// "negate" as the files write it: 0 or 1, or true / false.
bool readFlag(const YAML::Node& node, bool& out) {
  try {
    // An integer other than 0 or 1 is refused at once; only text that is no integer goes on to the
    // boolean reading.
    const int value = node.as<int>();
    if (value != 0 && value != 1) return false;
    out = value == 1;
    return true;
  } catch (const YAML::Exception&) {
  }
  try {
    out = node.as<bool>();
    return true;
  } catch (const YAML::Exception&) {
    return false;
  }
}

std::optional<LoadedMap> loadYamlMap(const std::string& path, double cellM, std::string* why) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::BadFile&) {
    return fail(why, "cannot be opened");
  } catch (const YAML::Exception& e) {
    return fail(why, "is no readable YAML (" + std::string(e.what()) + ")");
  }
  // An empty file parses without an error but is not a map, so it is turned away before any key is
  // looked up.
  if (!root.IsMap()) return fail(why, "is no YAML map description (no keys)");
  for (const char* key : {"image", "resolution", "origin"}) {
    if (!root[key]) return fail(why, std::string("has no \"") + key + "\"");
  }
  std::string problem;
  std::string image;
  try {
    image = root["image"].as<std::string>();
  } catch (const YAML::Exception&) {
    return fail(why, "has an \"image\" that is no file name");
  }
  if (image.empty()) return fail(why, "has an empty \"image\"");

  LoadedMap map;
  map.fromYaml = true;
  if (!readNumber(root["resolution"], "resolution", map.frame.resolution_m, problem))
    return fail(why, "has a " + problem);
  if (!(map.frame.resolution_m > 0.0))
    return fail(why, "has a \"resolution\" of " + numberText(map.frame.resolution_m) +
                         ", which is no positive number of metres per cell");
  const YAML::Node origin = root["origin"];
  if (!origin.IsSequence() || origin.size() != 3)
    return fail(why, "has an \"origin\" that is not [x, y, yaw]");
  double values[3];
  for (std::size_t i = 0; i < 3; ++i) {
    if (!readNumber(origin[i], "origin", values[i], problem)) return fail(why, "has an " + problem);
  }
  map.frame.origin_x_m = values[0];
  map.frame.origin_y_m = values[1];
  map.frame.origin_yaw_rad = values[2];

  bool negate = false;
  if (root["negate"] && !readFlag(root["negate"], negate))
    return fail(why, "has a \"negate\" that is neither 0 nor 1");
  // Used when the file leaves the keys out. With 0.196, a grey of 205 has occupancy 50 / 255 =
  // 0.19608 and stays just outside the free range.
  double occupied = 0.65, free = 0.196;
  if (root["occupied_thresh"] &&
      !readNumber(root["occupied_thresh"], "occupied_thresh", occupied, problem))
    return fail(why, "has an " + problem);
  if (root["free_thresh"] && !readNumber(root["free_thresh"], "free_thresh", free, problem))
    return fail(why, "has a " + problem);
  // The strict free < occupied also keeps the divisor in the scale mode of occupancyGreyFromImage
  // above zero.
  if (!(free >= 0.0 && occupied <= 1.0 && free < occupied))
    return fail(why, "has thresholds free_thresh " + numberText(free) + " and occupied_thresh " +
                         numberText(occupied) + ", which are not 0 <= free < occupied <= 1");
  MapMode mode = MapMode::kTrinary;
  if (root["mode"]) {
    std::string name;
    try {
      // A value that does not convert leaves `name` empty, which matches no mode and is refused
      // below.
      name = root["mode"].as<std::string>();
    } catch (const YAML::Exception&) {
    }
    if (name == "trinary")
      mode = MapMode::kTrinary;
    else if (name == "scale")
      mode = MapMode::kScale;
    else if (name == "raw")
      mode = MapMode::kRaw;
    else
      return fail(why, "has a \"mode\" \"" + name + "\" (trinary, scale or raw)");
  }

  std::filesystem::path imagePath(image);
  // A relative image name counts from the folder of the YAML file, not the working directory:
  // "maps/hall.yaml" naming "hall.pgm" reads "maps/hall.pgm".
  if (imagePath.is_relative()) imagePath = std::filesystem::path(path).parent_path() / imagePath;
  std::string imageWhy;
  // Loaded unchanged because the conversion below needs the original depth and the alpha channel.
  const cv::Mat decoded = readImageFile(imagePath.string(), cv::IMREAD_UNCHANGED, &imageWhy);
  if (decoded.empty())
    return fail(why, "names the image " + imagePath.string() + ", which " + imageWhy);
  map.grey = occupancyGreyFromImage(decoded, mode, negate, occupied, free);
  // Both matrices share their pixels here. resampleGrey returns a new matrix, so fileGrey keeps
  // the file's own cells when map.grey is replaced.
  map.fileGrey = map.grey;
  map.cell_m = map.frame.resolution_m;
  // A cellM of zero or less keeps the file's cell size. After resampling only cell_m changes;
  // frame.resolution_m stays the file's.
  if (cellM > 0.0 && cellM != map.cell_m) {
    map.grey = resampleGrey(map.grey, map.cell_m, cellM);
    if (map.grey.empty()) {
      // The sizes are worked out again in double and printed as such, since they may be too large
      // for an int.
      const double factor = map.cell_m / cellM;
      return fail(why, "has a \"resolution\" of " + numberText(map.cell_m) + " m: its " +
                           std::to_string(map.fileGrey.cols) + " x " +
                           std::to_string(map.fileGrey.rows) + " pixels would be " +
                           numberText(std::ceil(map.fileGrey.cols * factor)) + " x " +
                           numberText(std::ceil(map.fileGrey.rows * factor)) + " cells of " +
                           numberText(cellM) + " m, more than the " +
                           numberText(kMaxResampledCells) + " cells a map may have");
    }
    map.cell_m = cellM;
  }
  return map;
}

}  // namespace

// Rotates by the origin's yaw, then shifts. With origin (1, 2, 90 degrees), map point (3, 0)
// becomes (1, 5). Headings are not wrapped.
PlanarPose MapWorldFrame::toWorld(const PlanarPose& map) const {
  const double c = std::cos(origin_yaw_rad), s = std::sin(origin_yaw_rad);
  return PlanarPose{origin_x_m + c * map.x - s * map.y, origin_y_m + s * map.x + c * map.y,
                    map.heading + origin_yaw_rad};
}

// Undoes toWorld in reverse order, shift first and then the opposite rotation: (1, 5) leaves (0,
// 3), which turns back into (3, 0).
PlanarPose MapWorldFrame::toMap(const PlanarPose& world) const {
  const double c = std::cos(origin_yaw_rad), s = std::sin(origin_yaw_rad);
  const double dx = world.x - origin_x_m, dy = world.y - origin_y_m;
  return PlanarPose{c * dx + s * dy, -s * dx + c * dy, world.heading - origin_yaw_rad};
}

bool isYamlMapPath(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  // The unsigned char parameter matters: tolower is undefined for negative values, which plain
  // char can hold for non-ASCII bytes.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".yaml" || extension == ".yml";
}

// For a plain image cellM plays no part: the grid keeps its pixels, with imageCellM as both the
// cell size and the frame's resolution.
std::optional<LoadedMap> loadMapFile(const std::string& path, double imageCellM, double cellM,
                                     std::string* why) {
  if (isYamlMapPath(path)) return loadYamlMap(path, cellM, why);
  std::string imageWhy;
  LoadedMap map;
  map.grey = readImageFile(path, cv::IMREAD_GRAYSCALE, &imageWhy);
  if (map.grey.empty()) return fail(why, imageWhy);
  if (map.grey.type() != CV_8UC1) {
    cv::Mat grey;
    map.grey.convertTo(grey, CV_8U);
    map.grey = grey;
  }
  map.fileGrey = map.grey;
  map.cell_m = imageCellM;
  map.frame.resolution_m = imageCellM;
  return map;
}

// Darker means more occupied, unless `negate` flips it. The result is a new 8-bit matrix and the
// input pixels are left alone.
cv::Mat occupancyGreyFromImage(const cv::Mat& image, MapMode mode, bool negate,
                               double occupiedThresh, double freeThresh) {
  cv::Mat eight = image;
  if (image.depth() == CV_16U) {
    // 65535 / 257 is exactly 255, so the full 16-bit range maps onto the full 8-bit range.
    image.convertTo(eight, CV_8U, 1.0 / 257.0);
  } else if (image.depth() != CV_8U) {
    image.convertTo(eight, CV_8U);
  }
  const int channels = eight.channels();
  // Alpha is the last of 2 or 4 channels and must stay out of the colour average.
  const int colours = channels == 4 ? 3 : (channels == 2 ? 1 : channels);
  const bool hasAlpha = channels == 4 || channels == 2;
  cv::Mat grey(eight.rows, eight.cols, CV_8UC1);
  for (int row = 0; row < eight.rows; ++row) {
    const unsigned char* in = eight.ptr<unsigned char>(row);
    unsigned char* out = grey.ptr<unsigned char>(row);
    for (int column = 0; column < eight.cols; ++column, in += channels) {
      int sum = 0;
      for (int k = 0; k < colours; ++k) sum += in[k];
      double x = static_cast<double>(sum) / colours;
      if (negate) x = 255.0 - x;
      if (mode == MapMode::kRaw) {
        // Raw mode takes the pixel value itself as a percentage: 100 gives 255, and 101 or more is
        // unknown. The thresholds are not used.
        out[column] = x <= 100.0 ? greyOfPercent(x) : kUnknownGrey;
        continue;
      }
      const double p = (255.0 - x) / 255.0;
      if (p > occupiedThresh) {
        out[column] = 255;
      } else if (p < freeThresh) {
        // The thresholds were tested first, so transparency matters only for values between them:
        // a transparent black pixel is still occupied.
        out[column] = 0;
      } else if (mode == MapMode::kTrinary || (hasAlpha && in[channels - 1] < 255)) {
        out[column] = kUnknownGrey;
      } else {
        // Spreads the values between the thresholds over 1 to 99 percent, which keeps them apart
        // from sure free (0) and sure occupied (255). With the default thresholds, grey 128 has p
        // = 0.498, about 66.2 percent, and becomes 169.
        out[column] = greyOfPercent(1.0 + 98.0 * (p - freeThresh) / (occupiedThresh - freeThresh));
      }
    }
  }
  return grey;
}

// Returns an empty matrix for unusable cell sizes or too large a result. Equal sizes give a copy,
// so the caller does not share pixels with the input.
cv::Mat resampleGrey(const cv::Mat& grey, double fromM, double toM) {
  if (!(fromM > 0.0) || !(toM > 0.0) || !std::isfinite(fromM) || !std::isfinite(toM))
    return cv::Mat();
  if (grey.empty() || fromM == toM) return grey.clone();
  const double ratio = toM / fromM;  // old cells per new cell
  // Rounded up so that a partly filled last cell is kept: 101 columns at ratio 2 give 51. The
  // tolerance stops 9 columns at 0.3 / 0.1 from becoming 4 instead of 3.
  const double newColumns = std::ceil(grey.cols / ratio - kBoundaryTolerance);
  const double newRows = std::ceil(grey.rows / ratio - kBoundaryTolerance);
  // Compared as doubles before the int conversions below, and written negated so that not-a-number
  // is refused too.
  if (!(newColumns <= kMaxResampledCellsPerAxis && newRows <= kMaxResampledCellsPerAxis &&
        newColumns * newRows <= kMaxResampledCells))
    return cv::Mat();
  // At a huge ratio the tolerance can bring the count down to 0, yet a non-empty map needs one
  // cell.
  const int width = std::max(1, static_cast<int>(newColumns));
  const int height = std::max(1, static_cast<int>(newRows));
  std::vector<std::pair<int, int>> columns(static_cast<std::size_t>(width));
  for (int c = 0; c < width; ++c)
    columns[static_cast<std::size_t>(c)] = overlappedCells(c, ratio, grey.cols);
  cv::Mat out(height, width, CV_8UC1);
  // Rows are counted from the bottom of the map here; image row = rows - 1 - bottom row.
  for (int q = 0; q < height; ++q) {
    // Counting from the bottom keeps the bottom edge in place, so a partial row falls at the top.
    // For 5 rows at ratio 2, q = 0 reads image rows 4 and 3, and q = 2 reads only image row 0.
    const auto [firstRow, endRow] = overlappedCells(q, ratio, grey.rows);
    unsigned char* target = out.ptr<unsigned char>(height - 1 - q);
    for (int c = 0; c < width; ++c) {
      const auto [firstColumn, endColumn] = columns[static_cast<std::size_t>(c)];
      // The highest value wins, so a wall one old cell wide survives in a larger cell where an
      // average would fade it.
      unsigned char most = 0;
      for (int r = firstRow; r < endRow; ++r) {
        const unsigned char* source = grey.ptr<unsigned char>(grey.rows - 1 - r);
        for (int k = firstColumn; k < endColumn; ++k) most = std::max(most, source[k]);
      }
      target[c] = most;
    }
  }
  return out;
}
