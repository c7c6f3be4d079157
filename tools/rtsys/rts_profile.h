// RT system profiles: the XML file (RtsProfile, version 0.2) in which the standard
// system editor and command-line tools save a system of components, their
// connections and their configuration sets. rtsys reads it to bring the system up
// (configure, connect, activate) and to take it down (deactivate, disconnect).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/rtsys/connector_plan.h"

namespace rtsys {

class Client;

struct RtsConfigurationSet {
  std::string id;
  PropertyList data;  // parameter name, value as text
};

struct RtsComponent {
  std::string path;  // pathUri: naming service address, contexts, NAME.rtc
  std::string instanceName;
  std::string activeSet;  // activeConfigurationSet, "" when not given
  std::vector<RtsConfigurationSet> sets;
};

struct RtsConnector {
  bool service = false;  // a service-port connector, else a data-port one
  std::string name;
  std::string id;
  std::string source;  // PATH:port of the first port (whose connect is called)
  std::string target;  // PATH:port of the second one
  PropertyList properties;
};

struct RtsProfile {
  std::string id;
  std::vector<RtsComponent> components;  // in the file's order
  std::vector<RtsConnector> connectors;  // data-port connectors, then service-port ones
};

// Reads a profile from XML text. A port's component path is its COMPONENT_PATH_ID
// property, else the pathUri of the component whose instance name it carries; the
// port is the part of portName after the instance name. `rewrites` replace a leading
// part of every path (FROM, TO). Nothing, with the reason in *why, for text that is
// not such a profile or names a port of a component it does not list.
std::optional<RtsProfile> parseRtsProfile(
    const std::string& xml, std::string* why,
    const std::vector<std::pair<std::string, std::string>>& rewrites = {});

// Brings the system up: every configuration set's values (hidden __sets__ excepted)
// and the active set, then every connection (a connection already between the two
// ports is replaced), then activates the components in the file's order (one already
// active stays so). Says each step on `out`; throws RtsysError at the first failure.
void bringUp(Client& client, const RtsProfile& profile, std::ostream& out);
// Takes it down: deactivates the components in reverse order (inactive ones are left
// alone), then removes the connections between the profile's ports. Goes on past
// failures and throws one RtsysError naming them at the end.
void takeDown(Client& client, const RtsProfile& profile, std::ostream& out);

}  // namespace rtsys
