/*
 * Turns a typed path into an address, name components and an optional port, and turns components
 * back into text. parseObjectPath splits at '/' first and looks for ':' and '.' inside the pieces
 * afterwards. Backslashes stay in the text through these searches and are removed only from a
 * finished piece, so an escaped separator is not taken for a real one. segmentText goes the other
 * way and adds the escapes that parsing removes.
 */
#include "tools/rtsys/rtsys_path.h"

#include <cctype>

namespace rtsys {

const char* const kDefaultNamingAddress = "localhost:2809";

namespace {

// Keeps each backslash together with its character, so that later searches in a part still see the
// escape: "a/b\/c" gives "a" and "b\/c". Empty text gives one empty part, and a backslash at the
// very end is ordinary text.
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

// Position of the last unescaped `c`, npos if none.
size_t lastUnescaped(const std::string& text, char c) {
  size_t found = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == c) {
      found = i;
    }
  }
  return found;
}

// Expects text that is still escaped. "a.b.rtc" gives id "a.b" and kind "rtc"; "a\.b" has no free
// dot and gives id "a.b" with an empty kind.
NameSegment parseSegment(const std::string& raw) {
  const size_t dot = lastUnescaped(raw, '.');
  if (dot == std::string::npos) return {unescape(raw), ""};
  return {unescape(raw.substr(0, dot)), unescape(raw.substr(dot + 1))};
}

bool isNumber(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Does the first segment name a naming service rather than a name component?
// host:port always does; "localhost" and dotted IPv4 addresses do; a segment whose
// kind is one the components use (host_cxt, rtc, mgr, cxt) does not. Anything else
// is an address when more segments follow (the usual "host/..." form).
bool looksLikeAddress(const std::string& raw, bool more_segments) {
  // The kind is tested without the colon part and ahead of the colon rule, because a component
  // with a port has a colon too: "Name0.rtc:out" has kind "rtc" and is no address.
  const size_t colon = lastUnescaped(raw, ':');
  const NameSegment segment = parseSegment(raw.substr(0, colon));
  if (segment.kind == "host_cxt" || segment.kind == "rtc" || segment.kind == "mgr" ||
      segment.kind == "cxt") {
    return false;
  }
  if (colon != std::string::npos) return true;
  if (raw == "localhost") return true;
  // Dotted IPv4 such as 127.0.0.1.
  int parts = 0;
  bool all_numbers = true;
  for (const auto& p : splitUnescaped(raw, '.')) {
    ++parts;
    all_numbers = all_numbers && isNumber(p);
  }
  if (parts == 4 && all_numbers) return true;
  return more_segments;
}

}  // namespace

CosNaming::Name ObjectPath::cosName() const {
  CosNaming::Name name;
  name.length(static_cast<CORBA::ULong>(segments.size()));
  for (CORBA::ULong i = 0; i < name.length(); ++i) {
    // The name's string members take ownership of the pointer assigned to them, so each gets its
    // own CORBA copy.
    name[i].id = CORBA::string_dup(segments[i].id.c_str());
    name[i].kind = CORBA::string_dup(segments[i].kind.c_str());
  }
  return name;
}

std::string ObjectPath::objectText() const {
  std::string out = address;
  for (const auto& s : segments) out += "/" + segmentText(s.id, s.kind);
  return out;
}

std::string segmentText(const std::string& id, const std::string& kind) {
  auto escape = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      // Without the escape, id "a.b" with an empty kind would be read back as id "a" and kind "b".
      if (c == '.' || c == '/' || c == '\\' || c == ':') out += '\\';
      out += c;
    }
    return out;
  };
  return kind.empty() ? escape(id) : escape(id) + "." + escape(kind);
}

std::optional<ObjectPath> parseObjectPath(const std::string& text, std::string* error,
                                          bool allow_port) {
  ObjectPath path;
  path.text = text;
  std::vector<std::string> raw;
  // Dropping empty pieces makes leading, doubled and trailing slashes harmless.
  for (auto& s : splitUnescaped(text, '/'))
    if (!s.empty()) raw.push_back(s);
  if (raw.empty()) {
    if (error) *error = "empty path";
    return std::nullopt;
  }
  size_t first_name = 0;
  if (looksLikeAddress(raw[0], raw.size() > 1)) {
    path.address = unescape(raw[0]);
    if (path.address.find(':') == std::string::npos) path.address += ":2809";
    first_name = 1;
  } else {
    path.address = kDefaultNamingAddress;
  }
  // A colon is present by now, typed or added with the default port; position 0 means an empty
  // host, as in ":2809".
  const size_t colon_host = path.address.rfind(':');
  if (colon_host == 0 || !isNumber(path.address.substr(colon_host + 1))) {
    if (error) *error = "bad naming service address '" + path.address + "'";
    return std::nullopt;
  }
  for (size_t i = first_name; i < raw.size(); ++i) {
    std::string segment = raw[i];
    if (i + 1 == raw.size()) {
      // The port comes off before the split at the dot, so "Name0.rtc:a.b" keeps "a.b" as its
      // port.
      const size_t colon = lastUnescaped(segment, ':');
      if (colon != std::string::npos) {
        if (!allow_port) {
          if (error) *error = "a port is not expected here";
          return std::nullopt;
        }
        path.port = unescape(segment.substr(colon + 1));
        segment = segment.substr(0, colon);
        if (path.port.empty()) {
          if (error) *error = "empty port name";
          return std::nullopt;
        }
      }
    }
    NameSegment parsed = parseSegment(segment);
    if (parsed.id.empty()) {
      if (error) *error = "empty name in '" + text + "'";
      return std::nullopt;
    }
    path.segments.push_back(parsed);
  }
  return path;
}

}  // namespace rtsys
