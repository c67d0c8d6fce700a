// What the pipe ends of this library share: a socket kept alive by its
// users, waits with a deadline, the part of a message not yet read, the
// server's first message, and the base of pipe handles. Internal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "nt/Pipe.h"
#include "win32/Handle.h"
#include "win32/Types.h"

using GvDeadline = std::optional<std::chrono::steady_clock::time_point>;

// A deadline the pipe wait limit from now.
GvDeadline GvPipeDeadline();

// A socket descriptor closed when its last user lets go.
struct GvSocket {
  explicit GvSocket(int descriptor) : fd(descriptor) {}
  ~GvSocket();
  GvSocket(const GvSocket&) = delete;
  GvSocket& operator=(const GvSocket&) = delete;
  const int fd;
};
using GvSocketRef = std::shared_ptr<GvSocket>;

// Waits until fd is ready for events (POLLIN or POLLOUT) or the deadline
// passes (none: no limit). ERROR_SUCCESS, ERROR_SEM_TIMEOUT, or the error.
DWORD GvWaitReady(int fd, short events, const GvDeadline& deadline);

// The rest of a message that did not fit the reader's buffer.
struct GvPendingMessage {
  std::vector<char> bytes;
  size_t at = 0;
  bool Empty() const { return at >= bytes.size(); }
  // Copies what fits; ERROR_MORE_DATA while some is left.
  DWORD Take(void* buffer, DWORD size, DWORD* done);
};

// Reads one message of a SOCK_SEQPACKET socket (or the pending rest of the
// last one). ERROR_MORE_DATA with the part that fit; ERROR_BROKEN_PIPE when
// the other end has gone.
DWORD GvReadMessage(int fd, GvPendingMessage* pending, void* buffer, DWORD size, DWORD* done,
                    const GvDeadline& deadline);

// Reads what a SOCK_STREAM socket has (at least one byte).
DWORD GvReadBytes(int fd, void* buffer, DWORD size, DWORD* done, const GvDeadline& deadline);

// Sends all of buffer: one message (message), or the bytes in as many sends
// as it takes.
DWORD GvSendAll(int fd, bool message, const void* buffer, DWORD size, DWORD* done, const GvDeadline& deadline);

// Sends two non-empty messages of a SOCK_SEQPACKET socket in one call
// (sendmmsg), the rest one by one as the socket takes them.
DWORD GvSendTwoMessages(int fd, const void* first, DWORD first_size, const void* second, DWORD second_size,
                        const GvDeadline& deadline);

// Reads exactly size bytes of a stream. ERROR_BROKEN_PIPE at the end.
DWORD GvReadExactly(int fd, void* buffer, size_t size, const GvDeadline& deadline);

// The server's notes to its clients (GvPipeGreeting, GvPipeCredit) are the
// kernel side's, whose pipe writer reads them.

// A pipe handle: a server instance, or a client end of a local or remote pipe.
class GvPipeEnd : public GvHandleObject {
 public:
  using GvHandleObject::GvHandleObject;
  virtual bool MessageMode() const = 0;
  // ERROR_SUCCESS while the other end may still be there, else its error.
  virtual DWORD Alive() = 0;
  // PeekNamedPipe; default ERROR_NOT_SUPPORTED.
  virtual DWORD Peek(void* buffer, DWORD size, DWORD* read, DWORD* avail, DWORD* left);
  // Instances of the name this process holds.
  virtual DWORD Instances() { return 1; }
  // Writes two messages one after the other; by default two Writes. Each
  // must be written whole (ERROR_WRITE_FAULT otherwise).
  virtual DWORD WriteTwo(const void* first, DWORD first_size, const void* second, DWORD second_size);
};

// The pipe end of a handle, or null (ERROR_INVALID_HANDLE set).
std::shared_ptr<GvPipeEnd> GvPipeEndOf(HANDLE h);

// Peeks at a socket end (the pending rest first). See PeekNamedPipe.
DWORD GvPeekSocket(int fd, bool message, const GvPendingMessage& pending, void* buffer, DWORD size,
                   DWORD* read, DWORD* avail, DWORD* left);

// Waits (within the pipe wait limit) until the other end has read all that
// was sent, or has gone. ERROR_SUCCESS or ERROR_SEM_TIMEOUT.
DWORD GvWaitDrained(int fd);

// Whether the other end of a connected socket has hung up.
bool GvPeerGone(int fd);
