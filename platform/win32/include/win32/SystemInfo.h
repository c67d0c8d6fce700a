// What the user side tells of the system it runs on: the processor
// (GetSystemInfo) and the operating-system version (GetVersionExA), both
// from uname(2). Safe across threads.
#pragma once

#include "win32/Types.h"

constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wProcessorLevel;
  DWORD dwNumberOfProcessors;
  DWORD dwPageSize;
};

// The processor architecture of the machine (i386 to i686 Intel with level
// 3 to 6, x86_64 AMD64 with level 6, aarch64 ARM64, arm ARM, others
// unknown), the processors online and the page size.
void GetSystemInfo(SYSTEM_INFO* lpSystemInfo);

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
};

// The kernel's release as major.minor and build (the third number), the
// platform VER_PLATFORM_WIN32_NT and the system's name ("Linux") as the
// service-pack text. FALSE with ERROR_INVALID_PARAMETER when the size field
// is not sizeof (OSVERSIONINFOA).
BOOL GetVersionExA(OSVERSIONINFOA* lpVersionInformation);
