/*
 * Runs omniNames as a child process on a free loopback port and decides when it is ready for use.
 * start() makes up to three attempts, each with a newly chosen port, and counts one as successful
 * only when the root context answers a CORBA request. The port, the child and the data directory
 * are shared by all methods, and the directory is reused between attempts.
 */
#include "tests/support/naming_service.h"

#include <omniORB4/CORBA.h>

#include <omniORB4/Naming.hh>

#include "tests/support/free_port.h"
#include "tests/support/naming_path.h"
#include "tests/support/wait_for.h"

namespace movo::test {

NamingService::NamingService() : data_dir_(std::make_unique<TempDir>("movo-names")) {}

// Stopping in the destructor body ends the child before data_dir_ is destroyed and its files are
// removed.
NamingService::~NamingService() { stop(); }

std::string NamingService::address() const { return "localhost:" + std::to_string(port_); }

std::string NamingService::corbaloc() const { return "corbaloc::" + address() + "/NameService"; }

bool NamingService::answers() const {
  if (port_ <= 0) return false;
  try {
    CosNaming::NamingContext_var root = rootContext(address());
    if (CORBA::is_nil(root)) return false;
    CosNaming::BindingList_var bindings;
    CosNaming::BindingIterator_var iterator;
    // A request for 0 bindings is a cheap round trip that proves the service replies. Entries left
    // over come as an iterator, a server-side object that has to be destroyed.
    root->list(0, bindings.out(), iterator.out());
    if (!CORBA::is_nil(iterator)) iterator->destroy();
    return true;
  } catch (const CORBA::Exception&) {
    return false;
  }
}

bool NamingService::start(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int attempt = 0; attempt < 3; ++attempt) {
    stop();
    port_ = findFreeTcpPort();
    const std::string port = std::to_string(port_);
    ChildOptions options;
    // Loopback only: the explicit end point replaces omniNames' default of all
    // interfaces.
    options.argv = {"omniNames", "-start",          port,           "-always",
                    "-datadir",  data_dir_->path(), "-ORBendPoint", "giop:tcp:127.0.0.1:" + port};
    options.stdout_path = data_dir_->file("omniNames.out");
    options.stderr_path = data_dir_->file("omniNames.err");
    if (!process_.start(options)) {
      error_ = process_.error();
      // No retry here: another port does not help a program that cannot be started.
      return false;
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Also ends when the child exits, so a lost race for the port leads to the next attempt
    // without using up the time-out.
    const bool up = waitFor([&] { return !process_.running() || isTcpPortOpen(port_); },
                            std::max(remaining, std::chrono::milliseconds(0)));
    // An open port alone could belong to another process, hence the check that our child still
    // runs.
    if (up && process_.running() &&
        waitFor([&] { return answers(); }, std::chrono::milliseconds(3000))) {
      error_.clear();
      return true;
    }
    error_ = "omniNames did not come up on port " + port + ": " + log();
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  stop();
  return false;
}

// port_ keeps its value, so address() still names the old end point afterwards.
void NamingService::stop() { process_.stop(std::chrono::milliseconds(2000)); }

bool NamingService::running() { return process_.running(); }

std::string NamingService::log() const {
  return readTextFile(data_dir_->file("omniNames.out")) +
         readTextFile(data_dir_->file("omniNames.err"));
}

}  // namespace movo::test
