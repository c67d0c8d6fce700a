// Identifier texts.
#include "shell/Com.h"

#include <cstdio>

namespace shell {

std::string GuidToString(REFGUID g) {
  char text[39];
  // Prints the fields as numbers, not as raw memory, so the digits don't depend on byte order; the
  // first two Data4 bytes form the fourth group, the other six the last.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

}  // namespace shell

HRESULT CLSIDFromString(LPCSTR text, CLSID* clsid) {
  if (text == nullptr || clsid == nullptr) return E_INVALIDARG;
  return shell::ParseGuid(text, clsid) ? S_OK : CO_E_CLASSSTRING;
}

int StringFromGUID2(REFGUID guid, LPSTR buffer, int size) {
  std::string text = shell::GuidToString(guid);
  // The text has 38 characters, so 39 is the smallest size that passes; nothing is written
  // otherwise.
  if (buffer == nullptr || size < static_cast<int>(text.size()) + 1) return 0;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size()) + 1;
}
