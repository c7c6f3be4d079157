// The engine's result window and per-cycle result drawing: camera and depth tiles on
// the left, the best particle's map, path and landmarks, and every particle's
// position coloured by the map value under it.
#include "engine/localization_engine.h"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

#include "engine/result_window_protocol.h"

extern char** environ;

namespace movo::engine {

namespace {

const char* const kResultWindowName = "Localization Result";
const cv::Size kTileSize(256, 192);
constexpr int kDepthTileRow = 240;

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

// The window program: beside the running program (an installed tree), else where the
// build put it.
std::string resultWindowProgram() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string beside(self);
    beside = beside.substr(0, beside.rfind('/') + 1) + "movo_result_window";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
#ifdef MOVO_RESULT_WINDOW_PROGRAM
  if (::access(MOVO_RESULT_WINDOW_PROGRAM, X_OK) == 0) return MOVO_RESULT_WINDOW_PROGRAM;
#endif
  return std::string();
}

}  // namespace

void LocalizationEngine::createResultWindow() {
  const std::optional<std::string> problem = windowProblem();
  if (problem) {
    messages_ << "No result window: " << *problem << "; running without the window.\n";
    showWindow_ = false;
    return;
  }
  const std::string program = resultWindowProgram();
  if (program.empty()) {
    messages_ << "No result window: the window program movo_result_window is not installed "
                 "beside this program; running without the window.\n";
    showWindow_ = false;
    return;
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    messages_ << "No result window: " << std::strerror(errno) << "; running without the window.\n";
    showWindow_ = false;
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  std::string title = kResultWindowName;
  char* const argv[] = {const_cast<char*>(program.c_str()), title.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    messages_ << "No result window: " << program << " cannot be started (" << std::strerror(spawned)
              << "); running without the window.\n";
    showWindow_ = false;
    return;
  }
  // A window process that stops reading (its display hangs) must not stall the filter.
  const timeval timeout{2, 0};
  ::setsockopt(ends[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  windowSocket_ = ends[0];
  windowPid_ = pid;
}

void LocalizationEngine::sendToResultWindow() {
  if (windowSocket_ < 0 || display_.empty() || display_.type() != CV_8UC3) return;
  const std::uint32_t header[4] = {window::kFrameMagic, static_cast<std::uint32_t>(display_.rows),
                                   static_cast<std::uint32_t>(display_.cols),
                                   static_cast<std::uint32_t>(CV_8UC3)};
  const cv::Mat frame = display_.isContinuous() ? display_ : display_.clone();
  const struct Piece {
    const void* data;
    std::size_t size;
  } pieces[] = {{header, sizeof header}, {frame.data, frame.total() * frame.elemSize()}};
  for (const Piece& piece : pieces) {
    const auto* p = static_cast<const unsigned char*>(piece.data);
    std::size_t left = piece.size;
    while (left > 0) {
      const ssize_t sent = ::send(windowSocket_, p, left, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) {
        resultWindowLost(errno == EAGAIN || errno == EWOULDBLOCK
                             ? "it took no frame for 2 s"
                             : "it ended (its X display went away, or the window was closed)");
        return;
      }
      p += sent;
      left -= static_cast<std::size_t>(sent);
    }
  }
}

namespace {

// Waits up to `ms` for the process to end; its status text, or empty if it runs on.
std::string reapWithin(pid_t pid, int ms) {
  for (int waited = 0;; waited += 10) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
      if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
      return "ended";
    }
    if (done < 0) return "gone";
    if (waited >= ms) return std::string();
    ::usleep(10000);
  }
}

// Ends the window process: its input is closed already; it gets `ms` to close.
void stopWindowProcess(pid_t pid, int ms) {
  if (pid <= 0) return;
  if (!reapWithin(pid, ms).empty()) return;
  ::kill(pid, SIGKILL);
  reapWithin(pid, 1000);
}

}  // namespace

void LocalizationEngine::resultWindowLost(const char* why) {
  ::close(windowSocket_);
  windowSocket_ = -1;
  const std::string ended = reapWithin(windowPid_, 200);
  if (ended.empty()) stopWindowProcess(windowPid_, 0);
  windowPid_ = -1;
  messages_ << "The result window is gone: " << why
            << (ended.empty() ? std::string() : " (window process " + ended + ")")
            << "; the localizer runs on without the window.\n";
}

void LocalizationEngine::destroyResultWindow() {
  if (windowSocket_ < 0) return;
  ::close(windowSocket_);  // the end of its input closes the window
  windowSocket_ = -1;
  stopWindowProcess(windowPid_, 2000);
  windowPid_ = -1;
}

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
    const cv::Mat depth = makeStereoDepthImage(stereo, messages_);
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
  if (showWindow_) sendToResultWindow();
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

}  // namespace movo::engine
