// FormatText: the text a printf format makes, whatever its length.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace hc {

inline std::string FormatText(const char* pcFormat, ...) __attribute__((format(printf, 1, 2)));
inline std::string FormatText(const char* pcFormat, ...) {
  va_list args;
  va_start(args, pcFormat);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, pcFormat, copy);
  va_end(copy);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, pcFormat, args);
  va_end(args);
  return s;
}

}  // namespace hc
