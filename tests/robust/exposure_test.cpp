// Where the programs listen. Every component program listens on the loopback
// interface only unless the user opens it with the one setting corba.endpoints, and
// says where it listens on its error stream. Settings from the configuration file are
// not echoed (a value a user puts there never shows up in the output).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/naming_path.h"
#include "tests/support/naming_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// Socket inodes the process holds open.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  // Each entry under /proc/PID/fd is a symbolic link whose text names what the descriptor refers
  // to. If the folder can't be opened the set stays empty, and the caller then finds no listening
  // address.
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fd_dir.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      char target[256];
      const std::string link = fd_dir + "/" + e->d_name;
      // readlink writes no terminating zero, so the string below is built from the returned
      // length.
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      // "." and ".." are no links and give -1 here, as does a descriptor closed since readdir
      // listed it.
      if (n <= 0) continue;
      const std::string t(target, static_cast<std::size_t>(n));
      // Drops the 8 characters of the prefix and the closing bracket: "socket:[12345]" has 14
      // characters, so substr(8, 5) gives "12345".
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(dir);
  }
  return inodes;
}

// Local addresses ("127.0.0.1:port", "0.0.0.0:port", "v6:...") of the process's
// listening TCP sockets.
std::vector<std::string> listeningAddresses(pid_t pid) {
  // The tables below list the sockets of the whole network namespace, not of one process; the
  // inode ties a row to this process.
  const std::set<std::string> inodes = socketInodes(pid);
  std::vector<std::string> addresses;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The fields are split at white space. The queue pair and the timer pair are each joined by
      // a colon and so count as one field, which makes the inode the tenth.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A" || !inodes.count(inode)) continue;  // 0A: LISTEN
      const std::string::size_type colon = local.find(':');
      const std::string host = local.substr(0, colon);
      // The port is in hexadecimal, in normal digit order: "1F90" is 8080.
      const int port = std::stoi(local.substr(colon + 1), nullptr, 16);
      if (host.size() == 8) {
        // The lowest byte is the first part of the address: "0100007F" gives 127, 0, 0, 1.
        const unsigned long a = std::stoul(host, nullptr, 16);  // little-endian word
        addresses.push_back(std::to_string(a & 0xff) + "." + std::to_string((a >> 8) & 0xff) + "." +
                            std::to_string((a >> 16) & 0xff) + "." + std::to_string(a >> 24) + ":" +
                            std::to_string(port));
      } else {
        // An IPv6 address is printed as four 32-bit words, each in host byte order, so the final 1
        // of ::1 shows as "01000000" on a little-endian machine.
        const bool loopback = host == "00000000000000000000000001000000";
        const bool any = host == std::string(32, '0');
        addresses.push_back(std::string(loopback ? "[::1]"
                                        : any    ? "[::]"
                                                 : "v6:" + host) +
                            ":" + std::to_string(port));
      }
    }
  }
  return addresses;
}

// Works on the text made by listeningAddresses. All of 127.x.x.x counts as loopback; an address in
// the "v6:" form does not.
bool isLoopback(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address.rfind("[::1]", 0) == 0;
}

struct Program {
  const char* name;
  const char* path;
  const char* instance;
};

// Runs once for each entry of kPrograms.
class ExposureTest : public testing::TestWithParam<Program> {};

TEST_P(ExposureTest, LoopbackOnlyByDefaultAndOpenedByOneSetting) {
  const Program program = GetParam();
  movo::test::NamingService naming;
  ASSERT_TRUE(naming.start()) << naming.error();
  movo::test::TempDir dir("robust_exposure");
  // A configuration file with a value that must not be echoed.
  {
    std::ofstream conf(dir.file("rtc.conf"));
    conf << "corba.nameservers: " << naming.address() << "\n"
         << "example.credential: do-not-print-7f3a9\n";
  }
  // Each pass starts a fresh process with the same configuration file, so the endpoint option is
  // the only difference between the two.
  for (const bool opened : {false, true}) {
    SCOPED_TRACE(opened ? "corba.endpoints: all" : "default");
    movo::test::ChildOptions options;
    options.argv = {program.path, "-f", dir.file("rtc.conf")};
    if (opened) {
      options.argv.push_back("-o");
      options.argv.push_back("corba.endpoints:all");
    }
    options.working_dir = dir.path();
    movo::test::ChildProcess child;
    ASSERT_TRUE(child.start(options)) << child.error();
    // The sockets are read only after the component resolves by name; read earlier, the list could
    // still be empty or incomplete.
    const std::string path = movo::test::componentPath(naming.port(), program.instance);
    ASSERT_TRUE(movo::test::waitFor(
        [&] {
          RTC::RTObject_var rtc = movo::test::resolveComponent(path);
          return !CORBA::is_nil(rtc.in());
        },
        15s, 50ms))
        << child.stderrText();
    const std::vector<std::string> addresses = listeningAddresses(child.pid());
    // Without this check an empty list would pass the loop below unnoticed.
    ASSERT_FALSE(addresses.empty());
    std::string list;
    for (const std::string& a : addresses) list += a + " ";
    for (const std::string& a : addresses) {
      // When opened, no listening address may be a loopback one; a single leftover fails the test.
      if (opened)
        EXPECT_FALSE(isLoopback(a)) << "still loopback only: " << list;
      else
        EXPECT_TRUE(isLoopback(a)) << "listens beyond loopback: " << list;
    }
    const std::string err = child.stderrText();
    EXPECT_NE(err.find("listening on"), std::string::npos) << err;
    // The port it says is one it listens on.
    const std::string port = addresses.front().substr(addresses.front().rfind(':') + 1);
    EXPECT_NE(err.find(":" + port), std::string::npos) << "says " << err << " listens " << list;
    // Both output streams are searched, in the default and in the opened run.
    EXPECT_EQ((err + child.stdoutText()).find("do-not-print-7f3a9"), std::string::npos);
    std::cout << program.name << (opened ? " (corba.endpoints: all)" : " (default)")
              << " listens on " << list << "\n";
    // The next pass waits for the same instance name in the same naming service, so this process
    // has to end first or the name could resolve to it.
    child.stop();
  }
}

// The last two programs are tested only when the build defines their paths.
const Program kPrograms[] = {
    {"GridHostComp", GRID_HOST_COMP, "GridHost0"},
    {"PoseFinderComp", POSE_FINDER_COMP, "Localization0"},
    {"SimRobotComp", SIM_ROBOT_COMP, "SimRobot0"},
#ifdef LOG_PLAYER_COMP
    {"LogPlayerComp", LOG_PLAYER_COMP, "LogPlayer0"},
#endif
#ifdef POSE_RECORDER_COMP
    {"PoseRecorderComp", POSE_RECORDER_COMP, "PoseRecorder0"},
#endif
};

INSTANTIATE_TEST_SUITE_P(Programs, ExposureTest, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program>& info) {
                           // googletest needs unique test names of letters, digits and
                           // underscores, so a new entry's name must keep to that.
                           return std::string(info.param.name);
                         });

}  // namespace
