// Device control from other processes through the device socket, and what
// the quota it sets does to real programs on the mounted volume; the device
// socket under bad input; many writers at once.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MachineFixture.h"
#include "gvtest/ProcStatus.h"
#include "machine/DeviceSocket.h"
#include "gvfilter/QuotaBuffer.h"
#include "win32/DeviceIo.h"
#include "win32/DeviceWire.h"
#include "win32/DosDevice.h"
#include "win32/Error.h"
#include "win32/File.h"
#include "win32/Handle.h"
#include "nt/Token.h"

namespace gvsystem {
namespace {

constexpr char16_t kVolumeC[] = u"\\Device\\Harddisk0\\Partition1";

class DeviceSystemTest : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    if (!HasFatalFailure() && !FilterListed()) GTEST_SKIP() << "GvFilter.so is not built";
  }

  static QUOTA_BUFFER Request(const std::u16string& path, int64_t limit, uint16_t flags) {
    QUOTA_BUFFER b{};
    b.perm_quota = limit;
    b.flags = static_cast<uint16_t>(flags | QB_NO_SCAN);
    std::u16string volume = kVolumeC;
    std::copy(volume.begin(), volume.end(), b.volume_name);
    std::copy(path.begin(), path.end(), b.object_path);
    return b;
  }

  // Sends one quota request to the control device; returns the Win32 result.
  static DWORD Control(DWORD code, QUOTA_BUFFER* b) {
    HANDLE device = CreateFileA("\\\\.\\ZuZiDerurado", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    if (device == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(device, code, b, sizeof *b, b, sizeof *b, &returned, nullptr);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(device);
    return error;
  }

  // The object's usage as the filter counts it.
  static int64_t Usage(const std::u16string& path) {
    QUOTA_BUFFER b = Request(path, 0, 0);
    EXPECT_EQ(Control(IOCTL_QUOTA_GET, &b), ERROR_SUCCESS);
    return b.used_quota;
  }

  // The allocations on disk below a folder: each file's size rounded up to
  // the 4096-byte cluster of C:.
  int64_t Allocations(const std::string& folder) {
    std::string out;
    Sh("find " + Quote(folder) + " -type f -printf '%s\\n'", &out);
    int64_t total = 0;
    std::istringstream lines(out);
    int64_t size;
    while (lines >> size) total += (size + 4095) / 4096 * 4096;
    return total;
  }
};

TEST_F(DeviceSystemTest, AQuotaAddedByAnotherProcessRefusesDdPastTheLimit) {
  std::string v = MountPoint('C');
  ASSERT_EQ(Sh("mkdir " + Quote(v + "/q")), 0);
  // The control device's DOS name is in the registry once its link is made.
  char target[256] = {};
  ASSERT_GT(QueryDosDeviceA("ZuZiDerurado", target, sizeof target), 0u);
  EXPECT_STREQ(target, "\\Device\\ZuZiDerurado");

  QUOTA_BUFFER add = Request(u"\\q", 1 << 20, 0);
  ASSERT_EQ(Control(IOCTL_QUOTA_ADD, &add), ERROR_SUCCESS);
  std::string out;
  EXPECT_NE(Sh("dd if=/dev/zero of=" + Quote(v + "/q/f") + " bs=64k count=64", &out), 0);
  EXPECT_NE(out.find("Disk quota exceeded"), std::string::npos) << out;
  EXPECT_LE(std::filesystem::file_size(Backing('C') + "/q/f"), 1u << 20);
  EXPECT_EQ(Usage(u"\\q"), Allocations(Backing('C') + "/q"));
  // Appends cannot pass the limit either.
  EXPECT_NE(Sh("head -c 100000 /dev/zero >> " + Quote(v + "/q/f"), &out), 0);
  EXPECT_NE(out.find("Disk quota exceeded"), std::string::npos) << out;
  EXPECT_LE(std::filesystem::file_size(Backing('C') + "/q/f"), 1u << 20);

  // With the disk-full flag the same refusal reads as a full disk.
  QUOTA_BUFFER full = Request(u"\\q", 1 << 20, QB_DISK_FULL);
  ASSERT_EQ(Control(IOCTL_QUOTA_MODIFY, &full), ERROR_SUCCESS);
  EXPECT_NE(Sh("dd if=/dev/zero of=" + Quote(v + "/q/g") + " bs=64k count=64", &out), 0);
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;

  // Removing the files gives the room back, and the quota survives a restart.
  ASSERT_EQ(Sh("rm " + Quote(v + "/q/f") + " " + Quote(v + "/q/g")), 0);
  EXPECT_EQ(Usage(u"\\q"), 0);
  ASSERT_TRUE(Stop(&out)) << out;
  ASSERT_TRUE(Start(&out)) << out;
  QUOTA_BUFFER after = Request(u"\\q", 0, 0);
  ASSERT_EQ(Control(IOCTL_QUOTA_GET, &after), ERROR_SUCCESS);
  EXPECT_EQ(after.perm_quota, 1 << 20);
}

TEST_F(DeviceSystemTest, AnOrdinaryUserCannotAddAQuota) {
  TestUser user;
  ASSERT_TRUE(user.ok());
  ASSERT_EQ(Sh("mkdir " + Quote(MountPoint('C') + "/u")), 0);
  // A child process acting as the user: its peer credentials are the user's.
  pid_t child = fork();
  if (child == 0) {
    std::string id;
    uid_t uid = static_cast<uid_t>(std::stoul((Sh("id -u " + user.name(), &id), id)));
    if (setgid(65534) != 0 || setuid(uid) != 0) _exit(90);
    QUOTA_BUFFER add = Request(u"\\u", 1 << 20, 0);
    DWORD result = Control(IOCTL_QUOTA_ADD, &add);
    _exit(result == ERROR_PRIVILEGE_NOT_HELD || result == ERROR_ACCESS_DENIED ? 0 : 91);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  QUOTA_BUFFER get = Request(u"\\u", 0, 0);
  EXPECT_NE(Control(IOCTL_QUOTA_GET, &get), ERROR_SUCCESS);
}

TEST_F(DeviceSystemTest, RequestsRunUnderTheImpersonatedClientOnlyForPeersWithTheRight) {
  ASSERT_EQ(Sh("mkdir " + Quote(MountPoint('C') + "/imp")), 0);
  // Root acting for an ordinary client: the request runs as the client.
  GvImpersonate(GvTokenForAccount(65534, 65534, {}));
  QUOTA_BUFFER add = Request(u"\\imp", 1 << 20, 0);
  DWORD as_client = Control(IOCTL_QUOTA_ADD, &add);
  GvRevertToSelf();
  EXPECT_EQ(as_client, ERROR_PRIVILEGE_NOT_HELD);
  add = Request(u"\\imp", 1 << 20, 0);
  EXPECT_EQ(Control(IOCTL_QUOTA_ADD, &add), ERROR_SUCCESS);
  // An ordinary peer naming root as its client is refused.
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    GvImpersonate(GvTokenForAccount(0, 0, {}));
    QUOTA_BUFFER b = Request(u"\\imp", 2 << 20, 0);
    _exit(Control(IOCTL_QUOTA_MODIFY, &b) == ERROR_ACCESS_DENIED ? 0 : 91);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  QUOTA_BUFFER get = Request(u"\\imp", 0, 0);
  ASSERT_EQ(Control(IOCTL_QUOTA_GET, &get), ERROR_SUCCESS);
  EXPECT_EQ(get.perm_quota, 1 << 20);
}

// Requests on objects sent over one kept connection of the control device
// (as the quota server sends them): each opens its object anew and runs
// under the client the thread acts for at that moment, so one connection
// serves callers of different rights one after the other, and it stays the
// control device's.
TEST_F(DeviceSystemTest, NamedControlsRunEachUnderTheClientOfTheirMoment) {
  const std::string v = MountPoint('C');
  ASSERT_EQ(Sh("mkdir -p " + Quote(v + "/q")), 0);
  HANDLE connection =
      GvOpenForDeviceControl("\\\\.\\ZuZiDerurado", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(connection, INVALID_HANDLE_VALUE);
  // One named request as the client (uid 65534) or as root.
  auto send = [&](DWORD code, const char* name, bool as_client, int64_t limit, QUOTA_BUFFER* out) -> DWORD {
    QUOTA_BUFFER b{};
    b.perm_quota = limit;
    b.flags = QB_NO_SCAN;
    DWORD returned = 0;
    const bool get = code == IOCTL_QUOTA_GET;
    if (as_client) GvImpersonate(GvTokenForAccount(65534, 65534, {}));
    BOOL ok = GvDeviceIoControlNamed(connection, name, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, code,
                                     &b, sizeof b, get ? &b : nullptr, get ? sizeof b : 0, &returned);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (as_client) GvRevertToSelf();
    if (ok && get && returned != sizeof b) return ERROR_INVALID_DATA;
    if (out) *out = b;
    return error;
  };
  constexpr DWORD kAnyError = 0xFFFFFFFFu;
  struct Step {
    const char* what;
    DWORD code;
    const char* name;
    bool as_client;
    int64_t limit;
    DWORD expected;  // kAnyError: refused, whatever the code
  };
  const Step steps[] = {
      {"the client may not add", IOCTL_QUOTA_ADD, "C:\\q", true, 1 << 20, ERROR_PRIVILEGE_NOT_HELD},
      {"root adds on the same connection", IOCTL_QUOTA_ADD, "C:\\q", false, 1 << 20, ERROR_SUCCESS},
      {"the client reads it", IOCTL_QUOTA_GET, "C:\\q", true, 0, ERROR_SUCCESS},
      {"the client may not change it", IOCTL_QUOTA_MODIFY, "C:\\q", true, 2 << 20, ERROR_PRIVILEGE_NOT_HELD},
      {"nor delete it", IOCTL_QUOTA_DELETE, "C:\\q", true, 0, ERROR_PRIVILEGE_NOT_HELD},
      {"a name that does not exist", IOCTL_QUOTA_GET, "C:\\nothing", false, 0, ERROR_FILE_NOT_FOUND},
      {"a name climbing out of the volume", IOCTL_QUOTA_GET, "C:\\..\\..", false, 0, kAnyError},
      {"an unknown drive", IOCTL_QUOTA_GET, "Q:\\q", false, 0, kAnyError},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    QUOTA_BUFFER got{};
    DWORD result = send(step.code, step.name, step.as_client, step.limit, &got);
    if (step.expected == kAnyError) {
      EXPECT_NE(result, ERROR_SUCCESS);
    } else {
      EXPECT_EQ(result, step.expected);
    }
    if (step.code == IOCTL_QUOTA_GET && result == ERROR_SUCCESS) EXPECT_EQ(got.perm_quota, 1 << 20);
  }
  // The connection still stands for the control device: the machine-wide
  // list answers on it, with the entry root made.
  QUOTA_BUFFER first{};
  first.flags = QB_WILD;
  first.continuation = 0xFFFFFFFFu;
  first.entry_index = 0xFFFFFFFFu;
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(connection, IOCTL_QUOTA_GET, &first, sizeof first, &first, sizeof first, &returned,
                              nullptr))
      << GetLastError();
  EXPECT_EQ(first.perm_quota, 1 << 20);
  CloseHandle(connection);
  // Nothing stays open: the folder can be removed.
  EXPECT_EQ(Sh("rmdir " + Quote(v + "/q")), 0);
}

TEST_F(DeviceSystemTest, AKilledMachineLoadsItsQuotasAgain) {
  std::string v = MountPoint('C');
  ASSERT_EQ(Sh("mkdir " + Quote(v + "/k")), 0);
  QUOTA_BUFFER add = Request(u"\\k", 64 << 20, 0);
  ASSERT_EQ(Control(IOCTL_QUOTA_ADD, &add), ERROR_SUCCESS);
  // The kill finds a file open, written and charged.
  int during = open((v + "/k/during").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(during, 0) << strerror(errno);
  std::string block(64 << 10, '\0');
  for (int i = 0; i < 16; ++i) ASSERT_EQ(write(during, block.data(), block.size()), ssize_t{64 << 10});
  EXPECT_EQ(Usage(u"\\k"), 1 << 20);
  KillMachine();
  close(during);
  std::string out;
  ASSERT_TRUE(Start(&out)) << out;
  QUOTA_BUFFER get = Request(u"\\k", 0, 0);
  ASSERT_EQ(Control(IOCTL_QUOTA_GET, &get), ERROR_SUCCESS);
  EXPECT_EQ(get.perm_quota, 64 << 20);
  // Writing on goes on being charged and refused past the limit.
  EXPECT_NE(Sh("dd if=/dev/zero of=" + Quote(v + "/k/after") + " bs=1M count=80", &out), 0);
  EXPECT_NE(out.find("Disk quota exceeded"), std::string::npos) << out;
}

// Sends raw bytes on a fresh connection and returns the reply's status, or
// a negative number when no reply came.
int64_t RawRequest(const std::string& socket_path, const std::vector<unsigned char>& bytes, bool close_early = false) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (close_early) {
    close(fd);
    return 0;
  }
  unsigned char reply[sizeof(GvDeviceReply) + 16];
  ssize_t got = recv(fd, reply, sizeof reply, 0);
  close(fd);
  if (got < static_cast<ssize_t>(sizeof(GvDeviceReply))) return -2;
  GvDeviceReply r;
  std::memcpy(&r, reply, sizeof r);
  return r.status;
}

std::vector<unsigned char> OpenRequest(const std::string& name, uint32_t extra_length = 0) {
  GvDeviceRequest request{};
  request.magic = kGvDeviceRequestMagic;
  request.op = kGvDeviceOpen;
  request.disposition = 1;  // open
  request.payload_length = static_cast<uint32_t>(name.size()) + extra_length;
  std::vector<unsigned char> bytes(sizeof request);
  std::memcpy(bytes.data(), &request, sizeof request);
  bytes.insert(bytes.end(), name.begin(), name.end());
  return bytes;
}

// A named control request (a quota get) carrying payload.
std::vector<unsigned char> NamedPayloadRequest(const std::vector<unsigned char>& payload) {
  GvDeviceRequest request{};
  request.magic = kGvDeviceRequestMagic;
  request.op = kGvDeviceNamedControl;
  request.code = IOCTL_QUOTA_GET;
  request.output_length = sizeof(QUOTA_BUFFER);
  request.payload_length = static_cast<uint32_t>(payload.size());
  std::vector<unsigned char> bytes(sizeof request);
  std::memcpy(bytes.data(), &request, sizeof request);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// Its payload: the name's length as declared, the name, `input` zero bytes.
std::vector<unsigned char> NamedRequest(const std::string& name, uint32_t declared, uint32_t input) {
  std::vector<unsigned char> payload(sizeof declared);
  std::memcpy(payload.data(), &declared, sizeof declared);
  payload.insert(payload.end(), name.begin(), name.end());
  payload.resize(payload.size() + input, 0);
  return NamedPayloadRequest(payload);
}

TEST_F(DeviceSystemTest, TheDeviceSocketAnswersBadInputWithAnErrorAndGoesOn) {
  std::string socket_path = Root() + "/run/kernel.sock";
  ASSERT_EQ(Sh("printf outside > " + Quote(Root() + "/outside")), 0);
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
  };
  std::vector<unsigned char> truncated = OpenRequest("C:\\x");
  truncated.resize(10);
  std::vector<unsigned char> bad_magic = OpenRequest("C:\\x");
  bad_magic[0] ^= 0xFF;
  std::vector<unsigned char> long_name(sizeof(GvDeviceRequest) + kGvDeviceMaxPayload + 100, 'a');
  std::memcpy(long_name.data(), OpenRequest("").data(), sizeof(GvDeviceRequest));
  const std::vector<Case> cases = {
      {"truncated header", truncated},
      {"wrong magic", bad_magic},
      {"length that is not the message's", OpenRequest("C:\\x", 7)},
      {"over-long message", long_name},
      {"invalid UTF-8", OpenRequest("C:\\bad\xff\xfe")},
      {"climbing out with ..", OpenRequest("C:\\..\\..\\outside")},
      {"not a device or volume", OpenRequest("relative\\name")},
      {"unknown drive", OpenRequest("Q:\\x")},
      {"device name with a path", OpenRequest("\\\\.\\ZuZiDerurado\\..\\x")},
      {"over-long component", OpenRequest("C:\\" + std::string(300, 'n'))},
      {"named control whose name runs past the payload", NamedRequest("C:\\", 1000, 0)},
      {"named control without its name's length", NamedPayloadRequest({1, 0})},
      {"named control climbing out with ..", NamedRequest("C:\\..\\outside", 13, sizeof(QUOTA_BUFFER))},
      {"named control with a record too short", NamedRequest("C:\\", 3, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t status = RawRequest(socket_path, c.bytes);
    EXPECT_LT(status, 0);  // an NTSTATUS error, or no reply for what is not a request at all
    EXPECT_NE(status, -1);  // the daemon still takes connections
  }
  // A peer that closes mid-request, many times over.
  for (int i = 0; i < 20; ++i) RawRequest(socket_path, OpenRequest("C:\\"), true);
  EXPECT_EQ(Sh("test \"$(cat " + Quote(Root() + "/outside") + ")\" = outside"), 0);
  // Still serving: a good open succeeds.
  EXPECT_EQ(RawRequest(socket_path, OpenRequest("\\\\.\\ZuZiDerurado")), 0);
  EXPECT_EQ(Sh("printf ok > " + Quote(MountPoint('C') + "/alive")), 0);
}

// The device socket's bounds on ordinary users, set small and applied by
// booting the machine again.
class DeviceSocketBoundsTest : public DeviceSystemTest {
 protected:
  void Restart(DWORD per_account, DWORD all, DWORD idle_ms) {
    std::string out;
    ASSERT_TRUE(Stop(&out)) << out;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\DeviceSocket", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (auto [name, value] : {std::pair<const char*, DWORD>{"MaxConnectionsPerAccount", per_account},
                               {"MaxConnections", all},
                               {"IdleMilliseconds", idle_ms}})
      RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    ASSERT_TRUE(Start(&out)) << out;
  }

  static uid_t UidOf(const std::string& name) {
    std::string id;
    Sh("id -u " + name, &id);
    return static_cast<uid_t>(std::stoul(id));
  }

  // A child acting as uid that opens the control device `attempts` times,
  // keeping every handle it gets, writes "<opened> <refused as busy>\n" to
  // its pipe and holds the handles until the pipe's other end closes.
  struct Holder {
    pid_t pid = -1;
    int from = -1, to = -1;
    int opened = -1, refused = -1;
  };
  // The sockets the process holds open.
  static size_t SocketDescriptors(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      n += std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0;
    return n;
  }

  // Waits (a minute at most) until the process holds at most `most` sockets.
  static bool SocketsFallTo(pid_t pid, size_t most) {
    for (int i = 0; i < 6000; ++i) {
      if (SocketDescriptors(pid) <= most) return true;
      usleep(10000);
    }
    return false;
  }

  static Holder HoldConnections(uid_t uid, int attempts) {
    int up[2], down[2];
    Holder h;
    if (pipe(up) != 0 || pipe(down) != 0) return h;
    h.pid = fork();
    if (h.pid == 0) {
      close(up[0]);
      close(down[1]);
      if (setgid(65534) != 0 || setuid(uid) != 0) _exit(90);
      int opened = 0, refused = 0;
      std::vector<HANDLE> held;
      for (int i = 0; i < attempts; ++i) {
        HANDLE device = CreateFileA("\\\\.\\ZuZiDerurado", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    0, nullptr);
        if (device != INVALID_HANDLE_VALUE) {
          held.push_back(device);
          ++opened;
        } else if (GetLastError() == ERROR_NO_SYSTEM_RESOURCES) {
          ++refused;
        }
      }
      std::string line = std::to_string(opened) + " " + std::to_string(refused) + "\n";
      (void)!write(up[1], line.data(), line.size());
      char c;
      (void)!read(down[0], &c, 1);
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    h.from = up[0];
    h.to = down[1];
    char text[64] = {};
    ssize_t n = read(h.from, text, sizeof text - 1);
    if (n > 0) sscanf(text, "%d %d", &h.opened, &h.refused);
    return h;
  }
  static void Release(Holder* h) {
    if (h->to >= 0) close(h->to);
    if (h->from >= 0) close(h->from);
    int status = 0;
    if (h->pid > 0) waitpid(h->pid, &status, 0);
    h->pid = -1;
    h->to = h->from = -1;
  }
};

TEST_F(DeviceSocketBoundsTest, AccountsHoldingAllTheyCanLeaveANewAccountAndRootWorking) {
  TestUser flooder;
  ASSERT_TRUE(flooder.ok());
  // 24 ordinary connections, 12 of them kept for accounts holding none, 16
  // at most an account.
  ASSERT_NO_FATAL_FAILURE(Restart(16, 24, 0));
  std::string v = MountPoint('C');
  ASSERT_EQ(Sh("mkdir " + Quote(v + "/f")), 0);
  const pid_t daemon = MachinePid();
  ASSERT_GT(daemon, 0);
  const size_t sockets = SocketDescriptors(daemon);
  // Accounts arrive one after another, each asking for all it can get and
  // holding it: the first gets what lies outside the kept connections, the
  // others their first one each. Accounts of this test only: uids no other
  // test uses (the daemon knows a peer by its uid; no name is needed).
  const uid_t base = 3500000 + (static_cast<uid_t>(getpid()) % 10000) * 100;
  struct Arrival {
    uid_t uid;
    int asks;
    int opened;
  };
  std::vector<Arrival> arrivals = {{UidOf(flooder.name()), 400, 12}, {65534, 100, 1}};
  for (uid_t i = 0; i < 11; ++i) arrivals.push_back({base + i, 100, 1});
  std::vector<Holder> holders;
  // Released on every path, newest first: a holder made later keeps the
  // earlier ones' pipes too.
  struct ReleaseAll {
    std::vector<Holder>* holders;
    ~ReleaseAll() {
      for (auto h = holders->rbegin(); h != holders->rend(); ++h) Release(&*h);
    }
  } release_all{&holders};
  for (const Arrival& a : arrivals) {
    holders.push_back(HoldConnections(a.uid, a.asks));
    EXPECT_EQ(holders.back().opened, a.opened) << "uid " << a.uid;
    EXPECT_EQ(holders.back().refused, a.asks - a.opened) << "uid " << a.uid;
  }
  // Every connection is held now, by more accounts than the kept ones: the
  // next account waits for one (refused, as busy) ...
  Holder shut_out = HoldConnections(base + 50, 1);
  EXPECT_EQ(shut_out.opened, 0);
  Release(&shut_out);
  // ... while root's device control and volume I/O go on.
  QUOTA_BUFFER add = Request(u"\\f", 1 << 20, 0);
  EXPECT_EQ(Control(IOCTL_QUOTA_ADD, &add), ERROR_SUCCESS);
  std::vector<HANDLE> root_handles;
  for (int i = 0; i < 100; ++i) {
    HANDLE device = CreateFileA("\\\\.\\ZuZiDerurado", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    EXPECT_NE(device, INVALID_HANDLE_VALUE);
    if (device != INVALID_HANDLE_VALUE) root_handles.push_back(device);
  }
  for (HANDLE h : root_handles) CloseHandle(h);
  std::string out;
  EXPECT_EQ(Sh("dd if=/dev/zero of=" + Quote(v + "/f/data") + " bs=64k count=4 2>&1 && cat " + Quote(v + "/f/data") +
                   " | wc -c",
               &out),
            0)
      << out;
  EXPECT_NE(out.find("262144"), std::string::npos) << out;
  EXPECT_EQ(Usage(u"\\f"), 262144);
  // One account leaving gives a newcomer its place, once the daemon has
  // given back the connection it closed.
  Release(&holders.back());
  holders.pop_back();
  size_t still_held = 0;
  for (const Holder& h : holders) still_held += static_cast<size_t>(h.opened);
  ASSERT_TRUE(SocketsFallTo(daemon, sockets + still_held)) << "the daemon still holds the closed connection";
  Holder newcomer = HoldConnections(base + 60, 1);
  EXPECT_EQ(newcomer.opened, 1);
  Release(&newcomer);
  for (auto h = holders.rbegin(); h != holders.rend(); ++h) Release(&*h);
  // Their connections were given back when they closed them: the daemon
  // forgets a connection before it closes its descriptor, so once it holds
  // no more sockets than before they came, every one has been given back.
  ASSERT_TRUE(SocketsFallTo(daemon, sockets)) << "the daemon still holds the closed connections";
  Holder again = HoldConnections(UidOf(flooder.name()), 20);
  EXPECT_EQ(again.opened, 12);
  Release(&again);
}

// Connects to the device socket and opens the control device on it; -1 on
// failure.
int OpenRaw(const std::string& socket_path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  std::vector<unsigned char> open = OpenRequest("\\\\.\\ZuZiDerurado");
  unsigned char reply[sizeof(GvDeviceReply) + 16];
  GvDeviceReply r{};
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(fd, open.data(), open.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(open.size()) ||
      recv(fd, reply, sizeof reply, 0) < static_cast<ssize_t>(sizeof r) || (std::memcpy(&r, reply, sizeof r), r.status)) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(DeviceSocketBoundsTest, AnOrdinaryUsersIdleConnectionIsClosedAndRootsIsKept) {
  ASSERT_NO_FATAL_FAILURE(Restart(16, 24, 500));
  std::string socket_path = Root() + "/run/kernel.sock";
  int root_fd = OpenRaw(socket_path);
  ASSERT_GE(root_fd, 0);
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    int fd = OpenRaw(socket_path);
    if (fd < 0) _exit(91);
    auto opened = std::chrono::steady_clock::now();
    // Asks nothing more: the kernel ends the connection (bounded here so a
    // fault fails the test instead of hanging it).
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 120000) != 1) _exit(92);
    char byte;
    if (recv(fd, &byte, 1, 0) != 0) _exit(93);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened);
    _exit(waited.count() >= 400 ? 0 : 94);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Root's connection, idle longer than the limit by now, still answers.
  usleep(600000);
  QUOTA_BUFFER get = Request(u"\\", 0, 0);
  GvDeviceRequest control{};
  control.magic = kGvDeviceRequestMagic;
  control.op = kGvDeviceControl;
  control.code = IOCTL_QUOTA_GET;
  control.payload_length = sizeof get;
  control.output_length = sizeof get;
  std::vector<unsigned char> bytes(sizeof control + sizeof get);
  std::memcpy(bytes.data(), &control, sizeof control);
  std::memcpy(bytes.data() + sizeof control, &get, sizeof get);
  EXPECT_EQ(send(root_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  std::vector<unsigned char> reply(sizeof(GvDeviceReply) + sizeof get);
  EXPECT_GE(recv(root_fd, reply.data(), reply.size(), 0), static_cast<ssize_t>(sizeof(GvDeviceReply)));
  close(root_fd);
}

// The CPU time (user and system, in clock ticks) one thread of the process
// has used, from /proc; -1 when it cannot be read.
long CpuTicks(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  long utime = -1, stime = -1;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// The id of the process's thread of that name, 0 when none. A listing of
// the threads ends early when the thread it stands on exits, so it is
// listed again until the name is met.
pid_t ThreadNamed(pid_t pid, const std::string& name) {
  for (int listing = 0; listing < 10; ++listing) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string its;
      if (std::getline(comm, its) && its == name) return static_cast<pid_t>(std::stol(task.path().filename()));
    }
  }
  return 0;
}

// How often a thread went to sleep by itself (each wait that blocked); -1
// when it cannot be read.
long SleepsOf(pid_t pid, pid_t tid) {
  return gvtest::ProcStatusField("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status",
                                 "voluntary_ctxt_switches:");
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// The machine out of descriptors with connections waiting to be accepted:
// the accept loop waits for descriptors instead of spinning on accept's
// EMFILE; each connection it took is served, though its worker may have
// started with no descriptor to spare (with room for 1, on the daemon as it
// booted, the first connection's; with room for 2, the second's); and once
// descriptors are free the waiting connections are served and the volume
// works.
TEST_F(DeviceSystemTest, OutOfDescriptorsTheDeviceSocketWaitsWithoutSpinningAndServesOnceTheyFree) {
  std::string pid_text;
  ASSERT_EQ(Sh("cat " + Quote(Root() + "/run/gvmachine.pid"), &pid_text), 0);
  const pid_t daemon = static_cast<pid_t>(std::stol(pid_text));
  const std::string socket_path = Root() + "/run/kernel.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // The room left to the daemon, in descriptors.
  for (size_t room : {size_t{1}, size_t{2}, size_t{16}}) {
    SCOPED_TRACE("room for " + std::to_string(room) + " connections");
    // Root's connections are never refused: the daemon accepts until its
    // descriptors run out.
    rlimit old_limit{};
    ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, nullptr, &old_limit), 0);
    const size_t held = OpenDescriptors(daemon);
    rlimit low = old_limit;
    low.rlim_cur = held + room;
    ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, &low, nullptr), 0);
    std::vector<int> clients;
    for (size_t i = 0; i < room + 8; ++i) {
      int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      clients.push_back(fd);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (OpenDescriptors(daemon) < low.rlim_cur && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(OpenDescriptors(daemon), low.rlim_cur) << "the daemon never ran out of descriptors";
    // The connections taken (the first ones: the listen queue is kept in
    // order) are served while descriptors are still out: a request too
    // short for a record gets its refusal.
    for (size_t i = 0; i < room; ++i) {
      ASSERT_EQ(send(clients[i], "x", 1, MSG_NOSIGNAL), 1) << strerror(errno);
      pollfd answer{clients[i], POLLIN, 0};
      ASSERT_EQ(poll(&answer, 1, 60000), 1) << "connection " << i << " is not served";
      GvDeviceReply reply{};
      ASSERT_EQ(recv(clients[i], &reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply))
          << "connection " << i << " was closed unanswered (did the daemon end? its log follows)";
      EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER) << "connection " << i;
    }
    // Two seconds of a daemon whose accept fails with EMFILE: an accept loop
    // that spins takes a core's share of them; one that waits takes next to
    // nothing, and wakes a few times rather than on a short fixed period
    // (twenty times a second cost up to a tenth of a core on a loaded host).
    // The loop's own thread is measured.
    const pid_t accepter = ThreadNamed(daemon, kAcceptThreadName);
    ASSERT_NE(accepter, 0) << "no thread named " << kAcceptThreadName;
    long before = CpuTicks(daemon, accepter);
    long slept_before = SleepsOf(daemon, accepter);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long after = CpuTicks(daemon, accepter);
    long slept_after = SleepsOf(daemon, accepter);
    ASSERT_GE(before, 0);
    ASSERT_GE(after, 0);
    ASSERT_GE(slept_before, 0);
    ASSERT_GE(slept_after, 0);
    const long used = after - before;
    const long woken = slept_after - slept_before;
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    EXPECT_LT(used, ticks_per_second / 10)
        << "the accept loop used " << used << " ticks of CPU in 2 s out of descriptors";
    EXPECT_LE(woken, 10) << "the accept thread woke " << woken << " times in 2 s out of descriptors";
    // Descriptors come back as the clients leave.
    for (int fd : clients) close(fd);
    clients.clear();
    ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, &old_limit, nullptr), 0);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (OpenDescriptors(daemon) > held && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(OpenDescriptors(daemon), held) << "the daemon kept descriptors of connections that ended";
    int fd = OpenRaw(socket_path);
    EXPECT_GE(fd, 0) << "the device socket serves again";
    if (fd >= 0) close(fd);
    EXPECT_EQ(Sh("printf ok > " + Quote(MountPoint('C') + "/after") + " && cat " + Quote(MountPoint('C') + "/after")),
              0);
  }
}

TEST_F(DeviceSystemTest, ConcurrentWritersLeaveUsageEqualToTheAllocationsOnDisk) {
  std::string v = MountPoint('C');
  ASSERT_EQ(Sh("mkdir " + Quote(v + "/busy")), 0);
  QUOTA_BUFFER add = Request(u"\\busy", int64_t{8} << 30, 0);
  ASSERT_EQ(Control(IOCTL_QUOTA_ADD, &add), ERROR_SUCCESS);
  // 8 writers on files of their own, 2 on one shared file (one appends, one
  // rewrites and truncates), then stress-ng's mixed I/O for a short time.
  std::string script = "cd " + Quote(v + "/busy") + " && for i in 1 2 3 4 5 6 7 8; do"
                       " (for k in $(seq 1 20); do head -c $((k * 7777)) /dev/urandom >> own$i;"
                       " truncate -s $((k * 3000)) own$i; done) & done;"
                       " (for k in $(seq 1 30); do printf 'line %s\\n' $k >> shared; done) &"
                       " (for k in $(seq 1 30); do dd if=/dev/zero of=shared bs=1000 count=$k conv=notrunc"
                       " 2>/dev/null; done) & wait";
  std::string out;
  ASSERT_EQ(Sh(script, &out), 0) << out;
  ASSERT_EQ(Sh("cd " + Quote(v + "/busy") + " && stress-ng --iomix 2 --timeout 4s --temp-path . --quiet", &out),
            0)
      << out;
  EXPECT_EQ(Usage(u"\\busy"), Allocations(Backing('C') + "/busy"));
}

}  // namespace
}  // namespace gvsystem
