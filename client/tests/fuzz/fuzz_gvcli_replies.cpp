// GVCli's handling of what a quota server answers: a scripted server on
// "\\.\pipe\GVServerNamedPipe" in a private machine root reads each request
// (header and body) and answers with the input's messages, so every reply
// record, stream element and state-change record the client reads is
// fuzzed. Input:
//   u8  number of calls (1-4), then one u8 per call picking the member
//   then groups, one per request the server reads: u8 message count (1-4),
//   then each message as a u16 length and its bytes
// A request that finds no group left is answered by ending the connection,
// and so is a stream whose group ends while the client reads on, so the
// client never waits on a silent server.
// Texts handed to the caller stay inside the buffer widths GVCli promises.
#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gv/GVCli.h"
#include "gvtest/FuzzInput.h"
#include "gvtest/TempDir.h"
#include "hc/list_mgr.h"
#include "nt/Machine.h"
#include "win32/Error.h"
#include "win32/NamedPipe.h"

namespace {

using namespace gv;
using Message = std::string;
using Group = std::vector<Message>;

constexpr const char* kPipeName = "\\\\.\\pipe\\GVServerNamedPipe";

// Size of each request code's body (0: none).
constexpr uint32_t kBodySize[kGVServerRequestCount] = {
    0,   0,   19482, 402, 392, 392, 392, 19482, 336, 392, 0,   280, 0,
    510, 392, 0,     0,   272, 510, 392, 0,     0,   528, 392, 0,   0,   392,
};

void SetUpMachine() {
  static gvtest::TempDir root("fuzzcli");
  static bool done = [] {
    GvSetMachineRoot(root.path());
    ::chmod(root.path().c_str(), 0755);
    // A server that says nothing more is given up after this long; the
    // scripted server answers at once, so only real silence reaches it.
    GvSetPipeWaitLimit(300);
    return true;
  }();
  (void)done;
}

HANDLE NewInstance() {
  return CreateNamedPipeA(kPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                          PIPE_UNLIMITED_INSTANCES, 8, 8, 0, nullptr);
}

// Serves connection after connection on its own thread until stopped,
// answering each request with the next group.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Group> groups) : groups_(std::move(groups)) {
    listening_ = NewInstance();
    if (listening_ == INVALID_HANDLE_VALUE) gvtest::FuzzFail("the pipe cannot be made");
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      if (listening_ != INVALID_HANDLE_VALUE) CloseHandle(listening_);
      if (session_ != INVALID_HANDLE_VALUE) CloseHandle(session_);
    }
    thread_.join();
  }

 private:
  void Run() {
    for (;;) {
      HANDLE h;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        h = listening_;
      }
      bool connected = ConnectNamedPipe(h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED ||
                       GetLastError() == ERROR_NO_DATA;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        // The next instance listens before this session is served, so a
        // client that comes back finds one.
        listening_ = NewInstance();
        session_ = h;
      }
      // A session that ends while the client waits to read is closed
      // without a disconnect, so the client still reads what was written
      // and then finds the server gone rather than silent.
      bool keep_unread = connected && Serve(h);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopping_) {
        if (!keep_unread) DisconnectNamedPipe(h);
        CloseHandle(h);
      }
      session_ = INVALID_HANDLE_VALUE;
    }
  }

  // Serves one connection; true when it ends while the client waits for
  // more of a stream than the group held.
  bool Serve(HANDLE h) {
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(h, buffer.data(), DWORD(buffer.size()), &n, nullptr) || n < 4) return false;
      uint32_t code = 0;
      std::memcpy(&code, buffer.data(), 4);
      if (code == GVDisconnect) return false;
      if (code < kGVServerRequestCount && kBodySize[code] != 0 &&
          (!ReadFile(h, buffer.data(), DWORD(buffer.size()), &n, nullptr) || n == 0))
        return false;
      if (code == EndContext) continue;  // no reply
      if (next_ == groups_.size()) return false;
      for (const Message& m : groups_[next_++]) {
        DWORD written = 0;
        if (!WriteFile(h, m.data(), DWORD(m.size()), &written, nullptr)) return false;
      }
      if (WantsMore(code, groups_[next_ - 1])) return true;
    }
  }

  // Whether a client reading the stream of code would read past the group:
  // it reads elements until one of another size or a non-zero status.
  static bool WantsMore(uint32_t code, const Group& group) {
    uint32_t element = code == GVGetAllUsers || code == GVGetDomains ? sizeof(GVServerCommunicationUserRec)
                       : code == GVGetFiles                          ? sizeof(GVServerCommunicationFileRec)
                       : code == GVStateChanged                      ? sizeof(GVServerCommunicationStateChangedRec)
                                                                     : 0;
    if (element == 0) return false;
    for (const Message& m : group) {
      uint32_t status = 0;
      if (m.size() >= 8) std::memcpy(&status, m.data() + 4, 4);
      if (m.size() != element || status != 0) return false;
    }
    return true;
  }

  std::vector<Group> groups_;
  size_t next_ = 0;
  std::mutex mutex_;
  bool stopping_ = false;
  HANDLE listening_ = INVALID_HANDLE_VALUE;
  HANDLE session_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
};

// A text the client handed over ends inside its buffer.
void CheckText(const char* text, size_t width, const char* what) {
  if (strnlen(text, width) == width) gvtest::FuzzFail(std::string(what) + " is not closed inside its buffer");
}

// Calls one member as a caller does; streams are read to their end.
void Call(GVCli& cli, uint8_t which) {
  switch (which % 14) {
    case 0: {
      GravonelDbRec r;
      for (int i = 0; i < 8 && cli.Get(&r) == 0; ++i) {}
      break;
    }
    case 1: {
      GravonelBaseDbRec r;
      for (int i = 0; i < 8 && cli.Get(&r, 0) == 0; ++i) {}
      break;
    }
    case 2: {
      GravonelDbRec r;
      cli.Get(&r, "C:", "\\dir", "owner", 0);
      break;
    }
    case 3: {
      GravonelDbRec r;
      cli.Save(&r, 0);
      break;
    }
    case 4:
      cli.DoesObjectExist("C:\\dir");
      break;
    case 5: {
      GVServerCommunicationUserRec r;
      int first = 1;
      for (int i = 0; i < 8 && cli.GetAllUsers(&r, &first) == 0; ++i) {}
      break;
    }
    case 6: {
      char local[GVCli::kPathOutSize];
      uint64_t size = 0;
      int not_ntfs = 0;
      if (cli.ParseObjectName("C:\\dir", 0, local, &size, &not_ntfs) == 0)
        CheckText(local, sizeof local, "the local path");
      break;
    }
    case 7: {
      char device[GVCli::kPathOutSize], path[GVCli::kPathOutSize];
      std::memset(device, 'x', sizeof device);
      std::memset(path, 'x', sizeof path);
      cli.ParseDeviceFile(device, path, "C:\\dir");
      break;
    }
    case 8: {
      hc::list_mgr list;  // owns and frees what it is handed
      cli.GetStateChanged(&list);
      break;
    }
    case 9: {
      char roots[GVCli::kDeviceListSize];
      cli.GetDevices(roots, sizeof roots);
      break;
    }
    case 10: {
      GVServerCommunicationFileRec r;
      int first = 1;
      for (int i = 0; i < 8 && cli.GetFiles("C:\\", &r, &first) == 0; ++i) {}
      break;
    }
    case 11: {
      char version[8], build[8], type[20], owner[80], organization[80], reserved[30], directory[260];
      cli.GetProperties(version, build, type, owner, organization, reserved, directory);
      break;
    }
    case 12: {
      char name[GVCli::kUserNameSize];
      int admin = 0;
      if (cli.UserInfo(name, admin) == 0) CheckText(name, sizeof name, "the user name");
      break;
    }
    default: {
      GVServerCommunicationUserRec r;
      int first = 1;
      for (int i = 0; i < 8 && cli.GetDomains(&r, &first) == 0; ++i) {}
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpMachine();
  gvtest::FuzzInput in(data, size);
  std::vector<uint8_t> calls(1 + in.U8() % 4);
  for (uint8_t& c : calls) c = in.U8();
  std::vector<Group> groups;
  while (!in.empty() && groups.size() < 64) {
    Group& g = groups.emplace_back(1 + in.U8() % 4);
    for (Message& m : g) m = Message(in.Prefixed16());
  }
  ScriptedServer server(std::move(groups));
  {
    GVCli cli;
    for (uint8_t c : calls) Call(cli, c);
  }  // Disconnect
  return 0;
}
