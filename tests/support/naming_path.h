// Naming paths as users write them for rtsys: "localhost:2809/host.host_cxt/Name0.rtc"
// (the first segment is the naming service's address, port 2809 when omitted; every
// further segment is one name component "id.kind").
#pragma once

#include <omniORB4/CORBA.h>

#include <omniORB4/Naming.hh>
#include <optional>
#include <string>

#include "RTC.hh"

namespace movo::test {

struct NamingPath {
  std::string address;  // "localhost:2809"
  CosNaming::Name name;
};

std::optional<NamingPath> parseNamingPath(const std::string& text);

// The node name this machine's components use in "<host>.host_cxt".
std::string hostName();

// "localhost:<port>/<host>.host_cxt/<instance>.rtc"
std::string componentPath(int naming_port, const std::string& instance_name);

// Root context of the naming service at `address` ("localhost:2809"); nil if it
// does not answer.
CosNaming::NamingContext_ptr rootContext(const std::string& address);

// The object bound at `path`; nil if the path is malformed, the naming service does
// not answer or nothing is bound there.
CORBA::Object_ptr resolveNamingPath(const std::string& path);

// The component bound at `path` (narrowed); nil as above or if it is no component.
RTC::RTObject_ptr resolveComponent(const std::string& path);

}  // namespace movo::test
