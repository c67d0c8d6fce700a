#include "win32/DosDevice.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "win32/Error.h"
#include "win32/Registry.h"

namespace {

using DosEntry = std::pair<std::string, std::string>;  // DOS name, target

// A REG_SZ value's text, or false.
bool ReadText(HKEY key, const char* value, std::string* text) {
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (RegQueryValueExA(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  std::vector<char> data(size + 1, '\0');
  if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS) {
    return false;
  }
  data[size] = '\0';
  text->assign(data.data());
  return !text->empty();
}

// "C:" for a volume key named "C:" or "C"; empty for any other name.
std::string DriveName(const char* key_name) {
  size_t len = std::strlen(key_name);
  bool letter = len >= 1 && ((key_name[0] >= 'A' && key_name[0] <= 'Z') || (key_name[0] >= 'a' && key_name[0] <= 'z'));
  if (!letter || len > 2 || (len == 2 && key_name[1] != ':')) return {};
  return std::string(1, static_cast<char>(key_name[0] & ~0x20)) + ":";
}

// Calls visit(key, name) for each subkey name (subkeys true) or value name
// of HKLM\path; a missing key has none. Returns ERROR_SUCCESS or the
// registry's error.
template <typename Visit>
LONG ForEachName(const char* path, bool subkeys, Visit visit) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  char name[256];
  for (DWORD index = 0;; ++index) {
    DWORD size = sizeof name;
    rc = subkeys ? RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr)
                 : RegEnumValueA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) {
      rc = ERROR_SUCCESS;
      break;
    }
    if (rc == ERROR_MORE_DATA) continue;  // a name longer than any DOS name
    if (rc != ERROR_SUCCESS) break;
    visit(key, name);
  }
  RegCloseKey(key);
  return rc;
}

LONG AddDrives(std::vector<DosEntry>* table) {
  return ForEachName(kGvVolumesKey, true, [table](HKEY volumes, const char* name) {
    std::string drive = DriveName(name);
    HKEY volume = nullptr;
    if (drive.empty() || RegOpenKeyExA(volumes, name, 0, KEY_QUERY_VALUE, &volume) != ERROR_SUCCESS) return;
    std::string device;
    if (ReadText(volume, "Device", &device)) table->emplace_back(drive, device);
    RegCloseKey(volume);
  });
}

LONG AddOtherNames(std::vector<DosEntry>* table) {
  return ForEachName(kGvDosDevicesKey, false, [table](HKEY names, const char* name) {
    std::string target;
    if (name[0] && ReadText(names, name, &target)) table->emplace_back(name, target);
  });
}

// Stores the texts, each terminated, and a final terminator, into out.
DWORD StoreList(const std::vector<const std::string*>& texts, LPSTR out, DWORD max) {
  size_t need = 1;
  for (const std::string* text : texts) need += text->size() + 1;
  if (need > max) {
    if (max > 0) out[0] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  char* p = out;
  for (const std::string* text : texts) {
    std::memcpy(p, text->c_str(), text->size() + 1);
    p += text->size() + 1;
  }
  *p = '\0';
  return static_cast<DWORD>(need);
}

// The table as the registry holds it now, read again only when the machine
// hive changed: a call costs one look at the hive file rather than a walk of
// its keys.
LONG CurrentTable(std::shared_ptr<const std::vector<DosEntry>>* out) {
  static auto* kept = new GvRegMachineKept<std::shared_ptr<const std::vector<DosEntry>>>;
  return kept->Get(out, [](std::shared_ptr<const std::vector<DosEntry>>* fresh) -> LONG {
    auto table = std::make_shared<std::vector<DosEntry>>();
    LONG rc = AddDrives(table.get());
    if (rc == ERROR_SUCCESS) rc = AddOtherNames(table.get());
    *fresh = std::move(table);
    return rc;
  });
}

}  // namespace

DWORD QueryDosDeviceA(LPCSTR deviceName, LPSTR targetPath, DWORD max) {
  if (!targetPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::shared_ptr<const std::vector<DosEntry>> kept;
  LONG rc = CurrentTable(&kept);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return 0;
  }
  const std::vector<DosEntry>& table = *kept;
  std::vector<const std::string*> texts;
  for (const DosEntry& entry : table) {
    if (!deviceName) {
      texts.push_back(&entry.first);
    } else if (strcasecmp(entry.first.c_str(), deviceName) == 0) {
      texts.push_back(&entry.second);
      break;
    }
  }
  if (deviceName && texts.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  return StoreList(texts, targetPath, max);
}
