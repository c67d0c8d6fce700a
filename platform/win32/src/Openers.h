// What CreateFileA hands each kind of name to. Internal to the library.
#pragma once

#include <string>

#include "win32/Types.h"

// "\\.\mailslot\<rest>".
HANDLE GvOpenMailslot(const char* rest, DWORD access, DWORD disposition);

// "\\.\pipe\<name>" on this machine.
HANDLE GvOpenLocalPipe(const std::string& name, DWORD access, DWORD disposition);

// "\\<computer>\pipe\<name>" of another computer.
HANDLE GvOpenRemotePipe(const std::string& computer, const std::string& name, DWORD access, DWORD disposition);

// Whether a UNC computer name is this machine ("." or the computer name).
bool GvIsThisComputer(const std::string& computer);

// Whether the calling thread's file-system identity is a pipe client's, and
// giving it back the process's own (a thread started while its creator
// impersonates inherits the creator's file-system identity on Linux).
bool GvThreadHasClientIdentity();
void GvRestoreOwnIdentity();

// A new descriptor of a volume file or folder handle of CreateFileA (a folder
// opened afresh for reading its entries), or -1 when the handle is not of
// that kind or the folder cannot be read. The caller closes it.
int GvOpenVolumeDescriptor(HANDLE handle, bool folder);
