/*
 * Checks a payload by moving an offset through its bytes in step with the type's TypeCode, before
 * anything is unmarshalled. check sets up a Walker and starts walk, which recurses through
 * structs, arrays and sequences and advances the offset in bounded steps. The first failure
 * records a reason and unwinds as false. A kind the walk does not know sets gave_up, which unwinds
 * as true and skips the final test for leftover bytes.
 */
#include "rtm/cdr_codec.h"

#include <cstring>

namespace rtm {

namespace {

// Reader over the payload with offsets relative to its start.
struct Walker {
  const uint8_t* data;
  std::size_t size;
  std::size_t pos;
  bool little;
  bool gave_up;  // reached a kind the walk does not check
  std::string error;

  // Rounds pos up to a multiple of n: pos 5 with n 4 gives (5 + 3) / 4 * 4 = 8. pos never passes
  // size, which keeps size - pos from wrapping below zero in the steps that follow.
  bool align(std::size_t n) {
    std::size_t aligned = (pos + n - 1) / n * n;
    if (aligned > size) return fail("payload truncated");
    pos = aligned;
    return true;
  }
  bool skip(std::size_t n, std::size_t alignment) {
    if (!align(alignment)) return false;
    if (size - pos < n) return fail("payload truncated");
    pos += n;
    return true;
  }
  bool readULong(CORBA::ULong& v) {
    if (!align(4) || size - pos < 4) return fail("payload truncated");
    const uint8_t* p = data + pos;
    v = little ? (CORBA::ULong(p[0]) | CORBA::ULong(p[1]) << 8 | CORBA::ULong(p[2]) << 16 |
                  CORBA::ULong(p[3]) << 24)
               : (CORBA::ULong(p[3]) | CORBA::ULong(p[2]) << 8 | CORBA::ULong(p[1]) << 16 |
                  CORBA::ULong(p[0]) << 24);
    pos += 4;
    return true;
  }
  // Keeps the first reason given, and returns false so that callers can return the result
  // directly.
  bool fail(const std::string& why) {
    if (error.empty()) error = why;
    return false;
  }
};

CORBA::TypeCode_ptr unalias(CORBA::TypeCode_ptr tc) {
  while (tc->kind() == CORBA::tk_alias) tc = tc->content_type();
  return tc;
}

// Size and alignment of a fixed-size primitive; 0 for anything else.
std::size_t primitiveSize(CORBA::TCKind kind) {
  switch (kind) {
    case CORBA::tk_boolean:
    case CORBA::tk_octet:
    case CORBA::tk_char:
      return 1;
    case CORBA::tk_short:
    case CORBA::tk_ushort:
      return 2;
    case CORBA::tk_long:
    case CORBA::tk_ulong:
    case CORBA::tk_float:
      return 4;
    case CORBA::tk_longlong:
    case CORBA::tk_ulonglong:
    case CORBA::tk_double:
      return 8;
    default:
      return 0;
  }
}

// Smallest number of bytes one value of tc can occupy (alignment ignored), at
// least 1, so that a sequence count can be bounded by the bytes that remain.
std::size_t minimumSize(CORBA::TypeCode_ptr tc, int depth = 0) {
  tc = unalias(tc);
  // Ends the recursion for types that nest deeply or contain themselves; 1 merely loosens the
  // bound.
  if (depth > 32) return 1;
  CORBA::TCKind kind = tc->kind();
  if (std::size_t s = primitiveSize(kind)) return s;
  switch (kind) {
    case CORBA::tk_enum:
      return 4;
    case CORBA::tk_string:
      return 5;  // length + NUL
    case CORBA::tk_sequence:
      return 4;
    case CORBA::tk_array: {
      std::size_t n = tc->length();
      std::size_t m = minimumSize(tc->content_type(), depth + 1);
      // An array of three doubles gives 3 * 8 = 24.
      return n == 0 ? 1 : n * m;
    }
    case CORBA::tk_struct: {
      std::size_t total = 0;
      for (CORBA::ULong i = 0; i < tc->member_count(); ++i) {
        CORBA::TypeCode_var member = tc->member_type(i);
        total += minimumSize(member.in(), depth + 1);
      }
      return total == 0 ? 1 : total;
    }
    default:
      return 1;
  }
}

bool walk(Walker& w, CORBA::TypeCode_ptr tc, int depth) {
  // True here means undecided, not valid. The loops below test gave_up after each element so that
  // they stop early.
  if (w.gave_up) return true;
  if (depth > 64) return w.fail("payload type nests too deeply");
  tc = unalias(tc);
  CORBA::TCKind kind = tc->kind();
  if (std::size_t s = primitiveSize(kind)) return w.skip(s, s);
  switch (kind) {
    case CORBA::tk_enum: {
      CORBA::ULong v;
      if (!w.readULong(v)) return false;
      // Enumerators are numbered from 0, so member_count is the first invalid value.
      if (v >= tc->member_count()) return w.fail("payload holds an unknown enumerator");
      return true;
    }
    case CORBA::tk_string: {
      CORBA::ULong len;
      if (!w.readULong(len)) return false;
      if (len == 0) return w.fail("payload holds a string without terminator");
      // len counts the terminator. Zero was refused above, so len - 1 cannot wrap, and this bound
      // has to come before the read of the last byte.
      if (w.size - w.pos < len) return w.fail("payload string longer than the payload");
      if (w.data[w.pos + len - 1] != 0) return w.fail("payload string not terminated");
      w.pos += len;
      return true;
    }
    case CORBA::tk_sequence: {
      CORBA::ULong count;
      if (!w.readULong(count)) return false;
      // A TypeCode length of 0 marks an unbounded sequence.
      if (tc->length() != 0 && count > tc->length()) return w.fail("payload sequence too long");
      CORBA::TypeCode_var element = tc->content_type();
      CORBA::TypeCode_ptr el = unalias(element.in());
      const std::size_t min = minimumSize(el);
      // Dividing avoids the overflow that count * min could have. With 20 bytes left and 8-byte
      // elements, 20 / 8 = 2, so a count of 3 is refused before any loop runs.
      if (count != 0 && (w.size - w.pos) / min < count) {
        return w.fail("payload sequence count " + std::to_string(count) +
                      " exceeds the remaining " + std::to_string(w.size - w.pos) + " bytes");
      }
      // Returns before any alignment, because an empty sequence carries no padding for an element.
      if (count == 0) return true;
      // Primitives lie back to back after one alignment, so a single skip covers them all.
      if (std::size_t s = primitiveSize(el->kind())) return w.skip(std::size_t(count) * s, s);
      for (CORBA::ULong i = 0; i < count; ++i) {
        if (!walk(w, el, depth + 1)) return false;
        if (w.gave_up) return true;
      }
      return true;
    }
    case CORBA::tk_array: {
      CORBA::TypeCode_var element = tc->content_type();
      // The length comes from the type; CDR writes no count in front of an array.
      for (CORBA::ULong i = 0; i < tc->length(); ++i) {
        if (!walk(w, element.in(), depth + 1)) return false;
        if (w.gave_up) return true;
      }
      return true;
    }
    case CORBA::tk_struct: {
      for (CORBA::ULong i = 0; i < tc->member_count(); ++i) {
        CORBA::TypeCode_var member = tc->member_type(i);
        if (!walk(w, member.in(), depth + 1)) return false;
        if (w.gave_up) return true;
      }
      return true;
    }
    default:
      // The size of this value is unknown, so pos means nothing from here on.
      w.gave_up = true;
      return true;
  }
}

}  // namespace

bool CdrCodec::check(CORBA::TypeCode_ptr tc, const uint8_t* data, std::size_t size,
                     bool little_endian, std::string& error) {
  Walker w{data, size, 0, little_endian, false, std::string()};
  // A system exception raised by a TypeCode call becomes a refusal instead of reaching the caller.
  try {
    if (!walk(w, tc, 0)) {
      error = w.error;
      return false;
    }
  } catch (const CORBA::SystemException& e) {
    error = std::string("payload type cannot be checked (") + e._name() + ")";
    return false;
  }
  if (!w.gave_up && w.pos != size) {
    error = "payload has " + std::to_string(size - w.pos) + " bytes after the data";
    return false;
  }
  return true;
}

}  // namespace rtm
