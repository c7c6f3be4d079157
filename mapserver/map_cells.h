// Conversion of a grey map image into the cells of a map reply. Pure functions, so the
// service's cell arithmetic can be checked without an ORB.
//
// Frames: the image is stored top row first (row 0 = top of the map); a window is
// addressed by its lower-left corner in image columns and rows counted from the top,
// and is written bottom row first, columns left to right within a row.
#ifndef MAPSERVER_MAP_CELLS_H
#define MAPSERVER_MAP_CELLS_H

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>

namespace mapserver {

// Octet cell of a pixel of grey level 0..255: black 0 .. white 100, truncating.
constexpr uint8_t octetCell(uint8_t grey) { return static_cast<uint8_t>(grey * 100 / 255); }
// Float cell of a pixel: grey / 255 in double precision, then rounded to float.
constexpr float floatCell(uint8_t grey) { return static_cast<float>(grey / 255.0); }

constexpr uint8_t kOctetOutside = 255;  // octet cell of a position outside the image
constexpr float kFloatOutside = -1.0f;  // float cell of a position outside the image

// Cell index of the window start: metres / scale_m in double precision, truncated
// toward zero (x = -0.05 m at 0.1 m gives 0, not -1). Quotients beyond
// +-kFarOutsideCells, infinities and NaN give +-kFarOutsideCells: far outside any image,
// yet small enough that adding a window size cannot overflow.
constexpr int64_t kFarOutsideCells = int64_t{1} << 40;
int64_t windowStartCell(double metres, double scale_m);

// Lookup tables from grey level to cell value.
const std::array<uint8_t, 256>& octetCellTable();
const std::array<float, 256>& floatCellTable();

// Writes the width x height cells of the window made of image columns first_column ..
// first_column + width - 1 and image rows first_row .. first_row + height - 1 (rows
// counted from the top, as stored): row first_row + height - 1 first, row first_row
// last, columns left to right. Cells outside `grey` (CV_8UC1, may be empty) get
// `outside`. `out` has room for width x height cells; one pass, no allocation.
template <class Cell>
void fillMapWindow(const cv::Mat& grey, int64_t first_column, int64_t first_row, uint32_t width,
                   uint32_t height, const std::array<Cell, 256>& table, Cell outside, Cell* out);

extern template void fillMapWindow<uint8_t>(const cv::Mat&, int64_t, int64_t, uint32_t, uint32_t,
                                            const std::array<uint8_t, 256>&, uint8_t, uint8_t*);
extern template void fillMapWindow<float>(const cv::Mat&, int64_t, int64_t, uint32_t, uint32_t,
                                          const std::array<float, 256>&, float, float*);

}  // namespace mapserver

#endif  // MAPSERVER_MAP_CELLS_H
