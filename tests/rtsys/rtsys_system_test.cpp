// rtsys driving the example components in their own processes, with a private
// naming service: listing and inspection, connections that make data flow, a
// configuration change reaching the component, state changes including the error
// state, the exit command, and a killed peer.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/naming_path.h"
#include "tests/support/naming_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

using namespace movo::test;
using namespace std::chrono_literals;

namespace {

constexpr auto kAppear = 15000ms;  // start-up of a component process, generous for CI

// Every test gets its own naming service, producer and consumer processes, started in SetUp. The
// tests act on them by running rtsys as a separate program, and judge the result by its exit
// status and output, by what the consumer printed to stdout, and by whether the processes still
// run.
class RtsysSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(names_.start()) << names_.error();
    start(producer_, EXAMPLE_PRODUCER_PROGRAM);
    start(consumer_, EXAMPLE_CONSUMER_PROGRAM);
    producer_path_ = componentPath(names_.port(), "ExampleProducer0");
    consumer_path_ = componentPath(names_.port(), "ExampleConsumer0");
    // The result of the wait is not used. The three assertions after it repeat the checks one by
    // one, so a failure tells a program that ended from a component that never became reachable.
    for (const auto& path : {producer_path_, consumer_path_}) {
      // Stops early when a program has already ended.
      waitFor(
          [&] {
            return !producer_.running() || !consumer_.running() ||
                   rtsys({"-t", "2", "cat", path}).exit_status == 0;
          },
          kAppear);
      ASSERT_TRUE(producer_.running()) << "producer ended";
      ASSERT_TRUE(consumer_.running()) << "consumer ended";
      ASSERT_EQ(rtsys({"-t", "2", "cat", path}).exit_status, 0) << path << " did not appear";
    }
  }

  // The output is read here because the child objects are still alive in TearDown; it is printed
  // only when the test has failed.
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "producer stdout:\n"
                << producer_.stdoutText() << "producer stderr:\n"
                << producer_.stderrText() << "consumer stdout:\n"
                << consumer_.stdoutText() << "consumer stderr:\n"
                << consumer_.stderrText();
    }
  }

  // Returns void because ASSERT_TRUE needs that. Both components get the address of the private
  // naming service, so names_ must be started first. The rate of 20 means one cycle every 50 ms;
  // the cat test expects to read it back as "20 Hz".
  void start(ChildProcess& child, const std::string& program) {
    ChildOptions options;
    options.argv = {program, "-o", "corba.nameservers:" + names_.address(), "-o",
                    "exec_cxt.periodic.rate:20"};
    options.working_dir = work_.path();  // no stray rtc.conf
    ASSERT_TRUE(child.start(options)) << child.error();
  }

  // Leaves the exit status unchecked, so tests use it where a command is expected to fail or may
  // fail. The arguments are taken by value because the program name is inserted in front.
  static RunResult rtsys(std::vector<std::string> args) {
    args.insert(args.begin(), RTSYS_PROGRAM);
    return runProgram(args, 20000ms);
  }

  // Runs rtsys and expects success.
  static std::string ok(std::vector<std::string> args) {
    // A failure is recorded with EXPECT, so the test goes on and the output is returned even then.
    RunResult r = rtsys(args);
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(r.exit_status, 0) << line << "\n" << r.err;
    return r.out;
  }

  // Lines the consumer recorded that start with `prefix`.
  std::vector<std::string> consumerLines(const std::string& prefix) const {
    // Parses the whole captured output again on each call. rfind with position 0 can match only at
    // the start of the line, which makes it a prefix test.
    std::vector<std::string> lines;
    std::istringstream in(consumer_.stdoutText());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
  }

  // Values of the "Long <sec>.<nsec> <value>" lines.
  std::vector<long> longValues() const {
    // The value is what follows the last space: "Long 12.345 7" gives 7.
    std::vector<long> values;
    for (const auto& line : consumerLines("Long "))
      values.push_back(std::stol(line.substr(line.rfind(' ') + 1)));
    return values;
  }

  // Takes the text between the last double space and the final newline. For "X.rtc  Active\n" the
  // size is 14 and the gap 5, so 14 - 5 - 3 = 6 characters from position 7 give "Active". A failed
  // command or a line without a gap gives "?", which lets a caller poll without special cases.
  std::string state(const std::string& path) const {
    RunResult r = rtsys({"ls", path});
    const size_t gap = r.out.rfind("  ");
    return r.exit_status == 0 && gap != std::string::npos
               ? r.out.substr(gap + 2, r.out.size() - gap - 3)
               : "?";
  }

  std::string port(const std::string& path, const char* name) const { return path + ":" + name; }

  // Members are destroyed in reverse order, so both child objects go before the naming service and
  // the working directory they use. Keep this order of declaration.
  TempDir work_{"movo-rtsys-system"};
  NamingService names_;
  ChildProcess producer_;
  ChildProcess consumer_;
  std::string producer_path_;
  std::string consumer_path_;
};

}  // namespace

TEST_F(RtsysSystem, LsAndCatShowTheRunningComponents) {
  const std::string listing = ok({"ls", names_.address()});
  EXPECT_NE(listing.find(hostName() + ".host_cxt/"), std::string::npos) << listing;
  EXPECT_NE(listing.find("ExampleProducer0.rtc  Inactive"), std::string::npos) << listing;
  EXPECT_NE(listing.find("ExampleConsumer0.rtc  Inactive"), std::string::npos) << listing;

  const std::string cat = ok({"cat", producer_path_});
  // The values come from the untouched start state: nothing has been activated and no parameter
  // set, so Step and Label still have their defaults.
  for (const char* expected :
       {"ExampleProducer0  Inactive", "Type name:   ExampleProducer",
        "PERIODIC, 20 Hz, running, component Inactive", "Long  DataOutPort",
        "dataport.data_type: IDL:RTC/TimedLong:1.0", "DoubleSeq  DataOutPort",
        "Sample  DataOutPort", "Service  CorbaPort",
        "interface EchoService: Example::EchoService (provided)", "default *", "Step: 1",
        "Label: producer"}) {
    EXPECT_NE(cat.find(expected), std::string::npos) << expected << "\n" << cat;
  }
}

TEST_F(RtsysSystem, ConnectedAndActivatedComponentsExchangeDataIntact) {
  ok({"connect", port(producer_path_, "Long"), port(consumer_path_, "Long")});
  // Either end may come first; connect is then called on the in-port.
  ok({"connect", port(consumer_path_, "DoubleSeq"), port(producer_path_, "DoubleSeq")});
  ok({"connect", port(producer_path_, "Sample"), port(consumer_path_, "Sample"), "-p",
      "dataport.subscription_type=new"});
  ok({"activate", consumer_path_});
  ok({"activate", producer_path_});
  EXPECT_EQ(state(producer_path_), "Active");

  ASSERT_TRUE(waitFor(
      [&] {
        // Three lines per port give the checks below something to compare: three Long values make
        // two consecutive pairs.
        return longValues().size() >= 3 && consumerLines("DoubleSeq ").size() >= 3 &&
               consumerLines("Sample ").size() >= 3;
      },
      10000ms))
      << consumer_.stdoutText();
  const std::vector<long> values = longValues();
  // Values must rise strictly, but gaps are accepted: a repeated or reordered sample fails, a lost
  // one does not.
  for (size_t i = 1; i < values.size(); ++i) EXPECT_GT(values[i], values[i - 1]);
  // The back-reference ties all elements to one sample: "DoubleSeq 3 7 7.25 7.5" matches,
  // "DoubleSeq 3 7 8.25 8.5" does not.
  const std::regex seq(R"re(DoubleSeq 3 (\d+) \1\.25 \1\.5)re");
  for (const auto& line : consumerLines("DoubleSeq "))
    EXPECT_TRUE(std::regex_match(line, seq)) << line;
  // The number in the name must come back in the first reading, and the empty tag and the empty
  // second sequence must survive the transfer.
  const std::regex sample(
      R"re(Sample name="sample (\d+)" tags=2 "alpha" "" readings=2 first\[\1,-1\.5\] second\[\])re");
  for (const auto& line : consumerLines("Sample "))
    EXPECT_TRUE(std::regex_match(line, sample)) << line;

  const std::string in_port = ok({"cat", port(consumer_path_, "Long")});
  EXPECT_NE(in_port.find("ports: ExampleProducer0.Long, ExampleConsumer0.Long"), std::string::npos)
      << in_port;

  // After disconnecting, no more samples arrive on that port.
  ok({"disconnect", port(producer_path_, "Long"), port(consumer_path_, "Long")});
  // Six cycles at 20 Hz, so samples already under way are printed before the count is taken.
  std::this_thread::sleep_for(300ms);
  const size_t after_disconnect = longValues().size();
  const size_t samples = consumerLines("Sample ").size();
  // Five more Sample lines show that both components are still working, so an unchanged Long count
  // comes from the disconnect and not from a stall.
  ASSERT_TRUE(waitFor([&] { return consumerLines("Sample ").size() >= samples + 5; }, 10000ms));
  EXPECT_EQ(longValues().size(), after_disconnect);
  // The connection is already gone, so a second disconnect must report failure.
  RunResult again =
      rtsys({"disconnect", port(producer_path_, "Long"), port(consumer_path_, "Long")});
  EXPECT_EQ(again.exit_status, 1);
}

TEST_F(RtsysSystem, ConfSetReachesTheComponentAndTheServicePortAnswers) {
  ok({"connect", port(producer_path_, "Long"), port(consumer_path_, "Long")});
  ok({"connect", port(consumer_path_, "Service"), port(producer_path_, "Service")});
  ok({"activate", consumer_path_});
  ok({"activate", producer_path_});
  ASSERT_TRUE(waitFor([&] { return longValues().size() >= 2; }, 10000ms)) << consumer_.stdoutText();

  ok({"conf", producer_path_, "set", "Step", "10"});
  EXPECT_EQ(ok({"conf", producer_path_, "get", "Step"}), "10\n");
  // Applied while active at the end of a cycle: consecutive values then differ by 10.
  auto stepped = [&] {
    // Only the newest two values count, since older ones were sent with Step 1: 5, 6, 16 passes on
    // the last pair.
    const auto v = longValues();
    return v.size() >= 2 && v[v.size() - 1] - v[v.size() - 2] == 10;
  };
  EXPECT_TRUE(waitFor(stepped, 10000ms)) << consumer_.stdoutText();

  // The reply carries the producer's Label. Earlier lines stay in the captured output, so the
  // second wait below looks for the new label instead of just another Service line.
  ok({"conf", consumer_path_, "set", "CallService", "1"});
  EXPECT_TRUE(waitFor([&] { return !consumerLines("Service producer:ping 5").empty(); }, 10000ms))
      << consumer_.stdoutText();
  ok({"conf", producer_path_, "set", "Label", "robot"});
  EXPECT_TRUE(waitFor([&] { return !consumerLines("Service robot:ping 5").empty(); }, 10000ms))
      << consumer_.stdoutText();

  RunResult unknown = rtsys({"conf", producer_path_, "set", "Speed", "1"});
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_NE(unknown.err.find("no parameter \"Speed\""), std::string::npos) << unknown.err;
}

TEST_F(RtsysSystem, StateCommandsDriveTheLifeCycleAndAnErrorLeavesTheProcessAlive) {
  ok({"activate", producer_path_});
  EXPECT_EQ(state(producer_path_), "Active");
  // Activating an active component is refused, and rtsys passes the reason on in its error output.
  RunResult twice = rtsys({"activate", producer_path_});
  EXPECT_EQ(twice.exit_status, 1);
  EXPECT_NE(twice.err.find("PRECONDITION_NOT_MET"), std::string::npos) << twice.err;
  ok({"deactivate", producer_path_});
  EXPECT_EQ(state(producer_path_), "Inactive");
  EXPECT_EQ(rtsys({"reset", producer_path_}).exit_status, 1);  // not in error

  // A callback that throws puts the component in error; the process lives on.
  ok({"conf", producer_path_, "set", "ThrowIn", "onExecute"});
  rtsys({"activate", producer_path_});  // may report the failed activation
  // The throw happens in the component's own execution cycle, not within the command, so the state
  // has to be polled.
  EXPECT_TRUE(waitFor([&] { return state(producer_path_) == "Error"; }, 10000ms))
      << state(producer_path_);
  EXPECT_TRUE(producer_.running());
  // ThrowIn is changed before the reset; otherwise onExecute would throw again after the next
  // activation.
  ok({"conf", producer_path_, "set", "ThrowIn", ""});
  ok({"reset", producer_path_});
  EXPECT_EQ(state(producer_path_), "Inactive");
  ok({"activate", producer_path_});
  EXPECT_EQ(state(producer_path_), "Active");
}

TEST_F(RtsysSystem, ExitEndsTheProcessAndAKilledPeerIsDropped) {
  ok({"connect", port(producer_path_, "Long"), port(consumer_path_, "Long")});
  ok({"activate", producer_path_});
  // SIGKILL cannot be caught, so the consumer has no chance to disconnect and the producer must
  // find out by itself.
  consumer_.signal(SIGKILL);
  ASSERT_TRUE(consumer_.waitExit(5000ms));
  // The producer keeps running and drops the connection to the dead in-port.
  auto connections = [&] {
    // ok() records a failure at once, so the producer has to answer every poll, not just the last
    // one.
    return ok({"cat", port(producer_path_, "Long")}).find("connection ") != std::string::npos;
  };
  EXPECT_TRUE(waitFor([&] { return !connections(); }, 10000ms));
  EXPECT_TRUE(producer_.running());
  EXPECT_EQ(state(producer_path_), "Active");

  ok({"exit", producer_path_});
  auto status = producer_.waitExit(10000ms);
  // Must stay an ASSERT: without an exit status there is nothing to dereference in the next line.
  ASSERT_TRUE(status) << "producer still running after exit";
  EXPECT_EQ(*status, 0);
  RunResult gone = rtsys({"cat", producer_path_});
  EXPECT_EQ(gone.exit_status, 1);
}
