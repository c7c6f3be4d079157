/*
 * Keeps settings as one flat vector of key/value pairs; the tree exists just in the dots of the
 * keys. Both inserting methods look the key up first with a linear find(), so a key occurs once
 * and holds the position of its first insertion. Sub-trees are cut out or grafted by removing or
 * adding a key prefix. load() joins continued lines, splits each logical line, unescapes both
 * halves and stores them through setProperty(), so a later line replaces an earlier one with the
 * same key. Nothing here locks; callers that share an object must do so.
 */
#include "rtm/properties.h"

#include <istream>

#include "rtm/string_util.h"

namespace coil {

Properties::Properties() = default;

Properties::Properties(const char* const entries[]) {
  if (entries == nullptr) return;
  // The key is tested before its value is read, so the closing "" needs no partner. A null value
  // also ends the list: {"a", "1", "b", nullptr} stores just a.
  for (int i = 0; entries[i] != nullptr && entries[i][0] != '\0'; i += 2) {
    const char* value = entries[i + 1];
    if (value == nullptr) break;
    setProperty(entries[i], value);
  }
}

int Properties::find(const std::string& key) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) return static_cast<int>(i);
  }
  return -1;
}

std::string Properties::getProperty(const std::string& key, const std::string& def) const {
  int i = find(key);
  return i < 0 ? def : entries_[i].second;
}

void Properties::setProperty(const std::string& key, const std::string& value) {
  int i = find(key);
  if (i < 0) {
    entries_.emplace_back(key, value);
  } else {
    entries_[i].second = value;
  }
}

void Properties::setDefault(const std::string& key, const std::string& value) {
  if (find(key) < 0) entries_.emplace_back(key, value);
}

bool Properties::hasKey(const std::string& key) const { return find(key) >= 0; }

bool Properties::removeProperty(const std::string& key) {
  int i = find(key);
  if (i < 0) return false;
  // Erasing shifts the later entries down, so indexes obtained from find() before this are stale.
  entries_.erase(entries_.begin() + i);
  return true;
}

std::vector<std::string> Properties::propertyNames() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& e : entries_) names.push_back(e.first);
  return names;
}

std::vector<std::string> Properties::childNames() const {
  std::vector<std::string> names;
  for (const auto& e : entries_) {
    // For a key without a dot find() gives npos, and substr() then returns the whole key as its
    // own head.
    std::string head = e.first.substr(0, e.first.find('.'));
    bool seen = false;
    for (const auto& n : names) seen = seen || n == head;
    if (!seen) names.push_back(head);
  }
  return names;
}

Properties Properties::getNode(const std::string& prefix) const {
  if (prefix.empty()) return *this;
  Properties node;
  // The dot keeps "conf" from matching "config.x". A value stored at "conf" itself is left out
  // too, while "conf.a.b" becomes "a.b".
  const std::string dotted = prefix + ".";
  for (const auto& e : entries_) {
    if (e.first.compare(0, dotted.size(), dotted) == 0) {
      node.setProperty(e.first.substr(dotted.size()), e.second);
    }
  }
  return node;
}

void Properties::merge(const Properties& other) {
  for (const auto& e : other.entries_) setProperty(e.first, e.second);
}

void Properties::mergeUnder(const std::string& prefix, const Properties& other) {
  if (prefix.empty()) {
    merge(other);
    return;
  }
  for (const auto& e : other.entries_) setProperty(prefix + "." + e.first, e.second);
}

namespace {

// Splits one logical line into key and value: the first unescaped ':' or '='
// separates them, otherwise the first run of blanks.
void splitKeyValue(const std::string& line, std::string& key, std::string& value) {
  std::size_t sep = std::string::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      // Steps over the escaped character: "a\:b: c" splits at the second colon. The backslash
      // stays in the key until unescape() removes it.
      ++i;
      continue;
    }
    if (line[i] == ':' || line[i] == '=') {
      sep = i;
      break;
    }
  }
  if (sep == std::string::npos) {
    // Blanks count only when the line has no separator at all: "rate 10" gives rate and 10, but
    // "my key: 10" keeps the blank inside the key.
    std::size_t blank = line.find_first_of(" \t");
    if (blank == std::string::npos) {
      key = line;
      value.clear();
    } else {
      key = line.substr(0, blank);
      value = line.substr(blank + 1);
    }
  } else {
    key = line.substr(0, sep);
    value = line.substr(sep + 1);
  }
  key = rtm::trim(key);
  value = rtm::trim(value);
}

std::string unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is copied as it is.
    if (text[i] == '\\' && i + 1 < text.size()) {
      char c = text[++i];
      switch (c) {
        case 't':
          out += '\t';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        default:
          out += c;
          break;
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

bool Properties::load(std::istream& in) {
  std::string logical;
  std::string raw;
  while (std::getline(in, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string part = rtm::trim(raw);
    // Tested only at the start of a logical line; after a continuation, a part beginning with '#'
    // is data.
    if (logical.empty() && (part.empty() || part[0] == '#' || part[0] == '!')) continue;
    // A trailing odd number of backslashes continues the line.
    std::size_t slashes = 0;
    while (slashes < part.size() && part[part.size() - 1 - slashes] == '\\') ++slashes;
    // Backslashes pair up as escapes: two at the end are one literal backslash, three are a
    // literal one plus a continuation. Only the last is dropped.
    if (slashes % 2 == 1) {
      logical += part.substr(0, part.size() - 1);
      continue;
    }
    logical += part;
    std::string key, value;
    splitKeyValue(logical, key, value);
    logical.clear();
    if (!key.empty()) setProperty(unescape(key), unescape(value));
  }
  // Input that ends right after a continuation still delivers the text collected so far.
  if (!logical.empty()) {
    std::string key, value;
    splitKeyValue(logical, key, value);
    if (!key.empty()) setProperty(unescape(key), unescape(value));
  }
  // Reaching the end of input sets failbit, so only badbit tells a real read error.
  return !in.bad();
}

}  // namespace coil
