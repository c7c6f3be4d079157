// What a tool does to components over the standard protocol, for system tests:
// find ports, connect them, drive the execution context, change configuration.
#pragma once

#include <string>

#include "RTC.hh"
#include "SDOPackage.hh"

namespace rtm_test {

// The port whose profile name is "<instance>.<port_name>"; nil if none.
RTC::PortService_ptr findPort(RTC::RTObject_ptr rtc, const std::string& port_name);
// Property of a port's profile ("" if absent).
std::string portProperty(RTC::PortService_ptr port, const std::string& key);
// Connects a data out-port to an in-port the way rtcon does (connect on the first
// port). Returns the connector id, "" on failure.
std::string connectData(RTC::PortService_ptr out, RTC::PortService_ptr in,
                        const std::string& subscription = "new");
// Connects two service ports. Returns the connector id, "" on failure.
std::string connectService(RTC::PortService_ptr a, RTC::PortService_ptr b);
// The component's first owned execution context.
RTC::ExecutionContextService_ptr ownedContext(RTC::RTObject_ptr rtc);
RTC::LifeCycleState state(RTC::RTObject_ptr rtc);
// rtconf set: replaces one value in a set and activates the set when it is the
// active one. False if any call fails.
bool setConfiguration(RTC::RTObject_ptr rtc, const std::string& set, const std::string& name,
                      const std::string& value);
// Value of a parameter in a set ("" if absent).
std::string configurationValue(RTC::RTObject_ptr rtc, const std::string& set,
                               const std::string& name);

}  // namespace rtm_test
