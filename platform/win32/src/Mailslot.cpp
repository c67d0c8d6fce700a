/*
 * Opens the writing end of a mailslot as a Unix datagram socket connected to a path under
 * run/mailslot, and wraps it in a handle whose writes each send one datagram.
 */
#include "win32/Mailslot.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "Openers.h"
#include "nt/Machine.h"
#include "win32/Error.h"
#include "win32/ErrorMap.h"

namespace {

// The client end of a mailslot: a connected datagram socket.
class MailslotClient : public GvHandleObject {
 public:
  explicit MailslotClient(int socket) : GvHandleObject(GvHandleKind::kMailslot), socket_(socket) {}
  ~MailslotClient() override { ::close(socket_); }

  DWORD Write(const void* buffer, DWORD size, DWORD* done) override {
    *done = 0;
    // MSG_NOSIGNAL turns a vanished reader into an error code instead of a SIGPIPE that could end
    // the process.
    ssize_t n = ::send(socket_, buffer, size, MSG_NOSIGNAL);
    if (n < 0) return GvWin32FromErrno(errno);
    *done = static_cast<DWORD>(n);
    return ERROR_SUCCESS;
  }

 private:
  const int socket_;
};

HANDLE Fail(DWORD dwCode) {
  SetLastError(dwCode);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

std::string GvMailslotSocketPath(const std::string& strName) {
  // Refusing separators and ".." keeps the path inside the mailslot folder. The empty result is
  // what GvOpenMailslot reports as ERROR_INVALID_NAME.
  if (strName.empty() || strName.find('/') != std::string::npos ||
      strName.find('\\') != std::string::npos || strName.find("..") != std::string::npos) {
    return "";
  }
  return GvMachinePath("run/mailslot/" + strName).string();
}

HANDLE GvOpenMailslot(const char* rest, DWORD access, DWORD disposition) {
  if ((access & GENERIC_WRITE) == 0 || disposition != OPEN_EXISTING) return Fail(ERROR_INVALID_PARAMETER);
  std::string strPath = GvMailslotSocketPath(rest);
  sockaddr_un stAddr{};
  if (strPath.empty()) return Fail(ERROR_INVALID_NAME);
  // The path must leave room for its terminator, which the copy below includes.
  if (strPath.size() >= sizeof stAddr.sun_path) return Fail(ERROR_FILENAME_EXCED_RANGE);
  stAddr.sun_family = AF_UNIX;
  std::memcpy(stAddr.sun_path, strPath.c_str(), strPath.size() + 1);

  int iSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (iSocket < 0) return Fail(GvWin32FromErrno(errno));
  if (::connect(iSocket, reinterpret_cast<sockaddr*>(&stAddr), sizeof stAddr) != 0) {
    // errno is saved first because close may change it.
    int iErr = errno;
    ::close(iSocket);
    // No socket, or nobody reading it: the mailslot does not exist.
    if (iErr == ENOENT || iErr == ECONNREFUSED) return Fail(ERROR_FILE_NOT_FOUND);
    return Fail(GvWin32FromErrno(iErr));
  }
  // Once built, the client owns the socket and closes it in its destructor; if the allocation
  // fails, it must be closed here.
  auto client = std::shared_ptr<MailslotClient>(new (std::nothrow) MailslotClient(iSocket));
  if (!client) {
    ::close(iSocket);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  return GvInsertHandle(client);
}
