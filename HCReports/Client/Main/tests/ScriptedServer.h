// A test in-process server: answers each request with the replies a script
// gives for it (through a real server-side ServerCommunication, so each
// reply reaches the installed reply dispatcher), then reply 1000, and
// counts the requests by code.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hc/EngineRequest.h"
#include "hc/ServerCommunication.h"
#include "hc/ServerHeaderRecords.h"

namespace hc::scripted {

struct Reply {
  uint32_t code;
  std::string data;
};

// The top-of-tree reply record (reply 8) of an NT file listing under path,
// as it travels.
inline std::string TopOfTree(uint32_t id, const std::string& path) {
  KOSK_TOPOFTREE t;
  t.Clear();
  t.id = id;
  t.os_code = 4;
  t.fs_code = 2;
  std::strncpy(t.file_spec, path.c_str(), sizeof t.file_spec - 1);
  t.ConvertHostToNetworkByteOrder();
  return std::string(reinterpret_cast<const char*>(&t), sizeof t);
}

using Script = std::function<std::vector<Reply>(uint32_t code, const KOBJ_BUFFER& object,
                                                const std::string& data)>;

class ScriptedServer : public InProcessServer {
 public:
  static inline std::map<uint32_t, int> requests;
  static inline Script script;

  static void Install(Script s) {
    requests.clear();
    script = std::move(s);
    SetInProcessServerFactory([]() -> InProcessServer* { return new ScriptedServer; });
  }

  const char* MainLoop(const char* pcMessage, int32_t iLength, void* pv) override {
    KOBJ_BUFFER object;
    if (side_.netopen(&object, kTransportInProcessServer, 7, -1) != nullptr) return "open";
    uint32_t code = 0;
    std::memcpy(&code, pcMessage, 4);
    code = ntohl(code);
    object.Clear();
    if (iLength >= kRequestHeaderSize) {
      std::memcpy(static_cast<void*>(&object), pcMessage + 4, sizeof object);
      object.ConvertNetworkToHostByteOrder();
    }
    std::string data = iLength > kRequestHeaderSize
                           ? std::string(pcMessage + kRequestHeaderSize, iLength - kRequestHeaderSize)
                           : std::string();
    ++requests[code];
    if (script) {
      for (const Reply& r : script(code, object, data)) {
        uint32_t n = htonl(r.code);
        std::string msg(reinterpret_cast<const char*>(&n), 4);
        msg += r.data;
        if (const char* pc = side_.netsend(msg.data(), static_cast<int32_t>(msg.size()), pv)) {
          return pc;
        }
      }
    }
    const char done[5] = {0, 0, 0x03, static_cast<char>(0xE8), 0};
    return side_.netsend(done, 5, pv);
  }

 private:
  ServerCommunication side_;
};

}  // namespace hc::scripted
