// Small character helpers of the platform's text formats (hive files, event
// lines, names compared without regard to ASCII case). Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

// The value of a hexadecimal digit, or -1.
inline int GvHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 1 to 8 hexadecimal digits into *value; false for anything else.
inline bool GvParseHex32(std::string_view digits, uint32_t* value) {
  if (digits.empty() || digits.size() > 8) return false;
  uint32_t v = 0;
  for (char c : digits) {
    int d = GvHexDigit(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

inline char GvAsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char GvAsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// True when two texts are equal without regard to ASCII case.
inline bool GvAsciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (GvAsciiLower(a[i]) != GvAsciiLower(b[i])) return false;
  }
  return true;
}
