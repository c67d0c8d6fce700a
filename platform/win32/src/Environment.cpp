#include "win32/Environment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/Error.h"

extern char** environ;

namespace {

bool EqualNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The value of an environment variable, exact name first; null when unset.
const char* Lookup(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return v;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq && static_cast<size_t>(eq - *e) == name.size() && EqualNoCase(*e, name.c_str(), name.size())) return eq + 1;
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
  DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (size > 0) {
    size_t n = std::min<size_t>(out.size(), size - 1);
    std::memcpy(dest, out.data(), n);
    dest[n] = '\0';
  }
  return needed;
}
