/*
 * Trims, lower-cases and splits configuration text; the list lookup and the truth test build on
 * these steps, so both ignore case and surrounding blanks.
 */
#include "rtm/string_util.h"

#include <algorithm>
#include <cctype>

namespace rtm {

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  std::size_t begin = text.find_first_not_of(blanks);
  // Text of blanks only must leave here, because substr throws when its start is npos.
  if (begin == std::string::npos) return std::string();
  std::size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

std::string toLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::vector<std::string> splitList(const std::string& text, char separator) {
  std::vector<std::string> items;
  // Only wholly blank text gives no items; "a,,b" gives three, the middle one empty.
  if (trim(text).empty()) return items;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(separator, start);
    items.push_back(
        trim(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start)));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return items;
}

bool listContains(const std::string& list, const std::string& value) {
  const std::string wanted = toLower(trim(value));
  for (const std::string& item : splitList(list)) {
    if (toLower(item) == wanted) return true;
  }
  return false;
}

bool isTrue(const std::string& text) {
  bool value = false;
  // Text that is no boolean counts as false.
  return StringTo<bool>::convert(text, value) && value;
}

}  // namespace rtm
