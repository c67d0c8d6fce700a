// Driver start, volume attachment and detachment. DriverEntry creates the
// control device "\Device\ZuZiDerurado" with its link, starts the worker,
// asks to be told of file-system registrations, and from then on puts a
// filter device above the control device of every "\Ntfs" and "\Fat" file
// system and above every fixed volume they mount. Requests to those devices
// reach dispatch_io; FastIo calls pass to the device below.
//
// Thread safety: the extension chain changes under global_mutex; mounts,
// registrations and detaches may come from any thread.
#pragma once

#include <cstdint>

#include "nt/Io.h"
#include "nt/Status.h"
#include "nt/Thread.h"

#include "QuotaTable.h"

// The start of the driver: the module's exported entry.
extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registry_path);

// The driver object given to DriverEntry, or none before start.
extern DRIVER_OBJECT* filter_driver;

void init_globals();
NTSTATUS init_driver(DRIVER_OBJECT* driver);
NTSTATUS setup_fastio(DRIVER_OBJECT* driver);
NTSTATUS create_device(DRIVER_OBJECT* driver);
void filesys_notification(DEVICE_OBJECT* file_system, BOOLEAN active);

// A mount request on any filter device: passed down with mount_post, which
// attaches a filter device above the new volume when the mount succeeded.
NTSTATUS pass_mount(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS mount_post(DEVICE_OBJECT* device, IRP* irp, void* context);

// Attaches a filter device above a mounted volume unless its real device is
// removable, and loads its quotas when the system partition is ready. A load
// that fails leaves the device attached and active and is retried from the
// delayed work queue until it succeeds or the device goes. Returns the
// load's status (STATUS_SUCCESS when nothing is attached).
NTSTATUS attach_device(DRIVER_OBJECT* driver, DEVICE_OBJECT* volume, DEVICE_OBJECT* real, uint32_t type);

void init_dev_extension(FILTER_DEVICE_EXTENSION* ext, DEVICE_OBJECT* device, uint32_t type,
                        DEVICE_OBJECT* lower, DEVICE_OBJECT* real);

// Detaches the filter device, waits until the filter has finished every
// request of it it is still working on, then frees its quota objects and
// QFCBs, takes its extension out of the chain and deletes it.
void detach_and_delete(DEVICE_OBJECT* device);

// Undoes the start: link, devices, the file-system notification, the worker,
// the FastIo table and the pools. The start's failure path; tests use it to
// stop a driver they started.
void unload_driver(DRIVER_OBJECT* driver);

NTSTATUS fsf_shutdown(DEVICE_OBJECT* device, IRP* irp);

// Crash analysis: the request and thread rings and the callback that
// publishes them.
void remember_request(IRP* irp);
void bug_check_callback(PVOID buffer, ULONG length);
IRP** recent_irps();
PETHREAD* recent_threads();

// Delay between retries of a volume's failed quota load (tests shorten it).
extern uint32_t mount_retry_delay_ms;
