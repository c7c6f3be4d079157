// rtsys failures: every one ends with a non-zero status and exactly one line on
// stderr, whether the naming service is missing, the path is wrong, the object is no
// component, the component is dead, or it never answers (call time-out).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <omniORB4/Naming.hh>

#include "tests/support/child_process.h"
#include "tests/support/client_orb.h"
#include "tests/support/free_port.h"
#include "tests/support/naming_path.h"
#include "tests/support/naming_service.h"

using namespace movo::test;
using namespace std::chrono_literals;

namespace {

// Runs the rtsys program as a child process against a real naming service holding deliberately
// broken entries, and judges it by exit status and output. SetUp() starts the service and binds
// three names below one host context: a naming context, a reference to a port without a listener,
// and a reference to SilentServer, which takes connections but stays mute. The tests turn these
// names into paths with path() and pass them on the command line. The 20 s limit here is far above
// the 0.5 s call time-out given with -t, so reaching it means that rtsys itself hung.
RunResult rtsys(std::vector<std::string> args) {
  args.insert(args.begin(), RTSYS_PROGRAM);
  return runProgram(args, 20000ms);
}

// Counts line ends, not pieces of text: a message without its final newline gives 0 and fails the
// check for exactly one line.
size_t lineCount(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

// Accepts TCP connections (the kernel does, through the backlog) but never reads or
// answers: a peer that hangs.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname() then writes
    // the chosen port back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Passed by address to getsockname(), which reads it as the buffer size and overwrites it with
    // the size used.
    socklen_t length = sizeof(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class RtsysErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp() makes the test framework skip the test body, so no case runs
    // without a naming service.
    ASSERT_TRUE(names_.start()) << names_.error();
    CosNaming::NamingContext_var root = rootContext(names_.address());
    ASSERT_FALSE(CORBA::is_nil(root));
    CosNaming::Name host;
    host.length(1);
    host[0].id = CORBA::string_dup(hostName().c_str());
    host[0].kind = CORBA::string_dup("host_cxt");
    // The host context must exist before the entries, as they are bound relative to it. Each test
    // has its own naming service, so the name cannot be taken yet.
    CosNaming::NamingContext_var host_context = root->bind_new_context(host);
    // A binding that is no component: a naming context under an .rtc name.
    CosNaming::NamingContext_var other = root->new_context();
    // Bound with bind() and not bind_context(), so the naming service lists it as an object and
    // not as a sub-context.
    host_context->bind(entry("Fake0"), other);
    // A component whose process is gone: nothing listens at its address.
    CORBA::Object_var dead = clientOrb()->string_to_object(
        ("corbaloc::127.0.0.1:" + std::to_string(findFreeTcpPort()) + "/Dead0").c_str());
    // Making a reference from a corbaloc text does not contact the address, so a dead one can be
    // bound like any other.
    host_context->bind(entry("Dead0"), dead);
    CORBA::Object_var silent = clientOrb()->string_to_object(
        ("corbaloc::127.0.0.1:" + std::to_string(silent_.port()) + "/Silent0").c_str());
    host_context->bind(entry("Silent0"), silent);
  }

  static CosNaming::Name entry(const std::string& instance) {
    CosNaming::Name name;
    name.length(1);
    name[0].id = CORBA::string_dup(instance.c_str());
    name[0].kind = CORBA::string_dup("rtc");
    return name;
  }

  std::string path(const std::string& instance) const {
    return componentPath(names_.port(), instance);
  }

  // Constructed with the fixture, so its port is already known when SetUp() builds the Silent0
  // reference.
  SilentServer silent_;
  NamingService names_;
};

}  // namespace

TEST_F(RtsysErrors, FailuresGiveOneLineAndNonZeroStatus) {
  const std::string unused = "localhost:" + std::to_string(findFreeTcpPort());
  const std::string hanging = "localhost:" + std::to_string(silent_.port());
  // Status 1 stands for a command that failed, 2 for a command line that was refused; message is a
  // part of the expected line, not all of it.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // Some rows also fix the order of checks. Connecting Dead0 without a port must say "no port
  // given" and not "component not reachable", and "-e x" must give status 2 although Dead0 would
  // fail with 1, so arguments are judged before any component is called.
  const Case cases[] = {
      {{"ls", unused}, 1, "cannot reach the naming service at "},
      {{"cat", unused + "/x.host_cxt/Y0.rtc"}, 1, "cannot reach the naming service"},
      {{"cat", path("Nobody0")}, 1, "no such object"},
      {{"cat", path("Fake0")}, 1, "not a component"},
      {{"cat", path("Dead0")}, 1, "component not reachable"},
      {{"activate", path("Dead0")}, 1, "component not reachable"},
      {{"conf", path("Nobody0"), "set", "a", "1"}, 1, "no such object"},
      {{"exit", path("Fake0")}, 1, "not a component"},
      {{"connect", path("Dead0"), path("Fake0") + ":in"}, 1, "no port given"},
      {{"disconnect", path("Dead0") + ":out", "some-id"}, 1, "component not reachable"},
      {{"cat", "localhost:abc/x.rtc"}, 1, "bad path"},
      {{"-t", "0.5", "cat", path("Silent0")}, 1, "time-out"},
      {{"-t", "0.5", "ls", hanging}, 1, "time-out"},
      {{"cat"}, 2, "wrong number of arguments"},
      {{"cat", "-q", path("Dead0")}, 2, "unknown option -q"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"-t", "0", "ls"}, 2, "-t needs"},
      {{"activate", path("Dead0"), "-e", "x"}, 2, "bad execution context index"},
  };
  for (const auto& c : cases) {
    std::string line;
    // The command line is rebuilt as text to tell which row failed; the checks below are
    // non-fatal, so the remaining rows still run.
    for (const auto& a : c.args) line += a + " ";
    RunResult result = rtsys(c.args);
    EXPECT_FALSE(result.timed_out) << line;
    EXPECT_EQ(result.exit_status, c.status) << line << "\n" << result.err;
    EXPECT_EQ(lineCount(result.err), 1u) << line << "\n" << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << line << "\n" << result.err;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(result.err.rfind("rtsys", 0), 0u) << line << "\n" << result.err;
  }
}

TEST_F(RtsysErrors, ListingShowsBrokenEntriesWithoutFailing) {
  // The short time-out bounds the wait for Silent0, which would otherwise hold up the listing.
  RunResult result = rtsys({"-t", "0.5", "ls", names_.address()});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.out.find(hostName() + ".host_cxt/"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("*Dead0.rtc"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("*Silent0.rtc"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Fake0.rtc  (not a component)"), std::string::npos) << result.out;
}

// Needs no fixture: help has to work without a naming service.
TEST(RtsysUsage, HelpGoesToStdoutWithStatusZero) {
  RunResult result = runProgram({RTSYS_PROGRAM, "-h"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out.rfind("Usage: rtsys", 0), 0u);
  EXPECT_TRUE(result.err.empty());
}
