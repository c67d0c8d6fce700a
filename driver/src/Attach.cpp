/*
 * Sets up and tears down the filter and keeps it attached to the Fat and Ntfs device stacks.
 * DriverEntry builds the global state, the dispatch tables, the worker and the control device,
 * then registers for file-system notifications. filesys_notification puts a device over each
 * matching file system; a mount request passing through it goes from pass_mount to mount_post,
 * which has attach_device put another device over the new volume. A failed quota load is repeated
 * from a work item. detach_and_delete undoes one device, and unload_driver undoes everything, also
 * after a failed start.
 */
#include "Attach.h"

#include <cstring>

#include "nt/BugCheck.h"
#include "nt/Debug.h"
#include "nt/FsRegistration.h"
#include "nt/Object.h"
#include "nt/Pool.h"
#include "nt/SpinLock.h"
#include "nt/Thread.h"
#include "nt/WorkQueue.h"

#include "Control.h"
#include "FastIo.h"
#include "Intercept.h"
#include "QuotaFile.h"
#include "Scan.h"
#include "Worker.h"

DRIVER_OBJECT* filter_driver = nullptr;
// Waited before each repeated quota load, not only the first. It is read anew each time, so a
// change applies from the next wait on.
uint32_t mount_retry_delay_ms = 1000;

namespace {

constexpr ULONG kAttachTag = 0x68747441;  // 'Atth'
// Holds both the OBJECT_NAME_INFORMATION header and the characters, so the longest readable name
// is shorter than 136 bytes.
constexpr ULONG kNameBufferBytes = 136;
constexpr size_t kRingSlots = 10;
constexpr const char16_t* kControlName = u"\\Device\\ZuZiDerurado";
constexpr const char16_t* kLinkName = u"\\DosDevices\\ZuZiDerurado";

// Both rings hold bare addresses without a reference, so an entry can outlive the request or
// thread it names.
IRP* recent_irp_list[kRingSlots];
PETHREAD recent_thread_list[kRingSlots];
size_t irp_next = 0;
size_t thread_next = 0;
KSPIN_LOCK irp_ring_lock;
KSPIN_LOCK thread_ring_lock;

KBUGCHECK_CALLBACK_RECORD* bug_check_record = nullptr;
uint8_t* bug_check_buffer = nullptr;

// True only after a successful registration, so that unload_driver removes just what was really
// registered.
bool fs_notification_registered = false;

UNICODE_STRING text(const char16_t* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return u;
}

void wait_ms(uint32_t ms) {
  LARGE_INTEGER interval;
  // A negative interval is relative to now, in units of 100 ns: 1000 ms becomes -10,000,000. The
  // caller must be allowed to block.
  interval.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The object name of a device read into a 136-byte buffer: empty when it
// does not fit or cannot be read. The caller owns *name's buffer.
void device_name_copy(DEVICE_OBJECT* device, UNICODE_STRING* name) {
  *name = UNICODE_STRING{0, 0, nullptr};
  alignas(8) uint8_t buffer[kNameBufferBytes] = {};
  auto* info = reinterpret_cast<OBJECT_NAME_INFORMATION*>(buffer);
  ULONG returned = 0;
  if (!NT_SUCCESS(ObQueryNameString(device, info, sizeof buffer, &returned))) return;
  // Two bytes beyond MaximumLength, zeroed below, leave a terminator behind the text: with a
  // MaximumLength of 12 the copy takes 14 bytes.
  size_t size = static_cast<size_t>(info->Name.MaximumLength) + 2;
  auto* copy = static_cast<char16_t*>(ExAllocatePoolWithTag(NonPagedPool, size, kAttachTag));
  if (!copy) return;
  std::memset(copy, 0, size);
  std::memcpy(copy, info->Name.Buffer, info->Name.Length);
  *name = UNICODE_STRING{info->Name.Length, static_cast<USHORT>(size), copy};
}

// ---- Retrying a failed load ------------------------------------------------

struct MOUNT_RETRY {
  WORK_QUEUE_ITEM work;
  // Not referenced. The device stays valid because detach_and_delete waits until
  // mount_retry_queued is back to 0.
  DEVICE_OBJECT* device;
};

// Queues one retry; the queued flag is already set and stays set until the
// retries end.
void enqueue_retry(DEVICE_OBJECT* device);

// One attempt of a retry chain, run on a system worker thread. It either queues the next attempt
// or ends the chain by clearing mount_retry_queued.
void mount_retry(PVOID parameter) {
  auto* retry = static_cast<MOUNT_RETRY*>(parameter);
  DEVICE_OBJECT* device = retry->device;
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  // The work item has left the queue once its routine runs, so its memory can go now; a further
  // attempt allocates its own.
  ExFreePool(retry);
  wait_ms(mount_retry_delay_ms);
  NTSTATUS status = STATUS_SUCCESS;
  // Checked after the wait, since the volume may have been detached or loaded meanwhile. In that
  // case status stays STATUS_SUCCESS and the chain ends below.
  if (!(__atomic_load_n(&ext->flags, __ATOMIC_SEQ_CST) & (EXT_DETACHING | EXT_QUOTAS_LOADED))) {
    status = worker_mount(device);
    DbgPrint("GvFilter: retried loading quotas of %s: 0x%x\n", GvUtf16ToUtf8(GvView(ext->name)).c_str(),
             static_cast<unsigned>(status));
  }
  bool again = !NT_SUCCESS(status) && status != STATUS_SHUTDOWN_IN_PROGRESS &&
               !(__atomic_load_n(&ext->flags, __ATOMIC_SEQ_CST) & EXT_DETACHING);
  if (again) {
    // mount_retry_queued stays 1 from one attempt to the next, so no second chain can start and a
    // detach keeps waiting.
    enqueue_retry(device);
  } else {
    // Must be the last use of the extension: once this is 0, detach_and_delete may go on to free
    // it.
    __atomic_store_n(&ext->mount_retry_queued, 0, __ATOMIC_SEQ_CST);
  }
}

void enqueue_retry(DEVICE_OBJECT* device) {
  auto* retry = static_cast<MOUNT_RETRY*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MOUNT_RETRY), kAttachTag));
  if (!retry) {
    // Without memory the chain ends here. If the flag stayed set, detach_and_delete would wait
    // forever.
    __atomic_store_n(&extension_of(device)->mount_retry_queued, 0, __ATOMIC_SEQ_CST);
    return;
  }
  std::memset(retry, 0, sizeof(*retry));
  retry->device = device;
  ExInitializeWorkItem(&retry->work, mount_retry, retry);
  ExQueueWorkItem(&retry->work, DelayedWorkQueue);
}

void queue_mount_retry(DEVICE_OBJECT* device) {
  LONG expected = 0;
  // Only the caller that changes the flag from 0 to 1 queues a retry, so a device has at most one
  // chain however often this is called.
  if (__atomic_compare_exchange_n(&extension_of(device)->mount_retry_queued, &expected, 1, false,
                                  __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    enqueue_retry(device);
}

}  // namespace

IRP** recent_irps() { return recent_irp_list; }
PETHREAD* recent_threads() { return recent_thread_list; }

// Notes the request and the current thread, each in its own ring. The eleventh request overwrites
// the first, as the index goes from 9 back to 0. The two locks are taken one after the other, so
// with concurrent callers the same slot of both rings need not belong to the same request.
void remember_request(IRP* irp) {
  KIRQL irql = KfAcquireSpinLock(&irp_ring_lock);
  recent_irp_list[irp_next] = irp;
  irp_next = (irp_next + 1) % kRingSlots;
  KfReleaseSpinLock(&irp_ring_lock, irql);
  irql = KfAcquireSpinLock(&thread_ring_lock);
  recent_thread_list[thread_next] = KeGetCurrentThread();
  thread_next = (thread_next + 1) % kRingSlots;
  KfReleaseSpinLock(&thread_ring_lock, irql);
}

void bug_check_callback(PVOID buffer, ULONG length) {
  // The last field written ends at byte 16, so a shorter buffer is left untouched.
  if (!buffer || length < 16) return;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t processor = KeGetCurrentProcessorNumber();
  std::memcpy(out, &processor, 4);
  // Bytes 5 to 7 are not written here and keep the zeros DriverEntry put there.
  out[4] = static_cast<uint8_t>(KeGetCurrentIrql());
  // The record has 4-byte address fields: the low half of each address.
  uint32_t irps = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(recent_irp_list));
  uint32_t threads = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(recent_thread_list));
  std::memcpy(out + 8, &irps, 4);
  std::memcpy(out + 12, &threads, 4);
}

// Has to run before any step of DriverEntry that can fail, because unload_driver then tears down
// the quota table and the interception state made here.
void init_globals() {
  init_quota_table();
  init_interception();
  system_partition_initialized = false;
  use_worker_thread = false;
  std::memset(recent_irp_list, 0, sizeof recent_irp_list);
  std::memset(recent_thread_list, 0, sizeof recent_thread_list);
  irp_next = thread_next = 0;
  KeInitializeSpinLock(&irp_ring_lock);
  KeInitializeSpinLock(&thread_ring_lock);
}

NTSTATUS init_driver(DRIVER_OBJECT* driver) {
  // Every major function gets the same entry, so no request type goes around the filter;
  // dispatch_io has to tell them apart.
  for (auto& entry : driver->MajorFunction) entry = dispatch_io;
  auto* table = static_cast<FAST_IO_DISPATCH*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FAST_IO_DISPATCH), kAttachTag));
  if (!table) return STATUS_INSUFFICIENT_RESOURCES;
  // Routines not assigned below stay null instead of holding pool leftovers.
  std::memset(table, 0, sizeof(*table));
  table->SizeOfFastIoDispatch = sizeof(FAST_IO_DISPATCH);
  table->FastIoCheckIfPossible = fast_check_if_possible;
  table->FastIoRead = fast_read;
  table->FastIoWrite = fast_write;
  table->FastIoDetachDevice = fast_detach;
  driver->FastIoDispatch = table;
  driver->DriverUnload = nullptr;  // stays loaded until the system stops
  return STATUS_SUCCESS;
}

NTSTATUS create_device(DRIVER_OBJECT* driver) {
  UNICODE_STRING name = text(kControlName);
  DEVICE_OBJECT* device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(FILTER_DEVICE_EXTENSION), &name, FILE_DEVICE_FILE_SYSTEM, 0,
                                   FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  // unload_driver tells the control device from the others by this pointer, and removes the
  // symbolic link only when it is set.
  main_device = device;
  UNICODE_STRING link = text(kLinkName);
  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status)) return status;
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  init_dev_extension(ext, device, VOLUME_TYPE_CONTROL, nullptr, nullptr);
  // init_dev_extension names only devices that have a real device, so the control device's name is
  // set here. It must be a pool copy, since free_name releases it on detach.
  size_t size = static_cast<size_t>(name.MaximumLength) + 2;
  auto* copy = static_cast<char16_t*>(ExAllocatePoolWithTag(NonPagedPool, size, kAttachTag));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(copy, 0, size);
  std::memcpy(copy, name.Buffer, name.Length);
  ext->name = UNICODE_STRING{name.Length, static_cast<USHORT>(size), copy};
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  // Notifications can arrive from here on. They create devices with filter_driver, which
  // DriverEntry has set before calling this.
  status = IoRegisterFsRegistrationChange(driver, filesys_notification);
  if (NT_SUCCESS(status)) fs_notification_registered = true;
  return status;
}

// Attaches to a disk file system that becomes active and detaches from one that goes away. If its
// name could not be read, the name is empty, matches neither known one, and no device is attached.
void filesys_notification(DEVICE_OBJECT* file_system, BOOLEAN active) {
  if (!file_system || file_system->DeviceType != FILE_DEVICE_DISK_FILE_SYSTEM) return;
  UNICODE_STRING name;
  device_name_copy(file_system, &name);
  std::string shown = GvUtf16ToUtf8(GvView(name));
  if (!active) {
    DbgPrint("Unloading filesystem %s\n", shown.c_str());
    free_name(&name);
    for (DEVICE_OBJECT* d = file_system->AttachedDevice; d; d = d->AttachedDevice) {
      if (d->DriverObject == filter_driver) {
        detach_and_delete(d);
        // The loop must stop here, because d has been deleted and its AttachedDevice can no longer
        // be read.
        break;
      }
    }
    return;
  }
  DbgPrint("Loading filesystem %s\n", shown.c_str());
  UNICODE_STRING fat = text(u"\\Fat");
  UNICODE_STRING ntfs = text(u"\\Ntfs");
  // VOLUME_TYPE_CONTROL stands for "neither" here. The comparison is case-sensitive, so "\\FAT"
  // would not match.
  uint32_t type = RtlEqualUnicodeString(&name, &fat, FALSE)    ? VOLUME_TYPE_FAT
                  : RtlEqualUnicodeString(&name, &ntfs, FALSE) ? VOLUME_TYPE_NTFS
                                                               : VOLUME_TYPE_CONTROL;
  free_name(&name);
  if (type == VOLUME_TYPE_CONTROL) return;
  DEVICE_OBJECT* device = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(filter_driver, sizeof(FILTER_DEVICE_EXTENSION), nullptr,
                                 FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &device)))
    return;
  DEVICE_OBJECT* lower = IoAttachDeviceToDeviceStack(device, file_system);
  if (!lower) {
    IoDeleteDevice(device);
    return;
  }
  // Keeps the lower device in existence until detach_and_delete drops this reference.
  ObReferenceObject(lower);
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  // Can be set before init_dev_extension, which replaces only the volume type bits. It makes
  // detach_and_delete skip cancelling scans, as this device has no volume.
  __atomic_or_fetch(&ext->flags, EXT_FILE_SYSTEM, __ATOMIC_SEQ_CST);
  init_dev_extension(ext, device, type, lower, nullptr);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
}

NTSTATUS pass_mount(DEVICE_OBJECT* device, IRP* irp) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  // A null lower device means the extension is not completely set up, or the device sits on no
  // stack; there is nowhere to send the request.
  if (!ext || !ext->lower) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  IoCopyCurrentIrpStackLocationToNext(irp);
  // The three flags ask for mount_post on success only, not on error or cancel.
  IoSetCompletionRoutine(irp, mount_post, nullptr, TRUE, FALSE, FALSE);
  return IoCallDriver(ext->lower, irp);
}

NTSTATUS mount_post(DEVICE_OBJECT* device, IRP* irp, void* /*context*/) {
  // pass_mount returns the lower driver's status as it is, so a pending result has to be marked in
  // this stack location too.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  VPB* vpb = IoGetCurrentIrpStackLocation(irp)->Parameters.MountVolume.Vpb;
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  // The new volume takes its Fat or Ntfs type from the file system's filter device. The result of
  // attaching is dropped: a mount that succeeded stays so even if the filter could not attach.
  if (NT_SUCCESS(irp->IoStatus.Status) && vpb && vpb->DeviceObject && ext)
    attach_device(filter_driver, vpb->DeviceObject, vpb->RealDevice, volume_type(ext));
  return STATUS_SUCCESS;
}

// Puts a filter device over a mounted volume. A failure status does not always mean that no device
// was attached: when only the quota load fails, the device stays and the load's status is
// returned.
NTSTATUS attach_device(DRIVER_OBJECT* driver, DEVICE_OBJECT* volume, DEVICE_OBJECT* real, uint32_t type) {
  // Volumes on removable media are left unfiltered, which counts as success.
  if (real && (real->Characteristics & FILE_REMOVABLE_MEDIA)) return STATUS_SUCCESS;
  DEVICE_OBJECT* device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(FILTER_DEVICE_EXTENSION), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM,
                                   0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  // Returns the device that was on top of the stack until now, which need not be the volume itself
  // when another filter is already there.
  DEVICE_OBJECT* lower = IoAttachDeviceToDeviceStack(device, volume);
  if (!lower) {
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }
  ObReferenceObject(lower);
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  init_dev_extension(ext, device, type, lower, real);
  // Until this is set, a volume is attached without loading its quotas here.
  if (system_partition_initialized) {
    status = worker_mount(device);
    if (!NT_SUCCESS(status)) {
      // The volume is still the current mount of its partition: it stays
      // active and its quotas are loaded as soon as the load succeeds.
      DbgPrint("GvFilter: loading quotas of %s failed (0x%x); retrying\n",
               GvUtf16ToUtf8(GvView(ext->name)).c_str(), static_cast<unsigned>(status));
      queue_mount_retry(device);
    }
  }
  // The I/O manager clears this flag itself only for devices created during DriverEntry; for later
  // ones the creator must.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  acquire_global_mutex();
  __atomic_or_fetch(&ext->flags, EXT_ACTIVE, __ATOMIC_SEQ_CST);
  release_global_mutex();
  DbgPrint("GvFilter: Attached to %s device %s\n", type == VOLUME_TYPE_NTFS ? "Ntfs" : "Fat",
           GvUtf16ToUtf8(GvView(ext->name)).c_str());
  return status;
}

void init_dev_extension(FILTER_DEVICE_EXTENSION* ext, DEVICE_OBJECT* device, uint32_t type, DEVICE_OBJECT* lower,
                        DEVICE_OBJECT* real) {
  ext->type = FILTER_EXTENSION_TYPE;
  ext->size = sizeof(FILTER_DEVICE_EXTENSION);
  ext->device = device;
  // Replaces the type bits and keeps the rest, such as the EXT_FILE_SYSTEM that
  // filesys_notification sets beforehand.
  __atomic_store_n(&ext->flags, (extension_flags(ext) & ~EXT_VOLUME_TYPE_MASK) | type, __ATOMIC_SEQ_CST);
  ext->next = nullptr;
  InitializeListHead(&ext->quota_objects);
  InitializeListHead(&ext->qfcbs);
  if (real) device_name_copy(real, &ext->name);
  // Requests reach the device as soon as it is in the stack, which is
  // before this runs: they pass it only once they see its lower device,
  // stored last, so they find the rest of the extension made.
  __atomic_store_n(&ext->lower, lower, __ATOMIC_RELEASE);
  // Only devices over a real volume are linked; the control device and the file-system devices
  // pass null and stay out.
  if (real) link_extension(ext);
}

// Takes one device out of its stack and frees it. The order matters: stop new requests, announce
// the detach, wait for work under way, then free. It blocks, and the global mutex must not be held
// by the caller.
void detach_and_delete(DEVICE_OBJECT* device) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  if (ext->lower) IoDetachDevice(ext->lower);
  acquire_global_mutex();
  // Makes a queued mount_retry skip its load and not queue another, so the wait below can end.
  __atomic_or_fetch(&ext->flags, EXT_DETACHING, __ATOMIC_SEQ_CST);
  release_global_mutex();
  // A scan counting this volume ends before anything of it goes.
  if (!(extension_flags(ext) & EXT_FILE_SYSTEM)) cancel_scans_on(device);
  // Requests that were already inside the filter (and a queued retry of the
  // quota load) finish before the volume's QFCBs and objects go.
  while (__atomic_load_n(&ext->io_in_progress, __ATOMIC_SEQ_CST) > 0 ||
         __atomic_load_n(&ext->mount_retry_queued, __ATOMIC_SEQ_CST) > 0)
    wait_ms(1);
  wait_for_quota_checks();  // a queued check reads the extension
  acquire_global_mutex();
  free_quota_objects(ext);
  free_volume_qfcbs(ext);
  release_global_mutex();
  unlink_extension(ext);
  free_name(&ext->name);
  // Read before IoDeleteDevice, because the extension goes with the device.
  DEVICE_OBJECT* lower = ext->lower;
  if (device == main_device) main_device = nullptr;
  IoDeleteDevice(device);
  if (lower) ObDereferenceObject(lower);
}

// Also cleans up after a DriverEntry that failed halfway, so steps whose object may not exist yet
// check for it first.
void unload_driver(DRIVER_OBJECT* driver) {
  stop_scans();  // before anything a scan uses is freed
  if (bug_check_record) {
    KeDeregisterBugCheckCallback(bug_check_record);
    ExFreePool(bug_check_record);
    ExFreePool(bug_check_buffer);
    bug_check_record = nullptr;
    bug_check_buffer = nullptr;
  }
  if (fs_notification_registered) {
    IoUnregisterFsRegistrationChange(driver, filesys_notification);
    fs_notification_registered = false;
  }
  if (main_device) {
    UNICODE_STRING link = text(kLinkName);
    IoDeleteSymbolicLink(&link);
  }
  // Volume and file-system filter devices first, the control device (head
  // of the chain) last.
  for (;;) {
    // Each round searches from the head again, since the device removed in the last round, and its
    // NextDevice, are gone.
    DEVICE_OBJECT* victim = nullptr;
    for (DEVICE_OBJECT* d = driver->DeviceObject; d; d = d->NextDevice)
      if (d != main_device) victim = d;
    if (!victim) break;
    detach_and_delete(victim);
  }
  if (main_device) detach_and_delete(main_device);
  terminate_system_thread();
  wait_for_quota_checks();
  if (driver->FastIoDispatch) {
    ExFreePool(driver->FastIoDispatch);
    driver->FastIoDispatch = nullptr;
  }
  teardown_interception();
  teardown_quota_table();
  filter_driver = nullptr;
}

NTSTATUS fsf_shutdown(DEVICE_OBJECT* device, IRP* irp) {
  // Only a shutdown sent to the control device stops the scans and the worker; for other devices
  // the request just goes down the stack.
  if (device != main_device) return pass_on_no_completion(device, irp);
  stop_scans();  // no scan's threads outlive the machine's stop
  NTSTATUS status = terminate_system_thread();
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // The local copy is returned because the request may no longer be touched after
  // IoCompleteRequest.
  return status;
}

extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* /*registry_path*/) {
  DbgPrint("GvFilter Driver Object: 0x%x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(driver)));
  filter_driver = driver;
  init_globals();
  NTSTATUS status = init_driver(driver);
  // Each step runs only if those before it succeeded, so status holds the first failure.
  if (NT_SUCCESS(status)) status = setup_fastio(driver);
  if (NT_SUCCESS(status)) status = worker_create();
  if (NT_SUCCESS(status)) status = create_device(driver);
  if (!NT_SUCCESS(status)) {
    unload_driver(driver);
    return status;
  }
  IoRegisterDriverReinitialization(driver, reinitialize, nullptr);
  bug_check_record = static_cast<KBUGCHECK_CALLBACK_RECORD*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(KBUGCHECK_CALLBACK_RECORD), kAttachTag));
  bug_check_buffer = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 16, kAttachTag));
  // The crash record is optional: without memory for it the driver still loads. Both blocks are
  // kept or neither, as unload_driver frees both when bug_check_record is set.
  if (bug_check_record && bug_check_buffer) {
    std::memset(bug_check_buffer, 0, 16);
    KeInitializeCallbackRecord(bug_check_record);
    KeRegisterBugCheckCallback(bug_check_record, bug_check_callback, bug_check_buffer, 16, "GvFilter");
  } else {
    if (bug_check_record) ExFreePool(bug_check_record);
    if (bug_check_buffer) ExFreePool(bug_check_buffer);
    bug_check_record = nullptr;
    bug_check_buffer = nullptr;
  }
  return STATUS_SUCCESS;
}
