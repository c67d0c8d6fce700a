// The basic Win32 types the system's user-mode code is written in: fixed-width
// integers under their platform names, text pointers, handles and the few
// small structures several calls share. Plain declarations; nothing here has
// state.
#pragma once

#include <cstdint>

#include "nt/Types.h"  // the integer names both sides share, TRUE and FALSE, HANDLE

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using INT = int32_t;
using BOOL = int32_t;
using DWORD_PTR = uintptr_t;
using LONG_PTR = intptr_t;

using LPSTR = char*;
using LPCSTR = const char*;
using PSTR = char*;
using PCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPBYTE = BYTE*;
using PBYTE = BYTE*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using LPLONG = LONG*;
using LPBOOL = BOOL*;
using PLONG = LONG*;

using HLOCAL = void*;
using HMODULE = void*;
using HINSTANCE = void*;

// A security identifier in its binary form (revision, count, authority,
// sub-authorities); see the kernel side's SID helpers.
using PSID = void*;

// The value CreateFileA and friends return on failure.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

constexpr DWORD MAX_PATH = 260;
constexpr DWORD INFINITE = 0xFFFFFFFFu;

// A time as 100-nanosecond intervals since 1601-01-01 UTC, in two halves.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

// The security attributes passed to the create calls: a descriptor (or null
// for the default) and whether the new handle is inherited by children.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
