// Fuzz target: the engine's frame reader and reply dispatcher on bytes from
// a server module.
//
// The first byte chooses what the rest is:
//   even: a TCP byte stream, read frame by frame by ServerCommunication
//         until it fails; each frame's payload goes to the dispatcher as a
//         reply (u32 code, data).
//   odd:  reply entries {u16 code, u16 length, data} handed straight to the
//         dispatcher.
// The second byte picks the result container: a list that keeps or frees its
// elements, a file-header tree of a given server class, or none.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hc/EngineRequest.h"
#include "hc/ErrorState.h"
#include "hc/ReplyDispatcher.h"
#include "hc/ServerCommunication.h"
#include "hc/Transfer.h"
#include "hc/kstructure_mgr.h"
#include "hc/list_mgr.h"

namespace {

using namespace hc;

struct Container {
  explicit Container(uint8_t choice) {
    switch (choice % 4) {
      case 0:
        list = new list_mgr(1);
        rc = ResultContainer::ForList(list);
        break;
      case 1:
        list = new list_mgr(0);
        rc = ResultContainer::ForList(list);
        break;
      case 2:
        tree = new kstructure_mgr(1);
        tree->_cDeleteData = 1;
        tree->_uiServerClass = (choice >> 2) % 6;
        tree->_uiFileSystemType = (choice >> 5) == 1 ? 10 : 2;
        rc = ResultContainer::ForTree(tree);
        break;
      default:
        break;
    }
  }
  ~Container() {
    if (list != nullptr) {
      // What the list holds is freed here, the process-wide transfer block
      // excepted.
      list->set_delete_element_data(0);
      list->first();
      while (list->count() > 0) {
        void* pv = nullptr;
        list->current(&pv);
        list->remove();
        if (pv != ReplyTransferBlock()) ::operator delete(pv);
      }
      delete list;
    }
    delete tree;
  }
  void* Pointer() { return (list || tree) ? &rc : nullptr; }

  list_mgr* list = nullptr;
  kstructure_mgr* tree = nullptr;
  ResultContainer rc;
};

void Dispatch(const uint8_t* data, size_t size, Container& c) {
  while (size >= 4) {
    uint16_t code = static_cast<uint16_t>(data[0] << 8 | data[1]);
    size_t len = static_cast<size_t>(data[2] << 8 | data[3]);
    data += 4;
    size -= 4;
    if (len > size) len = size;
    // The data is copied so that a read past it is seen by the sanitizer.
    std::vector<char> copy(data, data + len);
    ReplyEntry e[2] = {};
    e[0].usCode = code;
    e[0].usLength = static_cast<uint16_t>(len);
    e[0].pcData = copy.data();
    SRVCOM::process_reply(e, c.Pointer());
    data += len;
    size -= len;
  }
}

void ReadFrames(const uint8_t* data, size_t size, Container& c) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
  if (size > 65536) size = 65536;  // within the socket's buffer
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(sv[1], data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(sv[1], SHUT_WR);
  ServerCommunication com;
  int32_t fd = sv[0];
  std::vector<char> buffer(kReplyBufferSize);
  for (;;) {
    int32_t got = 0;
    if (com.NetRecvEntireMsg(&fd, buffer.data(), static_cast<uint32_t>(buffer.size()), &got) !=
        nullptr) {
      break;
    }
    if (got < 4 || got - 4 > 0xFFFF) continue;
    uint32_t code = 0;
    std::memcpy(&code, buffer.data(), 4);
    std::vector<char> payload(buffer.begin() + 4, buffer.begin() + got);
    ReplyEntry e[2] = {};
    e[0].usCode = static_cast<uint16_t>(ntohl(code) & 0xFFFF);
    e[0].usLength = static_cast<uint16_t>(got - 4);
    e[0].pcData = payload.data();
    SRVCOM::process_reply(e, c.Pointer());
  }
  if (fd != -1) ::close(fd);
  ::close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  InstallReplyDispatcher();
  ErrorState::Reset(GlobalErrorState());
  Container c(data[1]);
  if (data[0] % 2 == 0) {
    ReadFrames(data + 2, size - 2, c);
  } else {
    Dispatch(data + 2, size - 2, c);
  }
  return 0;
}
