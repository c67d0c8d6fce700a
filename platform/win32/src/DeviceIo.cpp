// Device control over the kernel's device socket.
#include "win32/DeviceIo.h"

#include "win32/Error.h"

BOOL DeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD lpBytesReturned, LPOVERLAPPED) {
  if (lpBytesReturned != nullptr) *lpBytesReturned = 0;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}
