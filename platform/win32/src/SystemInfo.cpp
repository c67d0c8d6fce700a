/*
 * Answers the Win32 system and version queries from uname and sysconf, with fixed fallbacks where
 * the host gives no answer.
 */
#include "win32/SystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "win32/Error.h"

void GetSystemInfo(SYSTEM_INFO* lpSystemInfo) {
  if (lpSystemInfo == nullptr) return;
  // Fields not set below read as zero, such as the processor level on ARM.
  std::memset(lpSystemInfo, 0, sizeof *lpSystemInfo);
  struct utsname u;
  lpSystemInfo->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
  if (uname(&u) == 0) {
    const char* m = u.machine;
    // Matches i386 to i686: "i686" passes with level 6. The tests run left to right, so a shorter
    // name fails before its end is passed.
    if (m[0] == 'i' && m[1] >= '3' && m[1] <= '6' && std::strcmp(m + 2, "86") == 0) {
      lpSystemInfo->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
      lpSystemInfo->wProcessorLevel = static_cast<WORD>(m[1] - '0');
    } else if (std::strcmp(m, "x86_64") == 0) {
      lpSystemInfo->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
      lpSystemInfo->wProcessorLevel = 6;
    } else if (std::strcmp(m, "aarch64") == 0) {
      lpSystemInfo->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
    } else if (std::strncmp(m, "arm", 3) == 0) {
      lpSystemInfo->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM;
    }
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  long page = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure; callers then see one processor and 4096-byte pages, never zero.
  lpSystemInfo->dwNumberOfProcessors = n > 0 ? static_cast<DWORD>(n) : 1;
  lpSystemInfo->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
}

BOOL GetVersionExA(OSVERSIONINFOA* lpVersionInformation) {
  // The caller must fill in the size beforehand; a structure of another size is refused.
  if (lpVersionInformation == nullptr || lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  unsigned major = 0, minor = 0, build = 0;
  struct utsname u;
  const char* name = "Linux";
  if (uname(&u) == 0) {
    // Parsing stops at the first mismatch: "5.15.0-91-generic" gives 5, 15 and 0, and parts not
    // found stay 0.
    std::sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
    name = u.sysname;
  }
  lpVersionInformation->dwMajorVersion = major;
  lpVersionInformation->dwMinorVersion = minor;
  lpVersionInformation->dwBuildNumber = build;
  lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // The service pack text carries the system's name, cut to fit and terminated.
  std::snprintf(lpVersionInformation->szCSDVersion, sizeof lpVersionInformation->szCSDVersion, "%s", name);
  return TRUE;
}
