// Files of the user side: CreateFileA and the calls on its handles. The name
// decides what is opened:
//   "X:\path"            a file or folder of volume X: the volume table
//                        (HKLM\SYSTEM\Volumes\X: value "MountPoint", default
//                        <machine root>/volumes/X) gives the folder the path
//                        lies in; each component is opened below it with
//                        openat and O_NOFOLLOW, so a symbolic link is never
//                        followed (opening one gives ERROR_ACCESS_DENIED) and
//                        ".." never leaves the volume. "\" and "/" both part
//                        components.
//   "\\.\pipe\name", "\\COMPUTER\pipe\name"
//                        a named pipe (win32/NamedPipe.h).
//   "\\.\mailslot\name"  a mailslot (win32/Mailslot.h).
//   "\\.\device"         a device of the kernel (the filter's control device),
//                        opened in the kernel process over its device socket
//                        under the caller's token (win32/DeviceIo.h);
//                        ERROR_FILE_NOT_FOUND when the machine does not run
//                        or has no such device, as for a driver that is not
//                        loaded. Such a handle serves DeviceIoControl only.
//                        Device control on an "X:\path" handle is sent to
//                        the kernel under the same name.
//   any other UNC name   ERROR_BAD_NETPATH (shares are not served here);
//   a relative name      ERROR_INVALID_NAME (there is no current drive).
// Share modes are kept for the files this process has open: an open whose
// access or share mode conflicts with another open handle of the same file
// gives ERROR_SHARING_VIOLATION (other processes are not seen). Errors come
// back through GetLastError as Win32 codes. A handle is safe across threads;
// its file position is shared by the threads that use it.
#pragma once

#include "nt/FileAccess.h"
#include "nt/FileInfo.h"
#include "win32/Handle.h"
#include "win32/Types.h"

// GENERIC_READ, GENERIC_WRITE, FILE_READ_DATA, FILE_WRITE_DATA,
// FILE_APPEND_DATA and the FILE_SHARE_ modes are the kernel side's
// (nt/FileAccess.h); FILE_ATTRIBUTE_ values are nt/FileInfo.h's.

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

// Opens or creates what lpFileName names (see the file comment).
// dwDesiredAccess: GENERIC_READ and/or GENERIC_WRITE (or the FILE_ rights);
// 0 opens without access to the data (enough to query or send device
// control). dwCreationDisposition: CREATE_NEW (ERROR_FILE_EXISTS when it
// exists), CREATE_ALWAYS and OPEN_ALWAYS (success; the last error is then
// ERROR_ALREADY_EXISTS when it existed, else 0), OPEN_EXISTING and
// TRUNCATE_EXISTING (ERROR_FILE_NOT_FOUND when missing). A folder opens
// only with FILE_FLAG_BACKUP_SEMANTICS (else ERROR_ACCESS_DENIED); its
// handle reads and writes nothing. FILE_FLAG_OVERLAPPED and a template give
// ERROR_INVALID_PARAMETER. The security attributes of a new file are not
// applied (it gets mode 0666 less the umask). Errors: ERROR_PATH_NOT_FOUND
// (no such volume or folder), ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
// ERROR_SHARING_VIOLATION, ERROR_FILE_EXISTS, ERROR_INVALID_NAME,
// ERROR_BAD_NETPATH, and the pipe and mailslot codes of their headers.
// Returns a handle the caller closes with CloseHandle, or
// INVALID_HANDLE_VALUE.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Reads up to nNumberOfBytesToRead bytes: from a file at its position
// (0 bytes at the end of the file, still TRUE); from a pipe one message or
// what the byte stream has (see win32/NamedPipe.h). TRUE with the count in
// *lpNumberOfBytesRead, or FALSE with the last error (ERROR_INVALID_HANDLE,
// ERROR_ACCESS_DENIED for a handle opened without read access,
// ERROR_MORE_DATA with a part of a longer message, ERROR_BROKEN_PIPE ...).
// lpOverlapped must be null.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPVOID lpOverlapped);

// Writes nNumberOfBytesToWrite bytes: to a file at its position (all of
// them, or FALSE), to a pipe or mailslot as one message. TRUE with the count
// in *lpNumberOfBytesWritten, or FALSE with the last error (the count is
// then what was written). lpOverlapped must be null.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPVOID lpOverlapped);

// Moves a file's position by lDistanceToMove (with *lpDistanceToMoveHigh as
// its high half when given) from FILE_BEGIN, FILE_CURRENT or FILE_END.
// Returns the low half of the new position (the high half in
// *lpDistanceToMoveHigh), or INVALID_SET_FILE_POINTER with the last error
// ERROR_NEGATIVE_SEEK, ERROR_INVALID_PARAMETER or ERROR_INVALID_HANDLE (the
// last error is 0 when the low half really is 0xFFFFFFFF).
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);

// A file's size: the low half, the high half in *lpFileSizeHigh when given.
// INVALID_FILE_SIZE with the last error on failure (0 when the low half
// really is 0xFFFFFFFF).
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);

// Writes a file's data through to its disk (fsync); on a pipe, waits until
// the other end has read what was written (bounded). FALSE with the last
// error.
BOOL FlushFileBuffers(HANDLE hFile);
