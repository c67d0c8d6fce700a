/*
 * Keeps the list of registered file systems and the routines to be told of changes to it, and
 * mounts volumes by offering them to those file systems. Registering either side brings the two
 * together: a new file system is announced to the known routines, and a new routine hears of the
 * known file systems. A mount is a request sent to the top of a file system's device stack; a
 * mounted flag in the device's Vpb records its success and spares later requests another try.
 */
#include "nt/FsRegistration.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct Notification {
  DRIVER_OBJECT* driver;
  PDRIVER_FS_NOTIFICATION routine;
};

struct Registry {
  // Recursive because the notification routines run with it held: a call from one of them back
  // into this registry would deadlock on a plain mutex.
  std::recursive_mutex mutex;
  std::vector<DEVICE_OBJECT*> file_systems;
  std::vector<Notification> routines;
};

Registry& Reg() {
  static Registry* registry = new Registry;  // lives for the process
  return *registry;
}

}  // namespace

void IoRegisterFileSystem(DEVICE_OBJECT* device) {
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  auto& list = Reg().file_systems;
  if (std::find(list.begin(), list.end(), device) != list.end()) return;
  list.push_back(device);
  for (const auto& n : Reg().routines) n.routine(device, TRUE);
}

void IoUnregisterFileSystem(DEVICE_OBJECT* device) {
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  auto& list = Reg().file_systems;
  auto it = std::find(list.begin(), list.end(), device);
  if (it == list.end()) return;
  // Told before the erase, so the device is still listed while the routines run.
  for (const auto& n : Reg().routines) n.routine(device, FALSE);
  list.erase(it);
}

NTSTATUS IoRegisterFsRegistrationChange(DRIVER_OBJECT* driver, PDRIVER_FS_NOTIFICATION routine) {
  if (!driver || !routine) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  try {
    Reg().routines.push_back(Notification{driver, routine});
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (DEVICE_OBJECT* device : Reg().file_systems) routine(device, TRUE);
  return STATUS_SUCCESS;
}

void IoUnregisterFsRegistrationChange(DRIVER_OBJECT* driver, PDRIVER_FS_NOTIFICATION routine) {
  std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
  auto& list = Reg().routines;
  // Drops each entry with this pair, so one call undoes repeated registrations.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const Notification& n) { return n.driver == driver && n.routine == routine; }),
             list.end());
}

NTSTATUS GvIoMountVolume(DEVICE_OBJECT* real_device, DEVICE_OBJECT* file_system) {
  if (!real_device || !real_device->Vpb || !file_system) return STATUS_INVALID_PARAMETER;
  if (__atomic_load_n(&real_device->Vpb->Flags, __ATOMIC_SEQ_CST) & VPB_MOUNTED) return STATUS_SUCCESS;
  DEVICE_OBJECT* top = IoGetAttachedDevice(file_system);
  IO_STATUS_BLOCK iosb{};
  IRP* irp = IoBuildDeviceIoControlRequest(0, top, nullptr, 0, nullptr, 0, FALSE, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  // The request was built as a device control; those parameters are cleared before the mount's own
  // are filled in.
  std::memset(&next->Parameters, 0, sizeof next->Parameters);
  next->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
  next->MinorFunction = IRP_MN_MOUNT_VOLUME;
  next->Parameters.MountVolume.Vpb = real_device->Vpb;
  next->Parameters.MountVolume.DeviceObject = real_device;
  NTSTATUS status = GvIoCallDriverAndWait(top, irp);
  // Requests on the volume read the mounted flag without a lock.
  if (NT_SUCCESS(status) && real_device->Vpb->DeviceObject)
    __atomic_or_fetch(&real_device->Vpb->Flags, VPB_MOUNTED, __ATOMIC_SEQ_CST);
  return status;
}

NTSTATUS GvIoMountIfNeeded(DEVICE_OBJECT* device) {
  // A device attached above shares the Vpb, so RealDevice tells the volume's own device apart;
  // other devices have nothing to mount and succeed.
  if (!device || !device->Vpb || device->Vpb->RealDevice != device ||
      (__atomic_load_n(&device->Vpb->Flags, __ATOMIC_SEQ_CST) & VPB_MOUNTED))
    return STATUS_SUCCESS;
  std::vector<DEVICE_OBJECT*> file_systems;
  {
    std::lock_guard<std::recursive_mutex> lock(Reg().mutex);
    try {
      file_systems = Reg().file_systems;
    } catch (const std::bad_alloc&) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  // The mount runs without the registration lock: filters above the file
  // system do work of their own in its completion.
  for (DEVICE_OBJECT* file_system : file_systems)
    if (NT_SUCCESS(GvIoMountVolume(device, file_system))) return STATUS_SUCCESS;
  return STATUS_UNRECOGNIZED_VOLUME;
}

// Swaps a mounted real device for its volume device; anything else, null included, comes back
// unchanged.
DEVICE_OBJECT* GvIoVolumeDeviceOf(DEVICE_OBJECT* device) {
  if (device && device->Vpb && (__atomic_load_n(&device->Vpb->Flags, __ATOMIC_SEQ_CST) & VPB_MOUNTED) && device->Vpb->DeviceObject &&
      device->Vpb->RealDevice == device)
    return device->Vpb->DeviceObject;
  return device;
}
