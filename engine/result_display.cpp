// The engine's result window and per-cycle result drawing: camera and depth tiles on
// the left, the best particle's map, path and landmarks, and every particle's
// position coloured by the map value under it.
#include "engine/localization_engine.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <opencv2/core/utility.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

const char* const kResultWindowName = "Localization Result";
const cv::Size kTileSize(256, 192);
constexpr int kDepthTileRow = 240;
constexpr int kWindowEventWaitMs = 5;

cv::Scalar rgb(int red, int green, int blue) { return cv::Scalar(blue, green, red, 0); }

void drawDot(cv::Mat& image, int column, int row, const cv::Scalar& colour) {
  cv::circle(image, cv::Point(column, row), 1, colour, 1, cv::LINE_8, 0);
}

// The tiles are pasted three bytes per pixel: a grey camera image becomes BGR first.
cv::Mat asColourTile(const cv::Mat& image) {
  cv::Mat colour;
  if (image.channels() == 1) {
    cv::cvtColor(image, colour, cv::COLOR_GRAY2BGR);
  } else {
    colour = image;
  }
  cv::Mat tile;
  cv::resize(colour, tile, kTileSize, 0.0, 0.0, cv::INTER_NEAREST);
  return tile;
}

// True when the stereo point under a distinctive feature lies in the landmark window
// (more than 1.5 m and less than 8 m ahead, less than 0.8 m off vertically).
bool inLandmarkWindow(const StereoGrid& stereo, int u, int v) {
  if (!stereo.contains(u, v)) return false;
  const StereoPoint& point = stereo.at(u, v);  // no point: z = -1, outside the window
  const double y = point.y;
  const double z = point.z;
  return z >= 0.0 && z > 1500.0 && z < 8000.0 && y > -800.0 && y < 800.0;
}

// --- Can a window be opened here? ---
//
// The window toolkit of the OpenCV build (Qt on Debian) ends the whole process when it
// cannot reach its display ("could not connect to display", then an abort), so the
// display is checked before the first window call, the way the toolkit will reach it.

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// True when an X server accepts a connection on `display` (the DISPLAY syntax) and has
// the screen it names. Uses the X protocol library the toolkit itself uses, loaded at
// run time: where it cannot be loaded, the toolkit cannot reach an X server either.
bool xServerAnswers(const std::string& display) {
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  using GetSetup = const void* (*)(void*);
  using RootsLength = int (*)(const void*);
  void* library = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  const auto connect = reinterpret_cast<Connect>(dlsym(library, "xcb_connect"));
  const auto hasError = reinterpret_cast<HasError>(dlsym(library, "xcb_connection_has_error"));
  const auto disconnect = reinterpret_cast<Disconnect>(dlsym(library, "xcb_disconnect"));
  const auto getSetup = reinterpret_cast<GetSetup>(dlsym(library, "xcb_get_setup"));
  const auto rootsLength = reinterpret_cast<RootsLength>(dlsym(library, "xcb_setup_roots_length"));
  bool answers = false;
  if (connect != nullptr && hasError != nullptr && disconnect != nullptr && getSetup != nullptr &&
      rootsLength != nullptr) {
    int screen = 0;
    void* connection = connect(display.c_str(), &screen);
    if (connection != nullptr) {
      answers =
          hasError(connection) == 0 && screen >= 0 && screen < rootsLength(getSetup(connection));
      disconnect(connection);  // also frees a connection in its error state
    }
  }
  dlclose(library);
  return answers;
}

// True when a Wayland compositor listens on its socket (WAYLAND_DISPLAY, by default
// "wayland-0", in XDG_RUNTIME_DIR unless it is an absolute path).
bool waylandAnswers() {
  std::string name = environment("WAYLAND_DISPLAY");
  if (name.empty()) name = "wayland-0";
  std::string path = name;
  if (name[0] != '/') {
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    path = runtime + "/" + name;
  }
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answers =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return answers;
}

// Why the X display cannot be used, or nothing when it can.
std::optional<std::string> xDisplayProblem() {
  const std::string display = environment("DISPLAY");
  if (display.empty()) return std::string("DISPLAY is not set");
  if (!xServerAnswers(display)) return "no X server answers on display " + display;
  return std::nullopt;
}

bool opencvWindowsUseQt() {
  const std::string info = cv::getBuildInformation();
  const std::size_t gui = info.find("GUI:");
  if (gui == std::string::npos) return false;
  const std::size_t end = info.find('\n', gui);
  return info.substr(gui, end - gui).find("QT") != std::string::npos;
}

// Why no window can be opened, or nothing when one can. With Qt, QT_QPA_PLATFORM names
// the platforms to try ("a;b", each optionally followed by ":options"); unset, Qt uses
// its X platform. Platforms drawing into memory need no display; one that this check
// cannot probe is not trusted, since a failing platform ends the process.
std::optional<std::string> windowProblem() {
  const std::string platforms = environment("QT_QPA_PLATFORM");
  if (!opencvWindowsUseQt() || platforms.empty()) return xDisplayProblem();
  std::string problems;
  std::size_t start = 0;
  while (start <= platforms.size()) {
    const std::size_t end = std::min(platforms.find(';', start), platforms.size());
    const std::string entry = platforms.substr(start, end - start);
    const std::string name = entry.substr(0, entry.find(':'));
    start = end + 1;
    if (name.empty()) continue;
    std::string problem;
    if (name == "offscreen" || name == "minimal") return std::nullopt;
    if (name == "xcb") {
      const std::optional<std::string> x = xDisplayProblem();
      if (!x) return std::nullopt;
      problem = *x;
    } else if (name == "wayland" || name.rfind("wayland-", 0) == 0) {
      if (waylandAnswers()) return std::nullopt;
      problem = "no Wayland compositor answers";
    } else {
      problem = "platform \"" + name + "\" cannot be checked";
    }
    problems += (problems.empty() ? "" : ", ") + problem;
  }
  return "QT_QPA_PLATFORM=" + platforms + ": " + (problems.empty() ? "no platform" : problems);
}

}  // namespace

void LocalizationEngine::createResultWindow() {
  const std::optional<std::string> problem = windowProblem();
  if (problem) {
    std::cerr << "No result window: " << *problem << "; running without the window.\n";
    showWindow_ = false;
    return;
  }
  try {
    cv::namedWindow(kResultWindowName, cv::WINDOW_AUTOSIZE);
  } catch (const cv::Exception& e) {
    // An OpenCV built without a window toolkit throws instead of opening one.
    std::cerr << "No result window: " << e.err << "; running without the window.\n";
    showWindow_ = false;
  }
}

void LocalizationEngine::destroyResultWindow() { cv::destroyWindow(kResultWindowName); }

void LocalizationEngine::drawResult(int step, const cv::Mat& image, int featureCount,
                                    const std::vector<SiftFeature>& features,
                                    const std::vector<bool>& distinct, const StereoGrid& stereo,
                                    const std::vector<VisualObservation>& observations) {
  const bool hasImage =
      !image.empty() && image.depth() == CV_8U && (image.channels() == 3 || image.channels() == 1);
  double scale = 0.0;
  if (hasImage) {
    scale = 512.0 / image.cols;
    pasteImage(display_, asColourTile(image), 0, 0);
    const cv::Mat depth = makeStereoDepthImage(stereo);
    if (!depth.empty()) pasteImage(display_, asColourTile(depth), 0, kDepthTileRow);

    const cv::Scalar blue = rgb(0, 0, 255);
    const cv::Scalar red = rgb(255, 0, 0);
    const int count = std::min<int>(featureCount, static_cast<int>(features.size()));
    for (int k = 0; k < count; ++k) {
      const SiftFeature& feature = features[static_cast<std::size_t>(k)];
      drawDot(display_, static_cast<int>(scale * feature.x / 2.0),
              static_cast<int>(scale * feature.y / 2.0), blue);
      if (static_cast<std::size_t>(k) < distinct.size() && distinct[static_cast<std::size_t>(k)]) {
        const int u = static_cast<int>(feature.x);
        const int v = static_cast<int>(feature.y);
        if (inLandmarkWindow(stereo, u, v)) {
          drawDot(display_, static_cast<int>(scale * u / 2.0), static_cast<int>(scale * v / 2.0),
                  red);
        }
      }
    }
  }

  const Particle& best = particles_[static_cast<std::size_t>(bestParticle())];
  best.drawMap(display_);
  best.drawPath(display_, 155, 100, 0);
  if (hasImage) best.drawLandmarks(display_, observations, scale);

  for (const Particle& particle : particles_) {
    const double m = particle.mapValueAt(0.0, 0.0);
    if (m < 0.0) {
      particle.drawPosition(display_, 0, 255, 0);
    } else if (m < 0.3) {
      particle.drawPosition(display_, 255, 0, 0);
    } else {
      particle.drawPosition(display_, 0, 255, 255);
    }
  }

  // Window events are only waited for when there is a window: a run without the
  // window never touches the GUI, so it needs no display.
  if (showWindow_) {
    cv::imshow(kResultWindowName, display_);
    cv::waitKey(kWindowEventWaitMs);
  }
  if (saveFrames_) {
    char name[64];
    std::snprintf(name, sizeof name, "gmap/gmapB%06d.jpg", step);
    try {
      cv::imwrite(name, display_);
    } catch (const cv::Exception&) {
      // A frame that cannot be written is skipped.
    }
  }
}
