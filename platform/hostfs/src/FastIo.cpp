// The host file system's FastIo table: the information queries are answered
// at once (through the same code as their requests); reads, writes and the
// rest return FALSE so callers send requests, which every filter sees.
#include <sys/stat.h>

#include <cstring>

#include "HostVolume.h"

namespace hostfs {

namespace {

// Each query is answered by building a real request, sending it to the volume device, waiting for
// it and turning the outcome into TRUE or FALSE. The query lambdas in MakeTable differ only in the
// information class and structure they pass to Query, while the other filled entries are stubs
// that refuse. HostFastIoTable hands out the one table built this way.
BOOLEAN Query(FILE_OBJECT* file, FILE_INFORMATION_CLASS cls, void* out, ULONG length, IO_STATUS_BLOCK* iosb,
              DEVICE_OBJECT* device) {
  if (!file || !out || !device || !device->DeviceExtension || ExtensionOf(device)->kind != DeviceKind::kVolume)
    return FALSE;
  IO_STATUS_BLOCK local{};
  // The control code 0 is never acted on: the builder is used for the output buffer and status
  // block it wires up, and the stack location is rewritten as a query below.
  IRP* irp = IoBuildDeviceIoControlRequest(0, device, nullptr, 0, out, length, FALSE, &local);
  if (!irp) return FALSE;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  // Parameters is a union, so device-control values left by the builder would otherwise show
  // through in the query's fields.
  std::memset(&next->Parameters, 0, sizeof next->Parameters);
  next->MajorFunction = IRP_MJ_QUERY_INFORMATION;
  next->FileObject = file;
  next->Parameters.QueryFile.Length = length;
  next->Parameters.QueryFile.FileInformationClass = cls;
  irp->OriginalFileObject = file;
  NTSTATUS status = GvIoCallDriverAndWait(device, irp);
  if (!NT_SUCCESS(status)) return FALSE;  // the caller asks again with a request
  // The caller's block is written only on success, so a FALSE return leaves it untouched.
  if (iosb) {
    iosb->Status = status;
    iosb->Information = local.Information;
  }
  return TRUE;
}

BOOLEAN NotPossible(FILE_OBJECT*, LARGE_INTEGER*, ULONG, BOOLEAN, ULONG, BOOLEAN, IO_STATUS_BLOCK*, DEVICE_OBJECT*) {
  return FALSE;
}

BOOLEAN NoTransfer(FILE_OBJECT*, LARGE_INTEGER*, ULONG, BOOLEAN, ULONG, void*, IO_STATUS_BLOCK*, DEVICE_OBJECT*) {
  return FALSE;
}

FAST_IO_DISPATCH MakeTable() {
  FAST_IO_DISPATCH t{};
  t.SizeOfFastIoDispatch = sizeof t;
  t.FastIoCheckIfPossible = NotPossible;
  t.FastIoRead = NoTransfer;
  t.FastIoWrite = NoTransfer;
  t.FastIoQueryBasicInfo = [](FILE_OBJECT* f, BOOLEAN, FILE_BASIC_INFORMATION* info, IO_STATUS_BLOCK* iosb,
                              DEVICE_OBJECT* d) {
    return Query(f, FileBasicInformation, info, sizeof *info, iosb, d);
  };
  t.FastIoQueryStandardInfo = [](FILE_OBJECT* f, BOOLEAN, FILE_STANDARD_INFORMATION* info, IO_STATUS_BLOCK* iosb,
                                 DEVICE_OBJECT* d) {
    return Query(f, FileStandardInformation, info, sizeof *info, iosb, d);
  };
  t.FastIoQueryNetworkOpenInfo = [](FILE_OBJECT* f, BOOLEAN, FILE_NETWORK_OPEN_INFORMATION* info,
                                    IO_STATUS_BLOCK* iosb, DEVICE_OBJECT* d) {
    return Query(f, FileNetworkOpenInformation, info, sizeof *info, iosb, d);
  };
  return t;
}

}  // namespace

FAST_IO_DISPATCH* HostFastIoTable() {
  // Built once, on first use; callers share the pointer and never free it.
  static FAST_IO_DISPATCH table = MakeTable();
  return &table;
}

}  // namespace hostfs
