// Components inside the test process (one manager for the whole program, naming
// off): instance numbering, callback order of the execution context, the points at
// which configuration changes arrive, data ports and service-port matching.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BasicDataType.hh"
#include "ExampleService.hh"
#include "rtm/nv_util.h"
#include "rtm/periodic_execution_context.h"
#include "rtm/rtm.h"

namespace {

using namespace std::chrono_literals;

// Polls the condition every 5 ms until it holds or the timeout passes. The condition runs on the
// test thread many times, so it must be cheap and repeatable. The steady clock keeps the deadline
// unaffected by changes to the system time.
template <class Condition>
bool eventually(Condition c, std::chrono::milliseconds timeout = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (c()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check, since the condition may have come true during the final sleep.
  return c();
}

// Records its callbacks; onExecute fails on request.
class Recorder : public RTC::DataFlowComponentBase {
 public:
  // The ports are tied to the value members: a test sets out_value_ and calls out_.write(), and
  // in_.read() fills in_value_.
  explicit Recorder(RTC::Manager* m)
      : RTC::DataFlowComponentBase(m),
        in_("In", in_value_),
        out_("Out", out_value_),
        provided_port_("Provided"),
        required_port_("Required") {}

  // Ports and parameters are registered here, before the component can be activated. The service
  // tests depend on the provider being echo0 and the consumer echo1, so a plain connect must not
  // link them.
  RTC::ReturnCode_t onInitialize() override {
    addInPort("In", in_);
    addOutPort("Out", out_);
    provided_port_.registerProvider("echo0", "Example::EchoService", echo_);
    addPort(provided_port_);
    required_port_.registerConsumer("echo1", "Example::EchoService", consumer_);
    addPort(required_port_);
    bindParameter("Gain", gain_, "1.5");
    bindParameter("Fail", fail_, "0");
    log("onInitialize");
    return RTC::RTC_OK;
  }
  // Copies the gain as the callback sees it, so a test can tell a value applied before activation
  // from one that arrives later.
  RTC::ReturnCode_t onActivated(RTC::UniqueId) override {
    gain_at_activation_ = gain_;
    log("onActivated");
    return RTC::RTC_OK;
  }
  RTC::ReturnCode_t onDeactivated(RTC::UniqueId) override {
    log("onDeactivated");
    return RTC::RTC_OK;
  }
  // Logs before it returns, so the failing call is in the record as well.
  RTC::ReturnCode_t onExecute(RTC::UniqueId) override {
    log("onExecute");
    return fail_ ? RTC::RTC_ERROR : RTC::RTC_OK;
  }
  RTC::ReturnCode_t onStateUpdate(RTC::UniqueId) override {
    log("onStateUpdate");
    return RTC::RTC_OK;
  }
  RTC::ReturnCode_t onAborting(RTC::UniqueId) override {
    log("onAborting");
    return RTC::RTC_OK;
  }
  RTC::ReturnCode_t onError(RTC::UniqueId) override {
    log("onError");
    return RTC::RTC_OK;
  }
  RTC::ReturnCode_t onReset(RTC::UniqueId) override {
    log("onReset");
    return RTC::RTC_OK;
  }
  // Left out of the log on purpose of the exact lists the tests compare: a fresh component must
  // show onInitialize alone.
  RTC::ReturnCode_t onStartup(RTC::UniqueId) override {
    startup_thread_ = std::this_thread::get_id();
    return RTC::RTC_OK;
  }
  // The thread id is stored before the atomic counter goes up, so a test that has seen the new
  // count can read rate_thread_ without a race.
  RTC::ReturnCode_t onRateChanged(RTC::UniqueId) override {
    rate_thread_ = std::this_thread::get_id();
    rate_changes_++;
    return RTC::RTC_OK;
  }

  // Called from the context thread while tests read from their own, hence the mutex. Only a repeat
  // of the last entry is dropped: onError, onError gives one entry, while onExecute,
  // onStateUpdate, onExecute gives three. onActivated is exempt, so a second activation in a row
  // would show.
  void log(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (calls_.empty() || calls_.back() != what || what == "onActivated") calls_.push_back(what);
  }
  // Returns a copy, so a test can take iterators into it while the context keeps logging.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // Reads under the configuration lock because the context thread may be writing the bound
  // variable.
  double gain() {
    auto lock = lockConfiguration();
    return gain_;
  }

  // Servant behind the provided port. The returned string is duplicated because, under the CORBA
  // mapping, the caller takes ownership and frees it.
  struct Echo : public virtual POA_Example::EchoService {
    char* echo(const char* text) override { return CORBA::string_dup(text); }
    CORBA::Long add(CORBA::Long a, CORBA::Long b) override { return a + b; }
  };

  RTC::TimedLong in_value_;
  RTC::TimedLong out_value_;
  RTC::InPort<RTC::TimedLong> in_;
  RTC::OutPort<RTC::TimedLong> out_;
  RTC::CorbaPort provided_port_;
  RTC::CorbaPort required_port_;
  RTC::CorbaConsumer<Example::EchoService> consumer_;
  Echo echo_;
  double gain_ = 0;
  double gain_at_activation_ = 0;
  int fail_ = 0;
  // Atomic because the test polls it while the context thread counts up.
  std::atomic<int> rate_changes_{0};
  std::thread::id startup_thread_;
  std::thread::id rate_thread_;

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;  // consecutive repeats collapsed
};

// Alternating keys and values. The rate of 200 gives a period of 5 ms, and tests read back both
// that rate and the gain of 1.5, so a change here must be matched there.
const char* const kRecorderSpec[] = {"implementation_id",
                                     "Recorder",
                                     "type_name",
                                     "Recorder",
                                     "description",
                                     "test",
                                     "version",
                                     "1.0",
                                     "vendor",
                                     "test",
                                     "category",
                                     "Test",
                                     "conf.default.Gain",
                                     "1.5",
                                     "exec_cxt.periodic.rate",
                                     "200",
                                     ""};
// A second type built from the same Recorder class, differing in its limit of one instance.
const char* const kSingleSpec[] = {
    "implementation_id", "Single", "type_name", "Single", "category", "Test",
    "max_instance",      "1",      ""};

// Brings the manager up once before the first test and shuts it down after the last. Components
// created by one test stay in the manager during the next ones.
class ManagerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Writable arrays, because argv holds plain char pointers and string literals would not
    // convert. The count of 5 passed to init leaves out the closing nullptr.
    char prog[] = "component_test";
    char o[] = "-o";
    char naming[] = "naming.enable:NO";
    char o2[] = "-o";
    char keep[] = "manager.shutdown_on_nortcs:NO";  // tests run one by one, too
    char* argv[] = {prog, o, naming, o2, keep, nullptr};
    manager_ = RTC::Manager::init(5, argv);
    // Installed before activateManager, which runs it; without the factories registered here,
    // createComponent would know neither type.
    manager_->setModuleInitProc([](RTC::Manager* m) {
      coil::Properties profile(kRecorderSpec);
      m->registerFactory(profile, RTC::Create<Recorder>, RTC::Delete<Recorder>);
      coil::Properties single(kSingleSpec);
      m->registerFactory(single, RTC::Create<Recorder>, RTC::Delete<Recorder>);
    });
    ASSERT_TRUE(manager_->activateManager());
    // The argument true makes the call return at once, so the tests can run while the manager
    // serves requests in the background.
    manager_->runManager(true);
  }
  void TearDown() override { manager_->shutdown(); }
  RTC::Manager* manager_ = nullptr;
};
// Runs during static initialization, before the tests start. GoogleTest takes ownership of the
// environment, so g_env must not be deleted.
ManagerEnvironment* g_env =
    static_cast<ManagerEnvironment*>(::testing::AddGlobalTestEnvironment(new ManagerEnvironment));

// Gives null when creation is refused or the object is no Recorder, so callers assert the pointer
// before using it. The argument may carry options after a question mark, as in
// "Recorder?instance_name=Special".
Recorder* create(const char* typeName = "Recorder") {
  return dynamic_cast<Recorder*>(g_env->manager_->createComponent(typeName));
}

// Callers that keep the reference in a _var duplicate it first, because the _var releases what it
// holds when it goes out of scope.
RTC::ExecutionContextService_ptr ec(Recorder* r) { return r->getOwnedContext()->getObjRef(); }

TEST(ComponentTest, InstancesAreNumberedPerTypeAndProfileRateIsUsed) {
  Recorder* a = create();
  Recorder* b = create();
  Recorder* named = create("Recorder?instance_name=Special");
  ASSERT_TRUE(a && b && named);
  // Only the prefix is compared, and then that the names differ: the number depends on how many
  // instances already exist.
  EXPECT_EQ(a->getInstanceName().substr(0, 8), "Recorder");
  EXPECT_NE(a->getInstanceName(), b->getInstanceName());
  EXPECT_EQ(named->getInstanceName(), "Special");
  EXPECT_EQ(ec(a)->get_rate(), 200.0);
  std::ostringstream refused;
  g_env->manager_->setMessageStream(refused);
  EXPECT_EQ(g_env->manager_->createComponent("NoSuchType"), nullptr);
  // max_instance 1: a second instance is refused.
  EXPECT_NE(g_env->manager_->createComponent("Single"), nullptr);
  EXPECT_EQ(g_env->manager_->createComponent("Single"), nullptr);
  // Must come before refused goes out of scope, or the manager would keep writing to a destroyed
  // stream.
  g_env->manager_->setMessageStream(std::cerr);
  EXPECT_EQ(a->calls(), std::vector<std::string>{"onInitialize"});
}

TEST(ComponentTest, CallbackOrderOfActivationErrorAndReset) {
  Recorder* r = create();
  ASSERT_TRUE(r);
  RTC::ExecutionContextService_var context = RTC::ExecutionContextService::_duplicate(ec(r));
  RTC::RTObject_var self = RTC::RTObject::_duplicate(r->getObjRef());
  // Drops onInitialize, so that onActivated is the first entry compared below.
  r->clearCalls();
  EXPECT_EQ(context->activate_component(self), RTC::RTC_OK);
  EXPECT_TRUE(r->isActive());
  // Five entries are onActivated plus two full cycles of onExecute and onStateUpdate. The context
  // keeps adding more, so only the first five are compared.
  ASSERT_TRUE(eventually([&] { return r->calls().size() >= 5; }));
  std::vector<std::string> c = r->calls();
  EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + 5),
            (std::vector<std::string>{"onActivated", "onExecute", "onStateUpdate", "onExecute",
                                      "onStateUpdate"}));
  EXPECT_EQ(context->deactivate_component(self), RTC::RTC_OK);
  EXPECT_EQ(r->calls().back(), "onDeactivated");

  // A non-OK onExecute: exit action of ACTIVE, entry of ERROR, then onError.
  {
    auto lock = r->lockConfiguration();
    r->fail_ = 1;
  }
  r->clearCalls();
  EXPECT_EQ(context->activate_component(self), RTC::RTC_OK);
  ASSERT_TRUE(eventually([&] { return context->get_component_state(self) == RTC::ERROR_STATE; }));
  // The state can read ERROR before the first onError has been logged, so the log needs its own
  // wait. Further onError calls collapse into one entry. Note that the failed cycle has no
  // onStateUpdate.
  ASSERT_TRUE(eventually([&] { return r->calls().size() >= 5; }));
  c = r->calls();
  EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + 5),
            (std::vector<std::string>{"onActivated", "onExecute", "onDeactivated", "onAborting",
                                      "onError"}));
  {
    auto lock = r->lockConfiguration();
    r->fail_ = 0;
  }
  // Deactivation is valid only from ACTIVE; a component in ERROR goes back to INACTIVE through a
  // reset.
  EXPECT_EQ(context->deactivate_component(self), RTC::PRECONDITION_NOT_MET);
  EXPECT_EQ(context->reset_component(self), RTC::RTC_OK);
  EXPECT_EQ(context->get_component_state(self), RTC::INACTIVE_STATE);
  EXPECT_EQ(r->calls().back(), "onReset");
}

// Startup and rate-change callbacks run on the context's own thread too.
TEST(ComponentTest, RateChangesReachTheContextThread) {
  Recorder* r = create();
  ASSERT_TRUE(r);
  RTC::ExecutionContextService_var context = RTC::ExecutionContextService::_duplicate(ec(r));
  // A rate of zero has no period and is refused; the single rate change awaited below belongs to
  // the valid call after it.
  EXPECT_EQ(context->set_rate(0.0), RTC::BAD_PARAMETER);
  EXPECT_EQ(context->set_rate(100.0), RTC::RTC_OK);
  EXPECT_EQ(context->get_rate(), 100.0);
  ASSERT_TRUE(eventually([&] { return r->rate_changes_ == 1; }));
  EXPECT_EQ(r->rate_thread_, r->startup_thread_);
  EXPECT_NE(r->rate_thread_, std::this_thread::get_id());
  RTC::ExecutionContextProfile_var profile = context->get_profile();
  EXPECT_EQ(profile->rate, 100.0);
  EXPECT_EQ(profile->kind, RTC::PERIODIC);
}

TEST(ComponentTest, ChangesWhileInactiveArriveBeforeOnActivated) {
  Recorder* r = create();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->gain(), 1.5);
  SDOPackage::Configuration_var conf = r->get_configuration();
  SDOPackage::ConfigurationSet_var set = conf->get_configuration_set("default");
  for (CORBA::ULong i = 0; i < set->configuration_data.length(); ++i) {
    if (std::string(set->configuration_data[i].name.in()) == "Gain")
      set->configuration_data[i].value <<= "2.5";
  }
  // This only stores the values in the set. Until the set is activated again, it no longer counts
  // as the active configuration, hence the exception on the next line.
  ASSERT_TRUE(conf->set_configuration_set_values(set.in()));
  EXPECT_THROW(conf->get_active_configuration_set(), SDOPackage::NotAvailable);
  ASSERT_TRUE(conf->activate_configuration_set("default"));
  // At 200 Hz this spans about ten periods, enough for a wrongly early update to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r->gain(), 1.5);  // inactive: nothing applied yet
  RTC::RTObject_var self = RTC::RTObject::_duplicate(r->getObjRef());
  EXPECT_EQ(ec(r)->activate_component(self), RTC::RTC_OK);
  // Read without waiting: activate_component returns after onActivated has run, and by then the
  // 2.5 had been applied.
  EXPECT_EQ(r->gain_at_activation_, 2.5);
  EXPECT_EQ(ec(r)->deactivate_component(self), RTC::RTC_OK);
  EXPECT_THROW(conf->activate_configuration_set("nosuchset"), SDOPackage::InvalidParameter);
}

TEST(ComponentTest, DataFlowsBetweenPortsAndDisconnectClearsBothSides) {
  Recorder* a = create();
  Recorder* b = create();
  ASSERT_TRUE(a && b);
  RTC::ConnectorProfile prof;
  prof.name = CORBA::string_dup("ab");
  prof.connector_id = CORBA::string_dup("");
  prof.ports.length(2);
  prof.ports[0] = RTC::PortService::_duplicate(a->out_.getPortRef());
  prof.ports[1] = RTC::PortService::_duplicate(b->in_.getPortRef());
  rtm::appendString(prof.properties, "dataport.dataflow_type", "push");
  rtm::appendString(prof.properties, "dataport.interface_type", "corba_cdr");
  rtm::appendString(prof.properties, "dataport.subscription_type", "flush");
  // The profile is passed in and out: after the call it also holds the connector id and the
  // negotiated properties, which the checks and the disconnect below use.
  ASSERT_EQ(a->out_.getPortRef()->connect(prof), RTC::RTC_OK);
  std::string endian;
  EXPECT_TRUE(rtm::findString(prof.properties, "dataport.serializer.cdr.endian", endian));
  EXPECT_EQ(endian, "little,big");
  std::string ior;
  EXPECT_TRUE(rtm::findString(prof.properties, "dataport.corba_cdr.inport_ior", ior));
  EXPECT_EQ(ior.compare(0, 4, "IOR:"), 0);

  // The same id again is refused; so is a second connection between the same ports.
  EXPECT_EQ(a->out_.getPortRef()->connect(prof), RTC::PRECONDITION_NOT_MET);
  RTC::ConnectorProfile dup = prof;
  dup.connector_id = CORBA::string_dup("");
  // Cuts the properties back to the three appended above, dropping what the first connect added,
  // so that the request looks new and only the port pair repeats.
  dup.properties.length(3);
  EXPECT_EQ(a->out_.getPortRef()->connect(dup), RTC::PRECONDITION_NOT_MET);

  for (CORBA::Long v = 1; v <= 3; ++v) {
    a->out_value_.data = v;
    EXPECT_TRUE(a->out_.write());
  }
  // All three samples must have arrived before the first read. Reading then gives the oldest, 1,
  // so flush keeps the order and loses none.
  ASSERT_TRUE(eventually([&] { return b->in_.unreadCount() == 3; }));
  ASSERT_TRUE(b->in_.read());
  EXPECT_EQ(b->in_value_.data, 1);

  // Disconnecting at the in-port removes the connection on both sides.
  EXPECT_EQ(b->in_.getPortRef()->disconnect(prof.connector_id), RTC::RTC_OK);
  EXPECT_EQ(a->out_.connectionCount(), 0u);
  EXPECT_EQ(b->in_.connectionCount(), 0u);
  EXPECT_EQ(b->in_.getPortRef()->disconnect(prof.connector_id), RTC::BAD_PARAMETER);

  // Unsupported transport settings are refused.
  RTC::ConnectorProfile pull = prof;
  pull.connector_id = CORBA::string_dup("");
  pull.properties.length(0);
  rtm::appendString(pull.properties, "dataport.dataflow_type", "pull");
  rtm::appendString(pull.properties, "dataport.interface_type", "corba_cdr");
  std::ostringstream refused;
  a->out_.setMessageStream(refused);
  EXPECT_NE(a->out_.getPortRef()->connect(pull), RTC::RTC_OK);
  a->out_.setMessageStream(std::cerr);
  EXPECT_EQ(a->out_.connectionCount(), 0u);
}

// "periodic" pushes only the newest sample once per period; it needs a rate.
TEST(ComponentTest, PeriodicSubscriptionPushesTheNewestAtItsRate) {
  Recorder* a = create();
  Recorder* b = create();
  ASSERT_TRUE(a && b);
  RTC::ConnectorProfile prof;
  prof.name = CORBA::string_dup("periodic");
  prof.connector_id = CORBA::string_dup("");
  prof.ports.length(2);
  prof.ports[0] = RTC::PortService::_duplicate(a->out_.getPortRef());
  prof.ports[1] = RTC::PortService::_duplicate(b->in_.getPortRef());
  rtm::appendString(prof.properties, "dataport.dataflow_type", "push");
  rtm::appendString(prof.properties, "dataport.interface_type", "corba_cdr");
  rtm::appendString(prof.properties, "dataport.subscription_type", "periodic");
  // Copied before push_rate is appended, so this profile lacks the rate and connect refuses it.
  RTC::ConnectorProfile no_rate = prof;
  std::ostringstream refused;
  a->out_.setMessageStream(refused);
  EXPECT_EQ(a->out_.getPortRef()->connect(no_rate), RTC::BAD_PARAMETER);
  a->out_.setMessageStream(std::cerr);
  rtm::appendString(prof.properties, "dataport.publisher.push_rate", "10");
  ASSERT_EQ(a->out_.getPortRef()->connect(prof), RTC::RTC_OK);
  // The push rate of 10 means one push per 100 ms, and this loop normally ends well within one
  // period.
  for (CORBA::Long v = 1; v <= 50; ++v) {
    a->out_value_.data = v;
    a->out_.write();
  }
  ASSERT_TRUE(eventually([&] { return b->in_.isNew(); }));
  // Two and a half periods, time for a last push if the first one went out while the loop was
  // still writing. That is why up to two samples are accepted, and the last must be 50.
  std::this_thread::sleep_for(250ms);
  CORBA::Long last = 0;
  std::size_t received = 0;
  while (b->in_.read()) {
    last = b->in_value_.data;
    ++received;
  }
  EXPECT_EQ(last, 50);
  EXPECT_LE(received, 2u);
  a->out_.getPortRef()->disconnect(prof.connector_id);
}

TEST(ComponentTest, ServicePortsMatchByLegacyKeyOrToolMapping) {
  Recorder* a = create();
  Recorder* b = create();
  ASSERT_TRUE(a && b);
  RTC::ConnectorProfile prof;
  prof.name = CORBA::string_dup("svc");
  prof.connector_id = CORBA::string_dup("");
  prof.ports.length(2);
  prof.ports[0] = RTC::PortService::_duplicate(b->required_port_.getPortRef());
  prof.ports[1] = RTC::PortService::_duplicate(a->provided_port_.getPortRef());
  // Instance names differ (echo1 wanted, echo0 provided): only a mapping links them.
  ASSERT_EQ(b->required_port_.getPortRef()->connect(prof), RTC::RTC_OK);
  EXPECT_TRUE(CORBA::is_nil(b->consumer_._ptr()));
  // The full key joins instance name, port name, direction, interface type and interface name. For
  // an instance called Special it would be
  // "Special.port.Provided.provided.Example::EchoService.echo0". The shorter key checked below has
  // no instance or port name.
  std::string provided_key =
      a->getInstanceName() + ".port.Provided.provided.Example::EchoService.echo0";
  std::string value;
  EXPECT_TRUE(rtm::findString(prof.properties, provided_key, value));
  EXPECT_TRUE(rtm::findString(prof.properties, "port.Example::EchoService.echo0", value));
  b->required_port_.getPortRef()->disconnect(prof.connector_id);

  RTC::ConnectorProfile mapped;
  mapped.name = CORBA::string_dup("svc");
  mapped.connector_id = CORBA::string_dup("");
  mapped.ports = prof.ports;
  // The mapping's key names the consumer and its value names the provider's key, which links echo1
  // to echo0 despite the different names.
  rtm::appendString(mapped.properties,
                    b->getInstanceName() + ".port.Required.required.Example::EchoService.echo1",
                    provided_key);
  ASSERT_EQ(b->required_port_.getPortRef()->connect(mapped), RTC::RTC_OK);
  ASSERT_FALSE(CORBA::is_nil(b->consumer_._ptr()));
  EXPECT_EQ(b->consumer_->add(20, 22), 42);
  b->required_port_.getPortRef()->disconnect(mapped.connector_id);
  // Disconnecting must also clear the consumer, so it cannot call a provider it is no longer
  // connected to.
  EXPECT_TRUE(CORBA::is_nil(b->consumer_._ptr()));

  // Strict matching refuses the unmatched consumer.
  RTC::ConnectorProfile strict;
  strict.name = CORBA::string_dup("svc");
  strict.connector_id = CORBA::string_dup("");
  strict.ports = prof.ports;
  rtm::appendString(strict.properties, "port.connection.strictness", "strict");
  // The same mismatch was accepted above without strictness. Here connect fails, and neither port
  // may keep a half-made connection.
  EXPECT_EQ(b->required_port_.getPortRef()->connect(strict), RTC::RTC_ERROR);
  EXPECT_EQ(b->required_port_.connectionCount(), 0u);
  EXPECT_EQ(a->provided_port_.connectionCount(), 0u);
}

TEST(ComponentTest, ExitFinalizesTheComponent) {
  Recorder* r = create();
  ASSERT_TRUE(r);
  // Name and reference are taken before exit, because r must not be used once the component is
  // being destroyed.
  const std::string name = r->getInstanceName();
  RTC::RTObject_var self = RTC::RTObject::_duplicate(r->getObjRef());
  EXPECT_EQ(self->exit(), RTC::RTC_OK);
  // exit may return before the component is gone, so the test polls until a call on the old
  // reference reports that the object no longer exists.
  EXPECT_TRUE(eventually([&] {
    try {
      RTC::ComponentProfile_var profile = self->get_component_profile();
      return false;
    } catch (const CORBA::OBJECT_NOT_EXIST&) {
      return true;
    }
  }));
  EXPECT_EQ(g_env->manager_->getComponent(name), nullptr);
}

}  // namespace
