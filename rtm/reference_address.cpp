/*
 * Reads the IIOP addresses out of an omniORB object reference and words them for error messages.
 * referenceAddresses() walks the profiles of the IOR, addressesText() formats the result, and
 * connectFailureText() combines both with the exception's name and a loopback test to suggest a
 * cause. isConnectFailure() and isCallTimeout() classify an exception by its type and omniORB
 * minor code, so a caller can choose when that text fits. The functions keep no state between
 * calls.
 */
#include "rtm/reference_address.h"

#include <omniORB4/IIOP.h>
#include <omniORB4/minorCode.h>
#include <omniORB4/omniIOR.h>
#include <omniORB4/omniObjRef.h>

#include <cctype>

namespace rtm {

namespace {

// Alternate address component: an encapsulation of (string host, unsigned short port).
bool decodeAlternateAddress(const IOP::TaggedComponent& component, ReferenceAddress& out) {
  const CORBA::ULong length = component.component_data.length();
  if (length == 0) return false;
  try {
    cdrEncapsulationStream stream(component.component_data.get_buffer(), length, 1);
    CORBA::String_var host = stream.unmarshalString();
    CORBA::UShort port = 0;
    port <<= stream;
    // The output is written after both reads have succeeded, so a component that fails to decode
    // leaves it unchanged.
    out.host = host.in();
    out.port = port;
    return true;
  } catch (const CORBA::Exception&) {
    return false;  // a damaged component: the address is simply not shown
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string exceptionText(const CORBA::Exception& e) {
  std::string text = e._name();
  if (const auto* system = CORBA::SystemException::_downcast(&e)) {
    // The minor code says more than the class name, for example TRANSIENT_ConnectFailed instead of
    // TRANSIENT. Without a text for it the class name stays.
    const char* minor = system->NP_minorString();
    if (minor && *minor) text = minor;
  }
  return text;
}

}  // namespace

std::vector<ReferenceAddress> referenceAddresses(CORBA::Object_ptr object) {
  std::vector<ReferenceAddress> addresses;
  if (CORBA::is_nil(object)) return addresses;
  omniObjRef* ref = object->_PR_getobj();
  if (!ref) return addresses;
  omniIOR* ior = ref->_getIOR();
  if (!ior) return addresses;
  try {
    const IOP::TaggedProfileList& profiles = ior->iopProfiles();
    for (CORBA::ULong i = 0; i < profiles.length(); ++i) {
      if (profiles[i].tag != IOP::TAG_INTERNET_IOP) continue;
      IIOP::ProfileBody body;
      IIOP::unmarshalProfile(profiles[i], body);
      // The profile's own address goes in before its alternates, which gives the order the header
      // promises.
      addresses.push_back({body.address.host.in(), body.address.port});
      for (CORBA::ULong c = 0; c < body.components.length(); ++c) {
        ReferenceAddress alternate;
        if (body.components[c].tag == IOP::TAG_ALTERNATE_IIOP_ADDRESS &&
            decodeAlternateAddress(body.components[c], alternate)) {
          addresses.push_back(alternate);
        }
      }
    }
  } catch (const CORBA::Exception&) {
    // A profile that does not decode: whatever came before it is kept.
  }
  // The handler above does not return, so the IOR is released after a decoding failure as well.
  ior->release();
  return addresses;
}

std::string addressesText(const std::vector<ReferenceAddress>& addresses) {
  if (addresses.empty()) return "no IIOP address";
  std::string text;
  for (const auto& a : addresses) {
    if (!text.empty()) text += ", ";
    // A colon inside the host marks an IPv6 literal, which needs brackets to set it apart from the
    // port: "::1" with port 2809 becomes "[::1]:2809".
    const bool v6 = a.host.find(':') != std::string::npos;
    text += (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
  }
  return text;
}

bool isLoopbackHost(const std::string& host) {
  const std::string h = lower(host);
  // rfind() with position 0 is a prefix test. The dot in it lets "localhost.localdomain" pass but
  // not "localhost2".
  if (h == "localhost" || h.rfind("localhost.", 0) == 0) return true;
  if (h == "::1" || h == "[::1]") return true;
  return h.rfind("127.", 0) == 0;
}

bool isCallTimeout(const CORBA::Exception& e) {
  // omniORB can report an expired call as TIMEOUT or as TRANSIENT with its own minor code, so both
  // are tested.
  if (CORBA::TIMEOUT::_downcast(&e) != nullptr) return true;
  if (const auto* transient = CORBA::TRANSIENT::_downcast(&e)) {
    return transient->minor() == omni::TRANSIENT_CallTimedout;
  }
  return false;
}

bool isConnectFailure(const CORBA::Exception& e) {
  if (const auto* transient = CORBA::TRANSIENT::_downcast(&e)) {
    return transient->minor() == omni::TRANSIENT_ConnectFailed ||
           transient->minor() == omni::TRANSIENT_NoUsableProfile;
  }
  return false;
}

std::string connectFailureText(CORBA::Object_ptr object, const CORBA::Exception& e) {
  const std::vector<ReferenceAddress> addresses = referenceAddresses(object);
  bool all_loopback = !addresses.empty();
  for (const auto& a : addresses) all_loopback = all_loopback && isLoopbackHost(a.host);
  std::string text = "cannot connect to " + addressesText(addresses) + ", the address" +
                     (addresses.size() > 1 ? "es" : "") + " in its reference (" + exceptionText(e) +
                     "): its program has ended, or ";
  text += all_loopback ? "runs on another host and publishes a loopback address"
                       : "this host cannot reach that address";
  text += "; the corba.endpoints setting of that program decides the address it publishes";
  return text;
}

}  // namespace rtm
