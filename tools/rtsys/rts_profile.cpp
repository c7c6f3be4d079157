/*
 * Parses an RT system profile from XML into components and connectors, and plays it back through a
 * Client. Parsing resolves both ends of every connector to PATH:port, so bringUp and takeDown need
 * no further lookup. bringUp configures, connects and then activates, and stops at the first error
 * it does not expect; takeDown deactivates in reverse order, then disconnects, and gathers
 * failures to report at the end. parseRtsProfile refuses a defective profile as a whole, with the
 * reason in why.
 */
#include "tools/rtsys/rts_profile.h"

#include <tinyxml2.h>

#include <cstring>
#include <sstream>

#include "tools/rtsys/rtsys_client.h"

namespace rtsys {

namespace {

// A missing attribute and an empty one both give "", and the checks below treat them alike.
std::string attribute(const tinyxml2::XMLElement* e, const char* name) {
  const char* v = e->Attribute(name);
  return v ? v : "";
}

// rtsExt:Properties children as name, value pairs.
PropertyList extProperties(const tinyxml2::XMLElement* e) {
  PropertyList list;
  for (auto* p = e->FirstChildElement("rtsExt:Properties"); p;
       p = p->NextSiblingElement("rtsExt:Properties")) {
    // Repeated names are all kept in document order; findProperty takes the first.
    list.emplace_back(attribute(p, "rtsExt:name"), attribute(p, "rtsExt:value"));
  }
  return list;
}

// Applies at most one rewrite, the first whose non-empty FROM starts the path; the result is not
// matched again. The match is on plain characters, not whole path parts: with
// localhost=localhost:2810, "localhost/A.rtc" becomes "localhost:2810/A.rtc".
std::string rewritten(std::string path,
                      const std::vector<std::pair<std::string, std::string>>& rewrites) {
  for (const auto& [from, to] : rewrites) {
    if (!from.empty() && path.rfind(from, 0) == 0) return to + path.substr(from.size());
  }
  return path;
}

// PATH:port of a sourceDataPort / targetServicePort ... element.
std::optional<std::string> portPath(
    const tinyxml2::XMLElement* e, const std::vector<RtsComponent>& components,
    const std::vector<std::pair<std::string, std::string>>& rewrites, std::string* why) {
  const std::string instance = attribute(e, "rts:instanceName");
  std::string port = attribute(e, "rts:portName");
  // Port names may carry the instance name in front: "Producer0.out" of instance Producer0 becomes
  // "out". A name without that prefix stays as it is.
  if (!instance.empty() && port.rfind(instance + ".", 0) == 0)
    port = port.substr(instance.size() + 1);
  std::string path;
  // The path stored with the connector end wins over the lookup by instance name. It comes
  // straight from the XML and still needs rewriting, while the paths in components were rewritten
  // when they were read.
  if (auto p = findProperty(extProperties(e), "COMPONENT_PATH_ID")) path = rewritten(*p, rewrites);
  if (path.empty()) {
    for (const RtsComponent& c : components) {
      if (c.instanceName == instance) path = c.path;
    }
  }
  if (path.empty() || port.empty()) {
    *why = "a connector names port \"" + attribute(e, "rts:portName") + "\" of \"" + instance +
           "\", which the profile does not list";
    return std::nullopt;
  }
  return path + ":" + port;
}

}  // namespace

std::optional<RtsProfile> parseRtsProfile(
    const std::string& xml, std::string* why,
    const std::vector<std::pair<std::string, std::string>>& rewrites) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS) {
    *why = std::string("not XML: ") + (doc.ErrorStr() ? doc.ErrorStr() : "parse error");
    return std::nullopt;
  }
  const tinyxml2::XMLElement* root = doc.RootElement();
  // The name is compared literally, since tinyxml2 does not resolve namespaces; a profile that
  // uses a prefix other than rts: is refused.
  if (!root || std::strcmp(root->Name(), "rts:RtsProfile") != 0) {
    *why = "not an RT system profile (no rts:RtsProfile element)";
    return std::nullopt;
  }
  RtsProfile profile;
  profile.id = attribute(root, "rts:id");
  // Components are read before the connectors, because portPath looks up instance names among
  // them.
  for (auto* c = root->FirstChildElement("rts:Components"); c;
       c = c->NextSiblingElement("rts:Components")) {
    RtsComponent component;
    component.path = rewritten(attribute(c, "rts:pathUri"), rewrites);
    component.instanceName = attribute(c, "rts:instanceName");
    component.activeSet = attribute(c, "rts:activeConfigurationSet");
    if (component.path.empty()) {
      *why = "component \"" + component.instanceName + "\" has no rts:pathUri";
      return std::nullopt;
    }
    for (auto* s = c->FirstChildElement("rts:ConfigurationSets"); s;
         s = s->NextSiblingElement("rts:ConfigurationSets")) {
      RtsConfigurationSet set;
      set.id = attribute(s, "rts:id");
      for (auto* d = s->FirstChildElement("rts:ConfigurationData"); d;
           d = d->NextSiblingElement("rts:ConfigurationData")) {
        set.data.emplace_back(attribute(d, "rts:name"), attribute(d, "rts:data"));
      }
      component.sets.push_back(std::move(set));
    }
    profile.components.push_back(std::move(component));
  }
  // Two passes, so data-port connectors come before service-port connectors in the result, however
  // the file mixes them. bringUp connects in this order.
  for (const bool service : {false, true}) {
    const char* tag = service ? "rts:ServicePortConnectors" : "rts:DataPortConnectors";
    const char* source = service ? "rts:sourceServicePort" : "rts:sourceDataPort";
    const char* target = service ? "rts:targetServicePort" : "rts:targetDataPort";
    for (auto* e = root->FirstChildElement(tag); e; e = e->NextSiblingElement(tag)) {
      RtsConnector connector;
      connector.service = service;
      connector.name = attribute(e, "rts:name");
      connector.id = attribute(e, "rts:connectorId");
      const auto* s = e->FirstChildElement(source);
      const auto* t = e->FirstChildElement(target);
      if (!s || !t) {
        *why = "connector \"" + connector.name + "\" lacks its " + (s ? target : source);
        return std::nullopt;
      }
      auto sp = portPath(s, profile.components, rewrites, why);
      auto tp = portPath(t, profile.components, rewrites, why);
      // Both ends have been tried by now, so when both fail the reason in why is the target's.
      if (!sp || !tp) return std::nullopt;
      connector.source = *sp;
      connector.target = *tp;
      // Data-port attributes as the connector properties they stand for; the
      // rtsExt:Properties given win.
      connector.properties = extProperties(e);
      if (!service) {
        for (const auto& [attr, key] : std::vector<std::pair<const char*, const char*>>{
                 {"rts:dataType", "dataport.data_type"},
                 {"rts:interfaceType", "dataport.interface_type"},
                 {"rts:dataflowType", "dataport.dataflow_type"},
                 {"rts:subscriptionType", "dataport.subscription_type"}}) {
          const std::string value = attribute(e, attr);
          // Appends the attribute only where no property of that name was given. With
          // subscriptionType "flush" and a property dataport.subscription_type of "new", the
          // connector keeps "new".
          if (!value.empty() && !findProperty(connector.properties, key)) {
            connector.properties.emplace_back(key, value);
          }
        }
      }
      profile.connectors.push_back(std::move(connector));
    }
  }
  return profile;
}

namespace {

// True for names like "__widget__". The minimum of four characters keeps "__" and "___" from
// matching with the same underscores as start and end.
bool hiddenSet(const std::string& id) {
  return id.size() >= 4 && id.rfind("__", 0) == 0 && id.compare(id.size() - 2, 2, "__") == 0;
}

}  // namespace

// Everything is configured before anything is connected, and connected before anything is
// activated, so components start with their values and connections in place. An exception that
// leaves this function skips the remaining steps, and the steps already done stay done.
void bringUp(Client& client, const RtsProfile& profile, std::ostream& out) {
  for (const RtsComponent& c : profile.components) {
    for (const RtsConfigurationSet& set : c.sets) {
      if (hiddenSet(set.id)) continue;
      for (const auto& [name, value] : set.data)
        client.conf(c.path, {"set", name, value}, set.id, false);
    }
    // The set is made active after its values are written, so the component does not switch to a
    // set that is still half filled.
    if (!c.activeSet.empty()) client.conf(c.path, {"act"}, c.activeSet, false);
    out << "configured " << c.path << "\n";
  }
  for (const RtsConnector& k : profile.connectors) {
    // Removes an existing connection between the two ports first, so that running "up" again does
    // not add a second one beside it. Any RtsysError is passed over here, whatever its reason.
    try {
      client.disconnect(k.source, k.target);
    } catch (const RtsysError&) {
      // not connected yet
    }
    ConnectOptions options;
    options.name = k.name;
    options.connector_id = k.id;
    options.properties = k.properties;
    std::ostringstream id;
    // A second client made from the first, writing to a local stream, keeps the connector id that
    // connect prints out of the progress lines.
    Client quiet(client, id);
    quiet.connect(k.source, k.target, options);
    out << "connected " << k.source << " " << k.target << "\n";
  }
  for (const RtsComponent& c : profile.components) {
    // A component that is already active is left alone, which lets "up" be repeated on a running
    // system. Activation uses execution context 0.
    if (client.isActive(c.path)) {
      out << "active " << c.path << "\n";
      continue;
    }
    client.changeState(c.path, Client::StateChange::kActivate, 0);
    out << "activated " << c.path << "\n";
  }
}

// Goes on after a failed step, so that one unreachable component does not keep the others running.
// Components are stopped before the connections between them are removed.
void takeDown(Client& client, const RtsProfile& profile, std::ostream& out) {
  std::vector<std::string> failures;
  for (auto it = profile.components.rbegin(); it != profile.components.rend(); ++it) {
    try {
      if (!client.isActive(it->path)) continue;
      client.changeState(it->path, Client::StateChange::kDeactivate, 0);
      out << "deactivated " << it->path << "\n";
    } catch (const std::exception& e) {
      failures.push_back(it->path + ": " + e.what());
    }
  }
  for (const RtsConnector& k : profile.connectors) {
    try {
      client.disconnect(k.source, k.target);
      out << "disconnected " << k.source << " " << k.target << "\n";
    } catch (const RtsysError& e) {
      // Ports that were not connected count as done. They are recognised by the text of the
      // client's message, so a change to that wording would turn them into failures here.
      if (std::string(e.what()).find("are not connected") == std::string::npos) {
        failures.push_back(e.what());
      }
    }
  }
  // All failures go into one exception, for example "2 step(s) failed: first; second", which main
  // prints as a single line with exit status 1.
  if (!failures.empty()) {
    std::string text = std::to_string(failures.size()) + " step(s) failed: " + failures[0];
    for (size_t i = 1; i < failures.size(); ++i) text += "; " + failures[i];
    throw RtsysError(text);
  }
}

}  // namespace rtsys
