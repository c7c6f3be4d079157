// The view's frames, map picture and replay file, without a server.
#include "tools/view/view_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "tests/support/temp_dir.h"
#include "tools/view/replay_html.h"

namespace {

using movo::view::frameFromRecord;
using movo::view::mapPicture;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One valid record with a non-finite entry in each list, so a single call shows both what is
// carried and what is skipped. A test that needs a refused record spoils a copy.
Movo::TimedLocalizationView record() {
  Movo::TimedLocalizationView r{};
  r.cycle = 12;
  r.written.sec = 1700000000;
  r.written.nsec = 500000000;
  r.estimate.position.x = 1.23456;
  r.estimate.position.y = -2.5;
  r.estimate.heading = 0.5;
  r.covarianceXX = 0.01;
  r.quality = 0.9;
  r.state = 2;
  r.particleCount = 3;
  r.particles.length(3);
  r.particles[0] = {1.0, 2.0, 0.1, 0.5};
  r.particles[1] = {kNaN, 2.0, 0.1, 0.5};  // not drawable: left out
  r.particles[2] = {3.0, 4.0, 0.2, 0.25};
  r.scan.length(2);
  r.scan[0] = {5.0, 6.0};
  r.scan[1] = {std::numeric_limits<double>::infinity(), 6.0};
  return r;
}

TEST(ViewFrameTest, CarriesTheRecordAndLeavesOutWhatIsNotANumber) {
  std::ostringstream err;
  const std::optional<nlohmann::json> f = frameFromRecord(record(), err);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["cycle"], 12);
  // 1700000000 s and 500000000 ns give 1700000000 * 1000 + 500 ms, a whole number that a double
  // holds exactly.
  EXPECT_DOUBLE_EQ((*f)["writtenMs"].get<double>(), 1700000000500.0);
  // Rounded to three decimals: 1.23456 becomes 1.235.
  EXPECT_DOUBLE_EQ((*f)["x"].get<double>(), 1.235);
  EXPECT_EQ((*f)["state"], 2);
  // The list is flat, four numbers to a particle. The second particle goes as a whole, so eight
  // numbers remain and the groups of four stay aligned.
  EXPECT_EQ((*f)["particles"], nlohmann::json({1.0, 2.0, 0.1, 0.5, 3.0, 4.0, 0.2, 0.25}));
  EXPECT_EQ((*f)["scan"], nlohmann::json({5.0, 6.0}));
  EXPECT_TRUE(err.str().empty());

  // A NaN in the pose costs the whole frame, not just one entry. The stream was empty up to here,
  // so the word found in it comes from this call.
  Movo::TimedLocalizationView bad = record();
  bad.estimate.heading = kNaN;
  EXPECT_FALSE(frameFromRecord(bad, err));
  EXPECT_NE(err.str().find("dropped"), std::string::npos);
}

TEST(ViewFrameTest, MapPictureHasTheMapsTopRowFirst) {
  // 3 x 2 cells, bottom row first: a wall in the bottom-left cell, unknown top-right.
  const std::vector<float> cells = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, -1.0f};
  // Cell i lies in column i % 3 and row i / 3 from the bottom, while image rows count from the
  // top: cell 0 lands at image (1, 0), cell 5 at (0, 2).
  const std::optional<movo::view::MapPicture> p = mapPicture(3, 2, 0.1, cells);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->description, nlohmann::json({{"width", 3}, {"height", 2}, {"cell", 0.1}}));
  const cv::Mat image =
      cv::imdecode(std::vector<unsigned char>(p->png.begin(), p->png.end()), cv::IMREAD_GRAYSCALE);
  ASSERT_EQ(image.rows, 2);
  EXPECT_LT(image.at<unsigned char>(1, 0), 60);   // the wall, bottom left
  EXPECT_GT(image.at<unsigned char>(0, 0), 240);  // free, top left
  EXPECT_EQ(image.at<unsigned char>(0, 2), 190);  // unknown, top right
  EXPECT_FALSE(mapPicture(3, 3, 0.1, cells)) << "cells that do not fill the map";
  EXPECT_FALSE(mapPicture(3, 2, 0.0, cells)) << "no cell size";
}

TEST(ReplayHtmlTest, BuildsTheRunIntoThePageAndKeepsTextFromEndingItsScript) {
  movo::view::ReplayRun run;
  run.title = "run </script><b>x</b>";
  run.map = *mapPicture(3, 2, 0.1, std::vector<float>(6, 0.0f));
  movo::view::ReplayStep s;
  s.step = 4;
  s.x = 1.0;
  // The step shares this x and keeps its default y, so the reference 0.5 away gives the error
  // looked for in the page.
  s.reference = std::array<double, 3>{1.0, 0.5, 0.0};
  s.particles = {1.0f, 2.0f, 0.0f, 1.0f};
  run.steps.push_back(s);
  const std::string page = movo::view::replayHtml(run);
  EXPECT_EQ(page.find("<!--MOVO_REPLAY_DATA-->"), std::string::npos);
  EXPECT_NE(page.find("window.MOVO_REPLAY = "), std::string::npos);
  // An HTML parser ends a script at a closing tag even inside a string literal; JavaScript reads
  // \/ as a plain slash, so the title keeps its text.
  EXPECT_NE(page.find("run <\\/script><b>x<\\/b>"), std::string::npos);
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  EXPECT_NE(page.find("\"errors\":[0.5]"), std::string::npos);
  EXPECT_NE(page.find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);
  // Nothing is fetched from elsewhere.
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
}

TEST(ReplayHtmlTest, ReadsStepReferencesAndCountsLinesThatAreNot) {
  movo::test::TempDir dir("replay_reference");
  std::ofstream(dir.file("ref.txt"))
      << "# index x y heading\n0 1 2 0.5\n\n2 3 4 -1 # key\nbad line\n-1 0 0 0\n";
  int bad = 0;
  const auto poses = movo::view::readStepReference(dir.file("ref.txt"), &bad);
  ASSERT_TRUE(poses);
  // The first number of a line is its index: 0 and 2 are given, so there are three entries and
  // entry 1 is empty.
  ASSERT_EQ(poses->size(), 3u);
  EXPECT_EQ((*poses)[0], (std::array<double, 3>{1, 2, 0.5}));
  EXPECT_FALSE((*poses)[1]);
  EXPECT_EQ((*poses)[2], (std::array<double, 3>{3, 4, -1}));
  // These are the text line and the negative index; comments and the blank line do not count.
  EXPECT_EQ(bad, 2);
  EXPECT_FALSE(movo::view::readStepReference(dir.file("missing.txt"), &bad));
}

}  // namespace
