/*
 * Drives components through their remote interfaces, as an outside tool would, and turns the
 * replies into plain strings, flags and references. Connections start from port references: a
 * connector profile is filled in, sent to its first port, and the id that comes back is the
 * result. Configuration changes read a whole set, edit it and write it back. Returned references
 * belong to the caller, and results such as "" or nil stand for something not found, while CORBA
 * exceptions mostly pass through to the test.
 */
#include "tests/rtm/rtc_client.h"

namespace rtm_test {

namespace {

// Grows the list by one and fills the new last entry. Both the name and the text are copied, so
// the arguments need not outlive the call.
void append(SDOPackage::NVList& list, const char* name, const std::string& value) {
  CORBA::ULong n = list.length();
  list.length(n + 1);
  list[n].name = CORBA::string_dup(name);
  list[n].value <<= value.c_str();
}

std::string connect(RTC::ConnectorProfile& profile) {
  // The profile is passed in and out: the port writes the connector id into it, so the id is read
  // after the call and just when the call returned RTC_OK.
  RTC::ReturnCode_t r = profile.ports[0]->connect(profile);
  if (r != RTC::RTC_OK) return std::string();
  return static_cast<const char*>(profile.connector_id);
}

}  // namespace

RTC::PortService_ptr findPort(RTC::RTObject_ptr rtc, const std::string& port_name) {
  RTC::ComponentProfile_var profile = rtc->get_component_profile();
  // Ports publish their names with the instance in front, so "out" on Producer0 is looked up as
  // "Producer0.out".
  const std::string wanted = std::string(profile->instance_name.in()) + "." + port_name;
  RTC::PortServiceList_var ports = rtc->get_ports();
  for (CORBA::ULong i = 0; i < ports->length(); ++i) {
    RTC::PortProfile_var pp = ports[i]->get_port_profile();
    // The list releases its references when it goes out of scope, so the match is duplicated for
    // the caller.
    if (wanted == pp->name.in()) return RTC::PortService::_duplicate(ports[i]);
  }
  return RTC::PortService::_nil();
}

std::string portProperty(RTC::PortService_ptr port, const std::string& key) {
  RTC::PortProfile_var pp = port->get_port_profile();
  for (CORBA::ULong i = 0; i < pp->properties.length(); ++i) {
    if (key == pp->properties[i].name.in()) {
      const char* s = nullptr;
      // Returning a std::string copies the text before the profile that owns it is freed. A
      // matching entry that holds no string is passed over and the search goes on.
      if (pp->properties[i].value >>= s) return s;
    }
  }
  return std::string();
}

std::string connectData(RTC::PortService_ptr out, RTC::PortService_ptr in,
                        const std::string& subscription) {
  RTC::ConnectorProfile profile;
  profile.name = CORBA::string_dup("test_connection");
  // An empty id leaves it to the port to choose one, which connect then reads back.
  profile.connector_id = CORBA::string_dup("");
  profile.ports.length(2);
  profile.ports[0] = RTC::PortService::_duplicate(out);
  profile.ports[1] = RTC::PortService::_duplicate(in);
  append(profile.properties, "dataport.dataflow_type", "push");
  append(profile.properties, "dataport.interface_type", "corba_cdr");
  append(profile.properties, "dataport.subscription_type", subscription);
  // The data type is taken from the out-port's own profile, so the in-port is offered exactly what
  // the out-port declares.
  append(profile.properties, "dataport.data_type", portProperty(out, "dataport.data_type"));
  return connect(profile);
}

std::string connectService(RTC::PortService_ptr a, RTC::PortService_ptr b) {
  RTC::ConnectorProfile profile;
  profile.name = CORBA::string_dup("test_service");
  profile.connector_id = CORBA::string_dup("");
  profile.ports.length(2);
  profile.ports[0] = RTC::PortService::_duplicate(a);
  profile.ports[1] = RTC::PortService::_duplicate(b);
  // Service connections carry the port type in place of the dataport settings.
  append(profile.properties, "port.port_type", "CorbaPort");
  return connect(profile);
}

RTC::ExecutionContextService_ptr ownedContext(RTC::RTObject_ptr rtc) {
  RTC::ExecutionContextList_var ecs = rtc->get_owned_contexts();
  if (ecs->length() == 0) return RTC::ExecutionContextService::_nil();
  // Narrowing gives a new reference that survives the list, or nil when the context does not offer
  // the service interface.
  return RTC::ExecutionContextService::_narrow(ecs[0]);
}

RTC::LifeCycleState state(RTC::RTObject_ptr rtc) {
  RTC::ExecutionContextService_var ec = ownedContext(rtc);
  return ec->get_component_state(rtc);
}

bool setConfiguration(RTC::RTObject_ptr rtc, const std::string& set, const std::string& name,
                      const std::string& value) {
  // Edits a local copy of the set; the component sees the change when the whole set is sent back.
  // A name not yet in the set is appended.
  SDOPackage::Configuration_var conf = rtc->get_configuration();
  SDOPackage::ConfigurationSet_var cs = conf->get_configuration_set(set.c_str());
  bool replaced = false;
  for (CORBA::ULong i = 0; i < cs->configuration_data.length(); ++i) {
    if (name == cs->configuration_data[i].name.in()) {
      cs->configuration_data[i].value <<= value.c_str();
      replaced = true;
    }
  }
  if (!replaced) append(cs->configuration_data, name.c_str(), value);
  std::string active;
  try {
    // Asks which set is active before writing. NotAvailable means that none is, and the name then
    // stays empty.
    SDOPackage::ConfigurationSet_var a = conf->get_active_configuration_set();
    active = a->id.in();
  } catch (const SDOPackage::NotAvailable&) {
  }
  if (!conf->set_configuration_set_values(cs.in())) return false;
  // Activating again makes the component take up the new value. Another set is written but not
  // activated, so editing it does not switch the component over.
  if (active == set && !conf->activate_configuration_set(set.c_str())) return false;
  return true;
}

std::string configurationValue(RTC::RTObject_ptr rtc, const std::string& set,
                               const std::string& name) {
  SDOPackage::Configuration_var conf = rtc->get_configuration();
  SDOPackage::ConfigurationSet_var cs = conf->get_configuration_set(set.c_str());
  for (CORBA::ULong i = 0; i < cs->configuration_data.length(); ++i) {
    if (name == cs->configuration_data[i].name.in()) {
      // As in portProperty, a value that is not a string counts as absent.
      const char* s = nullptr;
      if (cs->configuration_data[i].value >>= s) return s;
    }
  }
  return std::string();
}

}  // namespace rtm_test
