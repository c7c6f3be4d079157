/*
 * Runs Chromium as a child process and exchanges JSON commands and replies with it over two pipes.
 * start() forks the browser into its own process group, waits for its page and keeps that page's
 * session id. navigate(), evaluate() and screenshotPng() then each send one command through
 * call(), which picks out the reply by its id, while readMessage() cuts the byte stream into
 * messages. stop() undoes whatever start() got done, and runs before each start and at
 * destruction. error_ keeps the text of the last recorded failure. Nothing here locks, so an
 * object must not be used from two threads at once.
 */
#include "tools/view/headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace movo::view {

namespace {

using Clock = std::chrono::steady_clock;
// Limit for the reply to one command. It also covers each single evaluation inside waitUntil(),
// whatever timeout the caller gave there.
constexpr auto kCallTimeout = std::chrono::seconds(20);

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// For "/usr/bin:/bin" the first ':' is at 8, so "/usr/bin/" + name is tried, then start is 9. No
// further ':' is found, so end becomes the size 13, and start = 14 ends the loop. Empty entries
// are skipped.
std::string inPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string dirs = path;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && executable(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

// A pipe may take only part of the bytes, so the rest is written in further rounds. A browser that
// is gone shows as a failed write rather than a fatal signal, because start() ignores SIGPIPE.
bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

HeadlessBrowser::~HeadlessBrowser() { stop(); }

std::string HeadlessBrowser::findChromium() {
  // A set MOVO_CHROMIUM is final: when it names no executable the result is "", without a search
  // in PATH. An empty value counts as not set.
  if (const char* own = std::getenv("MOVO_CHROMIUM"); own != nullptr && *own != '\0') {
    return executable(own) ? std::string(own) : std::string();
  }
  for (const char* name : {"chromium", "chromium-browser"}) {
    std::string found = inPath(name);
    if (!found.empty()) return found;
  }
  return "";
}

bool HeadlessBrowser::start(int width, int height) {
  stop();
  const std::string program = findChromium();
  if (program.empty()) {
    error_ = "no chromium in PATH (Debian package chromium)";
    return false;
  }
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char dirTemplate[] = "/tmp/movo-browser-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) {
    error_ = "cannot make a profile folder";
    return false;
  }
  // Stored at once, so that stop() removes the folder even when a later step of start() fails.
  profileDir_ = dirTemplate;
  int commands[2], replies[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
    error_ = "cannot make the DevTools pipes";
    return false;
  }
  std::vector<std::string> args = {
      program,
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--mute-audio",
      "--hide-scrollbars",
      "--user-data-dir=" + profileDir_,
      "--remote-debugging-pipe",
      "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
  // Chromium's sandbox does not run as root; as any other user it stays on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  // Gives the browser a page to open, which the search for a page target below depends on.
  args.push_back("about:blank");
  const std::string logPath = profileDir_ + "/browser.log";
  // Taken before the fork, for the child's check that its parent still lives. The death signal is
  // not sent for a parent that died before prctl asked for it.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    error_ = "fork failed";
    return false;
  }
  // Parent and child both call setpgid, so the group exists whichever of them runs first. stop()
  // signals -pid_ and so reaches the browser's helpers in that group too.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // The browser reads commands on 3 and writes replies on 4.
    const int in = ::dup(commands[0]);
    // Both ends are copied before either dup2: a pipe end may itself be descriptor 3 or 4, and
    // dup2 would close it before it was copied. The copies also lack the close-on-exec flag.
    const int out = ::dup(replies[1]);
    ::dup2(in, 3);
    ::dup2(out, 4);
    // The browser's own output goes to a file in the profile folder, which keeps it out of the
    // caller's standard output. The file goes away with the folder in stop().
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    // Drops the pipe copies, the log's first descriptor and whatever else was inherited, leaving 0
    // to 4 for the browser.
    for (int fd = 5; fd < 1024; ++fd) ::close(fd);
    std::vector<char*> argv;
    // The pointers lead into args, which must stay unchanged until execv has run.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(commands[0]);
  ::close(replies[1]);
  toBrowser_ = commands[1];
  fromBrowser_ = replies[0];
  ::signal(SIGPIPE, SIG_IGN);

  // The first page target, attached in flat mode: page commands carry its session id.
  std::optional<nlohmann::json> targets;
  // Only a reply without a page is retried, every 100 ms; a failed call ends start() at once. A
  // call begun just before the 30 s are over may still take its own 20 s.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  std::string targetId;
  while (Clock::now() < deadline && targetId.empty()) {
    targets = call("Target.getTargets", nlohmann::json::object(), false, kCallTimeout);
    if (!targets) return false;
    for (const auto& t : (*targets)["targetInfos"]) {
      // The loop does not stop at a match, so the last page listed wins.
      if (t.value("type", "") == "page") targetId = t.value("targetId", "");
    }
    if (targetId.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (targetId.empty()) {
    error_ = "the browser has no page";
    return false;
  }
  std::optional<nlohmann::json> attached = call(
      "Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, false, kCallTimeout);
  if (!attached) return false;
  // Must be set before the first call with onPage true, which puts it into the command.
  session_ = attached->value("sessionId", "");
  if (session_.empty()) {
    error_ = "no session on the page";
    return false;
  }
  return call("Emulation.setDeviceMetricsOverride",
              {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}},
              true, kCallTimeout)
      .has_value();
}

// Each part is guarded by its own member and resets it, so stop() may be called repeatedly, or
// after a start() that failed halfway.
void HeadlessBrowser::stop() {
  if (toBrowser_ >= 0) {
    ::close(toBrowser_);
    toBrowser_ = -1;
  }
  if (pid_ > 0) {
    ::kill(-pid_, SIGCONT);  // in case a test froze it
    ::kill(-pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    // 50 tries with 50 ms between them give the browser about 2.5 s to end by itself before
    // SIGKILL. waitpid also reaps it, so that no zombie remains.
    for (int i = 0; i < 50 && !ended; ++i) {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    // Helpers of the browser that outlived it.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }
  if (fromBrowser_ >= 0) {
    ::close(fromBrowser_);
    fromBrowser_ = -1;
  }
  if (!profileDir_.empty()) {
    std::error_code ignored;
    // The overload with an error_code reports a file that cannot be removed instead of throwing,
    // which matters because the destructor comes through here.
    std::filesystem::remove_all(profileDir_, ignored);
    profileDir_.clear();
  }
  // Bytes and session id of the old browser would mislead the next one. nextId_ simply counts on.
  pending_.clear();
  session_.clear();
}

bool HeadlessBrowser::readMessage(std::string& message, Clock::time_point deadline) {
  while (true) {
    // One read may bring several messages or part of one. With "A", NUL, "B" pending, this call
    // returns "A" and the next goes on with "B".
    const std::size_t end = pending_.find('\0');
    if (end != std::string::npos) {
      message = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The time left is worked out anew in each round, so a message arriving in many pieces gets no
    // more time than one arriving whole. A remainder below 1 ms counts as none.
    if (left.count() <= 0) {
      error_ = "the browser did not answer in time";
      return false;
    }
    pollfd p{fromBrowser_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(fromBrowser_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // 0 is end of file: no process holds the writing end any more.
    if (n <= 0) {
      error_ = "the browser closed its DevTools pipe";
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<nlohmann::json> HeadlessBrowser::call(const std::string& method,
                                                    const nlohmann::json& params, bool onPage,
                                                    std::chrono::milliseconds timeout) {
  if (toBrowser_ < 0) {
    error_ = "the browser is not running";
    return std::nullopt;
  }
  const int id = nextId_++;
  nlohmann::json command = {{"id", id}, {"method", method}, {"params", params}};
  if (onPage) command["sessionId"] = session_;
  // The NUL is built with a length, since the literal "\0" would append nothing.
  if (!writeAll(toBrowser_, command.dump() + std::string(1, '\0'))) {
    error_ = "cannot write to the browser";
    return std::nullopt;
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string text;
  while (readMessage(text, deadline)) {
    nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
    // Besides events, this passes over the late reply to an earlier call that had timed out,
    // because its id is smaller. Text that does not parse is discarded without an exception.
    if (reply.is_discarded() || !reply.contains("id") || reply["id"] != id) continue;  // events
    if (reply.contains("error")) {
      error_ = method + ": " + reply["error"].dump();
      return std::nullopt;
    }
    return reply.value("result", nlohmann::json::object());
  }
  return std::nullopt;
}

bool HeadlessBrowser::navigate(const std::string& url) {
  std::optional<nlohmann::json> r = call("Page.navigate", {{"url", url}}, true, kCallTimeout);
  if (!r) return false;
  // A page that cannot be loaded still gives a successful reply, with the reason in errorText, so
  // both have to be checked.
  if (r->contains("errorText")) {
    error_ = "navigation to " + url + ": " + (*r)["errorText"].get<std::string>();
    return false;
  }
  return true;
}

std::optional<nlohmann::json> HeadlessBrowser::evaluate(const std::string& expression) {
  std::optional<nlohmann::json> r =
      call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, true,
           kCallTimeout);
  if (!r) return std::nullopt;
  if (r->contains("exceptionDetails")) {
    error_ = "the page raised: " + (*r)["exceptionDetails"].dump();
    return std::nullopt;
  }
  // An expression with the value undefined brings no "value", and the result is then a JSON null.
  // That differs from nothing, which means failure.
  return (*r)["result"].value("value", nlohmann::json());
}

bool HeadlessBrowser::waitUntil(const std::string& expression, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    // "!!" turns a truthy value such as 5 or "x" into true, and the parentheses make it apply to
    // the whole of an expression like a || b.
    std::optional<nlohmann::json> v = evaluate("!!(" + expression + ")");
    if (v && v->is_boolean() && v->get<bool>()) return true;
    // An exception in the page does not end the wait, since the expression may refer to something
    // the page has yet to create. Only a browser that is not running does.
    if (!v && toBrowser_ < 0) return false;
    // Checked after the evaluation, so that even a timeout of 0 tries the expression once.
    if (Clock::now() >= deadline) {
      error_ = "not true in time: " + expression;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<std::string> HeadlessBrowser::screenshotPng() {
  std::optional<nlohmann::json> r =
      call("Page.captureScreenshot", {{"format", "png"}}, true, kCallTimeout);
  if (!r || !r->contains("data")) return std::nullopt;
  return decodeBase64((*r)["data"].get<std::string>());
}

// Collects 6 bits per digit and emits a byte whenever 8 are there. For "TQ==", T is 19 and Q is
// 16, so bits is 19 * 64 + 16 = 1232 with count 12; count drops to 4 and 1232 >> 4 = 77 is 'M'.
// The 4 bits left over are dropped.
std::optional<std::string> decodeBase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned bits = 0;
  int count = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const int v = value(text[i]);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  // After the first '=' nothing but '=' may follow. Line breaks are refused anywhere in the text.
  for (; i < text.size(); ++i) {
    if (text[i] != '=') return std::nullopt;
  }
  return out;
}

}  // namespace movo::view
