// The I/O manager: driver objects, device objects with their attachment
// stacks, file objects, I/O request packets (IRPs) with one stack location
// per device, completion routines, the FastIo table, and the object namespace
// that names devices ("\Device\X") and symbolic links ("\DosDevices\X",
// also reached as "\??\X").
//
// On Linux the I/O manager lives in the machine's kernel process: drivers
// are loaded into it and requests reach them through IoCallDriver exactly as
// the system's code expects. IRPs complete bottom-up in IoCompleteRequest.
//
// Thread safety: the namespace and device attachment are safe across
// threads. An IRP belongs to whichever driver holds it; a device object's
// fields are set up by its driver before it is used by others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nt/FileInfo.h"
#include "nt/Object.h"
#include "nt/Status.h"
#include "nt/Types.h"
#include "nt/UnicodeString.h"

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct FILE_OBJECT;
struct IRP;
struct FAST_IO_DISPATCH;

// Object type codes (the Type field of each object).
constexpr CSHORT IO_TYPE_DRIVER = 4;
constexpr CSHORT IO_TYPE_DEVICE = 3;
constexpr CSHORT IO_TYPE_FILE = 5;
constexpr CSHORT IO_TYPE_IRP = 6;
constexpr CSHORT IO_TYPE_VPB = 10;

// Major functions: index of DRIVER_OBJECT::MajorFunction.
constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CREATE_NAMED_PIPE = 0x01;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_QUERY_INFORMATION = 0x05;
constexpr UCHAR IRP_MJ_SET_INFORMATION = 0x06;
constexpr UCHAR IRP_MJ_QUERY_EA = 0x07;
constexpr UCHAR IRP_MJ_SET_EA = 0x08;
constexpr UCHAR IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr UCHAR IRP_MJ_QUERY_VOLUME_INFORMATION = 0x0a;
constexpr UCHAR IRP_MJ_SET_VOLUME_INFORMATION = 0x0b;
constexpr UCHAR IRP_MJ_DIRECTORY_CONTROL = 0x0c;
constexpr UCHAR IRP_MJ_FILE_SYSTEM_CONTROL = 0x0d;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0e;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0f;
constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
constexpr UCHAR IRP_MJ_LOCK_CONTROL = 0x11;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_CREATE_MAILSLOT = 0x13;
constexpr UCHAR IRP_MJ_QUERY_SECURITY = 0x14;
constexpr UCHAR IRP_MJ_SET_SECURITY = 0x15;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1b;  // 28 entries, 0..0x1b

// Minor functions of IRP_MJ_FILE_SYSTEM_CONTROL.
constexpr UCHAR IRP_MN_USER_FS_REQUEST = 0x00;
constexpr UCHAR IRP_MN_MOUNT_VOLUME = 0x01;
constexpr UCHAR IRP_MN_VERIFY_VOLUME = 0x02;

// Minor functions of IRP_MJ_DIRECTORY_CONTROL and their stack flags.
constexpr UCHAR IRP_MN_QUERY_DIRECTORY = 0x01;
constexpr UCHAR SL_RESTART_SCAN = 0x01;
constexpr UCHAR SL_RETURN_SINGLE_ENTRY = 0x02;

// Device types.
constexpr ULONG FILE_DEVICE_DISK = 0x00000007;
constexpr ULONG FILE_DEVICE_DISK_FILE_SYSTEM = 0x00000008;
constexpr ULONG FILE_DEVICE_FILE_SYSTEM = 0x00000009;
constexpr ULONG FILE_DEVICE_NAMED_PIPE = 0x00000011;

// Device characteristics and flags.
constexpr ULONG FILE_REMOVABLE_MEDIA = 0x00000001;
constexpr ULONG DO_BUFFERED_IO = 0x00000004;
constexpr ULONG DO_DIRECT_IO = 0x00000010;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;

// Device-control codes.
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_NEITHER = 3;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG CTL_CODE(ULONG device_type, ULONG function, ULONG method, ULONG access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}
constexpr ULONG IoControlMethod(ULONG code) { return code & 3; }

// Stack location control bits.
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

// Returned by a completion routine that keeps the IRP: completion stops.
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = static_cast<NTSTATUS>(0xC0000016u);

// Result of an I/O request: its status and a request-specific count
// (bytes transferred, or the create outcome).
struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
};

// Create outcomes (IO_STATUS_BLOCK::Information of a create).
constexpr ULONG_PTR FILE_SUPERSEDED = 0;
constexpr ULONG_PTR FILE_OPENED = 1;
constexpr ULONG_PTR FILE_CREATED = 2;
constexpr ULONG_PTR FILE_OVERWRITTEN = 3;

using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, void* context);
using PDRIVER_UNLOAD = void (*)(DRIVER_OBJECT* driver);
using PDRIVER_REINITIALIZE = void (*)(DRIVER_OBJECT* driver, void* context, ULONG count);

// Volume parameter block: ties a mounted volume's device (created by its
// file system) to the real (partition) device it is mounted on.
struct VPB {
  CSHORT Type;
  CSHORT Size;
  USHORT Flags;
  DEVICE_OBJECT* DeviceObject;  // the file system's volume device
  DEVICE_OBJECT* RealDevice;    // the partition device
};

struct DEVICE_OBJECT {
  CSHORT Type;  // IO_TYPE_DEVICE
  USHORT Size;   // sizeof(DEVICE_OBJECT) + extension size
  DRIVER_OBJECT* DriverObject;
  DEVICE_OBJECT* NextDevice;      // next device of the same driver
  DEVICE_OBJECT* AttachedDevice;  // device attached directly above, or null
  ULONG Flags;                    // DO_*
  ULONG Characteristics;          // FILE_REMOVABLE_MEDIA, ...
  VPB* Vpb;
  void* DeviceExtension;  // zero-filled block of the size given at creation
  ULONG DeviceType;       // FILE_DEVICE_*
  CCHAR StackSize;       // stack locations an IRP to this device needs
  DEVICE_OBJECT* AttachedTo;  // device directly below (platform bookkeeping)
};

// A driver's entry points. MajorFunction defaults to a routine that fails
// with STATUS_INVALID_DEVICE_REQUEST.
struct DRIVER_OBJECT {
  CSHORT Type;  // IO_TYPE_DRIVER
  CSHORT Size;
  DEVICE_OBJECT* DeviceObject;  // first device of the driver's list
  ULONG Flags;
  FAST_IO_DISPATCH* FastIoDispatch;
  UNICODE_STRING DriverName;
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

// An open file, directory, volume or device. FileName is the name as opened,
// relative to RelatedFileObject when that is set and the name does not begin
// with "\".
struct FILE_OBJECT {
  CSHORT Type;  // IO_TYPE_FILE
  CSHORT Size;
  DEVICE_OBJECT* DeviceObject;  // device the file was opened on
  VPB* Vpb;
  void* FsContext;   // the file system's per-file context (common header)
  void* FsContext2;  // the file system's per-open context
  BOOLEAN DeletePending;
  BOOLEAN ReadAccess;
  BOOLEAN WriteAccess;
  BOOLEAN DeleteAccess;
  ULONG Flags;
  UNICODE_STRING FileName;
  FILE_OBJECT* RelatedFileObject;
  LARGE_INTEGER CurrentByteOffset;
};

struct IO_SECURITY_CONTEXT {
  void* SecurityQos;
  void* AccessState;
  ULONG DesiredAccess;
  ULONG FullCreateOptions;
};

// One device's view of a request.
struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;  // SL_*
  union {
    struct {
      IO_SECURITY_CONTEXT* SecurityContext;
      ULONG Options;  // create disposition << 24 | create options
      USHORT FileAttributes;
      USHORT ShareAccess;
      ULONG EaLength;
    } Create;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS FileInformationClass;
    } QueryFile;
    struct {
      ULONG Length;
      FS_INFORMATION_CLASS FsInformationClass;
    } QueryVolume;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS FileInformationClass;
      FILE_OBJECT* FileObject;
      BOOLEAN ReplaceIfExists;
      BOOLEAN AdvanceOnly;
    } SetFile;
    struct {
      ULONG Length;
      UNICODE_STRING* FileName;  // pattern ("*", "?"), or null for all
      FILE_INFORMATION_CLASS FileInformationClass;
      ULONG FileIndex;
    } QueryDirectory;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG FsControlCode;
      void* Type3InputBuffer;
    } FileSystemControl;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      void* Type3InputBuffer;
    } DeviceIoControl;
    struct {
      ULONG SecurityInformation;
      void* SecurityDescriptor;
    } SetSecurity;
    struct {
      ULONG SecurityInformation;
      ULONG Length;
    } QuerySecurity;
    struct {
      VPB* Vpb;
      DEVICE_OBJECT* DeviceObject;
    } MountVolume;
    struct {
      void* Argument1;
      void* Argument2;
      void* Argument3;
      void* Argument4;
    } Others;
  } Parameters;
  DEVICE_OBJECT* DeviceObject;
  FILE_OBJECT* FileObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  void* Context;
};

struct GvIrpWaiter;  // platform-private completion signal of a built IRP

// An I/O request packet. Stack locations: index 0 is the lowest device's,
// StackCount - 1 the top device's; a request starts above the top and
// IoCallDriver moves it one location down.
struct IRP {
  CSHORT Type;  // IO_TYPE_IRP
  USHORT Size;
  ULONG Flags;
  union {
    IRP* MasterIrp;
    void* SystemBuffer;  // METHOD_BUFFERED: input in, output out
  } AssociatedIrp;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CCHAR StackCount;
  CCHAR CurrentLocation;  // StackCount + 1 before the first IoCallDriver
  BOOLEAN Cancel;
  void* UserBuffer;
  IO_STATUS_BLOCK* UserIosb;
  IO_STACK_LOCATION* CurrentStackLocation;
  IO_STACK_LOCATION* StackLocations;  // StackCount entries
  FILE_OBJECT* OriginalFileObject;
  GvIrpWaiter* Waiter;     // set for IRPs built by IoBuildDeviceIoControlRequest
  ULONG OutputBufferLength;  // of a built device-control IRP
};

// ---- Stack locations ---------------------------------------------------

inline IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) { return irp->CurrentStackLocation; }
inline IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) { return irp->CurrentStackLocation - 1; }

// Copies the current location's parameters to the next one, leaving the
// next location's completion routine empty.
void IoCopyCurrentIrpStackLocationToNext(IRP* irp);

// Makes the device below reuse the current location: no completion routine
// of this driver runs for the request.
void IoSkipCurrentIrpStackLocation(IRP* irp);

// Sets the completion routine in the next location; it runs when the
// request completes with the chosen kinds of result.
void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, void* context,
                            BOOLEAN on_success, BOOLEAN on_error, BOOLEAN on_cancel);

// Marks the current location pending (the dispatch routine returns
// STATUS_PENDING and completes the request later).
void IoMarkIrpPending(IRP* irp);

// ---- Sending and completing --------------------------------------------

// Hands the request to `device`: moves to the next stack location, records
// the device in it and calls the device's driver's MajorFunction entry.
// Returns what the driver returns; STATUS_INVALID_PARAMETER when the IRP has
// no stack location left (the request is then completed with that status).
NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp);
inline NTSTATUS IofCallDriver(DEVICE_OBJECT* device, IRP* irp) { return IoCallDriver(device, irp); }

// Completes the request: runs the completion routines from the current
// location upwards (a routine returning STATUS_MORE_PROCESSING_REQUIRED stops
// the walk and keeps the IRP); when the walk reaches the top, the status is
// copied to the caller's IO_STATUS_BLOCK and a waiting sender is woken.
void IoCompleteRequest(IRP* irp, int8_t priority_boost);
inline void IofCompleteRequest(IRP* irp, int8_t priority_boost) { IoCompleteRequest(irp, priority_boost); }
constexpr int8_t IO_NO_INCREMENT = 0;

// Allocates a zeroed IRP with `stack_size` locations. Null when memory runs
// out. The caller owns it and frees it with IoFreeIrp.
IRP* IoAllocateIrp(int8_t stack_size, BOOLEAN charge_quota);
void IoFreeIrp(IRP* irp);

// Builds a buffered device-control request for `device` (its top of stack is
// not looked up: pass the device that should see it first). The input is
// copied into the IRP's system buffer. Send it with GvIoCallDriverAndWait,
// which copies the output back and frees the IRP. Null when memory runs out.
IRP* IoBuildDeviceIoControlRequest(ULONG code, DEVICE_OBJECT* device, const void* input,
                                   ULONG input_length, void* output, ULONG output_length,
                                   BOOLEAN internal, IO_STATUS_BLOCK* iosb);

// Sends an IRP built by IoBuildDeviceIoControlRequest, waits until it is
// completed (also when a driver pends it and completes it on another thread),
// on success or a warning copies min(Information, output length) bytes to
// the caller's output buffer and puts that count in the caller's
// IO_STATUS_BLOCK; on an error, or without an output buffer, the status
// block gets the request's own Information (bytes written, the create
// outcome, the size an error says is needed). Frees the IRP. Returns the
// final status.
NTSTATUS GvIoCallDriverAndWait(DEVICE_OBJECT* device, IRP* irp);

// Builds, sends and waits for one device-control request on `file` (its
// device is used; with `device` given, that device instead). The status block
// receives the status and the output length. Returns the status.
NTSTATUS GvIoDeviceControl(DEVICE_OBJECT* device, FILE_OBJECT* file, ULONG code,
                           const void* input, ULONG input_length, void* output,
                           ULONG output_length, IO_STATUS_BLOCK* iosb);

// ---- Drivers and devices ------------------------------------------------

// Device and file objects are kernel objects (nt/Object.h) of these types:
// ObReferenceObject keeps one alive past IoDeleteDevice / its last handle.
extern POBJECT_TYPE IoDeviceObjectType;
extern POBJECT_TYPE IoFileObjectType;

// Creates a driver object named `name` ("\Driver\GvFilter"). All major
// functions start as a routine that fails with STATUS_INVALID_DEVICE_REQUEST.
// Null when memory runs out. Free it with GvIoDeleteDriverObject once its
// devices are deleted.
DRIVER_OBJECT* GvIoCreateDriverObject(const char16_t* name);
void GvIoDeleteDriverObject(DRIVER_OBJECT* driver);

// Creates a device of `driver` with a zero-filled extension, named in the
// namespace when `name` is given. STATUS_OBJECT_NAME_COLLISION when the name
// is taken; STATUS_INSUFFICIENT_RESOURCES when memory runs out. The device
// belongs to the driver until IoDeleteDevice.
NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extension_size, const UNICODE_STRING* name,
                        ULONG device_type, ULONG characteristics, BOOLEAN exclusive,
                        DEVICE_OBJECT** device);

// Removes the device from its driver's list and the namespace and drops the
// creation reference; the memory goes with the last reference. The device
// must not be attached to anything any more.
void IoDeleteDevice(DEVICE_OBJECT* device);

// Creates a symbolic link `link` ("\DosDevices\X") naming `target`.
// STATUS_OBJECT_NAME_COLLISION when the link exists.
NTSTATUS IoCreateSymbolicLink(const UNICODE_STRING* link, const UNICODE_STRING* target);
NTSTATUS IoDeleteSymbolicLink(const UNICODE_STRING* link);

// Told of every symbolic link made (created true) or removed, after the
// namespace changed and outside its lock; names as given. The machine uses it
// to mirror "\DosDevices\X" links into the registry. Null: nobody is told.
using GvSymbolicLinkObserver = void (*)(std::u16string_view link, std::u16string_view target, bool created);
void GvIoSetSymbolicLinkObserver(GvSymbolicLinkObserver observer);

// The target of the symbolic link `link` as it was created (the link itself
// is looked up without regard to case), as ZwQuerySymbolicLinkObject gives
// it; false when there is no such link.
bool GvIoQuerySymbolicLink(const UNICODE_STRING* link, std::u16string* target);

// The device named `name` (case-insensitive; symbolic links followed, "\??\"
// and "\DosDevices\" are one folder), or null. The device is not referenced.
DEVICE_OBJECT* GvIoLookupDevice(const UNICODE_STRING* name);

// Attaches `source` on top of the stack whose bottom part holds `target`;
// returns the device it was attached to (the former top), or null when
// `target` is being deleted. Sets source's StackSize to the lower one's + 1.
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
// STATUS_SUCCESS or STATUS_NO_SUCH_DEVICE.
NTSTATUS IoAttachDeviceByPointer(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
// Detaches whatever is attached directly above `target`.
void IoDetachDevice(DEVICE_OBJECT* target);
// The top of the stack that holds `device`.
DEVICE_OBJECT* IoGetAttachedDevice(DEVICE_OBJECT* device);

// The name of an object: a UNICODE_STRING whose buffer follows it in the
// same block.
struct OBJECT_NAME_INFORMATION {
  UNICODE_STRING Name;
};

// Writes the namespace name of a device ("\Ntfs", "\Device\X"; empty for an
// unnamed device) into `info`: the string's buffer follows the record and is
// terminated. *returned (when given) receives the bytes needed.
// STATUS_INFO_LENGTH_MISMATCH when `length` cannot hold them (nothing
// written); STATUS_OBJECT_TYPE_MISMATCH for an object that is not a device.
NTSTATUS ObQueryNameString(void* object, OBJECT_NAME_INFORMATION* info, ULONG length, ULONG* returned);


// ---- File objects --------------------------------------------------------

// A new file object on `device` with a copy of `name` (may be null: empty
// name) relative to `related` (may be null). Null when memory runs out. The
// caller owns one reference (GvIoFreeFileObject or ObDereferenceObject
// drops it); the related file object is not referenced.
FILE_OBJECT* GvIoCreateFileObject(DEVICE_OBJECT* device, const char16_t* name, FILE_OBJECT* related);
void GvIoFreeFileObject(FILE_OBJECT* file);

// ---- Driver reinitialisation -------------------------------------------------

// Registers `routine` to run once after all drivers have started. A routine
// that registers itself again runs again in a later round.
void IoRegisterDriverReinitialization(DRIVER_OBJECT* driver, PDRIVER_REINITIALIZE routine, void* context);

// Runs the registered routines round by round: each round runs what was
// registered before it began (count = how many times that routine has been
// called, from 1); between rounds it waits `delay_ms`, so a routine that
// keeps asking again never spins. Stops when nothing is registered or after
// `max_rounds` rounds. Returns how many routines are still registered.
size_t GvIoRunDriverReinitialization(DRIVER_OBJECT* driver, unsigned delay_ms, unsigned max_rounds);

// ---- FastIo ---------------------------------------------------------------

struct MDL;
struct ERESOURCE;
struct COMPRESSED_DATA_INFO;

// The FastIo table: calls that bypass IRPs. Entries may be null. A caller
// reads an entry only when SizeOfFastIoDispatch covers it.
struct FAST_IO_DISPATCH {
  ULONG SizeOfFastIoDispatch;
  BOOLEAN (*FastIoCheckIfPossible)(FILE_OBJECT*, LARGE_INTEGER* offset, ULONG length, BOOLEAN wait,
                                   ULONG lock_key, BOOLEAN check_for_read, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  BOOLEAN (*FastIoRead)(FILE_OBJECT*, LARGE_INTEGER* offset, ULONG length, BOOLEAN wait, ULONG lock_key,
                        void* buffer, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  BOOLEAN (*FastIoWrite)(FILE_OBJECT*, LARGE_INTEGER* offset, ULONG length, BOOLEAN wait, ULONG lock_key,
                         void* buffer, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  BOOLEAN (*FastIoQueryBasicInfo)(FILE_OBJECT*, BOOLEAN wait, FILE_BASIC_INFORMATION*, IO_STATUS_BLOCK*,
                                  DEVICE_OBJECT*);
  BOOLEAN (*FastIoQueryStandardInfo)(FILE_OBJECT*, BOOLEAN wait, FILE_STANDARD_INFORMATION*,
                                     IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  BOOLEAN (*FastIoLock)(FILE_OBJECT*, LARGE_INTEGER* offset, LARGE_INTEGER* length, void* process,
                        ULONG key, BOOLEAN fail_immediately, BOOLEAN exclusive, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  BOOLEAN (*FastIoUnlockSingle)(FILE_OBJECT*, LARGE_INTEGER* offset, LARGE_INTEGER* length,
                                void* process, ULONG key, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  BOOLEAN (*FastIoUnlockAll)(FILE_OBJECT*, void* process, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  BOOLEAN (*FastIoUnlockAllByKey)(FILE_OBJECT*, void* process, ULONG key, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  BOOLEAN (*FastIoDeviceControl)(FILE_OBJECT*, BOOLEAN wait, void* input, ULONG input_length, void* output,
                                 ULONG output_length, ULONG code, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  void (*AcquireFileForNtCreateSection)(FILE_OBJECT*);
  void (*ReleaseFileForNtCreateSection)(FILE_OBJECT*);
  void (*FastIoDetachDevice)(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
  BOOLEAN (*FastIoQueryNetworkOpenInfo)(FILE_OBJECT*, BOOLEAN wait, FILE_NETWORK_OPEN_INFORMATION*,
                                        IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  NTSTATUS (*AcquireForModWrite)(FILE_OBJECT*, LARGE_INTEGER* ending_offset, ERESOURCE** to_release,
                                 DEVICE_OBJECT*);
  BOOLEAN (*MdlRead)(FILE_OBJECT*, LARGE_INTEGER* offset, ULONG length, ULONG lock_key, MDL** chain,
                     IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  BOOLEAN (*MdlReadComplete)(FILE_OBJECT*, MDL* chain, DEVICE_OBJECT*);
  BOOLEAN (*PrepareMdlWrite)(FILE_OBJECT*, LARGE_INTEGER* offset, ULONG length, ULONG lock_key, MDL** chain,
                             IO_STATUS_BLOCK*, DEVICE_OBJECT*);
  BOOLEAN (*MdlWriteComplete)(FILE_OBJECT*, LARGE_INTEGER* offset, MDL* chain, DEVICE_OBJECT*);
  BOOLEAN (*FastIoReadCompressed)(FILE_OBJECT*, LARGE_INTEGER* offset, ULONG length, ULONG lock_key,
                                  void* buffer, MDL** chain, IO_STATUS_BLOCK*, COMPRESSED_DATA_INFO*,
                                  ULONG info_length, DEVICE_OBJECT*);
  BOOLEAN (*FastIoWriteCompressed)(FILE_OBJECT*, LARGE_INTEGER* offset, ULONG length, ULONG lock_key,
                                   void* buffer, MDL** chain, IO_STATUS_BLOCK*, COMPRESSED_DATA_INFO*,
                                   ULONG info_length, DEVICE_OBJECT*);
  BOOLEAN (*MdlReadCompleteCompressed)(FILE_OBJECT*, MDL* chain, DEVICE_OBJECT*);
  BOOLEAN (*MdlWriteCompleteCompressed)(FILE_OBJECT*, LARGE_INTEGER* offset, MDL* chain, DEVICE_OBJECT*);
  BOOLEAN (*FastIoQueryOpen)(IRP*, FILE_NETWORK_OPEN_INFORMATION*, DEVICE_OBJECT*);
  NTSTATUS (*ReleaseForModWrite)(FILE_OBJECT*, ERESOURCE*, DEVICE_OBJECT*);
  NTSTATUS (*AcquireForCcFlush)(FILE_OBJECT*, DEVICE_OBJECT*);
  NTSTATUS (*ReleaseForCcFlush)(FILE_OBJECT*, DEVICE_OBJECT*);
};

// True when `table` is long enough to hold the entry at byte `offset`.
inline bool GvFastIoHas(const FAST_IO_DISPATCH* table, size_t offset) {
  return table != nullptr && table->SizeOfFastIoDispatch >= offset + sizeof(void*);
}
