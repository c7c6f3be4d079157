/*
 * Forks and executes programs with their output redirected to files, and tracks each one until its
 * exit status is collected. start() prepares paths, arguments and environment before the fork and
 * learns through a pipe whether the exec worked. From then on pid_ and exit_status_ hold the
 * state: running(), waitExit() and stop() rely on reap(), the one place that calls waitpid.
 * runProgram() wraps start, wait and output reading into a single call with a time limit.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace movo::test {

namespace {

// Full path of `program` from PATH (done in the parent: between fork and exec the
// child may only make async-signal-safe calls).
std::string resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t begin = 0;
  // The <= gives an empty last entry its turn: for "/bin:" the second pass has begin == 5 == size,
  // and the empty name becomes ".".
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(begin, end - begin);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    begin = end + 1;
  }
  // execve does no PATH search, so a bare name is taken relative to the child's working directory,
  // and start() reports the error if nothing is there.
  return program;
}

// Inherited entries that are replaced or unset are dropped first, since a lookup in a list with
// duplicates usually finds the older one. A name in both env and unset_env ends up set.
std::vector<std::string> buildEnvironment(const ChildOptions& options) {
  std::vector<std::string> result;
  auto overridden = [&](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('='));
    for (const auto& kv : options.env)
      if (kv.first == name) return true;
    for (const auto& u : options.unset_env)
      if (u == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    if (!overridden(entry)) result.push_back(entry);
  }
  for (const auto& kv : options.env) result.push_back(kv.first + "=" + kv.second);
  return result;
}

// The pointers refer to the characters inside `strings`, which must therefore outlive the result
// unchanged. execve needs the closing null pointer.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A child killed by SIGKILL (9) gives 137, the shell convention.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const ChildOptions& options) {
  if (pid_ > 0 && !exit_status_) {
    error_ = "already running";
    return false;
  }
  if (options.argv.empty()) {
    error_ = "empty argv";
    return false;
  }
  // State is reset only after the checks above, so a refused second start leaves the running
  // child's pid and capture paths intact.
  pid_ = -1;
  exit_status_.reset();
  error_.clear();
  argv_ = options.argv;
  if (options.stdout_path.empty() || options.stderr_path.empty()) {
    if (!capture_dir_) capture_dir_ = std::make_unique<TempDir>("movo-child");
  }
  stdout_path_ =
      options.stdout_path.empty() ? capture_dir_->file("stdout.txt") : options.stdout_path;
  stderr_path_ =
      options.stderr_path.empty() ? capture_dir_->file("stderr.txt") : options.stderr_path;

  std::vector<std::string> args = options.argv;
  args[0] = resolveProgram(args[0]);
  std::vector<std::string> env = buildEnvironment(options);
  std::vector<char*> argv_c = cStrings(args);
  std::vector<char*> env_c = cStrings(env);
  const std::string& out_path = stdout_path_;
  const std::string& err_path = stderr_path_;
  const char* work_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  const pid_t parent = ::getpid();

  // The child reports a failed exec through this pipe; a clean exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (pid == 0) {
    ::close(report[0]);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call; a changed parent pid
    // shows that it died before.
    if (::getppid() != parent) ::_exit(127);  // parent already gone
    // Restore default signal handling the test runner may have changed.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // The signal mask survives exec, so a SIGTERM blocked in the test would stay blocked in the
    // program and stop() would have to wait for SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int step_errno = 0;
    const int null_in = ::open("/dev/null", O_RDONLY);
    // Opened before the chdir below, so relative capture paths mean the same file here as when the
    // parent reads them back.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null_in < 0 || out < 0 || err < 0) step_errno = errno;
    if (!step_errno && (::dup2(null_in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0))
      step_errno = errno;
    if (!step_errno && work_dir && ::chdir(work_dir) != 0) step_errno = errno;
    if (!step_errno) {
      ::execve(argv_c[0], argv_c.data(), env_c.data());
      step_errno = errno;
    }
    ssize_t ignored = ::write(report[1], &step_errno, sizeof(step_errno));
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  // Set the group from the parent as well so signal() works even if the child has
  // not run yet.
  ::setpgid(pid, pid);
  int child_errno = 0;
  ssize_t n;
  // Blocks until the exec has happened or failed: 0 bytes mean that exec closed the last write
  // end, a whole int is the child's errno. The parent has to close its own write end first, or the
  // end of file would never come.
  do {
    n = ::read(report[0], &child_errno, sizeof(child_errno));
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  pid_ = pid;
  if (n == static_cast<ssize_t>(sizeof(child_errno))) {
    // Collects the child that exited with 127, so no zombie remains and the object can be started
    // again.
    reap(true);
    error_ = "cannot run " + args[0] + ": " + std::strerror(child_errno);
    return false;
  }
  return true;
}

bool ChildProcess::start(const std::vector<std::string>& argv) {
  ChildOptions options;
  options.argv = argv;
  return start(options);
}

// True when there is nothing left to wait for, including a child never started. Without `block`,
// waitpid returns 0 for a live child and the result is false.
bool ChildProcess::reap(bool block) {
  if (pid_ <= 0 || exit_status_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    exit_status_ = decodeStatus(status);
    return true;
  }
  if (r < 0) {  // not our child any more (reaped elsewhere)
    exit_status_ = -1;
    return true;
  }
  return false;
}

bool ChildProcess::running() { return pid_ > 0 && !reap(false); }

// Checks before looking at the clock, so a zero timeout still notices a child that has ended.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

// Once the child is reaped its pid may belong to another process, so nothing is sent then. The
// negative pid addresses the whole group.
void ChildProcess::signal(int signal_number) {
  if (pid_ <= 0 || exit_status_) return;
  if (::kill(-pid_, signal_number) != 0) ::kill(pid_, signal_number);
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return std::nullopt;
  if (!exit_status_) {
    signal(SIGTERM);
    if (!waitExit(grace)) {
      signal(SIGKILL);
      reap(true);
    }
  }
  return exit_status_;
}

std::string ChildProcess::stdoutText() const { return readTextFile(stdout_path_); }
std::string ChildProcess::stderrText() const { return readTextFile(stderr_path_); }

std::string ChildProcess::commandLine() const {
  std::string line;
  for (const auto& a : argv_) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

RunResult runProgram(const ChildOptions& options, std::chrono::milliseconds timeout) {
  RunResult result;
  ChildProcess child;
  if (!child.start(options)) {
    result.err = child.error();
    return result;
  }
  if (auto status = child.waitExit(timeout)) {
    result.exit_status = *status;
  } else {
    // exit_status stays -1 here whatever stop() returns; the output written so far is still read
    // below.
    result.timed_out = true;
    child.stop(std::chrono::milliseconds(500));
  }
  result.out = child.stdoutText();
  result.err = child.stderrText();
  return result;
}

RunResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ChildOptions options;
  options.argv = argv;
  return runProgram(options, timeout);
}

}  // namespace movo::test
