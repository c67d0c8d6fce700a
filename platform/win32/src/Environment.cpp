/*
 * Replaces %NAME% references with environment values in a single left-to-right pass; inserted
 * values are not scanned again, and a variable set to empty text expands to nothing.
 */
#include "win32/Environment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Ascii.h"
#include "win32/Error.h"

extern char** environ;

namespace {

// The value of an environment variable, exact name first; null when unset.
const char* Lookup(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return v;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq && static_cast<size_t>(eq - *e) == name.size() && GvAsciiEqualNoCase(std::string_view(*e, name.size()), name)) return eq + 1;
  }
  return nullptr;
}

}  // namespace

DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR dest, DWORD size) {
  if (source == nullptr || (dest == nullptr && size > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string out;
  const char* p = source;
  while (*p) {
    const char* close = (*p == '%') ? std::strchr(p + 1, '%') : nullptr;
    if (close == nullptr) {
      out.push_back(*p++);
      continue;
    }
    // With A unset and B set to "x", "%A%B%" becomes "%Ax": the second "%" closes the failed
    // reference, then opens the next.
    std::string name(p + 1, close);
    const char* value = name.empty() ? nullptr : Lookup(name);
    if (value) {
      out.append(value);
      p = close + 1;
    } else {
      out.append(p, close);  // "%NAME" stays; the closing "%" may open the next reference
      p = close;
    }
  }
  // Counts the terminator, so a result above size means the text was cut: "abcdef" with size 4
  // stores "abc" and returns 7.
  DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (size > 0) {
    size_t n = std::min<size_t>(out.size(), size - 1);
    std::memcpy(dest, out.data(), n);
    dest[n] = '\0';
  }
  return needed;
}
