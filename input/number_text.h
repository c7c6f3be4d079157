// Numbers given as text from outside (command-line options, configuration values): the
// whole text must be the number, and it must lie in its range.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

// A whole decimal number from minimum to maximum; false (value untouched) for anything
// else: text, an empty text, a number beyond 64 bits or outside the range.
inline bool wholeNumberIn(const std::string& text, long long minimum, long long maximum,
                          long long& value) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || v < minimum || v > maximum)
    return false;
  value = v;
  return true;
}

// A finite number from minimum to maximum (NaN and infinities are refused).
inline bool finiteNumberIn(const std::string& text, double minimum, double maximum, double& value) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < minimum || v > maximum)
    return false;
  value = v;
  return true;
}
