// Paths of objects in a naming service as rtsys users write them:
//   localhost:2809/host.host_cxt/Localization0.rtc[:port]
// The first segment is the naming service's address (host or host:port, default
// port 2809). It may be left out ("host.host_cxt/Name0.rtc", "/host.host_cxt/...")
// when the first segment is recognisably a name component; the address is then
// localhost:2809. Every other segment is one name component "id.kind", split at the
// last unescaped '.', '\' escaping '.', '/', ':' and '\'. A trailing ":name" on the
// last segment names a port of the component.
#pragma once

#include <omniORB4/CORBA.h>

#include <omniORB4/Naming.hh>
#include <optional>
#include <string>
#include <vector>

namespace rtsys {

extern const char* const kDefaultNamingAddress;  // "localhost:2809"

struct NameSegment {
  std::string id;
  std::string kind;
};

struct ObjectPath {
  std::string address;                // "localhost:2809"
  std::vector<NameSegment> segments;  // empty: the root context
  std::string port;                   // "" unless ":port" was given
  std::string text;                   // as typed, for messages

  CosNaming::Name cosName() const;
  // "localhost:2809/host.host_cxt/Name0.rtc" (without the port)
  std::string objectText() const;
};

// nullopt with `error` set for text that is not a path (empty, empty port name...).
std::optional<ObjectPath> parseObjectPath(const std::string& text, std::string* error,
                                          bool allow_port = true);

// "id.kind" (kind omitted when empty), escaping as above.
std::string segmentText(const std::string& id, const std::string& kind);

}  // namespace rtsys
