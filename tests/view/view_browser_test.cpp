// The view in a real browser: headless Chromium opens the live page of a running demo
// system, and the HTML replay of a demo run from disk. What is checked comes from the
// page itself: the screenshot's pixels (the map drawn, the marker where the estimate
// lies on it) and the estimate the page says it shows, compared with what the
// localizer published. Skipped where Chromium is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tools/view/headless_browser.h"

namespace {

using namespace std::chrono_literals;
using movo::test::ChildOptions;
using movo::test::ChildProcess;
using movo::view::HeadlessBrowser;

constexpr int kWidth = 1000, kHeight = 700;
const std::string kMap = std::string(SOURCE_DIR) + "/maps/sample_map.png";

struct Pose {
  double x = 0, y = 0;
};

// Where the map lies in the screenshot: the bounding box of the grey pixels left of
// the side panel (the overlays are coloured, the background is #20242a).
constexpr int kPanelWidth = 260;
struct MapRect {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
  bool found() const { return x1 > x0 && y1 > y0; }
};

MapRect mapRect(const cv::Mat& shot) {
  MapRect r{shot.cols, shot.rows, -1, -1};
  for (int y = 0; y < shot.rows; ++y) {
    for (int x = 0; x < shot.cols - kPanelWidth; ++x) {
      const cv::Vec3b p = shot.at<cv::Vec3b>(y, x);  // BGR
      const bool grey = p[0] == p[1] && p[1] == p[2];
      if (!grey) continue;
      r.x0 = std::min(r.x0, x), r.y0 = std::min(r.y0, y);
      r.x1 = std::max(r.x1, x), r.y1 = std::max(r.y1, y);
    }
  }
  return r;
}

// Marker pixels (#e000e0) within `radius` of (x, y).
int markerPixelsNear(const cv::Mat& shot, double x, double y, int radius) {
  int n = 0;
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      const int px = static_cast<int>(std::lround(x)) + dx,
                py = static_cast<int>(std::lround(y)) + dy;
      if (px < 0 || py < 0 || px >= shot.cols || py >= shot.rows) continue;
      const cv::Vec3b p = shot.at<cv::Vec3b>(py, px);
      if (p[2] > 200 && p[1] < 40 && p[0] > 200) ++n;
    }
  }
  return n;
}

cv::Mat screenshot(HeadlessBrowser& browser) {
  std::optional<std::string> png = browser.screenshotPng();
  if (!png) return cv::Mat();
  return cv::imdecode(std::vector<unsigned char>(png->begin(), png->end()), cv::IMREAD_COLOR);
}

// Checks that the map is drawn and that the marker sits where `estimate` lies on it.
void expectMarkerAt(const cv::Mat& shot, const cv::Mat& map, const Pose& estimate) {
  ASSERT_FALSE(shot.empty());
  const MapRect r = mapRect(shot);
  ASSERT_TRUE(r.found()) << "no map in the screenshot";
  // The whole map is in view at first, with the map's own aspect.
  const double scale = (r.x1 - r.x0 + 1) / (map.cols * 0.1);
  EXPECT_NEAR((r.y1 - r.y0 + 1) / (map.rows * 0.1), scale, 0.05 * scale);
  EXPECT_GT(r.x1 - r.x0, kWidth / 3) << "the map is drawn too small";
  const double px = r.x0 + estimate.x * scale, py = r.y1 + 1 - estimate.y * scale;
  EXPECT_GE(markerPixelsNear(shot, px, py, 3), 20)
      << "no marker at (" << px << ", " << py << ") for the estimate (" << estimate.x << ", "
      << estimate.y << ")";
}

bool published(const std::string& localizerErr, const Pose& p) {
  static const std::regex line(R"(Output Estimated Robot Pose \( (\S+), (\S+), (\S+) \))");
  for (auto it = std::sregex_iterator(localizerErr.begin(), localizerErr.end(), line);
       it != std::sregex_iterator(); ++it) {
    if (std::abs(std::stod((*it)[1]) - p.x) < 0.0015 &&
        std::abs(std::stod((*it)[2]) - p.y) < 0.0015)
      return true;
  }
  return false;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ViewBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (HeadlessBrowser::findChromium().empty()) {
      GTEST_SKIP() << "Chromium is not installed (Debian package chromium; ./run test installs it)";
    }
    // A Chromium that cannot start here (no sandbox support for this user, say) is as
    // good as none; what it says is the reason given.
    if (!browser_.start(kWidth, kHeight)) {
      GTEST_SKIP() << "Chromium does not start here: " << browser_.error();
    }
    map_ = cv::imread(kMap, cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(map_.empty());
  }

  bool startDemo(const std::vector<std::string>& extra) {
    ChildOptions demo;
    demo.argv = {std::string(SOURCE_DIR) + "/tools/demo/demo.sh",
                 BUILD_DIR,
                 "--camera",
                 "off",
                 "--out",
                 dir_.path()};
    demo.argv.insert(demo.argv.end(), extra.begin(), extra.end());
    demo.env = {{"MOVO_DEMO_VIEW_HOLD_S", "60"}};
    return demo_.start(demo);
  }

  // The shown estimate and a screenshot of it: the live page may show the next frame
  // by the time the picture is taken, so the estimate is read before and after.
  std::pair<Pose, cv::Mat> stableShot() {
    Pose before, after;
    cv::Mat shot;
    for (int attempt = 0; attempt < 20; ++attempt) {
      before = shownEstimate();
      shot = screenshot(browser_);
      after = shownEstimate();
      if (after.x == before.x && after.y == before.y) break;
    }
    return {before, shot};
  }

  Pose shownEstimate() {
    std::optional<nlohmann::json> e = browser_.evaluate("movoView.estimate");
    if (!e || !e->is_object()) return Pose{NAN, NAN};
    return Pose{(*e)["x"].get<double>(), (*e)["y"].get<double>()};
  }

  void TearDown() override {
    browser_.stop();
    if (HasFailure())
      std::cerr << "--- demo output ---\n" << demo_.stdoutText() << demo_.stderrText();
    demo_.stop(10s);
  }

  movo::test::TempDir dir_{"view_browser"};
  ChildProcess demo_;
  HeadlessBrowser browser_;
  cv::Mat map_;
};

TEST_F(ViewBrowserTest, LivePageShowsTheMapAndTheMarkerFollowsTheEstimate) {
  // Frames at the simulated robot's own pace (2.5 a second), so the system runs while
  // the browser looks; the view stays up a while after the route's end.
  ASSERT_TRUE(startDemo({"--view", "--view-port", "0", "--realtime", "--frames", "150"}));
  std::string url;
  ASSERT_TRUE(movo::test::waitFor(
      [&] {
        static const std::regex open(R"(View: open (http://127\.0\.0\.1:[0-9]+/))");
        std::smatch m;
        const std::string out = demo_.stdoutText();
        if (!std::regex_search(out, m, open)) return !demo_.running();
        url = m[1];
        return true;
      },
      60s, 100ms));
  ASSERT_FALSE(url.empty()) << "the demo printed no view address";
  ASSERT_TRUE(browser_.navigate(url)) << browser_.error();
  ASSERT_TRUE(browser_.waitUntil("movoView.mapDrawn && movoView.frames >= 3", 60s))
      << browser_.error();

  const std::string localizerErr = dir_.path() + "/run/localizer.err";
  const auto [first, firstShot] = stableShot();
  expectMarkerAt(firstShot, map_, first);
  EXPECT_TRUE(published(readFile(localizerErr), first)) << first.x << ", " << first.y;

  // New estimates move the marker: wait until the page shows one 0.3 m away.
  ASSERT_TRUE(browser_.waitUntil("Math.hypot(movoView.estimate.x - " + std::to_string(first.x) +
                                     ", movoView.estimate.y - " + std::to_string(first.y) +
                                     ") > 0.3",
                                 60s))
      << browser_.error();
  const auto [later, laterShot] = stableShot();
  expectMarkerAt(laterShot, map_, later);
  EXPECT_TRUE(published(readFile(localizerErr), later)) << later.x << ", " << later.y;
  const std::optional<nlohmann::json> facts = browser_.evaluate(
      "({state: movoView.stateName, frames: movoView.frames, lat: movoView.latencies.length})");
  ASSERT_TRUE(facts);
  EXPECT_EQ((*facts)["state"], "tracking");
  EXPECT_GE((*facts)["lat"].get<int>(), 3);
}

TEST_F(ViewBrowserTest, ReplayFileOpensFromDiskAndItsSliderMovesTheMarker) {
  ASSERT_TRUE(startDemo({"--frames", "40"}));
  ASSERT_TRUE(demo_.waitExit(120s).has_value()) << "the demo did not end";
  ASSERT_EQ(demo_.exitStatus(), 0);
  const std::string replay = dir_.path() + "/demo.html";
  ASSERT_FALSE(readFile(replay).empty()) << "no " << replay;

  // The steps as the evaluation wrote them: step,time,est_x,est_y,...
  std::vector<Pose> steps;
  std::istringstream table(readFile(dir_.path() + "/demo_steps.csv"));
  std::string row;
  std::getline(table, row);
  while (std::getline(table, row)) {
    double v[4];
    if (std::sscanf(row.c_str(), "%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3]) == 4)
      steps.push_back({v[2], v[3]});
  }
  ASSERT_GE(steps.size(), 30u);

  ASSERT_TRUE(browser_.navigate("file://" + replay)) << browser_.error();
  ASSERT_TRUE(browser_.waitUntil("window.movoView && movoView.mapDrawn", 30s)) << browser_.error();
  const std::optional<nlohmann::json> count = browser_.evaluate("movoView.stepCount");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->get<std::size_t>(), steps.size());
  for (const std::size_t i : {std::size_t{2}, steps.size() - 1}) {
    ASSERT_TRUE(browser_.evaluate("movoView.setStep(" + std::to_string(i) + ")"))
        << browser_.error();
    const Pose shown = shownEstimate();
    EXPECT_NEAR(shown.x, steps[i].x, 0.0015) << "step " << i;
    EXPECT_NEAR(shown.y, steps[i].y, 0.0015) << "step " << i;
    expectMarkerAt(screenshot(browser_), map_, steps[i]);
  }
  EXPECT_GT(std::hypot(steps.back().x - steps[2].x, steps.back().y - steps[2].y), 0.3)
      << "the run should have moved the robot";
}

}  // namespace
