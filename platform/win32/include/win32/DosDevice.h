// The DOS device table: DOS names ("C:", "ZuZiDerurado") and the NT device
// each stands for. Answered from the registry of the machine:
//   HKLM\SYSTEM\Volumes\<letter>:  value "Device": a drive and its device;
//   HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\DOS Devices:
//     one REG_SZ value per other DOS name, its data the target.
// Drives come first, in letter order, then the other names in the order
// they were made. Safe across threads.
#pragma once

#include "win32/Types.h"

// The registry key of the DOS names that are not drives.
inline constexpr char kGvDosDevicesKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\DOS Devices";
// The registry key of the volumes.
inline constexpr char kGvVolumesKey[] = "SYSTEM\\Volumes";

// With a name: its target, as a list of one text ("target\0\0"); the name
// compares without regard to case ("c:" finds "C:"). Without one (null): all
// DOS names, each terminated, and a final terminator. max is the room of
// target in characters. Returns the characters stored, terminators
// included, or 0 with the last error: ERROR_FILE_NOT_FOUND (no such name),
// ERROR_INSUFFICIENT_BUFFER (target too small; nothing useful stored),
// ERROR_INVALID_PARAMETER (null target), or the registry's error.
DWORD QueryDosDeviceA(LPCSTR deviceName, LPSTR targetPath, DWORD max);
