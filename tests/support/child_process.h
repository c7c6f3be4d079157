// Child programs for system tests: started with their own argv, environment and
// working directory, stdout/stderr captured to files, and killed when the owning
// object goes away (a failing test cannot leave them behind). Children also get
// SIGKILL when the test process itself dies (strictly: when the thread that started
// them ends, so start children from the test's own thread, not from a short-lived
// helper thread), and each runs in its own process group so helper processes it
// starts are stopped with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace movo::test {

class TempDir;

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH unless it has a '/'
  // Added to (or replacing entries of) the test's own environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset_env;  // names removed from the environment
  std::string working_dir;             // "" = the test's working directory
  // Capture files; "" = a file in a private temporary directory of the child object.
  std::string stdout_path;
  std::string stderr_path;
};

class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();  // stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program. False (and error() says why) if it could not be executed.
  bool start(const ChildOptions& options);
  bool start(const std::vector<std::string>& argv);  // defaults for everything else

  pid_t pid() const { return pid_; }
  bool running();  // false once it has exited (it is reaped then)
  // Exit status once it has ended: the exit code, or 128 + signal number.
  std::optional<int> exitStatus() const { return exit_status_; }
  // Waits up to `timeout` for the program to end on its own.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  // Sends `signal` to the child's process group (SIGTERM, SIGINT, SIGKILL...).
  void signal(int signal_number);
  // SIGTERM, then SIGKILL if it has not ended after `grace`; returns the exit status.
  // Does nothing for a child that was never started or has already ended.
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

  std::string stdoutText() const;
  std::string stderrText() const;
  const std::string& stdoutPath() const { return stdout_path_; }
  const std::string& stderrPath() const { return stderr_path_; }
  const std::string& error() const { return error_; }
  // "argv0 arg1 ..." for messages.
  std::string commandLine() const;

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::vector<std::string> argv_;
  std::string stdout_path_;
  std::string stderr_path_;
  std::string error_;
  std::unique_ptr<TempDir> capture_dir_;
};

// Result of a program run to completion.
struct RunResult {
  int exit_status = -1;  // -1: did not start or timed out (then it was killed)
  bool timed_out = false;
  std::string out;  // stdout
  std::string err;  // stderr
};

// Runs a program to completion (killed after `timeout`).
RunResult runProgram(const ChildOptions& options,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
RunResult runProgram(const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

}  // namespace movo::test
