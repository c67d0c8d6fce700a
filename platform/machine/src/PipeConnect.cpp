/*
 * Joins a named pipe to two plain descriptors and relays between them on one thread. It first
 * sends an eight-byte reply with the connect status and the pipe's mode. A poll loop then moves
 * one frame per turn: length-prefixed input goes to the pipe, and what the pipe holds goes out in
 * the same framing. Both directions share one buffer, which works because each frame is finished
 * before the next begins.
 */
#include "machine/PipeConnect.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "win32/Error.h"
#include "win32/NamedPipe.h"

namespace {

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// End of input partway through counts as failure, so a caller never sees a half-filled buffer as a
// frame.
bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Low byte first whatever the host's order: 258 becomes 02 01 00 00.
void PutU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetU32(const uint8_t* at) {
  // Only the top byte needs the cast: from 0x80 up, shifting it as an int would reach the sign
  // bit.
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// One frame of input to the pipe; false at the end of input or on a failure.
bool InputToPipe(int in, const GvPipeConnection& pipe, std::vector<char>* buffer) {
  uint8_t head[4];
  if (!ReadAll(in, head, sizeof head)) return false;
  uint32_t length = GetU32(head);
  // Checked before the resize, so a length read from input can't ask for more memory than one
  // largest frame.
  if (length > kGvPipeFrameMax) return false;
  buffer->resize(length);
  if (!ReadAll(in, buffer->data(), length)) return false;
  size_t sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL turns a closed peer into an error return here instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(pipe.fd, buffer->data() + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// What the pipe has, as one frame to output; false when the pipe ended.
bool PipeToOutput(const GvPipeConnection& pipe, int out, std::vector<char>* buffer) {
  // On a message pipe, peeking with MSG_TRUNC gives the waiting message's full size and leaves it
  // queued, so the buffer fits it whole. A byte pipe has no such bounds and is read up to 65536 at
  // a time.
  ssize_t length = pipe.message ? ::recv(pipe.fd, nullptr, 0, MSG_PEEK | MSG_TRUNC) : 65536;
  if (length <= 0) return false;
  buffer->resize(static_cast<size_t>(length));
  ssize_t n = ::recv(pipe.fd, buffer->data(), buffer->size(), 0);
  if (n <= 0) return false;
  if (pipe.inbound) return true;  // the server's notes of what it read stay here
  uint8_t head[4];
  PutU32(head, static_cast<uint32_t>(n));
  return WriteAll(out, head, sizeof head) && WriteAll(out, buffer->data(), static_cast<size_t>(n));
}

}  // namespace

unsigned GvPipeConnect(const std::string& name, int in, int out) {
  GvPipeConnection pipe;
  DWORD status = GvConnectLocalPipe(name, &pipe);
  uint8_t header[8];
  PutU32(header, status);
  PutU32(header + 4, status == ERROR_SUCCESS && pipe.message ? 1u : 0u);
  // The header goes out even when the connect failed, since it carries the status to the reader.
  // ERROR_BROKEN_PIPE is returned only when the pipe connected but the header couldn't be written.
  if (!WriteAll(out, header, sizeof header) || status != ERROR_SUCCESS) {
    if (pipe.fd >= 0) ::close(pipe.fd);
    return status != ERROR_SUCCESS ? status : ERROR_BROKEN_PIPE;
  }
  std::vector<char> buffer;
  for (;;) {
    pollfd waits[2] = {{in, POLLIN, 0}, {pipe.fd, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, hang-up and error included: the read that follows then fails and ends the
    // loop.
    if (waits[0].revents && !InputToPipe(in, pipe, &buffer)) break;
    if (waits[1].revents && !PipeToOutput(pipe, out, &buffer)) break;
  }
  ::close(pipe.fd);
  // Once the header is out, the end of either side is a normal finish; `in` and `out` are left
  // open for the caller.
  return ERROR_SUCCESS;
}
