// The engine transport's frame reader on a stream that carries the input:
// frames are read one after another into a receive buffer of the size the
// first byte picks until the stream fails or ends; each message received is
// then handed, as the in-process server side hands a reply, to the reply
// handler. A message never goes past the receive buffer, and the handler
// reads only bytes of the message.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "EngineFuzz.h"
#include "gvtest/FuzzInput.h"
#include "hc/ErrorState.h"
#include "hc/ServerCommunication.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kBufferSizes[] = {0, 1, 4, 64, 4096, 32756, 65024, 70000};
  gvtest::FuzzInput in(data, size);
  uint32_t buffer_size = kBufferSizes[in.U8() % std::size(kBufferSizes)];
  std::string_view stream = in.Rest();

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) gvtest::FuzzFail("no socket pair");
  // What fits in the socket's buffer is the stream; the writer then ends it.
  size_t written = 0;
  while (written < stream.size()) {
    ssize_t n = send(fds[1], stream.data() + written, stream.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(fds[1]);

  hc::SetReplyHandler(enginefuzz::ReadWholeReply);
  {
    hc::ServerCommunication reader;
    hc::ServerCommunication server_side;
    server_side.netopen(nullptr, hc::kTransportInProcessServer, 0, -1);
    std::vector<char> buffer(buffer_size);
    int32_t fd = fds[0];
    size_t seen = 0;
    for (int frames = 0; fd != -1 && frames < 256; ++frames) {
      int32_t length = -1;
      const char* error = reader.NetRecvEntireMsg(&fd, buffer.data(), buffer_size, &length);
      if (length < 0 || static_cast<uint32_t>(length) > buffer_size)
        gvtest::FuzzFail("a received message does not fit its buffer");
      if (error != nullptr) continue;  // a frame too long for the buffer leaves the stream in step
      server_side.netsend(buffer.data(), length, &seen);
    }
    if (fd != -1) close(fd);
  }
  hc::SetReplyHandler(nullptr);
  hc::ErrorState::Reset(hc::GlobalErrorState());
  return 0;
}
