/*
 * Reads and writes text values under HKEY_LOCAL_MACHINE and parses a count of seconds from text.
 * ObtainCorvathRegistryInfo takes any key and records its failures in the program's error state.
 * ReadProductText and WriteProductText use the fixed product key and only return the Windows error
 * code, leaving the report to the caller.
 */
#include "gvsvc/ProductKey.h"

#include <cerrno>
#include <cstring>

#include "ProgramError.h"
#include "gvsvc/ErrorState.h"
#include "win32/Registry.h"

namespace gvsvc {

// The data is returned as stored: neither its type nor a terminator is checked. size holds the
// buffer's room on entry and the byte count from the query afterwards, also when the query fails.
uint32_t ObtainCorvathRegistryInfo(const char* value, char* buffer, uint32_t* size, const char* key) {
  HKEY hkey = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &hkey);
  if (rc != ERROR_SUCCESS) {
    errno = static_cast<int>(rc);
    RecordProgramError(__FILE_NAME__, __LINE__, "ObtainCorvathRegistryInfo", kErrGeneral, kSevError, 1,
                       "opening the Registry for key %s, %d", key ? key : "", static_cast<int>(rc));
    return static_cast<uint32_t>(rc);
  }
  DWORD bytes = size ? *size : 0;
  rc = RegQueryValueExA(hkey, value, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &bytes);
  if (size) *size = bytes;
  if (rc != ERROR_SUCCESS) {
    errno = static_cast<int>(rc);
    RecordProgramError(__FILE_NAME__, __LINE__, "ObtainCorvathRegistryInfo", kErrGeneral, kSevError, 1,
                       "quering value %s from registry", value ? value : "");
    RegCloseKey(hkey);
    return static_cast<uint32_t>(rc);
  }
  rc = RegCloseKey(hkey);
  if (rc != ERROR_SUCCESS) {
    errno = static_cast<int>(rc);
    RecordProgramError(__FILE_NAME__, __LINE__, "ObtainCorvathRegistryInfo", kErrGeneral, kSevError, 0,
                       "closing key, %d", static_cast<int>(rc));
    return static_cast<uint32_t>(rc);
  }
  return 0;
}

uint32_t ReadProductText(const char* value, char* buffer, size_t size) {
  if (!buffer || size == 0) return ERROR_INVALID_PARAMETER;
  // Emptied first, so that a failure to open the key also leaves a valid empty string.
  buffer[0] = '\0';
  HKEY hkey = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE, &hkey);
  if (rc != ERROR_SUCCESS) return static_cast<uint32_t>(rc);
  // One byte is kept back for the terminator: a stored text need not end in
  // one.
  DWORD bytes = static_cast<DWORD>(size - 1);
  DWORD type = REG_NONE;
  rc = RegQueryValueExA(hkey, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  RegCloseKey(hkey);
  if (rc != ERROR_SUCCESS) {
    buffer[0] = '\0';
    return static_cast<uint32_t>(rc);
  }
  // Other types are refused and the buffer is cleared, since their bytes are not text.
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    buffer[0] = '\0';
    return ERROR_INVALID_DATA;
  }
  // With a size of 8, at most 7 bytes are read, so the terminator lands at index 7 or earlier.
  buffer[bytes < size ? bytes : size - 1] = '\0';
  return 0;
}

uint32_t WriteProductText(const char* value, const char* text) {
  if (!value || !text) return ERROR_INVALID_PARAMETER;
  HKEY hkey = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hkey, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<uint32_t>(rc);
  // The stored length includes the terminator.
  rc = RegSetValueExA(hkey, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                      static_cast<DWORD>(std::strlen(text) + 1));
  LONG closed = RegCloseKey(hkey);
  // A failed write takes precedence; the result of closing counts only after a successful one.
  return static_cast<uint32_t>(rc != ERROR_SUCCESS ? rc : closed);
}

// Accepts digits only, so signs, spaces and empty text fail, and seconds is written only on
// success.
bool ParseSecondsText(const char* text, uint32_t max, uint32_t* seconds) {
  if (!text || !*text) return false;
  uint64_t value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*c - '0');
    // Checked after each digit, so value cannot overflow however long the text is: with a max of
    // 300, "3000" stops at its fourth digit.
    if (value > max) return false;
  }
  if (seconds) *seconds = static_cast<uint32_t>(value);
  return true;
}

}  // namespace gvsvc
