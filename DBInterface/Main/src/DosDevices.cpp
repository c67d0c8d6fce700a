/*
 * Translates device names with QueryDosDeviceA in both directions and splits a file name at its
 * drive colon. ParseDosDeviceFile resolves the drive part through DosDeviceToNtName, while
 * NtDeviceToDosName has to search the whole list of DOS names for a matching target. The functions
 * share no state.
 */
#include "gvsvc/DosDevices.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "gvsvc/Text.h"
#include "win32/DosDevice.h"

namespace gvsvc {

namespace {
// The listing of all DOS names, and one name's targets.
constexpr DWORD kListSize = 64536;
constexpr DWORD kTargetSize = 520;
constexpr char kDevicePrefix[] = "\\\\.\\";
}  // namespace

void NtDeviceToDosName(const char* nt_device, char* out, size_t out_size) {
  if (!out || out_size == 0) return;
  out[0] = '\0';
  if (!nt_device) return;
  std::vector<char> list(kListSize);
  DWORD n = QueryDosDeviceA(nullptr, list.data(), kListSize);
  if (n == 0) return;
  list[kListSize - 1] = '\0';
  char target[kTargetSize];
  // The list holds names that each end in a NUL, and an empty name closes it: from "C:" the step
  // is 3 bytes to the next name.
  for (const char* name = list.data(); name < list.data() + n && *name; name += std::strlen(name) + 1) {
    if (QueryDosDeviceA(name, target, kTargetSize) == 0) return;
    target[kTargetSize - 1] = '\0';
    if (strcasecmp(target, nt_device) != 0) continue;
    // A drive such as "C:" is usable as it stands; a name without a colon, say PIPE, becomes
    // \\.\PIPE.
    if (std::strchr(name, ':')) {
      CopyText(out, out_size, name);
    } else {
      size_t len = CopyText(out, out_size, kDevicePrefix);
      CopyText(out + len, out_size - len, name);
    }
    return;
  }
}

int32_t DosDeviceToNtName(const char* dos_name, char* out, size_t out_size) {
  if (!dos_name || !out) return 0;
  char target[kDeviceNameSize];
  if (QueryDosDeviceA(dos_name, target, sizeof target) == 0) return 0;
  target[sizeof target - 1] = '\0';
  // The length counts the terminator, and a name that does not fit leaves out untouched.
  size_t len = std::strlen(target) + 1;
  if (len > out_size) return 0;
  std::memcpy(out, target, len);
  return static_cast<int32_t>(len);
}

void ParseDosDeviceFile(char* out_device, size_t device_size, char* out_path, size_t path_size, const char* name,
                        size_t name_size) {
  if (out_device && device_size) out_device[0] = '\0';
  if (out_path && path_size) out_path[0] = '\0';
  char local[kDeviceNameSize];
  CopyText(local, sizeof local, name, name_size);
  char* colon = std::strchr(local, ':');
  if (!colon) return;
  CopyText(out_path, path_size, colon + 1);
  // Cut only after the path is copied, because this overwrites its first character: "C:\a" gives
  // "C:" and "\a".
  colon[1] = '\0';
  if (out_device) DosDeviceToNtName(local, out_device, device_size);
}

}  // namespace gvsvc
