// A test-only TCP bridge to an in-process server: listens on 127.0.0.1 (an
// ephemeral port), takes engine frames from one client at a time, hands each
// request to a server made by the given factory and frames every reply the
// server sends back to the client. Requests that run programs (25) or move
// files (20 to 23) are refused with reply 19 and never reach the server.
// Peers that are not on the loopback address are closed at once.
//
// The bridge installs a reply handler that forwards the replies of its own
// server and passes every other reply to the engine's dispatcher; the
// destructor stops the thread and restores the dispatcher.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "hc/EngineRequest.h"
#include "hc/ReplyDispatcher.h"
#include "hc/ServerCommunication.h"

namespace hc::bridge {

inline constexpr uint32_t kSinkMagic = 0x42524447u;

// The container the bridge hands its server: replies go to the socket.
struct Sink {
  uint32_t magic = kSinkMagic;
  int fd = -1;
  bool final_sent = false;  // reply 1000 or 19 went out
};

inline bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

inline bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

inline bool SendFrame(int fd, const std::string& payload) {
  uint32_t head[2] = {htonl(static_cast<uint32_t>(payload.size())), htonl(kFrameMarker)};
  uint32_t tail = htonl(kFrameMarker);
  std::string f(reinterpret_cast<const char*>(head), 8);
  f += payload;
  f.append(reinterpret_cast<const char*>(&tail), 4);
  return WriteAll(fd, f.data(), f.size());
}

inline bool SendReply(int fd, uint32_t code, const char* data, size_t n) {
  uint32_t c = htonl(code);
  std::string payload(reinterpret_cast<const char*>(&c), 4);
  payload.append(data, n);
  return SendFrame(fd, payload);
}

inline const char* BridgeHandler(uint16_t code, const char* data, uint16_t n, void* pv) {
  auto* sink = static_cast<Sink*>(pv);
  if (sink != nullptr && sink->magic == kSinkMagic) {
    if (!SendReply(sink->fd, code, data, n)) return "bridge: the client is gone";
    if (code == kReplyDone || code == kReplyErrorText) sink->final_sent = true;
    return nullptr;
  }
  return DispatchReply(code, data, n, pv);
}

class LoopbackBridge {
 public:
  explicit LoopbackBridge(InProcessServerFactory factory) : factory_(factory) {
    SetReplyHandler(BridgeHandler);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (listen_ == -1 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    address_ = a;
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackBridge() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ != -1) ::close(listen_);
    InstallReplyDispatcher();
  }
  LoopbackBridge(const LoopbackBridge&) = delete;
  LoopbackBridge& operator=(const LoopbackBridge&) = delete;

  bool Listening() const { return thread_.joinable(); }
  const sockaddr_in& Address() const { return address_; }
  uint16_t Port() const { return ntohs(address_.sin_port); }
  // An object entry that reaches the bridge: "//127.0.0.1:port/" + path.
  std::string Entry(const std::string& path) const {
    return "//127.0.0.1:" + std::to_string(Port()) + "/" + path;
  }
  int Served() const { return served_; }
  int Refused() const { return refused_; }

 private:
  static bool Bridged(uint32_t code) { return !(code == 25 || (code >= 20 && code <= 23)); }

  void Serve() {
    std::unique_ptr<InProcessServer> server;
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd == -1) continue;
      if (peer.sin_family != AF_INET || ntohl(peer.sin_addr.s_addr) >> 24 != 127) {
        ::close(fd);
        continue;
      }
      if (!server && factory_ != nullptr) server.reset(factory_());
      Connection(fd, server.get());
      ::close(fd);
    }
  }

  void Connection(int fd, InProcessServer* server) {
    std::string payload;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint32_t head[2];
      if (!ReadAll(fd, reinterpret_cast<char*>(head), 8)) return;
      uint32_t n = ntohl(head[0]);
      if (ntohl(head[1]) != kFrameMarker || n < 4 || n > static_cast<uint32_t>(kMaxFramePayload)) {
        return;
      }
      payload.resize(n);
      uint32_t tail = 0;
      if (!ReadAll(fd, payload.data(), n) || !ReadAll(fd, reinterpret_cast<char*>(&tail), 4) ||
          ntohl(tail) != kFrameMarker) {
        return;
      }
      uint32_t code = 0;
      std::memcpy(&code, payload.data(), 4);
      code = ntohl(code);
      if (code == kReplyDone && n == 4) return;  // the client's closing message
      if (!Bridged(code)) {
        ++refused_;
        std::string text = "request " + std::to_string(code) +
                           " is not served through the loopback bridge";
        if (!SendReply(fd, kReplyErrorText, text.c_str(), text.size() + 1)) return;
        continue;
      }
      ++served_;
      Sink sink;
      sink.fd = fd;
      if (server != nullptr) server->MainLoop(payload.data(), static_cast<int32_t>(n), &sink);
      if (!sink.final_sent) {
        // A server that ended without its final reply: end the request.
        static const char kText[] = "bridge: the server failed";
        SendReply(fd, kReplyErrorText, kText, sizeof kText);
      }
    }
  }

  InProcessServerFactory factory_;
  int listen_ = -1;
  sockaddr_in address_{};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::atomic<int> refused_{0};
};

}  // namespace hc::bridge
