/*
 * Turns a position in metres into a start cell and copies a window of a grey image into a flat
 * buffer, translating each pixel through a 256-entry table. The start cells from windowStartCell
 * are bounded, which keeps the index sums in fillMapWindow within 64 bits. The two tables are
 * built on first use and shared by later calls, so the copy loop does no arithmetic on grey
 * levels.
 */
#include "mapserver/map_cells.h"

#include <algorithm>
#include <cmath>

namespace mapserver {

int64_t windowStartCell(double metres, double scale_m) {
  const double cells = metres / scale_m;
  // NaN compares false with both limits below and would reach the integer cast, whose result is
  // then undefined.
  if (std::isnan(cells)) {
    return kFarOutsideCells;
  }
  const double far = static_cast<double>(kFarOutsideCells);
  if (cells >= far) {
    return kFarOutsideCells;
  }
  if (cells <= -far) {
    return -kFarOutsideCells;
  }
  return static_cast<int64_t>(cells);  // conversion truncates toward zero
}

namespace {

template <class Cell, class Convert>
std::array<Cell, 256> makeTable(Convert convert) {
  std::array<Cell, 256> table{};
  for (int grey = 0; grey < 256; ++grey) {
    table[grey] = convert(static_cast<uint8_t>(grey));
  }
  return table;
}

}  // namespace

const std::array<uint8_t, 256>& octetCellTable() {
  // Initialisation of a local static runs once even when several threads make the first call
  // together.
  static const std::array<uint8_t, 256> table = makeTable<uint8_t>(octetCell);
  return table;
}

const std::array<float, 256>& floatCellTable() {
  static const std::array<float, 256> table = makeTable<float>(floatCell);
  return table;
}

template <class Cell>
void fillMapWindow(const cv::Mat& grey, int64_t first_column, int64_t first_row, uint32_t width,
                   uint32_t height, const std::array<Cell, 256>& table, Cell outside, Cell* out) {
  const int64_t image_width = grey.empty() ? 0 : grey.cols;
  const int64_t image_height = grey.empty() ? 0 : grey.rows;
  const int64_t window_width = width;
  // Window columns j in [inside_begin, inside_end) fall on image columns; the same for
  // every row, so the bounds are computed once.
  const int64_t inside_begin = std::clamp<int64_t>(-first_column, 0, window_width);
  // With 100 image columns and a 10-wide window, first_column -3 gives [3, 10) and 95 gives [0,
  // 5). The lower limit inside_begin keeps the range from turning negative when the window misses
  // the image, so each row still gets exactly window_width cells.
  const int64_t inside_end =
      std::clamp<int64_t>(image_width - first_column, inside_begin, window_width);
  // The signed counter lets a height of 0 start at -1 and write nothing.
  for (int64_t k = static_cast<int64_t>(height) - 1; k >= 0; --k) {
    const int64_t row = first_row + k;
    if (row < 0 || row >= image_height) {
      out = std::fill_n(out, window_width, outside);
      continue;
    }
    const uint8_t* pixels = grey.ptr<uint8_t>(static_cast<int>(row));
    out = std::fill_n(out, inside_begin, outside);
    for (int64_t j = inside_begin; j < inside_end; ++j) {
      *out++ = table[pixels[first_column + j]];
    }
    out = std::fill_n(out, window_width - inside_end, outside);
  }
}

template void fillMapWindow<uint8_t>(const cv::Mat&, int64_t, int64_t, uint32_t, uint32_t,
                                     const std::array<uint8_t, 256>&, uint8_t, uint8_t*);
template void fillMapWindow<float>(const cv::Mat&, int64_t, int64_t, uint32_t, uint32_t,
                                   const std::array<float, 256>&, float, float*);

}  // namespace mapserver
