/*
 * Inspects and controls running RT components over CORBA: it lists names, prints components,
 * connects and disconnects ports, changes states and edits configuration sets. An operation parses
 * its path text, finds the object through root() and resolve() at the naming service, narrows it
 * with component(), and picks a port with port() where one is named. Results go to out_, the
 * notice about a pending state change to err_, and failures are put into words by
 * describeException and describeFailure, usually inside an RtsysError. References received from
 * calls are held in _var holders, so an exception part way still releases them.
 */
#include "tools/rtsys/rtsys_client.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <omniORB4/Naming.hh>
#include <sstream>
#include <thread>

#include "SDOPackage.hh"
#include "rtm/reference_address.h"

namespace rtsys {

namespace {

// ---- values -----------------------------------------------------------------------

// The number an Any holds, as text.
template <class Number>
std::string numberText(const CORBA::Any& value) {
  // The extraction succeeds only if the Any really holds this type, so the caller picks Number
  // from the TypeCode. std::to_string gives floating-point values six decimals: a double of 2.5 is
  // shown as "2.500000".
  Number v{};
  return (value >>= v) ? std::to_string(v) : "<value of another type>";
}

// Turns a value into text for people to read. Strings are tried first because they need no
// conversion; other types are chosen by TypeCode, and one without a case here, such as a struct or
// a sequence, becomes a placeholder instead of an error, so one odd property cannot stop a
// listing.
std::string anyText(const CORBA::Any& value) {
  const char* text = nullptr;
  // Extracting a const char* leaves the string owned by the Any; returning a std::string copies it
  // before the Any can go away.
  if (value >>= text) return text ? text : "";
  CORBA::TypeCode_var type = value.type();
  switch (type->kind()) {
    case CORBA::tk_null:
    case CORBA::tk_void:
      return "";
    case CORBA::tk_objref: {
      // Extraction through to_object hands over a reference of our own, which the _var releases.
      // It is needed here only to tell a nil reference from a real one.
      CORBA::Object_var object;
      if (value >>= CORBA::Any::to_object(object.out())) {
        return CORBA::is_nil(object) ? "<nil object>" : "<object reference>";
      }
      return "<object reference>";
    }
    case CORBA::tk_long:
      return numberText<CORBA::Long>(value);
    case CORBA::tk_ulong:
      return numberText<CORBA::ULong>(value);
    case CORBA::tk_short:
      return numberText<CORBA::Short>(value);
    case CORBA::tk_ushort:
      return numberText<CORBA::UShort>(value);
    case CORBA::tk_double:
      return numberText<CORBA::Double>(value);
    case CORBA::tk_float:
      return numberText<CORBA::Float>(value);
    case CORBA::tk_boolean: {
      // CORBA::Boolean shares its C++ type with other IDL types, so the mapping needs the
      // to_boolean wrapper to say which one is meant; the plain template above would not do.
      CORBA::Boolean v;
      if (value >>= CORBA::Any::to_boolean(v)) return v ? "true" : "false";
      break;
    }
    default:
      break;
  }
  return "<value of another type>";
}

// Keeps the order and any repeated names of the NVList. All values become text here, so code that
// needs the original type has to go to the NVList itself, as the configuration code does when it
// changes a value.
PropertyList toList(const SDOPackage::NVList& list) {
  PropertyList out;
  for (CORBA::ULong i = 0; i < list.length(); ++i) {
    out.emplace_back(static_cast<const char*>(list[i].name), anyText(list[i].value));
  }
  return out;
}

// Keys whose values are object references or IORs: noise in listings.
bool isReferenceKey(const std::string& key) {
  // The length test comes first because key.size() - suffix.size() is unsigned and would wrap for
  // a shorter key. For "inport_ior" the comparison starts at 10 - 4 = 6 and matches "_ior"; "ior"
  // is rejected by its length alone.
  auto ends = [&](const std::string& suffix) {
    return key.size() >= suffix.size() &&
           key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return ends("_ior") || ends("_ref");
}

// Names the return codes for error messages. A code without a case of its own still shows up, as
// its number.
std::string returnCodeName(RTC::ReturnCode_t code) {
  switch (code) {
    case RTC::RTC_OK:
      return "RTC_OK";
    case RTC::RTC_ERROR:
      return "RTC_ERROR";
    case RTC::BAD_PARAMETER:
      return "BAD_PARAMETER";
    case RTC::UNSUPPORTED:
      return "UNSUPPORTED";
    case RTC::OUT_OF_RESOURCES:
      return "OUT_OF_RESOURCES";
    case RTC::PRECONDITION_NOT_MET:
      return "PRECONDITION_NOT_MET";
    default:
      return "return code " + std::to_string(static_cast<int>(code));
  }
}

// ---- component state --------------------------------------------------------------

// Ranking used to merge the state over all contexts: Error > Active > Inactive >
// Created > Unknown (a component without contexts).
enum StateRank { kUnknown = 0, kCreated, kInactive, kActive, kError };

// The rank is used directly as an index, so the order of the names must follow StateRank and rank
// must lie in 0 to 4. A new state has to be added in both places, at the position that gives it
// the right weight in the merge.
const char* stateName(int rank) {
  static const char* names[] = {"Unknown", "Created", "Inactive", "Active", "Error"};
  return names[rank];
}

// Maps the states by name and not by their numeric value, so the merge order depends on StateRank
// alone. A state without a case here ranks lowest and cannot hide a known one.
int rankOf(RTC::LifeCycleState state) {
  switch (state) {
    case RTC::CREATED_STATE:
      return kCreated;
    case RTC::INACTIVE_STATE:
      return kInactive;
    case RTC::ACTIVE_STATE:
      return kActive;
    case RTC::ERROR_STATE:
      return kError;
    default:
      return kUnknown;
  }
}

// State of `comp` in `context`; a context that does not count the component alive
// shows Created.
int stateIn(RTC::RTObject_ptr comp, RTC::ExecutionContext_ptr context) {
  // A nil context gives the lowest rank, so it has no effect on the maximum taken in mergedState.
  // is_alive is asked before the state, because a context that does not have the component has no
  // state to give for it.
  if (CORBA::is_nil(context)) return kUnknown;
  if (!comp->is_alive(context)) return kCreated;
  return rankOf(context->get_component_state(comp));
}

// Lists the owned contexts first, then the ones the component takes part in. That order is the
// numbering users see: cat prints the position in brackets, changeState takes it as context_index
// and isActive looks at position 0. Nil entries are kept so that the later positions do not shift.
std::vector<RTC::ExecutionContext_var> allContexts(RTC::RTObject_ptr comp) {
  std::vector<RTC::ExecutionContext_var> contexts;
  RTC::ExecutionContextList_var owned = comp->get_owned_contexts();
  // The returned list releases its references when it is destroyed, so each one is duplicated
  // before a _var in the result takes ownership of it.
  for (CORBA::ULong i = 0; i < owned->length(); ++i)
    contexts.emplace_back(RTC::ExecutionContext::_duplicate(owned[i]));
  RTC::ExecutionContextList_var participating = comp->get_participating_contexts();
  for (CORBA::ULong i = 0; i < participating->length(); ++i)
    contexts.emplace_back(RTC::ExecutionContext::_duplicate(participating[i]));
  return contexts;
}

// Takes the highest rank over all contexts, so trouble in one is not hidden by the others:
// Inactive (2) in one context and Error (4) in another give Error. Without contexts the start
// value stays and the result is Unknown. Exceptions from the component or a context pass to the
// caller.
std::string mergedState(RTC::RTObject_ptr comp) {
  int merged = kUnknown;
  for (auto& context : allContexts(comp)) merged = std::max(merged, stateIn(comp, context));
  return stateName(merged);
}

// Removes the instance name and its dot if the name starts with them: "Console0.out" with instance
// "Console0" gives "out". The dot is part of the prefix, so an instance "Console" does not cut
// into "Console0.out", which is returned whole.
std::string shortPortName(const std::string& full, const std::string& instance) {
  const std::string prefix = instance + ".";
  if (full.compare(0, prefix.size(), prefix) == 0) return full.substr(prefix.size());
  return full;
}

// Hidden sets start and end with two underscores. The minimum length of 4 keeps the two pairs from
// overlapping, so "___" is an ordinary name while "__a__" is hidden.
bool isHiddenSet(const std::string& id) {
  return id.size() >= 4 && id.compare(0, 2, "__") == 0 && id.compare(id.size() - 2, 2, "__") == 0;
}

std::string connectedPortNames(const RTC::ConnectorProfile& profile) {
  std::string names;
  for (CORBA::ULong i = 0; i < profile.ports.length(); ++i) {
    if (!names.empty()) names += ", ";
    // Each port is asked separately, with its own handler, since the ports of one connection may
    // live in different processes. A peer that has gone costs only its own name in the list, not
    // the whole line.
    try {
      RTC::PortProfile_var port = profile.ports[i]->get_port_profile();
      names += static_cast<const char*>(port->name);
    } catch (const CORBA::Exception&) {
      names += "<unreachable port>";
    }
  }
  return names;
}

}  // namespace

// Use this one when the object that was called is at hand: for a connect failure the message can
// then name the address inside its reference. Other exceptions get the same text as from
// describeException.
std::string describeFailure(CORBA::Object_ptr object, const CORBA::Exception& e) {
  // A reference whose address cannot be reached from here (a program left on the
  // loopback default, on another host) says so, with the address it carries.
  if (rtm::isConnectFailure(e)) return rtm::connectFailureText(object, e);
  return describeException(e);
}

// Sorts exceptions from the particular to the general: time-outs, then failed connections, then
// other system exceptions by name, and last the user exceptions with their repository id. The
// order matters, because a TRANSIENT can be a time-out, a failed connection or something else, and
// only its minor code tells which.
std::string describeException(const CORBA::Exception& e) {
  if (const auto* system = CORBA::SystemException::_downcast(&e)) {
    const char* minor = system->NP_minorString();
    const std::string minor_text = minor ? minor : "";
    // A time-out can arrive as TIMEOUT or as a TRANSIENT with one of two minor codes. TRANSIENT
    // with TRANSIENT_CallTimedout reads "time-out: no answer within the call time-out (TRANSIENT,
    // TRANSIENT_CallTimedout)".
    if (std::string(e._name()) == "TIMEOUT" || minor_text == "TRANSIENT_CallTimedout" ||
        minor_text == "TRANSIENT_ConnectTimedOut") {
      return "time-out: no answer within the call time-out (" + std::string(e._name()) +
             (minor_text.empty() ? "" : ", " + minor_text) + ")";
    }
    if (minor_text == "TRANSIENT_ConnectFailed") return "cannot connect (TRANSIENT_ConnectFailed)";
    std::string text = "CORBA system exception ";
    text += e._name();
    if (!minor_text.empty()) text += " (" + minor_text + ")";
    return text;
  }
  std::string description;
  // The SDO exceptions carry a description written by the component, which usually says more than
  // the type. An exception matches at most one of these casts; with no match the description stays
  // empty and only the repository id is shown.
  if (const auto* x = SDOPackage::NotAvailable::_downcast(&e)) description = x->description.in();
  if (const auto* x = SDOPackage::InvalidParameter::_downcast(&e))
    description = x->description.in();
  if (const auto* x = SDOPackage::InternalError::_downcast(&e)) description = x->description.in();
  if (const auto* x = SDOPackage::InterfaceNotImplemented::_downcast(&e))
    description = x->description.in();
  std::string text = std::string("exception ") + e._rep_id();
  if (!description.empty()) text += ": " + description;
  return text;
}

// ---- naming -----------------------------------------------------------------------

CosNaming::NamingContext_ptr Client::root(const std::string& address) {
  // Builds a corbaloc reference to the key NameService at the given address and narrows it. An
  // exception means that the address is bad or did not answer, a nil result that what is there is
  // not a naming context; the two get different messages. The caller owns the returned reference.
  CosNaming::NamingContext_var context;
  try {
    CORBA::Object_var object =
        orb_->string_to_object(("corbaloc::" + address + "/NameService").c_str());
    context = CosNaming::NamingContext::_narrow(object);
  } catch (const CORBA::Exception& e) {
    throw RtsysError("cannot reach the naming service at " + address + ": " + describeException(e));
  }
  if (CORBA::is_nil(context)) throw RtsysError("no naming service at " + address);
  return context._retn();
}

// Finds the object bound at the path; the caller owns the result. The object itself is not
// contacted here, so a name whose process has died still resolves, and the failure appears at the
// first call on it, often the narrowing in component().
CORBA::Object_ptr Client::resolve(const ObjectPath& path) {
  CosNaming::NamingContext_var context = root(path.address);
  // A path of just an address stands for the root context itself. It has to be handled here
  // because CORBA does not allow resolving an empty name.
  if (path.segments.empty()) return context._retn();
  try {
    return context->resolve(path.cosName());
  } catch (const CosNaming::NamingContext::NotFound&) {
    throw RtsysError("no such object: " + path.objectText());
  } catch (const CosNaming::NamingContext::CannotProceed&) {
    throw RtsysError("no such object: " + path.objectText());
  } catch (const CosNaming::NamingContext::InvalidName&) {
    throw RtsysError("invalid name: " + path.objectText());
  } catch (const CORBA::SystemException& e) {
    throw RtsysError("cannot reach the naming service at " + path.address + ": " +
                     describeException(e));
  }
}

// Resolves the path and narrows it to a component, which the caller then owns. Narrowing may have
// to ask the object for its type, so a dead or unreachable component is often noticed here; a nil
// result means that it answered but is something else.
RTC::RTObject_ptr Client::component(const ObjectPath& path) {
  CORBA::Object_var object = resolve(path);
  RTC::RTObject_var comp;
  try {
    comp = RTC::RTObject::_narrow(object);
  } catch (const CORBA::Exception& e) {
    throw RtsysError("component not reachable: " + path.objectText() + ": " +
                     describeFailure(object, e));
  }
  if (CORBA::is_nil(comp)) throw RtsysError("not a component: " + path.objectText());
  return comp._retn();
}

// Finds a port by its short or its full name, so both "out" and "Console0.out" work on instance
// Console0. The first match is returned as a duplicated reference that the caller owns. The names
// passed on the way are collected so that the error can list what the component does offer.
RTC::PortService_ptr Client::port(RTC::RTObject_ptr comp, const ObjectPath& path) {
  RTC::ComponentProfile_var profile = comp->get_component_profile();
  const std::string instance = profile->instance_name.in();
  RTC::PortServiceList_var ports = comp->get_ports();
  std::string names;
  for (CORBA::ULong i = 0; i < ports->length(); ++i) {
    RTC::PortProfile_var port_profile = ports[i]->get_port_profile();
    const std::string full = port_profile->name.in();
    const std::string name = shortPortName(full, instance);
    if (path.port == name || path.port == full) return RTC::PortService::_duplicate(ports[i]);
    names += (names.empty() ? "" : ", ") + name;
  }
  throw RtsysError("no port \"" + path.port + "\" on " + path.objectText() +
                   (names.empty() ? " (it has no ports)" : " (ports: " + names + ")"));
}

// ---- ls ---------------------------------------------------------------------------

void Client::listContext(CosNaming::NamingContext_ptr context, const std::string& indent, int depth,
                         bool long_format) {
  // Deep enough for any real naming tree, and a guard against cyclic graphs.
  constexpr int kMaxDepth = 16;
  // Bindings are fetched in batches of up to 1000: the first comes with the call, the others
  // through the iterator, which is nil if nothing is left over. If the service fills its batches,
  // 2500 names arrive as 1000 here and then 1000 and 500 from next_n, whose following call returns
  // false and ends the loop.
  CosNaming::BindingList_var head;
  CosNaming::BindingIterator_var iterator;
  context->list(1000, head.out(), iterator.out());
  std::vector<CosNaming::Binding> bindings;
  for (CORBA::ULong i = 0; i < head->length(); ++i) bindings.push_back(head[i]);
  if (!CORBA::is_nil(iterator)) {
    CosNaming::BindingList_var more;
    while (iterator->next_n(1000, more.out())) {
      for (CORBA::ULong i = 0; i < more->length(); ++i) bindings.push_back(more[i]);
    }
    // The iterator is an object inside the naming service. Releasing our reference does not remove
    // it there, so it has to be destroyed explicitly.
    iterator->destroy();
  }
  auto text = [](const CosNaming::Binding& b) {
    std::string t;
    for (CORBA::ULong i = 0; i < b.binding_name.length(); ++i) {
      if (i) t += "/";
      t += segmentText(b.binding_name[i].id.in(), b.binding_name[i].kind.in());
    }
    return t;
  };
  // The order in which a naming service returns its bindings is not specified; sorting by the
  // printed text makes repeated listings comparable.
  std::sort(
      bindings.begin(), bindings.end(),
      [&](const CosNaming::Binding& a, const CosNaming::Binding& b) { return text(a) < text(b); });

  for (const auto& binding : bindings) {
    const std::string name = text(binding);
    CORBA::Object_var object;
    // A binding that cannot be resolved gets a marked line of its own and the loop goes on, so one
    // bad entry does not hide the rest of the directory.
    try {
      object = context->resolve(binding.binding_name);
    } catch (const CORBA::Exception& e) {
      out_ << indent << "*" << name << "  (cannot resolve: " << describeException(e) << ")\n";
      continue;
    }
    if (binding.binding_type == CosNaming::ncontext) {
      out_ << indent << name << "/\n";
      CosNaming::NamingContext_var child;
      // The handler covers this child and its whole subtree, so a context on another server that
      // is down costs only its own branch. Contexts found at depth 16 are still named, but no
      // longer opened.
      try {
        child = CosNaming::NamingContext::_narrow(object);
        if (depth < kMaxDepth && !CORBA::is_nil(child))
          listContext(child, indent + "  ", depth + 1, long_format);
      } catch (const CORBA::Exception& e) {
        out_ << indent << "  (cannot list: " << describeException(e) << ")\n";
      }
      continue;
    }
    // The kind of the last name component decides what an entry is taken for. Only "rtc" objects
    // are contacted; other objects are listed by name alone, without a remote call.
    const CORBA::ULong last = binding.binding_name.length() - 1;
    const std::string kind = binding.binding_name[last].kind.in();
    if (kind != "rtc") {
      out_ << indent << name << "\n";
      continue;
    }
    // A component: show its state; one that does not answer is a zombie ('*').
    try {
      RTC::RTObject_var comp = RTC::RTObject::_narrow(object);
      if (CORBA::is_nil(comp)) {
        out_ << indent << name << "  (not a component)\n";
        continue;
      }
      out_ << indent << name << "  " << mergedState(comp) << "\n";
      if (long_format) {
        RTC::ComponentProfile_var profile = comp->get_component_profile();
        const std::string instance = profile->instance_name.in();
        RTC::PortServiceList_var ports = comp->get_ports();
        for (CORBA::ULong i = 0; i < ports->length(); ++i) {
          RTC::PortProfile_var port_profile = ports[i]->get_port_profile();
          RTC::ConnectorProfileList_var connections = ports[i]->get_connector_profiles();
          const PropertyList props = toList(port_profile->properties);
          out_ << indent << "    :" << shortPortName(port_profile->name.in(), instance) << "  "
               << findProperty(props, "port.port_type").value_or("?") << ", "
               << connections->length() << " connection" << (connections->length() == 1 ? "" : "s")
               << "\n";
        }
      }
    } catch (const CORBA::Exception& e) {
      // Unreachable or dead: a zombie binding. Anything else is a component that
      // answers but fails a standard call.
      const std::string kind_of_failure =
          CORBA::TRANSIENT::_downcast(&e) || CORBA::TIMEOUT::_downcast(&e) ||
                  CORBA::OBJECT_NOT_EXIST::_downcast(&e) || CORBA::COMM_FAILURE::_downcast(&e)
              ? "not answering"
              : "error";
      out_ << indent << "*" << name << "  (" << kind_of_failure << ": "
           << describeFailure(object, e) << ")\n";
    }
  }
}

void Client::ls(const std::string& path_text, bool long_format) {
  std::string error;
  auto path = parseObjectPath(path_text.empty() ? kDefaultNamingAddress : path_text, &error, false);
  if (!path) throw RtsysError("bad path \"" + path_text + "\": " + error);
  CORBA::Object_var object = resolve(*path);
  CosNaming::NamingContext_var context;
  try {
    context = CosNaming::NamingContext::_narrow(object);
  } catch (const CORBA::Exception&) {
    // Not a context (or not answering): listed as a single entry below.
  }
  // The context is nil both when the object is of another type and when narrowing failed. In the
  // second case the narrowing to a component below runs into the trouble again and reports it, so
  // the exception dropped above is not lost.
  if (CORBA::is_nil(context)) {
    // A single object: one line, like listing the directory it is in would show it.
    RTC::RTObject_var comp;
    try {
      comp = RTC::RTObject::_narrow(object);
    } catch (const CORBA::Exception& e) {
      throw RtsysError("component not reachable: " + path->objectText() + ": " +
                       describeFailure(object, e));
    }
    if (CORBA::is_nil(comp)) {
      out_ << path->objectText() << "\n";
    } else {
      out_ << path->objectText() << "  " << mergedState(comp) << "\n";
    }
    return;
  }
  out_ << path->objectText() << "/\n";
  try {
    listContext(context, "  ", 0, long_format);
  } catch (const CORBA::Exception& e) {
    throw RtsysError("cannot list " + path->objectText() + ": " + describeException(e));
  }
}

// ---- cat --------------------------------------------------------------------------

void Client::cat(const std::string& path_text, bool long_format) {
  std::string error;
  auto path = parseObjectPath(path_text, &error);
  if (!path) throw RtsysError("bad path \"" + path_text + "\": " + error);
  if (path->segments.empty()) throw RtsysError("not a component: " + path->objectText());
  RTC::RTObject_var comp = component(*path);
  std::string first_failure;
  // Lets the output go on past a failed part: the message is returned to be printed in place of
  // that part, and the first one is kept. At the end it turns the whole call into an error, so a
  // caller can tell a partial listing from a full one.
  auto failed = [&](const std::string& what, const CORBA::Exception& e) {
    const std::string message = what + ": " + describeException(e);
    if (first_failure.empty()) first_failure = message;
    return message;
  };

  RTC::ComponentProfile_var profile;
  // This failure ends the call at once, unlike the later ones, because the instance name from the
  // profile is needed to shorten the port names and to print the heading.
  try {
    profile = comp->get_component_profile();
  } catch (const CORBA::Exception& e) {
    throw RtsysError("component not reachable: " + path->objectText() + ": " +
                     describeException(e));
  }
  const std::string instance = profile->instance_name.in();

  // Prints one port with its properties, interfaces and connections, either alone or as part of
  // the full listing, which differ only in the indent. Exceptions are left to the caller, as only
  // the full listing has other ports to go on with.
  auto print_port = [&](RTC::PortService_ptr port, const std::string& indent) {
    RTC::PortProfile_var port_profile = port->get_port_profile();
    const PropertyList props = toList(port_profile->properties);
    out_ << indent << shortPortName(port_profile->name.in(), instance) << "  "
         << findProperty(props, "port.port_type").value_or("(no port.port_type)") << "\n";
    for (const auto& [key, value] : props) {
      if (key == "port.port_type" || isReferenceKey(key)) continue;
      out_ << indent << "  " << key << ": " << value << "\n";
    }
    for (CORBA::ULong i = 0; i < port_profile->interfaces.length(); ++i) {
      const RTC::PortInterfaceProfile& itf = port_profile->interfaces[i];
      out_ << indent << "  interface " << itf.instance_name.in() << ": " << itf.type_name.in()
           << " (" << (itf.polarity == RTC::PROVIDED ? "provided" : "required") << ")\n";
    }
    RTC::ConnectorProfileList_var connections = port->get_connector_profiles();
    for (CORBA::ULong i = 0; i < connections->length(); ++i) {
      const RTC::ConnectorProfile& connection = connections[i];
      out_ << indent << "  connection " << connection.name.in() << "  id "
           << connection.connector_id.in() << "\n";
      out_ << indent << "    ports: " << connectedPortNames(connection) << "\n";
      for (const auto& [key, value] : toList(connection.properties)) {
        if (isReferenceKey(key)) continue;
        // The short form keeps just the connection properties that start with "dataport." or
        // "port.". The long form shows the others too, though keys ending in "_ior" or "_ref" stay
        // out of both.
        if (!long_format && key.rfind("dataport.", 0) != 0 && key.rfind("port.", 0) != 0) continue;
        // Object references published by service ports: long and of no use to read.
        const bool is_ior = value.rfind("IOR:", 0) == 0;
        out_ << indent << "    " << key << ": "
             << (is_ior && !long_format ? "(object reference)" : value) << "\n";
      }
    }
  };

  // A path with a port prints that port and nothing else; state, contexts and configuration are
  // not even asked for.
  if (!path->port.empty()) {
    RTC::PortService_var p = port(comp, *path);
    print_port(p, "");
    return;
  }

  std::string state;
  // The state is worked out before the heading is printed, so on failure the reason stands in
  // parentheses where the state would be.
  try {
    state = mergedState(comp);
  } catch (const CORBA::Exception& e) {
    state = "(" + failed("state", e) + ")";
  }
  out_ << instance << "  " << state << "\n";
  out_ << "  Path:        " << path->objectText() << "\n";
  out_ << "  Type name:   " << profile->type_name.in() << "\n";
  out_ << "  Description: " << profile->description.in() << "\n";
  out_ << "  Version:     " << profile->version.in() << "\n";
  out_ << "  Vendor:      " << profile->vendor.in() << "\n";
  out_ << "  Category:    " << profile->category.in() << "\n";

  out_ << "  Execution contexts:\n";
  try {
    const auto contexts = allContexts(comp);
    if (contexts.empty()) out_ << "    (none)\n";
    for (size_t i = 0; i < contexts.size(); ++i) {
      const RTC::ExecutionContext_var& context = contexts[i];
      out_ << "    [" << i << "] ";
      if (CORBA::is_nil(context)) {
        out_ << "(nil)\n";
        continue;
      }
      // Each context has its own handler, since it can live in another process than the component.
      // If one does not answer, the others are still printed under their right numbers.
      try {
        const RTC::ExecutionContextHandle_t handle = comp->get_context_handle(context);
        const RTC::ExecutionKind kind = context->get_kind();
        const double rate = context->get_rate();
        const bool running = context->is_running();
        out_ << "handle " << handle << ", "
             << (kind == RTC::PERIODIC       ? "PERIODIC"
                 : kind == RTC::EVENT_DRIVEN ? "EVENT_DRIVEN"
                                             : "OTHER")
             << ", " << rate << " Hz, " << (running ? "running" : "stopped") << ", component "
             << stateName(stateIn(comp, context)) << "\n";
      } catch (const CORBA::Exception& e) {
        out_ << "(" << failed("execution context", e) << ")\n";
      }
    }
  } catch (const CORBA::Exception& e) {
    out_ << "    (" << failed("execution contexts", e) << ")\n";
  }

  out_ << "  Ports:\n";
  try {
    RTC::PortServiceList_var ports = comp->get_ports();
    if (ports->length() == 0) out_ << "    (none)\n";
    for (CORBA::ULong i = 0; i < ports->length(); ++i) {
      try {
        print_port(ports[i], "    ");
      } catch (const CORBA::Exception& e) {
        out_ << "    (" << failed("port", e) << ")\n";
      }
    }
  } catch (const CORBA::Exception& e) {
    out_ << "    (" << failed("ports", e) << ")\n";
  }

  try {
    SDOPackage::Configuration_var config = comp->get_configuration();
    SDOPackage::ConfigurationSetList_var sets = config->get_configuration_sets();
    std::string active;
    // Having no active set is a normal answer that arrives as an exception. It is caught here so
    // that the sets are still listed, with "none" in the heading; other exceptions reach the outer
    // handler.
    try {
      SDOPackage::ConfigurationSet_var active_set = config->get_active_configuration_set();
      active = active_set->id.in();
    } catch (const SDOPackage::NotAvailable&) {
      // No active set right now.
    }
    out_ << "  Configuration (active set: " << (active.empty() ? "none" : active) << "):\n";
    for (CORBA::ULong i = 0; i < sets->length(); ++i) {
      const std::string id = sets[i].id.in();
      if (isHiddenSet(id) && !long_format) continue;
      out_ << "    " << id << (id == active ? " *" : "") << "\n";
      for (const auto& [key, value] : toList(sets[i].configuration_data)) {
        out_ << "      " << key << ": " << value << "\n";
      }
    }
  } catch (const CORBA::Exception& e) {
    out_ << "  Configuration: (" << failed("configuration", e) << ")\n";
  }

  if (long_format) {
    out_ << "  Properties:\n";
    for (const auto& [key, value] : toList(profile->properties)) {
      out_ << "    " << key << ": " << value << "\n";
    }
  }
  // The output is flushed before the error is thrown, so the partial listing comes out ahead of
  // the message about what is incomplete.
  out_.flush();
  if (!first_failure.empty()) {
    throw RtsysError("cat " + path->objectText() + ": incomplete, " + first_failure);
  }
}

// ---- connect / disconnect ---------------------------------------------------------

void Client::connect(const std::string& a, const std::string& b, const ConnectOptions& options) {
  // Checks both paths completely before any remote call, so a mistyped second path fails without
  // contacting the first component. The order of a and b is kept in all the vectors below, and
  // index 0 is the port whose connect is called.
  std::vector<ObjectPath> paths;
  for (const auto& text : {a, b}) {
    std::string error;
    auto path = parseObjectPath(text, &error);
    if (!path) throw RtsysError("bad path \"" + text + "\": " + error);
    if (path->port.empty()) throw RtsysError("no port given in \"" + text + "\" (PATH:port)");
    paths.push_back(*path);
  }
  std::vector<RTC::PortService_var> ports;
  std::vector<PortDescription> descriptions;
  for (const auto& path : paths) {
    RTC::RTObject_var comp = component(path);
    RTC::PortService_var p = port(comp, path);
    RTC::ComponentProfile_var profile = comp->get_component_profile();
    RTC::PortProfile_var port_profile = p->get_port_profile();
    PortDescription description;
    description.full_name = port_profile->name.in();
    description.name = shortPortName(description.full_name, profile->instance_name.in());
    description.properties = toList(port_profile->properties);
    for (CORBA::ULong i = 0; i < port_profile->interfaces.length(); ++i) {
      const RTC::PortInterfaceProfile& itf = port_profile->interfaces[i];
      description.interfaces.push_back(
          {itf.instance_name.in(), itf.type_name.in(), itf.polarity == RTC::PROVIDED});
    }
    // Copying the _var duplicates the reference, so the port stays usable after p, the component
    // and the profiles of this round are released.
    ports.push_back(p);
    descriptions.push_back(description);
  }
  if (ports[0]->_is_equivalent(ports[1])) throw RtsysError("cannot connect a port to itself");

  std::string error;
  // Everything about the connection is decided here, from the two descriptions and the options. Up
  // to this point the ports have only been read, so a plan that fails leaves nothing to undo.
  auto plan = planConnection(descriptions, options.properties, options.name, &error);
  if (!plan) throw RtsysError(error);

  RTC::ConnectorProfile profile;
  // The strings are duplicated because the CORBA struct takes ownership of a plain char* and frees
  // it later. The references below are duplicated for the same reason.
  profile.name = CORBA::string_dup(plan->name.c_str());
  profile.connector_id = CORBA::string_dup(options.connector_id.c_str());
  profile.ports.length(static_cast<CORBA::ULong>(ports.size()));
  for (CORBA::ULong i = 0; i < profile.ports.length(); ++i)
    profile.ports[i] = RTC::PortService::_duplicate(ports[i]);
  profile.properties.length(static_cast<CORBA::ULong>(plan->properties.size()));
  for (CORBA::ULong i = 0; i < profile.properties.length(); ++i) {
    profile.properties[i].name = CORBA::string_dup(plan->properties[i].first.c_str());
    // All property values are sent as strings; inserting a const char* copies the text into the
    // Any.
    profile.properties[i].value <<= plan->properties[i].second.c_str();
  }
  RTC::ReturnCode_t code;
  try {
    code = ports[0]->connect(profile);
  } catch (const CORBA::Exception& e) {
    throw RtsysError("connect failed: " + describeFailure(ports[0], e));
  }
  if (code != RTC::RTC_OK) {
    throw RtsysError("connect refused by " + descriptions[0].full_name + ": " +
                     returnCodeName(code));
  }
  // The profile is an in-out argument of connect, so this prints the id that the port handed back,
  // which is the one disconnect accepts in place of the second path.
  out_ << profile.connector_id.in() << "\n";
}

void Client::disconnect(const std::string& a, const std::string& b_or_id) {
  std::string error;
  auto path_a = parseObjectPath(a, &error);
  if (!path_a) throw RtsysError("bad path \"" + a + "\": " + error);
  if (path_a->port.empty()) throw RtsysError("no port given in \"" + a + "\" (PATH:port)");
  RTC::RTObject_var comp_a = component(*path_a);
  RTC::PortService_var port_a = port(comp_a, *path_a);

  std::vector<std::string> ids;
  // A connector id has no '/'; a port path always has one.
  if (b_or_id.find('/') == std::string::npos) {
    ids.push_back(b_or_id);
  } else {
    auto path_b = parseObjectPath(b_or_id, &error);
    if (!path_b) throw RtsysError("bad path \"" + b_or_id + "\": " + error);
    if (path_b->port.empty()) throw RtsysError("no port given in \"" + b_or_id + "\" (PATH:port)");
    RTC::RTObject_var comp_b = component(*path_b);
    RTC::PortService_var port_b = port(comp_b, *path_b);
    RTC::ConnectorProfileList_var connections = port_a->get_connector_profiles();
    // Collects all connections of port_a that also include port_b, so several connections between
    // the same two ports are all removed. The inner break keeps an id from being added twice.
    // Other connections of port_a are left alone.
    for (CORBA::ULong i = 0; i < connections->length(); ++i) {
      const RTC::ConnectorProfile& connection = connections[i];
      for (CORBA::ULong j = 0; j < connection.ports.length(); ++j) {
        if (!CORBA::is_nil(connection.ports[j]) && connection.ports[j]->_is_equivalent(port_b)) {
          ids.push_back(connection.connector_id.in());
          break;
        }
      }
    }
    if (ids.empty()) throw RtsysError(a + " and " + b_or_id + " are not connected");
  }
  // The removal goes through port_a alone. The first failure ends the loop: with three ids and a
  // refusal on the second, the first connection is already gone and the third is not tried.
  for (const auto& id : ids) {
    RTC::ReturnCode_t code;
    try {
      code = port_a->disconnect(id.c_str());
    } catch (const CORBA::Exception& e) {
      throw RtsysError("disconnect failed: " + describeException(e));
    }
    if (code == RTC::BAD_PARAMETER) throw RtsysError("no connection with id " + id + " on " + a);
    if (code != RTC::RTC_OK) throw RtsysError("disconnect refused: " + returnCodeName(code));
  }
}

// ---- state ------------------------------------------------------------------------

bool Client::isActive(const std::string& path_text) {
  std::string error;
  auto path = parseObjectPath(path_text, &error, false);
  if (!path) throw RtsysError("bad path \"" + path_text + "\": " + error);
  RTC::RTObject_var comp = component(*path);
  const auto contexts = allContexts(comp);
  // Only the first context counts, which is the first owned one if there is any. A component that
  // is active just in a later context gives false here, although ls would show it as Active. No
  // context, or a nil one, is also false and not an error.
  if (contexts.empty() || CORBA::is_nil(contexts[0])) return false;
  try {
    return contexts[0]->get_component_state(comp) == RTC::ACTIVE_STATE;
  } catch (const CORBA::Exception& e) {
    throw RtsysError("state of " + path->objectText() + ": " + describeException(e));
  }
}

void Client::changeState(const std::string& path_text, StateChange change, int context_index) {
  std::string error;
  auto path = parseObjectPath(path_text, &error, false);
  if (!path) throw RtsysError("bad path \"" + path_text + "\": " + error);
  RTC::RTObject_var comp = component(*path);
  const auto contexts = allContexts(comp);
  // The test for a negative index has to come first, because the cast to size_t would turn -1 into
  // a huge number. A nil entry is treated like a missing context.
  if (context_index < 0 || static_cast<size_t>(context_index) >= contexts.size() ||
      CORBA::is_nil(contexts[static_cast<size_t>(context_index)])) {
    throw RtsysError(path->objectText() + " has no execution context " +
                     std::to_string(context_index));
  }
  // This pointer is borrowed from the contexts vector, which therefore has to live until the last
  // use, including the wait in waitForState.
  RTC::ExecutionContext_ptr context = contexts[static_cast<size_t>(context_index)];
  const char* verb = change == StateChange::kActivate     ? "activate"
                     : change == StateChange::kDeactivate ? "deactivate"
                                                          : "reset";
  // The clock starts before the call, so time spent inside it counts towards the wait. With a
  // limit of 10 s and a call that takes 3 s to answer RTC_ERROR, waitForState has 7 s left.
  const auto requested = std::chrono::steady_clock::now();
  RTC::ReturnCode_t code;
  try {
    switch (change) {
      case StateChange::kActivate:
        code = context->activate_component(comp);
        break;
      case StateChange::kDeactivate:
        code = context->deactivate_component(comp);
        break;
      default:
        code = context->reset_component(comp);
        break;
    }
  } catch (const CORBA::Exception& e) {
    throw RtsysError(std::string(verb) + " failed: " + describeException(e));
  }
  if (code == RTC::RTC_ERROR) {
    // A context answers RTC_ERROR also when the transition outlasts its own time-out
    // (an onActivated that waits for data): the state tells whether it is still
    // running, reached its goal or failed.
    waitForState(comp, context, change, requested);
    return;
  }
  // Any other code is a plain refusal. The current state is added because it often explains the
  // refusal, such as activating a component that is in Error; if it cannot be read, the message
  // goes out without it.
  if (code != RTC::RTC_OK) {
    std::string state;
    try {
      state = std::string(", component is ") + stateName(stateIn(comp, context));
    } catch (const CORBA::Exception&) {
    }
    throw RtsysError(std::string(verb) + " refused: " + returnCodeName(code) + state);
  }
}

// The component's own word on its last failed activation (SDO status "last_failure");
// empty when it has none or does not offer it (other components need not).
static std::string lastFailure(RTC::RTObject_ptr comp) {
  // This text only enriches an error that is already being reported, so exceptions are swallowed:
  // a component without this status must not replace the real message with one about a failed
  // lookup.
  try {
    CORBA::Any_var value = comp->get_status("last_failure");
    const char* text = nullptr;
    if (value.in() >>= text) return text != nullptr ? text : "";
  } catch (const CORBA::Exception&) {
  } catch (const std::exception&) {
  }
  return std::string();
}

void Client::waitForState(RTC::RTObject_ptr comp, RTC::ExecutionContext_ptr context,
                          StateChange change, std::chrono::steady_clock::time_point requested) {
  const char* verb = change == StateChange::kActivate     ? "activate"
                     : change == StateChange::kDeactivate ? "deactivate"
                                                          : "reset";
  const char* doing = change == StateChange::kActivate     ? "activating"
                      : change == StateChange::kDeactivate ? "deactivating"
                                                           : "resetting";
  // Each change has one state it starts from and one it should reach: Inactive to Active, Active
  // to Inactive, or Error to Inactive for a reset. While the component is still in the starting
  // state, the change is taken to be under way; a state that is neither means it failed.
  const int from = change == StateChange::kActivate     ? kInactive
                   : change == StateChange::kDeactivate ? kActive
                                                        : kError;
  const int goal = change == StateChange::kActivate ? kActive : kInactive;
  // state_wait_s_ may hold a fraction, so it is converted through a double duration: 0.5 becomes
  // half a second and is not cut to zero.
  const auto deadline = requested + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(state_wait_s_));
  // Interval between two looks at the state.
  constexpr auto kPollInterval = std::chrono::milliseconds(100);
  bool said_waiting = false;
  // The state is read before the deadline is checked, so there is at least one look even if the
  // call used up the whole time, and a goal reached late still counts as success.
  for (;;) {
    int state = kUnknown;
    try {
      state = stateIn(comp, context);
    } catch (const CORBA::Exception& e) {
      throw RtsysError(std::string(verb) + " failed while waiting for the " + stateName(goal) +
                       " state: " + describeException(e));
    }
    if (state == goal) return;
    if (state != from) {
      std::string why;
      // A reset never gets here in Error, since that is its starting state. For the other two
      // changes Error means that the callback failed, and the component is asked for its own
      // reason.
      if (state == kError) {
        why = " (its " + std::string(verb) + " callback failed)";
        const std::string own = lastFailure(comp);
        if (!own.empty()) why += ": " + own;
      }
      throw RtsysError(std::string(verb) + " failed: component is " + stateName(state) + why);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::ostringstream waited;
      waited << state_wait_s_;
      throw RtsysError(std::string(verb) + ": component is still " + stateName(state) + " after " +
                       waited.str() + " s; the transition goes on in the component (-t SECONDS " +
                       "waits longer)");
    }
    // The notice comes once, and only after a first look found the change unfinished, so quick
    // changes stay silent.
    if (!said_waiting) {
      err_ << doing << ": waiting for the component to become " << stateName(goal) << " (now "
           << stateName(state) << ", up to " << state_wait_s_ << " s)" << std::endl;
      said_waiting = true;
    }
    // The last sleep is cut to the time that is left: with 30 ms to go it sleeps 30 ms and not
    // 100. If the deadline passes in between, the duration is negative and the sleep returns at
    // once.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kPollInterval, deadline - std::chrono::steady_clock::now()));
  }
}

void Client::exitComponent(const std::string& path_text) {
  std::string error;
  auto path = parseObjectPath(path_text, &error, false);
  if (!path) throw RtsysError("bad path \"" + path_text + "\": " + error);
  RTC::RTObject_var comp = component(*path);
  RTC::ReturnCode_t code;
  // A connection that breaks before the reply arrives also raises an exception, so it is reported
  // as a failed exit even if the component is on its way out.
  try {
    code = comp->exit();
  } catch (const CORBA::Exception& e) {
    throw RtsysError("exit failed: " + describeException(e));
  }
  if (code != RTC::RTC_OK) throw RtsysError("exit refused: " + returnCodeName(code));
}

// ---- configuration ----------------------------------------------------------------

void Client::conf(const std::string& path_text, const std::vector<std::string>& words,
                  const std::string& set_name, bool show_hidden) {
  std::string error;
  auto path = parseObjectPath(path_text, &error, false);
  if (!path) throw RtsysError("bad path \"" + path_text + "\": " + error);
  RTC::RTObject_var comp = component(*path);
  const std::string action = words.empty() ? "list" : words[0];
  // Number of words including the action: 1 for list and act, 2 for get (name), 3 for set (name
  // and value). An unknown action also gets 3, but it is rejected by name before the count is
  // looked at. No words at all means list and passes the count test.
  const size_t expected = action == "list" || action == "act" ? 1 : action == "get" ? 2 : 3;
  if (action != "list" && action != "get" && action != "set" && action != "act") {
    throw RtsysError("unknown conf action \"" + action + "\" (list, get, set, act)");
  }
  if (words.size() > expected || (!words.empty() && words.size() < expected)) {
    throw RtsysError("conf " + action + ": wrong number of arguments");
  }
  try {
    SDOPackage::Configuration_var config = comp->get_configuration();
    SDOPackage::ConfigurationSetList_var sets = config->get_configuration_sets();
    std::string active;
    try {
      SDOPackage::ConfigurationSet_var active_set = config->get_active_configuration_set();
      active = active_set->id.in();
    } catch (const SDOPackage::NotAvailable&) {
      // No active set (e.g. right after a change that was not activated).
    }
    // Returns a pointer into the local copy of the sets, valid as long as `sets` lives. Changes
    // made through it do not reach the component until they are sent back.
    auto find_set = [&](const std::string& id) -> SDOPackage::ConfigurationSet* {
      for (CORBA::ULong i = 0; i < sets->length(); ++i)
        if (id == sets[i].id.in()) return &sets[i];
      return nullptr;
    };
    // get and set work on the named set, or on the active one if none is named. This stays empty
    // when there is neither, which is checked further down, since list does not need a target.
    const std::string target = set_name.empty() ? active : set_name;

    if (action == "list") {
      for (CORBA::ULong i = 0; i < sets->length(); ++i) {
        const std::string id = sets[i].id.in();
        // A set asked for by name is listed even if it is hidden; the hidden rule applies only
        // when all sets are shown.
        if (!set_name.empty() && id != set_name) continue;
        if (set_name.empty() && isHiddenSet(id) && !show_hidden) continue;
        out_ << id << (id == active ? " *" : "") << "\n";
        for (const auto& [key, value] : toList(sets[i].configuration_data))
          out_ << "  " << key << ": " << value << "\n";
      }
      if (!set_name.empty() && !find_set(set_name))
        throw RtsysError("no configuration set \"" + set_name + "\" on " + path->objectText());
      return;
    }
    if (action == "act") {
      // Activation looks at set_name and not at target, so the set has to be named. Falling back
      // to the active set would merely activate it again.
      if (set_name.empty()) throw RtsysError("conf act needs the set: -s SET");
      if (!find_set(set_name))
        throw RtsysError("no configuration set \"" + set_name + "\" on " + path->objectText());
      if (!config->activate_configuration_set(set_name.c_str()))
        throw RtsysError("activating set \"" + set_name + "\" refused");
      return;
    }
    if (target.empty()) throw RtsysError("no active configuration set; name one with -s SET");
    SDOPackage::ConfigurationSet* set = find_set(target);
    if (!set) throw RtsysError("no configuration set \"" + target + "\" on " + path->objectText());
    const std::string name = words[1];
    // The length serves as "not found", as it is never a valid index. The loop does not stop at a
    // match, so if a name occurs twice the last one is used.
    CORBA::ULong index = set->configuration_data.length();
    for (CORBA::ULong i = 0; i < set->configuration_data.length(); ++i)
      if (name == set->configuration_data[i].name.in()) index = i;
    if (index == set->configuration_data.length()) {
      std::string names;
      for (const auto& kv : toList(set->configuration_data))
        names += (names.empty() ? "" : ", ") + kv.first;
      throw RtsysError("no parameter \"" + name + "\" in set \"" + target + "\"" +
                       (names.empty() ? "" : " (parameters: " + names + ")"));
    }
    if (action == "get") {
      // Only the value is printed, without its name, so the output can be used directly by a
      // script.
      out_ << anyText(set->configuration_data[index].value) << "\n";
      return;
    }
    // Send the whole set with the one value replaced (as text), then re-activate it if
    // it is the active set so the component applies the change.
    SDOPackage::ConfigurationSet changed = *set;
    // The assignment above made a deep copy, so the fetched set stays as it was. The new value
    // goes in as a string whatever type it had before, and the other parameters are sent back as
    // they were read at the start of this call.
    changed.configuration_data[index].value <<= words[2].c_str();
    try {
      if (!config->set_configuration_set_values(changed))
        throw RtsysError("setting " + name + " in set \"" + target + "\" refused");
    } catch (const SDOPackage::InvalidParameter& e) {
      // The component refused the value and says why; it keeps its last value.
      throw RtsysError("setting " + name + " to \"" + words[2] +
                       "\" refused: " + std::string(e.description.in()));
    }
    // In a set that is not active the new value is just stored, and takes effect when that set is
    // activated. If this step is refused, the value has already been stored in the set.
    if (target == active && !config->activate_configuration_set(target.c_str()))
      throw RtsysError("re-activating set \"" + target + "\" refused");
  } catch (const CORBA::Exception& e) {
    throw RtsysError("conf " + path->objectText() + ": " + describeException(e));
  }
}

}  // namespace rtsys
