// Mailslot client: the Win32 calls a program uses to drop one message into a
// local mailslot, "\\.\mailslot\<name>". On this platform a mailslot is a
// Unix datagram socket <machine root>/run/mailslot/<name> bound by the
// mailslot's reader; CreateFileA (win32/File.h) connects to it, WriteFile
// sends one datagram, CloseHandle closes the handle.
//
// Only local mailslots are supported: a name that names another computer
// or domain ("\\*\mailslot\x") gives ERROR_NOT_SUPPORTED; a name holding
// "/" or "..", or an empty one, gives ERROR_INVALID_NAME. A mailslot that
// has no reader gives ERROR_FILE_NOT_FOUND, as for a missing mailslot. The
// handle must be opened for writing (GENERIC_WRITE) with OPEN_EXISTING,
// else ERROR_INVALID_PARAMETER. Errors come back through GetLastError.
// A handle is used by one thread at a time.
#pragma once

#include <string>

#include "win32/File.h"
#include "win32/Types.h"

// The socket path of the local mailslot pcName (the part after
// "\\.\mailslot\"), for readers; empty when the name is not valid.
std::string GvMailslotSocketPath(const std::string& strName);
