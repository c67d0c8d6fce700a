// DeviceInfo: the description of one device (disk volume) of a server,
// 196 bytes: device, controller, volume and type names and a KOBJ_FLAGS
// word. The first construction in a process writes its layout to the debug
// log.
//
// Packed byte image. Not safe for concurrent use of one object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hc/ObjectRecords.h"
#include "hc/RecordLayout.h"

namespace hc {

#pragma pack(push, 1)

struct DeviceInfo {
  DeviceInfo();
  // Zeroes the four texts and clears the flags.
  void Clear();

  char DeviceName[64];
  char ControllerName[64];
  char VolumeName[32];
  char DeviceType[32];
  KOBJ_FLAGS DeviceFlags;
};

#pragma pack(pop)

inline constexpr FieldLayout kDeviceInfoFields[] = {
    {"DeviceName", 0, 64}, {"ControllerName", 64, 64}, {"VolumeName", 128, 32},
    {"DeviceType", 160, 32}, {"DeviceFlags", 192, 4},
};
inline constexpr RecordLayout kDeviceInfoLayout = {"DeviceInfo", 196, kDeviceInfoFields, 5};
static_assert(sizeof(DeviceInfo) == kDeviceInfoLayout.uiSize);
static_assert(LayoutIsContiguous(kDeviceInfoLayout));
HC_LAYOUT_FIELD(DeviceInfo, kDeviceInfoLayout, DeviceName);
HC_LAYOUT_FIELD(DeviceInfo, kDeviceInfoLayout, ControllerName);
HC_LAYOUT_FIELD(DeviceInfo, kDeviceInfoLayout, VolumeName);
HC_LAYOUT_FIELD(DeviceInfo, kDeviceInfoLayout, DeviceType);
HC_LAYOUT_FIELD(DeviceInfo, kDeviceInfoLayout, DeviceFlags);

}  // namespace hc
