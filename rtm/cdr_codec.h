// Payload codec of the "corba_cdr" data-port transport. A payload is the bare CDR
// form of the data struct: no byte-order octet, primitives aligned relative to
// offset 0 of the octet sequence, no padding after the last member. Data are sent
// little-endian; received data are decoded in the byte order the connection
// negotiated. Payloads come from peers and are untrusted: before the generated
// unmarshalling code runs, the bytes are walked along the type's TypeCode so that
// a truncated payload, a count larger than the remaining bytes can hold, or bytes
// left over after the struct are refused without allocating anything.
#ifndef RTM_CDR_CODEC_H
#define RTM_CDR_CODEC_H

#include <omniORB4/CORBA.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "DataPort.hh"

// The IDL compiler declares the Any insertion operators of the data types in the
// global namespace. An Any of a type declared there makes argument-dependent lookup
// find them where a port template is instantiated, whatever the order in which the
// user included the generated headers.
struct RtmTypeCodeProbe : CORBA::Any {};

namespace rtm {

// The TypeCode the IDL compiler generated for T (held for the life of the process).
template <class T>
CORBA::TypeCode_ptr typeCodeOf() {
  static CORBA::TypeCode_var tc = [] {
    RtmTypeCodeProbe any;
    const T sample{};
    any <<= sample;
    return any.type();
  }();
  return tc.in();
}

// Repository id of T, e.g. "IDL:RTC/TimedLong:1.0".
template <class T>
std::string repositoryIdOf() {
  return std::string(typeCodeOf<T>()->id());
}

class CdrCodec {
 public:
  // Marshals value into out (replacing its contents).
  template <class T>
  static void encode(const T& value, OpenRTM::CdrData& out, bool little_endian = true) {
    // Cleared memory, so alignment padding goes out as zeros, not stale bytes.
    cdrMemoryStream stream(0, true);
    stream.setByteSwapFlag(little_endian);
    value >>= stream;
    const CORBA::ULong size = stream.bufSize();
    out.length(size);
    if (size > 0) std::memcpy(out.get_buffer(), stream.bufPtr(), size);
  }

  template <class T>
  static std::vector<uint8_t> encode(const T& value, bool little_endian = true) {
    OpenRTM::CdrData data;
    encode(value, data, little_endian);
    return std::vector<uint8_t>(data.get_buffer(), data.get_buffer() + data.length());
  }

  // Unmarshals a payload into value. On failure returns false, leaves value in an
  // unspecified but valid state and puts a one-line reason into error.
  template <class T>
  static bool decode(const uint8_t* data, std::size_t size, bool little_endian, T& value,
                     std::string& error) {
    if (!check(typeCodeOf<T>(), data, size, little_endian, error)) return false;
    try {
      // The stream reads from offset 0 treated as 8-byte aligned, so an unaligned
      // buffer is copied into aligned storage first.
      std::vector<uint64_t> aligned;
      const void* start = data;
      if (reinterpret_cast<std::uintptr_t>(data) % 8 != 0) {
        aligned.resize((size + 7) / 8);
        std::memcpy(aligned.data(), data, size);
        start = aligned.data();
      }
      cdrMemoryStream stream(const_cast<void*>(start), size);
      stream.setByteSwapFlag(little_endian);
      value <<= stream;
      if (stream.currentInputPtr() != size) {
        error = "payload has " + std::to_string(size - stream.currentInputPtr()) +
                " bytes after the data";
        return false;
      }
      return true;
    } catch (const CORBA::SystemException& e) {
      error = std::string("payload does not decode (") + e._name() + ")";
    } catch (const std::bad_alloc&) {
      error = "payload does not decode (out of memory)";
    }
    return false;
  }

  template <class T>
  static bool decode(const OpenRTM::CdrData& data, bool little_endian, T& value,
                     std::string& error) {
    return decode(data.get_buffer(), data.length(), little_endian, value, error);
  }

  // Walks a payload along tc without building anything: true if it is exactly one
  // well-formed value of the type. Kinds the data types never use (unions, anys,
  // object references, wide characters) end the walk early and leave the decision
  // to the unmarshalling code.
  static bool check(CORBA::TypeCode_ptr tc, const uint8_t* data, std::size_t size,
                    bool little_endian, std::string& error);
};

}  // namespace rtm

#endif  // RTM_CDR_CODEC_H
