// What rtsys sends when it connects two ports: the connector name and properties,
// with the standard defaults filled in, after the same compatibility checks the
// usual tools make. Pure data, no CORBA, so the rules are testable on their own.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rtsys {

using PropertyList = std::vector<std::pair<std::string, std::string>>;

// Value of `key` in `list`, nullopt if absent (first occurrence wins).
std::optional<std::string> findProperty(const PropertyList& list, const std::string& key);

struct InterfaceDescription {
  std::string instance_name;
  std::string type_name;
  bool provided = true;  // false: required (consumed)
};

struct PortDescription {
  std::string name;       // port name without the component prefix ("out")
  std::string full_name;  // as the component reports it ("Producer0.out")
  PropertyList properties;
  std::vector<InterfaceDescription> interfaces;

  std::string portType() const;  // value of port.port_type, "" if missing
};

struct ConnectorPlan {
  std::string name;
  PropertyList properties;
};

// Plans a connection between `ports` (the first is the one whose connect is called).
// `user` are the -p key=value pairs; they win over every default. `name` = "" picks
// the default (first port name followed by the others joined with '_'). On refusal
// returns nullopt and sets `error` to a one-line reason.
std::optional<ConnectorPlan> planConnection(const std::vector<PortDescription>& ports,
                                            const PropertyList& user, const std::string& name,
                                            std::string* error);

// Splits a comma-separated list, trimming blanks around each item.
std::vector<std::string> splitList(const std::string& list);

}  // namespace rtsys
