// Component base: the RTObject servant (most-derived type
// OpenRTM::DataFlowComponent) with the callbacks a component overrides, its ports,
// its execution contexts and its configuration sets.
#ifndef RTM_RT_OBJECT_H
#define RTM_RT_OBJECT_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OpenRTM.hh"
#include "RTC.hh"
#include "SDOPackage.hh"
#include "rtm/config_admin.h"
#include "rtm/properties.h"

namespace rtm {
class SdoConfiguration;
}

namespace RTC {

class Manager;
class PortBase;
class InPortBase;
class OutPortBase;
class PeriodicExecutionContext;

using UniqueId = ExecutionContextHandle_t;

class RTObject_impl : public virtual POA_OpenRTM::DataFlowComponent {
 public:
  explicit RTObject_impl(Manager* manager);
  ~RTObject_impl() override;
  RTObject_impl(const RTObject_impl&) = delete;
  RTObject_impl& operator=(const RTObject_impl&) = delete;

  // Callbacks, all default to RTC_OK. Called on the component's execution-context
  // thread (onInitialize/onFinalize on the creating/ending thread).
  virtual ReturnCode_t onInitialize();
  virtual ReturnCode_t onFinalize();
  virtual ReturnCode_t onStartup(UniqueId ec_id);
  virtual ReturnCode_t onShutdown(UniqueId ec_id);
  virtual ReturnCode_t onActivated(UniqueId ec_id);
  virtual ReturnCode_t onDeactivated(UniqueId ec_id);
  virtual ReturnCode_t onExecute(UniqueId ec_id);
  virtual ReturnCode_t onAborting(UniqueId ec_id);
  virtual ReturnCode_t onError(UniqueId ec_id);
  virtual ReturnCode_t onReset(UniqueId ec_id);
  virtual ReturnCode_t onStateUpdate(UniqueId ec_id);
  virtual ReturnCode_t onRateChanged(UniqueId ec_id);

  bool addInPort(const char* name, InPortBase& port);
  bool addOutPort(const char* name, OutPortBase& port);
  bool addPort(PortBase& port);

  // Binds a configuration parameter to a variable; the default is written to the
  // variable now and used whenever no configuration set gives a value. Conversion
  // from text: operator>> (whole text must convert), bool 0/1/true/false,
  // std::string the whole text, std::vector<T> comma-separated.
  template <class T>
  bool bindParameter(const char* name, T& var, const char* default_value) {
    return config_.bindParameter(name, var, default_value ? default_value : "");
  }
  // Applies pending configuration changes to the bound variables now; true if any
  // variable changed.
  bool updateConfiguration();
  // Held by the layer while it writes bound variables; hold it to read them from a
  // thread other than the execution context's (e.g. a servant on an ORB thread).
  std::unique_lock<std::recursive_mutex> lockConfiguration();
  ConfigAdmin& getConfigAdmin() { return config_; }

  // Why the last activation failed, in the component's own words: tools read it as
  // the SDO status "last_failure" (rtsys adds it to "activate failed"). Cleared when
  // an activation starts; an exception escaping onActivated sets it too.
  void setFailureMessage(const std::string& message);
  std::string failureMessage() const;

  std::string getInstanceName() const;
  std::string getTypeName() const;
  std::string getCategory() const;
  coil::Properties& getProperties();
  Manager& getManager();
  RTC::RTObject_ptr getObjRef() const;
  // In ACTIVE state on its own (first) execution context.
  bool isActive() const;
  LifeCycleState getState() const;
  PeriodicExecutionContext* getOwnedContext(std::size_t index = 0) const;
  PortableServer::POA_ptr getComponentPOA() const { return poa_.in(); }

  // ---- RTC::ComponentAction (called by foreign execution contexts) ----
  ReturnCode_t on_initialize() override;
  ReturnCode_t on_finalize() override;
  ReturnCode_t on_startup(ExecutionContextHandle_t exec_handle) override;
  ReturnCode_t on_shutdown(ExecutionContextHandle_t exec_handle) override;
  ReturnCode_t on_activated(ExecutionContextHandle_t exec_handle) override;
  ReturnCode_t on_deactivated(ExecutionContextHandle_t exec_handle) override;
  ReturnCode_t on_aborting(ExecutionContextHandle_t exec_handle) override;
  ReturnCode_t on_error(ExecutionContextHandle_t exec_handle) override;
  ReturnCode_t on_reset(ExecutionContextHandle_t exec_handle) override;
  // ---- RTC::DataFlowComponentAction ----
  ReturnCode_t on_execute(ExecutionContextHandle_t exec_handle) override;
  ReturnCode_t on_state_update(ExecutionContextHandle_t exec_handle) override;
  ReturnCode_t on_rate_changed(ExecutionContextHandle_t exec_handle) override;
  // ---- RTC::LightweightRTObject ----
  ReturnCode_t initialize() override;
  ReturnCode_t finalize() override;
  CORBA::Boolean is_alive(ExecutionContext_ptr exec_context) override;
  ReturnCode_t exit() override;
  ExecutionContextHandle_t attach_context(ExecutionContext_ptr exec_context) override;
  ReturnCode_t detach_context(ExecutionContextHandle_t exec_handle) override;
  ExecutionContext_ptr get_context(ExecutionContextHandle_t exec_handle) override;
  ExecutionContextList* get_owned_contexts() override;
  ExecutionContextList* get_participating_contexts() override;
  ExecutionContextHandle_t get_context_handle(ExecutionContext_ptr cxt) override;
  // ---- RTC::RTObject ----
  ComponentProfile* get_component_profile() override;
  PortServiceList* get_ports() override;
  // ---- SDOPackage::SDOSystemElement / SDO ----
  SDOPackage::OrganizationList* get_owned_organizations() override;
  char* get_sdo_id() override;
  char* get_sdo_type() override;
  SDOPackage::DeviceProfile* get_device_profile() override;
  SDOPackage::ServiceProfileList* get_service_profiles() override;
  SDOPackage::ServiceProfile* get_service_profile(const char* id) override;
  SDOPackage::SDOService_ptr get_sdo_service(const char* id) override;
  SDOPackage::Configuration_ptr get_configuration() override;
  SDOPackage::Monitoring_ptr get_monitoring() override;
  SDOPackage::OrganizationList* get_organizations() override;
  SDOPackage::NVList* get_status_list() override;
  CORBA::Any* get_status(const char* nme) override;

  // ---- used by the manager ----
  void setProperties(const coil::Properties& props);
  // Creates the component's POA and activates the servant (before initialize()).
  bool activateServant(PortableServer::POA_ptr parent);
  // Creates the execution context, runs onInitialize, applies the initial
  // configuration and starts the context. RTC_OK on success.
  ReturnCode_t startUp();
  // Deactivates in every context, stops the owned ones, runs onFinalize and
  // destroys the component's POA (waits for calls in progress). Not from an upcall
  // of this component.
  void shutDown();
  bool isExiting() const;

  // Invokes a user callback, turning an escaping exception into RTC_ERROR with a
  // message on the error stream.
  ReturnCode_t callSafely(const char* what, ReturnCode_t (RTObject_impl::*cb)(UniqueId),
                          UniqueId ec_id);

 private:
  bool registerPort(PortBase& port);

  Manager* manager_;
  coil::Properties properties_;
  ConfigAdmin config_;
  std::unique_ptr<rtm::SdoConfiguration> sdo_config_;
  mutable std::recursive_mutex mutex_;
  std::string failure_message_;  // under mutex_
  std::vector<PortBase*> ports_;
  std::vector<std::unique_ptr<PeriodicExecutionContext>> owned_;
  std::vector<ExecutionContext_var> participating_;
  PortableServer::POA_var poa_;
  RTC::RTObject_var ref_;
  PortableServer::ObjectId_var oid_;
  SDOPackage::Configuration_var config_ref_;
  PortableServer::ObjectId_var config_oid_;
  std::mutex report_mutex_;
  std::vector<std::pair<std::string, unsigned>> last_reports_;  // callback -> ms
  bool initialized_ = false;
  bool exiting_ = false;
  bool finalized_ = false;
};

}  // namespace RTC

#endif  // RTM_RT_OBJECT_H
