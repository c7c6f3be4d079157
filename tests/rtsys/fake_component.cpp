/*
 * Plays an RT component inside the test process, answering the standard CORBA calls from memory
 * and recording what clients ask of it. The component activates itself, its context, its
 * configuration and each added port in its own POA, and the destructor ends that POA before the
 * members go. Ports and context reach back through owner_ for names and references. Client calls
 * and the test may run in different threads, so context, ports and configuration each guard their
 * state with a mutex and hand out copies.
 */
#include "tests/rtsys/fake_component.h"

namespace movo::test {

namespace {

// Each value goes into its Any as a string, numbers included. Both string_dup and the Any
// insertion copy, so the result does not depend on the list passed in.
SDOPackage::NVList toNVList(const std::vector<std::pair<std::string, std::string>>& list) {
  SDOPackage::NVList out;
  out.length(static_cast<CORBA::ULong>(list.size()));
  for (CORBA::ULong i = 0; i < out.length(); ++i) {
    out[i].name = CORBA::string_dup(list[i].first.c_str());
    out[i].value <<= list[i].second.c_str();
  }
  return out;
}

}  // namespace

// ---- FakeContext ------------------------------------------------------------------

RTC::ReturnCode_t FakeContext::transition(RTC::LightweightRTObject_ptr comp,
                                          RTC::LifeCycleState from, RTC::LifeCycleState to) {
  // The component is checked before the state, so a nil or foreign reference gives BAD_PARAMETER
  // in whatever state the context is. Comparing references needs no lock, as it touches none of
  // the guarded fields.
  if (CORBA::is_nil(comp) || !comp->_is_equivalent(owner_->ref())) return RTC::BAD_PARAMETER;
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != from) return RTC::PRECONDITION_NOT_MET;
  // Plays a context whose answer fails although the change still comes later. The state is left
  // alone, and clearing the flag lets get_component_state start its countdown.
  if (answer_late_) {
    answer_late_ = false;
    return RTC::RTC_ERROR;
  }
  state_ = to;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t FakeContext::activate_component(RTC::LightweightRTObject_ptr comp) {
  return transition(comp, RTC::INACTIVE_STATE, RTC::ACTIVE_STATE);
}
RTC::ReturnCode_t FakeContext::deactivate_component(RTC::LightweightRTObject_ptr comp) {
  return transition(comp, RTC::ACTIVE_STATE, RTC::INACTIVE_STATE);
}
// Reset leaves ERROR for INACTIVE, not ACTIVE, so a client has to activate the component again
// afterwards.
RTC::ReturnCode_t FakeContext::reset_component(RTC::LightweightRTObject_ptr comp) {
  return transition(comp, RTC::ERROR_STATE, RTC::INACTIVE_STATE);
}

RTC::LifeCycleState FakeContext::get_component_state(RTC::LightweightRTObject_ptr comp) {
  if (CORBA::is_nil(comp) || !comp->_is_equivalent(owner_->ref())) return RTC::CREATED_STATE;
  std::lock_guard<std::mutex> lock(mutex_);
  // With late_reads_ at 2, the first two reads after the failed request return the old state and
  // the third sets and returns late_final_. The counter then stands at -1, which stops the
  // countdown. While answer_late_ is still set, reads do not count.
  if (late_reads_ >= 0 && !answer_late_ && late_reads_-- == 0) state_ = late_final_;
  return state_;
}

RTC::ExecutionContextProfile* FakeContext::get_profile() {
  // The caller owns the returned structure; in a remote call the ORB frees it once the reply is
  // sent.
  auto* profile = new RTC::ExecutionContextProfile;
  profile->kind = RTC::PERIODIC;
  profile->rate = 10.0;
  profile->owner = owner_->ref();
  return profile;
}

RTC::LifeCycleState FakeContext::state() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

// Sets the state directly, past the rules of transition(), so that a test can start from ERROR,
// for instance.
void FakeContext::setState(RTC::LifeCycleState state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
}

// Prepares one late answer. The request must first get past the checks in transition(); then
// `reads` state queries still show the old state. With 0 the very first query shows the final one.
void FakeContext::answerNextTransitionLate(RTC::LifeCycleState final, int reads) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_late_ = true;
  late_final_ = final;
  late_reads_ = reads;
}

// ---- FakePort ---------------------------------------------------------------------

FakePort::FakePort(FakeComponent* owner, std::string name,
                   std::vector<std::pair<std::string, std::string>> properties,
                   std::vector<RTC::PortInterfaceProfile> interfaces)
    : owner_(owner),
      name_(std::move(name)),
      properties_(std::move(properties)),
      interfaces_(std::move(interfaces)) {}

// The caller owns the result. The port must already be active in the component's POA, which
// addPort sees to.
RTC::PortService_ptr FakePort::ref() {
  CORBA::Object_var object = owner_->poa()->servant_to_reference(this);
  return RTC::PortService::_narrow(object);
}

RTC::PortProfile* FakePort::get_port_profile() {
  auto* profile = new RTC::PortProfile;
  // Port names carry the instance name in front: port "in" of instance "Fake0" is reported as
  // "Fake0.in".
  profile->name = CORBA::string_dup((owner_->instanceName() + "." + name_).c_str());
  profile->interfaces.length(static_cast<CORBA::ULong>(interfaces_.size()));
  for (CORBA::ULong i = 0; i < profile->interfaces.length(); ++i)
    profile->interfaces[i] = interfaces_[i];
  profile->port_ref = ref();
  // No lock is held here because get_connector_profiles takes mutex_ itself, and a std::mutex
  // locked twice by one thread would deadlock. The _var frees the list after the assignment below
  // has copied it.
  RTC::ConnectorProfileList_var connections = get_connector_profiles();
  profile->connector_profiles = connections.in();
  profile->owner = owner_->ref();
  profile->properties = toNVList(properties_);
  return profile;
}

RTC::ConnectorProfileList* FakePort::get_connector_profiles() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The profiles are copied while the lock is held, so the caller's list is not affected by a
  // later connect or disconnect.
  auto* list = new RTC::ConnectorProfileList;
  list->length(static_cast<CORBA::ULong>(connections_.size()));
  for (CORBA::ULong i = 0; i < list->length(); ++i) (*list)[i] = connections_[i];
  return list;
}

RTC::ConnectorProfile* FakePort::get_connector_profile(const char* id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : connections_)
    if (std::string(c.connector_id.in()) == id) return new RTC::ConnectorProfile(c);
  // An unknown id gives an empty profile, since a CORBA operation may not return a null structure.
  return new RTC::ConnectorProfile;
}

RTC::ReturnCode_t FakePort::connect(RTC::ConnectorProfile& profile) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before an id is filled in, so a test sees the profile exactly as the client sent it.
  received_.push_back(profile);
  if (std::string(profile.connector_id.in()).empty()) {
    // The profile is an inout parameter, so the id made here travels back to the client, which
    // needs it to disconnect later.
    profile.connector_id =
        CORBA::string_dup(("fake-connection-" + std::to_string(next_id_++)).c_str());
  }
  // Stored on this side only: enough for rtsys, which talks to the first port.
  connections_.push_back(profile);
  return RTC::RTC_OK;
}

RTC::ReturnCode_t FakePort::disconnect(const char* id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Noted before the search, so requests with an unknown id show up in receivedDisconnects() too.
  disconnects_.push_back(id);
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (std::string(it->connector_id.in()) == id) {
      // Erasing invalidates the iterator, so the loop must be left at once.
      connections_.erase(it);
      return RTC::RTC_OK;
    }
  }
  return RTC::BAD_PARAMETER;
}

// Empties the list without an entry in disconnects_, which holds only the ids given to
// disconnect().
RTC::ReturnCode_t FakePort::disconnect_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.clear();
  return RTC::RTC_OK;
}

// The notify calls change nothing, as connect() here does not pass the profile on to the other
// ports.
RTC::ReturnCode_t FakePort::notify_connect(RTC::ConnectorProfile&) { return RTC::RTC_OK; }
RTC::ReturnCode_t FakePort::notify_disconnect(const char*) { return RTC::RTC_OK; }

std::vector<RTC::ConnectorProfile> FakePort::receivedConnects() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<std::string> FakePort::receivedDisconnects() {
  std::lock_guard<std::mutex> lock(mutex_);
  return disconnects_;
}

size_t FakePort::connectionCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

// ---- FakeConfiguration ------------------------------------------------------------

FakeConfiguration::FakeConfiguration() {
  // The sets share the parameter name Rate with different values, so a test can tell which set was
  // changed or read. __widget__ is served as a set like the others.
  sets_ = {{"default", {{"Rate", "1.0"}, {"Name", "alpha"}}},
           {"fast", {{"Rate", "10.0"}, {"Name", "beta"}}},
           {"__widget__", {{"Rate", "slider.0.1"}}}};
}

CORBA::Any* FakeConfiguration::get_configuration_parameter_value(const char*) {
  throw SDOPackage::InvalidParameter("not supported");
}

SDOPackage::ConfigurationSetList* FakeConfiguration::get_configuration_sets() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto* list = new SDOPackage::ConfigurationSetList;
  list->length(static_cast<CORBA::ULong>(sets_.size()));
  for (CORBA::ULong i = 0; i < list->length(); ++i) {
    (*list)[i].id = CORBA::string_dup(sets_[i].first.c_str());
    (*list)[i].description = CORBA::string_dup("");
    (*list)[i].configuration_data = toNVList(sets_[i].second);
  }
  return list;
}

SDOPackage::ConfigurationSet* FakeConfiguration::get_configuration_set(const char* id) {
  SDOPackage::ConfigurationSetList_var all = get_configuration_sets();
  // Searches a private copy, so no lock is held while the result is built.
  for (CORBA::ULong i = 0; i < all->length(); ++i)
    if (std::string(all[i].id.in()) == id) return new SDOPackage::ConfigurationSet(all[i]);
  throw SDOPackage::InternalError("no such set");
}

CORBA::Boolean FakeConfiguration::set_configuration_set_values(
    const SDOPackage::ConfigurationSet& set) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string id = set.id.in();
  // Logged before the set is looked up, so calls() also shows requests for sets that do not exist.
  calls_.push_back("set(" + id + ")");
  for (auto& [set_id, values] : sets_) {
    if (set_id != id) continue;
    for (CORBA::ULong i = 0; i < set.configuration_data.length(); ++i) {
      const char* text = nullptr;
      if (!(set.configuration_data[i].value >>= text)) return false;  // values travel as text
      const std::string name = set.configuration_data[i].name.in();
      bool found = false;
      for (auto& kv : values) {
        if (kv.first == name) {
          kv.second = text;
          found = true;
        }
      }
      // A name the set does not have yet is added instead of refused; existing names keep their
      // place and get the new text.
      if (!found) values.emplace_back(name, text);
    }
    return true;
  }
  return false;
}

SDOPackage::ConfigurationSet* FakeConfiguration::get_active_configuration_set() {
  // The list has to be fetched before the lock is taken, because get_configuration_sets locks the
  // same mutex and would otherwise deadlock.
  SDOPackage::ConfigurationSetList_var all = get_configuration_sets();
  std::lock_guard<std::mutex> lock(mutex_);
  for (CORBA::ULong i = 0; i < all->length(); ++i)
    if (active_ == all[i].id.in()) return new SDOPackage::ConfigurationSet(all[i]);
  throw SDOPackage::NotAvailable("no active set");
}

CORBA::Boolean FakeConfiguration::activate_configuration_set(const char* id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The attempt is logged even when the id turns out to be unknown. In that case the exception
  // below leaves active_ as it was.
  calls_.push_back(std::string("activate(") + id + ")");
  for (const auto& set : sets_) {
    if (set.first == id) {
      active_ = id;
      return true;
    }
  }
  throw SDOPackage::InvalidParameter("unknown set");
}

std::vector<std::string> FakeConfiguration::calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// Lets a test read a stored value without a CORBA call. A missing set and a missing parameter both
// give an empty string.
std::string FakeConfiguration::value(const std::string& set, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, values] : sets_)
    if (id == set)
      for (const auto& kv : values)
        if (kv.first == name) return kv.second;
  return "";
}

// ---- FakeComponent ----------------------------------------------------------------

FakeComponent::FakeComponent(PortableServer::POA_ptr poa, std::string instance_name)
    : poa_(poa),
      instance_name_(std::move(instance_name)),
      context_(std::make_unique<FakeContext>(this)),
      configuration_(std::make_unique<FakeConfiguration>()) {
  // The context and the configuration already exist here, so a call that arrives right after
  // activation finds them. The _var frees the previous id at each assignment.
  PortableServer::ObjectId_var id = poa_.get()->activate_object(this);
  id = poa_.get()->activate_object(context_.get());
  id = poa_.get()->activate_object(configuration_.get());
}

// The servants are members: they are deleted only once the calls still in progress
// on them (rtsys may have its reply and be gone already) are over.
FakeComponent::~FakeComponent() { poa_.destroy(); }

FakePort* FakeComponent::addPort(const std::string& name,
                                 std::vector<std::pair<std::string, std::string>> properties,
                                 std::vector<RTC::PortInterfaceProfile> interfaces) {
  // Holding the ports by unique_ptr keeps their addresses fixed while the vector grows, so the
  // returned pointer stays valid as long as the component. No lock is taken, so ports are to be
  // added before clients call.
  ports_.push_back(
      std::make_unique<FakePort>(this, name, std::move(properties), std::move(interfaces)));
  PortableServer::ObjectId_var id = poa_.get()->activate_object(ports_.back().get());
  return ports_.back().get();
}

RTC::RTObject_ptr FakeComponent::ref() {
  CORBA::Object_var object = poa_.get()->servant_to_reference(this);
  return RTC::RTObject::_narrow(object);
}

CORBA::Boolean FakeComponent::is_alive(RTC::ExecutionContext_ptr context) {
  CORBA::Object_var mine = poa_.get()->servant_to_reference(context_.get());
  // True only for the component's own context, whatever its life-cycle state. The nil check comes
  // first because nothing may be called on a nil reference.
  return !CORBA::is_nil(context) && context->_is_equivalent(mine);
}

// Only notes the request. The servants stay active, so the client gets its reply and the test can
// go on using the component.
RTC::ReturnCode_t FakeComponent::exit() {
  exit_called_ = true;
  return RTC::RTC_OK;
}

RTC::ExecutionContext_ptr FakeComponent::get_context(RTC::ExecutionContextHandle_t handle) {
  // There is a single context with handle 0; other handles give nil instead of an exception.
  if (handle != 0) return RTC::ExecutionContext::_nil();
  CORBA::Object_var object = poa_.get()->servant_to_reference(context_.get());
  return RTC::ExecutionContext::_narrow(object);
}

RTC::ExecutionContextList* FakeComponent::get_owned_contexts() {
  auto* list = new RTC::ExecutionContextList;
  list->length(1);
  (*list)[0] = get_context(0);
  return list;
}

RTC::ExecutionContextHandle_t FakeComponent::get_context_handle(RTC::ExecutionContext_ptr context) {
  // Uses the same comparison as is_alive, so a nil or foreign context gives -1.
  return is_alive(context) ? 0 : -1;
}

SDOPackage::ServiceProfile* FakeComponent::get_service_profile(const char*) {
  throw SDOPackage::InvalidParameter("no such service");
}

SDOPackage::SDOService_ptr FakeComponent::get_sdo_service(const char*) {
  throw SDOPackage::InvalidParameter("no such service");
}

SDOPackage::Configuration_ptr FakeComponent::get_configuration() {
  CORBA::Object_var object = poa_.get()->servant_to_reference(configuration_.get());
  return SDOPackage::Configuration::_narrow(object);
}

SDOPackage::Monitoring_ptr FakeComponent::get_monitoring() {
  // Reports the whole interface as absent, unlike the InvalidParameter used where a name is
  // unknown.
  throw SDOPackage::InterfaceNotImplemented("no monitoring");
}

CORBA::Any* FakeComponent::get_status(const char*) {
  throw SDOPackage::InvalidParameter("no status");
}

RTC::ComponentProfile* FakeComponent::get_component_profile() {
  auto* profile = new RTC::ComponentProfile;
  profile->instance_name = CORBA::string_dup(instance_name_.c_str());
  profile->type_name = CORBA::string_dup("Fake");
  profile->description = CORBA::string_dup("component served by the test");
  profile->version = CORBA::string_dup("1.0");
  profile->vendor = CORBA::string_dup("test");
  profile->category = CORBA::string_dup("Test");
  profile->port_profiles.length(static_cast<CORBA::ULong>(ports_.size()));
  for (CORBA::ULong i = 0; i < profile->port_profiles.length(); ++i) {
    // Each port builds its own profile under its own lock. The _var frees that profile after the
    // assignment has copied it.
    RTC::PortProfile_var port = ports_[i]->get_port_profile();
    profile->port_profiles[i] = port.in();
  }
  // Nil marks a component that is not part of a composite one.
  profile->parent = RTC::RTObject::_nil();
  profile->properties = toNVList({{"instance_name", instance_name_}, {"type_name", "Fake"}});
  return profile;
}

RTC::PortServiceList* FakeComponent::get_ports() {
  auto* list = new RTC::PortServiceList;
  list->length(static_cast<CORBA::ULong>(ports_.size()));
  // The sequence element takes over the reference that ref() returns, so nothing has to be
  // released here.
  for (CORBA::ULong i = 0; i < list->length(); ++i) (*list)[i] = ports_[i]->ref();
  return list;
}

}  // namespace movo::test
