#include "win32/Mailslot.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "nt/Machine.h"
#include "win32/Error.h"
#include "win32/ErrorMap.h"

namespace {

constexpr char kLocalPrefix[] = "\\\\.\\mailslot\\";
constexpr uint32_t kMailslotMagic = 0x4D534C54;  // "MSLT"

// What a mailslot handle points to.
struct MailslotClient {
  uint32_t uiMagic;
  int iSocket;
};

bool StartsWithNoCase(const char* pc, const char* pcPrefix) {
  for (; *pcPrefix != '\0'; ++pc, ++pcPrefix) {
    char a = *pc >= 'A' && *pc <= 'Z' ? static_cast<char>(*pc - 'A' + 'a') : *pc;
    if (a != *pcPrefix) return false;
  }
  return true;
}

MailslotClient* FromHandle(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  auto* p = static_cast<MailslotClient*>(h);
  return p->uiMagic == kMailslotMagic ? p : nullptr;
}

HANDLE Fail(DWORD dwCode) {
  SetLastError(dwCode);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

std::string GvMailslotSocketPath(const std::string& strName) {
  if (strName.empty() || strName.find('/') != std::string::npos ||
      strName.find('\\') != std::string::npos || strName.find("..") != std::string::npos) {
    return "";
  }
  return GvMachinePath("run/mailslot/" + strName).string();
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD, HANDLE) {
  if (lpFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (!StartsWithNoCase(lpFileName, kLocalPrefix)) {
    // Another computer's or the domain's mailslots, or no mailslot at all.
    return Fail(ERROR_NOT_SUPPORTED);
  }
  if ((dwDesiredAccess & GENERIC_WRITE) == 0 || dwCreationDisposition != OPEN_EXISTING) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::string strPath = GvMailslotSocketPath(lpFileName + std::strlen(kLocalPrefix));
  sockaddr_un stAddr{};
  if (strPath.empty()) return Fail(ERROR_INVALID_NAME);
  if (strPath.size() >= sizeof stAddr.sun_path) return Fail(ERROR_FILENAME_EXCED_RANGE);
  stAddr.sun_family = AF_UNIX;
  std::memcpy(stAddr.sun_path, strPath.c_str(), strPath.size() + 1);

  int iSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (iSocket < 0) return Fail(GvWin32FromErrno(errno));
  if (::connect(iSocket, reinterpret_cast<sockaddr*>(&stAddr), sizeof stAddr) != 0) {
    int iErr = errno;
    ::close(iSocket);
    // No socket, or nobody reading it: the mailslot does not exist.
    if (iErr == ENOENT || iErr == ECONNREFUSED) return Fail(ERROR_FILE_NOT_FOUND);
    return Fail(GvWin32FromErrno(iErr));
  }
  auto* p = new (std::nothrow) MailslotClient{kMailslotMagic, iSocket};
  if (p == nullptr) {
    ::close(iSocket);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  return p;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPVOID lpOverlapped) {
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
  MailslotClient* p = FromHandle(hFile);
  if (p == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToWrite != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ssize_t n = ::send(p->iSocket, lpBuffer, nNumberOfBytesToWrite, MSG_NOSIGNAL);
  if (n < 0) {
    SetLastError(GvWin32FromErrno(errno));
    return FALSE;
  }
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = static_cast<DWORD>(n);
  return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
  MailslotClient* p = FromHandle(hObject);
  if (p == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ::close(p->iSocket);
  p->uiMagic = 0;
  delete p;
  return TRUE;
}
