/*
 * Plays the far side of a component's ports in tests: it looks up ports and contexts, connects
 * them and changes configuration through the component's CORBA interfaces. Connections are
 * described by a ConnectorProfile whose property list carries the transport settings and the
 * reference through which samples are pushed. For a sender that reference is read from the profile
 * after connecting; for a receiver it is put there before. Calls go through the one client ORB,
 * whose root POA is activated on first use.
 */
#include "tests/localizer/rtc_peer.h"

#include "tests/support/client_orb.h"

namespace loc_test {
namespace {

// The sequence has to be lengthened before its new last element can be assigned. The name is
// duplicated because the struct owns it, and inserting a const char* into the Any copies the
// value.
void addProperty(SDOPackage::NVList& list, const char* name, const char* value) {
  const CORBA::ULong n = list.length();
  list.length(n + 1);
  list[n].name = CORBA::string_dup(name);
  list[n].value <<= value;
}

void addDataProperties(SDOPackage::NVList& list, const std::string& data_type) {
  addProperty(list, "dataport.interface_type", "corba_cdr");
  addProperty(list, "dataport.dataflow_type", "push");
  addProperty(list, "dataport.subscription_type", "flush");
  addProperty(list, "dataport.serializer.cdr.endian", "little");
  // An empty data type leaves the property out altogether, which connectPorts uses because it does
  // not know the type.
  if (!data_type.empty()) addProperty(list, "dataport.data_type", data_type.c_str());
}

}  // namespace

// The POA is set up once, on the first call, and the static keeps its reference. Callers get a
// borrowed pointer and must not release it.
PortableServer::POA_ptr testPoa() {
  static PortableServer::POA_var poa = [] {
    CORBA::Object_var obj = movo::test::clientOrb()->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var manager = root->the_POAManager();
    // A POA manager starts in the holding state, where requests to servants are queued; without
    // this call a component's put() to a receiver would not be carried out.
    manager->activate();
    return root;
  }();
  return poa.in();
}

RTC::PortService_ptr findPort(RTC::RTObject_ptr rtc, const std::string& name) {
  RTC::PortServiceList_var ports = rtc->get_ports();
  for (CORBA::ULong i = 0; i < ports->length(); ++i) {
    RTC::PortProfile_var profile = ports[i]->get_port_profile();
    const std::string full(profile->name.in());
    const std::string::size_type dot = full.rfind('.');
    // Only the part after the last dot is compared, so a full name such as "Localizer0.RobotPose"
    // matches "RobotPose". A name without a dot is compared whole.
    const std::string short_name = dot == std::string::npos ? full : full.substr(dot + 1);
    // The list releases its references when it goes out of scope, so the caller gets its own and
    // has to release it.
    if (short_name == name) return RTC::PortService::_duplicate(ports[i]);
  }
  return RTC::PortService::_nil();
}

RTC::ExecutionContext_ptr ownedContext(RTC::RTObject_ptr rtc) {
  RTC::ExecutionContextList_var contexts = rtc->get_owned_contexts();
  if (contexts->length() == 0) return RTC::ExecutionContext::_nil();
  return RTC::ExecutionContext::_duplicate(contexts[0]);
}

RTC::ReturnCode_t connectPorts(RTC::PortService_ptr first, RTC::PortService_ptr second,
                               bool data_ports) {
  RTC::ConnectorProfile profile;
  profile.name = CORBA::string_dup("test_connection");
  profile.connector_id = CORBA::string_dup("");
  profile.ports.length(2);
  profile.ports[0] = RTC::PortService::_duplicate(first);
  profile.ports[1] = RTC::PortService::_duplicate(second);
  if (data_ports) addDataProperties(profile.properties, "");
  return first->connect(profile);
}

bool setConfiguration(RTC::RTObject_ptr rtc,
                      const std::vector<std::pair<std::string, std::string>>& values) {
  try {
    SDOPackage::Configuration_var conf = rtc->get_configuration();
    SDOPackage::ConfigurationSet_var set = conf->get_active_configuration_set();
    SDOPackage::NVList& data = set->configuration_data;
    // Values are changed in a copy of the active set, so parameters not named here are sent back
    // as they were. A name not found is appended as a new entry.
    for (const auto& [name, value] : values) {
      CORBA::ULong i = 0;
      while (i < data.length() && name != data[i].name.in()) ++i;
      if (i == data.length()) {
        data.length(i + 1);
        data[i].name = CORBA::string_dup(name.c_str());
      }
      data[i].value <<= value.c_str();
    }
    if (!conf->set_configuration_set_values(set.in())) return false;
    return conf->activate_configuration_set(set->id.in());
  } catch (const CORBA::Exception&) {
    return false;
  }
}

bool DataSender::connect(RTC::PortService_ptr inport, const std::string& data_type) {
  RTC::ConnectorProfile profile;
  profile.name = CORBA::string_dup("test_sender");
  profile.connector_id = CORBA::string_dup("");
  // Only the component's port is listed, as this end is no port of its own. connect() fills in the
  // profile it is given, and the loop below searches it for the reference the in-port has added.
  profile.ports.length(1);
  profile.ports[0] = RTC::PortService::_duplicate(inport);
  addDataProperties(profile.properties, data_type);
  if (inport->connect(profile) != RTC::RTC_OK) return false;
  for (CORBA::ULong i = 0; i < profile.properties.length(); ++i) {
    if (std::string(profile.properties[i].name.in()) != "dataport.corba_cdr.inport_ior") continue;
    const char* ior = nullptr;
    // The extracted string still belongs to the Any, so it is used while the profile exists and is
    // not freed.
    if (!(profile.properties[i].value >>= ior)) return false;
    CORBA::Object_var obj = movo::test::clientOrb()->string_to_object(ior);
    target_ = OpenRTM::InPortCdr::_narrow(obj);
    return !CORBA::is_nil(target_.in());
  }
  return false;
}

bool connectOutPortTo(RTC::PortService_ptr outport, const std::string& data_type,
                      OpenRTM::InPortCdr_ptr receiver) {
  RTC::ConnectorProfile profile;
  profile.name = CORBA::string_dup("test_receiver");
  profile.connector_id = CORBA::string_dup("");
  profile.ports.length(1);
  profile.ports[0] = RTC::PortService::_duplicate(outport);
  addDataProperties(profile.properties, data_type);
  CORBA::String_var ior = movo::test::clientOrb()->object_to_string(receiver);
  // The receiver's address must be in the profile before connect(), since the out-port learns from
  // it where to push. It is given both as a string and as an object reference.
  addProperty(profile.properties, "dataport.corba_cdr.inport_ior", ior.in());
  const CORBA::ULong n = profile.properties.length();
  profile.properties.length(n + 1);
  profile.properties[n].name = CORBA::string_dup("dataport.corba_cdr.inport_ref");
  profile.properties[n].value <<= receiver;
  return outport->connect(profile) == RTC::RTC_OK;
}

}  // namespace loc_test
