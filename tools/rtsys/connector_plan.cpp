/*
 * Decides whether ports may be connected, and with which connector name and properties.
 * planConnection() branches on the type of the first port: data ports get missing defaults filled
 * in and are then checked against what each port offers, while service ports are paired interface
 * by interface. The user's properties are copied in first and defaults only fill absent keys, so
 * the offer check covers both. The first refusal writes its reason to error and ends the planning.
 */
#include "tools/rtsys/connector_plan.h"

#include <algorithm>
#include <cctype>

namespace rtsys {

namespace {

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can have.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  const size_t begin = s.find_first_not_of(" \t\r\n");
  // Text of blanks only gives "", and without this return begin would be npos and substr() would
  // throw.
  if (begin == std::string::npos) return "";
  const size_t end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

void addDefault(PropertyList& list, const std::string& key, const std::string& value) {
  // A key that is present with an empty value counts as set and stays empty.
  if (!findProperty(list, key)) list.emplace_back(key, value);
}

bool isDataPort(const std::string& type) { return type == "DataInPort" || type == "DataOutPort"; }

// Every chosen value must be one a port offers for the same key (a port that offers
// "Any" accepts everything); keys a port does not advertise are not checked on it.
bool checkOffers(const std::vector<PortDescription>& ports, const PropertyList& chosen,
                 std::string* error) {
  for (const auto& [key, value] : chosen) {
    for (const auto& port : ports) {
      auto offered = findProperty(port.properties, key);
      if (!offered) continue;
      // A substring search after lower-casing, so "Any", "ANY" and "push,any" all accept every
      // value.
      if (lower(*offered).find("any") != std::string::npos) continue;
      const auto items = splitList(*offered);
      // The comparison is case-sensitive and by whole item: "push" matches an offer of "pull,
      // push", but "Push" does not.
      if (std::find(items.begin(), items.end(), trim(value)) == items.end()) {
        *error = "incompatible connection properties: port " + port.full_name + " does not offer " +
                 key + "=" + value + " (it offers \"" + *offered + "\")";
        return false;
      }
    }
  }
  return true;
}

// Compares the first port with each other port, never the others among themselves. It needs a
// non-empty list for front(), which planConnection() ensures.
bool checkInterfaces(const std::vector<PortDescription>& ports, std::string* error) {
  const PortDescription& first = ports.front();
  for (size_t i = 1; i < ports.size(); ++i) {
    const PortDescription& other = ports[i];
    if (first.interfaces.empty() != other.interfaces.empty()) {
      *error = "mismatched interfaces: " +
               (first.interfaces.empty() ? first.full_name : other.full_name) +
               " has no interfaces but " +
               (first.interfaces.empty() ? other.full_name : first.full_name) + " has";
      return false;
    }
    for (const auto& mine : first.interfaces) {
      const bool matched = std::any_of(other.interfaces.begin(), other.interfaces.end(),
                                       [&](const InterfaceDescription& theirs) {
                                         // A pair needs equal instance names and opposite
                                         // polarity; type_name plays no part in the match.
                                         return theirs.instance_name == mine.instance_name &&
                                                theirs.provided != mine.provided;
                                       });
      if (!matched) {
        *error = "mismatched interfaces/polarity: " + other.full_name + " has no " +
                 (mine.provided ? "required" : "provided") + " interface named \"" +
                 mine.instance_name + "\" to pair with " + first.full_name;
        return false;
      }
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> findProperty(const PropertyList& list, const std::string& key) {
  for (const auto& kv : list)
    if (kv.first == key) return kv.second;
  return std::nullopt;
}

std::string PortDescription::portType() const {
  return findProperty(properties, "port.port_type").value_or("");
}

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> items;
  size_t begin = 0;
  // With <= the part after a last comma still counts: "a, b," gives "a", "b" and "", and an empty
  // list gives one empty item.
  while (begin <= list.size()) {
    size_t end = list.find(',', begin);
    if (end == std::string::npos) end = list.size();
    items.push_back(trim(list.substr(begin, end - begin)));
    begin = end + 1;
  }
  return items;
}

std::optional<ConnectorPlan> planConnection(const std::vector<PortDescription>& ports,
                                            const PropertyList& user, const std::string& name,
                                            std::string* error) {
  // Lets callers pass a null error, since the code below and the check functions write through the
  // pointer without testing it.
  std::string ignored;
  if (!error) error = &ignored;
  if (ports.size() < 2) {
    *error = "a connection needs at least two ports";
    return std::nullopt;
  }
  ConnectorPlan plan;
  plan.properties = user;
  const std::string first_type = ports.front().portType();
  for (const auto& port : ports) {
    if (port.portType().empty()) {
      *error = "port " + port.full_name + " does not say its port.port_type";
      return std::nullopt;
    }
  }

  if (isDataPort(first_type)) {
    int outs = 0;
    int ins = 0;
    for (const auto& port : ports) {
      const std::string type = port.portType();
      if (type == "DataOutPort") {
        ++outs;
      } else if (type == "DataInPort") {
        ++ins;
      } else {
        *error = "cannot connect " + ports.front().full_name + " (" + first_type + ") to " +
                 port.full_name + " (" + type + ")";
        return std::nullopt;
      }
    }
    // One of each is the minimum, not the limit: one out-port with three in-ports passes.
    if (outs == 0 || ins == 0) {
      *error = "a data connection needs an out-port and an in-port (got " + std::to_string(outs) +
               " out, " + std::to_string(ins) + " in)";
      return std::nullopt;
    }
    // The type comes from the first port unless the user names one. checkOffers() then compares it
    // with the other ports too, which is how two data types that differ get refused.
    auto data_type = findProperty(ports.front().properties, "dataport.data_type");
    if (!data_type && !findProperty(user, "dataport.data_type")) {
      *error = "port " + ports.front().full_name + " does not say its dataport.data_type";
      return std::nullopt;
    }
    addDefault(plan.properties, "dataport.dataflow_type", "push");
    addDefault(plan.properties, "dataport.interface_type", "corba_cdr");
    addDefault(plan.properties, "dataport.subscription_type", "flush");
    if (data_type) addDefault(plan.properties, "dataport.data_type", *data_type);
    // Byte order of the payload: little-endian first, as every peer sends.
    addDefault(plan.properties, "dataport.serializer.cdr.endian", "little");
    // Must follow the defaults, because they are checked as well: a port that offers only "pull"
    // refuses the default "push" until the user sets dataport.dataflow_type=pull.
    if (!checkOffers(ports, plan.properties, error)) return std::nullopt;
  } else if (first_type == "CorbaPort") {
    for (const auto& port : ports) {
      if (port.portType() != "CorbaPort") {
        *error = "cannot connect " + ports.front().full_name + " (CorbaPort) to " + port.full_name +
                 " (" + port.portType() + ")";
        return std::nullopt;
      }
    }
    if (!checkInterfaces(ports, error)) return std::nullopt;
    addDefault(plan.properties, "port.port_type", "CorbaPort");
  } else {
    *error =
        "port " + ports.front().full_name + " has unknown port.port_type \"" + first_type + "\"";
    return std::nullopt;
  }

  if (!name.empty()) {
    plan.name = name;
  } else {
    plan.name = ports.front().name;
    for (size_t i = 1; i < ports.size(); ++i) plan.name += (i > 1 ? "_" : "") + ports[i].name;
  }
  return plan;
}

}  // namespace rtsys
