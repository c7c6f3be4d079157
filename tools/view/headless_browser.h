// A headless Chromium driven over its DevTools pipe (--remote-debugging-pipe: commands
// on the browser's descriptor 3, replies on 4, each a JSON text ended by a NUL byte).
// Used by the page's tests and benchmarks to load a page, read what the page exposes
// and take screenshots, as a user's browser would show them.
//
// Chromium runs with a fresh profile folder (removed afterwards), no first-run, sync,
// component updates or background networking, without QUIC and GPU, and without its
// sandbox only when the process runs as root (the sandbox refuses root).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace movo::view {

class HeadlessBrowser {
 public:
  HeadlessBrowser() = default;
  ~HeadlessBrowser();  // stop()
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // The browser program: MOVO_CHROMIUM if set, else chromium or chromium-browser found
  // in PATH; "" when there is none.
  static std::string findChromium();

  // Starts the browser with a viewport of width x height CSS pixels (one device pixel
  // each) and attaches to its page. False (and error() says why) when it cannot.
  bool start(int width = 1200, int height = 800);
  void stop();
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

  // Loads url in the page (returns once the navigation was accepted).
  bool navigate(const std::string& url);
  // The value of a JavaScript expression (by value: numbers, strings, plain objects);
  // nothing on an exception in the page or a failed call (error() says which).
  std::optional<nlohmann::json> evaluate(const std::string& expression);
  // Polls the expression until it is true; false when it is not within timeout.
  bool waitUntil(const std::string& expression, std::chrono::milliseconds timeout);
  // The page as PNG bytes.
  std::optional<std::string> screenshotPng();

 private:
  std::optional<nlohmann::json> call(const std::string& method, const nlohmann::json& params,
                                     bool onPage, std::chrono::milliseconds timeout);
  bool readMessage(std::string& message, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  std::string pending_;  // bytes read after the last complete message
  int nextId_ = 1;
  std::string session_;
  std::string profileDir_;
  std::string error_;
};

// Standard base64 (the screenshots' encoding) to bytes; nothing for a malformed text.
std::optional<std::string> decodeBase64(const std::string& text);

}  // namespace movo::view
