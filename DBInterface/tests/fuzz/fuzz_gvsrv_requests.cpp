// Fuzz target: GVSrv's sessions on whatever a client sends down the request
// pipe. The listener runs in this process on a machine made for it (no
// filter, so requests that need the driver fail there); each input is one
// client that sends a sequence of messages, takes every reply until the
// session ends, and closes. The next input starts once that session has gone.
//
// Input: a sequence of items, each led by one byte:
//   0 mod 3: a request header {code, status, value}; the next byte picks the
//            code (0-26: the 25 codes and two unknown ones), the next four
//            bytes give the value.
//   1 mod 3: a body of the size of one of the protocol's records (the next
//            byte picks which), filled from the input and zero past its end.
//   2 mod 3: a message of any size: a 16-bit length, then that many bytes.
// Needs root (the machine and its registry belong to root); without it every
// input is ignored.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Server.h"
#include "gv/ServerCommunication.h"
#include "machine/Init.h"
#include "nt/Machine.h"
#include "win32/Error.h"
#include "win32/NamedPipe.h"

namespace {

using namespace gv;

constexpr size_t kBodySizes[] = {
    sizeof(GVServerCommunicationRec),        sizeof(GVServerCommunicationBoolRec),
    sizeof(GVServerCommunicationGenericRec), sizeof(GVServerCommunicationRenameRec),
    sizeof(GVServerCommunicationDbRec),      sizeof(GVServerCommunicationBaseDbRec),
    sizeof(GVServerCommunicationParseRec),   sizeof(GVServerCommunicationUserRec),
    sizeof(GVServerCommunicationNodeRec),    sizeof(GVServerCommunicationFileRec),
};

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool empty() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  // n bytes into out, zero past the end of the input.
  void fill(void* out, size_t n) {
    if (n == 0) return;
    size_t take = at < size ? std::min(n, size - at) : 0;
    std::memset(out, 0, n);
    if (take) std::memcpy(out, data + at, take);
    at += take;
  }
};

std::vector<std::vector<char>> Messages(const uint8_t* data, size_t size) {
  std::vector<std::vector<char>> messages;
  Reader in{data, size};
  while (!in.empty() && messages.size() < 64) {
    uint8_t kind = in.byte();
    std::vector<char> m;
    switch (kind % 3) {
      case 0: {
        GVServerCommunicationBoolRec header;
        header._uiCode = in.byte() % (kGVServerRequestCount + 2);
        in.fill(&header._uiValue, sizeof header._uiValue);
        m.resize(sizeof header);
        std::memcpy(m.data(), &header, sizeof header);
        break;
      }
      case 1:
        m.resize(kBodySizes[in.byte() % std::size(kBodySizes)]);
        in.fill(m.data(), m.size());
        break;
      default: {
        uint16_t length = 0;
        in.fill(&length, sizeof length);
        m.resize(length);
        in.fill(m.data(), m.size());
        break;
      }
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

// Makes the machine and starts the listener once; false without root.
bool Started() {
  static const bool started = [] {
    if (::geteuid() != 0) return false;
    const char* tmp = std::getenv("GV_TEST_TMP");
    std::filesystem::path base = tmp && *tmp ? tmp : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(base);
    std::string pattern = (base / "gvsrv-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return false;
    // The machine goes with the process, so runs leave nothing behind.
    static const std::string made = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    std::filesystem::path root = std::filesystem::path(pattern) / "m";
    GvInitOptions options;
    options.root = root.string();
    options.computer = "FILESRV";
    GvVolumeSpec c;
    c.letter = 'C';
    options.volumes = {c};
    std::string summary, error;
    if (!GvInitMachine(options, &summary, &error)) return false;
    GvSetMachineRoot(root);
    std::filesystem::create_directories(root / "volumes" / "C" / "data" / "sub");
    gvsrv::CreateProcessMutex();
    static SECURITY_ATTRIBUTES attributes{};
    if (gvsrv::InitPipeSecurity(&attributes) != 0) return false;
    std::thread([] { gvsrv::ListenForClients(&attributes, [] { return true; }); }).detach();
    return true;
  }();
  return started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!Started()) return 0;
  std::vector<std::vector<char>> messages = Messages(data, size);
  GvPipeConnection connection;
  // The listener offers its instances again once the last session was
  // handed over; a client arriving before that may find the pipe busy.
  const std::string name = std::strrchr(gvsrv::kPipeName, '\\') + 1;
  DWORD rc;
  while ((rc = GvConnectLocalPipe(name, &connection)) == ERROR_PIPE_BUSY ||
         rc == ERROR_FILE_NOT_FOUND) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "cannot connect to the request pipe: %u\n", static_cast<unsigned>(rc));
    std::abort();
  }
  int fd = connection.fd;
  // Replies are taken as they come, so no reply the session writes waits.
  std::thread reader([fd] {
    std::vector<char> buffer(1 << 17);
    while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
    }
  });
  for (const std::vector<char>& m : messages) {
    if (::send(fd, m.data(), m.size(), MSG_NOSIGNAL) < 0) break;
  }
  ::shutdown(fd, SHUT_WR);
  reader.join();
  ::close(fd);
  // The session has disconnected; wait until it has given its slot back
  // (the two left are the listener's, for the instances it offers).
  while (gvsrv::ActiveSessions() > 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}
