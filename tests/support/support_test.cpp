// Checks of the system-test helpers themselves: a helper that silently fails would
// make every system test built on it meaningless.
#include <gtest/gtest.h>
#include <signal.h>

#include <omniORB4/Naming.hh>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "DataPort.hh"

#include "tests/support/child_process.h"
#include "tests/support/client_orb.h"
#include "tests/support/free_port.h"
#include "tests/support/naming_path.h"
#include "tests/support/naming_service.h"
#include "tests/support/servant_poa.h"
#include "tests/support/wait_for.h"

using namespace movo::test;
using namespace std::chrono_literals;

TEST(ChildProcess, CapturesOutputExitCodeEnvironmentAndWorkingDirectory) {
  TempDir dir;
  ChildOptions options;
  // The shell expands the variable, so 42 in the output proves that env reached the child.
  options.argv = {"sh", "-c", "echo out:$MOVO_TEST_VALUE; pwd; echo err >&2; exit 3"};
  options.env = {{"MOVO_TEST_VALUE", "42"}};
  options.working_dir = dir.path();
  RunResult result = runProgram(options, 5000ms);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.out, "out:42\n" + dir.path() + "\n");
  EXPECT_EQ(result.err, "err\n");
}

// The failure has to surface from start() itself, not as an exit status; the check depends on the
// words "cannot run" in error().
TEST(ChildProcess, ReportsProgramsThatCannotRun) {
  ChildProcess child;
  EXPECT_FALSE(child.start(std::vector<std::string>{"/nonexistent/movo-program"}));
  EXPECT_NE(child.error().find("cannot run"), std::string::npos);
}

TEST(ChildProcess, StopsChildrenOnDestructionAndOnTimeOut) {
  // Kept outside the block because the child object is gone when the pid is probed. Signal 0
  // delivers nothing but still finds an unreaped zombie, so a failing probe shows the child was
  // reaped, not merely killed.
  pid_t pid = -1;
  {
    ChildProcess child;
    ASSERT_TRUE(child.start(std::vector<std::string>{"sleep", "30"}));
    pid = child.pid();
    EXPECT_TRUE(child.running());
  }
  // Reaped by the destructor: the pid no longer names our child.
  EXPECT_NE(::kill(pid, 0), 0);

  RunResult result = runProgram({"sleep", "30"}, 200ms);
  EXPECT_TRUE(result.timed_out);
}

TEST(NamingPath, ParsesAddressAndNameComponents) {
  // Only the last dot separates id from kind: vm.example.host_cxt gives vm.example and host_cxt.
  auto path = parseNamingPath("localhost:2809/vm.example.host_cxt/Localization0.rtc");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->address, "localhost:2809");
  ASSERT_EQ(path->name.length(), 2u);
  EXPECT_STREQ(path->name[0].id, "vm.example");
  EXPECT_STREQ(path->name[0].kind, "host_cxt");
  EXPECT_STREQ(path->name[1].id, "Localization0");
  EXPECT_STREQ(path->name[1].kind, "rtc");

  // The leading slash is skipped, a missing port becomes 2809, and the escaped dot stays in the
  // id, which leaves the kind empty.
  auto default_port = parseNamingPath("/myhost/a\\.b");
  ASSERT_TRUE(default_port);
  EXPECT_EQ(default_port->address, "myhost:2809");
  ASSERT_EQ(default_port->name.length(), 1u);
  EXPECT_STREQ(default_port->name[0].id, "a.b");
  EXPECT_STREQ(default_port->name[0].kind, "");
  EXPECT_FALSE(parseNamingPath("///"));
}

TEST(NamingService, StartsAnswersAndResolvesBindings) {
  NamingService names;
  ASSERT_TRUE(names.start()) << names.error();
  EXPECT_TRUE(names.answers());

  // Bind a context the way components do and find it again by path.
  CosNaming::NamingContext_var root = rootContext(names.address());
  ASSERT_FALSE(CORBA::is_nil(root));
  CosNaming::Name name;
  // The length has to be set before indexing; the name then owns and frees the string_dup copies.
  name.length(1);
  name[0].id = CORBA::string_dup(hostName().c_str());
  name[0].kind = CORBA::string_dup("host_cxt");
  CosNaming::NamingContext_var host = root->bind_new_context(name);
  CORBA::Object_var found = resolveNamingPath(names.address() + "/" + hostName() + ".host_cxt");
  EXPECT_FALSE(CORBA::is_nil(found));
  // The host context exists by now, so nil here comes from the missing last name.
  CORBA::Object_var missing = resolveNamingPath(componentPath(names.port(), "Nobody0"));
  EXPECT_TRUE(CORBA::is_nil(missing));

  names.stop();
  EXPECT_FALSE(names.answers());
  EXPECT_TRUE(waitFor([&] { return !isTcpPortOpen(names.port()); }, 2000ms));
}

namespace {

// A receiver whose put() holds the call until released.
class HeldReceiver : public POA_OpenRTM::InPortCdr {
 public:
  // Waiting gives up mutex_, which lets waitEntered() and release() get in. Both kinds of waiter
  // share changed_, hence notify_all and the predicates.
  OpenRTM::PortStatus put(const OpenRTM::CdrData&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return OpenRTM::PORT_OK;
  }
  void waitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are guarded by mutex_ and never reset, so a wait that starts after the event
  // returns at once.
  bool entered_ = false;
  bool released_ = false;
};

}  // namespace

// Deleting a servant right after deactivate_object is unsafe while a call runs on it;
// taking its POA down must return only once that call is over.
TEST(ServantPoa, TakingItDownWaitsForTheCallInProgress) {
  CORBA::Object_var object = clientOrb()->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(object);
  PortableServer::POAManager_var manager = root->the_POAManager();
  // Requests are held until the manager is active; the child POA shares it.
  manager->activate();

  // Declared before poa so that, with destruction in reverse order, the POA goes down first.
  HeldReceiver servant;
  ServantPoa poa(root);
  PortableServer::ObjectId_var id = poa.get()->activate_object(&servant);
  CORBA::Object_var ref_object = poa.get()->id_to_reference(id.in());
  OpenRTM::InPortCdr_var ref = OpenRTM::InPortCdr::_narrow(ref_object);

  std::atomic<bool> call_done{false};
  std::thread caller([&] {
    ref->put(OpenRTM::CdrData());
    call_done = true;
  });
  // Without this the POA could be gone before the call reaches the servant, and there would be
  // nothing to wait for.
  servant.waitEntered();
  std::atomic<bool> down{false};
  std::thread taker([&] {
    poa.destroy();
    down = true;
  });
  // Gives taker time to return too early. The check after it is non-fatal because leaving the test
  // here would destroy joinable threads, which terminates the process.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(down) << "the POA went down with a call still running";
  servant.release();
  taker.join();
  caller.join();
  EXPECT_TRUE(call_done);
  EXPECT_TRUE(down);
}
