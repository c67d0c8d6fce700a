// The two file-system drivers, partitions, mounts and the dispatch of
// requests, synchronous or (test switch) completed on a work-queue thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "HostVolume.h"
#include "nt/WorkQueue.h"

namespace hostfs {

namespace {

// Sets up two file-system drivers and a disk driver, ties partitions backed by host folders to
// volume devices, and routes requests to their handlers. Registration comes first, then a
// partition, then its mount, which links a new volume device to the partition through the
// partition's VPB; dismount undoes that link. Dispatch sorts requests by the kind in the device
// extension. Those for a volume go through VolumeRequest and Handle and end in Complete, on the
// caller's thread or on a work-queue thread.
struct FileSystem {
  DRIVER_OBJECT* driver = nullptr;
  DEVICE_OBJECT* control = nullptr;
};

// The mutex guards the driver and control-device pointers. A null disk or control means that part
// is not registered, and the entry points test for exactly that.
struct State {
  std::mutex mutex;
  FileSystem ntfs, fat;
  DRIVER_OBJECT* disk = nullptr;  // owns the partition devices
};

State& Fs() {
  static State* state = new State;  // lives for the process
  return *state;
}

// Read once for each volume request, so a switch affects only requests dispatched after it.
std::atomic<bool> gPending{false};

// Holds the file's resource for a request that reads (shared) or changes
// (exclusive) the file.
class FileResourceHold {
 public:
  // Without a file object or an FsContext there is nothing to lock; resource_ stays null and the
  // destructor releases nothing. Both acquisitions pass TRUE, so they wait rather than fail.
  explicit FileResourceHold(IRP* irp) {
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    auto* fcb = static_cast<HostFcb*>(stack->FileObject ? stack->FileObject->FsContext : nullptr);
    if (!fcb) return;
    UCHAR major = stack->MajorFunction;
    if (major == IRP_MJ_READ) {
      resource_ = fcb->header.Resource;
      ExAcquireResourceSharedLite(resource_, TRUE);
    } else if (major == IRP_MJ_WRITE || major == IRP_MJ_SET_INFORMATION) {
      resource_ = fcb->header.Resource;
      ExAcquireResourceExclusiveLite(resource_, TRUE);
    }
  }
  ~FileResourceHold() {
    if (resource_) ExReleaseResourceLite(resource_);
  }
  FileResourceHold(const FileResourceHold&) = delete;
  FileResourceHold& operator=(const FileResourceHold&) = delete;

 private:
  ERESOURCE* resource_ = nullptr;
};

// Requests that may change the attributes of the file they are sent for
// (marking it for deletion changes none: the deletion is its cleanup's).
bool MayChange(const IO_STACK_LOCATION* stack) {
  switch (stack->MajorFunction) {
    case IRP_MJ_SET_INFORMATION:
      return stack->Parameters.SetFile.FileInformationClass != FileDispositionInformation;
    case IRP_MJ_WRITE:
    case IRP_MJ_SET_SECURITY:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_FILE_SYSTEM_CONTROL: return true;
    default: return false;
  }
}

NTSTATUS Handle(HostVolume* volume, IRP* irp);

// The FCB is picked up before the handler runs. MayChange excludes IRP_MJ_CLOSE, so NoteChanged is
// never called on the FCB of a file that this request has just closed. The status is not
// consulted: a failed request counts as a change too.
NTSTATUS VolumeRequest(HostVolume* volume, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  FILE_OBJECT* file = stack->FileObject;
  auto* fcb = MayChange(stack) && file ? static_cast<HostFcb*>(file->FsContext) : nullptr;
  NTSTATUS status = Handle(volume, irp);
  // Counted once the change is made: a query after it asks the host.
  if (fcb) NoteChanged(fcb);
  return status;
}

NTSTATUS Handle(HostVolume* volume, IRP* irp) {
  // Held until the handler returns, so reads of a file may overlap but writes and size changes
  // exclude them and each other; ExtendSizes relies on this. It is released before VolumeRequest
  // calls NoteChanged.
  FileResourceHold hold(irp);
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE: return HandleCreate(volume, irp);
    case IRP_MJ_CLEANUP: return HandleCleanup(volume, irp);
    case IRP_MJ_CLOSE: return HandleClose(volume, irp);
    case IRP_MJ_READ: return HandleRead(volume, irp);
    case IRP_MJ_WRITE: return HandleWrite(volume, irp);
    case IRP_MJ_FLUSH_BUFFERS: return HandleFlush(volume, irp);
    case IRP_MJ_QUERY_INFORMATION: return HandleQueryInformation(volume, irp);
    case IRP_MJ_QUERY_VOLUME_INFORMATION: return HandleQueryVolume(volume, irp);
    case IRP_MJ_SET_INFORMATION: return HandleSetInformation(volume, irp);
    case IRP_MJ_DIRECTORY_CONTROL: return HandleDirectoryControl(volume, irp);
    case IRP_MJ_QUERY_SECURITY: return HandleQuerySecurity(volume, irp);
    case IRP_MJ_SET_SECURITY: return HandleSetSecurity(volume, irp);
    case IRP_MJ_FILE_SYSTEM_CONTROL: return STATUS_INVALID_DEVICE_REQUEST;  // no compression here
    default: return STATUS_INVALID_DEVICE_REQUEST;
  }
}

// NT_SUCCESS is false for STATUS_BUFFER_OVERFLOW, yet its count matters. A name query with a
// 10-byte buffer and a 5-character path copies 6 of 10 name bytes after the 4-byte head, and
// Information must stay 10. The request may be freed by its completion, so it must not be touched
// afterwards.
void Complete(IRP* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  // Errors carry no count, except the size a too-small buffer needed.
  if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL)
    irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// One heap block carries the queue item and its arguments. The queue holds it from ExQueueWorkItem
// on, and RunPending deletes it.
struct PendingWork {
  WORK_QUEUE_ITEM item;
  HostVolume* volume;
  IRP* irp;
};

void RunPending(PVOID parameter) {
  auto* work = static_cast<PendingWork*>(parameter);
  Complete(work->irp, VolumeRequest(work->volume, work->irp));
  delete work;
}

// On success the caller owns the volume and must both close root_fd and delete it. The status is
// written only on failure.
HostVolume* NewVolume(const DeviceExtension* partition, NTSTATUS* status) {
  int root = open(partition->backing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    *status = STATUS_OBJECT_PATH_NOT_FOUND;
    return nullptr;
  }
  auto* volume = new (std::nothrow) HostVolume;
  if (!volume) {
    close(root);
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return nullptr;
  }
  volume->root_fd = root;
  struct stat st;
  // A failed fstat does not fail the mount; root_id then keeps its initial value.
  if (fstat(root, &st) == 0) volume->root_id = {st.st_dev, st.st_ino};
  volume->fat = partition->fat;
  volume->cluster = partition->cluster;
  return volume;
}

// IRP_MN_MOUNT_VOLUME on a control device: the partition must be one of
// ours and of this file system's kind.
NTSTATUS Mount(DEVICE_OBJECT* control, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  DEVICE_OBJECT* real = stack->Parameters.MountVolume.DeviceObject;
  VPB* vpb = stack->Parameters.MountVolume.Vpb;
  if (!real || !vpb || !real->DeviceExtension) return STATUS_INVALID_PARAMETER;
  DeviceExtension* part = ExtensionOf(real);
  // The kind is checked first, and then a FAT partition is accepted only by the FAT control device
  // and any other only by the NTFS one.
  if (part->kind != DeviceKind::kPartition || part->fat != ExtensionOf(control)->fat) return STATUS_INVALID_PARAMETER;
  // Mounting a mounted partition succeeds and keeps the existing volume.
  if (vpb->DeviceObject) return STATUS_SUCCESS;
  NTSTATUS status = STATUS_SUCCESS;
  HostVolume* volume = NewVolume(part, &status);
  if (!volume) return status;
  DEVICE_OBJECT* device = nullptr;
  // The volume device belongs to the control device's driver, so its requests arrive at Dispatch
  // as well.
  status = IoCreateDevice(control->DriverObject, sizeof(DeviceExtension), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0,
                          FALSE, &device);
  if (!NT_SUCCESS(status)) {
    close(volume->root_fd);
    delete volume;
    return status;
  }
  // IoCreateDevice supplies raw extension memory, so the C++ object is constructed in place. For
  // the same reason its destructor is called by hand before IoDeleteDevice.
  auto* ext = new (ExtensionOf(device)) DeviceExtension{};
  ext->kind = DeviceKind::kVolume;
  ext->fat = part->fat;
  ext->volume = volume;
  volume->device = device;
  device->Flags = (device->Flags | DO_BUFFERED_IO) & ~DO_DEVICE_INITIALIZING;
  device->Vpb = vpb;
  // The VPB is linked last, once the extension and flags are complete, because this pointer is how
  // the volume is found from its partition.
  vpb->DeviceObject = device;
  vpb->RealDevice = real;
  return STATUS_SUCCESS;
}

NTSTATUS Dispatch(DEVICE_OBJECT* device, IRP* irp) {
  DeviceExtension* ext = ExtensionOf(device);
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  if (ext && ext->kind == DeviceKind::kVolume) {
    if (gPending.load()) {
      // If this allocation fails, the request is simply handled synchronously below.
      auto* work = new (std::nothrow) PendingWork{{}, ext->volume, irp};
      if (work) {
        // Marking must come before queueing: the worker may complete the request before this
        // thread runs again, so nothing after the queue call may touch it.
        IoMarkIrpPending(irp);
        ExInitializeWorkItem(&work->item, RunPending, work);
        ExQueueWorkItem(&work->item, DelayedWorkQueue);
        return STATUS_PENDING;
      }
    }
    status = VolumeRequest(ext->volume, irp);
  } else if (ext && ext->kind == DeviceKind::kControl) {
    switch (stack->MajorFunction) {
      case IRP_MJ_CREATE:
      case IRP_MJ_CLEANUP:
      case IRP_MJ_CLOSE:
      case IRP_MJ_SHUTDOWN:  // the host file system holds nothing of its own to write back
        status = STATUS_SUCCESS;
        break;
      case IRP_MJ_FILE_SYSTEM_CONTROL:
        status = stack->MinorFunction == IRP_MN_MOUNT_VOLUME ? Mount(device, irp) : STATUS_INVALID_DEVICE_REQUEST;
        break;
      default:
        break;
    }
  }
  Complete(irp, status);
  // The status comes from the local variable because the request may already be gone.
  return status;
}

// Either pointer may be null, so this also clears a half-built file system, and the final reset
// makes a second call do nothing.
void DeleteFileSystem(FileSystem* fs) {
  if (fs->control) {
    IoUnregisterFileSystem(fs->control);
    ExtensionOf(fs->control)->~DeviceExtension();
    IoDeleteDevice(fs->control);
  }
  if (fs->driver) GvIoDeleteDriverObject(fs->driver);
  *fs = FileSystem{};
}

NTSTATUS CreateFileSystem(FileSystem* fs, const char16_t* driver_name, const char16_t* device_name, bool fat) {
  fs->driver = GvIoCreateDriverObject(driver_name);
  if (!fs->driver) return STATUS_INSUFFICIENT_RESOURCES;
  // Control and volume devices share this entry point for every major function; Dispatch tells
  // them apart by their extension.
  for (auto& entry : fs->driver->MajorFunction) entry = Dispatch;
  fs->driver->FastIoDispatch = HostFastIoTable();
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, device_name);
  NTSTATUS status = IoCreateDevice(fs->driver, sizeof(DeviceExtension), &name, FILE_DEVICE_DISK_FILE_SYSTEM, 0,
                                   FALSE, &fs->control);
  if (!NT_SUCCESS(status)) {
    // With control null, DeleteFileSystem skips the device steps and deletes only the driver; no
    // extension has been constructed yet.
    fs->control = nullptr;
    DeleteFileSystem(fs);
    return status;
  }
  new (ExtensionOf(fs->control)) DeviceExtension{};
  ExtensionOf(fs->control)->kind = DeviceKind::kControl;
  ExtensionOf(fs->control)->fat = fat;
  fs->control->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// A power of two shares no bit with the number below it: 4096 & 4095 is 0, but 6144 & 6143 is
// 4096, so 6144 is refused. The lower bound also keeps the sectors per cluster in
// HandleQueryVolume a whole number of at least 1.
bool ValidCluster(ULONG cluster) { return cluster >= 512 && cluster <= 65536 && (cluster & (cluster - 1)) == 0; }

}  // namespace

}  // namespace hostfs

using namespace hostfs;

// Calling this again once registered is a success without effect. Otherwise it is all or nothing:
// a failing CreateFileSystem cleans up after itself, so only the NTFS side and the disk driver
// need undoing here.
NTSTATUS GvHostFsRegister() {
  State& s = Fs();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.ntfs.control) return STATUS_SUCCESS;
  s.disk = GvIoCreateDriverObject(u"\\Driver\\Disk");
  if (!s.disk) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = CreateFileSystem(&s.ntfs, u"\\FileSystem\\Ntfs", u"\\Ntfs", false);
  if (NT_SUCCESS(status)) status = CreateFileSystem(&s.fat, u"\\FileSystem\\Fat", u"\\Fat", true);
  if (!NT_SUCCESS(status)) {
    DeleteFileSystem(&s.ntfs);
    GvIoDeleteDriverObject(s.disk);
    s.disk = nullptr;
    return status;
  }
  // Both are announced only after both exist, so a failed start never announces either.
  IoRegisterFileSystem(s.ntfs.control);
  IoRegisterFileSystem(s.fat.control);
  return STATUS_SUCCESS;
}

void GvHostFsUnregister() {
  State& s = Fs();
  std::lock_guard<std::mutex> lock(s.mutex);
  DeleteFileSystem(&s.ntfs);
  DeleteFileSystem(&s.fat);
  if (s.disk) GvIoDeleteDriverObject(s.disk);
  s.disk = nullptr;
}

NTSTATUS GvHostFsCreatePartition(const GV_HOST_VOLUME* config, DEVICE_OBJECT** partition) {
  if (!config || !config->DeviceName || !config->BackingFolder || !partition) return STATUS_INVALID_PARAMETER;
  // A size of zero selects the default: 32768 for FAT, 4096 otherwise.
  ULONG cluster = config->ClusterSize ? config->ClusterSize : (config->Fat ? 32768 : 4096);
  if (!ValidCluster(cluster)) return STATUS_INVALID_PARAMETER;
  struct stat st;
  if (stat(config->BackingFolder, &st) != 0 || !S_ISDIR(st.st_mode)) return STATUS_OBJECT_PATH_NOT_FOUND;
  State& s = Fs();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.disk) return STATUS_NO_SUCH_DEVICE;
  std::string backing;
  try {
    // The copy may throw, so it is made before the device exists and there is nothing to undo; the
    // later move into the extension allocates nothing.
    backing = config->BackingFolder;
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, config->DeviceName);
  DEVICE_OBJECT* device = nullptr;
  NTSTATUS status = IoCreateDevice(s.disk, sizeof(DeviceExtension), &name, FILE_DEVICE_DISK,
                                   config->Removable ? FILE_REMOVABLE_MEDIA : 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  auto* ext = new (ExtensionOf(device)) DeviceExtension{};
  ext->kind = DeviceKind::kPartition;
  ext->fat = config->Fat;
  ext->backing = std::move(backing);
  ext->cluster = cluster;
  // The VPB is embedded in the extension, so it lives exactly as long as the partition's extension
  // does.
  ext->vpb.Type = IO_TYPE_VPB;
  ext->vpb.Size = sizeof(VPB);
  ext->vpb.RealDevice = device;
  device->Vpb = &ext->vpb;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  *partition = device;
  return STATUS_SUCCESS;
}

// The volume output is optional. The state mutex is held only to pick the control device, not
// during the mount itself.
NTSTATUS GvHostFsMount(DEVICE_OBJECT* partition, DEVICE_OBJECT** volume) {
  if (!partition || !partition->DeviceExtension || ExtensionOf(partition)->kind != DeviceKind::kPartition)
    return STATUS_INVALID_PARAMETER;
  DEVICE_OBJECT* control = nullptr;
  {
    State& s = Fs();
    std::lock_guard<std::mutex> lock(s.mutex);
    control = ExtensionOf(partition)->fat ? s.fat.control : s.ntfs.control;
  }
  if (!control) return STATUS_NO_SUCH_DEVICE;
  NTSTATUS status = GvIoMountVolume(partition, control);
  // This is the device Mount stored in the VPB, not one attached above it.
  if (NT_SUCCESS(status) && volume) *volume = partition->Vpb->DeviceObject;
  return status;
}

NTSTATUS GvHostFsDismount(DEVICE_OBJECT* partition) {
  if (!partition || !partition->DeviceExtension || ExtensionOf(partition)->kind != DeviceKind::kPartition)
    return STATUS_INVALID_PARAMETER;
  VPB* vpb = partition->Vpb;
  DEVICE_OBJECT* device = vpb->DeviceObject;
  // An unmounted partition counts as dismounted, which lets GvHostFsDeletePartition remove one
  // that was never mounted.
  if (!device) return STATUS_SUCCESS;
  HostVolume* volume = ExtensionOf(device)->volume;
  {
    // Remaining FCBs refuse the dismount before anything is changed. The lock ends with this block
    // because the mutex is a member of the volume deleted below.
    std::lock_guard<std::mutex> lock(volume->mutex);
    if (!volume->fcbs.empty()) return STATUS_ACCESS_DENIED;
  }
  // Devices above are told the volume goes away, the one directly above first.
  while (DEVICE_OBJECT* above = device->AttachedDevice) {
    FAST_IO_DISPATCH* fast = above->DriverObject->FastIoDispatch;
    // Without a detach callback the device is detached here and the loop ends.
    if (!GvFastIoHas(fast, offsetof(FAST_IO_DISPATCH, FastIoDetachDevice)) || !fast->FastIoDetachDevice) {
      IoDetachDevice(device);
      break;
    }
    fast->FastIoDetachDevice(above, device);
    // A callback that left its device attached would make the loop meet the same device forever,
    // so it is detached here.
    if (device->AttachedDevice == above) IoDetachDevice(device);
  }
  vpb->DeviceObject = nullptr;
  // Only the mounted bit is cleared, atomically, so a concurrent change to another flag is not
  // lost.
  __atomic_and_fetch(&vpb->Flags, static_cast<USHORT>(~VPB_MOUNTED), __ATOMIC_SEQ_CST);
  // The descriptor is read from the volume, so it is closed before the volume is deleted; the
  // extension is destroyed before the device that holds it.
  close(volume->root_fd);
  delete volume;
  ExtensionOf(device)->~DeviceExtension();
  IoDeleteDevice(device);
  return STATUS_SUCCESS;
}

// When files still open make the dismount fail, the partition is left as it was, and the caller
// gets no result to tell.
void GvHostFsDeletePartition(DEVICE_OBJECT* partition) {
  if (!partition || !partition->DeviceExtension || ExtensionOf(partition)->kind != DeviceKind::kPartition) return;
  if (!NT_SUCCESS(GvHostFsDismount(partition))) return;
  ExtensionOf(partition)->~DeviceExtension();
  partition->Vpb = nullptr;
  IoDeleteDevice(partition);
}

void GvHostFsSetPendingCompletion(bool on) { gPending.store(on); }

// Returns 0 for anything but a volume device, which no valid cluster size can equal.
ULONG GvHostFsClusterSize(DEVICE_OBJECT* device) {
  if (!device || !device->DeviceExtension || ExtensionOf(device)->kind != DeviceKind::kVolume) return 0;
  return ExtensionOf(device)->volume->cluster;
}

// Takes the partition, not the volume, and returns 0 while nothing is mounted. The counter belongs
// to the HostVolume, so a remount starts with another one and counts from different mounts cannot
// be compared.
unsigned long long GvHostFsFolderChanges(DEVICE_OBJECT* partition) {
  if (!partition || !partition->DeviceExtension || ExtensionOf(partition)->kind != DeviceKind::kPartition) return 0;
  DEVICE_OBJECT* volume = ExtensionOf(partition)->vpb.DeviceObject;
  if (!volume || !volume->DeviceExtension || ExtensionOf(volume)->kind != DeviceKind::kVolume) return 0;
  return ExtensionOf(volume)->volume->folder_changes.load(std::memory_order_acquire);
}
