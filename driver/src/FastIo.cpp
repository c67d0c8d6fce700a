#include "FastIo.h"

#include <cstddef>

#include "nt/FsRtl.h"
#include "nt/Resource.h"
#include "nt/TopLevelIrp.h"

#include "Attach.h"
#include "Control.h"
#include "QuotaTable.h"

namespace {

// The table of the device below the filter device, and that device, when
// the table holds the entry at `offset` and the entry is set.
template <typename Fn>
Fn lower_routine(DEVICE_OBJECT* device, size_t offset, DEVICE_OBJECT** lower) {
  FILTER_DEVICE_EXTENSION* ext = extension_of(device);
  *lower = ext ? ext->lower : nullptr;
  if (!*lower || !(*lower)->DriverObject) return nullptr;
  FAST_IO_DISPATCH* table = (*lower)->DriverObject->FastIoDispatch;
  if (!GvFastIoHas(table, offset)) return nullptr;
  return *reinterpret_cast<Fn*>(reinterpret_cast<char*>(table) + offset);
}

#define LOWER(device, field, lower) \
  lower_routine<decltype(FAST_IO_DISPATCH::field)>(device, offsetof(FAST_IO_DISPATCH, field), lower)

BOOLEAN not_implemented(IO_STATUS_BLOCK* iosb) {
  if (iosb) {
    iosb->Status = STATUS_NOT_IMPLEMENTED;
    iosb->Information = 0;
  }
  return FALSE;
}

BOOLEAN fast_query_basic(FILE_OBJECT* file, BOOLEAN wait, FILE_BASIC_INFORMATION* info, IO_STATUS_BLOCK* iosb,
                         DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, FastIoQueryBasicInfo, &lower)) return fn(file, wait, info, iosb, lower);
  return not_implemented(iosb);
}

BOOLEAN fast_query_standard(FILE_OBJECT* file, BOOLEAN wait, FILE_STANDARD_INFORMATION* info,
                            IO_STATUS_BLOCK* iosb, DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, FastIoQueryStandardInfo, &lower)) return fn(file, wait, info, iosb, lower);
  return not_implemented(iosb);
}

BOOLEAN fast_lock(FILE_OBJECT* file, LARGE_INTEGER* offset, LARGE_INTEGER* length, void* process, ULONG key,
                  BOOLEAN fail_immediately, BOOLEAN exclusive, IO_STATUS_BLOCK* iosb, DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, FastIoLock, &lower))
    return fn(file, offset, length, process, key, fail_immediately, exclusive, iosb, lower);
  return not_implemented(iosb);
}

BOOLEAN fast_unlock_single(FILE_OBJECT* file, LARGE_INTEGER* offset, LARGE_INTEGER* length, void* process,
                           ULONG key, IO_STATUS_BLOCK* iosb, DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, FastIoUnlockSingle, &lower)) return fn(file, offset, length, process, key, iosb, lower);
  return not_implemented(iosb);
}

BOOLEAN fast_unlock_all(FILE_OBJECT* file, void* process, IO_STATUS_BLOCK* iosb, DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, FastIoUnlockAll, &lower)) return fn(file, process, iosb, lower);
  return not_implemented(iosb);
}

BOOLEAN fast_unlock_all_by_key(FILE_OBJECT* file, void* process, ULONG key, IO_STATUS_BLOCK* iosb,
                               DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, FastIoUnlockAllByKey, &lower)) return fn(file, process, key, iosb, lower);
  return not_implemented(iosb);
}

BOOLEAN fast_query_net(FILE_OBJECT* file, BOOLEAN wait, FILE_NETWORK_OPEN_INFORMATION* info, IO_STATUS_BLOCK* iosb,
                       DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, FastIoQueryNetworkOpenInfo, &lower)) return fn(file, wait, info, iosb, lower);
  return not_implemented(iosb);
}

NTSTATUS fast_acquire_mod(FILE_OBJECT* file, LARGE_INTEGER* ending_offset, ERESOURCE** to_release,
                          DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, AcquireForModWrite, &lower)) return fn(file, ending_offset, to_release, lower);
  return STATUS_NOT_IMPLEMENTED;
}

BOOLEAN fast_mdl_read(FILE_OBJECT* file, LARGE_INTEGER* offset, ULONG length, ULONG lock_key, MDL** chain,
                      IO_STATUS_BLOCK* iosb, DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, MdlRead, &lower)) return fn(file, offset, length, lock_key, chain, iosb, lower);
  return not_implemented(iosb);
}

BOOLEAN fast_prepare_mdl(FILE_OBJECT* file, LARGE_INTEGER* offset, ULONG length, ULONG lock_key, MDL** chain,
                         IO_STATUS_BLOCK* iosb, DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, PrepareMdlWrite, &lower)) return fn(file, offset, length, lock_key, chain, iosb, lower);
  return not_implemented(iosb);
}

BOOLEAN fast_read_compr(FILE_OBJECT* file, LARGE_INTEGER* offset, ULONG length, ULONG lock_key, void* buffer,
                        MDL** chain, IO_STATUS_BLOCK* iosb, COMPRESSED_DATA_INFO* info, ULONG info_length,
                        DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, FastIoReadCompressed, &lower))
    return fn(file, offset, length, lock_key, buffer, chain, iosb, info, info_length, lower);
  return not_implemented(iosb);
}

BOOLEAN fast_write_compr(FILE_OBJECT* file, LARGE_INTEGER* offset, ULONG length, ULONG lock_key, void* buffer,
                         MDL** chain, IO_STATUS_BLOCK* iosb, COMPRESSED_DATA_INFO* info, ULONG info_length,
                         DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, FastIoWriteCompressed, &lower))
    return fn(file, offset, length, lock_key, buffer, chain, iosb, info, info_length, lower);
  return not_implemented(iosb);
}

BOOLEAN fast_mdl_read_compr(FILE_OBJECT* file, MDL* chain, DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, MdlReadCompleteCompressed, &lower)) return fn(file, chain, lower);
  return FALSE;
}

BOOLEAN fast_mdl_write_compr(FILE_OBJECT* file, LARGE_INTEGER* offset, MDL* chain, DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, MdlWriteCompleteCompressed, &lower)) return fn(file, offset, chain, lower);
  return FALSE;
}

NTSTATUS fast_release_mod(FILE_OBJECT* file, ERESOURCE* resource, DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, ReleaseForModWrite, &lower)) return fn(file, resource, lower);
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS fast_acquire_cc(FILE_OBJECT* file, DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, AcquireForCcFlush, &lower)) return fn(file, lower);
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS fast_release_cc(FILE_OBJECT* file, DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, ReleaseForCcFlush, &lower)) return fn(file, lower);
  return STATUS_NOT_IMPLEMENTED;
}

// The device directly below the first device of this driver in the stack
// of the file's volume.
DEVICE_OBJECT* device_below_filter(FILE_OBJECT* file) {
  DEVICE_OBJECT* d = file->Vpb && file->Vpb->DeviceObject ? file->Vpb->DeviceObject : file->DeviceObject;
  for (; d && d->AttachedDevice; d = d->AttachedDevice) {
    if (d->AttachedDevice->DriverObject == filter_driver) return d;
  }
  return d;
}

}  // namespace

BOOLEAN fast_check_if_possible(FILE_OBJECT* file, LARGE_INTEGER* offset, ULONG length, BOOLEAN wait,
                               ULONG lock_key, BOOLEAN check_for_read, IO_STATUS_BLOCK* iosb,
                               DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, FastIoCheckIfPossible, &lower))
    return fn(file, offset, length, wait, lock_key, check_for_read, iosb, lower);
  return FALSE;
}

BOOLEAN fast_read(FILE_OBJECT* file, LARGE_INTEGER* offset, ULONG length, BOOLEAN wait, ULONG lock_key,
                  void* buffer, IO_STATUS_BLOCK* iosb, DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, FastIoRead, &lower)) return fn(file, offset, length, wait, lock_key, buffer, iosb, lower);
  return FALSE;
}

BOOLEAN fast_write(FILE_OBJECT* file, LARGE_INTEGER* offset, ULONG length, BOOLEAN wait, ULONG lock_key,
                   void* buffer, IO_STATUS_BLOCK* iosb, DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, FastIoWrite, &lower)) return fn(file, offset, length, wait, lock_key, buffer, iosb, lower);
  return FALSE;
}

void fast_detach(DEVICE_OBJECT* source, DEVICE_OBJECT* /*target*/) { detach_and_delete(source); }

// Without a routine below, an MDL transfer would be completed by the cache
// manager, which this platform does not have: no MDL transfer is ever
// started here, so there is nothing to complete.
BOOLEAN fast_mdl_read_complete(FILE_OBJECT* file, MDL* chain, DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, MdlReadComplete, &lower)) return fn(file, chain, lower);
  return TRUE;
}

BOOLEAN fast_mdl_write_complete(FILE_OBJECT* file, LARGE_INTEGER* offset, MDL* chain, DEVICE_OBJECT* device) {
  DEVICE_OBJECT* lower;
  if (auto fn = LOWER(device, MdlWriteComplete, &lower)) return fn(file, offset, chain, lower);
  return TRUE;
}

// The file system's own routine when it has one; otherwise the main
// resource of the file's common header, taken exclusive (and released).
void fast_acquire_sec(FILE_OBJECT* file) {
  DEVICE_OBJECT* below = file ? device_below_filter(file) : nullptr;
  FAST_IO_DISPATCH* table = below && below->DriverObject ? below->DriverObject->FastIoDispatch : nullptr;
  if (GvFastIoHas(table, offsetof(FAST_IO_DISPATCH, AcquireFileForNtCreateSection)) &&
      table->AcquireFileForNtCreateSection) {
    IoSetTopLevelIrp(FSRTL_FSP_TOP_LEVEL_IRP);
    table->AcquireFileForNtCreateSection(file);
    return;
  }
  auto* header = static_cast<FSRTL_COMMON_FCB_HEADER*>(file ? file->FsContext : nullptr);
  if (header && header->Resource) {
    IoSetTopLevelIrp(FSRTL_FSP_TOP_LEVEL_IRP);
    ExAcquireResourceExclusiveLite(header->Resource, TRUE);
  }
}

void fast_release_sec(FILE_OBJECT* file) {
  DEVICE_OBJECT* below = file ? device_below_filter(file) : nullptr;
  FAST_IO_DISPATCH* table = below && below->DriverObject ? below->DriverObject->FastIoDispatch : nullptr;
  if (GvFastIoHas(table, offsetof(FAST_IO_DISPATCH, ReleaseFileForNtCreateSection)) &&
      table->ReleaseFileForNtCreateSection) {
    IoSetTopLevelIrp(nullptr);
    table->ReleaseFileForNtCreateSection(file);
    return;
  }
  auto* header = static_cast<FSRTL_COMMON_FCB_HEADER*>(file ? file->FsContext : nullptr);
  if (header && header->Resource) {
    IoSetTopLevelIrp(nullptr);
    ExReleaseResourceLite(header->Resource);
  }
}

NTSTATUS setup_fastio(DRIVER_OBJECT* driver) {
  FAST_IO_DISPATCH* t = driver->FastIoDispatch;
  t->FastIoQueryBasicInfo = fast_query_basic;
  t->FastIoQueryStandardInfo = fast_query_standard;
  t->FastIoLock = fast_lock;
  t->FastIoUnlockSingle = fast_unlock_single;
  t->FastIoUnlockAll = fast_unlock_all;
  t->FastIoUnlockAllByKey = fast_unlock_all_by_key;
  t->FastIoDeviceControl = fast_dev_control;
  t->AcquireFileForNtCreateSection = fast_acquire_sec;
  t->ReleaseFileForNtCreateSection = fast_release_sec;
  t->FastIoQueryNetworkOpenInfo = fast_query_net;
  t->AcquireForModWrite = fast_acquire_mod;
  t->MdlRead = fast_mdl_read;
  t->MdlReadComplete = fast_mdl_read_complete;
  t->PrepareMdlWrite = fast_prepare_mdl;
  t->MdlWriteComplete = fast_mdl_write_complete;
  t->FastIoReadCompressed = fast_read_compr;
  t->FastIoWriteCompressed = fast_write_compr;
  t->MdlReadCompleteCompressed = fast_mdl_read_compr;
  t->MdlWriteCompleteCompressed = fast_mdl_write_compr;
  t->FastIoQueryOpen = nullptr;
  t->ReleaseForModWrite = fast_release_mod;
  t->AcquireForCcFlush = fast_acquire_cc;
  t->ReleaseForCcFlush = fast_release_cc;
  return STATUS_SUCCESS;
}
