// One engine request over a real loopback TCP connection whose server
// module answers with the input: a peer thread accepts the connection,
// reads the request frame, writes the input's bytes as they are (frames of
// replies, or anything else) and ends its side. The request runs until its
// final reply, an error, or the end of the stream; every reply goes to a
// handler that reads all of its bytes. Input: one byte picking the request,
// then the server's byte stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "EngineFuzz.h"
#include "gvtest/FuzzInput.h"
#include "hc/EngineRequest.h"
#include "hc/ErrorState.h"

namespace {

// The listening socket on 127.0.0.1, made once; its port.
int Listener(uint16_t* port) {
  static uint16_t listen_port = 0;
  static int fd = [] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      gvtest::FuzzFail("no loopback listener");
    listen_port = ntohs(a.sin_port);
    return s;
  }();
  *port = listen_port;
  return fd;
}

bool ReadExact(int fd, char* to, size_t n) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    ssize_t got = recv(fd, to, n, 0);
    if (got <= 0) return false;
    to += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The server module: one connection, one request frame, then the stream.
// Reads on until the client goes, so the client never writes to a closed
// connection.
void Serve(int listener, std::string_view stream) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 5000) <= 0) return;
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  char head[8];
  uint32_t length = 0;
  if (ReadExact(fd, head, 8)) {
    std::memcpy(&length, head, 4);
    std::string rest(ntohl(length) + 4, '\0');
    if (ntohl(length) < 100000 && ReadExact(fd, rest.data(), rest.size())) {
      size_t done = 0;
      while (done < stream.size()) {
        ssize_t n = send(fd, stream.data() + done, stream.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
  }
  shutdown(fd, SHUT_WR);
  char sink[4096];
  for (;;) {
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, 5000) <= 0 || recv(fd, sink, sizeof sink, 0) <= 0) break;
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kCodes[] = {hc::KCLI_K_GET_SIZE,   hc::KCLI_K_READ_ALL_FILES, hc::KCLI_K_READFILE,
                                    hc::KCLI_K_GET_DEVICES, hc::KCLI_K_SERVER_INFO,   hc::KCLI_K_ACL};
  gvtest::FuzzInput in(data, size);
  uint32_t code = kCodes[in.U8() % std::size(kCodes)];
  std::string_view stream = in.Rest();
  uint16_t port = 0;
  int listener = Listener(&port);

  hc::ErrorState::Reset(hc::GlobalErrorState());
  hc::SetReplyHandler(enginefuzz::ReadWholeReply);
  std::thread peer(Serve, listener, stream);
  {
    hc::Server_Communication_interface sci;
    hc::SRVCOM request(&sci);
    hc::KOBJ_BUFFER object;
    object.Clear();
    std::string entry = "//127.0.0.1:" + std::to_string(port) + "/C:/data";
    std::strncpy(object.KOBJ_R_DATA.KOBJ_T_ENTRY, entry.c_str(), sizeof object.KOBJ_R_DATA.KOBJ_T_ENTRY - 1);
    size_t seen = 0;
    request.Get(&object, code, &seen, "a:\\b", 5);
  }  // the cache closes the connection
  peer.join();
  hc::SetReplyHandler(nullptr);
  hc::ErrorState::Reset(hc::GlobalErrorState());
  return 0;
}
