/*
 * Gives each connection to a receiving port its own CORBA servant and passes the payloads that
 * arrive there to the typed port. Publishing checks the requested transport, activates a servant
 * and puts its reference into the profile; subscribing then sets the byte order on that same
 * servant, so it has to come second. Payloads come in through receive(), which calls the typed
 * store() and counts and reports failures. The servant map and the refusal counters share one
 * mutex, which is not held during store().
 */
#include "rtm/in_port_base.h"

#include <iostream>

#include "rtm/clock.h"
#include "rtm/in_port_cdr_provider.h"
#include "rtm/nv_util.h"
#include "rtm/string_util.h"

namespace RTC {

namespace {

// Refusals are reported at most once per this interval (ms); the ones in between
// are counted into the next message.
constexpr unsigned kRefusalReportIntervalMs = 1000;

// First token of the negotiated byte order: "little" (also when the key is absent,
// as with peers that predate it) or "big"; empty for anything else.
std::string negotiatedEndian(const coil::Properties& props) {
  // Just the first token decides, after lowercasing: "Big,little" gives "big", while an unknown
  // first token gives an empty result even if "little" follows.
  std::vector<std::string> tokens =
      rtm::splitList(rtm::toLower(props.getProperty("dataport.serializer.cdr.endian")));
  if (tokens.empty() || tokens[0].empty()) return "little";
  if (tokens[0] == "little" || tokens[0] == "big") return tokens[0];
  return std::string();
}

}  // namespace

InPortBase::InPortBase(const char* name, const std::string& data_type) : PortBase(name) {
  coil::Properties& p = getProperties();
  p.setProperty("port.port_type", "DataInPort");
  p.setProperty("dataport.data_type", data_type);
  p.setProperty("dataport.subscription_type", "Any");
  p.setProperty("dataport.dataflow_type", "push");
  p.setProperty("dataport.interface_type", "corba_cdr");
}

// The POA can keep a servant alive longer than the port, so each one is cut off from the port
// here.
InPortBase::~InPortBase() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& p : providers_) p.second->detach();
}

unsigned long InPortBase::refusedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

OpenRTM::PortStatus InPortBase::receive(const OpenRTM::CdrData& data, bool little_endian) {
  std::string error;
  bool ok = false;
  // Exceptions from decoding are turned into a refusal with a reason, so they do not reach the ORB
  // thread that called put().
  try {
    ok = store(data, little_endian, error);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unexpected failure";
  }
  if (ok) return OpenRTM::PORT_OK;
  std::lock_guard<std::mutex> lock(mutex_);
  ++refused_;
  unsigned now = rtm::millisecondClock();
  // Unsigned subtraction stays right when the clock wraps: with a 32-bit unsigned, last 4294967000
  // and now 704 differ by 1000. The flag lets the first refusal through even if the clock is still
  // below the interval.
  if (!reported_once_ || now - last_report_ms_ >= kRefusalReportIntervalMs) {
    messages() << "in-port " << getProfileName() << ": dropped a payload of " << data.length()
               << " bytes: " << error;
    // For refusals at 0, 300, 600 and 1100 ms, the first is printed, the next two are counted, and
    // the fourth reports "2 more dropped before".
    if (suppressed_ > 0) messages() << " (" << suppressed_ << " more dropped before)";
    messages() << std::endl;
    suppressed_ = 0;
    last_report_ms_ = now;
    reported_once_ = true;
  } else {
    ++suppressed_;
  }
  return OpenRTM::PORT_ERROR;
}

// Offers both orders unless the profile already names some; as "little" is listed first,
// negotiatedEndian() picks it from this default.
void InPortBase::prepareConnect(ConnectorProfile& profile) {
  if (!rtm::hasName(profile.properties, "dataport.serializer.cdr.endian")) {
    rtm::appendString(profile.properties, "dataport.serializer.cdr.endian", "little,big");
  }
}

ReturnCode_t InPortBase::publishInterfaces(ConnectorProfile& profile) {
  coil::Properties props = rtm::toProperties(profile.properties);
  coil::Properties merged = props.getNode("dataport");
  // Settings under "dataport.inport" are merged over the general "dataport" ones, so the checks
  // below see the values meant for the receiving side.
  merged.merge(props.getNode("dataport.inport"));
  if (rtm::toLower(merged.getProperty("dataflow_type")) != "push") {
    messages() << "in-port " << getProfileName() << ": dataflow type \""
               << merged.getProperty("dataflow_type") << "\" is not supported (push only)"
               << std::endl;
    return BAD_PARAMETER;
  }
  if (merged.getProperty("interface_type") != "corba_cdr") {
    messages() << "in-port " << getProfileName() << ": interface type \""
               << merged.getProperty("interface_type") << "\" is not supported (corba_cdr only)"
               << std::endl;
    return BAD_PARAMETER;
  }
  std::string marshaling = merged.getProperty("marshaling_type", "cdr");
  if (marshaling != "cdr") return BAD_PARAMETER;
  // Without a POA there is nothing to activate the servant on.
  if (CORBA::is_nil(poa_.in())) return PRECONDITION_NOT_MET;

  const std::string id = static_cast<const char*>(profile.connector_id);
  auto* provider = new rtm::InPortCdrProvider(*this);
  OpenRTM::InPortCdr_var ref;
  try {
    PortableServer::ObjectId_var oid = poa_->activate_object(provider);
    CORBA::Object_var obj = poa_->id_to_reference(oid.in());
    ref = OpenRTM::InPortCdr::_narrow(obj.in());
  } catch (const CORBA::Exception& e) {
    // Gives up the creator's reference on the failure path too; if activation itself failed, this
    // is the last one.
    provider->_remove_ref();
    messages() << "in-port " << getProfileName() << ": cannot activate the receiver (" << e._name()
               << ")" << std::endl;
    return RTC_ERROR;
  }
  // The POA now holds the only reference that keeps the provider alive.
  provider->_remove_ref();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated connector id replaces its servant. This is done in place because
    // releaseProvider() would lock mutex_ again.
    auto old = providers_.find(id);
    if (old != providers_.end()) {
      rtm::InPortCdrProvider* previous = old->second;
      providers_.erase(old);
      previous->detach();
      try {
        PortableServer::ObjectId_var prev_oid = poa_->servant_to_id(previous);
        poa_->deactivate_object(prev_oid.in());
      } catch (const CORBA::Exception&) {
      }
    }
    providers_[id] = provider;
  }
  std::string ior = rtm::objectToString(ref.in());
  if (ior.empty()) return RTC_ERROR;
  // The reference is published twice, as an IOR string and as an object reference in an Any, so a
  // peer can use either form.
  rtm::appendString(profile.properties, "dataport.corba_cdr.inport_ior", ior);
  CORBA::Any ref_any;
  ref_any <<= ref.in();
  rtm::appendAny(profile.properties, "dataport.corba_cdr.inport_ref", ref_any);
  return RTC_OK;
}

ReturnCode_t InPortBase::subscribeInterfaces(const ConnectorProfile& profile) {
  coil::Properties props = rtm::toProperties(profile.properties);
  std::string endian = negotiatedEndian(props);
  if (endian.empty()) {
    messages() << "in-port " << getProfileName() << ": unsupported byte order \""
               << props.getProperty("dataport.serializer.cdr.endian") << "\"" << std::endl;
    return UNSUPPORTED;
  }
  const std::string id = static_cast<const char*>(profile.connector_id);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = providers_.find(id);
  // No servant under this id means publishInterfaces() did not succeed for the connection.
  if (it == providers_.end()) return RTC_ERROR;
  it->second->setLittleEndian(endian == "little");
  return RTC_OK;
}

// The entry is removed under the lock, so of two concurrent callers one does the teardown and the
// other returns.
void InPortBase::releaseProvider(const std::string& connector_id) {
  rtm::InPortCdrProvider* provider = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = providers_.find(connector_id);
    if (it == providers_.end()) return;
    provider = it->second;
    providers_.erase(it);
  }
  // Detaching must come before deactivation, which makes the POA drop its reference and may delete
  // the servant.
  provider->detach();
  try {
    PortableServer::ObjectId_var oid = poa_->servant_to_id(provider);
    poa_->deactivate_object(oid.in());
  } catch (const CORBA::Exception&) {
  }
}

void InPortBase::unsubscribeInterfaces(const ConnectorProfile& profile) {
  releaseProvider(static_cast<const char*>(profile.connector_id));
}

void InPortBase::deactivate() {
  // The ids are copied first because releaseProvider() locks mutex_ and erases from the map being
  // walked.
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : providers_) ids.push_back(p.first);
  }
  for (auto& id : ids) releaseProvider(id);
  PortBase::deactivate();
}

}  // namespace RTC
