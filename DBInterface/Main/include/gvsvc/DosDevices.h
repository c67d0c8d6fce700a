// Translation between NT device names ("\Device\Harddisk0\Partition1") and
// DOS device names ("C:", "\\.\ZuZiDerurado"), over the machine's DOS device
// table (QueryDosDeviceA). Every output is bounded by the size the caller
// gives. Safe across threads: no shared buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gvsvc {

// Size of a device name or path field of the translation calls, terminator
// included.
inline constexpr size_t kDeviceNameSize = 260;

// Sets out (out_size bytes) to the DOS name whose first target equals
// nt_device, ignoring case: "X:" for a drive, "\\.\" and the name for any
// other DOS device; an empty text when none matches or the table cannot be
// read.
void NtDeviceToDosName(const char* nt_device, char* out, size_t out_size);

// Copies the first target of dos_name into out (out_size bytes). Returns its
// length with the terminator, or 0 when the name is unknown or the target
// does not fit (out unchanged).
int32_t DosDeviceToNtName(const char* dos_name, char* out, size_t out_size);

// Splits a DOS file name "X:\path" into the NT device of "X:" and the path
// after the first ":". name is read from a field of name_size bytes and need
// not be terminated there; at most 259 of its characters are used. Without
// a ":" both outputs become empty; so does the device when the DOS name is
// unknown. Each output is cut to its own size.
void ParseDosDeviceFile(char* out_device, size_t device_size, char* out_path, size_t path_size, const char* name,
                        size_t name_size = kDeviceNameSize);

}  // namespace gvsvc
