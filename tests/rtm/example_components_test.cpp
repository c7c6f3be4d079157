// The example producer and consumer in separate processes with a private naming
// service, driven over the standard protocol as a tool would: data of three types
// arrives intact, a service call returns through the service ports, configuration
// changes arrive at the documented points, the life cycle follows the execution
// context's rules, and a dead peer is dropped.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ExampleService.hh"
#include "tests/rtm/rtc_client.h"
#include "tests/support/child_process.h"
#include "tests/support/client_orb.h"
#include "tests/support/naming_path.h"
#include "tests/support/naming_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using movo::test::ChildOptions;
using movo::test::ChildProcess;
using movo::test::waitFor;

// Splits at newlines and keeps the order. A final newline adds no empty element, so back() on the
// result is the last line written. Empty text gives an empty vector, on which back() must not be
// called.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Values of the "Long <sec>.<nsec> <value>" lines.
std::vector<long> longValues(const std::string& text) {
  std::vector<long> values;
  // The last field is the captured value: "Long 12.000345 -7" yields -7, while "Long 12.5 7 x"
  // does not match because the pattern covers the whole line.
  std::regex re(R"(^Long \d+\.\d+ (-?\d+)$)");
  for (const auto& l : lines(text)) {
    std::smatch m;
    // Lines of other kinds are skipped and the order is kept, so neighbouring elements are
    // successive Long values even when Sample or DoubleSeq lines stand between them.
    if (std::regex_match(l, m, re)) values.push_back(std::stol(m[1]));
  }
  return values;
}

// Each test gets a fresh fixture and so its own naming service, directory and record file. The
// processes are locals of the test body and therefore go before the naming service and the
// directory they use.
class ExampleComponentsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without a naming service
  // or with record_ still unset.
  void SetUp() override {
    movo::test::clientOrb();
    ASSERT_TRUE(naming_.start()) << naming_.error();
    record_ = dir_.file("record.txt");
  }

  // Starts one component process against the fixture's naming service, unless nameservers names
  // another. It returns without waiting for the component to register; component() does that
  // waiting.
  std::unique_ptr<ChildProcess> start(const char* program, std::vector<std::string> extra = {},
                                      const std::string& nameservers = "") {
    ChildOptions o;
    // Both programs get the same options. A rate of 50 means a cycle of 20 ms, which keeps the
    // waits short, and the update interval of 1 lets the restart test see its name again well
    // within 15 s.
    o.argv = {program,
              "-o",
              "corba.nameservers:" + (nameservers.empty() ? naming_.address() : nameservers),
              "-o",
              "exec_cxt.periodic.rate:50",
              "-o",
              "naming.update.interval:1",
              "-o",
              "Example.ExampleConsumer.conf.default.OutputFile:" + record_};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    // The private working directory receives files the process writes under a relative path, such
    // as the .ior file that the last test reads back from dir_.
    o.working_dir = dir_.path();
    // The manager's search path begins with this variable, so a value left in the developer's
    // shell could bring a foreign configuration into the test.
    o.unset_env = {"RTC_MANAGER_CONFIG"};
    auto child = std::make_unique<ChildProcess>();
    // ASSERT_TRUE would not compile here, because gtest's fatal assertions return without a value
    // and this function returns a pointer.
    EXPECT_TRUE(child->start(o)) << child->error();
    return child;
  }

  // Polls the naming service until the instance resolves, as the process needs time to start and
  // bind its name. The result is nil after 10 s, which callers must check, and the caller owns the
  // reference.
  RTC::RTObject_ptr component(const std::string& instance) {
    RTC::RTObject_var rtc;
    waitFor(
        [&] {
          rtc = movo::test::resolveComponent(movo::test::componentPath(naming_.port(), instance));
          return !CORBA::is_nil(rtc.in());
        },
        10s);
    // _retn hands the reference over to the caller; returning rtc.in() instead would leave a
    // reference that the _var releases on leaving the function.
    return rtc._retn();
  }

  // Reads the file again on each call, since the consumer goes on writing to it while a test
  // polls.
  std::string record() const { return movo::test::readTextFile(record_); }

  // Members are destroyed in reverse order, so the naming service goes before the directory.
  movo::test::TempDir dir_{"rtm_system"};
  movo::test::NamingService naming_;
  std::string record_;
};

TEST_F(ExampleComponentsTest, DataArrivesIntactAndServiceCallsReturn) {
  auto producer = start(EXAMPLE_PRODUCER);
  auto consumer = start(EXAMPLE_CONSUMER);
  RTC::RTObject_var p = component("ExampleProducer0");
  RTC::RTObject_var c = component("ExampleConsumer0");
  ASSERT_FALSE(CORBA::is_nil(p.in()));
  ASSERT_FALSE(CORBA::is_nil(c.in()));

  // Both chain orders, both subscription types.
  RTC::PortService_var p_long = rtm_test::findPort(p, "Long");
  RTC::PortService_var c_long = rtm_test::findPort(c, "Long");
  RTC::PortService_var p_seq = rtm_test::findPort(p, "DoubleSeq");
  RTC::PortService_var c_seq = rtm_test::findPort(c, "DoubleSeq");
  RTC::PortService_var p_sample = rtm_test::findPort(p, "Sample");
  RTC::PortService_var c_sample = rtm_test::findPort(c, "Sample");
  EXPECT_NE(rtm_test::connectData(p_long, c_long, "flush"), "");
  EXPECT_NE(rtm_test::connectData(p_seq, c_seq, "new"), "");
  {
    // In-port first in the chain.
    RTC::ConnectorProfile prof;
    prof.name = CORBA::string_dup("sample");
    prof.connector_id = CORBA::string_dup("");
    prof.ports.length(2);
    // connect is called on ports[0], here the consumer's port. The order of this list therefore
    // has to agree with the port that gets the call below.
    prof.ports[0] = RTC::PortService::_duplicate(c_sample);
    prof.ports[1] = RTC::PortService::_duplicate(p_sample);
    prof.properties.length(3);
    prof.properties[0].name = CORBA::string_dup("dataport.dataflow_type");
    // Inserting a const char* into an Any copies the text, so literals and temporaries may be used
    // here.
    prof.properties[0].value <<= "push";
    prof.properties[1].name = CORBA::string_dup("dataport.interface_type");
    prof.properties[1].value <<= "corba_cdr";
    prof.properties[2].name = CORBA::string_dup("dataport.subscription_type");
    prof.properties[2].value <<= "new";
    EXPECT_EQ(c_sample->connect(prof), RTC::RTC_OK);
  }
  RTC::PortService_var p_svc = rtm_test::findPort(p, "Service");
  RTC::PortService_var c_svc = rtm_test::findPort(c, "Service");
  EXPECT_NE(rtm_test::connectService(c_svc, p_svc), "");

  // Connections show on both sides, in both places tools look.
  RTC::ConnectorProfileList_var on_out = p_long->get_connector_profiles();
  RTC::PortProfile_var in_profile = c_long->get_port_profile();
  // The count is per port: the Long ports took part in one connection, and those of DoubleSeq,
  // Sample and Service do not appear here.
  EXPECT_EQ(on_out->length(), 1u);
  EXPECT_EQ(in_profile->connector_profiles.length(), 1u);

  // The consumer calls the service only with CallService set; set before activation
  // it takes effect when the component is activated.
  ASSERT_TRUE(rtm_test::setConfiguration(c, "default", "CallService", "1"));
  RTC::ExecutionContextService_var pec = rtm_test::ownedContext(p);
  RTC::ExecutionContextService_var cec = rtm_test::ownedContext(c);
  // The consumer is activated first, so it is already active when the producer's first cycle
  // writes.
  EXPECT_EQ(cec->activate_component(c), RTC::RTC_OK);
  EXPECT_EQ(pec->activate_component(p), RTC::RTC_OK);

  ASSERT_TRUE(waitFor(
      [&] {
        // One copy serves the three checks, so they judge the same moment of a file that is still
        // growing.
        std::string r = record();
        return r.find("Sample ") != std::string::npos &&
               r.find("DoubleSeq ") != std::string::npos && longValues(r).size() >= 5;
      },
      10s))
      << record();
  const std::string r = record();
  std::vector<long> values = longValues(r);
  // The flush connection may neither lose, repeat nor reorder a value: 7, 8, 9 passes, while 7, 9
  // or 7, 7 fails. At least five values are present, which gives at least four comparisons.
  for (std::size_t i = 1; i < values.size(); ++i) EXPECT_EQ(values[i], values[i - 1] + 1);
  // The back-reference \1 ties the three elements to one number: "DoubleSeq 3 7 7.25 7.5" matches,
  // but elements taken from two different cycles, such as 7 8.25 8.5, do not.
  EXPECT_TRUE(std::regex_search(r, std::regex(R"(DoubleSeq 3 (\d+) \1\.25 \1\.5)"))) << r;
  // The raw string needs the ~ delimiter because the pattern itself contains a closing parenthesis
  // followed by a quote, which would end a plain one. \1 again ties fields together: "sample 4"
  // must come with a first reading of 4.
  EXPECT_TRUE(std::regex_search(
      r,
      std::regex(
          R"~(Sample name="sample (\d+)" tags=2 "alpha" "" readings=2 first\[\1,-1\.5\] second\[\])~")))
      << r;
  // The answer stands in the consumer's record, which shows that the call went out through the
  // consumer's port and its result came back.
  EXPECT_NE(r.find("Service producer:ping 5"), std::string::npos) << r;

  // The provider answers a direct call too, whatever the state.
  EXPECT_EQ(pec->deactivate_component(p), RTC::RTC_OK);
  // Connecting has put the provider's object reference into the connector profile as a string,
  // under a key made of the interface type and instance. This is how a consumer finds the object
  // to call.
  RTC::ConnectorProfileList_var svc = p_svc->get_connector_profiles();
  ASSERT_EQ(svc->length(), 1u);
  const char* ior = nullptr;
  for (CORBA::ULong i = 0; i < svc[0].properties.length(); ++i) {
    if (std::string(svc[0].properties[i].name.in()) == "port.Example::EchoService.EchoService") {
      // The extracted pointer refers to memory owned by the Any, so svc must stay alive as long as
      // ior is used. If the value is no string, ior stays null and the assertion below stops the
      // test.
      svc[0].properties[i].value >>= ior;
    }
  }
  ASSERT_NE(ior, nullptr);
  CORBA::Object_var obj = movo::test::clientOrb()->string_to_object(ior);
  Example::EchoService_var echo = Example::EchoService::_narrow(obj);
  // The producer was deactivated above, so this answer does not depend on its execution cycle.
  CORBA::String_var reply = echo->echo("direct");
  EXPECT_STREQ(reply.in(), "producer:direct");

  // SIGINT ends the active consumer through its deactivation, with status 0.
  consumer->signal(SIGINT);
  // The wait has to come before the record is read: once the process has ended, its last line is
  // in the file. An empty status means that it did not end within 10 s.
  auto status = consumer->waitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(lines(record()).back(), "Deactivated");
}

TEST_F(ExampleComponentsTest, LifeCycleErrorStateAndConfigurationPoints) {
  auto producer = start(EXAMPLE_PRODUCER);
  auto consumer = start(EXAMPLE_CONSUMER);
  RTC::RTObject_var p = component("ExampleProducer0");
  RTC::RTObject_var c = component("ExampleConsumer0");
  ASSERT_FALSE(CORBA::is_nil(p.in()));
  ASSERT_FALSE(CORBA::is_nil(c.in()));
  ASSERT_NE(
      rtm_test::connectData(rtm_test::findPort(p, "Long"), rtm_test::findPort(c, "Long"), "flush"),
      "");
  RTC::ExecutionContextService_var pec = rtm_test::ownedContext(p);
  RTC::ExecutionContextService_var cec = rtm_test::ownedContext(c);

  EXPECT_EQ(rtm_test::state(p), RTC::INACTIVE_STATE);
  // Each request has one starting state: activation needs INACTIVE, deactivation ACTIVE and reset
  // ERROR. From another state the answer is PRECONDITION_NOT_MET and the state stays as it was.
  EXPECT_EQ(pec->deactivate_component(p), RTC::PRECONDITION_NOT_MET);
  EXPECT_EQ(pec->reset_component(p), RTC::PRECONDITION_NOT_MET);
  EXPECT_EQ(cec->activate_component(c), RTC::RTC_OK);
  EXPECT_EQ(pec->activate_component(p), RTC::RTC_OK);
  EXPECT_EQ(rtm_test::state(p), RTC::ACTIVE_STATE);
  EXPECT_EQ(pec->activate_component(p), RTC::PRECONDITION_NOT_MET);

  // A change while active reaches the component at the end of a cycle.
  ASSERT_TRUE(waitFor([&] { return longValues(record()).size() >= 3; }, 10s));
  ASSERT_TRUE(rtm_test::setConfiguration(p, "default", "Step", "100"));
  ASSERT_TRUE(waitFor(
      [&] {
        auto v = longValues(record());
        // With Step at 100 the last two values might be 12 and 112. The size check comes first
        // because v.size() - 2 is unsigned and would wrap on a short vector.
        return v.size() >= 3 && v[v.size() - 1] - v[v.size() - 2] == 100;
      },
      10s))
      << record();
  EXPECT_EQ(rtm_test::configurationValue(p, "default", "Step"), "100");

  // An exception escaping onExecute: ERROR, and the process lives on.
  ASSERT_TRUE(rtm_test::setConfiguration(p, "default", "ThrowIn", "onExecute"));
  // setConfiguration returns before the component has applied the value and run onExecute again,
  // so the new state has to be polled for.
  ASSERT_TRUE(waitFor([&] { return rtm_test::state(p) == RTC::ERROR_STATE; }, 10s));
  EXPECT_TRUE(producer->running());
  // is_alive tells whether the component takes part in this context, not whether it is healthy, so
  // it stays true in ERROR.
  EXPECT_TRUE(p->is_alive(pec));
  EXPECT_EQ(pec->activate_component(p), RTC::PRECONDITION_NOT_MET);

  // While in ERROR the change is applied after onError; reset then returns to
  // INACTIVE and a new activation works.
  ASSERT_TRUE(rtm_test::setConfiguration(p, "default", "ThrowIn", ""));
  // At 50 cycles a second, 100 ms is about five cycles, enough for the change to be applied while
  // the component is still in ERROR.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pec->reset_component(p), RTC::RTC_OK);
  EXPECT_EQ(rtm_test::state(p), RTC::INACTIVE_STATE);
  EXPECT_EQ(pec->activate_component(p), RTC::RTC_OK);
  // Lets about five cycles pass before the state is read. If the old ThrowIn were still in force,
  // onExecute would throw in one of them and the state would be ERROR again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rtm_test::state(p), RTC::ACTIVE_STATE);

  // A failing onActivated also ends in ERROR; the request ran, so its answer is an
  // error (not a precondition), and the component's status says why.
  EXPECT_EQ(pec->deactivate_component(p), RTC::RTC_OK);
  EXPECT_EQ(rtm_test::state(p), RTC::INACTIVE_STATE);
  ASSERT_TRUE(rtm_test::setConfiguration(p, "default", "ThrowIn", "onActivated"));
  EXPECT_EQ(pec->activate_component(p), RTC::RTC_ERROR);
  EXPECT_EQ(rtm_test::state(p), RTC::ERROR_STATE);
  {
    // The _var owns the Any and text points into it, so text is used only inside this block.
    CORBA::Any_var status = p->get_status("last_failure");
    const char* text = nullptr;
    ASSERT_TRUE(status.in() >>= text);
    EXPECT_NE(std::string(text).find("onActivated raised an exception"), std::string::npos) << text;
  }
  EXPECT_TRUE(producer->running());
  // The message dates from the onExecute failure further up; the collected stderr text still holds
  // it.
  EXPECT_NE(producer->stderrText().find("onExecute raised an exception"), std::string::npos)
      << producer->stderrText();
}

TEST_F(ExampleComponentsTest, KilledPeerIsDroppedAndTheOtherLives) {
  auto producer = start(EXAMPLE_PRODUCER);
  auto consumer = start(EXAMPLE_CONSUMER);
  RTC::RTObject_var p = component("ExampleProducer0");
  RTC::RTObject_var c = component("ExampleConsumer0");
  ASSERT_FALSE(CORBA::is_nil(p.in()));
  ASSERT_FALSE(CORBA::is_nil(c.in()));
  RTC::PortService_var p_long = rtm_test::findPort(p, "Long");
  RTC::PortService_var p_sample = rtm_test::findPort(p, "Sample");
  ASSERT_NE(rtm_test::connectData(p_long, rtm_test::findPort(c, "Long"), "flush"), "");
  ASSERT_NE(rtm_test::connectData(p_sample, rtm_test::findPort(c, "Sample"), "new"), "");
  RTC::ExecutionContextService_var pec = rtm_test::ownedContext(p);
  // The consumer stays inactive. Only the producer has to run, since its writes are what discover
  // the dead peer.
  ASSERT_EQ(pec->activate_component(p), RTC::RTC_OK);

  // SIGKILL cannot be caught, so the consumer gets no chance to disconnect or to unbind its name.
  consumer->signal(SIGKILL);
  consumer->waitExit(5s);
  // The next writes fail and drop both connections (before any tool looks).
  ASSERT_TRUE(waitFor(
      [&] {
        const std::string err = producer->stderrText();
        // Two separate messages are needed, one for each connection. Searching again from first +
        // 1 keeps the first message from being counted twice.
        const auto first = err.find("dropped");
        return first != std::string::npos && err.find("dropped", first + 1) != std::string::npos;
      },
      10s))
      << producer->stderrText();
  // The profiles are read only after the messages were seen, because asking a port for its
  // connections can itself clear dead ones and would hide whether the writes did so.
  ASSERT_TRUE(waitFor(
      [&] {
        RTC::ConnectorProfileList_var a = p_long->get_connector_profiles();
        RTC::ConnectorProfileList_var b = p_sample->get_connector_profiles();
        return a->length() == 0 && b->length() == 0;
      },
      15s));
  EXPECT_TRUE(producer->running());
  // Losing a receiver is no failure of the component: it must not go to ERROR as it does when
  // onExecute throws.
  EXPECT_EQ(rtm_test::state(p), RTC::ACTIVE_STATE);
}

// The receiving side notices a dead sender when a tool looks at its connections.
TEST_F(ExampleComponentsTest, KilledSenderDisappearsFromTheInPortsConnections) {
  auto producer = start(EXAMPLE_PRODUCER);
  auto consumer = start(EXAMPLE_CONSUMER);
  RTC::RTObject_var p = component("ExampleProducer0");
  RTC::RTObject_var c = component("ExampleConsumer0");
  ASSERT_FALSE(CORBA::is_nil(p.in()));
  ASSERT_FALSE(CORBA::is_nil(c.in()));
  RTC::PortService_var c_long = rtm_test::findPort(c, "Long");
  ASSERT_NE(rtm_test::connectData(rtm_test::findPort(p, "Long"), c_long, "flush"), "");
  RTC::ConnectorProfileList_var before = c_long->get_connector_profiles();
  // With the sender alive the same query must keep the connection, so the empty list further down
  // is due to its death.
  EXPECT_EQ(before->length(), 1u);
  producer->signal(SIGKILL);
  producer->waitExit(5s);
  // Neither component was activated, so no data traffic reveals the loss. The query is made once
  // without polling, hence it must drop the dead connection before it answers.
  RTC::ConnectorProfileList_var after = c_long->get_connector_profiles();
  EXPECT_EQ(after->length(), 0u) << consumer->stderrText();
  EXPECT_TRUE(consumer->running());
}

TEST_F(ExampleComponentsTest, ProfilesAsToolsReadThemAndExitUnbinds) {
  auto producer = start(EXAMPLE_PRODUCER);
  RTC::RTObject_var p = component("ExampleProducer0");
  ASSERT_FALSE(CORBA::is_nil(p.in()));
  EXPECT_TRUE(p->_is_a("IDL:openrtm.aist.go.jp/OpenRTM/DataFlowComponent:1.0"));
  RTC::ComponentProfile_var profile = p->get_component_profile();
  EXPECT_STREQ(profile->instance_name.in(), "ExampleProducer0");
  EXPECT_STREQ(profile->type_name.in(), "ExampleProducer");
  EXPECT_TRUE(CORBA::is_nil(profile->parent.in()));
  // The four ports are Long, DoubleSeq, Sample and Service.
  EXPECT_EQ(profile->port_profiles.length(), 4u);
  for (CORBA::ULong i = 0; i < profile->properties.length(); ++i) {
    const char* s = nullptr;
    // Tools read property values as strings, so a value stored in the Any as a number or boolean
    // would fail this extraction.
    EXPECT_TRUE(profile->properties[i].value >>= s) << profile->properties[i].name.in();
  }
  RTC::PortService_var out = rtm_test::findPort(p, "Long");
  ASSERT_FALSE(CORBA::is_nil(out.in()));
  EXPECT_EQ(rtm_test::portProperty(out, "port.port_type"), "DataOutPort");
  EXPECT_EQ(rtm_test::portProperty(out, "dataport.data_type"), "IDL:RTC/TimedLong:1.0");
  EXPECT_EQ(rtm_test::portProperty(out, "dataport.subscription_type"), "flush,new,periodic");
  RTC::PortService_var svc = rtm_test::findPort(p, "Service");
  RTC::PortProfile_var sp = svc->get_port_profile();
  ASSERT_EQ(sp->interfaces.length(), 1u);
  EXPECT_STREQ(sp->interfaces[0].instance_name.in(), "EchoService");
  EXPECT_EQ(sp->interfaces[0].polarity, RTC::PROVIDED);

  RTC::ExecutionContextList_var ecs = p->get_owned_contexts();
  ASSERT_EQ(ecs->length(), 1u);
  // Handles of owned contexts count from 0, so the first one has handle 0.
  EXPECT_EQ(p->get_context_handle(ecs[0]), 0);
  EXPECT_TRUE(p->is_alive(ecs[0]));
  EXPECT_TRUE(ecs[0]->_is_a("IDL:omg.org/RTC/ExecutionContextService:1.0"));
  RTC::ExecutionContextService_var ec = RTC::ExecutionContextService::_narrow(ecs[0]);
  RTC::ExecutionContextProfile_var ecp = ec->get_profile();
  // This is the rate given by start(). Comparing doubles exactly is fine because 50 has an exact
  // binary form.
  EXPECT_EQ(ecp->rate, 50.0);
  EXPECT_TRUE(ec->is_running());
  EXPECT_EQ(ec->get_kind(), RTC::PERIODIC);
  SDOPackage::OrganizationList_var orgs = p->get_organizations();
  EXPECT_EQ(orgs->length(), 0u);

  SDOPackage::Configuration_var conf = p->get_configuration();
  SDOPackage::ConfigurationSetList_var sets = conf->get_configuration_sets();
  EXPECT_GE(sets->length(), 2u);  // default and __widget__
  SDOPackage::ConfigurationSet_var active = conf->get_active_configuration_set();
  EXPECT_STREQ(active->id.in(), "default");
  EXPECT_EQ(rtm_test::configurationValue(p, "default", "Label"), "producer");

  // The call must still get its reply although it ends the process, so the end itself is awaited
  // separately.
  EXPECT_EQ(p->exit(), RTC::RTC_OK);
  auto status = producer->waitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // The naming service is still running and the name is looked up once, without polling: the
  // producer has to unbind it before its process ends.
  RTC::RTObject_var gone =
      movo::test::resolveComponent(movo::test::componentPath(naming_.port(), "ExampleProducer0"));
  EXPECT_TRUE(CORBA::is_nil(gone.in()));
}

// A per-type configuration file sets the rate and parameters; a payload of 8 MB (four
// times omniORB's own default limit) passes.
TEST_F(ExampleComponentsTest, ComponentConfigurationFileAndLargePayloads) {
  const std::string conf = dir_.file("producer.conf");
  {
    std::ofstream out(conf);
    // 1000000 doubles of 8 bytes make 8 MB per cycle. At 5 cycles a second that is 40 MB a second,
    // where the usual rate of 50 would ask for 400.
    out << "exec_cxt.periodic.rate: 5\n"
           "conf.default.Label: fromfile\n"
           "conf.default.SeqLength: 1000000\n";
  }
  auto producer = start(EXAMPLE_PRODUCER, {"-o", "Example.ExampleProducer.config_file:" + conf});
  auto consumer = start(EXAMPLE_CONSUMER);
  RTC::RTObject_var p = component("ExampleProducer0");
  RTC::RTObject_var c = component("ExampleConsumer0");
  ASSERT_FALSE(CORBA::is_nil(p.in()));
  ASSERT_FALSE(CORBA::is_nil(c.in()));
  RTC::ExecutionContextService_var pec = rtm_test::ownedContext(p);
  // start() also passes a rate of 50 on the command line, so this shows that the component's own
  // file takes precedence over the general option.
  EXPECT_EQ(pec->get_rate(), 5.0);
  EXPECT_EQ(rtm_test::configurationValue(p, "default", "Label"), "fromfile");

  ASSERT_NE(rtm_test::connectData(rtm_test::findPort(p, "DoubleSeq"),
                                  rtm_test::findPort(c, "DoubleSeq"), "new"),
            "");
  RTC::ExecutionContextService_var cec = rtm_test::ownedContext(c);
  ASSERT_EQ(cec->activate_component(c), RTC::RTC_OK);
  ASSERT_EQ(pec->activate_component(p), RTC::RTC_OK);
  ASSERT_TRUE(
      waitFor([&] { return record().find("DoubleSeq 1000000 ") != std::string::npos; }, 15s))
      << record() << producer->stderrText() << consumer->stderrText();
  // For long sequences the record holds the first three elements, an ellipsis and one last number,
  // so the line stays short. The first three follow the same n, n.25, n.5 pattern as in the short
  // case.
  EXPECT_TRUE(
      std::regex_search(record(), std::regex(R"(DoubleSeq 1000000 (\d+) \1\.25 \1\.5 \.\.\. \d+)")))
      << record();
}

// A naming service that restarts empty gets the names back by the periodic re-bind.
TEST_F(ExampleComponentsTest, RestartedNamingServiceGetsTheNamesBack) {
  auto producer = start(EXAMPLE_PRODUCER);
  RTC::RTObject_var p = component("ExampleProducer0");
  ASSERT_FALSE(CORBA::is_nil(p.in()));
  // The replacement must listen on the same port, the only address the producer was given, so the
  // number is kept before the service stops.
  const int port = naming_.port();
  naming_.stop();
  // omniNames keeps its bindings in its log directory. A new directory makes it start without the
  // old names, so a name found later was bound anew by the producer.
  movo::test::TempDir fresh("rtm_naming_restart");
  ChildProcess restarted;
  ASSERT_TRUE(
      restarted.start({"omniNames", "-start", std::to_string(port), "-logdir", fresh.path(),
                       "-always", "-ORBendPoint", "giop:tcp:127.0.0.1:" + std::to_string(port)}));
  ASSERT_TRUE(waitFor(
      [&] {
        RTC::RTObject_var again =
            movo::test::resolveComponent(movo::test::componentPath(port, "ExampleProducer0"));
        return !CORBA::is_nil(again.in());
      },
      15s, 100ms))
      << producer->stderrText();
  // The producer must have noticed the outage as well as the recovery, not merely bound its name
  // again.
  EXPECT_NE(producer->stderrText().find("reachable again"), std::string::npos);
}

TEST_F(ExampleComponentsTest, WithoutNamingServiceTheReferenceIsWrittenToAFile) {
  // A port nobody listens on.
  auto producer = start(EXAMPLE_PRODUCER, {}, "localhost:1");
  const std::string ior_file = dir_.file("ExampleProducer0.ior");
  // Waits for content and not just for the file to exist, since a file can be seen between its
  // creation and the first write.
  ASSERT_TRUE(waitFor([&] { return !movo::test::readTextFile(ior_file).empty(); }, 10s))
      << producer->stderrText();
  // The line end must be cut off below, because string_to_object expects the bare reference
  // string.
  std::string ior = movo::test::readTextFile(ior_file);
  while (!ior.empty() && (ior.back() == '\n' || ior.back() == '\r')) ior.pop_back();
  CORBA::Object_var obj = movo::test::clientOrb()->string_to_object(ior.c_str());
  // The narrowed reference leads straight to the component, so the calls below work without a name
  // lookup.
  RTC::RTObject_var p = RTC::RTObject::_narrow(obj);
  ASSERT_FALSE(CORBA::is_nil(p.in()));
  RTC::ComponentProfile_var profile = p->get_component_profile();
  EXPECT_STREQ(profile->instance_name.in(), "ExampleProducer0");
  std::string err = producer->stderrText();
  EXPECT_NE(err.find("not reachable"), std::string::npos) << err;
  EXPECT_NE(err.find("IOR:"), std::string::npos) << err;
  EXPECT_NE(err.find("listening on giop:tcp:127.0.0.1:"), std::string::npos) << err;

  // SIGTERM ends it cleanly.
  producer->signal(SIGTERM);
  auto status = producer->waitExit(10s);
  // A process that does not end within 10 s leaves status empty, so this check must come before it
  // is dereferenced.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace
