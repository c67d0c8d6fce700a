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
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);
