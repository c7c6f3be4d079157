#include "rtm/port_base.h"

#include <omniORB4/minorCode.h>

#include <iostream>

#include "rtm/nv_util.h"
#include "rtm/reference_address.h"
#include "rtm/rt_object.h"
#include "rtm/string_util.h"

namespace RTC {

namespace {

// Two nil references do not count as the same object, and neither does a pair whose comparison
// raises.
bool sameObject(CORBA::Object_ptr a, CORBA::Object_ptr b) {
  if (CORBA::is_nil(a) || CORBA::is_nil(b)) return false;
  try {
    return a->_is_equivalent(b);
  } catch (const CORBA::Exception&) {
    return false;
  }
}

// Time-out of the existence check of a peer port (ms).
constexpr CORBA::ULong kPeerCheckTimeoutMs = 2000;

// Returns true only on clear evidence: the object is denied or the connection is refused. A peer
// that is merely slow or fails in some other way counts as present, so its connection is kept.
bool peerGone(CORBA::Object_ptr peer) {
  CORBA::Object_var probe = CORBA::Object::_duplicate(peer);
  omniORB::setClientCallTimeout(probe.in(), kPeerCheckTimeoutMs);
  // A connection to a peer that died fails first (COMM_FAILURE); the second try
  // opens a new one and tells whether anybody still listens.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      return probe->_non_existent();
    } catch (const CORBA::OBJECT_NOT_EXIST&) {
      return true;
    } catch (const CORBA::TRANSIENT& e) {
      return e.minor() == omni::TRANSIENT_ConnectFailed;
    } catch (const CORBA::COMM_FAILURE&) {
      continue;
    } catch (const CORBA::Exception&) {
      return false;
    }
  }
  return false;
}

}  // namespace

PortBase::PortBase(const char* name) : name_(name ? name : "") {}

PortBase::~PortBase() = default;

// attach() supplies the instance name: "Arm0" and "out" give "Arm0.out". Before that the bare port
// name is used.
std::string PortBase::getProfileName() const {
  return instance_name_.empty() ? name_ : instance_name_ + "." + name_;
}

std::size_t PortBase::connectionCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return connections_.size();
}

bool PortBase::attach(RTObject_impl& owner, PortableServer::POA_ptr poa) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (owner_ != nullptr) return false;
  try {
    owner_ = &owner;
    instance_name_ = owner.getInstanceName();
    poa_ = PortableServer::POA::_duplicate(poa);
    object_id_ = poa_->activate_object(this);
    CORBA::Object_var obj = poa_->id_to_reference(object_id_.in());
    port_ref_ = ::RTC::PortService::_narrow(obj.in());
    owner_ref_ = ::RTC::RTObject::_duplicate(owner.getObjRef());
    return true;
  } catch (const CORBA::Exception& e) {
    messages() << "port \"" << name_ << "\" cannot be activated (" << e._name() << ")" << std::endl;
    owner_ = nullptr;
    return false;
  }
}

void PortBase::deactivate() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Does nothing before attach() or on a second call, when the id is null.
  if (CORBA::is_nil(poa_.in()) || object_id_.operator->() == nullptr) return;
  try {
    poa_->deactivate_object(object_id_.in());
  } catch (const CORBA::Exception&) {
    // Already gone with its POA.
  }
  object_id_ = static_cast<PortableServer::ObjectId*>(nullptr);
}

PortInterfaceProfileList PortBase::interfaceProfiles() const { return PortInterfaceProfileList(); }

void PortBase::pruneDeadConnections() {
  std::vector<ConnectorProfile> connections;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    connections = connections_;
  }
  for (const auto& c : connections) {
    for (CORBA::ULong i = 0; i < c.ports.length(); ++i) {
      if (sameObject(c.ports[i], port_ref_.in())) continue;
      if (peerGone(c.ports[i])) {
        messages() << "port " << getProfileName() << ": connection "
                   << static_cast<const char*>(c.connector_id) << " removed, peer port gone"
                   << std::endl;
        dropConnection(static_cast<const char*>(c.connector_id));
        break;
      }
    }
  }
}

// Checks the peers before answering, so this query can block while one of them does not respond.
PortProfile* PortBase::get_port_profile() {
  pruneDeadConnections();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  PortProfile_var profile = new PortProfile;
  profile->name = CORBA::string_dup(getProfileName().c_str());
  profile->interfaces = interfaceProfiles();
  profile->port_ref = ::RTC::PortService::_duplicate(port_ref_.in());
  profile->connector_profiles.length(static_cast<CORBA::ULong>(connections_.size()));
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    profile->connector_profiles[static_cast<CORBA::ULong>(i)] = connections_[i];
  }
  profile->owner = ::RTC::RTObject::_duplicate(owner_ref_.in());
  profile->properties = rtm::toNVList(properties_);
  return profile._retn();
}

ConnectorProfileList* PortBase::get_connector_profiles() {
  pruneDeadConnections();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ConnectorProfileList_var list = new ConnectorProfileList;
  list->length(static_cast<CORBA::ULong>(connections_.size()));
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    list[static_cast<CORBA::ULong>(i)] = connections_[i];
  }
  return list._retn();
}

ConnectorProfile* PortBase::get_connector_profile(const char* connector_id) {
  ConnectorProfile_var profile = new ConnectorProfile;
  // For an unknown id the caller gets a default profile, since a CORBA operation may not return a
  // null structure.
  findConnection(connector_id ? connector_id : "", profile.inout());
  return profile._retn();
}

// Copies the profile out under the lock, so the caller holds no reference into connections_. out
// is untouched when nothing matches.
bool PortBase::findConnection(const std::string& connector_id, ConnectorProfile& out) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& c : connections_) {
    if (connector_id == static_cast<const char*>(c.connector_id)) {
      out = c;
      return true;
    }
  }
  return false;
}

void PortBase::storeConnection(const ConnectorProfile& profile) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto& c : connections_) {
    if (std::string(c.connector_id) == static_cast<const char*>(profile.connector_id)) {
      // Replacing the entry keeps each connector id unique in the list.
      c = profile;
      return;
    }
  }
  connections_.push_back(profile);
}

bool PortBase::eraseConnection(const std::string& connector_id, ConnectorProfile* removed) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (connector_id == static_cast<const char*>(it->connector_id)) {
      // Copied before erase() destroys the entry; callers that do not need it pass null.
      if (removed) *removed = *it;
      connections_.erase(it);
      return true;
    }
  }
  return false;
}

void PortBase::dropConnection(const std::string& connector_id) {
  ConnectorProfile removed;
  // Only the call that really took the entry out releases the interfaces, so two drops of the same
  // id do so once.
  if (eraseConnection(connector_id, &removed)) unsubscribeInterfaces(removed);
}

ReturnCode_t PortBase::connect(ConnectorProfile& connector_profile) {
  std::string id = static_cast<const char*>(connector_profile.connector_id);
  if (id.empty()) {
    id = rtm::makeUuid();
    connector_profile.connector_id = CORBA::string_dup(id.c_str());
  } else {
    ConnectorProfile existing;
    if (findConnection(id, existing)) return PRECONDITION_NOT_MET;
  }
  if (connector_profile.ports.length() == 0) return BAD_PARAMETER;
  prepareConnect(connector_profile);
  ReturnCode_t result = RTC_ERROR;
  try {
    result = connector_profile.ports[0]->notify_connect(connector_profile);
  } catch (const CORBA::Exception& e) {
    messages() << "port " << getProfileName() << ": connecting failed ("
               << (rtm::isConnectFailure(e) ? rtm::connectFailureText(connector_profile.ports[0], e)
                                            : std::string(e._name()))
               << ")" << std::endl;
    result = BAD_PARAMETER;
  }
  if (result != RTC_OK) {
    // Undo whatever the ports in the chain stored. The chain may have stopped
    // anywhere, so every port is asked; ports that stored nothing answer
    // BAD_PARAMETER.
    for (CORBA::ULong i = 0; i < connector_profile.ports.length(); ++i) {
      try {
        connector_profile.ports[i]->notify_disconnect(id.c_str());
      } catch (const CORBA::Exception&) {
      }
    }
  }
  return result;
}

ReturnCode_t PortBase::notify_connect(ConnectorProfile& connector_profile) {
  const std::string id = static_cast<const char*>(connector_profile.connector_id);
  coil::Properties props = rtm::toProperties(connector_profile.properties);

  // Position of this port in the chain, and whether it is already connected to one
  // of the other ports.
  CORBA::ULong self = connector_profile.ports.length();
  for (CORBA::ULong i = 0; i < connector_profile.ports.length(); ++i) {
    if (sameObject(connector_profile.ports[i], port_ref_.in())) {
      self = i;
      break;
    }
  }
  if (!rtm::isTrue(props.getProperty("dataport.allow_dup_connection", "NO"))) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& c : connections_) {
      if (id == static_cast<const char*>(c.connector_id)) continue;
      for (CORBA::ULong i = 0; i < connector_profile.ports.length(); ++i) {
        if (i == self) continue;
        for (CORBA::ULong j = 0; j < c.ports.length(); ++j) {
          if (sameObject(c.ports[j], connector_profile.ports[i])) return PRECONDITION_NOT_MET;
        }
      }
    }
  }

  ReturnCode_t published = publishInterfaces(connector_profile);
  if (published != RTC_OK) return published;

  ReturnCode_t next = RTC_OK;
  if (self + 1 < connector_profile.ports.length()) {
    try {
      next = connector_profile.ports[self + 1]->notify_connect(connector_profile);
    } catch (const CORBA::Exception& e) {
      messages() << "port " << getProfileName() << ": peer port failed while connecting ("
                 << (rtm::isConnectFailure(e)
                         ? rtm::connectFailureText(connector_profile.ports[self + 1], e)
                         : std::string(e._name()))
                 << ")" << std::endl;
      next = RTC_ERROR;
    }
  }
  if (next != RTC_OK) {
    unsubscribeInterfaces(connector_profile);
    return next;
  }

  ReturnCode_t subscribed = subscribeInterfaces(connector_profile);
  if (subscribed != RTC_OK) {
    unsubscribeInterfaces(connector_profile);
    return subscribed;
  }
  // Stored only now: peers inspect our connections during the chain.
  storeConnection(connector_profile);
  return RTC_OK;
}

ReturnCode_t PortBase::disconnect(const char* connector_id) {
  const std::string id = connector_id ? connector_id : "";
  ConnectorProfile profile;
  if (!findConnection(id, profile)) return BAD_PARAMETER;
  for (CORBA::ULong i = 0; i < profile.ports.length(); ++i) {
    try {
      // The first port that answers decides the result, since it passes the call down the chain
      // itself.
      return profile.ports[i]->notify_disconnect(id.c_str());
    } catch (const CORBA::Exception&) {
      // That port is unreachable: try the next one.
    }
  }
  // Nobody answered, not even this port's own reference: clean up locally.
  dropConnection(id);
  // Reports an error although the local entry is gone, because no port confirmed the disconnect.
  return RTC_ERROR;
}

ReturnCode_t PortBase::notify_disconnect(const char* connector_id) {
  const std::string id = connector_id ? connector_id : "";
  ConnectorProfile profile;
  if (!findConnection(id, profile)) return BAD_PARAMETER;
  // As in notify_connect(), an unlisted port keeps the length here and calls nobody.
  CORBA::ULong self = profile.ports.length();
  for (CORBA::ULong i = 0; i < profile.ports.length(); ++i) {
    if (sameObject(profile.ports[i], port_ref_.in())) {
      self = i;
      break;
    }
  }
  ReturnCode_t result = RTC_OK;
  for (CORBA::ULong i = self + 1; i < profile.ports.length(); ++i) {
    try {
      result = profile.ports[i]->notify_disconnect(id.c_str());
      // One answer is enough, because that port goes on from its own place. With ports 0, 1 and 2
      // and port 1 dead, port 0 calls port 2 directly.
      break;
    } catch (const CORBA::Exception&) {
      // Dead peer: its resources went with it.
    }
  }
  // Done whatever the later ports answered, so a failure there does not keep the entry here.
  dropConnection(id);
  return result;
}

ReturnCode_t PortBase::disconnect_all() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only the ids are collected, because each disconnect() removes entries from connections_.
    for (const auto& c : connections_) ids.push_back(static_cast<const char*>(c.connector_id));
  }
  ReturnCode_t result = RTC_OK;
  for (const auto& id : ids) {
    ReturnCode_t r = disconnect(id.c_str());
    // A failure does not stop the loop; the last one is returned.
    if (r != RTC_OK) result = r;
  }
  return result;
}

}  // namespace RTC
