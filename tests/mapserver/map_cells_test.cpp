/*
 * Checks the arithmetic behind map cells on small in-memory images: grey level to cell value,
 * metres to a start cell, and filling a window from an image. The conversion tests compare single
 * values, while the window tests pass either the octet or the float table to the same fill
 * function. One expected octet list serves both encodings, with the float values derived from it.
 */
#include "mapserver/map_cells.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace mapserver {
namespace {

TEST(MapCellsTest, GreyLevelsConvertToOctetAndFloatCells) {
  struct Case {
    uint8_t grey;
    uint8_t octet;
  };
  // Octets truncate grey * 100 / 255; floats are grey / 255 rounded once to float.
  const Case cases[] = {{0, 0},    {1, 0},    {2, 0},    {3, 1},    {127, 49}, {128, 50},
                        {129, 50}, {252, 98}, {253, 99}, {254, 99}, {255, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.grey));
    EXPECT_EQ(octetCell(c.grey), c.octet);
    EXPECT_EQ(octetCellTable()[c.grey], c.octet);
    // Exact equality holds only if the division is done in double and then rounded once.
    EXPECT_EQ(floatCellTable()[c.grey], static_cast<float>(c.grey / 255.0));
  }
  EXPECT_EQ(floatCell(0), 0.0f);
  EXPECT_EQ(floatCell(255), 1.0f);
  EXPECT_EQ(floatCell(128), static_cast<float>(128.0 / 255.0));
}

TEST(MapCellsTest, WindowStartTruncatesTowardZero) {
  struct Case {
    double metres;
    double scale_m;
    int64_t cell;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The last four rows have quotients that no int64_t can hold, where a plain cast would be
  // undefined; they must come back as the bound with the quotient's sign, and NaN as the positive
  // bound.
  const Case cases[] = {
      {0.0, 0.1, 0},
      {-0.05, 0.1, 0},  // toward zero, not toward minus infinity
      {-0.1, 0.1, -1},
      {-0.15, 0.1, -1},
      {0.25, 0.1, 2},
      {-0.25, 0.1, -2},
      {0.3, 0.1, 2},  // 0.3 / 0.1 is 2.9999999999999996 in double precision
      {-12.5, 0.5, -25},
      {1e300, 0.1, kFarOutsideCells},
      {-1e300, 0.1, -kFarOutsideCells},
      {1.0, 1e-320, kFarOutsideCells},  // quotient overflows to infinity
      {nan, 0.1, kFarOutsideCells},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.metres << " m at " << c.scale_m << " m");
    EXPECT_EQ(windowStartCell(c.metres, c.scale_m), c.cell);
  }
}

// The 3 x 2 image: top row (0, 128, 255), bottom row (255, 255, 0).
cv::Mat threeByTwo() {
  cv::Mat image(2, 3, CV_8UC1);
  const uint8_t pixels[] = {0, 128, 255, 255, 255, 0};
  // A newly allocated Mat has no padding between rows, so one flat copy fills both.
  std::copy(std::begin(pixels), std::end(pixels), image.data);
  return image;
}

constexpr int O = kOctetOutside;

TEST(MapCellsTest, WindowsAreWrittenBottomRowFirst) {
  struct Case {
    const char* what;
    int64_t column;
    int64_t row;
    uint32_t width;
    uint32_t height;
    std::vector<int> octets;
  };
  // For the window one row above the image, row -1 and height 2 cover image rows -1 and 0; row 0
  // is written first as 0, 50, 100, then three outside cells.
  const Case cases[] = {
      {"whole image", 0, 0, 3, 2, {100, 100, 0, 0, 50, 100}},
      {"one column left of the image", -1, 0, 4, 2, {O, 100, 100, 0, O, 0, 50, 100}},
      {"larger than the image: rows below first",
       0,
       0,
       4,
       3,
       {O, O, O, O, 100, 100, 0, O, 0, 50, 100, O}},
      {"one row above the image", 0, -1, 3, 2, {0, 50, 100, O, O, O}},
      {"inner cell", 1, 1, 1, 1, {100}},
      {"right of the image", 3, 0, 2, 1, {O, O}},
      {"far outside", kFarOutsideCells, -kFarOutsideCells, 2, 2, {O, O, O, O}},
      {"empty window", 0, 0, 0, 2, {}},
  };
  const cv::Mat image = threeByTwo();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No case expects 7, so a cell that was never written shows up as a mismatch. The empty window
    // gives a vector without elements, so nothing may be written through its pointer.
    std::vector<uint8_t> octets(c.octets.size(), 7);
    fillMapWindow(image, c.column, c.row, c.width, c.height, octetCellTable(), kOctetOutside,
                  octets.data());
    EXPECT_EQ(std::vector<int>(octets.begin(), octets.end()), c.octets);

    std::vector<float> floats(c.octets.size(), 7.0f);
    fillMapWindow(image, c.column, c.row, c.width, c.height, floatCellTable(), kFloatOutside,
                  floats.data());
    for (std::size_t i = 0; i < floats.size(); ++i) {
      // Octets can be turned back into floats here only because the image holds just 0, 128 and
      // 255; in general 128 and 129 both give octet 50.
      const float expected = c.octets[i] == O     ? -1.0f
                             : c.octets[i] == 100 ? 1.0f
                             : c.octets[i] == 50  ? static_cast<float>(128 / 255.0)
                                                  : 0.0f;
      EXPECT_EQ(floats[i], expected) << "cell " << i;
    }
  }
}

TEST(MapCellsTest, WithoutImageEveryCellIsOutside) {
  std::vector<float> floats(6, 7.0f);
  // An empty Mat has no rows or columns, so all six cells must be overwritten with the outside
  // value rather than left at 7.
  fillMapWindow(cv::Mat(), 0, 0, 3, 2, floatCellTable(), kFloatOutside, floats.data());
  EXPECT_EQ(floats, std::vector<float>(6, -1.0f));
}

}  // namespace
}  // namespace mapserver
