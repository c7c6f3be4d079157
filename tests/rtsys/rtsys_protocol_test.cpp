// rtsys against components served by the test itself: what it sends on the wire
// (connector profiles, configuration call order, which context it drives) and what
// it prints, independent of the rtm layer.
#include <gtest/gtest.h>

#include <omniORB4/Naming.hh>

#include "tests/rtsys/fake_component.h"
#include "tests/support/child_process.h"
#include "tests/support/client_orb.h"
#include "tests/support/naming_path.h"
#include "tests/support/naming_service.h"

using namespace movo::test;
using namespace std::chrono_literals;

namespace {

// Runs rtsys as a child process against two components served by this process, then compares what
// it printed with what the fakes recorded. SetUp() starts a naming service, activates the POA,
// builds Producer0 and Consumer0 with matching data and service ports, and binds both under the
// host context. A test then drives rtsys by path, and its calls come back into this process and
// reach the fakes while the test thread waits for the child to end. State is therefore set before
// a run and inspected after it.
RunResult rtsys(std::vector<std::string> args) {
  args.insert(args.begin(), RTSYS_PROGRAM);
  return runProgram(args, 20000ms);
}

// Returns a marker in place of a value when the property is missing or holds no string, so a
// failed comparison shows which of the two it was.
std::string propertyOf(const RTC::ConnectorProfile& profile, const std::string& key) {
  for (CORBA::ULong i = 0; i < profile.properties.length(); ++i) {
    if (key == profile.properties[i].name.in()) {
      // The extracted text still belongs to the Any; returning it as std::string makes the copy
      // that outlives the profile.
      const char* text = nullptr;
      return (profile.properties[i].value >>= text) ? text : "<not a string>";
    }
  }
  return "<absent>";
}

// Both service ports use the same instance and type name and differ only in polarity, which makes
// one the provider of what the other requires.
RTC::PortInterfaceProfile serviceInterface(const char* instance, bool provided) {
  RTC::PortInterfaceProfile itf;
  itf.instance_name = CORBA::string_dup(instance);
  itf.type_name = CORBA::string_dup("AbsoluteMapService");
  itf.polarity = provided ? RTC::PROVIDED : RTC::REQUIRED;
  return itf;
}

class RtsysProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(names_.start()) << names_.error();
    CORBA::Object_var object = clientOrb()->resolve_initial_references("RootPOA");
    poa_ = PortableServer::POA::_narrow(object);
    PortableServer::POAManager_var manager = poa_->the_POAManager();
    // A POA manager starts in the holding state, where requests are queued; without this call
    // every request from rtsys would wait until its time-out.
    manager->activate();

    producer_ = std::make_unique<FakeComponent>(poa_, "Producer0");
    // The offers are chosen so that negotiation has something to decide. "flush,new" against "Any"
    // leaves two subscription types, of which the first, flush, is expected; "push" against
    // "push,pull" leaves only push.
    out_ = producer_->addPort("out", {{"port.port_type", "DataOutPort"},
                                      {"dataport.data_type", "IDL:RTC/TimedLong:1.0"},
                                      {"dataport.subscription_type", "flush,new"},
                                      {"dataport.dataflow_type", "push"},
                                      {"dataport.interface_type", "corba_cdr"}});
    provider_ = producer_->addPort("map", {{"port.port_type", "CorbaPort"}},
                                   {serviceInterface("map0", true)});
    consumer_ = std::make_unique<FakeComponent>(poa_, "Consumer0");
    // "Any" accepts whatever the producer offers, so it is the producer's list that rules out a
    // subscription type such as periodic.
    in_ = consumer_->addPort("in", {{"port.port_type", "DataInPort"},
                                    {"dataport.data_type", "IDL:RTC/TimedLong:1.0"},
                                    {"dataport.subscription_type", "Any"},
                                    {"dataport.dataflow_type", "push,pull"},
                                    {"dataport.interface_type", "corba_cdr"}});
    user_ = consumer_->addPort("map", {{"port.port_type", "CorbaPort"}},
                               {serviceInterface("map0", false)});
    // Bound last, when the ports are complete, so a component is never visible half built.
    bind(*producer_);
    bind(*consumer_);
    producer_path_ = componentPath(names_.port(), "Producer0");
    consumer_path_ = componentPath(names_.port(), "Consumer0");
  }

  void bind(FakeComponent& component) {
    CosNaming::NamingContext_var root = rootContext(names_.address());
    CosNaming::Name name;
    name.length(2);
    name[0].id = CORBA::string_dup(hostName().c_str());
    name[0].kind = CORBA::string_dup("host_cxt");
    name[1].id = CORBA::string_dup(component.instanceName().c_str());
    name[1].kind = CORBA::string_dup("rtc");
    // Assigning a Name copies it, so shortening host to its first part leaves the two-part name
    // intact for rebind().
    CosNaming::Name host = name;
    host.length(1);
    // Both components share one host context: the first call creates it, the second finds it there
    // and goes on.
    try {
      CosNaming::NamingContext_var ignored = root->bind_new_context(host);
    } catch (const CosNaming::NamingContext::AlreadyBound&) {
    }
    RTC::RTObject_var ref = component.ref();
    // rebind() needs the host context to exist, but does not mind if the component name is already
    // taken.
    root->rebind(name, ref);
  }

  // Declared first and so destroyed last, after the components whose references it holds.
  NamingService names_;
  PortableServer::POA_var poa_;
  std::unique_ptr<FakeComponent> producer_;
  std::unique_ptr<FakeComponent> consumer_;
  // The port pointers are borrowed from the components, which own the ports; they are valid only
  // while producer_ and consumer_ live.
  FakePort* out_ = nullptr;
  FakePort* provider_ = nullptr;
  FakePort* in_ = nullptr;
  FakePort* user_ = nullptr;
  std::string producer_path_;
  std::string consumer_path_;
};

}  // namespace

TEST_F(RtsysProtocol, LsAndCatShowComponentsPortsStatesAndConfiguration) {
  // Only the producer is changed; the consumer stays in the INACTIVE_STATE a context starts with,
  // so the listing has to tell the two apart.
  producer_->context().setState(RTC::ACTIVE_STATE);
  RunResult ls = rtsys({"ls", names_.address()});
  ASSERT_EQ(ls.exit_status, 0) << ls.err;
  EXPECT_NE(ls.out.find("Producer0.rtc  Active"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("Consumer0.rtc  Inactive"), std::string::npos) << ls.out;
  // Here the path ends at the host context, and -l adds the ports below each component.
  RunResult ls_long = rtsys({"ls", "-l", names_.address() + "/" + hostName() + ".host_cxt"});
  ASSERT_EQ(ls_long.exit_status, 0) << ls_long.err;
  EXPECT_NE(ls_long.out.find(":out  DataOutPort, 0 connections"), std::string::npos) << ls_long.out;

  RunResult cat = rtsys({"cat", producer_path_});
  ASSERT_EQ(cat.exit_status, 0) << cat.err;
  for (const char* expected :
       {"Producer0  Active", "Type name:   Fake", "PERIODIC, 10 Hz, running, component Active",
        "out  DataOutPort", "dataport.data_type: IDL:RTC/TimedLong:1.0", "map  CorbaPort",
        "interface map0: AbsoluteMapService (provided)", "Configuration (active set: default)",
        "default *", "Rate: 1.0", "Name: beta"}) {
    EXPECT_NE(cat.out.find(expected), std::string::npos) << expected << "\n" << cat.out;
  }
  // A set with a name like "__widget__" is left out by default and appears only with -l, which the
  // next run checks.
  EXPECT_EQ(cat.out.find("__widget__"), std::string::npos) << "hidden set shown";
  RunResult cat_long = rtsys({"cat", "-l", producer_path_});
  EXPECT_NE(cat_long.out.find("__widget__"), std::string::npos);
  EXPECT_NE(cat_long.out.find("instance_name: Producer0"), std::string::npos);

  RunResult one_port = rtsys({"cat", consumer_path_ + ":in"});
  ASSERT_EQ(one_port.exit_status, 0) << one_port.err;
  // The match must be at position 0, so nothing about the component itself may come before the
  // port.
  EXPECT_EQ(one_port.out.rfind("in  DataInPort\n", 0), 0u) << one_port.out;
  RunResult no_port = rtsys({"cat", consumer_path_ + ":nothing"});
  // The component is found but the port is not, which must count as a failure and not as empty
  // output.
  EXPECT_EQ(no_port.exit_status, 1);
  EXPECT_NE(no_port.err.find("no port \"nothing\""), std::string::npos) << no_port.err;
}

TEST_F(RtsysProtocol, ConnectSendsTheStandardProfileAndDisconnectRemovesIt) {
  RunResult connect = rtsys({"connect", producer_path_ + ":out", consumer_path_ + ":in", "-p",
                             "dataport.buffer.length=16"});
  ASSERT_EQ(connect.exit_status, 0) << connect.err;
  // Compared in full: the connector id is all that goes to stdout.
  EXPECT_EQ(connect.out, "fake-connection-1\n");
  auto received = out_->receivedConnects();
  ASSERT_EQ(received.size(), 1u);
  const RTC::ConnectorProfile& profile = received[0];
  // Without -n the name is made from the two port names, "out" and "in".
  EXPECT_STREQ(profile.name, "outin");
  // The id was left empty for the port to choose. The record shows the profile as it was sent,
  // although the id printed above was already filled in.
  EXPECT_STREQ(profile.connector_id, "");
  ASSERT_EQ(profile.ports.length(), 2u);
  RTC::PortService_var out_ref = out_->ref();
  RTC::PortService_var in_ref = in_->ref();
  // References to the same object can be different pointers, so they are compared with
  // _is_equivalent(). The order matters too: the port named first on the command line comes first.
  EXPECT_TRUE(profile.ports[0]->_is_equivalent(out_ref));
  EXPECT_TRUE(profile.ports[1]->_is_equivalent(in_ref));
  EXPECT_EQ(propertyOf(profile, "dataport.interface_type"), "corba_cdr");
  EXPECT_EQ(propertyOf(profile, "dataport.dataflow_type"), "push");
  // The first type in the producer's list "flush,new", as the consumer accepts any.
  EXPECT_EQ(propertyOf(profile, "dataport.subscription_type"), "flush");
  EXPECT_EQ(propertyOf(profile, "dataport.data_type"), "IDL:RTC/TimedLong:1.0");
  // Neither port lists an endian property, so this one is added by rtsys.
  EXPECT_EQ(propertyOf(profile, "dataport.serializer.cdr.endian"), "little");
  // Comes from the -p option and is passed on although no port mentions it.
  EXPECT_EQ(propertyOf(profile, "dataport.buffer.length"), "16");

  RunResult cat = rtsys({"cat", producer_path_ + ":out"});
  EXPECT_NE(cat.out.find("connection outin  id fake-connection-1"), std::string::npos) << cat.out;
  EXPECT_NE(cat.out.find("ports: Producer0.out, Consumer0.in"), std::string::npos) << cat.out;

  // Given two ports and no id, rtsys has to find the connection between them by itself.
  RunResult disconnect = rtsys({"disconnect", producer_path_ + ":out", consumer_path_ + ":in"});
  ASSERT_EQ(disconnect.exit_status, 0) << disconnect.err;
  EXPECT_EQ(out_->connectionCount(), 0u);
  // The connection is gone, so the same command must now fail and not pass as already done.
  RunResult again = rtsys({"disconnect", producer_path_ + ":out", consumer_path_ + ":in"});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_NE(again.err.find("not connected"), std::string::npos) << again.err;

  // By connector id, with a chosen id and name.
  ASSERT_EQ(rtsys({"connect", producer_path_ + ":out", consumer_path_ + ":in", "-i", "link-7", "-n",
                   "link"})
                .exit_status,
            0);
  // back() picks the profile of the latest connect; the one sent earlier had an empty id and the
  // name "outin".
  EXPECT_STREQ(out_->receivedConnects().back().connector_id, "link-7");
  EXPECT_STREQ(out_->receivedConnects().back().name, "link");
  // With an id, one port is enough to name the connection.
  EXPECT_EQ(rtsys({"disconnect", producer_path_ + ":out", "link-7"}).exit_status, 0);
  RunResult unknown = rtsys({"disconnect", producer_path_ + ":out", "link-7"});
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_NE(unknown.err.find("no connection with id link-7"), std::string::npos) << unknown.err;
}

TEST_F(RtsysProtocol, ConnectChecksPortsBeforeCallingConnect) {
  // The producer offers only flush and new, so periodic asked for with -p cannot be met.
  RunResult periodic = rtsys({"connect", producer_path_ + ":out", consumer_path_ + ":in", "-p",
                              "dataport.subscription_type=periodic"});
  EXPECT_EQ(periodic.exit_status, 1);
  EXPECT_NE(periodic.err.find("incompatible connection properties"), std::string::npos)
      << periodic.err;
  // A data port and a service port do not go together.
  RunResult mixed = rtsys({"connect", producer_path_ + ":out", consumer_path_ + ":map"});
  EXPECT_EQ(mixed.exit_status, 1);
  // Covers both refusals above: rtsys turned them down by itself, before connect() reached the
  // port.
  EXPECT_TRUE(out_->receivedConnects().empty());

  // Service ports: connect is called on the first port given.
  RunResult service = rtsys({"connect", consumer_path_ + ":map", producer_path_ + ":map"});
  ASSERT_EQ(service.exit_status, 0) << service.err;
  // The consumer's port was named first this time, so it gets the call and the provider's port
  // gets none.
  ASSERT_EQ(user_->receivedConnects().size(), 1u);
  EXPECT_EQ(propertyOf(user_->receivedConnects()[0], "port.port_type"), "CorbaPort");
  // Data-flow properties belong to data ports and must not turn up on a service connection.
  EXPECT_EQ(propertyOf(user_->receivedConnects()[0], "dataport.dataflow_type"), "<absent>");
  EXPECT_TRUE(provider_->receivedConnects().empty());
}

TEST_F(RtsysProtocol, StateCommandsDriveTheOwnedContextAndReportRefusals) {
  EXPECT_EQ(rtsys({"activate", producer_path_}).exit_status, 0);
  EXPECT_EQ(producer_->context().state(), RTC::ACTIVE_STATE);
  // The context is already active and refuses; rtsys must pass on both the return code and the
  // current state.
  RunResult twice = rtsys({"activate", producer_path_});
  EXPECT_EQ(twice.exit_status, 1);
  EXPECT_NE(twice.err.find("PRECONDITION_NOT_MET, component is Active"), std::string::npos)
      << twice.err;
  EXPECT_EQ(rtsys({"deactivate", producer_path_}).exit_status, 0);
  EXPECT_EQ(producer_->context().state(), RTC::INACTIVE_STATE);
  // A reset is valid only from the error state, and the component is inactive here. The state is
  // then set to ERROR_STATE by hand to show the command succeeding.
  EXPECT_EQ(rtsys({"reset", producer_path_}).exit_status, 1);
  producer_->context().setState(RTC::ERROR_STATE);
  EXPECT_EQ(rtsys({"reset", producer_path_}).exit_status, 0);
  EXPECT_EQ(producer_->context().state(), RTC::INACTIVE_STATE);
  // Indices count from 0 and the component has a single context, so 1 is the first index that does
  // not exist.
  RunResult no_context = rtsys({"activate", producer_path_, "-e", "1"});
  EXPECT_EQ(no_context.exit_status, 1);
  EXPECT_NE(no_context.err.find("no execution context 1"), std::string::npos) << no_context.err;

  // Uses the consumer, leaving the producer out of it; the fake only notes the call and can still
  // be asked about it.
  EXPECT_EQ(rtsys({"exit", consumer_path_}).exit_status, 0);
  EXPECT_TRUE(consumer_->exitCalled());
}

// A transition that outlasts the context's time-out is answered RTC_ERROR while it
// still runs; rtsys then follows the state: success only once the new state is there.
TEST_F(RtsysProtocol, StateCommandsWaitForATransitionThatOutlastsTheContext) {
  // One row per slow transition: the state before the command, where it ends up, after how many
  // state queries, and what rtsys must say about it.
  struct Case {
    const char* command;
    RTC::LifeCycleState start;
    RTC::LifeCycleState final;
    int reads;  // state queries until `final`, -1 never
    int exit_status;
    const char* said;
  };
  // In the first row the request is answered RTC_ERROR with the state still Inactive, and rtsys
  // keeps asking until Active appears after three queries, giving status 0. The second ends in
  // Error, a state that was not asked for, and fails at once. The third never changes, so the wait
  // has to run out.
  const Case cases[] = {
      {"activate", RTC::INACTIVE_STATE, RTC::ACTIVE_STATE, 3, 0,
       "activating: waiting for the component to become Active (now Inactive"},
      {"activate", RTC::INACTIVE_STATE, RTC::ERROR_STATE, 2, 1,
       "activate failed: component is Error"},
      {"activate", RTC::INACTIVE_STATE, RTC::INACTIVE_STATE, -1, 1,
       "activate: component is still Inactive after 1 s"},
      {"deactivate", RTC::ACTIVE_STATE, RTC::INACTIVE_STATE, 2, 0,
       "deactivating: waiting for the component to become Inactive"},
      {"reset", RTC::ERROR_STATE, RTC::INACTIVE_STATE, 2, 0,
       "resetting: waiting for the component to become Inactive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " ending " + std::to_string(c.final));
    producer_->context().setState(c.start);
    // Armed again for each row, since it applies to one request only.
    producer_->context().answerNextTransitionLate(c.final, c.reads);
    // The -t value also bounds the wait for the new state, which is where "after 1 s" in the third
    // row comes from.
    RunResult result = rtsys({"-t", "1", c.command, producer_path_});
    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    // RTC_ERROR from a late answer must not be reported as a refusal, unlike PRECONDITION_NOT_MET.
    EXPECT_EQ(result.err.find("refused"), std::string::npos) << result.err;
    // A failed command makes no promise about the state, so it is checked only after success.
    if (c.exit_status == 0) {
      EXPECT_EQ(producer_->context().state(), c.final);
    }
  }
}

TEST_F(RtsysProtocol, ConfSetSendsTheWholeSetAndReactivatesOnlyTheActiveOne) {
  FakeConfiguration& config = producer_->configuration();
  // The value begins with a dash and must still be taken as a value, not as an option.
  ASSERT_EQ(rtsys({"conf", producer_path_, "set", "Rate", "-2.5"}).exit_status, 0);
  EXPECT_EQ(config.value("default", "Rate"), "-2.5");
  EXPECT_EQ(config.value("default", "Name"), "alpha");  // the rest of the set unchanged
  // The order counts: activating first would put the old values into effect.
  EXPECT_EQ(config.calls(), (std::vector<std::string>{"set(default)", "activate(default)"}));

  ASSERT_EQ(rtsys({"conf", producer_path_, "set", "Name", "gamma", "-s", "fast"}).exit_status, 0);
  EXPECT_EQ(config.value("fast", "Name"), "gamma");
  // Two calls from the first command plus one set(fast); a fourth would mean that a set not in use
  // was activated.
  EXPECT_EQ(config.calls().size(), 3u);  // no activation of a set that is not active

  // Reads back the value written above, printed bare with nothing but a newline.
  RunResult get = rtsys({"conf", producer_path_, "get", "Rate"});
  EXPECT_EQ(get.out, "-2.5\n");
  // The message lists the parameters in the order of the set, Rate before Name.
  RunResult unknown = rtsys({"conf", producer_path_, "set", "Speed", "1"});
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_NE(unknown.err.find("no parameter \"Speed\" in set \"default\" (parameters: Rate, Name)"),
            std::string::npos)
      << unknown.err;
  // Naming a set that does not exist is an error; it must not be created on the fly.
  RunResult no_set = rtsys({"conf", producer_path_, "set", "Rate", "1", "-s", "slow"});
  EXPECT_EQ(no_set.exit_status, 1);
  EXPECT_NE(no_set.err.find("no configuration set \"slow\""), std::string::npos) << no_set.err;

  ASSERT_EQ(rtsys({"conf", producer_path_, "act", "-s", "fast"}).exit_status, 0);
  RunResult list = rtsys({"conf", producer_path_});
  ASSERT_EQ(list.exit_status, 0) << list.err;
  // The star has moved to "fast". Name holds the value set before activation, and Rate still has
  // its own 10.0, untouched by the change made in "default".
  EXPECT_NE(list.out.find("fast *\n  Rate: 10.0\n  Name: gamma\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("__widget__"), std::string::npos);
  // For conf, the option that reveals hidden sets is -a, where cat uses -l.
  EXPECT_NE(rtsys({"conf", producer_path_, "-a"}).out.find("__widget__"), std::string::npos);
}
