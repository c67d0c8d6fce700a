/*
 * Moves messages and bytes over connected sockets for the pipe handles and turns errno values into
 * Win32 codes. Sends try the socket first and wait in GvWaitReady only when it takes no more.
 * Timed waits run against one absolute deadline, so retries do not stretch the time a caller
 * allowed. A message longer than the reader's buffer is taken whole into a GvPendingMessage, which
 * GvReadMessage and GvPeekSocket serve before they look at the socket again. The functions borrow
 * their descriptors; GvSocket is what closes one.
 */
#include "PipeIo.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "win32/Error.h"
#include "win32/ErrorMap.h"
#include "win32/NamedPipe.h"

GvSocket::~GvSocket() { ::close(fd); }

// The result always holds a value, which GvWaitDrained relies on when it dereferences it. The
// steady clock keeps a change of the system time from moving it.
GvDeadline GvPipeDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(GvPipeWaitLimit());
}

DWORD GvWaitReady(int fd, short events, const GvDeadline& deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return ERROR_SEM_TIMEOUT;
      // The count is cut to whole milliseconds: with 0.4 ms left it is 0, and the added 1 keeps
      // poll from spinning with a zero timeout. The cap keeps the value within an int.
      timeout = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return GvWin32FromErrno(errno);
    // A timeout of poll is not yet the deadline's, since the wait may have been capped; the clock
    // decides.
    if (n == 0) {
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return ERROR_SEM_TIMEOUT;
      continue;
    }
    return ERROR_SUCCESS;  // ready, or hung up: the call that follows tells
  }
}

// A 10-byte message read with size 4 gives 4 bytes, then 4 more, both with ERROR_MORE_DATA, then
// the last 2 with ERROR_SUCCESS.
DWORD GvPendingMessage::Take(void* buffer, DWORD size, DWORD* done) {
  size_t left = bytes.size() - at;
  size_t n = std::min<size_t>(left, size);
  if (n > 0) std::memcpy(buffer, bytes.data() + at, n);
  at += n;
  *done = static_cast<DWORD>(n);
  if (Empty()) {
    bytes.clear();
    at = 0;
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

namespace {

// Serves the sends as well: EPIPE comes from a send to an end that has gone.
DWORD ReceiveError(int err) {
  if (err == ECONNRESET || err == EPIPE) return ERROR_BROKEN_PIPE;
  return GvWin32FromErrno(err);
}

}  // namespace

DWORD GvReadMessage(int fd, GvPendingMessage* pending, void* buffer, DWORD size, DWORD* done,
                    const GvDeadline& deadline) {
  *done = 0;
  // The rest belongs to a message already off the socket, so it must go out before the next one;
  // no wait is needed.
  if (!pending->Empty()) return pending->Take(buffer, size, done);
  // Without a deadline the peek itself waits for the next message (a
  // blocking socket; a shutdown ends the wait as the other end's leaving
  // does), one call in place of a poll and a peek.
  bool wait_in_peek = !deadline;
  for (;;) {
    if (!wait_in_peek) {
      DWORD rc = GvWaitReady(fd, POLLIN, deadline);
      if (rc != ERROR_SUCCESS) return rc;
    }
    // With MSG_TRUNC the peek returns the message's full length though the buffer is empty, and
    // leaves the message queued.
    ssize_t length = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | (wait_in_peek ? 0 : MSG_DONTWAIT));
    if (length < 0 && errno == EAGAIN) wait_in_peek = false;  // a non-blocking socket: poll for it
    if (length < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (length < 0) return ReceiveError(errno);
    // A message of no bytes would look the same as a hang-up here, so GvSendAll must not send one.
    if (length == 0) {
      ::recv(fd, nullptr, 0, MSG_DONTWAIT);
      return ERROR_BROKEN_PIPE;  // the other end has gone
    }
    if (static_cast<size_t>(length) <= size) {
      ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
      if (n < 0) return ReceiveError(errno);
      *done = static_cast<DWORD>(n);
      return ERROR_SUCCESS;
    }
    // The room is made before the message is received: if memory runs out, the message is still
    // queued for a later read.
    try {
      pending->bytes.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    ssize_t n = ::recv(fd, pending->bytes.data(), pending->bytes.size(), MSG_DONTWAIT);
    // Without the clear, the zero bytes made by resize would pass for the rest of a message.
    if (n < 0) {
      pending->bytes.clear();
      return ReceiveError(errno);
    }
    pending->bytes.resize(static_cast<size_t>(n));
    pending->at = 0;
    return pending->Take(buffer, size, done);
  }
}

DWORD GvReadBytes(int fd, void* buffer, DWORD size, DWORD* done, const GvDeadline& deadline) {
  *done = 0;
  // A recv of no bytes returns 0, which would be taken below for the end of the stream.
  if (size == 0) return ERROR_SUCCESS;
  for (;;) {
    DWORD rc = GvWaitReady(fd, POLLIN, deadline);
    if (rc != ERROR_SUCCESS) return rc;
    ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    // Another reader may have emptied the socket since the poll, so wait again under the same
    // deadline.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return ReceiveError(errno);
    if (n == 0) return ERROR_BROKEN_PIPE;
    *done = static_cast<DWORD>(n);
    return ERROR_SUCCESS;
  }
}

// One deadline covers all the pieces. On failure the bytes read so far are gone from the socket
// and their number is not reported.
DWORD GvReadExactly(int fd, void* buffer, size_t size, const GvDeadline& deadline) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    DWORD got = 0;
    DWORD rc = GvReadBytes(fd, p, static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), &got, deadline);
    if (rc != ERROR_SUCCESS) return rc;
    p += got;
    size -= got;
  }
  return ERROR_SUCCESS;
}

DWORD GvSendAll(int fd, bool message, const void* buffer, DWORD size, DWORD* done, const GvDeadline& deadline) {
  *done = 0;
  const char* p = static_cast<const char*>(buffer);
  if (message && size == 0) return ERROR_SUCCESS;  // an empty message is not sent
  while (*done < size) {
    // MSG_NOSIGNAL turns the SIGPIPE of a closed connection, which by default ends the process,
    // into EPIPE. After a failure *done still tells how many bytes went out.
    ssize_t n = ::send(fd, p + *done, size - *done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == ENOBUFS)) {
      DWORD rc = GvWaitReady(fd, POLLOUT, deadline);
      if (rc != ERROR_SUCCESS) return rc;
      continue;
    }
    // A message too long for the socket stays too long, so waiting would not help.
    if (n < 0 && errno == EMSGSIZE) return ERROR_INVALID_PARAMETER;
    if (n < 0) return ReceiveError(errno);
    *done += static_cast<DWORD>(n);
  }
  return ERROR_SUCCESS;
}

DWORD GvSendTwoMessages(int fd, const void* first, DWORD first_size, const void* second, DWORD second_size,
                        const GvDeadline& deadline) {
  iovec parts[2] = {{const_cast<void*>(first), first_size}, {const_cast<void*>(second), second_size}};
  mmsghdr messages[2] = {};
  for (int i = 0; i < 2; ++i) {
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int sent = 0;
  while (sent < 2) {
    // The call may take the first message alone; starting again at messages + sent keeps it from
    // going out twice.
    int n = ::sendmmsg(fd, messages + sent, static_cast<unsigned>(2 - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == ENOBUFS)) {
      DWORD rc = GvWaitReady(fd, POLLOUT, deadline);
      if (rc != ERROR_SUCCESS) return rc;
      continue;
    }
    if (n < 0 && errno == EMSGSIZE) return ERROR_INVALID_PARAMETER;
    if (n < 0) return ReceiveError(errno);
    sent += n;
  }
  return ERROR_SUCCESS;
}

DWORD GvPipeEnd::Peek(void*, DWORD, DWORD*, DWORD*, DWORD*) { return ERROR_NOT_SUPPORTED; }

// The second message is not tried unless the first went out whole. A failure of the second does
// not take the first back.
DWORD GvPipeEnd::WriteTwo(const void* first, DWORD first_size, const void* second, DWORD second_size) {
  DWORD done = 0;
  DWORD rc = Write(first, first_size, &done);
  if (rc == ERROR_SUCCESS && done != first_size) rc = ERROR_WRITE_FAULT;
  if (rc != ERROR_SUCCESS) return rc;
  rc = Write(second, second_size, &done);
  if (rc == ERROR_SUCCESS && done != second_size) rc = ERROR_WRITE_FAULT;
  return rc;
}

std::shared_ptr<GvPipeEnd> GvPipeEndOf(HANDLE h) {
  GvObjectRef object = GvLookupHandle(h);
  if (!object || (object->Kind() != GvHandleKind::kPipeServer && object->Kind() != GvHandleKind::kPipeClient)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The cast is unchecked: an object that reports either pipe kind must derive from GvPipeEnd. The
  // result shares ownership, so the object outlives a close of the handle during use.
  return std::static_pointer_cast<GvPipeEnd>(object);
}

// Does not wait, and may be true while unread data is still queued. A failed poll counts as gone.
bool GvPeerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

DWORD GvPeekSocket(int fd, bool message, const GvPendingMessage& pending, void* buffer, DWORD size,
                   DWORD* read, DWORD* avail, DWORD* left) {
  *read = *avail = *left = 0;
  // Only the rest of the current message counts here, not what the socket holds. With 6 bytes left
  // and size 4: read 4, avail 6, left 2.
  if (!pending.Empty()) {
    size_t rest = pending.bytes.size() - pending.at;
    size_t n = std::min<size_t>(rest, size);
    if (buffer != nullptr && n > 0) std::memcpy(buffer, pending.bytes.data() + pending.at, n);
    *read = static_cast<DWORD>(n);
    *avail = static_cast<DWORD>(rest);
    *left = static_cast<DWORD>(rest - n);
    return ERROR_SUCCESS;
  }
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0) return GvWin32FromErrno(errno);
  // The hang-up matters only once the queue is empty, so data sent before the other end left can
  // still be seen.
  if (queued == 0) return GvPeerGone(fd) ? ERROR_BROKEN_PIPE : ERROR_SUCCESS;
  ssize_t length = queued;
  if (message) length = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (length < 0) return ReceiveError(errno);
  ssize_t n = 0;
  if (buffer != nullptr && size > 0) {
    n = ::recv(fd, buffer, size, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return ReceiveError(errno);
  }
  *read = static_cast<DWORD>(n);
  *avail = static_cast<DWORD>(queued);
  // A 10-byte message peeked with a 4-byte buffer leaves 6; without a buffer n is 0 and it leaves
  // 10.
  if (message) *left = static_cast<DWORD>(length > n ? length - n : 0);
  return ERROR_SUCCESS;
}

DWORD GvWaitDrained(int fd) {
  GvDeadline deadline = GvPipeDeadline();
  for (;;) {
    int queued = 0;
    // A failed query also ends the wait as a success. The queue is looked at before the clock, so
    // one that empties right at the limit still counts as drained.
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued == 0 || GvPeerGone(fd)) return ERROR_SUCCESS;
    if (std::chrono::steady_clock::now() >= *deadline) return ERROR_SEM_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the kernel tells no one when a queue empties
  }
}
