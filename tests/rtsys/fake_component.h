// A component served from inside the test process, implementing just enough of the
// standard interfaces for rtsys, and recording what rtsys asked of it. It lets the
// rtsys tests check the exact wire behaviour (connector profile contents, the order
// of configuration calls, which context is driven) independently of the rtm layer.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "RTC.hh"
#include "SDOPackage.hh"
#include "tests/support/servant_poa.h"

namespace movo::test {

// Together these servants play one remote component: FakeComponent owns a context, a configuration
// and any number of ports, and its CORBA operations hand out references to them. A request from
// rtsys arrives through the ORB and changes or records state inside the servant it addresses; the
// test then reads that state directly through plain C++ accessors such as state(), calls() and
// receivedConnects(). The context, the configuration and the ports each carry a mutex of their
// own, because the ORB serves requests on its threads while the test runs on another. Ports have
// to be in place before the first request arrives.
class FakeComponent;

// One execution context holding the state of its single participant.
class FakeContext : public POA_RTC::ExecutionContextService {
 public:
  explicit FakeContext(FakeComponent* owner) : owner_(owner) {}
  CORBA::Boolean is_running() override { return true; }
  // The context reports itself as running at all times, so a start request is refused as one to a
  // context already started. A stop is accepted but has no effect on is_running().
  RTC::ReturnCode_t start() override { return RTC::PRECONDITION_NOT_MET; }
  RTC::ReturnCode_t stop() override { return RTC::RTC_OK; }
  // Together with get_kind() this gives the "PERIODIC, 10 Hz, running" text that the cat test
  // looks for, so a changed rate has to be changed there too.
  CORBA::Double get_rate() override { return 10.0; }
  RTC::ReturnCode_t set_rate(CORBA::Double) override { return RTC::RTC_OK; }
  // Membership is fixed: the owner is the one participant, so adding and removing are both
  // refused.
  RTC::ReturnCode_t add_component(RTC::LightweightRTObject_ptr) override {
    return RTC::BAD_PARAMETER;
  }
  RTC::ReturnCode_t remove_component(RTC::LightweightRTObject_ptr) override {
    return RTC::BAD_PARAMETER;
  }
  // These requests depend on the current state: the tests expect a second activate to be answered
  // PRECONDITION_NOT_MET, and a reset to succeed from ERROR_STATE but not from INACTIVE_STATE.
  RTC::ReturnCode_t activate_component(RTC::LightweightRTObject_ptr comp) override;
  RTC::ReturnCode_t deactivate_component(RTC::LightweightRTObject_ptr comp) override;
  RTC::ReturnCode_t reset_component(RTC::LightweightRTObject_ptr comp) override;
  RTC::LifeCycleState get_component_state(RTC::LightweightRTObject_ptr comp) override;
  RTC::ExecutionKind get_kind() override { return RTC::PERIODIC; }
  // By the C++ mapping the caller takes over the returned structure, here and in the other
  // operations returning a pointer to one, so each call needs a fresh allocation and never a
  // pointer to a member.
  RTC::ExecutionContextProfile* get_profile() override;

  RTC::LifeCycleState state();
  // Puts the context into a starting state without any request, for example ERROR_STATE before a
  // reset is tried.
  void setState(RTC::LifeCycleState state);
  // The next transition request is answered RTC_ERROR with the state unchanged, as by
  // a context whose time-out the transition outlasts; the state becomes `final` after
  // `reads` further state queries (never when reads < 0).
  void answerNextTransitionLate(RTC::LifeCycleState final, int reads);

 private:
  RTC::ReturnCode_t transition(RTC::LightweightRTObject_ptr comp, RTC::LifeCycleState from,
                               RTC::LifeCycleState to);
  // Back pointer without ownership; the component holds this context in a unique_ptr and so
  // outlives it.
  FakeComponent* owner_;
  std::mutex mutex_;
  RTC::LifeCycleState state_ = RTC::INACTIVE_STATE;
  bool answer_late_ = false;
  RTC::LifeCycleState late_final_ = RTC::INACTIVE_STATE;
  int late_reads_ = -1;  // state queries until late_final_, -1: none pending
};

// A port keeps two views of its connections: the live ones, which a disconnect shrinks, and the
// profiles as they came in. They differ even for one connection: a profile received with an empty
// connector_id is live under a generated id.
class FakePort : public POA_RTC::PortService {
 public:
  // Data ports describe themselves by properties alone and leave the interfaces empty; a service
  // port lists what it provides or requires.
  FakePort(FakeComponent* owner, std::string name,
           std::vector<std::pair<std::string, std::string>> properties,
           std::vector<RTC::PortInterfaceProfile> interfaces = {});
  RTC::PortProfile* get_port_profile() override;
  RTC::ConnectorProfileList* get_connector_profiles() override;
  RTC::ConnectorProfile* get_connector_profile(const char* id) override;
  // The profile is an inout parameter, which lets the port send back the id it settled on. An
  // empty connector_id comes back as "fake-connection-1" for the first connection, while a given
  // id such as "link-7" is kept.
  RTC::ReturnCode_t connect(RTC::ConnectorProfile& profile) override;
  RTC::ReturnCode_t disconnect(const char* id) override;
  RTC::ReturnCode_t disconnect_all() override;
  RTC::ReturnCode_t notify_connect(RTC::ConnectorProfile& profile) override;
  RTC::ReturnCode_t notify_disconnect(const char* id) override;

  // The caller owns the returned reference and should hold it in a PortService_var.
  RTC::PortService_ptr ref();
  // The profiles received by connect(), as rtsys sent them.
  std::vector<RTC::ConnectorProfile> receivedConnects();
  std::vector<std::string> receivedDisconnects();
  size_t connectionCount();

 private:
  FakeComponent* owner_;
  std::string name_;
  std::vector<std::pair<std::string, std::string>> properties_;
  std::vector<RTC::PortInterfaceProfile> interfaces_;
  std::mutex mutex_;
  std::vector<RTC::ConnectorProfile> connections_;
  std::vector<RTC::ConnectorProfile> received_;
  std::vector<std::string> disconnects_;
  // Starts at 1 because the tests compare the first generated id literally.
  int next_id_ = 1;
};

// Sets and their parameters are kept in vectors because their order shows in the output: rtsys
// lists "Rate, Name", which a sorted map would turn round. Adding or removing sets is refused, so
// the tests work with the sets present from the start.
class FakeConfiguration : public POA_SDOPackage::Configuration {
 public:
  // The tests count on the sets "default", "fast" and the hidden "__widget__" being there after
  // construction.
  FakeConfiguration();
  CORBA::Boolean set_device_profile(const SDOPackage::DeviceProfile&) override { return false; }
  CORBA::Boolean add_service_profile(const SDOPackage::ServiceProfile&) override { return false; }
  CORBA::Boolean add_organization(SDOPackage::Organization_ptr) override { return false; }
  CORBA::Boolean remove_service_profile(const char*) override { return false; }
  CORBA::Boolean remove_organization(const char*) override { return false; }
  // An empty list stands for "nothing here", since the C++ mapping does not allow a null pointer
  // as the result.
  SDOPackage::ParameterList* get_configuration_parameters() override {
    return new SDOPackage::ParameterList;
  }
  SDOPackage::NVList* get_configuration_parameter_values() override {
    return new SDOPackage::NVList;
  }
  CORBA::Any* get_configuration_parameter_value(const char*) override;
  // Writing a single parameter is refused, so a change can only arrive as a whole set through
  // set_configuration_set_values().
  CORBA::Boolean set_configuration_parameter(const char*, const CORBA::Any&) override {
    return false;
  }
  SDOPackage::ConfigurationSetList* get_configuration_sets() override;
  SDOPackage::ConfigurationSet* get_configuration_set(const char* id) override;
  CORBA::Boolean set_configuration_set_values(const SDOPackage::ConfigurationSet& set) override;
  SDOPackage::ConfigurationSet* get_active_configuration_set() override;
  CORBA::Boolean add_configuration_set(const SDOPackage::ConfigurationSet&) override {
    return false;
  }
  CORBA::Boolean remove_configuration_set(const char*) override { return false; }
  CORBA::Boolean activate_configuration_set(const char* id) override;

  // "set(default)" / "activate(default)" in call order.
  std::vector<std::string> calls();
  // Current text of `name` in set `set` ("" if absent).
  std::string value(const std::string& set, const std::string& name);

 private:
  std::mutex mutex_;
  // set id -> ordered (name, value) pairs
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sets_;
  // With "default" active from the start, a change to that set is the case in which rtsys must
  // also activate it again.
  std::string active_ = "default";
  std::vector<std::string> calls_;
};

class FakeComponent : public POA_RTC::RTObject {
 public:
  // Activates itself, its context, configuration and ports on a POA of its own under
  // `poa`. Deleting it waits for the calls in progress on any of them.
  FakeComponent(PortableServer::POA_ptr poa, std::string instance_name);
  ~FakeComponent() override;

  // Adds a port before the component is used; returns it (owned by the component).
  FakePort* addPort(const std::string& name,
                    std::vector<std::pair<std::string, std::string>> properties,
                    std::vector<RTC::PortInterfaceProfile> interfaces = {});
  RTC::RTObject_ptr ref();
  PortableServer::POA_ptr poa() const { return poa_.get(); }
  const std::string& instanceName() const { return instance_name_; }
  FakeContext& context() { return *context_; }
  FakeConfiguration& configuration() { return *configuration_; }
  bool exitCalled() const { return exit_called_; }

  // LightweightRTObject / ComponentAction
  RTC::ReturnCode_t initialize() override { return RTC::RTC_OK; }
  RTC::ReturnCode_t finalize() override { return RTC::PRECONDITION_NOT_MET; }
  CORBA::Boolean is_alive(RTC::ExecutionContext_ptr context) override;
  RTC::ReturnCode_t exit() override;
  // There is exactly one context, so attaching another yields the handle -1 and detaching is
  // refused.
  RTC::ExecutionContextHandle_t attach_context(RTC::ExecutionContext_ptr) override { return -1; }
  RTC::ReturnCode_t detach_context(RTC::ExecutionContextHandle_t) override {
    return RTC::BAD_PARAMETER;
  }
  RTC::ExecutionContext_ptr get_context(RTC::ExecutionContextHandle_t handle) override;
  RTC::ExecutionContextList* get_owned_contexts() override;
  // Empty, so the owned context is the only one rtsys can find: index 0 exists and "-e 1" has to
  // fail.
  RTC::ExecutionContextList* get_participating_contexts() override {
    return new RTC::ExecutionContextList;
  }
  RTC::ExecutionContextHandle_t get_context_handle(RTC::ExecutionContext_ptr context) override;
  // The callbacks accept everything and do nothing; the life cycle state is kept in FakeContext,
  // not here.
  RTC::ReturnCode_t on_initialize() override { return RTC::RTC_OK; }
  RTC::ReturnCode_t on_finalize() override { return RTC::RTC_OK; }
  RTC::ReturnCode_t on_startup(RTC::ExecutionContextHandle_t) override { return RTC::RTC_OK; }
  RTC::ReturnCode_t on_shutdown(RTC::ExecutionContextHandle_t) override { return RTC::RTC_OK; }
  RTC::ReturnCode_t on_activated(RTC::ExecutionContextHandle_t) override { return RTC::RTC_OK; }
  RTC::ReturnCode_t on_deactivated(RTC::ExecutionContextHandle_t) override { return RTC::RTC_OK; }
  RTC::ReturnCode_t on_aborting(RTC::ExecutionContextHandle_t) override { return RTC::RTC_OK; }
  RTC::ReturnCode_t on_error(RTC::ExecutionContextHandle_t) override { return RTC::RTC_OK; }
  RTC::ReturnCode_t on_reset(RTC::ExecutionContextHandle_t) override { return RTC::RTC_OK; }

  // SDO
  SDOPackage::OrganizationList* get_owned_organizations() override {
    return new SDOPackage::OrganizationList;
  }
  // Returned strings are freed by the caller, hence the copy made with string_dup.
  char* get_sdo_id() override { return CORBA::string_dup(instance_name_.c_str()); }
  char* get_sdo_type() override { return CORBA::string_dup("fake"); }
  SDOPackage::DeviceProfile* get_device_profile() override { return new SDOPackage::DeviceProfile; }
  SDOPackage::ServiceProfileList* get_service_profiles() override {
    return new SDOPackage::ServiceProfileList;
  }
  SDOPackage::ServiceProfile* get_service_profile(const char*) override;
  SDOPackage::SDOService_ptr get_sdo_service(const char*) override;
  SDOPackage::Configuration_ptr get_configuration() override;
  SDOPackage::Monitoring_ptr get_monitoring() override;
  SDOPackage::OrganizationList* get_organizations() override {
    return new SDOPackage::OrganizationList;
  }
  SDOPackage::NVList* get_status_list() override { return new SDOPackage::NVList; }
  CORBA::Any* get_status(const char*) override;

  // RTObject
  RTC::ComponentProfile* get_component_profile() override;
  RTC::PortServiceList* get_ports() override;

 private:
  ServantPoa poa_;
  std::string instance_name_;
  std::unique_ptr<FakeContext> context_;
  std::unique_ptr<FakeConfiguration> configuration_;
  std::vector<std::unique_ptr<FakePort>> ports_;
  std::atomic<bool> exit_called_{false};  // set by a call on an ORB thread
};

}  // namespace movo::test
