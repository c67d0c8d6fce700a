// The computer's name: the registry value "ComputerName" of
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName,
// at most 15 characters, upper case. Safe across threads.
#pragma once

#include <string>

#include "win32/Types.h"

constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// The registry key and value that hold the computer name.
inline constexpr char kGvComputerNameKey[] = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
inline constexpr char kGvComputerNameValue[] = "ComputerName";

// Copies the computer name into buffer. *size in: room in buffer with the
// terminator; out: the length without it. A machine whose registry has no
// name yet answers with the host's name (GvComputerNameFrom). Returns TRUE;
// FALSE with the last error set: ERROR_BUFFER_OVERFLOW and *size = the room
// needed (terminator included) when the buffer is short,
// ERROR_INVALID_PARAMETER for null arguments, or the registry's error.
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);

// A name as the computer name: cut to 15 bytes at a character boundary and
// in ASCII upper case.
std::string GvComputerNameFrom(const std::string& name);

// The host's name (gethostname) as a computer name.
std::string GvHostComputerName();
