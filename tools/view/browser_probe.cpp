// movo_browser_probe: opens a page in headless Chromium and runs the steps given, in
// order, for scripts and benchmarks:
//   movo_browser_probe URL [--size WxH] STEP...
//   --wait EXPR      until the page's expression is true (at most --timeout seconds)
//   --timeout S      for the following waits (default 30)
//   --hold S         keep the page open S seconds
//   --freeze S       stop the browser (SIGSTOP to its processes) for S seconds, then
//                    let it go on: a client that takes no data ("freeze start MS" and
//                    "freeze end MS" on the standard output, wall clock ms since 1970)
//   --eval EXPR      print the expression's value as JSON on a line of its own
//   --screenshot F   write the page as PNG to F
// Exit status 0 when every step succeeded, 1 when one failed (the message says which),
// 2 for a wrong command line, 77 when there is no Chromium.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "tools/view/headless_browser.h"

namespace {
long long wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

int main(int argc, char** argv) {
  using movo::view::HeadlessBrowser;
  if (argc < 2 || std::string(argv[1]) == "--help") {
    std::cerr << "usage: movo_browser_probe URL [--size WxH] [--wait EXPR] [--timeout S] "
                 "[--hold S] [--freeze S] [--eval EXPR] [--screenshot FILE]...\n";
    return 2;
  }
  const std::string url = argv[1];
  int first = 2, width = 1200, height = 800;
  if (argc > 3 && std::string(argv[2]) == "--size") {
    if (std::sscanf(argv[3], "%dx%d", &width, &height) != 2 || width < 100 || height < 100) {
      std::cerr << "--size needs WxH\n";
      return 2;
    }
    first = 4;
  }
  if (HeadlessBrowser::findChromium().empty()) {
    std::cerr << "no chromium (Debian package chromium)\n";
    return 77;
  }
  HeadlessBrowser browser;
  if (!browser.start(width, height) || !browser.navigate(url)) {
    std::cerr << "browser: " << browser.error() << "\n";
    return 1;
  }
  double timeoutS = 30.0;
  for (int i = first; i < argc; ++i) {
    const std::string step = argv[i];
    if (i + 1 >= argc) {
      std::cerr << step << " needs a value\n";
      return 2;
    }
    const std::string value = argv[++i];
    if (step == "--wait") {
      if (!browser.waitUntil(value,
                             std::chrono::milliseconds(static_cast<long>(timeoutS * 1000)))) {
        std::cerr << "browser: " << browser.error() << "\n";
        return 1;
      }
    } else if (step == "--timeout") {
      timeoutS = std::stod(value);
    } else if (step == "--hold") {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(value)));
    } else if (step == "--freeze") {
      std::cout << "freeze start " << wallMs() << std::endl;
      ::kill(-browser.pid(), SIGSTOP);
      std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(value)));
      ::kill(-browser.pid(), SIGCONT);
      std::cout << "freeze end " << wallMs() << std::endl;
    } else if (step == "--eval") {
      std::optional<nlohmann::json> v = browser.evaluate(value);
      if (!v) {
        std::cerr << "browser: " << browser.error() << "\n";
        return 1;
      }
      std::cout << v->dump() << std::endl;
    } else if (step == "--screenshot") {
      std::optional<std::string> png = browser.screenshotPng();
      std::ofstream out(value, std::ios::binary);
      if (!png || !(out << *png)) {
        std::cerr << "browser: no screenshot written to " << value << " " << browser.error()
                  << "\n";
        return 1;
      }
    } else {
      std::cerr << "unknown step " << step << "\n";
      return 2;
    }
  }
  return 0;
}
