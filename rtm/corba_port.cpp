/*
 * Exchanges object references between service ports through a connection's name/value list.
 * Registered servants are activated on the POA when the port is attached, and their stringified
 * references are kept. When a connection is made, publishing writes those references into the
 * profile, and subscribing looks up one for each registered consumer and hands it over. The
 * consumers a connection set are remembered under its connector id, so that unsubscribing can
 * release them. One non-recursive mutex guards the three collections.
 */
#include "rtm/corba_port.h"

#include <iostream>

#include "rtm/nv_util.h"
#include "rtm/rt_object.h"
#include "rtm/string_util.h"

namespace RTC {

CorbaPort::CorbaPort(const char* name) : PortBase(name) {
  getProperties().setProperty("port.port_type", "CorbaPort");
}

CorbaPort::~CorbaPort() = default;

// Refuses null names and an instance name already used by another provider; consumers are checked
// separately, so one of each may share a name. After attach() the result is that of the
// activation, before it just true.
bool CorbaPort::registerProvider(const char* instance_name, const char* type_name,
                                 PortableServer::ServantBase& provider) {
  if (!instance_name || !type_name) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& p : providers_) {
    if (p.instance_name == instance_name) return false;
  }
  // The id starts null and the ior empty; deactivate() and publishInterfaces() read these as "not
  // activated" and skip the entry.
  providers_.push_back(Provider{instance_name, type_name, &provider, nullptr, std::string()});
  if (!CORBA::is_nil(poa_.in())) return activateProvider(providers_.back());
  return true;
}

bool CorbaPort::registerConsumer(const char* instance_name, const char* type_name,
                                 CorbaConsumerBase& consumer) {
  if (!instance_name || !type_name) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : consumers_) {
    if (c.instance_name == instance_name) return false;
  }
  consumers_.push_back(Consumer{instance_name, type_name, &consumer});
  return true;
}

// Runs with mutex_ held by the caller. The reference is stringified once here and reused for each
// connection.
bool CorbaPort::activateProvider(Provider& p) {
  try {
    p.oid = poa_->activate_object(p.servant);
    CORBA::Object_var obj = poa_->id_to_reference(p.oid.in());
    p.ior = rtm::objectToString(obj.in());
    return !p.ior.empty();
  } catch (const CORBA::Exception& e) {
    std::cerr << "service port " << getProfileName() << ": cannot activate provider \""
              << p.instance_name << "\" (" << e._name() << ")" << std::endl;
    return false;
  }
}

bool CorbaPort::attach(RTObject_impl& owner, PortableServer::POA_ptr poa) {
  if (!PortBase::attach(owner, poa)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  bool ok = true;
  // The call stands left of && so that one failing provider does not keep the later ones from
  // being activated.
  for (auto& p : providers_) ok = activateProvider(p) && ok;
  return ok;
}

void CorbaPort::deactivate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : providers_) {
      if (p.oid.operator->() == nullptr || CORBA::is_nil(poa_.in())) continue;
      try {
        poa_->deactivate_object(p.oid.in());
      } catch (const CORBA::Exception&) {
      }
      // Clearing the id makes a second deactivate() skip this provider.
      p.oid = static_cast<PortableServer::ObjectId*>(nullptr);
    }
  }
  // Called after the lock is released, because the overrides in this class lock mutex_ themselves
  // and it is not recursive.
  PortBase::deactivate();
}

// With instance_name_ "nav0", getName() "svc", polarity "provided", type "Map" and instance "m",
// this gives "nav0.port.svc.provided.Map.m".
std::string CorbaPort::descriptor(const char* polarity, const std::string& type,
                                  const std::string& instance) const {
  return instance_name_ + ".port." + getName() + "." + polarity + "." + type + "." + instance;
}

PortInterfaceProfileList CorbaPort::interfaceProfiles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  PortInterfaceProfileList list;
  list.length(static_cast<CORBA::ULong>(providers_.size() + consumers_.size()));
  CORBA::ULong i = 0;
  for (const auto& p : providers_) {
    list[i].instance_name = CORBA::string_dup(p.instance_name.c_str());
    list[i].type_name = CORBA::string_dup(p.type_name.c_str());
    list[i].polarity = PROVIDED;
    ++i;
  }
  for (const auto& c : consumers_) {
    list[i].instance_name = CORBA::string_dup(c.instance_name.c_str());
    list[i].type_name = CORBA::string_dup(c.type_name.c_str());
    list[i].polarity = REQUIRED;
    ++i;
  }
  return list;
}

ReturnCode_t CorbaPort::publishInterfaces(ConnectorProfile& profile) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& p : providers_) {
    if (p.ior.empty()) continue;
    // The reference goes in under two keys: the full descriptor, which a mapping can name, and the
    // short "port.<type>.<instance>", which subscribeInterfaces() falls back on.
    rtm::appendString(profile.properties, descriptor("provided", p.type_name, p.instance_name),
                      p.ior);
    rtm::appendString(profile.properties, "port." + p.type_name + "." + p.instance_name, p.ior);
  }
  return RTC_OK;
}

ReturnCode_t CorbaPort::subscribeInterfaces(const ConnectorProfile& profile) {
  coil::Properties props = rtm::toProperties(profile.properties);
  const bool strict =
      rtm::toLower(props.getProperty("port.connection.strictness", "best_effort")) == "strict";
  const std::string id = static_cast<const char*>(profile.connector_id);
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CorbaConsumerBase*> set;
  bool unmatched = false;
  for (const auto& c : consumers_) {
    std::string ior;
    bool found = false;
    // A tool may map this required interface to a provider under another name.
    std::string mapped = props.getProperty(descriptor("required", c.type_name, c.instance_name));
    // The mapping's value is itself a key: "arm0.port.svc.required.Map.m" may hold
    // "nav0.port.svc.provided.Map.m", whose value is the IOR. If that key is absent, the short
    // name is tried.
    if (!mapped.empty() && props.hasKey(mapped)) {
      ior = props.getProperty(mapped);
      found = true;
    } else if (props.hasKey("port." + c.type_name + "." + c.instance_name)) {
      ior = props.getProperty("port." + c.type_name + "." + c.instance_name);
      found = true;
    }
    if (!found) {
      unmatched = true;
      continue;
    }
    std::string lowered = rtm::toLower(rtm::trim(ior));
    // An explicit nil leaves the consumer as it is and does not count as unmatched, even in strict
    // mode.
    if (lowered == "nil" || lowered == "null") continue;
    if (ior.compare(0, 4, "IOR:") != 0) {
      std::cerr << "service port " << getProfileName() << ": reference for \"" << c.instance_name
                << "\" is not an IOR" << std::endl;
      unmatched = true;
      continue;
    }
    CORBA::Object_var obj = rtm::stringToObject(ior);
    if (CORBA::is_nil(obj.in()) || !c.consumer->setObject(obj.in())) {
      std::cerr << "service port " << getProfileName() << ": provider for \"" << c.instance_name
                << "\" is not a " << c.type_name << std::endl;
      unmatched = true;
      continue;
    }
    set.push_back(c.consumer);
  }
  // Recorded before the strict test, so unsubscribeInterfaces() can also release what a refused
  // connection had already set.
  set_by_connection_[id] = set;
  if (strict && unmatched) return RTC_ERROR;
  return RTC_OK;
}

// An unknown connector id is ignored, which also makes a repeated call harmless.
void CorbaPort::unsubscribeInterfaces(const ConnectorProfile& profile) {
  const std::string id = static_cast<const char*>(profile.connector_id);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = set_by_connection_.find(id);
  if (it == set_by_connection_.end()) return;
  for (CorbaConsumerBase* c : it->second) c->releaseObject();
  set_by_connection_.erase(it);
}

}  // namespace RTC
