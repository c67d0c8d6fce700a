// The kernel's file calls (ZwCreateFile, ZwReadFile, ZwWriteFile, ...), used
// by drivers for files of their own and for the event pipe. A name is an
// object name:
//   "\SystemRoot\..."           a host file below <machine root>/SystemRoot;
//                               every component is opened with O_NOFOLLOW
//                               below that folder, so links never lead out;
//                               when the namespace holds a symbolic link
//                               "\SystemRoot" (a folder of a volume, as
//                               "\Device\Harddisk0\Partition1\WINNT"), the
//                               file is opened on that volume instead;
//   "\Device\NamedPipe\<name>"  the client end of a local message pipe
//                               (nt/Pipe.h);
//   "\Device\<X>\..."           a file on device X: an IRP_MJ_CREATE is sent
//                               to the top of X's stack, so filters see it.
// Handles are kernel handles (nt/Object.h); ZwClose closes them.
//
// Files opened on a device take every later call as a request to the top
// of that device's stack (read, write, query and set information, flush,
// directory listing, security); a create may name a folder opened on a
// device as its root directory and a name relative to it.
//
// Share access is recorded, not enforced, on host files: only the driver's
// own worker opens them. Calls are synchronous. Safe across threads; one
// handle is used by one thread at a time.
#pragma once

#include "nt/FileAccess.h"
#include "nt/FileInfo.h"
#include "nt/Io.h"
#include "nt/Object.h"
#include "nt/Status.h"
#include "nt/Types.h"
#include "nt/UnicodeString.h"

// The name (and root) of an object to open.
struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;  // null, or a folder opened on a device (names are then relative)
  UNICODE_STRING* ObjectName;
  ULONG Attributes;  // OBJ_CASE_INSENSITIVE, OBJ_KERNEL_HANDLE
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};

inline void InitializeObjectAttributes(OBJECT_ATTRIBUTES* attributes, UNICODE_STRING* name,
                                       ULONG flags, HANDLE root, PVOID security_descriptor) {
  attributes->Length = sizeof(OBJECT_ATTRIBUTES);
  attributes->RootDirectory = root;
  attributes->ObjectName = name;
  attributes->Attributes = flags;
  attributes->SecurityDescriptor = security_descriptor;
  attributes->SecurityQualityOfService = nullptr;
}

// Create dispositions.
constexpr ULONG FILE_SUPERSEDE = 0;     // replace or create
constexpr ULONG FILE_OPEN = 1;          // must exist
constexpr ULONG FILE_CREATE = 2;        // must not exist
constexpr ULONG FILE_OPEN_IF = 3;       // open or create
constexpr ULONG FILE_OVERWRITE = 4;     // must exist; emptied
constexpr ULONG FILE_OVERWRITE_IF = 5;  // emptied or created

// Create options.
constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
constexpr ULONG FILE_WRITE_THROUGH = 0x00000002;
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
constexpr ULONG FILE_DELETE_ON_CLOSE = 0x00001000;

// Opens or creates the named object. *handle receives a kernel handle owned
// by the caller (ZwClose); iosb->Information the create outcome
// (FILE_OPENED, FILE_CREATED, FILE_OVERWRITTEN, FILE_SUPERSEDED).
// Errors: STATUS_OBJECT_NAME_NOT_FOUND (last component missing),
// STATUS_OBJECT_PATH_NOT_FOUND (a folder on the way missing, or an unknown
// device), STATUS_OBJECT_NAME_COLLISION (FILE_CREATE of an existing name),
// STATUS_OBJECT_NAME_INVALID (empty, ".", ".." or "/" components),
// STATUS_ACCESS_DENIED (a link on the way, or the host refuses), and the
// pipe's own refusals (nt/Pipe.h). *handle is untouched on error.
NTSTATUS ZwCreateFile(PHANDLE handle, ACCESS_MASK desired_access, OBJECT_ATTRIBUTES* attributes,
                      IO_STATUS_BLOCK* iosb, PLARGE_INTEGER allocation_size, ULONG file_attributes,
                      ULONG share_access, ULONG create_disposition, ULONG create_options,
                      PVOID ea_buffer, ULONG ea_length);

// Reads up to `length` bytes at *byte_offset (null: the handle's position).
// iosb->Information = bytes read. STATUS_END_OF_FILE when the offset is at or
// past the end. event, apc_routine, apc_context and key are ignored.
NTSTATUS ZwReadFile(HANDLE handle, PVOID event, PVOID apc_routine, PVOID apc_context,
                    IO_STATUS_BLOCK* iosb, PVOID buffer, ULONG length, PLARGE_INTEGER byte_offset,
                    ULONG* key);

// Writes `length` bytes at *byte_offset (null: the handle's position); on a
// pipe, sends them as one message (nt/Pipe.h). iosb->Information = bytes
// written.
NTSTATUS ZwWriteFile(HANDLE handle, PVOID event, PVOID apc_routine, PVOID apc_context,
                     IO_STATUS_BLOCK* iosb, const void* buffer, ULONG length,
                     PLARGE_INTEGER byte_offset, ULONG* key);

// FileStandardInformation, FileBasicInformation (host files),
// FilePipeLocalInformation (pipes). STATUS_INFO_LENGTH_MISMATCH for a short
// buffer, STATUS_INVALID_INFO_CLASS for another class.
NTSTATUS ZwQueryInformationFile(HANDLE handle, IO_STATUS_BLOCK* iosb, PVOID information, ULONG length,
                                FILE_INFORMATION_CLASS information_class);

// FileEndOfFileInformation (sets the size), FileDispositionInformation (the
// file is deleted when its handle is closed). Errors as above.
NTSTATUS ZwSetInformationFile(HANDLE handle, IO_STATUS_BLOCK* iosb, PVOID information, ULONG length,
                              FILE_INFORMATION_CLASS information_class);

// Makes everything written through the handle durable (fsync).
NTSTATUS ZwFlushBuffersFile(HANDLE handle, IO_STATUS_BLOCK* iosb);

// Lists a folder opened on a device (FileDirectoryInformation): as many
// entries as fit `length`, one when return_single_entry is set, matching
// file_name ("*", "?"; null for all), from the start when restart_scan is
// set. iosb->Information = bytes written. STATUS_NO_MORE_FILES at the end,
// STATUS_NO_SUCH_FILE when nothing matches; STATUS_NOT_SUPPORTED for a host
// file. event, apc_routine and apc_context are ignored (calls are
// synchronous).
NTSTATUS ZwQueryDirectoryFile(HANDLE handle, PVOID event, PVOID apc_routine, PVOID apc_context,
                              IO_STATUS_BLOCK* iosb, PVOID information, ULONG length,
                              FILE_INFORMATION_CLASS information_class, BOOLEAN return_single_entry,
                              UNICODE_STRING* file_name, BOOLEAN restart_scan);

// Reads the parts `security_information` names of a file opened on a device
// as a self-relative descriptor (nt/Security.h). STATUS_BUFFER_TOO_SMALL
// with *length_needed set when it does not fit.
NTSTATUS ZwQuerySecurityObject(HANDLE handle, ULONG security_information, PVOID descriptor, ULONG length,
                               ULONG* length_needed);

// Sets the parts `security_information` names (owner, group) of a file
// opened on a device from `descriptor`; the file system's refusals come back.
NTSTATUS ZwSetSecurityObject(HANDLE handle, ULONG security_information, PVOID descriptor);

// Sends device-control request `code` on a file opened on a device (the
// control device, a volume or a file of it) to the top of its stack:
// `input_length` bytes of `input` go in, up to `output_length` bytes come
// back in `output`; iosb->Information = bytes returned (or, on an error, what
// the driver put there). STATUS_NOT_SUPPORTED for a host file. event,
// apc_routine and apc_context are ignored (calls are synchronous).
NTSTATUS ZwDeviceIoControlFile(HANDLE handle, PVOID event, PVOID apc_routine, PVOID apc_context,
                               IO_STATUS_BLOCK* iosb, ULONG code, PVOID input, ULONG input_length,
                               PVOID output, ULONG output_length);

// The one map from a host errno to an NTSTATUS.
NTSTATUS GvNtStatusFromErrno(int error);
