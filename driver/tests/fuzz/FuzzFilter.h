// A fresh in-process quota filter for one fuzz input, made as the driver
// tests make theirs: the table's globals set up, a control device heading
// the chain and two active volume devices (device 1 NTFS
// "\Device\HarddiskVolume1", device 2 FAT "\Device\HarddiskVolume2"), built
// directly rather than through mounting. The destructor frees the table.
// One at a time; not safe across threads.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "nt/Io.h"

#include "../../src/Callouts.h"
#include "../../src/Control.h"
#include "../../src/QuotaTable.h"

namespace gvfuzz {

// A counted view of the text (not copied).
inline UNICODE_STRING View(const std::u16string& s) {
  return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2),
                        const_cast<char16_t*>(s.data())};
}

class Filter {
 public:
  // callouts: where messages and saves go; null for the filter's own.
  explicit Filter(const TABLE_CALLOUTS* callouts) {
    init_quota_table();
    set_table_callouts(callouts);
    use_worker_thread = false;
    driver_.MajorFunction[IRP_MJ_DEVICE_CONTROL] = fsf_dev_control;
    main_device = &Make(VOLUME_TYPE_CONTROL, u"\\Device\\GvControl")->device;
    for (auto [type, name] : {std::pair{VOLUME_TYPE_NTFS, u"\\Device\\HarddiskVolume1"},
                              std::pair{VOLUME_TYPE_FAT, u"\\Device\\HarddiskVolume2"}}) {
      Device* d = Make(type, name);
      d->ext.flags |= EXT_ACTIVE;
      link_extension(&d->ext);
    }
  }
  ~Filter() {
    teardown_quota_table();
    set_table_callouts(nullptr);
    use_worker_thread = false;
  }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // 0 the control device, 1 NTFS, 2 FAT.
  DEVICE_OBJECT* device(int i) { return &devices_[size_t(i)].device; }

 private:
  struct Device {
    DEVICE_OBJECT device{};
    FILTER_DEVICE_EXTENSION ext{};
    std::u16string name;
  };

  Device* Make(uint32_t type, const std::u16string& name) {
    Device& d = devices_.emplace_back();
    d.name = name;
    d.device.Type = IO_TYPE_DEVICE;
    d.device.DriverObject = &driver_;
    d.device.StackSize = 1;
    d.device.DeviceExtension = &d.ext;
    d.ext.type = FILTER_EXTENSION_TYPE;
    d.ext.size = sizeof(FILTER_DEVICE_EXTENSION);
    d.ext.device = &d.device;
    d.ext.flags = type;
    InitializeListHead(&d.ext.quota_objects);
    InitializeListHead(&d.ext.qfcbs);
    d.ext.name = View(d.name);
    return &d;
  }

  DRIVER_OBJECT driver_{};
  std::deque<Device> devices_;
};

}  // namespace gvfuzz
