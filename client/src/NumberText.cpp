/*
 * Converts 64-bit amounts to decimal text, back again, and to grouped kilobytes.
 */
#include "gv/NumberText.h"

#include <cstdio>
#include <cstring>

#include "win32/Error.h"

namespace gv {

char* FormatU64(uint64_t value, char* buffer) {
  if (buffer == nullptr) return nullptr;
  std::snprintf(buffer, kNumberTextSize, "%llu", static_cast<unsigned long long>(value));
  return buffer;
}

// Reading stops at the first character that is not a digit: "12ab" gives 12 and "-5" gives 0.
uint64_t ParseU64(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' || *text == '\v') ++text;
  if (*text == '+') ++text;
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    unsigned digit = static_cast<unsigned>(*text - '0');
    // Tested before the multiplication, which would wrap: 18446744073709551615 passes, while a
    // last digit of 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return 0;  // beyond the u64 range
    value = value * 10 + digit;
  }
  return value;
}

char* FormatKBytes(uint64_t value, char* buffer, size_t size) {
  SetLastError(0);
  if (buffer == nullptr || size == 0) return nullptr;
  // Whole kilobytes, rounded up, in integer arithmetic: exact over the whole
  // u64 range.
  uint64_t kb = value / 1024 + (value % 1024 != 0 ? 1 : 0);
  char digits[kNumberTextSize];
  FormatU64(kb, digits);
  size_t n = std::strlen(digits);
  char text[kNumberTextSize + kNumberTextSize / 3 + 3];
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    // A comma goes in where the digits left are a multiple of three: 1048577 bytes round up to
    // 1025, and before i = 1 three are left, giving "1,025KB".
    if (i > 0 && (n - i) % 3 == 0) text[at++] = ',';
    text[at++] = digits[i];
  }
  text[at++] = 'K';
  text[at++] = 'B';
  text[at] = '\0';
  // The extra 1 counts the terminator. A result that does not fit becomes asterisks, cut to the
  // buffer, rather than a shortened and so wrong number.
  if (at + 1 > size) {
    std::snprintf(buffer, size, "%s", "********");
    return buffer;
  }
  std::memcpy(buffer, text, at + 1);
  return buffer;
}

}  // namespace gv
