// The window between the FUSE front's check of a folder's path and the
// volume's use of that folder (the folder loan), made to happen: the front
// is mounted in this process over the filter and the host file system, a
// test hook holds a create, unlink or rename in that window, and the quota
// folder is renamed meanwhile. Whatever the request then does, it does it
// under the folder's real name: the folder's usage stays the allocation
// of what it holds, and nothing lands in, or leaves, the folder uncharged.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FilterFixture.h"
#include "HeldOpenCases.h"
#include "Intercept.h"
#include "machine/FuseFront.h"
#include "nt/Utf8.h"

namespace {

using gvfilter_test::FilterTest;

// Runs `body` in a child process under `uid`; its exit code is body's.
pid_t RunAs(uid_t uid, const std::function<int()>& body);

// Holds the request for one name in the window until released.
struct Window {
  std::mutex mutex;
  std::condition_variable changed;
  std::string name;
  bool armed = false, reached = false, released = false;
};
Window window;

void HoldInWindow(const char* name) {
  std::unique_lock<std::mutex> lock(window.mutex);
  if (!window.armed || window.name != name) return;
  window.armed = false;  // the request's later rounds pass
  window.reached = true;
  window.changed.notify_all();
  window.changed.wait(lock, [] { return window.released; });
}

// Holds the front's next release, once armed, until a request waits for
// it (the front's release-wait hook lets it go and sees it land).
struct HeldRelease {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false, reached = false, released = false, waited = false;
  const GvFuseFront* front = nullptr;  // whose open files the release closes
};
HeldRelease held_release;

void HoldRelease() {
  std::unique_lock<std::mutex> lock(held_release.mutex);
  if (!held_release.armed) return;
  held_release.armed = false;
  held_release.reached = true;
  held_release.changed.notify_all();
  held_release.changed.wait(lock, [] { return held_release.released; });
}

void LetHeldReleaseGo() {
  std::lock_guard<std::mutex> lock(held_release.mutex);
  held_release.waited = true;
  held_release.released = true;
  held_release.changed.notify_all();
}

// The release-wait hook: lets the held release go and returns once it has
// closed the file (at most 30 s), so the waiting request finds it landed
// however long the release took to run.
void LetHeldReleaseLand() {
  LetHeldReleaseGo();
  const GvFuseFront* front;
  {
    std::lock_guard<std::mutex> lock(held_release.mutex);
    front = held_release.front;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (front && front->TableCounts().open_entries != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Holds the front's creates of the name "held" (at its loan hook) until
// released, counting those that reached the hook.
struct HeldCreates {
  std::mutex mutex;
  std::condition_variable changed;
  int reached = 0;
  bool released = false;
};
HeldCreates held_creates;

void HoldCreate(const char* name) {
  if (std::strcmp(name, "held") != 0) return;
  std::unique_lock<std::mutex> lock(held_creates.mutex);
  ++held_creates.reached;
  held_creates.changed.notify_all();
  held_creates.changed.wait(lock, [] { return held_creates.released; });
}

// Processes a test gave up waiting for (each killed): reaped once the
// mount is gone, as one may still wait on a request to the front.
std::vector<pid_t> abandoned;

void Abandon(pid_t process) {
  kill(process, SIGKILL);
  abandoned.push_back(process);
}

class LoanWindowTest : public FilterTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
      std::cout << "SKIPPED: the test mounts a volume: it needs root and /dev/fuse\n";
      std::cout.flush();
      std::_Exit(77);
    }
    FilterTest::SetUp();
    if (HasFatalFailure()) return;
    GvMachineVolume volume;
    volume.letter = 'C';
    volume.device = "\\Device\\Harddisk0\\Partition1";
    volume.backing = Backing(ntfs_).string();
    volume.mount_point = (root_.path() / "mnt").string();
    volume.partition = ntfs_partition_;
    std::string error;
    ASSERT_TRUE(front_.Mount(volume, &error)) << error;
    mounted_ = true;
    mnt_ = volume.mount_point;
    GvFuseSetLoanHook(HoldInWindow);
  }

  void TearDown() override {
    GvFuseSetLoanHook(nullptr);
    GvFuseSetReleaseWaitHook(nullptr);
    GvFuseSetReleaseHook(nullptr);
    GvFuseSetLookupHook(nullptr);
    GvFuseSetRenamedHook(nullptr);
    GvFuseSetSetattrHook(nullptr);
    GvFuseSetWaitClock(nullptr);
    {
      std::lock_guard<std::mutex> lock(window.mutex);
      window.armed = false;
      window.released = true;
      window.changed.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(held_release.mutex);
      held_release.armed = false;
      held_release.front = nullptr;
    }
    LetHeldReleaseGo();
    {
      std::lock_guard<std::mutex> lock(held_creates.mutex);
      held_creates.released = true;
      held_creates.changed.notify_all();
    }
    if (mounted_) front_.Unmount();
    for (pid_t process : abandoned) waitpid(process, nullptr, 0);
    abandoned.clear();
    FilterTest::TearDown();
  }

  // Starts a create of `path`, whose name is "x", on a thread of its own
  // and returns once the create holds in the loan window (until
  // ReleaseWindow), its result to land in *made.
  std::thread HoldCreateInWindow(const std::string& path, int* made) {
    {
      std::lock_guard<std::mutex> lock(window.mutex);
      window.name = "x";
      window.armed = true;
      window.reached = window.released = false;
    }
    std::thread request([path, made] { *made = MakeFile(path, 0); });
    std::unique_lock<std::mutex> lock(window.mutex);
    EXPECT_TRUE(window.changed.wait_for(lock, std::chrono::seconds(30), [] { return window.reached; }))
        << "the create never lent its folder";
    return request;
  }

  static void ReleaseWindow() {
    std::lock_guard<std::mutex> lock(window.mutex);
    window.released = true;
    window.changed.notify_all();
  }

  static int MakeFile(const std::string& path, size_t bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    std::string data(bytes, 'd');
    int error = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) ? 0 : errno;
    close(fd);
    return error;
  }

  // Renames the volume's folder \<u>\A to \<u>\B through the volume
  // itself, not through the mount (the kernel may hold u's lock for the
  // request in the window).
  void RenameFolderOnVolume(const std::string& u) {
    std::u16string base = u"\\" + GvUtf8ToUtf16(u);
    FILE_OBJECT* folder = OpenFile(ntfs_, base + u"\\A", FILE_OPEN, DELETE | FILE_READ_ATTRIBUTES);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(Rename(folder, base + u"\\B"), STATUS_SUCCESS);
    Close(folder);
  }

  // Makes the folder p on the backing folder holding the files c0 to
  // c<count - 1> (behind the kernel's back, so it has seen none of them)
  // and opens it through the mount (O_PATH): the descriptor, -1 on failure.
  int MakeFolderOfNames(int count) {
    const std::filesystem::path backing = Backing(ntfs_) / "p";
    std::filesystem::create_directories(backing);
    for (int i = 0; i < count; ++i) std::ofstream(backing / ("c" + std::to_string(i))) << "x";
    return open((mnt_ + "/p").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }

  // Waits until the front holds no file open on the volume: a close
  // returns before the kernel's release of the file has reached the
  // front, and the volume refuses to rename a folder holding an open file.
  // False if that never happens within 30 s.
  bool AwaitNothingOpen() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (front_.TableCounts().open_entries != 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  GvFuseFront front_;
  bool mounted_ = false;
  std::string mnt_;
};

TEST_F(LoanWindowTest, ARequestHeldWhileItsFolderIsRenamedActsUnderTheFoldersRealName) {
  struct Case {
    const char* what;
    bool file_before;               // u/A/x holds 8 KiB before the request
    bool rename_through_mount;      // else through the volume itself
    std::function<int(const std::string& u)> request;  // in the folder u; 0 or its errno
  };
  const Case cases[] = {
      {"a file made", false, true, [](const std::string& u) { return MakeFile(u + "/A/x", 8192); }},
      {"a file made, the folder renamed behind the front", false, false,
       [](const std::string& u) { return MakeFile(u + "/A/x", 8192); }},
      {"a file removed", true, true,
       [](const std::string& u) { return unlink((u + "/A/x").c_str()) == 0 ? 0 : errno; }},
      {"a file moved out of the folder", true, false,
       [](const std::string& u) { return rename((u + "/A/x").c_str(), (u + "/x").c_str()) == 0 ? 0 : errno; }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh quota folder u/A, known to the front and kept open by it.
    const std::string u = "u" + std::to_string(round++), v = mnt_ + "/" + u;
    ASSERT_EQ(mkdir(v.c_str(), 0755), 0) << strerror(errno);
    ASSERT_EQ(mkdir((v + "/A").c_str(), 0755), 0) << strerror(errno);
    FILE_QUOTA* quota = AddQuota(ntfs_, u"\\" + GvUtf8ToUtf16(u) + u"\\A", 1 << 20);
    ASSERT_NE(quota, nullptr);
    ASSERT_EQ(MakeFile(v + "/A/warm", 0), 0);
    if (c.file_before) {
      ASSERT_EQ(MakeFile(v + "/A/x", 8192), 0);
    }
    ASSERT_EQ(Used(quota), OnDisk(ntfs_, u + "/A"));
    // The folder is renamed with nothing in it open: the files' releases
    // have reached the volume.
    ASSERT_TRUE(AwaitNothingOpen()) << "a release of the files made was never answered";
    {
      std::lock_guard<std::mutex> lock(window.mutex);
      window.name = "x";
      window.armed = true;
      window.reached = window.released = false;
    }
    int result = -1;
    std::thread request([&] { result = c.request(v); });
    bool reached;
    {
      std::unique_lock<std::mutex> lock(window.mutex);
      reached = window.changed.wait_for(lock, std::chrono::seconds(30), [] { return window.reached; });
    }
    EXPECT_TRUE(reached) << "the request never lent the folder";
    if (c.rename_through_mount)
      EXPECT_EQ(rename((v + "/A").c_str(), (v + "/B").c_str()), 0) << strerror(errno);
    else
      RenameFolderOnVolume(u);
    {
      std::lock_guard<std::mutex> lock(window.mutex);
      window.released = true;
      window.changed.notify_all();
    }
    request.join();
    // The request either acted on the folder under its new name or found
    // its old one gone; the folder's usage is what it holds either way.
    EXPECT_TRUE(result == 0 || result == ENOENT) << strerror(result);
    EXPECT_FALSE(std::filesystem::exists(Backing(ntfs_) / u / "A"));
    EXPECT_EQ(Used(quota), OnDisk(ntfs_, u + "/B")) << "request result: " << strerror(result);
    if (c.rename_through_mount && !c.file_before) {
      EXPECT_EQ(result, 0) << "the front makes the file under the folder's new name";
    }
  }
}

// Waits until the kernel has no request of the mount's FUSE connection in
// flight: a close returns before the kernel has the release it sends
// answered, and that release of an earlier case counts as another request
// in flight. The kernel counts it from the moment close returns, so the
// count only falls to zero once it is answered.
bool AwaitQuietConnection(const std::string& mount) {
  struct stat st;
  if (stat(mount.c_str(), &st) != 0) return false;
  std::string waiting = "/sys/fs/fuse/connections/" + std::to_string(minor(st.st_dev)) + "/waiting";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::ifstream in(waiting);
    long count = -1;
    if (!(in >> count)) return false;
    if (count == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A file another program holds open: the volume refuses a create of its
// name once deleted, a rename over it, and the move or removal of its
// folder. With nothing else of the mount in flight no release can be on its
// way, so the front refuses at once, never going to sleep for one. While
// another request is in flight (here one held in the loan window) the
// release of a file a descriptor of which was just closed may still come,
// so the front waits for it, within its grace, before it refuses; a file
// whose program closed none of its descriptors is refused at once even
// then (such a wait, in a rename between folders, would hold the kernel's
// rename lock of the volume for every account).
TEST_F(LoanWindowTest, ARefusalForAFileHeldOpenWaitsForAReleaseOnlyWhileAnotherRequestIsInFlight) {
  static std::atomic<int> waits{0};
  GvFuseSetReleaseWaitHook([] { ++waits; });
  const std::string v = mnt_;
  auto call = [](int rc) { return rc == 0 ? 0 : errno; };
  ASSERT_EQ(mkdir((v + "/dir").c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(mkdir((v + "/gone").c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(mkdir((v + "/p").c_str(), 0755), 0) << strerror(errno);
  for (const char* name : {"held", "held2", "other", "over2", "dir/in", "gone/in"})
    ASSERT_EQ(MakeFile(v + "/" + name, 10), 0) << name;
  for (const heldopen::Case& c : heldopen::Cases(v)) {
    SCOPED_TRACE(c.what);
    int fd = open((v + "/" + c.held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    if (c.delete_held) ASSERT_EQ(unlink((v + "/" + c.held).c_str()), 0) << strerror(errno);
    ASSERT_TRUE(AwaitQuietConnection(v)) << "the previous case's release was never answered";
    waits = 0;
    int refused = c.change();
    EXPECT_EQ(refused, c.refused) << strerror(refused);
    EXPECT_EQ(waits.load(), 0) << "the refusal waited for a release that was not on its way";
    close(fd);
  }

  // Another request in flight: a rename over a held file waits, then is refused.
  int fd = open((v + "/other").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  int made = -1;
  std::thread request = HoldCreateInWindow(v + "/p/x", &made);
  waits = 0;
  EXPECT_EQ(call(rename((v + "/over2").c_str(), (v + "/other").c_str())), EACCES);
  EXPECT_EQ(waits.load(), 0) << "the refusal waited for a release that no close announced";
  // One descriptor closed, another still holding the open: its release may
  // be on its way as far as the front can tell.
  int copy = dup(fd);
  ASSERT_GE(copy, 0) << strerror(errno);
  close(fd);
  waits = 0;
  EXPECT_EQ(call(rename((v + "/over2").c_str(), (v + "/other").c_str())), EACCES);
  EXPECT_GT(waits.load(), 0) << "the refusal did not wait while another request was in flight";
  ReleaseWindow();
  request.join();
  EXPECT_EQ(made, 0) << strerror(made);
  close(copy);
  GvFuseSetReleaseWaitHook(nullptr);
}

// The clock that fills each account's waiting time, held still by the test.
std::atomic<int64_t> wait_clock_ms{0};
std::chrono::steady_clock::time_point HeldWaitClock() {
  return std::chrono::steady_clock::time_point() + std::chrono::hours(1) +
         std::chrono::milliseconds(wait_clock_ms.load());
}

// A refusal that waits for a release does so within its account's waiting
// time: an account looping such refusals (each under the kernel's rename
// lock for a move between folders) waits again only as its time refills,
// and another account's refusals wait as before.
TEST_F(LoanWindowTest, ARefusalsWaitForAReleaseIsBoundedByItsAccountsWaitingTime) {
  static std::atomic<int> waits{0};
  GvFuseSetReleaseWaitHook([] { ++waits; });
  wait_clock_ms = 0;
  GvFuseSetWaitClock(HeldWaitClock);
  constexpr uid_t kOther = 4301;
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0) << strerror(errno);
  const std::string v = mnt_ + "/w";
  ASSERT_EQ(mkdir(v.c_str(), 0777), 0) << strerror(errno);
  ASSERT_EQ(chmod(v.c_str(), 0777), 0) << strerror(errno);
  ASSERT_EQ(mkdir((mnt_ + "/p").c_str(), 0755), 0) << strerror(errno);
  for (const char* name : {"held", "over"}) ASSERT_EQ(MakeFile(v + "/" + name, 10), 0) << name;
  // Another request in flight the whole time (a create held in the loan
  // window), so a release may be on its way as far as the front can tell.
  int made = -1;
  std::thread request = HoldCreateInWindow(mnt_ + "/p/x", &made);
  // Held through a duplicate, one copy closed.
  int fd = open((v + "/held").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  int copy = dup(fd);
  ASSERT_GE(copy, 0) << strerror(errno);
  close(fd);
  auto refused_rename = [&] {
    waits = 0;
    errno = 0;
    EXPECT_NE(rename((v + "/over").c_str(), (v + "/held").c_str()), 0);
    EXPECT_EQ(errno, EACCES) << strerror(errno);
    return waits.load();
  };
  EXPECT_GT(refused_rename(), 0) << "the first refusal did not wait";
  // Its time is spent and the clock stands still: refused at once, however often.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(refused_rename(), 0) << "a refusal waited past the account's time";

  // Another account's refusal of the same kind waits, on time of its own.
  const std::string theirs = v + "/theirs", their_over = v + "/their_over";
  pid_t other = RunAs(kOther, [theirs, their_over] {
    for (const std::string* p : {&theirs, &their_over}) {
      int made_fd = open(p->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (made_fd < 0) return 3;
      close(made_fd);
    }
    int held = open(theirs.c_str(), O_RDONLY | O_CLOEXEC);
    if (held < 0) return 4;
    int kept = dup(held);
    close(held);
    int rc = rename(their_over.c_str(), theirs.c_str()) != 0 && errno == EACCES ? 0 : 5;
    close(kept);
    return rc;
  });
  waits = 0;
  int status = -1;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GT(waits.load(), 0) << "another account's refusal did not wait";

  // Time passes: the looping account's time has filled again.
  wait_clock_ms += 10000;
  EXPECT_GT(refused_rename(), 0) << "the refilled account did not wait";

  ReleaseWindow();
  request.join();
  EXPECT_EQ(made, 0) << strerror(made);
  close(copy);
  GvFuseSetWaitClock(nullptr);
  GvFuseSetReleaseWaitHook(nullptr);
}

// Files made, renamed (within and between folders) and removed through the
// mount again and again, beside a file held open and renamed too, leave
// nothing behind in the front's tables or the filter's index of open files
// by name: the node table's indexes hold one entry per node, the open-file
// tables hold the one file held open, and the filter indexes that file
// under its last name alone.
TEST_F(LoanWindowTest, FilesRenamedAndRemovedLeaveNothingInTheFrontsOrTheFiltersTables) {
  const std::string r = mnt_ + "/r", s = mnt_ + "/s";
  ASSERT_EQ(mkdir(r.c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(mkdir(s.c_str(), 0755), 0) << strerror(errno);
  ASSERT_TRUE(AwaitQuietConnection(mnt_));
  size_t qfcbs_before = 0;
  const size_t names_before = qfcb_names_indexed(&qfcbs_before);
  ASSERT_EQ(MakeFile(r + "/held", 10), 0);
  int held = open((r + "/held").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0) << strerror(errno);
  std::string held_at = r + "/held";
  constexpr int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(MakeFile(r + "/f" + n, 1), 0) << i;
    const std::string moved = (i % 2 ? s : r) + "/g" + n;
    ASSERT_EQ(rename((r + "/f" + n).c_str(), moved.c_str()), 0) << strerror(errno);
    ASSERT_EQ(unlink(moved.c_str()), 0) << strerror(errno);
    if (i % 100 == 0) {
      const std::string next = (i % 200 ? s : r) + "/held" + n;
      ASSERT_EQ(rename(held_at.c_str(), next.c_str()), 0) << strerror(errno);
      held_at = next;
    }
  }
  ASSERT_TRUE(AwaitQuietConnection(mnt_));
  GvFuseFront::Counts counts = front_.TableCounts();
  EXPECT_EQ(counts.by_path, counts.nodes) << "paths indexed for no node";
  EXPECT_LE(counts.by_inode, counts.nodes) << "inodes indexed for no node";
  EXPECT_EQ(counts.opens, 1u);
  EXPECT_EQ(counts.open_entries, 1u);
  EXPECT_EQ(counts.deleted_open, 0u);
  size_t qfcbs = 0;
  EXPECT_EQ(qfcb_names_indexed(&qfcbs), names_before + 1) << "names of renamed or removed files stay indexed";
  EXPECT_EQ(qfcbs, qfcbs_before + 1);
  close(held);
  ASSERT_TRUE(AwaitQuietConnection(mnt_));
  counts = front_.TableCounts();
  EXPECT_EQ(counts.opens, 0u);
  EXPECT_EQ(counts.open_entries, 0u);
  EXPECT_EQ(counts.flushed_entries, 0u);
  EXPECT_EQ(qfcb_names_indexed(&qfcbs), names_before);
  EXPECT_EQ(qfcbs, qfcbs_before);
}

// Replaces the file at one path through the volume as the front begins a
// change of that path's node, a given number of times.
struct Replacer {
  std::mutex mutex;
  std::string path;
  int left = 0;
  std::function<void()> replace;
};
Replacer replacer;

void ReplaceAtSetattr(const char* path) {
  std::lock_guard<std::mutex> lock(replacer.mutex);
  if (replacer.left == 0 || replacer.path != path) return;
  --replacer.left;
  replacer.replace();
}

// truncate(path) while the file at the path is renamed over, between the
// kernel's look-up of the name and the front's change of the node it found
// (once, or again at each look-up the kernel retries): the truncate acts
// on the file that holds the name, as if it came just after the rename,
// and never fails with ESTALE; a caller who may not write that file is
// refused, as it would be by a truncate after the rename.
TEST_F(LoanWindowTest, ATruncateByNameWhileTheNameIsRenamedOverActsOnTheFileThatHoldsIt) {
  constexpr uid_t kUser = 4301;
  // The user reaches the mount through the test's folder (made 0700).
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0) << strerror(errno);
  struct Case {
    int replacements;  // renames over the name, one as each change of the name's node begins
    bool by_user;      // truncated by kUser, who owns the first file but not those renamed over it
    int error;         // what the truncate gives
  };
  const Case cases[] = {{1, false, 0}, {2, false, 0}, {3, false, 0}, {2, true, EACCES}};
  GvFuseSetSetattrHook(ReplaceAtSetattr);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.replacements) + " renames over the name" + (c.by_user ? ", by a user" : ""));
    const std::string folder = "t" + std::to_string(round++), at = mnt_ + "/" + folder;
    const std::u16string nt = u"\\" + GvUtf8ToUtf16(folder);
    ASSERT_EQ(mkdir(at.c_str(), 0755), 0) << strerror(errno);
    FILE_QUOTA* quota = AddQuota(ntfs_, nt, 1 << 20);
    ASSERT_NE(quota, nullptr);
    ASSERT_EQ(MakeFile(at + "/n", 8192), 0);
    ASSERT_EQ(chown((at + "/n").c_str(), kUser, kUser), 0) << strerror(errno);
    for (int i = 0; i < c.replacements; ++i) ASSERT_EQ(MakeFile(at + "/s" + std::to_string(i), 16384), 0);
    struct stat st;
    ASSERT_EQ(stat((at + "/n").c_str(), &st), 0) << strerror(errno);  // the kernel holds the name's node
    int next = 0;
    {
      std::lock_guard<std::mutex> lock(replacer.mutex);
      replacer.path = folder + "/n";
      replacer.left = c.replacements;
      replacer.replace = [&] {
        FILE_OBJECT* spare = OpenFile(ntfs_, nt + u"\\s" + GvUtf8ToUtf16(std::to_string(next++)), FILE_OPEN,
                                      DELETE | FILE_READ_ATTRIBUTES);
        ASSERT_NE(spare, nullptr);
        EXPECT_EQ(Rename(spare, nt + u"\\n", true), STATUS_SUCCESS);
        Close(spare);
      };
    }
    const std::string path = at + "/n";
    auto truncate_it = [path] { return truncate(path.c_str(), 100) == 0 ? 0 : errno; };
    int error;
    if (c.by_user) {
      pid_t user = RunAs(kUser, truncate_it);
      int status = 0;
      ASSERT_EQ(waitpid(user, &status, 0), user);
      ASSERT_TRUE(WIFEXITED(status));
      error = WEXITSTATUS(status);
    } else {
      error = truncate_it();
    }
    {
      std::lock_guard<std::mutex> lock(replacer.mutex);
      replacer.left = 0;
    }
    EXPECT_EQ(error, c.error) << strerror(error);
    EXPECT_GE(next, 1) << "the name was never renamed over in the window";
    // The file that holds the name: the last one renamed over it before the
    // truncate went down, truncated when the truncate was allowed.
    const std::filesystem::path backing = Backing(ntfs_) / folder;
    EXPECT_EQ(std::filesystem::file_size(backing / "n"), c.error ? 16384u : 100u);
    EXPECT_EQ(Used(quota), OnDisk(ntfs_, folder));
  }
  GvFuseSetSetattrHook(nullptr);
}

// Counts the kernel's look-ups of the name "absent".
std::atomic<int> absent_lookups{0};
void CountAbsentLookups(const char* name) {
  if (std::strcmp(name, "absent") == 0) absent_lookups.fetch_add(1);
}

// A name found absent is kept so by the kernel as a found entry is, for the
// entry's time: programs walking through an absent name again and again do
// not each ask the front (each such ask holds the folder's lock in the
// kernel while it waits, so a few such programs keep a folder's lock busy
// for every other user, a move of the folder among them).
TEST_F(LoanWindowTest, AnAbsentNameIsKeptByTheKernelAndNotAskedForAtEveryWalk) {
  const std::string v = mnt_ + "/walks";
  ASSERT_EQ(mkdir(v.c_str(), 0755), 0) << strerror(errno);
  absent_lookups = 0;
  GvFuseSetLookupHook(CountAbsentLookups);
  constexpr int kWalks = 400;
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kWalks; ++i) {
    struct stat st;
    ASSERT_NE(stat((v + "/absent/w").c_str(), &st), 0);
    ASSERT_EQ(errno, ENOENT);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  GvFuseSetLookupHook(nullptr);
  // An answer is kept for the entry time (1 s): asked at most about once a
  // second however long the walks took, never once per walk.
  EXPECT_GE(absent_lookups.load(), 1);
  EXPECT_LE(absent_lookups.load(), 2 + static_cast<int>(2 * seconds))
      << kWalks << " walks in " << seconds << " s";
}

// A name the kernel keeps as absent is seen at once once a program makes it
// through the mount, and seen absent at once once it is removed again.
TEST_F(LoanWindowTest, AnAbsentNameMadeOrRemovedThroughTheMountIsSeenAtOnce) {
  const std::string v = mnt_ + "/kept", other = mnt_ + "/elsewhere";
  ASSERT_EQ(mkdir(v.c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0) << strerror(errno);
  struct Case {
    const char* what;
    mode_t kind;
    std::function<int(const std::string& path)> make;
  };
  const Case cases[] = {
      {"a file made", S_IFREG, [](const std::string& path) { return MakeFile(path, 10); }},
      {"a folder made", S_IFDIR, [](const std::string& path) { return mkdir(path.c_str(), 0755) == 0 ? 0 : errno; }},
      {"a link made", S_IFLNK,
       [](const std::string& path) { return symlink("target", path.c_str()) == 0 ? 0 : errno; }},
      {"a file moved in from another folder", S_IFREG,
       [&](const std::string& path) {
         if (int e = MakeFile(other + "/moved", 10)) return e;
         return rename((other + "/moved").c_str(), path.c_str()) == 0 ? 0 : errno;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = v + "/n";
    struct stat st;
    for (int look = 0; look < 2; ++look) {
      ASSERT_NE(lstat(path.c_str(), &st), 0);
      ASSERT_EQ(errno, ENOENT);
    }
    ASSERT_EQ(c.make(path), 0);
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(Backing(ntfs_) / "kept" / "n")));
    ASSERT_EQ(c.kind == S_IFDIR ? rmdir(path.c_str()) : unlink(path.c_str()), 0) << strerror(errno);
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
  }
}

// A file removed while its release is still on its way (the kernel sends
// it after close() returns) keeps its name on the volume until that
// release lands: a folder, a file or a link made under the name meanwhile
// waits for the release and is made, as it is when the release came first.
TEST_F(LoanWindowTest, ANameRemovedBeforeItsReleaseLandedIsMadeAgainAtOnce) {
  const std::string v = mnt_ + "/again";
  ASSERT_EQ(mkdir(v.c_str(), 0755), 0) << strerror(errno);
  struct Case {
    const char* what;
    mode_t kind;
    std::function<int(const std::string& path)> make;
  };
  const Case cases[] = {
      {"a folder made", S_IFDIR, [](const std::string& path) { return mkdir(path.c_str(), 0755) == 0 ? 0 : errno; }},
      {"a file made by mknod", S_IFREG,
       [](const std::string& path) { return mknod(path.c_str(), S_IFREG | 0644, 0) == 0 ? 0 : errno; }},
      {"a link made", S_IFLNK,
       [](const std::string& path) { return symlink("target", path.c_str()) == 0 ? 0 : errno; }},
  };
  GvFuseSetReleaseHook(HoldRelease);
  GvFuseSetReleaseWaitHook(LetHeldReleaseLand);
  // The clock of the accounts' waiting time is held, and moved on a long
  // way before each case: each make may wait its account's whole time,
  // whatever the waits before it took.
  wait_clock_ms = 0;
  GvFuseSetWaitClock(HeldWaitClock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = v + "/n";
    ASSERT_TRUE(AwaitQuietConnection(mnt_));
    wait_clock_ms += 1000 * 1000;
    {
      std::lock_guard<std::mutex> lock(held_release.mutex);
      held_release.front = &front_;
      held_release.armed = true;
      held_release.reached = held_release.released = held_release.waited = false;
    }
    ASSERT_EQ(MakeFile(path, 10), 0);
    {
      std::unique_lock<std::mutex> lock(held_release.mutex);
      ASSERT_TRUE(held_release.changed.wait_for(lock, std::chrono::seconds(30), [] { return held_release.reached; }))
          << "the file's release never came";
    }
    int removed = unlink(path.c_str()) == 0 ? 0 : errno;
    int made = removed ? -1 : c.make(path);
    // Let go (if the make did not wait for it) before anything can fail.
    bool waited;
    {
      std::lock_guard<std::mutex> lock(held_release.mutex);
      waited = held_release.waited;
    }
    LetHeldReleaseGo();
    ASSERT_EQ(removed, 0) << strerror(removed);
    EXPECT_TRUE(waited) << "the make did not wait for the release on its way";
    EXPECT_EQ(made, 0) << strerror(made);
    if (made != 0) continue;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    ASSERT_EQ(c.kind == S_IFDIR ? rmdir(path.c_str()) : unlink(path.c_str()), 0) << strerror(errno);
  }
  GvFuseSetReleaseHook(nullptr);
  GvFuseSetReleaseWaitHook(nullptr);
  GvFuseSetWaitClock(nullptr);
}

}  // namespace

namespace {

// Requests the kernel has sent the mount's front and not yet seen answered.
// The requests in flight on the FUSE connection of device `connection`.
long RequestsInFlight(dev_t connection) {
  std::ifstream in("/sys/fs/fuse/connections/" + std::to_string(minor(connection)) + "/waiting");
  long n = -1;
  in >> n;
  return n;
}
long RequestsInFlight(const std::string& mount) {
  struct stat st;
  if (stat(mount.c_str(), &st) != 0) return -1;
  return RequestsInFlight(st.st_dev);
}

// Runs `body` in a child process under `uid`; its exit code is body's.
// The child is forked from this process, whose front's threads may hold
// the allocator's locks at that moment: `body` allocates nothing and makes
// no thread (what it needs is made before), or it may wait forever.
pid_t RunAs(uid_t uid, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
  _exit(body());
}

// Starts a create of "<folder>/d<i>/held" for each i below `count`, each in
// a process of `account`'s (held by HoldCreate while it is set).
std::vector<pid_t> StartHeldCreates(uid_t account, const std::string& folder, int count) {
  std::vector<pid_t> started;
  for (int i = 0; i < count; ++i) {
    std::string path = folder + "/d" + std::to_string(i) + "/held";
    started.push_back(RunAs(account, [path] {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      return fd >= 0 && close(fd) == 0 ? 0 : 1;
    }));
  }
  return started;
}

// Whether `done` holds within `seconds`: a state other processes reach by
// themselves, looked at every 10 ms until then (a state never reached is
// a failure, not a hang).
bool HoldsWithin(int seconds, const std::function<bool()>& done) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Waits for the end of each process, within 90 s in all: each exits with
// 0. One that has not ended by then is a failure, and is abandoned.
void ExpectEachEndsWell(const std::vector<pid_t>& processes) {
  std::vector<pid_t> running = processes;
  HoldsWithin(90, [&] {
    for (auto p = running.begin(); p != running.end();) {
      int s = 0;
      pid_t ended = waitpid(*p, &s, WNOHANG);
      if (ended == 0) {
        ++p;
        continue;
      }
      EXPECT_EQ(ended, *p) << strerror(errno);
      EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0) << "process " << *p << " ended with status " << s;
      p = running.erase(p);
    }
    return running.empty();
  });
  EXPECT_TRUE(running.empty()) << running.size() << " of " << processes.size() << " processes never ended";
  for (pid_t p : running) Abandon(p);
}

}  // namespace

// One account's many requests, each stuck in the front (here: creates held
// by a hook), take at most its share of the front's slots beside another
// active account (one of whose creates is held too); another create of
// that account still runs at once, though the busy account's requests came
// first and wait for slots: with a few more than its share, and with more
// than the front has threads to read requests (those past its share are
// parked, and the threads read on).
TEST_F(LoanWindowTest, AnotherAccountsRequestRunsWhileOneAccountsRequestsHoldAllTheSlotsItMayHave) {
  constexpr uid_t kBusy = 4302, kOther = 4301;
  constexpr int kShare = 4;
  // The accounts reach the mount through the test's folder (made 0700).
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0) << strerror(errno);
  for (const int requests : {20, 200}) {
    SCOPED_TRACE(std::to_string(requests) + " requests of the busy account");
    // A folder for each held create (the kernel makes one name at a time in
    // a folder), and two for the other account.
    const std::string busy = mnt_ + "/busy" + std::to_string(requests),
                      other_folder = mnt_ + "/other" + std::to_string(requests);
    ASSERT_EQ(mkdir(busy.c_str(), 0755), 0) << strerror(errno);
    for (int i = 0; i < requests; ++i) {
      std::string d = busy + "/d" + std::to_string(i);
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << strerror(errno);
      ASSERT_EQ(chmod(d.c_str(), 0777), 0) << strerror(errno);
    }
    for (const std::string& folder : {other_folder, other_folder + "/h"}) {
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << strerror(errno);
      ASSERT_EQ(chmod(folder.c_str(), 0777), 0) << strerror(errno);
    }
    ASSERT_TRUE(AwaitQuietConnection(mnt_));
    {
      std::lock_guard<std::mutex> lock(held_creates.mutex);
      held_creates.reached = 0;
      held_creates.released = false;
    }
    GvFuseSetLoanHook(HoldCreate);
    const std::string other_held_path = other_folder + "/h/held";
    pid_t other_held = RunAs(kOther, [&other_held_path] {
      int fd = open(other_held_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      return fd >= 0 && close(fd) == 0 ? 0 : 1;
    });
    {
      std::unique_lock<std::mutex> lock(held_creates.mutex);
      EXPECT_TRUE(
          held_creates.changed.wait_for(lock, std::chrono::seconds(30), [] { return held_creates.reached >= 1; }));
    }
    std::vector<pid_t> busy_requests = StartHeldCreates(kBusy, busy, requests);
    // Every one of them sent, and the account's share of them in the front.
    EXPECT_TRUE(HoldsWithin(30, [&] { return RequestsInFlight(mnt_) >= requests + 1; }))
        << "the busy account's requests never all reached the kernel's count";
    {
      std::unique_lock<std::mutex> lock(held_creates.mutex);
      EXPECT_TRUE(held_creates.changed.wait_for(lock, std::chrono::seconds(30),
                                                [] { return held_creates.reached >= 1 + kShare; }));
    }

    const std::string other_path = other_folder + "/g";
    pid_t other = RunAs(kOther, [&other_path] {
      int fd = open(other_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      return fd >= 0 && close(fd) == 0 ? 0 : 1;
    });
    int status = -1;
    bool ended = HoldsWithin(30, [&] { return waitpid(other, &status, WNOHANG) == other; });
    EXPECT_TRUE(ended) << "the other account's request waited behind the busy account's";
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    {
      std::lock_guard<std::mutex> lock(held_creates.mutex);
      EXPECT_EQ(held_creates.reached, 1 + kShare) << "the busy account ran more requests at once than its share";
      held_creates.released = true;
      held_creates.changed.notify_all();
    }
    busy_requests.push_back(other_held);
    ExpectEachEndsWell(busy_requests);
    if (!ended) Abandon(other);
    GvFuseSetLoanHook(HoldInWindow);
  }
}

// One account with more 1 MiB writes in flight than the front has threads
// to read requests, and more than it may have parked, while its slots are
// held (creates held by a hook, more of them waiting for the slots, so its
// writes wait behind them): the writes past its parked memory run on the
// threads that read them, which are never held waiting for the account's
// share, and another account's create runs meanwhile. Every write lands
// whole once the creates go on.
TEST_F(LoanWindowTest, AnAccountsWritesPastItsParkedMemoryNeverHoldTheThreadsThatReadRequests) {
  constexpr uid_t kBusy = 4302, kOther = 4301;
  constexpr int kHeld = 12;       // more than the account's most of slots
  constexpr int kWriters = 200;   // past the front's 128 threads and 32 MiB parked
  constexpr size_t kWrite = 1 << 20;
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0) << strerror(errno);
  const std::string busy = mnt_ + "/busyw", other_folder = mnt_ + "/otherw";
  for (const std::string& folder : {busy, other_folder}) {
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << strerror(errno);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0) << strerror(errno);
  }
  for (int i = 0; i < kHeld; ++i) {
    std::string d = busy + "/d" + std::to_string(i);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << strerror(errno);
    ASSERT_EQ(chmod(d.c_str(), 0777), 0) << strerror(errno);
  }
  // The writes ended, counted by the writers.
  auto* written = static_cast<std::atomic<int>*>(
      mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(written, MAP_FAILED);
  written->store(0);
  // Each write is a process of its own, forked from this one, whose
  // front's threads may hold the allocator's locks at the fork: so a
  // writer allocates nothing (its path and data are made here first) and
  // calls the system alone, never a thread.
  std::string data(kWrite, '\0');
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>('a' + k % 23);
  std::vector<std::string> paths;
  for (int i = 0; i < kWriters; ++i) paths.push_back(busy + "/f" + std::to_string(i));
  int ready[2], go[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  // Each writer's file is open before the account's slots are held; its
  // write goes once it reads its byte from `go` (whose end every process
  // forked later holds as well), or it ends once `go` is closed.
  std::vector<pid_t> writers;
  auto let_writers_go = [&] {
    const std::string bytes(kWriters, 'g');
    EXPECT_EQ(write(go[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << strerror(errno);
    close(go[1]);
  };
  for (int i = 0; i < kWriters; ++i) {
    const char* path = paths[i].c_str();
    writers.push_back(RunAs(kBusy, [&, path] {
      close(ready[0]);
      close(go[1]);
      int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      char byte = 'o';
      if (fd < 0 || write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) return 1;
      if (pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) return 1;
      written->fetch_add(1);
      return close(fd) == 0 ? 0 : 1;
    }));
  }
  close(ready[1]);
  close(go[0]);
  // Every writer's file open (a writer that ended or never got there is a
  // failure, seen as the end of `ready` or as time running out).
  int opened = 0;
  for (char byte; opened < kWriters; ++opened) {
    pollfd in{ready[0], POLLIN, 0};
    if (poll(&in, 1, 60 * 1000) != 1 || read(ready[0], &byte, 1) != 1) break;
  }
  close(ready[0]);
  if (opened < kWriters) {
    close(go[1]);
    ADD_FAILURE() << "only " << opened << " of the writers' files were made";
    ExpectEachEndsWell(writers);
    munmap(written, sizeof(std::atomic<int>));
    return;
  }
  // The connection is watched by its number from here on: a look at the
  // mount would wait for a thread to read it.
  struct stat mounted;
  if (!AwaitQuietConnection(mnt_) || stat(mnt_.c_str(), &mounted) != 0) {
    close(go[1]);
    ADD_FAILURE() << "the mount's connection never fell quiet";
    ExpectEachEndsWell(writers);
    munmap(written, sizeof(std::atomic<int>));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(held_creates.mutex);
    held_creates.reached = 0;
    held_creates.released = false;
  }
  GvFuseSetLoanHook(HoldCreate);
  std::vector<pid_t> held = StartHeldCreates(kBusy, busy, kHeld);
  // Every create sent, and the account's slots held by some of them.
  EXPECT_TRUE(HoldsWithin(30, [&] { return RequestsInFlight(mounted.st_dev) >= kHeld; }))
      << "the held creates never all reached the kernel's count";
  {
    std::unique_lock<std::mutex> lock(held_creates.mutex);
    EXPECT_TRUE(held_creates.changed.wait_for(lock, std::chrono::seconds(30), [] { return held_creates.reached >= 4; }));
  }
  // The writes go, and each is answered or in flight before the other
  // account's create is sent: it comes after them in the kernel's queue.
  let_writers_go();
  EXPECT_TRUE(HoldsWithin(30, [&] { return written->load() + RequestsInFlight(mounted.st_dev) - kHeld >= kWriters; }))
      << "the writes never all reached the kernel's count";
  const std::string other_path = other_folder + "/g";
  pid_t other = RunAs(kOther, [&other_path] {
    int fd = open(other_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    return fd >= 0 && write(fd, "x", 1) == 1 && close(fd) == 0 ? 0 : 1;
  });
  int status = -1;
  bool ended = HoldsWithin(60, [&] { return waitpid(other, &status, WNOHANG) == other; });
  EXPECT_TRUE(ended) << "the other account's create waited for the busy account's writes to be parked";
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  {
    std::lock_guard<std::mutex> lock(held_creates.mutex);
    held_creates.released = true;
    held_creates.changed.notify_all();
  }
  held.insert(held.end(), writers.begin(), writers.end());  // each exits 0 once its write is answered whole
  ExpectEachEndsWell(held);
  if (!ended) Abandon(other);
  EXPECT_EQ(written->load(), kWriters);
  // What each write put is on the disk, whole.
  std::string expected(kWrite, '\0');
  for (size_t k = 0; k < expected.size(); ++k) expected[k] = static_cast<char>('a' + k % 23);
  const std::filesystem::path disk = Backing(ntfs_) / "busyw";
  std::string got(kWrite + 1, '\0');
  for (int i = 0; i < kWriters; ++i) {
    int fd = open((disk / ("f" + std::to_string(i))).c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : pread(fd, got.data(), got.size(), 0);
    if (fd >= 0) close(fd);
    EXPECT_TRUE(n == static_cast<ssize_t>(kWrite) && got.compare(0, kWrite, expected) == 0)
        << "f" << i << " holds " << n << " bytes, not the write";
  }
  std::ifstream made(Backing(ntfs_) / "otherw" / "g", std::ios::binary);
  std::string line;
  EXPECT_TRUE(std::getline(made, line) && line == "x");
  munmap(written, sizeof(std::atomic<int>));
  GvFuseSetLoanHook(HoldInWindow);
}

// What LookInRenamedFolder looks up and what it found.
struct RenamedLooks {
  std::mutex mutex;
  int dir = -1;  // the folder being renamed (O_PATH), -1: look at nothing
  int next = 0;  // the number of the next name ("c<n>") to look up
  int looked = 0;
  std::vector<std::string> missed;
};
RenamedLooks renamed_looks;

// Called by each rename once the volume has moved the folder on the host and
// before the request is answered: looks up, through the descriptor of the
// folder, a name the kernel has not seen yet.
void LookInRenamedFolder(const char*) {
  std::unique_lock<std::mutex> lock(renamed_looks.mutex);
  if (renamed_looks.dir < 0) return;
  int dir = renamed_looks.dir;
  std::string name = "c" + std::to_string(renamed_looks.next++);
  lock.unlock();
  struct stat st;
  bool found = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  std::string why = found ? "" : strerror(errno);
  lock.lock();
  ++renamed_looks.looked;
  if (!found) renamed_looks.missed.push_back(name + ": " + why);
}

// A name looked up in a folder whose rename the host has made, and whose
// rename request is not answered yet, is found: each rename of the folder
// (back and forth) looks up a new name in it at that point.
TEST_F(LoanWindowTest, ANameLookedUpWhileItsFoldersRenameIsUnderWayIsFound) {
  constexpr int kRenames = 8;
  int dir = MakeFolderOfNames(kRenames);
  ASSERT_GE(dir, 0) << strerror(errno);
  {
    std::lock_guard<std::mutex> lock(renamed_looks.mutex);
    renamed_looks.dir = dir;
  }
  GvFuseSetRenamedHook(LookInRenamedFolder);
  const std::string p = mnt_ + "/p", q = mnt_ + "/q";
  for (int i = 0; i < kRenames; ++i) {
    bool here = i % 2 == 0;
    EXPECT_EQ(rename(here ? p.c_str() : q.c_str(), here ? q.c_str() : p.c_str()), 0) << strerror(errno);
  }
  GvFuseSetRenamedHook(nullptr);
  std::lock_guard<std::mutex> lock(renamed_looks.mutex);
  renamed_looks.dir = -1;
  close(dir);
  EXPECT_EQ(renamed_looks.looked, kRenames);
  EXPECT_TRUE(renamed_looks.missed.empty()) << renamed_looks.missed.size() << " of " << kRenames
                                            << " names not found, the first " << renamed_looks.missed.front();
  // The folder is where the renames left it, with all its names.
  struct stat st;
  EXPECT_EQ(stat((p + "/c0").c_str(), &st), 0) << strerror(errno);
}

// A name looked up in a folder while another request renames that folder
// (the host has the new name, the front's node the old one for a moment)
// is found, and never answered absent: for a bounded run, a thread renames
// a folder back and forth while another looks up, through a descriptor of
// the folder, names the kernel has not seen yet (made behind its back).
TEST_F(LoanWindowTest, NamesLookedUpInAFolderBeingRenamedAreFound) {
  constexpr int kNames = 1500;
  int dir = MakeFolderOfNames(kNames);
  ASSERT_GE(dir, 0) << strerror(errno);
  std::atomic<bool> done{false};
  std::atomic<int> renames{0}, rename_failures{0};
  std::thread mover([&] {
    const std::string p = mnt_ + "/p", q = mnt_ + "/q";
    for (bool here = true; !done.load(); here = !here) {
      if (rename(here ? p.c_str() : q.c_str(), here ? q.c_str() : p.c_str()) == 0) {
        ++renames;
      } else {
        ++rename_failures;
        here = !here;
      }
    }
  });
  std::vector<std::string> missed;
  for (int i = 0; i < kNames; ++i) {
    std::string name = "c" + std::to_string(i);
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) missed.push_back(name + ": " + strerror(errno));
  }
  done = true;
  mover.join();
  close(dir);
  EXPECT_GT(renames.load(), 0);
  EXPECT_EQ(rename_failures.load(), 0);
  EXPECT_TRUE(missed.empty()) << missed.size() << " of " << kNames << " names not found, the first "
                              << missed.front();
}

// The links the front makes, renames and removes on the backing folder
// itself read the name index's queue of changes after each change, as the
// volume's own changes do: a run of one kind, more changes than the kernel
// queues, leaves the folder's index standing, with no overflow of the
// queue (which would drop every folder's index, and the next create in a
// large folder would list it again).
TEST_F(LoanWindowTest, NoRunOfChangesToLinksLetsTheQueueOfChangesOverflow) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limit_file >> limit) || limit <= 0 || limit > 100000)
    GTEST_SKIP() << "the kernel's queue limit cannot be read or is too large to fill here";
  // Each case changes more names than the queue holds events of that kind.
  const int names = static_cast<int>(limit) + 16;
  // Made on the host before the folder is indexed (no change is queued for
  // them): links to rename, and links to rename over.
  const std::filesystem::path host = Backing(ntfs_) / "churn";
  std::filesystem::create_directories(host);
  for (int i = 0; i < names; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(symlink("target", (host / ("over" + n)).c_str()), 0) << strerror(errno);
    ASSERT_EQ(symlink("target", (host / ("under" + n)).c_str()), 0) << strerror(errno);
  }
  int folder = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0) << strerror(errno);
  struct stat folder_st{};
  ASSERT_EQ(fstat(folder, &folder_st), 0);
  const std::pair<dev_t, ino_t> id{folder_st.st_dev, folder_st.st_ino};
  EXPECT_EQ(GvHostFsStoredName(folder, "NotThere"), "");  // indexed from here on
  close(folder);
  ASSERT_EQ(GvHostFsIndexedSpellings(id), 2L * names);

  // Each case's change of the names numbered n; 0, or -1 with errno set.
  const std::string at = mnt_ + "/churn/";
  auto path = [&](const char* stem, const std::string& n) { return at + stem + n; };
  struct Case {
    const char* what;
    int events;  // queued by each change
    std::function<int(const std::string& n)> change;
  };
  const Case cases[] = {
      {"links renamed over links", 2,
       [&](auto& n) { return rename(path("over", n).c_str(), path("under", n).c_str()); }},
      {"links removed", 1, [&](auto& n) { return unlink(path("under", n).c_str()); }},
  };
  const long overflows = GvHostFsNameQueueOverflows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < limit / c.events + 16; ++i) ASSERT_EQ(c.change(std::to_string(i)), 0) << i << ": " << strerror(errno);
    EXPECT_EQ(GvHostFsNameQueueOverflows(), overflows) << "the queue of changes overflowed";
    EXPECT_GE(GvHostFsIndexedSpellings(id), 0) << "the folder's index was dropped";
  }
}
