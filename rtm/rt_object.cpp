// The component base: default callbacks, guarded callback calls, ports, configuration
// sets and the RTObject/ComponentAction operations of the servant.
#include "rtm/rt_object.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>

#include "rtm/clock.h"
#include "rtm/in_port_base.h"
#include "rtm/manager.h"
#include "rtm/nv_util.h"
#include "rtm/out_port_base.h"
#include "rtm/periodic_execution_context.h"
#include "rtm/port_base.h"
#include "rtm/sdo_configuration.h"
#include "rtm/string_util.h"

namespace RTC {

namespace {

// Messages about escaping exceptions are repeated at most once per interval (ms)
// per callback, so a callback that throws every cycle does not flood the stream.
constexpr unsigned kExceptionReportIntervalMs = 1000;
// Handles of contexts this component participates in but does not own.
constexpr ExecutionContextHandle_t kParticipantHandleBase = 1000;

// Nil equals nothing here, not even another nil. The searches over participating_ depend on this,
// because detached slots stay in that list as nil. A reference that raises an exception counts as
// different.
bool equivalent(CORBA::Object_ptr a, CORBA::Object_ptr b) {
  if (CORBA::is_nil(a) || CORBA::is_nil(b)) return false;
  try {
    return a->_is_equivalent(b);
  } catch (const CORBA::Exception&) {
    return false;
  }
}

// Shared by all components of the process and therefore atomic: the mutex_ of one component does
// not protect it from another.
std::atomic<unsigned> g_poa_counter{0};

}  // namespace

// The SDO configuration servant is built on config_, the same object that startUp() fills and
// updateConfiguration() applies.
RTObject_impl::RTObject_impl(Manager* manager)
    : manager_(manager), sdo_config_(std::make_unique<rtm::SdoConfiguration>(config_)) {}

RTObject_impl::~RTObject_impl() {
  // Normally shutDown() ran already (the manager does it before deleting); this is
  // the fallback for a component deleted without it.
  for (auto& ec : owned_) {
    if (ec->is_running()) ec->stop();
  }
}

// ---------------------------------------------------------------- user callbacks

ReturnCode_t RTObject_impl::onInitialize() { return RTC_OK; }
ReturnCode_t RTObject_impl::onFinalize() { return RTC_OK; }
// The defaults succeed without doing anything, so a component overrides just the callbacks it
// needs. The argument is the handle of the calling context, passed on unchanged by the on_...
// operations below.
ReturnCode_t RTObject_impl::onStartup(UniqueId) { return RTC_OK; }
ReturnCode_t RTObject_impl::onShutdown(UniqueId) { return RTC_OK; }
ReturnCode_t RTObject_impl::onActivated(UniqueId) { return RTC_OK; }
ReturnCode_t RTObject_impl::onDeactivated(UniqueId) { return RTC_OK; }
ReturnCode_t RTObject_impl::onExecute(UniqueId) { return RTC_OK; }
ReturnCode_t RTObject_impl::onAborting(UniqueId) { return RTC_OK; }
ReturnCode_t RTObject_impl::onError(UniqueId) { return RTC_OK; }
ReturnCode_t RTObject_impl::onReset(UniqueId) { return RTC_OK; }
ReturnCode_t RTObject_impl::onStateUpdate(UniqueId) { return RTC_OK; }
ReturnCode_t RTObject_impl::onRateChanged(UniqueId) { return RTC_OK; }

// Runs one callback and turns whatever it throws into RTC_ERROR; a normal return value passes
// through unchanged. No lock is held during the callback, so it may take as long as it needs and
// use the accessors of this class.
ReturnCode_t RTObject_impl::callSafely(const char* what,
                                       ReturnCode_t (RTObject_impl::*cb)(UniqueId),
                                       UniqueId ec_id) {
  std::string reason;
  try {
    return (this->*cb)(ec_id);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (const CORBA::Exception& e) {
    reason = std::string("CORBA ") + e._name();
  } catch (...) {
    reason = "unknown exception";
  }
  unsigned now = rtm::millisecondClock();
  bool report = true;
  {
    std::lock_guard<std::mutex> lock(report_mutex_);
    for (auto& r : last_reports_) {
      if (r.first == what) {
        // The time moves forward only when a message is printed, so suppressed exceptions do not
        // prolong the silence. After a report at 5000, an exception at 5600 is silent and one at
        // 6000 is printed.
        report = now - r.second >= kExceptionReportIntervalMs;
        if (report) r.second = now;
        // Skips the insertion below, which is for a callback that has not thrown before. Leaving
        // the block also releases report_mutex_ before the stream output.
        goto decided;
      }
    }
    last_reports_.emplace_back(what, now);
  }
decided:
  // Only a failed activation is kept for get_status(), and it is stored even when the printed
  // message is suppressed. The conversion to std::string compares the text, not the pointers.
  if (std::string(what) == "onActivated")
    setFailureMessage(std::string(what) + " raised an exception: " + reason);
  if (report) {
    std::cerr << getInstanceName() << ": " << what << " raised an exception: " << reason
              << std::endl;
  }
  return RTC_ERROR;
}

// ---------------------------------------------------------------- ports

bool RTObject_impl::registerPort(PortBase& port) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (PortBase* p : ports_) {
    // Names must be unique because the settings of a port are looked up by its name. The first
    // test also rejects registering the same object twice.
    if (p == &port || p->getName() == port.getName()) return false;
  }
  // Port settings from the component's configuration: port.<name>.<key>.
  port.getProperties().merge(properties_.getNode("port." + port.getName()));
  // Only the address is stored: the port stays the caller's and must live until shutDown() has
  // deactivated it.
  ports_.push_back(&port);
  // Before activateServant() there is no POA, and that method attaches the ports collected so far.
  // A port added later, for example in onInitialize(), is attached at once.
  if (!CORBA::is_nil(poa_.in())) return port.attach(*this, poa_.in());
  return true;
}

bool RTObject_impl::addInPort(const char* name, InPortBase& port) { return registerPort(port); }
bool RTObject_impl::addOutPort(const char* name, OutPortBase& port) { return registerPort(port); }
bool RTObject_impl::addPort(PortBase& port) { return registerPort(port); }

// ---------------------------------------------------------------- configuration

bool RTObject_impl::updateConfiguration() { return config_.update(); }
// The lock lasts as long as the returned object, so the caller must keep it in a named variable; a
// discarded result unlocks immediately.
std::unique_lock<std::recursive_mutex> RTObject_impl::lockConfiguration() { return config_.lock(); }

// ---------------------------------------------------------------- accessors

std::string RTObject_impl::getInstanceName() const {
  // The mutex is recursive because methods that already hold it, such as activateServant(), call
  // this one.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return properties_.getProperty("instance_name");
}
std::string RTObject_impl::getTypeName() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return properties_.getProperty("type_name");
}
std::string RTObject_impl::getCategory() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return properties_.getProperty("category");
}
coil::Properties& RTObject_impl::getProperties() { return properties_; }
Manager& RTObject_impl::getManager() { return *manager_; }
// The reference is lent, not duplicated: a caller that keeps it must duplicate it and must not
// release this one.
RTC::RTObject_ptr RTObject_impl::getObjRef() const { return ref_.in(); }

LifeCycleState RTObject_impl::getState() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Until startUp() has added a context the component counts as created. Afterwards the first
  // owned context alone decides the state; participating contexts have no influence.
  if (owned_.empty()) return CREATED_STATE;
  return owned_[0]->ownerState();
}
bool RTObject_impl::isActive() const { return getState() == ACTIVE_STATE; }

PeriodicExecutionContext* RTObject_impl::getOwnedContext(std::size_t index) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The context still belongs to owned_, so the caller must not delete the pointer. An index out
  // of range gives null.
  return index < owned_.size() ? owned_[index].get() : nullptr;
}

void RTObject_impl::setProperties(const coil::Properties& props) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  properties_.merge(props);
}

bool RTObject_impl::isExiting() const {
  // Set by exit() or shutDown(), whichever comes first, and not cleared again by the methods here.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return exiting_;
}

// ---------------------------------------------------------------- life cycle (manager)

bool RTObject_impl::activateServant(PortableServer::POA_ptr parent) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  try {
    // One POA per component: destroying it at the end waits for calls in progress
    // on every servant of the component (ports, receivers, providers).
    std::string poa_name = getInstanceName() + "#" + std::to_string(g_poa_counter++);
    // Sharing the parent's manager makes the new POA accept or hold requests together with the
    // parent.
    PortableServer::POAManager_var mgr = parent->the_POAManager();
    CORBA::PolicyList policies;
    // An empty list means the standard policies: the POA assigns the object ids itself, as
    // activate_object() requires, and the references are transient.
    policies.length(0);
    poa_ = parent->create_POA(poa_name.c_str(), mgr.in(), policies);
    oid_ = poa_->activate_object(this);
    CORBA::Object_var obj = poa_->id_to_reference(oid_.in());
    ref_ = ::RTC::RTObject::_narrow(obj.in());
    config_oid_ = poa_->activate_object(sdo_config_.get());
    CORBA::Object_var cobj = poa_->id_to_reference(config_oid_.in());
    config_ref_ = SDOPackage::Configuration::_narrow(cobj.in());
  } catch (const CORBA::Exception& e) {
    std::cerr << getInstanceName() << ": cannot activate the component (" << e._name() << ")"
              << std::endl;
    return false;
  }
  bool ok = true;
  // Picks up the ports registered before the POA existed. Those that already have a reference are
  // skipped, so no port is attached twice.
  for (PortBase* p : ports_) {
    // attach() stands before "&& ok" so that one failing port does not keep the following ones
    // from being attached.
    if (CORBA::is_nil(p->getPortRef())) ok = p->attach(*this, poa_.in()) && ok;
  }
  return ok;
}

// Needs activateServant() first, because the execution context is activated in poa_. The order is
// configuration sets, onInitialize, parameter update, then creation and start of the context.
// initialized_ is set only near the end, so an earlier failure leaves the component marked as not
// initialized.
ReturnCode_t RTObject_impl::startUp() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (initialized_) return PRECONDITION_NOT_MET;
    // The sets lose their "conf." prefix here: "conf.default.gain" arrives as "default.gain". This
    // comes before onInitialize so that the callback finds the sets loaded.
    config_.initialize(properties_.getNode("conf"),
                       properties_.getProperty("configuration.active_config", "default"));
  }
  // Called after the block above has released mutex_, so user code does not run under the lock.
  ReturnCode_t result = on_initialize();
  if (result != RTC_OK) {
    std::cerr << getInstanceName() << ": onInitialize failed" << std::endl;
    return result;
  }
  config_.update();

  double rate = 1000.0;
  // A missing rate silently means 1000 Hz, while "abc", "0" or "-5" gives the message. The reset
  // below is needed because a parsed but unusable number is already in rate.
  if (!rtm::stringTo(properties_.getProperty("exec_cxt.periodic.rate", "1000"), rate) ||
      rate <= 0) {
    std::cerr << getInstanceName() << ": execution rate \""
              << properties_.getProperty("exec_cxt.periodic.rate")
              << "\" is not valid, using 1000 Hz" << std::endl;
    rate = 1000.0;
  }
  coil::Properties options;
  options.setProperty(
      "type", properties_.getProperty("exec_cxt.periodic.type", "PeriodicExecutionContext"));
  options.setProperty("sync_transition",
                      properties_.getProperty("exec_cxt.sync_transition", "YES"));
  options.setProperty("transition_timeout",
                      properties_.getProperty("exec_cxt.transition_timeout", "0.5"));
  auto ec = std::make_unique<PeriodicExecutionContext>(rate, options);
  if (!ec->activate(poa_.in())) return RTC_ERROR;
  // Handle 0 must equal the position the context gets in owned_, since get_context() uses owned
  // handles as indexes.
  ec->bindOwner(*this, 0);
  // Taken before the move below, which leaves ec empty.
  PeriodicExecutionContext* started = ec.get();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    owned_.push_back(std::move(ec));
    initialized_ = true;
  }
  // Starting comes last: callbacks may run from here on, and getState() or getOwnedContext() must
  // already find the context in owned_. mutex_ is free again by now.
  started->start();
  return RTC_OK;
}

// Takes the component down in a fixed order: deactivate, leave foreign contexts, stop the owned
// ones, finalize, then withdraw the ports and CORBA objects. Each step relies on the earlier ones
// having ended the activity it would disturb.
void RTObject_impl::shutDown() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only finalized_ ends the call early. exiting_ may already be true here, because exit() sets
    // it before it asks the manager to finish the component.
    if (finalized_) return;
    exiting_ = true;
  }
  for (auto& ec : owned_) ec->deactivateAll();
  std::vector<ExecutionContext_var> foreign;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto& ec : participating_) {
      // Duplicates are collected under the lock and called after it is released.
      // remove_component() may lead to a detach_context() call on another thread, which needs
      // mutex_ and would otherwise block.
      if (!CORBA::is_nil(ec.in())) foreign.push_back(::RTC::ExecutionContext::_duplicate(ec.in()));
    }
  }
  for (auto& ec : foreign) {
    // A foreign context whose process is gone must not stop the shutdown, so its exception is
    // dropped and the loop goes on.
    try {
      ec->remove_component(ref_.in());
    } catch (const CORBA::Exception&) {
    }
  }
  for (auto& ec : owned_) {
    if (ec->is_running() && ec->stop() != RTC_OK) {
      // A callback never returns (e.g. waits for input without time-out); the
      // component cannot be finalized safely, so the process ends here.
      std::cerr << getInstanceName() << ": a callback does not return; ending the process"
                << std::endl;
      // _Exit() runs no destructors and no atexit handlers, which could otherwise destroy objects
      // that the stuck callback is still using.
      std::_Exit(1);
    }
  }
  // onFinalize is the counterpart of a completed startUp() and is skipped without one. The owned
  // contexts have stopped by now, so it does not overlap with their callbacks.
  if (initialized_) {
    ReturnCode_t r = on_finalize();
    if (r != RTC_OK) std::cerr << getInstanceName() << ": onFinalize failed" << std::endl;
  }
  std::vector<PortBase*> ports;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Works on a copy so that the ports are deactivated without holding mutex_.
    ports = ports_;
  }
  for (PortBase* p : ports) p->deactivate();
  for (auto& ec : owned_) ec->deactivateObject();
  if (!CORBA::is_nil(poa_.in())) {
    try {
      // The second argument waits until the requests running in this POA have ended. mutex_ must
      // be free here, because requests such as get_ports() need it to finish. For the same reason
      // this must not run inside a request to the component; CORBA answers that with
      // BAD_INV_ORDER.
      poa_->destroy(false, true);
    } catch (const CORBA::Exception&) {
    }
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  finalized_ = true;
}

// ---------------------------------------------------------------- ComponentAction

ReturnCode_t RTObject_impl::on_initialize() {
  // Guards the callback by itself because onInitialize takes no context handle, which callSafely()
  // requires. Both handlers fall through to RTC_ERROR, so the caller sees an exception as an
  // ordinary failure.
  try {
    return onInitialize();
  } catch (const std::exception& e) {
    std::cerr << getInstanceName() << ": onInitialize raised an exception: " << e.what()
              << std::endl;
  } catch (...) {
    std::cerr << getInstanceName() << ": onInitialize raised an exception" << std::endl;
  }
  return RTC_ERROR;
}

ReturnCode_t RTObject_impl::on_finalize() {
  try {
    return onFinalize();
  } catch (const std::exception& e) {
    std::cerr << getInstanceName() << ": onFinalize raised an exception: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << getInstanceName() << ": onFinalize raised an exception" << std::endl;
  }
  return RTC_ERROR;
}

ReturnCode_t RTObject_impl::on_startup(ExecutionContextHandle_t h) {
  return callSafely("onStartup", &RTObject_impl::onStartup, h);
}
ReturnCode_t RTObject_impl::on_shutdown(ExecutionContextHandle_t h) {
  return callSafely("onShutdown", &RTObject_impl::onShutdown, h);
}
ReturnCode_t RTObject_impl::on_activated(ExecutionContextHandle_t h) {
  // Pending parameter changes are applied first, so onActivated starts with current values.
  updateConfiguration();
  // Must come before the callback: callSafely() stores the reason of a new failure, and clearing
  // afterwards would erase it.
  setFailureMessage(std::string());
  return callSafely("onActivated", &RTObject_impl::onActivated, h);
}

void RTObject_impl::setFailureMessage(const std::string& message) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  failure_message_ = message;
}

std::string RTObject_impl::failureMessage() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return failure_message_;
}
ReturnCode_t RTObject_impl::on_deactivated(ExecutionContextHandle_t h) {
  return callSafely("onDeactivated", &RTObject_impl::onDeactivated, h);
}
ReturnCode_t RTObject_impl::on_aborting(ExecutionContextHandle_t h) {
  return callSafely("onAborting", &RTObject_impl::onAborting, h);
}
ReturnCode_t RTObject_impl::on_error(ExecutionContextHandle_t h) {
  ReturnCode_t r = callSafely("onError", &RTObject_impl::onError, h);
  // Updating after the callback keeps this call from changing parameters while onError works with
  // them. It also lets new settings take effect while the component is in its error state.
  updateConfiguration();
  return r;
}
ReturnCode_t RTObject_impl::on_reset(ExecutionContextHandle_t h) {
  return callSafely("onReset", &RTObject_impl::onReset, h);
}
ReturnCode_t RTObject_impl::on_execute(ExecutionContextHandle_t h) {
  return callSafely("onExecute", &RTObject_impl::onExecute, h);
}
ReturnCode_t RTObject_impl::on_state_update(ExecutionContextHandle_t h) {
  ReturnCode_t r = callSafely("onStateUpdate", &RTObject_impl::onStateUpdate, h);
  // The same order as in on_error(): the callback finishes with the old values, and the next one
  // sees the new ones. The result is kept in r because the update must not alter it.
  updateConfiguration();
  return r;
}
ReturnCode_t RTObject_impl::on_rate_changed(ExecutionContextHandle_t h) {
  return callSafely("onRateChanged", &RTObject_impl::onRateChanged, h);
}

// ---------------------------------------------------------------- LightweightRTObject

ReturnCode_t RTObject_impl::initialize() { return startUp(); }

ReturnCode_t RTObject_impl::finalize() {
  // Finalization is the manager's job once the component exits.
  return PRECONDITION_NOT_MET;
}

CORBA::Boolean RTObject_impl::is_alive(ExecutionContext_ptr exec_context) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A component on its way out reports false at once, even while its contexts are still being
  // stopped.
  if (exiting_) return false;
  for (auto& ec : owned_) {
    if (equivalent(ec->getObjRef(), exec_context)) return true;
  }
  for (auto& ec : participating_) {
    if (equivalent(ec.in(), exec_context)) return true;
  }
  return false;
}

ReturnCode_t RTObject_impl::exit() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Refuses a component that has not started and a repeated call. Test and assignment share one
    // lock, so of two simultaneous calls just one goes on.
    if (exiting_ || !initialized_) return PRECONDITION_NOT_MET;
    exiting_ = true;
  }
  for (auto& ec : owned_) ec->deactivateAll();
  // Only schedules the end. This call may itself be a request served by the component's POA, and
  // shutDown() waits for such requests, so finishing here would mean waiting for itself.
  manager_->scheduleExit(this);
  return RTC_OK;
}

ExecutionContextHandle_t RTObject_impl::attach_context(ExecutionContext_ptr exec_context) {
  if (CORBA::is_nil(exec_context)) return -1;
  try {
    // Asking for the type may be a remote call, so it is done before the lock is taken. A context
    // that cannot be reached is refused like one of the wrong type.
    if (!exec_context->_is_a("IDL:omg.org/RTC/ExecutionContextService:1.0")) return -1;
  } catch (const CORBA::Exception&) {
    return -1;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (std::size_t i = 0; i < participating_.size(); ++i) {
    // Reuses the first slot freed by detach_context(). With handles 1000 and 1001 given out and
    // 1000 detached, the next context gets 1000 again, so a handle means nothing after its
    // detachment.
    if (CORBA::is_nil(participating_[i].in())) {
      // The argument belongs to the caller, so the list keeps a duplicate of its own.
      participating_[i] = ::RTC::ExecutionContext::_duplicate(exec_context);
      return kParticipantHandleBase + static_cast<ExecutionContextHandle_t>(i);
    }
  }
  participating_.push_back(::RTC::ExecutionContext::_duplicate(exec_context));
  return kParticipantHandleBase + static_cast<ExecutionContextHandle_t>(participating_.size() - 1);
}

ReturnCode_t RTObject_impl::detach_context(ExecutionContextHandle_t exec_handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Must precede the subtraction: a smaller handle would give a negative difference, which becomes
  // a huge index when cast to an unsigned type.
  if (exec_handle < kParticipantHandleBase) return BAD_PARAMETER;
  std::size_t index = static_cast<std::size_t>(exec_handle - kParticipantHandleBase);
  if (index >= participating_.size() || CORBA::is_nil(participating_[index].in()))
    return BAD_PARAMETER;
  // The slot is emptied, not erased. Erasing would shift the later contexts and change the handles
  // already given out for them.
  participating_[index] = ::RTC::ExecutionContext::_nil();
  return RTC_OK;
}

// Handles from 0 to 999 are positions in owned_; from 1000 on, the rest after subtracting the base
// is a position in participating_, so 1002 is slot 2. Negative, unknown and detached handles give
// nil. The result is duplicated because the caller releases it.
ExecutionContext_ptr RTObject_impl::get_context(ExecutionContextHandle_t exec_handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (exec_handle >= 0 && exec_handle < kParticipantHandleBase) {
    if (static_cast<std::size_t>(exec_handle) < owned_.size()) {
      return ::RTC::ExecutionContext::_duplicate(owned_[exec_handle]->getObjRef());
    }
    return ::RTC::ExecutionContext::_nil();
  }
  if (exec_handle >= kParticipantHandleBase) {
    std::size_t index = static_cast<std::size_t>(exec_handle - kParticipantHandleBase);
    if (index < participating_.size())
      return ::RTC::ExecutionContext::_duplicate(participating_[index].in());
  }
  return ::RTC::ExecutionContext::_nil();
}

ExecutionContextList* RTObject_impl::get_owned_contexts() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The _var frees the list if filling it throws; _retn() at the end hands it over to the caller.
  ExecutionContextList_var list = new ExecutionContextList;
  list->length(static_cast<CORBA::ULong>(owned_.size()));
  for (std::size_t i = 0; i < owned_.size(); ++i) {
    list[static_cast<CORBA::ULong>(i)] =
        ::RTC::ExecutionContext::_duplicate(owned_[i]->getObjRef());
  }
  return list._retn();
}

ExecutionContextList* RTObject_impl::get_participating_contexts() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ExecutionContextList_var list = new ExecutionContextList;
  CORBA::ULong n = 0;
  // Sized for every slot first and cut to the used part afterwards: with three slots, one of them
  // detached, the final length is 2.
  list->length(static_cast<CORBA::ULong>(participating_.size()));
  for (auto& ec : participating_) {
    if (!CORBA::is_nil(ec.in())) list[n++] = ::RTC::ExecutionContext::_duplicate(ec.in());
  }
  list->length(n);
  return list._retn();
}

// The inverse of get_context(). Owned contexts are searched first, and a context attached twice
// gives its lower handle. An unknown or nil reference gives -1.
ExecutionContextHandle_t RTObject_impl::get_context_handle(ExecutionContext_ptr cxt) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (std::size_t i = 0; i < owned_.size(); ++i) {
    if (equivalent(owned_[i]->getObjRef(), cxt)) return static_cast<ExecutionContextHandle_t>(i);
  }
  for (std::size_t i = 0; i < participating_.size(); ++i) {
    if (equivalent(participating_[i].in(), cxt)) {
      return kParticipantHandleBase + static_cast<ExecutionContextHandle_t>(i);
    }
  }
  return -1;
}

// ---------------------------------------------------------------- RTObject

ComponentProfile* RTObject_impl::get_component_profile() {
  // Ports and properties are copied under the lock, and the profile is built from the copies.
  // get_port_profile() therefore runs without mutex_ being held.
  std::vector<PortBase*> ports;
  coil::Properties props;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ports = ports_;
    props = properties_;
  }
  ComponentProfile_var profile = new ComponentProfile;
  profile->instance_name = CORBA::string_dup(props.getProperty("instance_name").c_str());
  profile->type_name = CORBA::string_dup(props.getProperty("type_name").c_str());
  profile->description = CORBA::string_dup(props.getProperty("description").c_str());
  profile->version = CORBA::string_dup(props.getProperty("version").c_str());
  profile->vendor = CORBA::string_dup(props.getProperty("vendor").c_str());
  profile->category = CORBA::string_dup(props.getProperty("category").c_str());
  profile->port_profiles.length(static_cast<CORBA::ULong>(ports.size()));
  for (std::size_t i = 0; i < ports.size(); ++i) {
    PortProfile_var pp = ports[i]->get_port_profile();
    // The assignment makes a deep copy, so pp can free its own profile at the end of each round.
    profile->port_profiles[static_cast<CORBA::ULong>(i)] = pp.in();
  }
  profile->parent = ::RTC::RTObject::_nil();
  profile->properties = rtm::toNVList(props);
  return profile._retn();
}

PortServiceList* RTObject_impl::get_ports() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  PortServiceList_var list = new PortServiceList;
  list->length(static_cast<CORBA::ULong>(ports_.size()));
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    // Each element is duplicated because the list releases its references when it is destroyed. A
    // port not attached yet appears as nil.
    list[static_cast<CORBA::ULong>(i)] = ::RTC::PortService::_duplicate(ports_[i]->getPortRef());
  }
  return list._retn();
}

// ---------------------------------------------------------------- SDO

SDOPackage::OrganizationList* RTObject_impl::get_owned_organizations() {
  // An empty list instead of null: the CORBA C++ mapping does not allow a null pointer as the
  // result for a sequence.
  return new SDOPackage::OrganizationList;
}
// The instance name doubles as the SDO id. The copy from string_dup() belongs to the caller, who
// frees it.
char* RTObject_impl::get_sdo_id() { return CORBA::string_dup(getInstanceName().c_str()); }
char* RTObject_impl::get_sdo_type() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return CORBA::string_dup(properties_.getProperty("description").c_str());
}
SDOPackage::DeviceProfile* RTObject_impl::get_device_profile() {
  SDOPackage::DeviceProfile_var profile = new SDOPackage::DeviceProfile;
  profile->device_type = CORBA::string_dup("");
  profile->manufacturer = CORBA::string_dup("");
  profile->model = CORBA::string_dup("");
  profile->version = CORBA::string_dup("");
  return profile._retn();
}
SDOPackage::ServiceProfileList* RTObject_impl::get_service_profiles() {
  return new SDOPackage::ServiceProfileList;
}
SDOPackage::ServiceProfile* RTObject_impl::get_service_profile(const char*) {
  // Consistent with the empty list from get_service_profiles(): no id can match, so each one is
  // refused.
  throw SDOPackage::InvalidParameter("no such service profile");
}
SDOPackage::SDOService_ptr RTObject_impl::get_sdo_service(const char*) {
  throw SDOPackage::InvalidParameter("no such service");
}
SDOPackage::Configuration_ptr RTObject_impl::get_configuration() {
  // Nil until activateServant() has created the reference.
  return SDOPackage::Configuration::_duplicate(config_ref_.in());
}
SDOPackage::Monitoring_ptr RTObject_impl::get_monitoring() {
  throw SDOPackage::InterfaceNotImplemented("no monitoring");
}
SDOPackage::OrganizationList* RTObject_impl::get_organizations() {
  return new SDOPackage::OrganizationList;
}
// One status: "last_failure", why the last activation failed ("" when it did not).
SDOPackage::NVList* RTObject_impl::get_status_list() {
  SDOPackage::NVList_var list = new SDOPackage::NVList;
  list->length(1);
  list[0].name = CORBA::string_dup("last_failure");
  // Inserting a const char* copies the text into the Any, so the temporary string may end with
  // this statement.
  list[0].value <<= failureMessage().c_str();
  return list._retn();
}
CORBA::Any* RTObject_impl::get_status(const char* name) {
  // The null test comes first because building a std::string from a null pointer is undefined
  // behaviour.
  if (name == nullptr || std::string(name) != "last_failure")
    throw SDOPackage::InvalidParameter("no such status");
  CORBA::Any_var value = new CORBA::Any;
  value.inout() <<= failureMessage().c_str();
  return value._retn();
}

}  // namespace RTC
