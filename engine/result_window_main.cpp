// movo_result_window: the process that owns the localizer's result window. The engine
// starts it and sends it every drawn frame on its standard input; it shows the newest
// frame and keeps the window painted in between. The window toolkit ends its process
// when the X display goes away (an ssh -X connection that drops), so that happens here
// and not in the localizer, which then runs on without the window.
//
// Frame: four 32-bit words in the host's byte order (kFrameMagic, rows, columns, OpenCV
// type, which must be CV_8UC3), then rows * columns * 3 bytes, row after row. The end
// of the input closes the window and ends the program with status 0.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include "engine/result_window_protocol.h"

namespace {

// Reads exactly n bytes; false at the end of the input or on an error.
bool readAll(int fd, void* buffer, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* title = argc > 1 ? argv[1] : "Localization Result";
  cv::namedWindow(title, cv::WINDOW_AUTOSIZE);
  for (;;) {
    // Paint and handle window events while no frame is waiting.
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      cv::waitKey(1);
      continue;
    }
    std::uint32_t header[4];
    if (!readAll(STDIN_FILENO, header, sizeof header)) break;
    if (header[0] != movo::engine::window::kFrameMagic || header[1] == 0 || header[2] == 0 ||
        header[1] > movo::engine::window::kMaxSide || header[2] > movo::engine::window::kMaxSide ||
        header[3] != static_cast<std::uint32_t>(CV_8UC3)) {
      std::fprintf(stderr, "movo_result_window: malformed frame header; the window closes\n");
      return 2;
    }
    cv::Mat frame(static_cast<int>(header[1]), static_cast<int>(header[2]), CV_8UC3);
    if (!readAll(STDIN_FILENO, frame.data, frame.total() * frame.elemSize())) break;
    cv::imshow(title, frame);
    cv::waitKey(1);
  }
  cv::destroyAllWindows();
  return 0;
}
