/*
 * Puts report records into a known empty state: the DeviceInfo constructor passes its layout and a
 * process-wide flag to LogLayoutOnce, then calls Clear, which zero-fills the text members and lets
 * DeviceFlags clear itself. FileExtentionInfo's Clear works the same way and returns 0.
 */
#include "hc/DeviceInfo.h"

#include <atomic>
#include <cstring>

#include "hc/DebugTraceLog.h"
#include "hc/FileExtentionInfo.h"

namespace hc {
namespace {
std::atomic<bool> gbLayoutPending{true};
}  // namespace

DeviceInfo::DeviceInfo() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "DeviceInfo::DeviceInfo");
  LogLayoutOnce(gbLayoutPending, kDeviceInfoLayout);
  Clear();
}

void DeviceInfo::Clear() {
  std::memset(DeviceName, 0, sizeof DeviceName);
  std::memset(ControllerName, 0, sizeof ControllerName);
  std::memset(VolumeName, 0, sizeof VolumeName);
  std::memset(DeviceType, 0, sizeof DeviceType);
  DeviceFlags.Clear();
}

int32_t FileExtentionInfo::Clear() {
  std::memset(Extention, 0, sizeof Extention);
  std::memset(Description, 0, sizeof Description);
  return 0;
}

}  // namespace hc
