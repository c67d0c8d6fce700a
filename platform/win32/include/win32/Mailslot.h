// Mailslot client: the Win32 calls a program uses to drop one message into a
// local mailslot, "\\.\mailslot\<name>". On this platform a mailslot is a
// Unix datagram socket <machine root>/run/mailslot/<name> bound by the
// mailslot's reader; CreateFileA connects to it, WriteFile sends one
// datagram, CloseHandle closes the handle.
//
// Only local mailslots are supported: a name that names another computer
// or domain ("\\*\mailslot\x") gives ERROR_NOT_SUPPORTED; a name holding
// "/" or "..", or an empty one, gives ERROR_INVALID_NAME. A mailslot that
// has no reader gives ERROR_FILE_NOT_FOUND, as for a missing mailslot.
// Errors come back through GetLastError.
//
// These calls handle mailslot names only; any other name gives
// ERROR_NOT_SUPPORTED. A handle is used by one thread at a time.
#pragma once

#include <string>

#include "win32/Types.h"

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x00000001u;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002u;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080u;

// Opens the mailslot named lpFileName for writing. Returns a handle that
// the caller closes with CloseHandle, or INVALID_HANDLE_VALUE (see the file
// comment for the codes).
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Sends nNumberOfBytesToWrite bytes as one message. TRUE with the count in
// *lpNumberOfBytesWritten, or FALSE (ERROR_INVALID_HANDLE, or the socket's
// error; *lpNumberOfBytesWritten then 0). lpOverlapped must be null.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPVOID lpOverlapped);

// Closes a handle of CreateFileA. FALSE with ERROR_INVALID_HANDLE for any
// other value.
BOOL CloseHandle(HANDLE hObject);

// The socket path of the local mailslot pcName (the part after
// "\\.\mailslot\"), for readers; empty when the name is not valid.
std::string GvMailslotSocketPath(const std::string& strName);
