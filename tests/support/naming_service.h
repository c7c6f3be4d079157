// A private naming service for one test (Debian's omniNames on a free loopback port,
// with its data files in a fresh temporary directory). Components under test are
// pointed at it with corba.nameservers = address().
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace movo::test {

class NamingService {
 public:
  NamingService();
  ~NamingService();  // stops the service, removes its data directory

  // Starts omniNames and waits until its root context answers. Retries with another
  // port if the chosen one was taken meanwhile. False (see error()) if omniNames is
  // missing or does not come up within `timeout`.
  bool start(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  void stop();
  bool running();
  // True once the root context answers a request.
  bool answers() const;

  int port() const { return port_; }
  std::string address() const;   // "localhost:<port>"
  std::string corbaloc() const;  // "corbaloc::localhost:<port>/NameService"
  const std::string& dataDir() const { return data_dir_->path(); }
  const std::string& error() const { return error_; }
  // omniNames' own log output (for messages of a failing test).
  std::string log() const;

 private:
  std::unique_ptr<TempDir> data_dir_;
  ChildProcess process_;
  int port_ = 0;
  std::string error_;
};

}  // namespace movo::test
