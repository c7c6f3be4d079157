// Text helpers of the layer: trimming, comma lists and the conversion of
// configuration text to typed values.
#ifndef RTM_STRING_UTIL_H
#define RTM_STRING_UTIL_H

#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace rtm {

std::string trim(const std::string& text);
std::string toLower(std::string text);
// Splits on commas and trims each item; an empty text gives an empty list.
std::vector<std::string> splitList(const std::string& text, char separator = ',');
// True if value (trimmed) appears in the comma list, compared case-insensitively.
bool listContains(const std::string& list, const std::string& value);
// "YES", "yes", "true", "1" -> true.
bool isTrue(const std::string& text);

// Converts configuration text to a value. Returns false (value untouched) when the
// text is not entirely a value of the type. bool accepts 0/1/true/false/yes/no,
// std::string takes the whole text, std::vector<T> a comma-separated list.
template <class T>
struct StringTo {
  static bool convert(const std::string& text, T& value) {
    std::istringstream in(text);
    T parsed{};
    in >> parsed;
    if (in.fail()) return false;
    in >> std::ws;
    if (!in.eof()) return false;
    value = parsed;
    return true;
  }
};

template <>
struct StringTo<std::string> {
  static bool convert(const std::string& text, std::string& value) {
    value = text;
    return true;
  }
};

template <>
struct StringTo<bool> {
  static bool convert(const std::string& text, bool& value) {
    std::string t = toLower(trim(text));
    if (t == "1" || t == "true" || t == "yes" || t == "on") {
      value = true;
      return true;
    }
    if (t == "0" || t == "false" || t == "no" || t == "off") {
      value = false;
      return true;
    }
    return false;
  }
};

template <class E>
struct StringTo<std::vector<E>> {
  static bool convert(const std::string& text, std::vector<E>& value) {
    std::vector<E> parsed;
    for (const std::string& item : splitList(text)) {
      E element{};
      if (!StringTo<E>::convert(item, element)) return false;
      parsed.push_back(element);
    }
    value = std::move(parsed);
    return true;
  }
};

template <class T>
bool stringTo(const std::string& text, T& value) {
  return StringTo<T>::convert(text, value);
}

}  // namespace rtm

#endif  // RTM_STRING_UTIL_H
