/*
 * Translates between the sets held by a ConfigAdmin and the CORBA structures that tools exchange.
 * Queries take a copy of a set from the admin, pass it through toSdo and return a newly allocated
 * result that the caller owns. Changes take the opposite path: fromSdo turns the values into text
 * properties first, and the admin then decides whether to accept them. Bad arguments end in an SDO
 * exception, while operations without support here answer false or an empty list.
 */
#include "rtm/sdo_configuration.h"

#include "rtm/nv_util.h"

namespace rtm {

namespace {

// The description lives among the set's properties but has its own field in the SDO structure, so
// it is lifted out and not repeated as data: {description=fast, gain=2} becomes description "fast"
// and the single entry gain.
SDOPackage::ConfigurationSet toSdo(const RTC::ConfigAdmin::ConfigSet& set) {
  SDOPackage::ConfigurationSet out;
  // The string member takes over the duplicate and frees it later; c_str() alone still belongs to
  // the set.
  out.id = CORBA::string_dup(set.id.c_str());
  out.description = CORBA::string_dup(set.data.getProperty("description").c_str());
  coil::Properties data;
  for (const auto& e : set.data.entries()) {
    if (e.first != "description") data.setProperty(e.first, e.second);
  }
  out.configuration_data = toNVList(data);
  return out;
}

// Values of a set from a tool: every entry must have a text form.
bool fromSdo(const SDOPackage::ConfigurationSet& set, coil::Properties& values) {
  // Stops at the first entry without a text form, leaving the earlier ones in values, so callers
  // must discard values on false.
  for (CORBA::ULong i = 0; i < set.configuration_data.length(); ++i) {
    std::string text;
    if (!anyToString(set.configuration_data[i].value, text)) return false;
    values.setProperty(static_cast<const char*>(set.configuration_data[i].name), text);
  }
  return true;
}

}  // namespace

CORBA::Boolean SdoConfiguration::set_device_profile(const SDOPackage::DeviceProfile&) {
  return false;
}
// False tells tools that probe for an observer service that there is none.
CORBA::Boolean SdoConfiguration::add_service_profile(const SDOPackage::ServiceProfile&) {
  return false;
}
CORBA::Boolean SdoConfiguration::add_organization(SDOPackage::Organization_ptr) { return false; }
CORBA::Boolean SdoConfiguration::remove_service_profile(const char*) { return false; }
CORBA::Boolean SdoConfiguration::remove_organization(const char*) { return false; }

SDOPackage::ParameterList* SdoConfiguration::get_configuration_parameters() {
  // The C++ mapping does not allow a null sequence as a result, so having nothing to report is an
  // empty list.
  return new SDOPackage::ParameterList;
}

SDOPackage::NVList* SdoConfiguration::get_configuration_parameter_values() {
  return new SDOPackage::NVList;
}

// Looks only in the active set; having no active set and lacking the key give the same exception.
CORBA::Any* SdoConfiguration::get_configuration_parameter_value(const char* name) {
  if (name == nullptr || name[0] == '\0') throw SDOPackage::InvalidParameter("empty name");
  RTC::ConfigAdmin::ConfigSet set;
  if (!admin_.activeConfigurationSet(set) || !set.data.hasKey(name)) {
    throw SDOPackage::InvalidParameter("no such parameter");
  }
  // The _var frees the Any if the insertion throws; _retn() then hands it to the caller.
  CORBA::Any_var value = new CORBA::Any;
  value.inout() <<= set.data.getProperty(name).c_str();
  return value._retn();
}

CORBA::Boolean SdoConfiguration::set_configuration_parameter(const char*, const CORBA::Any&) {
  return false;
}

SDOPackage::ConfigurationSetList* SdoConfiguration::get_configuration_sets() {
  std::vector<RTC::ConfigAdmin::ConfigSet> sets = admin_.configurationSets();
  SDOPackage::ConfigurationSetList_var list = new SDOPackage::ConfigurationSetList;
  // A CORBA sequence does not grow on indexing, so its length must be set before the elements are
  // assigned.
  list->length(static_cast<CORBA::ULong>(sets.size()));
  for (std::size_t i = 0; i < sets.size(); ++i) list[static_cast<CORBA::ULong>(i)] = toSdo(sets[i]);
  return list._retn();
}

// An empty or unknown id is an InternalError here, unlike the InvalidParameter of the methods that
// change or activate sets.
SDOPackage::ConfigurationSet* SdoConfiguration::get_configuration_set(const char* config_id) {
  RTC::ConfigAdmin::ConfigSet set;
  if (config_id == nullptr || config_id[0] == '\0') throw SDOPackage::InternalError("empty id");
  if (!admin_.configurationSet(config_id, set)) throw SDOPackage::InternalError("no such set");
  return new SDOPackage::ConfigurationSet(toSdo(set));
}

CORBA::Boolean SdoConfiguration::set_configuration_set_values(
    const SDOPackage::ConfigurationSet& configuration_set) {
  const std::string id = static_cast<const char*>(configuration_set.id);
  if (id.empty()) throw SDOPackage::InvalidParameter("empty id");
  coil::Properties values;
  // All values are converted before the admin is called, so one entry that is not text leaves the
  // stored set as it was.
  if (!fromSdo(configuration_set, values)) throw SDOPackage::InvalidParameter("value is not text");
  // A value its parameter refuses is an invalid parameter of the call: the exception
  // carries the reason to the tool (a plain false would look like success to tools that
  // do not read the result).
  std::string refused;
  if (admin_.setConfigurationSetValues(id, values, &refused)) return true;
  if (!refused.empty()) throw SDOPackage::InvalidParameter(refused.c_str());
  return false;
}

SDOPackage::ConfigurationSet* SdoConfiguration::get_active_configuration_set() {
  RTC::ConfigAdmin::ConfigSet set;
  if (!admin_.activeConfigurationSet(set)) throw SDOPackage::NotAvailable("no active set");
  return new SDOPackage::ConfigurationSet(toSdo(set));
}

// Reports failure as set_configuration_set_values does: an exception when the admin gives a
// reason, false when it gives none.
CORBA::Boolean SdoConfiguration::add_configuration_set(
    const SDOPackage::ConfigurationSet& configuration_set) {
  const std::string id = static_cast<const char*>(configuration_set.id);
  if (id.empty()) throw SDOPackage::InvalidParameter("empty id");
  coil::Properties values;
  if (!fromSdo(configuration_set, values)) throw SDOPackage::InvalidParameter("value is not text");
  std::string refused;
  if (admin_.addConfigurationSet(id, values, &refused)) return true;
  if (!refused.empty()) throw SDOPackage::InvalidParameter(refused.c_str());
  return false;
}

CORBA::Boolean SdoConfiguration::remove_configuration_set(const char* config_id) {
  if (config_id == nullptr || config_id[0] == '\0') throw SDOPackage::InvalidParameter("empty id");
  return admin_.removeConfigurationSet(config_id);
}

CORBA::Boolean SdoConfiguration::activate_configuration_set(const char* config_id) {
  // The null and empty tests must come first, since the later ones read the text. An id starting
  // with '_' is answered like an unknown one, even if the admin has such a set.
  if (config_id == nullptr || config_id[0] == '\0' || config_id[0] == '_' ||
      !admin_.haveConfigurationSet(config_id)) {
    throw SDOPackage::InvalidParameter("no such set");
  }
  return admin_.activateConfigurationSet(config_id);
}

}  // namespace rtm
