// Profile entries in HKCU through the platform registry.
#include "ui/Profile.h"

#include <cstdlib>
#include <mutex>

#include "win32/Registry.h"

namespace ui {
namespace {

// Keeps typed settings in HKCU under a root path that is shared by the whole process and guarded
// by a mutex. The typed getters and writers convert between C++ values and registry bytes, and
// leave opening and closing the section key to ReadValue and WriteValue. SetRoot has to run first:
// while the root is empty, reads give the fallback or false and writes return false.
std::mutex root_lock;
std::string root_path;

// Calls Root(), which takes root_lock, so a caller must not already hold that lock.
std::string SectionPath(const std::string& section) { return Profile::Root() + "\\" + section; }

// Reads a value whole; false when missing.
bool ReadValue(const std::string& section, const std::string& entry, DWORD* type, std::vector<uint8_t>* data) {
  if (Profile::Root().empty()) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, SectionPath(section).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD size = 0;
  // The first query passes no buffer and only learns the size; the second one fetches the bytes
  // into a vector of that size.
  LONG rc = RegQueryValueExA(key, entry.c_str(), nullptr, type, nullptr, &size);
  if (rc == ERROR_SUCCESS) {
    data->assign(size, 0);
    rc = RegQueryValueExA(key, entry.c_str(), nullptr, type, data->empty() ? nullptr : data->data(), &size);
    data->resize(size);
  }
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

bool WriteValue(const std::string& section, const std::string& entry, DWORD type, const void* data, DWORD size) {
  if (Profile::Root().empty()) return false;
  HKEY key = nullptr;
  // Creates the section key when it is missing and opens it otherwise, so a first write needs no
  // setup.
  if (RegCreateKeyExA(HKEY_CURRENT_USER, SectionPath(section).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  LONG rc = RegSetValueExA(key, entry.c_str(), 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

}  // namespace

void Profile::SetRoot(const std::string& company, const std::string& application) {
  std::lock_guard<std::mutex> hold(root_lock);
  root_path = "Software\\" + company + "\\" + application;
}

std::string Profile::Root() {
  std::lock_guard<std::mutex> hold(root_lock);
  // The copy is made while the lock is held, so a later SetRoot cannot change the caller's string.
  return root_path;
}

std::string Profile::GetString(const std::string& section, const std::string& entry, const std::string& fallback) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (!ReadValue(section, entry, &type, &data)) return fallback;
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    // A number is given as unsigned decimal text, so -1 stored by WriteInt reads back here as
    // "4294967295".
    if (type == REG_DWORD && data.size() == 4) {
      uint32_t v = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
      return std::to_string(v);
    }
    return fallback;
  }
  // The stored bytes include the closing zero, so the text is cut at the first one: 'a', 'b', 0
  // gives "ab".
  std::string text(data.begin(), data.end());
  size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

int Profile::GetInt(const std::string& section, const std::string& entry, int fallback) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (!ReadValue(section, entry, &type, &data)) return fallback;
  if (type == REG_DWORD && data.size() == 4)
    return static_cast<int>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24);
  if (type == REG_SZ) {
    std::string text(data.begin(), data.end());
    size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    if (text.empty()) return fallback;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // The whole text must be a number: "42" gives 42, while "12abc" stops at 'a' and gives the
    // fallback.
    if (*end != 0 || v < INT32_MIN || v > INT32_MAX) return fallback;
    return static_cast<int>(v);
  }
  return fallback;
}

bool Profile::GetBinary(const std::string& section, const std::string& entry, std::vector<uint8_t>* data) {
  DWORD type = 0;
  // The bytes are filled in before the type is checked, so callers must go by the result, not by
  // the vector.
  return ReadValue(section, entry, &type, data) && type == REG_BINARY;
}

bool Profile::WriteString(const std::string& section, const std::string& entry, const std::string& value) {
  // The extra byte stores the closing zero that c_str() provides.
  return WriteValue(section, entry, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

bool Profile::WriteInt(const std::string& section, const std::string& entry, int value) {
  uint32_t v = static_cast<uint32_t>(value);
  // Lowest byte first, the order in which GetInt and GetString put the number together again.
  uint8_t bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return WriteValue(section, entry, REG_DWORD, bytes, 4);
}

bool Profile::WriteBinary(const std::string& section, const std::string& entry, const std::vector<uint8_t>& data) {
  return WriteValue(section, entry, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
}

}  // namespace ui
