// Helpers for the name/value lists (SDOPackage::NVList) that carry profiles and
// connection properties. Values published by this layer are string Anys.
#ifndef RTM_NV_UTIL_H
#define RTM_NV_UTIL_H

#include <string>

#include "SDOPackage.hh"
#include "rtm/properties.h"

namespace rtm {

void appendString(SDOPackage::NVList& list, const std::string& name, const std::string& value);
void appendAny(SDOPackage::NVList& list, const std::string& name, const CORBA::Any& value);
// Replaces the value of an existing entry or appends one.
void setString(SDOPackage::NVList& list, const std::string& name, const std::string& value);
bool hasName(const SDOPackage::NVList& list, const std::string& name);
// True if list holds name as text (string Any, or a number/boolean converted to text).
bool findString(const SDOPackage::NVList& list, const std::string& name, std::string& value);
// The object reference under name (duplicated), nil if absent or not a reference.
CORBA::Object_ptr findObject(const SDOPackage::NVList& list, const std::string& name);
// Text form of an Any holding a string, number or boolean.
bool anyToString(const CORBA::Any& any, std::string& text);
// Entries whose values have a text form; others are skipped.
coil::Properties toProperties(const SDOPackage::NVList& list);
SDOPackage::NVList toNVList(const coil::Properties& props);
// Stringified IOR of obj ("" on failure) and the reverse (nil on failure); use the
// process's ORB.
std::string objectToString(CORBA::Object_ptr obj);
CORBA::Object_ptr stringToObject(const std::string& text);
// Random UUID text (8-4-4-4-12 hex digits) for connector ids.
std::string makeUuid();

}  // namespace rtm

#endif  // RTM_NV_UTIL_H
