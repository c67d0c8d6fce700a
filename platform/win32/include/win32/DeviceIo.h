// Device control from the user side. A handle from CreateFileA on
// "\\.\NAME" (a device of the kernel, such as the filter's control device)
// or on "X:\path" (a file or folder of a mounted volume) is carried to the
// kernel process (gvmachine) over its device socket (run/kernel.sock under
// the machine root); each request runs there under the caller's token,
// built from the socket peer's credentials. When the calling thread
// impersonates a client (ImpersonateNamedPipeClient) the request names that
// client, and the kernel runs it under the client's token only when the
// peer holds the impersonate right (root or the services); otherwise it is
// refused with ERROR_ACCESS_DENIED.
#pragma once

#include "win32/Types.h"

// The overlapped form is not served: lpOverlapped must be null.
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// Sends control code dwIoControlCode with nInBufferSize bytes of
// lpInBuffer to what hDevice names and receives up to nOutBufferSize bytes
// into lpOutBuffer. TRUE with the bytes returned in *lpBytesReturned, or
// FALSE with the last error: the kernel's NTSTATUS mapped to its Win32 code
// (ERROR_INVALID_FUNCTION for a code the device does not know,
// ERROR_INSUFFICIENT_BUFFER / ERROR_MORE_DATA for a short output buffer,
// ERROR_ACCESS_DENIED ...), ERROR_INVALID_HANDLE for a handle that is not a
// device or volume handle, ERROR_INVALID_PARAMETER for a non-null
// lpOverlapped or a null buffer with a non-zero size, ERROR_NOT_READY when
// the kernel process is not running. lpBytesReturned may be null only
// when nothing is asked back.
// Opens name ("\\.\NAME", or a volume path "X:\path" of a file or folder)
// in the kernel for device control only: the kernel opens it under the
// caller's token (or the client the thread impersonates), without access to
// its data and with the share mode given, and one connection of the device
// socket holds the open, which DeviceIoControl on the handle then uses.
// Nothing is opened through the mount. Returns a handle the caller closes,
// or INVALID_HANDLE_VALUE with the open's error (ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED ...; ERROR_FILE_NOT_FOUND when the
// machine does not run).
HANDLE GvOpenForDeviceControl(const char* name, DWORD share);

// One device control on name, opened in the kernel as GvOpenForDeviceControl
// opens it (under the caller's token or the client's it impersonates, with
// the share mode given) and closed again, all in one request on the
// connection of `connection`, a handle from GvOpenForDeviceControl that
// stays as it was. The open is checked on every call as a new handle's
// would be. Returns as DeviceIoControl; the open's errors as
// GvOpenForDeviceControl's, ERROR_NOT_READY when the connection is lost.
BOOL GvDeviceIoControlNamed(HANDLE connection, const char* name, DWORD share, DWORD dwIoControlCode,
                            LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned);

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);
