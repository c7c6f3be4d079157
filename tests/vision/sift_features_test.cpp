/*
 * Checks the camera front end along the path of its data: SIFT features are extracted from an
 * image, features with a near neighbour in descriptor space are flagged for dropping, and the kept
 * ones are looked up in the stereo grid to become observations. Features and keep flags are joined
 * by index, so both lists must stay in the same order. The boundary tests build features and grids
 * by hand to hit the limits exactly. The extraction tests use drawn, rendered or real images and
 * take OpenCV's own SIFT detector as the reference. The depth image drawn from the same grid is
 * covered too.
 */
#include "vision/sift_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>

#include "tests/support/textured_scene.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The descriptor has a single element set, which must be 0 to 127. Different elements tell
// features apart: two such descriptors lie 255 * sqrt(2), about 361, from each other.
SiftFeature featureAt(double x, double y, int descriptorElement = 0) {
  SiftFeature feature;
  feature.x = x;
  feature.y = y;
  feature.descriptor[static_cast<size_t>(descriptorElement)] = 255.0;
  return feature;
}

// Every cell gets the same point, so whether a feature is accepted depends on its position and
// that point, not on which pixel was read.
StereoGrid gridOf(int width, int height, double x, double y, double z) {
  StereoGrid grid;
  grid.width = width;
  grid.height = height;
  grid.cells.assign(static_cast<size_t>(width) * static_cast<size_t>(height), StereoPoint{x, y, z});
  return grid;
}

// For tests that look at the observations only; the count message is thrown away.
std::vector<VisualObservation> quietMatch(const std::vector<SiftFeature>& features,
                                          const std::vector<bool>& keep, const StereoGrid& grid) {
  std::ostringstream ignored;
  return matchFeaturesToStereo(features, keep, grid, ignored);
}

// --- the front end's boundaries, one table per operation ---

struct WindowCase {
  const char* name;
  double featureX, featureY;  // feature position (pixels)
  double pointY, pointZ;      // stereo point of every pixel (mm)
  bool accepted;
  // Expected pixel, compared only when the case is accepted; rejected cases carry zeros.
  int column, row;
};

// Both windows are open: 1500 < z < 8000 and -800 < y < 800, so the limits themselves are out. A
// NaN must be out too, although it also fails tests written as "beyond the limit".
TEST(StereoLookup, WindowBoundsAndPixelTruncation) {
  // The no-point value is rejected by its z, since y = -1 alone lies in the window. NaN and 1e300
  // must be caught before the conversion to int, which is undefined for values that do not fit.
  const WindowCase cases[] = {
      {"inside", 10.0, 10.0, 0.0, 3000.0, true, 10, 10},
      {"z at 1500 is out", 10.0, 10.0, 0.0, 1500.0, false, 0, 0},
      {"z at 1500.5 is in", 10.0, 10.0, 0.0, 1500.5, true, 10, 10},
      {"z at 8000 is out", 10.0, 10.0, 0.0, 8000.0, false, 0, 0},
      {"z at 7999.9 is in", 10.0, 10.0, 0.0, 7999.9, true, 10, 10},
      {"y at 800 is out", 10.0, 10.0, 800.0, 3000.0, false, 0, 0},
      {"y at -800 is out", 10.0, 10.0, -800.0, 3000.0, false, 0, 0},
      {"y at 799.9 is in", 10.0, 10.0, 799.9, 3000.0, true, 10, 10},
      {"no point (-1) is out", 10.0, 10.0, -1.0, -1.0, false, 0, 0},
      {"z not a number is out", 10.0, 10.0, 0.0, kNaN, false, 0, 0},
      {"y not a number is out", 10.0, 10.0, kNaN, 3000.0, false, 0, 0},
      {"319.9, 0.2 truncates to 319, 0", 319.9, 0.2, 0.0, 3000.0, true, 319, 0},
      {"column 320 is outside a 320 grid", 320.0, 5.0, 0.0, 3000.0, false, 0, 0},
      {"row 240 is outside a 240 grid", 5.0, 240.0, 0.0, 3000.0, false, 0, 0},
      {"-0.5 truncates toward zero to 0", -0.5, 3.0, 0.0, 3000.0, true, 0, 3},
      {"-1 is outside", -1.0, 3.0, 0.0, 3000.0, false, 0, 0},
      {"position not a number is skipped", kNaN, 3.0, 0.0, 3000.0, false, 0, 0},
      {"position far outside is skipped", 1e300, 3.0, 0.0, 3000.0, false, 0, 0},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    SiftFeature feature = featureAt(c.featureX, c.featureY, 7);
    const StereoGrid grid = gridOf(320, 240, 123.0, c.pointY, c.pointZ);
    const auto observations = quietMatch({feature}, {true}, grid);
    // Stops the test on a wrong count, so that the access to element 0 below cannot run on an
    // empty list.
    ASSERT_EQ(observations.size(), c.accepted ? 1u : 0u);
    if (!c.accepted) continue;
    const VisualObservation& o = observations[0];
    EXPECT_EQ(o.column, c.column);
    EXPECT_EQ(o.row, c.row);
    // The grid's z, y and x become forward, vertical and lateral. They are compared exactly
    // because the lookup passes them on without scaling or rounding.
    EXPECT_EQ(o.forward, c.pointZ);
    EXPECT_EQ(o.lateral, 123.0);
    EXPECT_EQ(o.vertical, c.pointY);
    EXPECT_EQ(o.descriptor, feature.descriptor);
  }
}

struct DistinctCase {
  const char* name;
  // Element index and value; elements not listed keep their default, so {} is a feature with
  // nothing set.
  std::vector<std::vector<std::pair<int, double>>> descriptors;  // sparse elements per feature
  std::vector<bool> keep;
};

// The limit is tested from both sides: 150 and 200 give sqrt(22500 + 40000) = 250, which stays,
// while 150 and 199 give about 249.2, which is dropped. A close pair loses both members, not just
// the later one.
TEST(DistinctFeatures, DistanceBoundaries) {
  const DistinctCase cases[] = {
      {"a lone feature stays", {{{0, 10.0}}}, {true}},
      {"no features, no flags", {}, {}},
      {"identical descriptors are both dropped, a far one stays",
       {{{0, 100.0}}, {{0, 100.0}}, {{5, 255.0}, {6, 255.0}}},
       {false, false, true}},
      {"distance exactly 250 stays", {{{0, 150.0}, {1, 200.0}}, {}}, {true, true}},
      {"distance just under 250 is dropped", {{{0, 150.0}, {1, 199.0}}, {}}, {false, false}},
      {"only the nearest other descriptor counts",
       {{{0, 250.0}}, {}, {{1, 100.0}}},  // 0-1: 250, 1-2: 100, 0-2: 269
       {true, false, false}},
      {"one close pair among far ones",
       {{{0, 255.0}}, {{1, 255.0}}, {{2, 255.0}}, {{2, 255.0}, {3, 10.0}}},
       {true, true, false, false}},
  };
  for (const DistinctCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SiftFeature> features(c.descriptors.size());
    for (size_t i = 0; i < features.size(); ++i) {
      for (const auto& [k, v] : c.descriptors[i])
        features[i].descriptor[static_cast<size_t>(k)] = v;
    }
    // The three implementations must give the same flags at the limit, so a change to one has to
    // keep the comparison strict in the others.
    EXPECT_EQ(selectDistinctFeatures(features), c.keep);
    EXPECT_EQ(selectDistinctFeaturesNaive(features), c.keep);
    EXPECT_EQ(selectDistinctFeaturesPortable(features), c.keep);
  }
}

struct HueCase {
  double z;
  int hue;  // -1: black
};

// The hue is 15 * z / 1000 cut to a whole number and capped at 120, which is blue on OpenCV's
// 8-bit hue scale: 7999 gives 119.985, so 119. A depth of 1 mm gives hue 0, which is red and not
// black; black is kept for cells without a positive depth.
TEST(StereoDepthImage, HueFifteenPerMetreUpToBlueAndBlackWithoutDepth) {
  const HueCase cases[] = {{1000.0, 15}, {5000.0, 75}, {7999.0, 119}, {8000.0, 120}, {20000.0, 120},
                           {1e300, 120}, {0.0, -1},    {-1.0, -1},    {kNaN, -1},    {1.0, 0}};
  for (const HueCase& c : cases) {
    SCOPED_TRACE(c.z);
    const StereoGrid grid = gridOf(3, 2, 0.0, 0.0, c.z);
    std::ostringstream messages;
    const cv::Mat image = makeStereoDepthImage(grid, messages);
    EXPECT_EQ(messages.str(), "Generate Stereo Depth Image\n");
    ASSERT_EQ(image.type(), CV_8UC3);
    ASSERT_EQ(image.cols, 3);
    ASSERT_EQ(image.rows, 2);
    cv::Vec3b expected(0, 0, 0);
    // The expected colour goes through the same OpenCV conversion, so the table can state hues
    // instead of BGR values.
    if (c.hue >= 0) {
      cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(c.hue, 255, 255)), bgr;
      cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
      expected = bgr.at<cv::Vec3b>(0, 0);
    }
    EXPECT_EQ(image.at<cv::Vec3b>(1, 2), expected);
  }
}

// The cell list may be shorter than width * height. The image must still have its full size, and
// cells past the end must not be read.
TEST(StereoDepthImage, GridWithPointsForItsFirstCellsOnlyStaysBlackAfterThem) {
  StereoGrid grid = gridOf(4, 3, 0.0, 0.0, 4000.0);
  grid.cells.resize(6);  // the sender delivered row 0 and two cells of row 1
  // Index 5 is row 1, column 1 in a grid four cells wide, the last cell stored.
  grid.cells[5] = kNoStereoPoint;
  std::ostringstream ignored;
  const cv::Mat image = makeStereoDepthImage(grid, ignored);
  ASSERT_EQ(image.size(), cv::Size(4, 3));
  EXPECT_NE(image.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
  EXPECT_NE(image.at<cv::Vec3b>(0, 3), cv::Vec3b(0, 0, 0));
  EXPECT_NE(image.at<cv::Vec3b>(1, 0), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(image.at<cv::Vec3b>(1, 1), cv::Vec3b(0, 0, 0));  // the no-point value
  EXPECT_EQ(image.at<cv::Vec3b>(1, 2), cv::Vec3b(0, 0, 0));  // not stored
  EXPECT_EQ(image.at<cv::Vec3b>(2, 3), cv::Vec3b(0, 0, 0));
}

TEST(StereoLookup, FeaturesOnCellsBeyondTheStoredPointsHaveNoPoint) {
  // A feature's cell is row * 10 + column. Column 4 of row 1 is cell 14, the last one stored;
  // column 5 is cell 15, inside the grid's size but past the list, so checking width and height
  // alone would read beyond the end.
  StereoGrid grid = gridOf(10, 4, 0.0, 0.0, 3000.0);
  grid.cells.resize(15);  // cells up to column 4 of row 1
  const std::vector<SiftFeature> features = {featureAt(4.5, 1.5, 1), featureAt(5.5, 1.5, 2),
                                             featureAt(9.0, 3.0, 3), featureAt(0.0, 0.0, 4)};
  const auto observations = quietMatch(features, {true, true, true, true}, grid);
  // The first and the last feature remain, in the order in which they were given.
  ASSERT_EQ(observations.size(), 2u);
  EXPECT_EQ(observations[0].column, 4);
  EXPECT_EQ(observations[0].row, 1);
  EXPECT_EQ(observations[1].column, 0);
  EXPECT_EQ(observations[1].row, 0);
}

TEST(StereoLookup, CountMessageAndShortKeepList) {
  // 250 distinct features, 201 of them on pixels whose point lies in the window.
  std::vector<SiftFeature> features;
  // The background depth of 1000 lies below the window, so only the cells set in the loop can
  // match.
  StereoGrid grid = gridOf(300, 10, 0.0, 0.0, 1000.0);
  for (int i = 0; i < 250; ++i) {
    // The remainder keeps the index inside the 128 elements. Features 0 and 128 thus share a
    // descriptor, which does no harm here because the keep list is written by hand and not
    // computed.
    features.push_back(featureAt(i + 0.5, 1.5, i % 128));
    if (i < 201) grid.set(i, 1, StereoPoint{0.0, 0.0, 2000.0});
  }
  const std::vector<bool> keep(250, true);
  std::ostringstream messages;
  EXPECT_EQ(matchFeaturesToStereo(features, keep, grid, messages).size(), 201u);
  EXPECT_EQ(messages.str(), "Number of matched SIFT features = 201\n");

  // A keep list shorter than the feature list limits the lookup to its length; dropped
  // features never become observations.
  std::vector<bool> shortKeep(100, true);
  shortKeep[3] = false;
  // Of the first 100 features, all on matching pixels, one is switched off. Those from 100 on have
  // no flag and are not looked up.
  EXPECT_EQ(quietMatch(features, shortKeep, grid).size(), 99u);

  std::ostringstream none;
  EXPECT_TRUE(matchFeaturesToStereo({}, {}, grid, none).empty());
  // The message is written even when there is nothing to match.
  EXPECT_EQ(none.str(), "Number of matched SIFT features = 0\n");
}

// --- extraction ---

TEST(SiftExtraction, OctaveCountOfTheDoubledImage) {
  // The shorter side decides: it is doubled, its base-2 logarithm cut to a whole number and 2
  // taken off. A side of 4 gives 3 - 2 = 1, a side of 3 gives 2 - 2 = 0, and a side of 0, which
  // has no logarithm, must give 0 as well.
  EXPECT_EQ(siftOctaveCount(512, 384), 7);  // doubled 768: trunc(9.58) - 2
  EXPECT_EQ(siftOctaveCount(1024, 768), 8);
  EXPECT_EQ(siftOctaveCount(640, 512), 8);  // doubled 1024: exactly 10 - 2
  EXPECT_EQ(siftOctaveCount(4, 4), 1);
  EXPECT_EQ(siftOctaveCount(3, 100), 0);
  EXPECT_EQ(siftOctaveCount(0, 100), 0);
}

TEST(SiftExtraction, UnsupportedImagesGiveNoFeatures) {
  // The copies made from this picture differ from it only in depth or channel count.
  cv::Mat texture = textured_scene::render(textured_scene::makeRoom(3), 0, 0, 0, 64, 48).image;
  cv::Mat wide;
  texture.convertTo(wide, CV_16U);
  cv::Mat floating;
  texture.convertTo(floating, CV_32F);
  cv::Mat fourChannels;
  cv::cvtColor(texture, fourChannels, cv::COLOR_BGR2BGRA);
  cv::Mat twoChannels(48, 64, CV_8UC2, cv::Scalar(10, 200));
  // An array of three dimensions has no valid rows and columns in OpenCV (both are -1), so its
  // shape has to be checked before its size is used.
  const int sizes[] = {4, 4, 4};
  const cv::Mat volume(3, sizes, CV_8U, cv::Scalar(0));
  for (const cv::Mat& image : {cv::Mat(), wide, floating, fourChannels, twoChannels, volume,
                               cv::Mat(3, 3, CV_8UC1, cv::Scalar(9)), cv::Mat(1, 1, CV_8UC3)}) {
    EXPECT_TRUE(extractSiftFeatures(image).empty());
  }
  // The smallest images that still have an octave are handled without fault.
  EXPECT_NO_FATAL_FAILURE(extractSiftFeatures(cv::Mat(4, 4, CV_8UC1, cv::Scalar(9))));
  // An odd-sized colour image whose shorter side of 5 gives just one octave.
  EXPECT_NO_FATAL_FAILURE(extractSiftFeatures(texture(cv::Rect(0, 0, 7, 5)).clone()));
}

// Images beyond the ceiling of the camera path are refused before any work (a 4096 x
// 4096 one took 4 GB), said once per size; one at the ceiling is processed as ever.
TEST(SiftExtraction, ImagesBeyondThePixelCeilingAreRefusedOncePerSize) {
  // 1024 * 768 = 786432 pixels, exactly the ceiling, which is still accepted.
  const cv::Mat texture =
      textured_scene::render(textured_scene::makeRoom(3), 0, 0, 0, 1024, 768).image;
  std::ostringstream accepted;
  EXPECT_FALSE(extractSiftFeatures(texture, accepted).empty());
  EXPECT_EQ(accepted.str().find("refused"), std::string::npos);
  cv::Mat taller;
  // One more row is enough to pass the ceiling: 1024 * 769 = 787456.
  cv::copyMakeBorder(texture, taller, 0, 1, 0, 0, cv::BORDER_REFLECT);
  const cv::Mat huge(4096, 4096, CV_8UC1, cv::Scalar(0));
  std::ostringstream refused;
  EXPECT_TRUE(extractSiftFeatures(taller, refused).empty());
  // The second call with the same size is refused as well but adds no line, so the size has to be
  // remembered between calls.
  EXPECT_TRUE(extractSiftFeatures(taller, refused).empty());
  EXPECT_TRUE(extractSiftFeatures(huge, refused).empty());
  const std::string said = refused.str();
  EXPECT_EQ(said,
            "Camera image of 1024 x 769 pixels refused by the SIFT step: it takes at most 786432 "
            "pixels (1024 x 768), which bounds its memory; cycles with such images run without "
            "landmarks.\n"
            "Camera image of 4096 x 4096 pixels refused by the SIFT step: it takes at most 786432 "
            "pixels (1024 x 768), which bounds its memory; cycles with such images run without "
            "landmarks.\n");
}

TEST(SiftExtraction, BlobPositionInInputPixelsAndScale) {
  // A dark Gaussian blob of sigma 6 px centred at (100.3, 60.7) on a bright background.
  cv::Mat image(160, 200, CV_8UC1);
  for (int r = 0; r < image.rows; ++r) {
    for (int c = 0; c < image.cols; ++c) {
      const double d2 = (c - 100.3) * (c - 100.3) + (r - 60.7) * (r - 60.7);
      // Grey runs from 40 at the centre to 220 far away; 36 is the square of sigma.
      image.at<uchar>(r, c) = cv::saturate_cast<uchar>(220.0 - 180.0 * std::exp(-d2 / (2 * 36.0)));
    }
  }
  const auto features = extractSiftFeatures(image);
  ASSERT_FALSE(features.empty());
  // Features come in order of decreasing scale, so the first is the largest.
  const SiftFeature& largest = features.front();
  // A position left in pixels of the doubled image would be near 200 and fail here.
  EXPECT_NEAR(largest.x, 100.3, 0.5);
  EXPECT_NEAR(largest.y, 60.7, 0.5);
  // The bounds are half and twice the blob's sigma of 6, as the detector finds scale in steps.
  EXPECT_GT(largest.scale, 3.0);
  EXPECT_LT(largest.scale, 12.0);
}

// Checks the detector output of one real or rendered image: integer descriptors 0..255
// whose unit-length form is the detector's own, decreasing scale, grey and colour alike.
void checkAgainstDetector(const cv::Mat& colour) {
  cv::Mat grey;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  const auto features = extractSiftFeatures(colour);
  ASSERT_GT(features.size(), 50u);

  // Colour input must be turned to grey as cvtColor does it, or positions and descriptors would
  // drift apart.
  const auto fromGrey = extractSiftFeatures(grey);
  ASSERT_EQ(fromGrey.size(), features.size());
  for (size_t i = 0; i < features.size(); ++i) {
    EXPECT_EQ(fromGrey[i].x, features[i].x);
    EXPECT_EQ(fromGrey[i].descriptor, features[i].descriptor);
  }

  std::vector<cv::KeyPoint> keypoints;
  cv::Mat reference;
  cv::SIFT::create()->detectAndCompute(grey, cv::noArray(), keypoints, reference);
  const int octaves = siftOctaveCount(colour.cols, colour.rows);
  size_t inOctaves = 0;
  // The low byte of the packed octave is signed: the doubled image is octave -1, stored as 255,
  // and the cast brings it back. Adding 1 makes it count from 0, so with 7 octaves the keypoints
  // of -1 to 5 are counted.
  for (const auto& k : keypoints)
    inOctaves += static_cast<signed char>(k.octave & 255) + 1 < octaves;
  EXPECT_EQ(features.size(), inOctaves);

  for (size_t i = 0; i < features.size(); ++i) {
    const SiftFeature& f = features[i];
    if (i > 0) {
      EXPECT_GE(features[i - 1].scale, f.scale);
    }
    double norm = 0.0;
    for (double v : f.descriptor) {
      ASSERT_GE(v, 0.0);
      ASSERT_LE(v, 255.0);
      ASSERT_EQ(v, std::floor(v));
      norm += v * v;
    }
    // The length is a divisor below, so it must not be zero.
    ASSERT_GT(norm, 0.0);
    norm = std::sqrt(norm);
    // The detector's keypoints at this position and scale (one per orientation).
    bool found = false;
    // A keypoint with the right position and scale may belong to another orientation, so the
    // search goes on until the descriptor agrees too.
    for (size_t k = 0; k < keypoints.size() && !found; ++k) {
      // Exact comparison works because a float, and half of it, converts to double without loss.
      // Scale is half the detector's keypoint size.
      if (keypoints[k].pt.x != f.x || keypoints[k].pt.y != f.y ||
          0.5 * keypoints[k].size != f.scale)
        continue;
      cv::Mat unit;
      // The two descriptors are scaled differently, so both are brought to length 1 before they
      // are compared element by element.
      cv::normalize(reference.row(static_cast<int>(k)), unit);
      double worst = 0.0;
      for (int e = 0; e < 128; ++e) {
        worst = std::max(
            worst, std::fabs(f.descriptor[static_cast<size_t>(e)] / norm - unit.at<float>(e)));
      }
      found = worst < 1e-6;
    }
    EXPECT_TRUE(found) << "feature " << i << " at " << f.x << ", " << f.y;
  }
}

TEST(SiftExtraction, RenderedSceneMatchesDetector) {
  const auto view = textured_scene::render(textured_scene::makeRoom(11), 0, 0, 0.3);
  checkAgainstDetector(view.image);
}

TEST(SiftExtraction, RealMapImageMatchesDetector) {
  const std::string path = std::string(MOVO_DATASETS) + "/wean/map.png";
  if (!std::ifstream(path).good()) GTEST_SKIP() << "no data set at " << path;
  // The part cut out below reaches column 662 and row 584; OpenCV throws if the picture is
  // smaller.
  const cv::Mat map = cv::imread(path, cv::IMREAD_COLOR);
  ASSERT_FALSE(map.empty());
  // A 512 x 384 part of the real map, the camera's image size.
  checkAgainstDetector(map(cv::Rect(150, 200, 512, 384)).clone());
}

}  // namespace
