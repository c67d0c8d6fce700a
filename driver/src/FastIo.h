// The filter's FastIo routines: each passes the call to the same routine of
// the device below, or answers as the file system would without it. None
// checks or charges quotas; growth that arrives this way is charged at the
// file's next intercepted request.
//
// Thread safety: as safe as the routines below; only the MDL completions
// without a routine below take global_mutex.
#pragma once

#include "nt/Io.h"

BOOLEAN fast_check_if_possible(FILE_OBJECT* file, LARGE_INTEGER* offset, ULONG length, BOOLEAN wait,
                               ULONG lock_key, BOOLEAN check_for_read, IO_STATUS_BLOCK* iosb,
                               DEVICE_OBJECT* device);
BOOLEAN fast_read(FILE_OBJECT* file, LARGE_INTEGER* offset, ULONG length, BOOLEAN wait, ULONG lock_key,
                  void* buffer, IO_STATUS_BLOCK* iosb, DEVICE_OBJECT* device);
BOOLEAN fast_write(FILE_OBJECT* file, LARGE_INTEGER* offset, ULONG length, BOOLEAN wait, ULONG lock_key,
                   void* buffer, IO_STATUS_BLOCK* iosb, DEVICE_OBJECT* device);
void fast_detach(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
BOOLEAN fast_mdl_read_complete(FILE_OBJECT* file, MDL* chain, DEVICE_OBJECT* device);
BOOLEAN fast_mdl_write_complete(FILE_OBJECT* file, LARGE_INTEGER* offset, MDL* chain, DEVICE_OBJECT* device);
void fast_acquire_sec(FILE_OBJECT* file);
void fast_release_sec(FILE_OBJECT* file);

// Fills every other entry point of the driver's table (FastIoQueryOpen
// stays empty). Always STATUS_SUCCESS.
NTSTATUS setup_fastio(DRIVER_OBJECT* driver);
