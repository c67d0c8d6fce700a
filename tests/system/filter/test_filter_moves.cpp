// Moves, owner changes and usage scans on a booted machine, through the
// mounted volume: mv of folders between quota objects (refused without
// room, usage shifted exactly with room, quotas below following), chown
// between owner entries, and recounts agreeing with what was charged live.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "FilterMachine.h"
#include "win32/DeviceWire.h"
#include "nt/Sid.h"

namespace gvsystem {
namespace {

constexpr int64_t kMiB = 1 << 20;

// The test's end of GvScanGate.so: while it listens, every directory
// listing of a usage scan in the daemon waits for it, one at a time (see
// driver/testing/ScanGate.cpp).
class ScanGate {
 public:
  explicit ScanGate(std::string path) : path_(std::move(path)) {}
  ~ScanGate() { Close(); }

  // Starts holding scans. False when the socket cannot be made.
  bool Open() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    unlink(path_.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           listen(listener_, 64) == 0;
  }

  // Waits until a scan is held at a listing (true), or until `other`, a
  // descriptor that polls readable (a process's pidfd, say), is ready first
  // or a minute passes (false). One held scan at a time: Release it first.
  bool AwaitScan(int other = -1) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {other, POLLIN, 0}};
    if (poll(fds, other >= 0 ? 2 : 1, 60000) <= 0 || !(fds[0].revents & POLLIN)) return false;
    held_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return held_ >= 0;
  }

  // The listening socket: polls readable while a scan waits to be held.
  int Listener() const { return listener_; }

  // Lets the held scan go on.
  void Release() {
    if (held_ >= 0) close(held_);
    held_ = -1;
  }

  // Stops holding: the scan held and those waiting go on, and so do later ones.
  void Close() {
    Release();
    if (listener_ >= 0) {
      close(listener_);
      unlink(path_.c_str());
    }
    listener_ = -1;
  }

 private:
  std::string path_;
  int listener_ = -1, held_ = -1;
};

class FilterMoveTest : public FilterMachineTest {
 protected:
  void BeforeStart() override { ASSERT_TRUE(ListDriver("GvScanGate", "GvScanGate.so")) << "GvScanGate.so is not built"; }

  DWORD Rescan(const std::string& folder) {
    QUOTA_BUFFER record{};
    return Control(folder, IOCTL_QUOTA_RESCAN, &record);
  }

  // Writes `mib` MiB to a file below the mount of C:.
  void Fill(const std::string& path, int mib) {
    std::string out;
    std::string file = MountPoint('C') + "/" + path;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    ASSERT_EQ(Sh("dd if=/dev/zero of=" + Quote(file) + " bs=1M count=" + std::to_string(mib) + " 2>&1", &out), 0)
        << out;
  }

  // Holds a file open for reading and writing, sharing nothing, through the
  // device socket: the daemon opens it through the filter, which tracks it,
  // until the returned descriptor closes. -1 when it cannot be held.
  int HoldUnshared(const std::string& name) {
    std::string path = Root() + "/run/kernel.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    GvDeviceRequest request{};
    request.magic = kGvDeviceRequestMagic;
    request.op = kGvDeviceOpen;
    request.desired_access = FILE_READ_DATA | FILE_WRITE_DATA;
    request.share_access = 0;
    request.disposition = 1;  // the kernel's FILE_OPEN: an existing file only
    request.payload_length = static_cast<uint32_t>(name.size());
    std::string message(reinterpret_cast<const char*>(&request), sizeof request);
    message += name;
    GvDeviceReply reply{};
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()) ||
        recv(fd, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply) ||
        reply.magic != kGvDeviceReplyMagic || reply.status < 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Starts the program (a path and its arguments) in a child process whose
  // output goes to /dev/null; returns its pid.
  static pid_t Spawn(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }

  int Mv(const std::string& from, const std::string& to, std::string* out) {
    return Sh("mv " + Quote(MountPoint('C') + "/" + from) + " " + Quote(MountPoint('C') + "/" + to) + " 2>&1", out);
  }
};

TEST_F(FilterMoveTest, ATenMegabyteFolderIsRefusedByADestinationWithFiveFree) {
  ASSERT_EQ(AddQuota("C:\\src", 100 * kMiB, 0), ERROR_SUCCESS);
  ASSERT_EQ(AddQuota("C:\\dst", 10 * kMiB, 0), ERROR_SUCCESS);
  Fill("src/big/a", 6);
  Fill("src/big/sub/b", 4);
  Fill("dst/there", 5);
  std::string out;
  EXPECT_NE(Mv("src/big", "dst/big", &out), 0);
  EXPECT_NE(out.find("Disk quota exceeded"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::exists(Backing('C') + "/src/big/sub/b"));
  EXPECT_EQ(Usage("C:\\src"), 10 * kMiB);
  EXPECT_EQ(Usage("C:\\dst"), 5 * kMiB);
  // No measuring entry is left on the folder: it has no quota of its own.
  EXPECT_EQ(Usage("C:\\src\\big"), -1);
  // Across a restart the quota file holds no temporary entry either.
  ASSERT_TRUE(Stop());
  ASSERT_TRUE(Start());
  EXPECT_EQ(Usage("C:\\src\\big"), -1);
  EXPECT_EQ(Usage("C:\\src"), 10 * kMiB);
}

TEST_F(FilterMoveTest, AMoveWithRoomShiftsUsageSendsThresholdsAndQuotasBelowFollowOnceEach) {
  ServeEventPipe();
  ASSERT_EQ(AddQuota("C:\\src", 100 * kMiB, 0), ERROR_SUCCESS);
  ASSERT_EQ(AddQuota("C:\\dst", 10 * kMiB, 0, 0, {30}), ERROR_SUCCESS);
  Fill("src/tree/a", 3);
  Fill("src/tree/lib/b", 1);
  Fill("src/stays", 1);
  ASSERT_EQ(AddQuota("C:\\src\\tree\\lib", 50 * kMiB, 0), ERROR_SUCCESS);
  ASSERT_EQ(AddQuota("C:\\src\\tree\\lib\\x", 50 * kMiB, 0), ERROR_SUCCESS);
  ASSERT_EQ(Rescan("C:\\src\\tree\\lib"), ERROR_SUCCESS);
  std::string out;
  ASSERT_EQ(Mv("src/tree", "dst/tree", &out), 0) << out;
  EXPECT_EQ(Usage("C:\\src"), 1 * kMiB);
  EXPECT_EQ(Usage("C:\\dst"), 4 * kMiB);
  EXPECT_EQ(Usage("C:\\dst\\tree\\lib"), 1 * kMiB);
  EXPECT_EQ(Usage("C:\\src\\tree\\lib"), -1);
  auto got = Collect(10, [](const std::vector<QUOTA_SERVER_MESSAGE>& m) {
    size_t renamed = 0, threshold = 0;
    for (auto& x : m) {
      renamed += x.type == eGVMsgObjectRenamed;
      threshold += x.type == eGVMsgThresholdExceeded;
    }
    return renamed >= 2 && threshold >= 1;
  });
  std::vector<std::string> renamed;
  size_t thresholds = 0;
  for (auto& m : got) {
    if (m.type == eGVMsgObjectRenamed) renamed.push_back(Path(m));
    if (m.type == eGVMsgThresholdExceeded) ++thresholds;
  }
  std::sort(renamed.begin(), renamed.end());
  EXPECT_EQ(renamed, (std::vector<std::string>{"\\dst\\tree\\lib", "\\dst\\tree\\lib\\x"}));
  EXPECT_EQ(thresholds, 1u);
  EXPECT_EQ(Usage("C:\\dst"), OnDisk("dst"));
}

TEST_F(FilterMoveTest, AnExcludingOwnerAtTheDestinationTakesItsFilesFromTheGeneralEntry) {
  SID root = GvLocalSystemSid();  // files written by this process belong to it
  ASSERT_EQ(AddQuota("C:\\dst", 100 * kMiB, 0), ERROR_SUCCESS);
  ASSERT_EQ(AddOwnerQuota("C:\\dst", root, 100 * kMiB, QB_EXCLUDE_DEFAULT), ERROR_SUCCESS);
  Fill("src/mine/a", 2);
  std::string out;
  ASSERT_EQ(Mv("src/mine", "dst/mine", &out), 0) << out;
  EXPECT_EQ(Usage("C:\\dst"), 0);
  EXPECT_EQ(OwnerUsage("C:\\dst", root), 2 * kMiB);
}

TEST_F(FilterMoveTest, ChownMovesUsageBetweenOwnerEntriesAndIsRefusedWithoutRoom) {
  SID root = GvLocalSystemSid();
  SID other = GvUserSid(4242);
  SID small = GvUserSid(4243);
  ASSERT_EQ(AddQuota("C:\\own", 100 * kMiB, 0), ERROR_SUCCESS);
  ASSERT_EQ(AddOwnerQuota("C:\\own", root, 100 * kMiB), ERROR_SUCCESS);
  ASSERT_EQ(AddOwnerQuota("C:\\own", other, 100 * kMiB), ERROR_SUCCESS);
  ASSERT_EQ(AddOwnerQuota("C:\\own", small, 1 * kMiB), ERROR_SUCCESS);
  Fill("own/f", 2);
  EXPECT_EQ(OwnerUsage("C:\\own", root), 2 * kMiB);
  std::string out;
  std::string file = Quote(MountPoint('C') + "/own/f");
  ASSERT_EQ(Sh("chown 4242 " + file + " 2>&1", &out), 0) << out;
  EXPECT_EQ(OwnerUsage("C:\\own", root), 0);
  EXPECT_EQ(OwnerUsage("C:\\own", other), 2 * kMiB);
  EXPECT_EQ(Usage("C:\\own"), 2 * kMiB);
  EXPECT_NE(Sh("chown 4243 " + file + " 2>&1", &out), 0);
  EXPECT_NE(out.find("Disk quota exceeded"), std::string::npos) << out;
  EXPECT_EQ(OwnerUsage("C:\\own", other), 2 * kMiB);
  EXPECT_EQ(OwnerUsage("C:\\own", small), 0);
}

TEST_F(FilterMoveTest, ARescanAfterConcurrentWritersGivesWhatWasChargedLive) {
  ASSERT_EQ(AddQuota("C:\\conc", 1LL << 32, 0), ERROR_SUCCESS);
  std::string cmd;
  for (int i = 0; i < 8; ++i)
    cmd += "dd if=/dev/urandom of=" + Quote(MountPoint('C') + "/conc/w" + std::to_string(i)) + " bs=" +
           std::to_string(7000 + 1111 * i) + " count=" + std::to_string(20 + i) + " 2>/dev/null & ";
  std::string out;
  ASSERT_EQ(Sh(cmd + "wait", &out), 0) << out;
  int64_t live = Usage("C:\\conc");
  EXPECT_EQ(live, OnDisk("conc"));
  ASSERT_EQ(Rescan("C:\\conc"), ERROR_SUCCESS);
  EXPECT_EQ(Usage("C:\\conc"), live);

  // An add that asks for a scan counts what is already there.
  QUOTA_BUFFER record{};
  record.perm_quota = 1LL << 32;
  ASSERT_EQ(Control("C:\\conc", IOCTL_QUOTA_ADD, &record), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  std::filesystem::create_directories(MountPoint('C') + "/old");
  Fill("old/x", 3);
  ASSERT_EQ(Control("C:\\old", IOCTL_QUOTA_ADD, &record), ERROR_SUCCESS);
  EXPECT_EQ(Usage("C:\\old"), 3 * kMiB);
}

// A file another opener holds without sharing cannot be opened by the
// scan; it is counted through the backdoor, with the allocation and owner
// the filter tracks for it: with its owner's entry excluding it from the
// general entry, a count without the owner would put it on the general
// entry instead.
TEST_F(FilterMoveTest, ARescanCountsAFileHeldWithoutSharingByItsTrackedChargeAndOwner) {
  SID root = GvLocalSystemSid();
  ASSERT_EQ(AddQuota("C:\\h", 100 * kMiB, 0), ERROR_SUCCESS);
  ASSERT_EQ(AddOwnerQuota("C:\\h", root, 100 * kMiB, QB_EXCLUDE_DEFAULT), ERROR_SUCCESS);
  Fill("h/held", 3);
  Fill("h/sub/free", 1);
  ASSERT_EQ(OwnerUsage("C:\\h", root), 4 * kMiB);
  int held = HoldUnshared("C:\\h\\held");
  ASSERT_GE(held, 0);
  EXPECT_NE(Sh("cat " + Quote(MountPoint('C') + "/h/held") + " >/dev/null 2>&1"), 0);  // held: nobody opens it
  ASSERT_EQ(Rescan("C:\\h"), ERROR_SUCCESS);
  EXPECT_EQ(OwnerUsage("C:\\h", root), 4 * kMiB);
  EXPECT_EQ(Usage("C:\\h"), 0);
  close(held);
  ASSERT_EQ(Rescan("C:\\h"), ERROR_SUCCESS);
  EXPECT_EQ(OwnerUsage("C:\\h", root), 4 * kMiB);
  EXPECT_EQ(Usage("C:\\h"), 0);
}

TEST_F(FilterMoveTest, AMachineKilledDuringAFolderMoveStartsWithoutTemporaries) {
  ASSERT_EQ(AddQuota("C:\\src", 1LL << 32, 0), ERROR_SUCCESS);
  ASSERT_EQ(AddQuota("C:\\dst", 1LL << 32, 0), ERROR_SUCCESS);
  // 6,000 files made on the backing folder and counted by a rescan.
  std::string tree = Backing('C') + "/src/many";
  for (int d = 0; d < 20; ++d) {
    std::filesystem::create_directories(tree + "/" + std::to_string(d));
    for (int f = 0; f < 300; ++f) std::ofstream(tree + "/" + std::to_string(d) + "/" + std::to_string(f)) << "x";
  }
  ASSERT_EQ(Rescan("C:\\src"), ERROR_SUCCESS);
  int64_t before = Usage("C:\\src");
  ASSERT_EQ(before, 6000 * 4096);
  // The kill lands while the move's scan of what it carries is held at its
  // first listing, so inside the move: mv then fails, as its rename never
  // got an answer.
  ScanGate gate(Root() + "/scan-gate");
  ASSERT_TRUE(gate.Open());
  pid_t mv = Spawn({"/bin/mv", MountPoint('C') + "/src/many", MountPoint('C') + "/dst/many"});
  ASSERT_GE(mv, 0);
  bool inside = gate.AwaitScan();
  KillMachine();
  gate.Close();
  int status = 0;
  for (int i = 0; i < 1000 && waitpid(mv, &status, WNOHANG) == 0; ++i) usleep(10000);
  if (kill(mv, 0) == 0) {
    kill(mv, SIGKILL);
    waitpid(mv, &status, 0);
  }
  ASSERT_TRUE(inside) << "the move's scan never reached a listing";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "mv finished: the kill came after the move";
  std::string out;
  ASSERT_TRUE(Start(&out)) << out;
  // The folder is wholly at one place or the other, and no measuring entry
  // came back: a recount of each side agrees with the disk.
  bool moved = std::filesystem::exists(Backing('C') + "/dst/many");
  EXPECT_NE(moved, std::filesystem::exists(Backing('C') + "/src/many"));
  EXPECT_EQ(Usage("C:\\src\\many"), -1);
  EXPECT_EQ(Usage("C:\\dst\\many"), -1);
  ASSERT_EQ(Rescan("C:\\src"), ERROR_SUCCESS);
  ASSERT_EQ(Rescan("C:\\dst"), ERROR_SUCCESS);
  EXPECT_EQ(Usage("C:\\src") + Usage("C:\\dst"), before);
}

// The machine killed after a folder move landed on the disk and before the
// quota file took the new path of the quota objects it carried (held at
// the first write of a quota object's record queued after the folder was
// renamed): the next start finds each quota at the folder's new place with
// its limit, none at the old place, and usage equal to the disk; the next
// clean stop and start keep it there.
TEST_F(FilterMoveTest, AMachineKilledBeforeAMovedQuotaIsWrittenKeepsTheQuotaAtItsNewPlace) {
  struct Case {
    const char* what;
    std::vector<std::string> quotas;  // made in this order, limit 64 MiB each
    const char* filled;               // 1 MiB written here
    const char* from;
    const char* to;
    std::vector<std::string> after;   // quotas expected after the start
    std::vector<std::string> gone;    // quotas that must not be there
  } cases[] = {
      {"a quota folder renamed", {"qa"}, "qa/f", "qa", "qa2", {"qa2"}, {"qa"}},
      {"a folder carrying a quota folder moved between quotas", {"src", "dst", "src/box/q"}, "src/box/q/f",
       "src/box", "dst/box", {"src", "dst", "dst/box/q"}, {"src/box/q"}},
  };
  auto dos = [](std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return "C:\\" + path;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& q : c.quotas) ASSERT_EQ(AddQuota(dos(q), 64 * kMiB, 0), ERROR_SUCCESS) << q;
    Fill(c.filled, 1);
    ScanGate gate(Root() + "/write-gate");
    ASSERT_TRUE(gate.Open());
    pid_t mv = Spawn({"/bin/mv", MountPoint('C') + "/" + c.from, MountPoint('C') + "/" + c.to});
    ASSERT_GE(mv, 0);
    int ended = static_cast<int>(syscall(SYS_pidfd_open, mv, 0));
    ASSERT_GE(ended, 0);
    // Writes queued before the folder is renamed on the disk go on.
    bool held_after_rename = false;
    while (gate.AwaitScan(ended)) {
      if (std::filesystem::exists(Backing('C') + "/" + c.to)) {
        held_after_rename = true;
        break;
      }
      gate.Release();
    }
    KillMachine();
    gate.Close();
    int status = 0;
    waitpid(mv, &status, 0);
    close(ended);
    ASSERT_TRUE(held_after_rename) << "no quota write was queued after the folder was renamed";
    const std::string events = Root() + "/log/Application.evtlog";
    const std::uintmax_t events_before = std::filesystem::exists(events) ? std::filesystem::file_size(events) : 0;
    std::string out;
    ASSERT_TRUE(Start(&out)) << out;
    // The start's check of the volume puts the quotas at their places, then
    // counts the usage again; its event says it is done.
    bool counted = false;
    for (int i = 0; i < 600 && !counted; ++i) {
      std::ifstream in(events);
      std::string text(std::istreambuf_iterator<char>(in), {});
      counted = text.size() > events_before && text.find("counted again", events_before) != std::string::npos;
      if (!counted) usleep(100000);
    }
    ASSERT_TRUE(counted) << "the usage was not counted again after the crash";
    for (const std::string& q : c.after) {
      QUOTA_BUFFER record{};
      if (Control(dos(q), IOCTL_QUOTA_GET, &record) != ERROR_SUCCESS) {
        ADD_FAILURE() << q << ": the quota was lost";
        continue;
      }
      EXPECT_EQ(record.perm_quota, 64 * kMiB) << q;
      EXPECT_EQ(record.used_quota, OnDisk(q)) << q;
    }
    for (const std::string& q : c.gone) EXPECT_EQ(Usage(dos(q)), -1) << q;
  }
  // The quota file holds the new paths, and no move is left noted.
  std::string out;
  ASSERT_TRUE(Stop(&out)) << out;
  const std::string journal = Root() + "/SystemRoot/system32/drivers/GvMoves.dat";
  EXPECT_TRUE(!std::filesystem::exists(journal) || std::filesystem::file_size(journal) == 0);
  ASSERT_TRUE(Start(&out)) << out;
  for (const Case& c : cases)
    for (const std::string& q : c.after) EXPECT_EQ(Usage(dos(q)), OnDisk(q)) << q;
}

// Files are made in a folder while the folder is moved into a quota and
// back out of it, each move counting what the folder holds: every file is
// charged once, by the move's count or as it is written, so after each move
// the usage equals the allocation on disk and a recount agrees. The folder
// carries 20 more folders of 300 files besides the one written in, and the
// count is held at each of its directory listings in turn while one file is
// made, so files land before, while and after their folder is listed. (The
// files are made with no file left open: a folder with a file open below it
// cannot be renamed.)
TEST_F(FilterMoveTest, FilesMadeInAFolderWhileItIsMovedAreChargedOnce) {
  ASSERT_EQ(AddQuota("C:\\in", 1LL << 32, 0), ERROR_SUCCESS);
  Fill("in/stays", 1);
  std::string tree = Backing('C') + "/out/w";
  for (int d = 0; d < 20; ++d) {
    std::filesystem::create_directories(tree + "/" + std::to_string(d));
    for (int f = 0; f < 300; ++f) std::ofstream(tree + "/" + std::to_string(d) + "/" + std::to_string(f)) << "x";
  }
  std::filesystem::create_directories(tree + "/late");
  struct Move {
    const char* what;
    const char* from;
    const char* to;
  } moves[] = {{"moved in", "out/w", "in/w"}, {"moved out", "in/w", "out/w"}, {"moved in again", "out/w", "in/w"},
               {"moved out again", "in/w", "out/w"}};
  int made = 0;
  for (const Move& move : moves) {
    SCOPED_TRACE(move.what);
    // The folder written in, reached by a descriptor that moves with it and
    // holds nothing open through the volume.
    int late = open((MountPoint('C') + "/" + move.from + "/late").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(late, 0);
    // Each file is made by a process of its own while the count is held at
    // a listing: one made in a folder being read waits until the read ends,
    // so the listing goes on once the file is made or the daemon says its
    // change waits. When the count has ended it is held until every file is
    // made and closed, so no file is open below the folder as it moves.
    ScanGate gate(Root() + "/scan-gate");
    ASSERT_TRUE(gate.Open());
    ScanGate waits(Root() + "/change-wait");
    ASSERT_TRUE(waits.Open());
    ScanGate ends(Root() + "/scan-end");
    ASSERT_TRUE(ends.Open());
    pid_t mv = Spawn({"/bin/mv", MountPoint('C') + "/" + move.from, MountPoint('C') + "/" + move.to});
    ASSERT_GE(mv, 0);
    int ended = static_cast<int>(syscall(SYS_pidfd_open, mv, 0));
    ASSERT_GE(ended, 0);
    const std::string bytes(6000, 'x');
    std::vector<pid_t> writers;
    int listings = 0;
    bool counted = false;
    while (!counted) {
      pollfd fds[3] = {{gate.Listener(), POLLIN, 0}, {ends.Listener(), POLLIN, 0}, {ended, POLLIN, 0}};
      ASSERT_GT(poll(fds, 3, 60000), 0) << "the move's count neither listed nor ended within a minute";
      if (fds[1].revents & POLLIN) {
        ASSERT_TRUE(ends.AwaitScan());
        for (pid_t writer : writers) {
          int status = 0;
          ASSERT_EQ(waitpid(writer, &status, 0), writer);
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a file was not made whole";
        }
        ends.Release();
        counted = true;
      } else if (fds[0].revents & POLLIN) {
        ASSERT_TRUE(gate.AwaitScan());
        ++listings;
        std::string name = "n" + std::to_string(made++);
        pid_t writer = fork();
        if (writer == 0) {
          // The writer keeps nothing of the test's but the folder: a gate
          // connection it held would keep the count waiting on the writer.
          if (late != 3 && dup2(late, 3) != 3) _exit(3);
          close_range(4, ~0U, 0);
          int fd = openat(3, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd < 0) _exit(1);
          bool whole = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
          _exit(close(fd) == 0 && whole ? 0 : 2);
        }
        ASSERT_GE(writer, 0);
        writers.push_back(writer);
        int made_fd = static_cast<int>(syscall(SYS_pidfd_open, writer, 0));
        ASSERT_GE(made_fd, 0);
        if (waits.AwaitScan(made_fd)) waits.Release();
        close(made_fd);
        gate.Release();
      } else {
        break;  // the move ended without a count
      }
    }
    EXPECT_TRUE(counted) << "the move did not count the folder";
    ends.Close();
    waits.Close();
    gate.Close();
    close(late);
    int mv_status = 0;
    ASSERT_EQ(waitpid(mv, &mv_status, 0), mv);
    close(ended);
    EXPECT_GE(listings, 44);
    ASSERT_TRUE(WIFEXITED(mv_status) && WEXITSTATUS(mv_status) == 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Backing('C') + "/" + move.to + "/late"), {}), made);
    EXPECT_EQ(Usage("C:\\in"), OnDisk("in"));
    ASSERT_EQ(Rescan("C:\\in"), ERROR_SUCCESS);
    EXPECT_EQ(Usage("C:\\in"), OnDisk("in"));
  }
}

// A stop while a count is under way ends the count at once, whoever waits
// for it: root's count through device control (the device socket's request
// waits for it) and the measure of a folder moving between two quotas (the
// mount's rename waits for it). The count is held at its first listing for
// as long as it runs, so the machine ends by itself only when the stop ends
// the count; the next start counts again, and each quota ends at the disk
// (files were put on the backing folder past the filter, so only a count
// sees them).
TEST_F(FilterMoveTest, AStopEndsACountUnderWayAndTheNextStartCountsAgain) {
  struct Case {
    const char* what;
    const char* from;  // the quota folder counted, or the one the folder moves out of
    const char* to;    // the quota folder it moves into; null for root's count
  };
  const std::string events = Root() + "/log/Application.evtlog";
  auto recounts = [&events] {
    std::ifstream in(events);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find("was counted again") != std::string::npos;
    return n;
  };
  for (const Case& c : {Case{"root's count", "counted", nullptr}, Case{"a folder move's measure", "out", "in"}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> quotas{c.from};
    if (c.to) quotas.push_back(c.to);
    for (const std::string& q : quotas) ASSERT_EQ(AddQuota("C:\\" + q, 1LL << 32, 0), ERROR_SUCCESS);
    std::string tree = Backing('C') + "/" + c.from + "/tree";
    for (int d = 0; d < 4; ++d) {
      std::filesystem::create_directories(tree + "/" + std::to_string(d));
      for (int f = 0; f < 50; ++f) std::ofstream(tree + "/" + std::to_string(d) + "/" + std::to_string(f)) << "x";
    }
    ScanGate gate(Root() + "/scan-gate");
    ASSERT_TRUE(gate.Open());
    DWORD counted = ERROR_SUCCESS;
    std::thread count;
    pid_t mv = -1;
    if (c.to) {
      mv = Spawn({"/bin/mv", MountPoint('C') + "/" + c.from + "/tree", MountPoint('C') + "/" + c.to + "/tree"});
      ASSERT_GE(mv, 0);
    } else {
      count = std::thread([&] { counted = Rescan(std::string("C:\\") + c.from); });
    }
    bool held = gate.AwaitScan();
    std::string out;
    int stopped = Gvmachine("stop --root " + Quote(Root()), &out);
    gate.Close();
    if (count.joinable()) count.join();
    int status = 0;
    for (int i = 0; mv > 0 && i < 1000 && waitpid(mv, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (mv > 0 && kill(mv, 0) == 0) {
      kill(mv, SIGKILL);
      waitpid(mv, &status, 0);
    }
    ASSERT_TRUE(held) << "the count never reached a listing";
    EXPECT_EQ(stopped, 0) << out;
    EXPECT_EQ(out.find("did not end in time"), std::string::npos) << out;
    EXPECT_NE(out.find("stopped (pid"), std::string::npos) << out;
    if (!c.to) EXPECT_NE(counted, ERROR_SUCCESS) << "the count ended whole: the stop came after it";
    int before = recounts();
    ASSERT_TRUE(Start(&out)) << out;
    for (int i = 0; i < 12000 && recounts() == before; ++i) usleep(10000);  // a hang guard, two minutes
    ASSERT_GT(recounts(), before) << "the start did not count again";
    for (const std::string& q : quotas) EXPECT_EQ(Usage("C:\\" + q), OnDisk(q)) << q;
  }
}

}  // namespace
}  // namespace gvsystem
