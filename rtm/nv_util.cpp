/*
 * Converts between CORBA name-value lists, property sets and plain strings, and makes identifiers.
 * The list functions search from the front and stop at the first entry with the wanted name, so a
 * later duplicate stays hidden from them. Text conversion of values is concentrated in
 * anyToString, on which findString and toProperties rely. The two reference converters use the
 * process's ORB and turn CORBA exceptions into an empty or nil result.
 */
#include "rtm/nv_util.h"

#include <cstdio>
#include <mutex>
#include <random>
#include <sstream>

namespace rtm {

// Does not look for an existing entry, so it can create duplicates; setString is the one that
// replaces. The value is copied into the Any, and the caller's string need not outlive the call.
void appendString(SDOPackage::NVList& list, const std::string& name, const std::string& value) {
  CORBA::ULong n = list.length();
  list.length(n + 1);
  list[n].name = CORBA::string_dup(name.c_str());
  list[n].value <<= value.c_str();
}

void appendAny(SDOPackage::NVList& list, const std::string& name, const CORBA::Any& value) {
  CORBA::ULong n = list.length();
  list.length(n + 1);
  list[n].name = CORBA::string_dup(name.c_str());
  list[n].value = value;
}

void setString(SDOPackage::NVList& list, const std::string& name, const std::string& value) {
  for (CORBA::ULong i = 0; i < list.length(); ++i) {
    if (name == static_cast<const char*>(list[i].name)) {
      list[i].value <<= value.c_str();
      return;
    }
  }
  appendString(list, name, value);
}

bool hasName(const SDOPackage::NVList& list, const std::string& name) {
  for (CORBA::ULong i = 0; i < list.length(); ++i) {
    if (name == static_cast<const char*>(list[i].name)) return true;
  }
  return false;
}

// Tries one type after another, since an Any yields its value only to a matching type. For an
// unsupported type it returns false and leaves text untouched.
bool anyToString(const CORBA::Any& any, std::string& text) {
  const char* s = nullptr;
  // The extracted pointer still belongs to the Any, so the characters are copied out and must not
  // be freed.
  if (any >>= s) {
    text = s ? s : "";
    return true;
  }
  std::ostringstream out;
  CORBA::Long l;
  CORBA::ULong ul;
  CORBA::Short sh;
  CORBA::UShort us;
  CORBA::Double d;
  CORBA::Float f;
  CORBA::LongLong ll;
  CORBA::ULongLong ull;
  CORBA::Boolean b;
  if (any >>= l)
    out << l;
  else if (any >>= ul)
    out << ul;
  else if (any >>= sh)
    out << sh;
  else if (any >>= us)
    out << us;
  else if (any >>= ll)
    out << ll;
  else if (any >>= ull)
    out << ull;
  else if (any >>= d) {
    // 17 significant digits are enough to read the same double back, as 9 are for a float further
    // down. The stream's default of 6 would lose digits.
    out.precision(17);
    out << d;
  } else if (any >>= f) {
    out.precision(9);
    out << f;
  } else if (any >>= CORBA::Any::to_boolean(b))
    out << (b ? "true" : "false");
  else
    return false;
  text = out.str();
  return true;
}

bool findString(const SDOPackage::NVList& list, const std::string& name, std::string& value) {
  for (CORBA::ULong i = 0; i < list.length(); ++i) {
    // The first match decides: if its value has no text form the result is false, even when a
    // later entry of that name has one.
    if (name == static_cast<const char*>(list[i].name)) return anyToString(list[i].value, value);
  }
  return false;
}

// The caller owns the returned reference. Nil stands for a missing name, a value that is no object
// and a stored nil alike.
CORBA::Object_ptr findObject(const SDOPackage::NVList& list, const std::string& name) {
  for (CORBA::ULong i = 0; i < list.length(); ++i) {
    if (name == static_cast<const char*>(list[i].name)) {
      CORBA::Object_ptr obj = CORBA::Object::_nil();
      if (list[i].value >>= CORBA::Any::to_object(obj)) return CORBA::Object::_duplicate(obj);
      return CORBA::Object::_nil();
    }
  }
  return CORBA::Object::_nil();
}

// Entries whose value has no text form are left out, so the result can be smaller than the list.
coil::Properties toProperties(const SDOPackage::NVList& list) {
  coil::Properties props;
  for (CORBA::ULong i = 0; i < list.length(); ++i) {
    std::string text;
    if (anyToString(list[i].value, text))
      props.setProperty(static_cast<const char*>(list[i].name), text);
  }
  return props;
}

SDOPackage::NVList toNVList(const coil::Properties& props) {
  SDOPackage::NVList list;
  // Sized once up front, which relies on size() matching the number of entries() walked below.
  list.length(static_cast<CORBA::ULong>(props.size()));
  CORBA::ULong i = 0;
  for (const auto& e : props.entries()) {
    list[i].name = CORBA::string_dup(e.first.c_str());
    list[i].value <<= e.second.c_str();
    ++i;
  }
  return list;
}

namespace {
// ORB_init without arguments hands out the ORB the manager initialized.
CORBA::ORB_ptr processOrb() {
  int argc = 0;
  return CORBA::ORB_init(argc, nullptr);
}
}  // namespace

// An empty result means that the ORB could not be obtained or refused the conversion.
std::string objectToString(CORBA::Object_ptr obj) {
  try {
    CORBA::ORB_var orb = processOrb();
    CORBA::String_var text = orb->object_to_string(obj);
    return text.in();
  } catch (const CORBA::Exception&) {
    return std::string();
  }
}

// The caller owns the result. Unusable text gives nil, just as the text of a nil reference does,
// so the two cannot be told apart.
CORBA::Object_ptr stringToObject(const std::string& text) {
  try {
    CORBA::ORB_var orb = processOrb();
    return orb->string_to_object(text.c_str());
  } catch (const CORBA::Exception&) {
    return CORBA::Object::_nil();
  }
}

std::string makeUuid() {
  static std::mt19937_64 generator{std::random_device{}()};
  // Never deleted, so it stays usable for threads still running while static objects are
  // destroyed. It guards the shared generator, whose state changes with each draw.
  static std::mutex* guard = new std::mutex;
  uint64_t a, b;
  {
    std::lock_guard<std::mutex> lock(*guard);
    a = generator();
    b = generator();
  }
  // Version 4, variant 1.
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  // Forces the top two bits to binary 10, so the fourth group starts with 8, 9, a or b; the line
  // above makes the third group start with 4.
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  // The text takes 36 characters (32 hex digits and 4 hyphens) plus the terminating zero.
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return text;
}

}  // namespace rtm
