// File-system registration and volume mounts. A file system registers the
// control device of each kind it serves ("\Ntfs", "\Fat"); drivers that
// asked to be told (file-system filters) have their notification routine
// called for each registration and unregistration. A volume is mounted by
// sending IRP_MJ_FILE_SYSTEM_CONTROL / IRP_MN_MOUNT_VOLUME to the top of the
// chosen file system's stack, so the filters above it see the mount; the
// file system records its volume device in the partition's VPB, and opens
// of the partition's name then reach the volume device's stack.
//
// Thread safety: registrations and notifications are serialised by one lock;
// notification routines run with it held and must not register again.
#pragma once

#include "nt/Io.h"

using PDRIVER_FS_NOTIFICATION = void (*)(DEVICE_OBJECT* file_system_device, BOOLEAN active);

// VPB flags.
constexpr USHORT VPB_MOUNTED = 0x0001;

// Adds a file system's control device to the registered list and calls every
// notification routine with (device, TRUE).
void IoRegisterFileSystem(DEVICE_OBJECT* device);

// Calls every notification routine with (device, FALSE) and removes the
// device from the list. Nothing happens for a device that is not registered.
void IoUnregisterFileSystem(DEVICE_OBJECT* device);

// Registers `routine` of `driver`; it is called at once for every file system
// already registered (in registration order), then for each later one.
// STATUS_INSUFFICIENT_RESOURCES when memory runs out.
NTSTATUS IoRegisterFsRegistrationChange(DRIVER_OBJECT* driver, PDRIVER_FS_NOTIFICATION routine);
void IoUnregisterFsRegistrationChange(DRIVER_OBJECT* driver, PDRIVER_FS_NOTIFICATION routine);

// Mounts the volume on `real_device` (which must have a VPB) with the file
// system whose control device is `file_system`: sends the mount request to
// the top of that device's stack and waits. On success the VPB holds the
// volume device and VPB_MOUNTED. Returns the mount's status;
// STATUS_INVALID_PARAMETER when the device has no VPB, STATUS_SUCCESS at once
// when it is mounted already.
NTSTATUS GvIoMountVolume(DEVICE_OBJECT* real_device, DEVICE_OBJECT* file_system);

// Mounts an unmounted partition (a device with a VPB) with the first
// registered file system that takes it, as the first open of a volume does.
// STATUS_SUCCESS when it is mounted (or has no VPB: nothing to mount);
// STATUS_UNRECOGNIZED_VOLUME when no file system takes it.
NTSTATUS GvIoMountIfNeeded(DEVICE_OBJECT* device);

// The device that requests for a file on `device` go to: the mounted
// volume's device when `device` is a partition with a mounted VPB, else
// `device` itself.
DEVICE_OBJECT* GvIoVolumeDeviceOf(DEVICE_OBJECT* device);
