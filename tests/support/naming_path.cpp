/*
 * Turns a textual path into a naming service address and a CosNaming name, and looks that name up
 * over CORBA. resolveComponent builds on resolveNamingPath, which parses the text, gets the root
 * context for the address and resolves the name there. CORBA exceptions on the way end as nil
 * references, so callers test with is_nil instead of catching.
 */
#include "tests/support/naming_path.h"

#include <sys/utsname.h>

#include "tests/support/client_orb.h"
#include "tools/rtsys/rtsys_path.h"

namespace movo::test {

std::optional<NamingPath> parseNamingPath(const std::string& text) {
  // The same path syntax as rtsys, so tests name components exactly as users do.
  std::string error;
  const std::optional<rtsys::ObjectPath> parsed = rtsys::parseObjectPath(text, &error, false);
  if (!parsed) return std::nullopt;
  NamingPath path;
  path.address = parsed->address;
  path.name = parsed->cosName();
  return path;
}

std::string hostName() {
  utsname name{};
  if (::uname(&name) != 0) return "localhost";
  return name.nodename;
}

// For port 2809 and instance "Name0" this gives "localhost:2809/<host>.host_cxt/Name0.rtc", which
// parseNamingPath splits into two name components.
std::string componentPath(int naming_port, const std::string& instance_name) {
  return "localhost:" + std::to_string(naming_port) + "/" + hostName() + ".host_cxt/" +
         instance_name + ".rtc";
}

CosNaming::NamingContext_ptr rootContext(const std::string& address) {
  try {
    CORBA::Object_var object =
        clientOrb()->string_to_object(("corbaloc::" + address + "/NameService").c_str());
    return CosNaming::NamingContext::_narrow(object);
  } catch (const CORBA::Exception&) {
    return CosNaming::NamingContext::_nil();
  }
}

CORBA::Object_ptr resolveNamingPath(const std::string& text) {
  auto path = parseNamingPath(text);
  // A path with an address but no components is nil here, not the root context.
  if (!path || path->name.length() == 0) return CORBA::Object::_nil();
  try {
    CosNaming::NamingContext_var root = rootContext(path->address);
    if (CORBA::is_nil(root)) return CORBA::Object::_nil();
    // The caller owns the returned reference and should hold it in a _var.
    return root->resolve(path->name);
  } catch (const CORBA::Exception&) {
    return CORBA::Object::_nil();
  }
}

RTC::RTObject_ptr resolveComponent(const std::string& path) {
  CORBA::Object_var object = resolveNamingPath(path);
  if (CORBA::is_nil(object)) return RTC::RTObject::_nil();
  try {
    return RTC::RTObject::_narrow(object);
  } catch (const CORBA::Exception&) {
    return RTC::RTObject::_nil();
  }
}

}  // namespace movo::test
