#include "tests/support/naming_path.h"

#include <sys/utsname.h>

#include <vector>

#include "tests/support/client_orb.h"

namespace movo::test {

namespace {

// Splits at unescaped `separator`; escapes are kept for the next stage.
std::vector<std::string> splitUnescaped(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      parts.back() += text[i];
      parts.back() += text[++i];
    } else if (text[i] == separator) {
      parts.emplace_back();
    } else {
      parts.back() += text[i];
    }
  }
  return parts;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

CosNaming::NameComponent nameComponent(const std::string& segment) {
  // Last unescaped dot separates id and kind.
  size_t dot = std::string::npos;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '\\') {
      ++i;
    } else if (segment[i] == '.') {
      dot = i;
    }
  }
  CosNaming::NameComponent component;
  if (dot == std::string::npos) {
    component.id = CORBA::string_dup(unescape(segment).c_str());
    component.kind = CORBA::string_dup("");
  } else {
    component.id = CORBA::string_dup(unescape(segment.substr(0, dot)).c_str());
    component.kind = CORBA::string_dup(unescape(segment.substr(dot + 1)).c_str());
  }
  return component;
}

}  // namespace

std::optional<NamingPath> parseNamingPath(const std::string& text) {
  std::vector<std::string> segments = splitUnescaped(text, '/');
  std::vector<std::string> kept;
  for (auto& s : segments)
    if (!s.empty()) kept.push_back(s);
  if (kept.empty()) return std::nullopt;
  NamingPath path;
  path.address = kept[0];
  if (path.address.find(':') == std::string::npos) path.address += ":2809";
  path.name.length(static_cast<CORBA::ULong>(kept.size() - 1));
  for (size_t i = 1; i < kept.size(); ++i) {
    path.name[static_cast<CORBA::ULong>(i - 1)] = nameComponent(kept[i]);
  }
  return path;
}

std::string hostName() {
  utsname name{};
  if (::uname(&name) != 0) return "localhost";
  return name.nodename;
}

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
  if (!path || path->name.length() == 0) return CORBA::Object::_nil();
  try {
    CosNaming::NamingContext_var root = rootContext(path->address);
    if (CORBA::is_nil(root)) return CORBA::Object::_nil();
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
