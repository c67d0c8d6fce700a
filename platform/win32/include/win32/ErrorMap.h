// The one translation of kernel statuses and host errno values into Win32
// codes. Pure functions; safe across threads.
#pragma once

#include "nt/Status.h"
#include "win32/Types.h"

// The Win32 code of a kernel status. STATUS_SUCCESS gives ERROR_SUCCESS; a
// status without a translation gives ERROR_MR_MID_NOT_FOUND, as the platform
// does.
ULONG RtlNtStatusToDosError(NTSTATUS status);

// The Win32 code of a host errno value, as the platform's own file, socket
// and process calls report it. 0 gives ERROR_SUCCESS; a value without a
// translation gives ERROR_GEN_FAILURE.
DWORD GvWin32FromErrno(int err);
