// A quota server of a GVMgr test on this machine's request pipe
// ("\\.\pipe\GVServerNamedPipe"), serving one connection (or as many at
// once as asked) each on its own thread:
// each request (the header, then its body for the codes that carry one) is
// handed to the test's responder, whose reply messages are written back in
// order. EndContext (10) has no reply; the goodbye (12) ends the session;
// a HangUp reply stops the server there (no reply, its pipe gone).
#pragma once

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gv/ServerCommunication.h"
#include "win32/Error.h"
#include "win32/NamedPipe.h"

namespace gvmgrtest {

class TestQuotaServer {
 public:
  using Bytes = std::vector<char>;
  // (request code, body bytes) -> the reply messages.
  using Responder = std::function<std::vector<Bytes>(uint32_t code, const Bytes& body)>;

  explicit TestQuotaServer(Responder responder, int connections = 1)
      : responder_(std::move(responder)), pipes_(size_t(connections), INVALID_HANDLE_VALUE) {
    for (size_t i = 0; i < pipes_.size(); ++i) {
      pipes_[i] = CreateNamedPipeA("\\\\.\\pipe\\GVServerNamedPipe", PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, DWORD(connections), 4096,
                                   4096, 0, nullptr);
      if (pipes_[i] == INVALID_HANDLE_VALUE) break;
      threads_.emplace_back([this, i] { Serve(i); });
    }
  }
  ~TestQuotaServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (HANDLE& pipe : pipes_) {
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        pipe = INVALID_HANDLE_VALUE;
      }
    }
    for (std::thread& t : threads_) t.join();
  }
  TestQuotaServer(const TestQuotaServer&) = delete;
  TestQuotaServer& operator=(const TestQuotaServer&) = delete;

  bool started() const { return threads_.size() == pipes_.size(); }
  // The codes of the requests received, in order.
  std::vector<uint32_t> codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }

  // A record's bytes as one reply message.
  template <class Record>
  static Bytes Message(const Record& record) {
    Bytes out(sizeof record);
    std::memcpy(out.data(), &record, sizeof record);
    return out;
  }
  // Not a reply: the server stops at once, as a stopped service does.
  static Bytes HangUp() { return {}; }
  // The short reply {code, status, 0}.
  static Bytes Status(uint32_t code, uint32_t status) {
    gv::GVServerCommunicationBoolRec reply;
    reply._uiCode = code;
    reply._uiStatus = status;
    return Message(reply);
  }

 private:
  static bool HasBody(uint32_t code) {
    return code != gv::EndContext && code != gv::GVDisconnect && code != gv::GVStateChanged && code != gv::GVGet__1 &&
           code != gv::GVGet__2 && code != gv::GVGetProperties && code != gv::GVGetDevices && code != gv::GVGetDomains &&
           code != gv::GVGetById;
  }

  void Serve(size_t instance) {
    HANDLE h = pipes_[instance];
    if (!ConnectNamedPipe(h, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    for (;;) {
      gv::GVServerCommunicationBoolRec header;
      DWORD n = 0;
      if (!ReadFile(h, &header, sizeof header, &n, nullptr) || n != sizeof header) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        codes_.push_back(header._uiCode);
      }
      if (header._uiCode == gv::GVDisconnect) return;
      if (header._uiCode == gv::EndContext) {
        responder_(header._uiCode, {});
        continue;
      }
      Bytes body;
      if (HasBody(header._uiCode)) {
        body.resize(65536);
        if (!ReadFile(h, body.data(), DWORD(body.size()), &n, nullptr) || n == 0) return;
        body.resize(n);
      } else if (header._uiCode == gv::GVGetById) {
        // The id asked for travels in the header: the responder gets the header.
        body.assign(reinterpret_cast<const char*>(&header), reinterpret_cast<const char*>(&header) + sizeof header);
      }
      for (const Bytes& message : responder_(header._uiCode, body)) {
        if (message.empty()) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (pipes_[instance] != INVALID_HANDLE_VALUE) CloseHandle(pipes_[instance]);
          pipes_[instance] = INVALID_HANDLE_VALUE;
          return;
        }
        DWORD written = 0;
        if (!WriteFile(h, message.data(), DWORD(message.size()), &written, nullptr)) return;
      }
    }
  }

  Responder responder_;
  std::mutex mutex_;
  std::vector<HANDLE> pipes_;
  std::vector<std::thread> threads_;
  std::vector<uint32_t> codes_;
};

}  // namespace gvmgrtest
