// Moves, owner changes and usage scans on a booted machine, through the
// mounted volume: mv of folders between quota objects (refused without
// room, usage shifted exactly with room, quotas below following), chown
// between owner entries, and recounts agreeing with what was charged live.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "FilterMachine.h"
#include "win32/DeviceWire.h"
#include "nt/Sid.h"

namespace gvsystem {
namespace {

constexpr int64_t kMiB = 1 << 20;

class FilterMoveTest : public FilterMachineTest {
 protected:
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

// True while the daemon holds a descriptor of something strictly below
// `folder` (a path on its backing folder), other than below `except` when
// one is named: only the usage scan opens the inside of a folder being
// moved, besides the files users have open.
bool HoldsBelow(pid_t daemon, const std::string& folder, const std::string& except = "") {
  std::error_code ec;
  std::string prefix = folder + "/", excepted = except.empty() ? std::string() : except + "/";
  for (auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (ec || target.compare(0, prefix.size(), prefix) != 0) continue;
    if (excepted.empty() || target.compare(0, excepted.size(), excepted) != 0) return true;
  }
  return false;
}

TEST_F(FilterMoveTest, AMachineKilledDuringAFolderMoveStartsWithoutTemporaries) {
  ASSERT_EQ(AddQuota("C:\\src", 1LL << 32, 0), ERROR_SUCCESS);
  ASSERT_EQ(AddQuota("C:\\dst", 1LL << 32, 0), ERROR_SUCCESS);
  // 6,000 files made on the backing folder and counted by a rescan, so the
  // move's scan of what it carries takes a while.
  std::string tree = Backing('C') + "/src/many";
  for (int d = 0; d < 20; ++d) {
    std::filesystem::create_directories(tree + "/" + std::to_string(d));
    for (int f = 0; f < 300; ++f) std::ofstream(tree + "/" + std::to_string(d) + "/" + std::to_string(f)) << "x";
  }
  ASSERT_EQ(Rescan("C:\\src"), ERROR_SUCCESS);
  int64_t before = Usage("C:\\src");
  ASSERT_EQ(before, 6000 * 4096);
  pid_t daemon = MachinePid();
  ASSERT_GT(daemon, 0);
  // The kill lands while the daemon is scanning inside the folder being
  // moved, so inside the move: mv then fails, as its rename never got an
  // answer.
  pid_t mv = Spawn({"/bin/mv", MountPoint('C') + "/src/many", MountPoint('C') + "/dst/many"});
  ASSERT_GE(mv, 0);
  bool inside = false;
  for (int i = 0; i < 200000 && !inside; ++i) {
    inside = HoldsBelow(daemon, tree);
    if (!inside && waitpid(mv, nullptr, WNOHANG) == mv) {
      mv = -1;
      break;
    }
  }
  KillMachine();
  int status = 0;
  if (mv > 0) {
    for (int i = 0; i < 1000 && waitpid(mv, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (kill(mv, 0) == 0) {
      kill(mv, SIGKILL);
      waitpid(mv, &status, 0);
    }
  }
  ASSERT_TRUE(inside) << "the move ended before its scan was seen";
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

// A writer makes files in a folder, one after another, while the folder is
// moved into a quota and back out of it, each move counting what the folder
// holds: every file is charged once, by the move's count or as it is
// written, so after each move the usage equals the allocation on disk and a
// recount agrees. The folder carries 20 more folders of 300 files, so the
// count takes a while and the writer's folder is listed somewhere inside it.
// A folder with a file open below it cannot be renamed, so the writer stops
// once the daemon is seen counting inside the folder.
TEST_F(FilterMoveTest, FilesMadeInAFolderWhileItIsMovedAreChargedOnce) {
  ASSERT_EQ(AddQuota("C:\\in", 1LL << 32, 0), ERROR_SUCCESS);
  Fill("in/stays", 1);
  std::string tree = Backing('C') + "/out/w";
  for (int d = 0; d < 20; ++d) {
    std::filesystem::create_directories(tree + "/" + std::to_string(d));
    for (int f = 0; f < 300; ++f) std::ofstream(tree + "/" + std::to_string(d) + "/" + std::to_string(f)) << "x";
  }
  std::filesystem::create_directories(tree + "/late");
  const std::string stop = Root() + "/writer-stop";
  pid_t daemon = MachinePid();
  ASSERT_GT(daemon, 0);
  struct Move {
    const char* what;
    const char* from;
    const char* to;
  } moves[] = {{"moved in", "out/w", "in/w"}, {"moved out", "in/w", "out/w"}, {"moved in again", "out/w", "in/w"},
               {"moved out again", "in/w", "out/w"}};
  for (const Move& move : moves) {
    SCOPED_TRACE(move.what);
    std::filesystem::remove(stop);
    const std::string from = Backing('C') + "/" + move.from;
    const auto made = [](const std::string& folder) {
      return std::distance(std::filesystem::directory_iterator(folder), {});
    };
    const std::ptrdiff_t before = made(from + "/late");
    // The writer works in the folder wherever it is (its working folder
    // moves with it).
    pid_t writer = Spawn({"/bin/sh", "-c",
                          "cd " + Quote(MountPoint('C') + "/" + move.from + "/late") +
                              " || exit 1; i=0; while [ ! -e " + Quote(stop) +
                              " ]; do head -c 6000 /dev/zero > n$$-$i || exit 1; i=$((i + 1)); done"});
    ASSERT_GE(writer, 0);
    for (int i = 0; i < 20000 && made(from + "/late") < before + 5; ++i) usleep(1000);
    pid_t mv = Spawn({"/bin/mv", MountPoint('C') + "/" + move.from, MountPoint('C') + "/" + move.to});
    ASSERT_GE(mv, 0);
    // The count is under way once the daemon holds a folder of the tree
    // open (the writer's own files are below late/).
    bool seen = false, ended = false;
    int writer_status = 0, mv_status = 0;
    for (int i = 0; i < 200000 && !seen && !ended; ++i) {
      ended = waitpid(mv, &mv_status, WNOHANG) == mv;
      seen = !ended && HoldsBelow(daemon, from, from + "/late");
    }
    std::ofstream(stop) << "stop";
    ASSERT_EQ(waitpid(writer, &writer_status, 0), writer);
    if (!ended) ASSERT_EQ(waitpid(mv, &mv_status, 0), mv);
    EXPECT_TRUE(seen) << "the move ended before its count was seen";
    ASSERT_TRUE(WIFEXITED(mv_status) && WEXITSTATUS(mv_status) == 0);
    EXPECT_TRUE(WIFEXITED(writer_status) && WEXITSTATUS(writer_status) == 0);
    EXPECT_GE(made(Backing('C') + "/" + move.to + "/late"), before + 5);
    EXPECT_EQ(Usage("C:\\in"), OnDisk("in"));
    ASSERT_EQ(Rescan("C:\\in"), ERROR_SUCCESS);
    EXPECT_EQ(Usage("C:\\in"), OnDisk("in"));
  }
}

}  // namespace
}  // namespace gvsystem
