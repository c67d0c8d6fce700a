#include "win32/ComputerName.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Ascii.h"
#include "win32/Error.h"
#include "win32/Registry.h"

namespace {

// Reads the name from the registry; ERROR_FILE_NOT_FOUND when it has none.
LONG ReadRegistryName(std::string* name) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kGvComputerNameKey, 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) return rc;
  // The buffer grows to the size the registry reports when the value is
  // longer (a short read hands back no bytes); only the first 15 characters
  // count in the end.
  std::vector<char> buf(256);
  DWORD type = 0;
  while (true) {
    DWORD size = static_cast<DWORD>(buf.size());
    rc = RegQueryValueExA(key, kGvComputerNameValue, nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &size);
    if (rc != ERROR_MORE_DATA || size <= buf.size()) break;
    buf.assign(size, '\0');
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ) return ERROR_FILE_NOT_FOUND;
  *name = std::string(buf.data(), strnlen(buf.data(), buf.size()));
  return name->empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

}  // namespace

std::string GvComputerNameFrom(const std::string& name) {
  size_t cut = std::min<size_t>(name.size(), MAX_COMPUTERNAME_LENGTH);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  std::string out = name.substr(0, cut);
  for (char& c : out) c = GvAsciiUpper(c);
  return out;
}

std::string GvHostComputerName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "LOCALHOST";
  std::string name(host);
  name = name.substr(0, name.find('.'));
  return GvComputerNameFrom(name);
}

namespace {

// The computer name as the registry says it now, read again only when the
// machine hive changed.
LONG CurrentName(std::string* name) {
  static auto* kept = new GvRegMachineKept<std::string>;
  return kept->Get(name, [](std::string* fresh) -> LONG {
    LONG rc = ReadRegistryName(fresh);
    if (rc == ERROR_FILE_NOT_FOUND) {
      *fresh = GvHostComputerName();
      return ERROR_SUCCESS;
    }
    if (rc == ERROR_SUCCESS) *fresh = GvComputerNameFrom(*fresh);
    return rc;
  });
}

}  // namespace

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
  if (buffer == nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name;
  LONG rc = CurrentName(&name);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  if (*size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}
