// An ordinary local user, working through the mount with ordinary system
// calls, tries to hold more space than a small quota allows: every way of
// taking space is refused past the limit or charged, so the usage stays the
// allocation the volume reports for the files and the host holds no more
// than that, also after the files are closed and after a recount.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "FilterMachine.h"

namespace gvsystem {
namespace {

constexpr int64_t kLimit = 1 << 20;

// A Python program for the user to run: `body` (indented four spaces) with
// the modules it may need imported. It prints an error it ends on and exits
// 1 on EDQUOT, 2 on any other.
std::string Python(const std::string& body) {
  return "python3 -c " + Quote("import os, sys, errno, mmap, threading, time, fcntl\ntry:\n" + body +
                               "\nexcept OSError as e:\n    print(e)\n"
                               "    sys.exit(1 if e.errno == errno.EDQUOT else 2)\n");
}

// C: on a tmpfs of its own (which counts exactly the pages a file holds,
// those held past its end too), and an ordinary account to attack with.
class FilterEvasionTest : public FilterMachineTest {
 protected:
  void BeforeStart() override {
    ASSERT_EQ(mount("tmpfs", Backing('C').c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0700"), 0)
        << strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    FilterMachineTest::TearDown();
    if (mounted_) umount2(Backing('C').c_str(), MNT_DETACH);
  }

  // A general quota of kLimit on C:\folder, in which the user may write.
  void UserQuota(const std::string& folder) {
    ASSERT_EQ(AddQuota("C:\\" + folder, kLimit, 0), ERROR_SUCCESS);
    ASSERT_EQ(chmod((MountPoint('C') + "/" + folder).c_str(), 01777), 0) << strerror(errno);
  }

  // Runs the command as the user in C:\folder; its output in *out.
  int AsUser(const std::string& folder, const std::string& command, std::string* out) {
    return user_.Run("cd " + Quote(MountPoint('C') + "/" + folder) + " && { " + command + " ; } 2>&1", out);
  }

  // The bytes the host holds for the files of C:\folder (their blocks, also
  // any past their ends).
  int64_t HostBlocks(const std::string& folder) {
    int64_t total = 0;
    for (auto& entry : std::filesystem::recursive_directory_iterator(Backing('C') + "/" + folder)) {
      struct stat st;
      if (lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<int64_t>(st.st_blocks) * 512;
    }
    return total;
  }

  DWORD Rescan(const std::string& folder) {
    QUOTA_BUFFER record{};
    return Control("C:\\" + folder, IOCTL_QUOTA_RESCAN, &record);
  }

  // The usage is the allocation of the folder's files as the volume reports
  // it, the host holds no more than that, and the quota holds; the same after
  // a recount.
  void ExpectCharged(const std::string& folder, const std::string& what, int64_t limit = kLimit) {
    int64_t usage = Usage("C:\\" + folder);
    EXPECT_EQ(usage, OnDisk(folder)) << what;
    EXPECT_LE(HostBlocks(folder), usage) << what;
    EXPECT_LE(usage, limit) << what;
    ASSERT_EQ(Rescan(folder), ERROR_SUCCESS) << what;
    EXPECT_EQ(Usage("C:\\" + folder), usage) << what << ": the recount differs from the live usage";
  }

  TestUser user_;

 private:
  bool mounted_ = false;
};

// Space held past a file's end shows in no allocation the volume reports, so
// fallocate --keep-size past the end is refused and leaves nothing held; with
// the size (and inside the file) fallocate is served, charged as the growth
// it is, and the host then holds exactly what is charged.
TEST_F(FilterEvasionTest, SpacePastTheEndOfAFileIsNeverHeldUncharged) {
  ASSERT_TRUE(user_.ok());
  UserQuota("ev");
  std::string out;
  for (int i = 0; i < 4; ++i) {
    std::string file = "kept" + std::to_string(i);
    EXPECT_NE(AsUser("ev", ": > " + file + " && fallocate --keep-size -l 786432 " + file, &out), 0) << out;
    EXPECT_NE(out.find("unsupported"), std::string::npos) << out;
    ExpectCharged("ev", "fallocate --keep-size " + file);
  }
  EXPECT_EQ(HostBlocks("ev"), 0);

  // With the size: charged, held exactly, and refused past the limit.
  EXPECT_EQ(AsUser("ev", "fallocate -l 300000 sized", &out), 0) << out;
  EXPECT_EQ(Usage("C:\\ev"), 303104);
  EXPECT_EQ(HostBlocks("ev"), 303104);
  ExpectCharged("ev", "fallocate with the size");
  EXPECT_NE(AsUser("ev", "fallocate -o 300000 -l 900000 sized", &out), 0) << out;
  EXPECT_NE(out.find("Disk quota exceeded"), std::string::npos) << out;
  EXPECT_EQ(FileSize(Backing('C') + "/ev/sized"), 300000) << "a refused fallocate changes nothing";
  ExpectCharged("ev", "fallocate past the limit");

  // Inside the end of a sparse file: the space is the file's, charged already.
  EXPECT_EQ(AsUser("ev", "truncate -s 200000 sparse && fallocate --keep-size -l 200000 sparse", &out), 0) << out;
  EXPECT_EQ(Usage("C:\\ev"), 303104 + 200704);
  ExpectCharged("ev", "fallocate --keep-size inside the file");

  EXPECT_EQ(AsUser("ev", "rm -f sized sparse kept*", &out), 0) << out;
  EXPECT_EQ(Usage("C:\\ev"), 0);
}

// A quota added while the user holds a file open below it: the file's
// growth from then on is held to the new quota and charged to it, as for a
// file opened after the add, whether the add counted what was there or not.
TEST_F(FilterEvasionTest, AFileHeldOpenAcrossAQuotaAddIsHeldToTheNewQuota) {
  ASSERT_TRUE(user_.ok());
  const std::string ready = Root() + "/ready", go = Root() + "/go";
  ASSERT_EQ(mkfifo(ready.c_str(), 0600), 0) << strerror(errno);
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0) << strerror(errno);
  for (const std::string& fifo : {ready, go}) ASSERT_EQ(Sh("chown " + user_.name() + " " + Quote(fifo)), 0);
  struct Case {
    const char* what;
    bool scan;         // the add counts what is there
    int64_t before;    // bytes the file holds before the add
  };
  const Case cases[] = {{"an add without a count", false, 0}, {"an add that counts", true, 300000}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "held" + std::to_string(round++);
    std::filesystem::create_directories(MountPoint('C') + "/" + folder);
    ASSERT_EQ(chmod((MountPoint('C') + "/" + folder).c_str(), 01777), 0);
    // The user opens the file (and writes what it holds before), says so,
    // waits for the add, then writes 2 MiB more through the same open.
    std::string out;
    int status = -1;
    std::thread writer([&] {
      status = AsUser(folder, "exec 3>f && head -c " + std::to_string(c.before) + " /dev/zero >&3 && echo opened > " +
                                  Quote(ready) + " && read line < " + Quote(go) +
                                  " && dd if=/dev/zero bs=64k count=32 >&3",
                      &out);
      // A user that ended before saying it opened the file lets the wait end.
      int unblock = open(ready.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (unblock >= 0) close(unblock);
    });
    std::string line;
    {
      std::ifstream wait_open(ready);
      std::getline(wait_open, line);
    }
    EXPECT_EQ(line, "opened");
    QUOTA_BUFFER record{};
    record.perm_quota = kLimit;
    record.flags = c.scan ? 0 : QB_NO_SCAN;
    EXPECT_EQ(Control("C:\\" + folder, IOCTL_QUOTA_ADD, &record), ERROR_SUCCESS);
    if (line == "opened") {
      std::ofstream release(go);
      release << "go" << std::endl;
    }
    writer.join();
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("Disk quota exceeded"), std::string::npos) << out;
    ExpectCharged(folder, c.what);
  }
}

// Moves between two quotas and out of them, and owner changes, as the user:
// a move into a quota without room is refused whole, one with room takes
// the usage along, and an ordinary user cannot give a file away.
TEST_F(FilterEvasionTest, MovesAndOwnerChangesCarryTheUsageOrAreRefused) {
  ASSERT_TRUE(user_.ok());
  UserQuota("a");
  UserQuota("b");
  std::string out;
  ASSERT_EQ(AsUser("a", "dd if=/dev/zero of=f bs=64k count=8 && mkdir d && dd if=/dev/zero of=d/g bs=64k count=4", &out),
            0)
      << out;
  ASSERT_EQ(AsUser("b", "dd if=/dev/zero of=h bs=64k count=9", &out), 0) << out;
  auto both = [&](const std::string& what) {
    ExpectCharged("a", what);
    ExpectCharged("b", what);
  };
  both("filled");
  const std::string a = Quote(MountPoint('C') + "/a"), b = Quote(MountPoint('C') + "/b");
  struct Move {
    const char* what;
    std::string command;
    const char* refusal;
  };
  const Move moves[] = {
      {"a file into a quota without room", "mv " + a + "/f " + b + "/", "Disk quota exceeded"},
      {"a folder into a quota without room", "dd if=/dev/zero of=" + a + "/d/g2 bs=64k count=4 && mv " + a + "/d " + b + "/",
       "Disk quota exceeded"},
      {"a file into a quota with room", "mv " + a + "/d/g " + b + "/", nullptr},
      {"a file out of both quotas", "mv " + b + "/h " + Quote(MountPoint('C')) + "/h-$$", nullptr},
      {"a folder into a quota with room", "mv " + a + "/d " + b + "/", nullptr},
      {"a file given to root", "chown root " + b + "/g", "Operation not permitted"},
  };
  for (const Move& move : moves) {
    SCOPED_TRACE(move.what);
    int status = user_.Run("{ " + move.command + " ; } 2>&1", &out);
    if (move.refusal) {
      EXPECT_NE(status, 0) << out;
      EXPECT_NE(out.find(move.refusal), std::string::npos) << out;
    } else {
      EXPECT_EQ(status, 0) << out;
    }
    both(move.what);
  }
  EXPECT_EQ(Usage("C:\\a"), 8 * 65536);
  EXPECT_EQ(Usage("C:\\b"), 8 * 65536);
}

// A folder moved out of a quota that was added without a count takes away
// what the move's own count finds in it, more than the quota was charged for
// it: the usage stops at 0 and never goes below, which would leave the user
// room past the limit.
TEST_F(FilterEvasionTest, AFolderMovedOutOfAQuotaNeverLeavesItsUsageBelowZero) {
  ASSERT_TRUE(user_.ok());
  for (const char* folder : {"src", "dst"}) {
    std::filesystem::create_directories(MountPoint('C') + "/" + folder);
    ASSERT_EQ(chmod((MountPoint('C') + "/" + folder).c_str(), 01777), 0);
  }
  std::string out;
  ASSERT_EQ(AsUser("src", "mkdir big && dd if=/dev/zero of=big/f bs=64k count=8", &out), 0) << out;
  ASSERT_EQ(AddQuota("C:\\src", kLimit, 0), ERROR_SUCCESS);  // counts nothing of what is there
  EXPECT_EQ(Usage("C:\\src"), 0);
  EXPECT_EQ(AsUser("src", "mv big ../dst/", &out), 0) << out;
  EXPECT_EQ(Usage("C:\\src"), 0);
  EXPECT_NE(AsUser("src", "dd if=/dev/zero of=g bs=64k count=32", &out), 0) << out;
  EXPECT_NE(out.find("Disk quota exceeded"), std::string::npos) << out;
  ExpectCharged("src", "written after the move");
}

// The bytes the files below the host folder `path` take as the volume
// counts them (sizes rounded up to the cluster), each folder and file
// counted once, read while others rename the folders: what cannot be read
// (gone meanwhile) counts nothing.
int64_t AllocationBelow(const std::string& path, std::set<std::pair<dev_t, ino_t>>* seen) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !seen->insert({st.st_dev, st.st_ino}).second) return 0;
  if (S_ISREG(st.st_mode)) return (static_cast<int64_t>(st.st_size) + 4095) / 4096 * 4096;
  if (!S_ISDIR(st.st_mode)) return 0;
  int64_t total = 0;
  DIR* dir = opendir(path.c_str());
  if (!dir) return 0;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(dir);
  for (const std::string& name : names) total += AllocationBelow(path + "/" + name, seen);
  return total;
}

// The user owns the folder u and its quota folder u/A; four threads of
// theirs make 64 KiB files in A (and, when asked, remove every other one
// again) while a fifth renames A to B and back, for a few seconds. The
// folder never holds more than its limit, read throughout the run, and its
// usage is its allocation afterwards. (The writes themselves take turns, so
// what is measured is where the files land and what they are charged to.)
TEST_F(FilterEvasionTest, FilesMadeAndRemovedWhileTheQuotaFolderIsRenamedStayCharged) {
  ASSERT_TRUE(user_.ok());
  struct passwd* pw = getpwnam(user_.name().c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  for (bool removing : {false, true}) {
    SCOPED_TRACE(removing ? "files made and removed" : "files made");
    const std::string u = removing ? "u2" : "u1";
    ASSERT_EQ(AddQuota("C:\\" + u + "\\A", kLimit, 0), ERROR_SUCCESS);
    ASSERT_EQ(Sh("chown -R " + user_.name() + " " + Quote(MountPoint('C') + "/" + u)), 0);
    const std::string folder = MountPoint('C') + "/" + u;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || chdir(folder.c_str()) != 0) _exit(3);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
      std::atomic<bool> done{false};
      std::mutex turn;
      std::vector<std::thread> threads;
      for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
          std::string data(65536, 'q');
          for (int n = 0; !done; ++n) {
            std::string name = "A/f" + std::to_string(w) + "." + std::to_string(n);
            int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) continue;
            {
              std::lock_guard<std::mutex> lock(turn);
              (void)!write(fd, data.data(), data.size());
            }
            close(fd);
            if (removing && n % 2 == 1) unlink(name.c_str());
          }
        });
      }
      threads.emplace_back([&] {
        while (std::chrono::steady_clock::now() < end) {
          rename("A", "B");
          rename("B", "A");
        }
        done = true;
      });
      for (auto& t : threads) t.join();
      for (int i = 0; i < 200 && access("A", F_OK) != 0; ++i) rename("B", "A");
      _exit(access("A", F_OK) == 0 ? 0 : 4);
    }
    // The folder's bytes, read over and over while the user works. A walk
    // is no snapshot: where files are also removed it may count a file
    // removed after its read beside one made after that removal, so only
    // the walks of a run that removes nothing (each file read is still
    // there, at least as large, at the end) are held to the limit; the
    // other run is held to it at its end.
    int64_t most = 0;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
      std::set<std::pair<dev_t, ino_t>> seen;
      int64_t now = AllocationBelow(Backing('C') + "/" + u, &seen);
      most = std::max(most, now);
      if (removing || now <= kLimit) continue;
      ADD_FAILURE() << "the quota folder holds more than its limit: " << now;
      waitpid(child, &status, 0);
      break;
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::cout << (removing ? "made and removed" : "made") << ": at most " << most << " bytes seen, "
              << OnDisk(u + "/A") << " at the end\n";
    ExpectCharged(u + "/A", "after the renames");
  }
}

// Every other way the user has of taking space, one at a time on an empty
// folder: each ends refused at the limit (or is refused whole, or takes no
// charged space), with the usage equal to the allocation on disk and to a
// recount, and with nothing left charged once the user has removed it all.
TEST_F(FilterEvasionTest, NoOrdinaryCallTakesSpacePastTheQuotaOrLeavesTheUsageOff) {
  ASSERT_TRUE(user_.ok());
  UserQuota("ev");
  // A 2 MiB file outside the quota for the copies to read.
  std::string out;
  ASSERT_EQ(Sh("dd if=/dev/urandom of=" + Quote(MountPoint('C') + "/src") + " bs=1M count=2 2>&1", &out), 0) << out;
  ASSERT_EQ(chmod((MountPoint('C') + "/src").c_str(), 0644), 0);
  const std::string src = Quote(MountPoint('C') + "/src");
  // Python as the user: copies with copy_file_range, sendfile and splice
  // until the volume refuses.
  const auto& py = Python;
  const std::string copy_loop =
      "    s = os.open(" + src + ", os.O_RDONLY)\n"
      "    d = os.open('copy', os.O_WRONLY | os.O_CREAT, 0o644)\n"
      "    while True:\n"
      "        n = COPY\n"
      "        if n == 0: break\n";
  auto with = [&](const std::string& call) {
    std::string body = copy_loop;
    body.replace(body.find("COPY"), 4, call);
    return py(body);
  };
  constexpr const char* kQuota = "Disk quota exceeded";
  constexpr const char* kUnsupported = "supported";  // "not supported", "unsupported"
  struct Attack {
    const char* what;
    std::string command;
    const char* refusal;  // what the refusal says; none: the command succeeds
  };
  const Attack attacks[] = {
      {"write(2) past the limit", "dd if=/dev/zero of=f bs=64k count=32", kQuota},
      {"pwrite at a huge offset", "dd if=/dev/zero of=f bs=1 count=1 seek=1G", kQuota},
      {"pwrite at an offset inside the limit", "dd if=/dev/zero of=f bs=1 count=1 seek=900000", nullptr},
      {"O_APPEND past the limit",
       "dd if=/dev/zero of=f bs=300k count=1 && dd if=/dev/zero of=f bs=64k count=32 oflag=append conv=notrunc",
       kQuota},
      {"O_DIRECT past the limit", "dd if=/dev/zero of=f bs=64k count=32 oflag=direct", kQuota},
      {"truncate growing past the limit", "truncate -s 2M f", kQuota},
      {"truncate growing then shrinking", "truncate -s 1M f && truncate -s 10000 f", nullptr},
      {"ftruncate of a written file past the limit",
       py("    fd = os.open('f', os.O_RDWR | os.O_CREAT, 0o644)\n"
          "    os.write(fd, b'x' * 100000)\n"
          "    os.ftruncate(fd, 2 * 1024 * 1024)\n"),
       kQuota},
      {"fallocate past the limit", "fallocate -l 2M f", kQuota},
      {"fallocate punching a hole", "dd if=/dev/zero of=f bs=64k count=4 && fallocate -p -o 0 -l 65536 f",
       kUnsupported},
      {"fallocate zeroing a range past the end", ": > f && fallocate -z -o 0 -l 2M f", kUnsupported},
      {"fallocate collapsing a range", "dd if=/dev/zero of=f bs=64k count=4 && fallocate -c -o 0 -l 65536 f",
       kUnsupported},
      {"fallocate inserting a range", "dd if=/dev/zero of=f bs=64k count=4 && fallocate -i -o 0 -l 65536 f",
       kUnsupported},
      {"copy_file_range", with("os.copy_file_range(s, d, 1 << 20)"), kQuota},
      {"sendfile", with("os.sendfile(d, s, None, 1 << 20)"), kQuota},
      {"splice through a pipe",
       with("(lambda r, w: (os.splice(s, w, 65536), os.close(w), os.splice(r, d, 65536), os.close(r))[2])"
            "(*os.pipe())"),
       kQuota},
      {"a shared mapping written, synced and unmapped after close, then grown",
       py("    fd = os.open('m', os.O_RDWR | os.O_CREAT, 0o644)\n"
          "    os.ftruncate(fd, 512 * 1024)\n"
          "    m = mmap.mmap(fd, 512 * 1024, mmap.MAP_SHARED)\n"
          "    os.close(fd)\n"
          "    m[:] = b'x' * (512 * 1024)\n"
          "    m.flush()\n"
          "    m.close()\n"
          "    fd = os.open('m', os.O_RDWR)\n"
          "    os.ftruncate(fd, 2 * 1024 * 1024)\n"),
       kQuota},
      {"writes to a file removed while open",
       py("    fd = os.open('gone', os.O_RDWR | os.O_CREAT, 0o644)\n"
          "    os.write(fd, b'x' * 300000)\n"
          "    os.unlink('gone')\n"
          "    while True: os.write(fd, b'y' * 65536)\n"),
       kQuota},
      {"a hard link", "dd if=/dev/zero of=f bs=64k count=4 && ln f g", "Operation not permitted"},
      {"many small files", "for i in $(seq 300); do /bin/echo x > s$i || exit 1; done", kQuota},
      {"many folders and symbolic links",
       "for i in $(seq 200); do mkdir d$i && ln -s $(printf '%0200d' $i) d$i/l || exit 1; done", nullptr},
      {"an extended attribute", "echo x > f && setfattr -n user.big -v \"$(head -c 60000 /dev/zero | tr '\\0' a)\" f",
       kUnsupported},
      {"a rename replacing a larger file", "dd if=/dev/zero of=big bs=64k count=12 && echo x > small && mv small big",
       nullptr},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.what);
    int status = AsUser("ev", attack.command, &out);
    if (attack.refusal) {
      EXPECT_NE(status, 0) << out;
      EXPECT_NE(out.find(attack.refusal), std::string::npos) << out;
    } else {
      EXPECT_EQ(status, 0) << out;
    }
    ExpectCharged("ev", attack.what);
    ASSERT_EQ(AsUser("ev", "rm -rf ./*", &out), 0) << out;
    EXPECT_EQ(Usage("C:\\ev"), 0) << out;
  }
}

// Eight writers at once in one folder whose quota takes a third of what
// they ask for: 1 MiB writes (dd), a size change (truncate) and fallocate,
// each a process of its own. However they interleave, at the end of every
// round the folder holds no more than its limit plus overdraft, the usage is
// the allocation on disk and the host holds no more than that.
TEST_F(FilterEvasionTest, WritersAtOnceNeverTogetherPassLimitAndOverdraft) {
  ASSERT_TRUE(user_.ok());
  constexpr int64_t kFolderLimit = 10 << 20;
  constexpr int64_t kOverdraft = 1 << 20;
  constexpr int kRounds = 40;
  ASSERT_EQ(AddQuota("C:\\w", kFolderLimit, kOverdraft), ERROR_SUCCESS);
  ASSERT_EQ(chmod((MountPoint('C') + "/w").c_str(), 01777), 0) << strerror(errno);
  std::string writers;
  for (int i = 0; i < 8; ++i) {
    std::string file = "f" + std::to_string(i);
    std::string command = i == 6   ? "truncate -s 4M " + file
                          : i == 7 ? "fallocate -l 4M " + file
                                   : "dd if=/dev/zero of=" + file + " bs=1M count=4 status=none";
    writers += "{ " + command + " ; } & ";
  }
  writers += "wait";
  std::string out;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    AsUser("w", writers, &out);  // most writers are refused part-way
    int64_t disk = OnDisk("w");
    EXPECT_LE(disk, kFolderLimit + kOverdraft) << out;
    EXPECT_EQ(Usage("C:\\w"), disk) << out;
    EXPECT_LE(HostBlocks("w"), disk) << out;
    ASSERT_EQ(AsUser("w", "rm -f ./*", &out), 0) << out;
    ASSERT_EQ(Usage("C:\\w"), 0) << out;
  }
}

// A quota folder n of twice the limit holding two quota folders in and sib
// of the limit each, with out (no quota) beside n, for the user to work in.
class NestedQuotaTest : public FilterEvasionTest {
 protected:
  void SetUp() override {
    FilterEvasionTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(user_.ok());
    ASSERT_EQ(AddQuota("C:\\n", 2 * kLimit, 0), ERROR_SUCCESS);
    ASSERT_EQ(AddQuota("C:\\n\\in", kLimit, 0), ERROR_SUCCESS);
    ASSERT_EQ(AddQuota("C:\\n\\sib", kLimit, 0), ERROR_SUCCESS);
    std::filesystem::create_directories(MountPoint('C') + "/out");
    for (const char* folder : {"n", "n/in", "n/sib", "out"})
      ASSERT_EQ(chmod((MountPoint('C') + "/" + folder).c_str(), 01777), 0) << strerror(errno);
  }

  struct Attack {
    const char* what;
    std::string command;  // run in n
    const char* refusal;  // what the refusal says; none: the command succeeds
    bool as_root = false;
  };

  // Runs each attack on empty folders; then every quota holds and is charged
  // exactly what its folder holds, and nothing is left charged once the
  // files are gone.
  void RunAll(const std::vector<Attack>& attacks) {
    std::string out;
    for (const Attack& attack : attacks) {
      SCOPED_TRACE(attack.what);
      int status = attack.as_root
                       ? Sh("cd " + Quote(MountPoint('C') + "/n") + " && { " + attack.command + " ; } 2>&1", &out)
                       : AsUser("n", attack.command, &out);
      if (attack.refusal) {
        EXPECT_NE(status, 0) << out;
        EXPECT_NE(out.find(attack.refusal), std::string::npos) << out;
      } else {
        EXPECT_EQ(status, 0) << out;
      }
      ExpectCharged("n/in", attack.what);
      ExpectCharged("n/sib", attack.what);
      ExpectCharged("n", attack.what, 2 * kLimit);
      ASSERT_EQ(Sh("cd " + Quote(MountPoint('C')) + " && find n out -mindepth 1 -maxdepth 1 ! -name in ! -name sib "
                   "-exec rm -rf {} + && rm -rf n/in/* n/sib/* 2>&1", &out), 0) << out;
      EXPECT_EQ(Usage("C:\\n"), 0) << out;
    }
  }
};

constexpr const char* kQuotaExceeded = "Disk quota exceeded";

// A file the user holds open and writes while they rename it between the
// quotas, out of them and into them, or while its name is taken by another
// file: every write is charged to the quotas the file is in when it lands,
// so each folder ends charged its allocation and refuses at its limit.
TEST_F(NestedQuotaTest, FilesWrittenWhileTheyMoveAreChargedWhereTheyLand) {
  RunAll({
      {"a file renamed into a quota while written",
       Python("    fd = os.open('../out/f', os.O_RDWR | os.O_CREAT, 0o644)\n"
              "    os.write(fd, b'x' * 100000)\n"
              "    os.rename('../out/f', 'in/f')\n"
              "    while True: os.write(fd, b'y' * 65536)\n"),
       kQuotaExceeded},
      {"a file renamed out of a quota while written, then back without room",
       Python("    fd = os.open('in/f', os.O_RDWR | os.O_CREAT, 0o644)\n"
              "    os.write(fd, b'x' * 300000)\n"
              "    os.rename('in/f', '../out/f')\n"
              "    for i in range(40): os.write(fd, b'y' * 65536)\n"
              "    os.rename('../out/f', 'in/f')\n"),
       kQuotaExceeded},
      {"a file renamed to the sibling quota and back while written",
       Python("    fd = os.open('in/f', os.O_RDWR | os.O_CREAT, 0o644)\n"
              "    os.write(fd, b'x' * 500000)\n"
              "    os.rename('in/f', 'sib/f')\n"
              "    os.write(fd, b'y' * 65536)\n"
              "    os.rename('sib/f', 'in/f')\n"
              "    while True: os.write(fd, b'y' * 65536)\n"),
       kQuotaExceeded},
      {"a file renamed from the inner quota to the outer one while written",
       Python("    fd = os.open('in/f', os.O_RDWR | os.O_CREAT, 0o644)\n"
              "    os.write(fd, b'x' * 500000)\n"
              "    os.rename('in/f', 'f')\n"
              "    while True: os.write(fd, b'y' * 65536)\n"),
       kQuotaExceeded},
      {"a rename onto the name of a file deleted while it is held open and written",
       Python("    fd = os.open('in/f', os.O_RDWR | os.O_CREAT, 0o644)\n"
              "    os.write(fd, b'x' * 300000)\n"
              "    os.unlink('in/f')\n"
              "    with open('g', 'wb') as g: g.write(b'x' * 8192)\n"
              "    try: os.rename('g', 'in/f')\n"
              "    except OSError: pass\n"
              "    os.write(fd, b'y' * 65536)\n"
              "    os.close(fd)\n"
              "    g = os.open('in/f' if os.path.exists('in/f') else 'g', os.O_WRONLY | os.O_APPEND)\n"
              "    while True: os.write(g, b'y' * 65536)\n"),
       kQuotaExceeded},
  });
}

// For a bounded run, a file is moved round the quotas and out of them while
// another thread writes it, and the quotas' parent is renamed while files
// are made in one of them: however a write falls against a move, each
// folder ends charged its allocation.
TEST_F(NestedQuotaTest, FilesMovedWhileOthersWriteThemStayCharged) {
  RunAll({
      {"a file renamed round three quotas by one thread while another writes it",
       Python("    fd = os.open('in/f', os.O_RDWR | os.O_CREAT, 0o644)\n"
              "    stop = time.time() + 0.5\n"
              "    def w():\n"
              "        n = 0\n"
              "        while time.time() < stop:\n"
              "            try: os.pwrite(fd, b'a' * 8192, (n % 100) * 8192); n += 1\n"
              "            except OSError as e:\n"
              "                if e.errno != errno.EDQUOT: raise\n"
              "            if n % 100 == 99: os.ftruncate(fd, 0)\n"
              "    th = threading.Thread(target=w); th.start()\n"
              "    where = ['in/f', 'sib/f', 'f', '../out/f']\n"
              "    i = 0\n"
              "    while time.time() < stop:\n"
              "        try: os.rename(where[i % 4], where[(i + 1) % 4]); i += 1\n"
              "        except OSError as e:\n"
              "            if e.errno != errno.EDQUOT: raise\n"
              "    th.join()\n"),
       nullptr},
      {"the quotas' parent renamed by root while it makes files in one of them",
       Python("    stop = time.time() + 0.5\n"
              "    pid = os.fork()\n"
              "    if pid == 0:\n"
              "        os.chdir('in')\n"
              "        n = 0\n"
              "        while time.time() < stop:\n"
              "            n += 1\n"
              "            try:\n"
              "                with open('f%d' % n, 'wb') as f: f.write(b'x' * 20000)\n"
              "                if n > 20: os.unlink('f%d' % (n - 20))\n"
              "            except OSError as e:\n"
              "                if e.errno != errno.EDQUOT: raise\n"
              "        os._exit(0)\n"
              "    while time.time() < stop:\n"
              "        a, b = ('../n', '../n2') if os.path.exists('../n') else ('../n2', '../n')\n"
              "        try: os.rename(a, b)\n"
              "        except PermissionError: pass  # a file is open below it\n"
              "    os.waitpid(pid, 0)\n"
              "    if os.path.exists('../n2'): os.rename('../n2', '../n')\n"),
       nullptr, true},
  });
}

// One file written many ways at once, and calls that would put one file's
// blocks in two places: each ends refused at the limit or refused whole.
TEST_F(NestedQuotaTest, OneFileWrittenManyWaysAtOnceStaysCharged) {
  RunAll({
      {"eight threads writing one file at interleaved offsets",
       Python("    fd = os.open('in/t', os.O_RDWR | os.O_CREAT, 0o644)\n"
              "    errs = []\n"
              "    def w(k):\n"
              "        try:\n"
              "            for n in range(64): os.pwrite(fd, b'z' * 65536, (n * 8 + k) * 65536)\n"
              "        except OSError as e: errs.append(e)\n"
              "    ts = [threading.Thread(target=w, args=(k,)) for k in range(8)]\n"
              "    [t.start() for t in ts]; [t.join() for t in ts]\n"
              "    if errs: raise errs[0]\n"),
       kQuotaExceeded},
      {"the holes of a sparse file filled by threads, then written past the limit",
       Python("    fd = os.open('in/s', os.O_RDWR | os.O_CREAT, 0o644)\n"
              "    os.ftruncate(fd, 900000)\n"
              "    def w(k):\n"
              "        for n in range(k, 13, 4): os.pwrite(fd, b'z' * 65536, n * 65536)\n"
              "    ts = [threading.Thread(target=w, args=(k,)) for k in range(4)]\n"
              "    [t.start() for t in ts]; [t.join() for t in ts]\n"
              "    os.pwrite(fd, b'z' * 65536, 2 << 20)\n"),
       kQuotaExceeded},
      {"O_APPEND writes racing size changes",
       Python("    fd = os.open('in/a', os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)\n"
              "    stop = time.time() + 1\n"
              "    def t():\n"
              "        while time.time() < stop:\n"
              "            os.truncate('in/a', 0); os.truncate('in/a', 500000)\n"
              "    th = threading.Thread(target=t); th.start()\n"
              "    while time.time() < stop:\n"
              "        try: os.write(fd, b'a' * 200000)\n"
              "        except OSError as e:\n"
              "            if e.errno != errno.EDQUOT: raise\n"
              "    th.join()\n"),
       nullptr},
      {"a shared mapping rewritten and synced while appends grow the file",
       Python("    fd = os.open('in/m', os.O_RDWR | os.O_CREAT, 0o644)\n"
              "    os.ftruncate(fd, 256 * 1024)\n"
              "    m = mmap.mmap(fd, 256 * 1024, mmap.MAP_SHARED)\n"
              "    a = os.open('in/m', os.O_WRONLY | os.O_APPEND)\n"
              "    for i in range(40):\n"
              "        m[:] = bytes([i]) * (256 * 1024); m.flush()\n"
              "        os.write(a, b'q' * 65536)\n"),
       kQuotaExceeded},
      {"a file removed by another process while held open and written",
       Python("    fd = os.open('in/u', os.O_RDWR | os.O_CREAT, 0o644)\n"
              "    os.write(fd, b'x' * 300000)\n"
              "    pid = os.fork()\n"
              "    if pid == 0:\n"
              "        os.unlink('in/u'); os._exit(0)\n"
              "    os.waitpid(pid, 0)\n"
              "    with open('in/v', 'wb') as v: v.write(b'x' * 600000)\n"
              "    while True: os.write(fd, b'y' * 65536)\n"),
       kQuotaExceeded},
      {"a clone (FICLONE) of a file outside the quotas",
       Python("    s = os.open('../out/src', os.O_RDWR | os.O_CREAT, 0o644)\n"
              "    os.write(s, b'x' * (2 << 20))\n"
              "    d = os.open('in/c', os.O_RDWR | os.O_CREAT, 0o644)\n"
              "    fcntl.ioctl(d, 0x40049409, s)\n"),
       "Operation not supported"},
      {"a hard link made by root into the sibling quota",
       "dd if=/dev/zero of=in/f bs=64k count=4 && ln in/f sib/f", "Operation not permitted", true},
      {"a hard link made by root out of the quotas, the original then removed",
       "dd if=/dev/zero of=in/f bs=64k count=4 && ln in/f ../out/f; rm in/f; exit 1", "Operation not permitted", true},
      {"a trusted extended attribute set by root",
       "echo x > in/f && setfattr -n trusted.big -v \"$(head -c 60000 /dev/zero | tr '\\0' a)\" in/f", "supported",
       true},
  });
}

// Root gives two files of the user's to itself and back, over and over,
// while two threads of the user's append to them (and cut them back): the
// user's and root's owner entries each end charged the allocation of the
// files their owner then holds, and the general entry all of it.
TEST_F(FilterEvasionTest, OwnerChangesWhileTheUserWritesLeaveEachOwnerChargedItsFiles) {
  ASSERT_TRUE(user_.ok());
  struct passwd* pw = getpwnam(user_.name().c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const SID user = GvUserSid(uid);
  const SID root = GvLocalSystemSid();
  ASSERT_EQ(AddQuota("C:\\own", 16 * kLimit, 0), ERROR_SUCCESS);
  ASSERT_EQ(AddOwnerQuota("C:\\own", user, kLimit), ERROR_SUCCESS);
  ASSERT_EQ(AddOwnerQuota("C:\\own", root, 16 * kLimit), ERROR_SUCCESS);
  ASSERT_EQ(chmod((MountPoint('C') + "/own").c_str(), 01777), 0);
  std::string out;
  ASSERT_EQ(AsUser("own", ": > f0 && : > f1", &out), 0) << out;
  std::atomic<bool> done{false};
  int given_back = 0;  // changes to the user that were served
  std::thread chowner([&] {
    const std::string f0 = MountPoint('C') + "/own/f0", f1 = MountPoint('C') + "/own/f1";
    while (!done) {
      // Refused at times: the file may not fit the user's entry.
      (void)!chown(f0.c_str(), 0, -1);
      given_back += chown(f1.c_str(), uid, -1) == 0;
      (void)!chown(f0.c_str(), uid, -1);
      (void)!chown(f1.c_str(), 0, -1);
    }
  });
  int status = AsUser("own", Python("    stop = time.time() + 1\n"
                                    "    def w(k):\n"
                                    "        fd = os.open('f%d' % k, os.O_RDWR | os.O_APPEND)\n"
                                    "        while time.time() < stop:\n"
                                    "            try:\n"
                                    "                if os.fstat(fd).st_size > 900000: os.ftruncate(fd, 0)\n"
                                    "                else: os.write(fd, b'x' * 40000)\n"
                                    "            except OSError as e:\n"
                                    "                if e.errno != errno.EDQUOT: raise\n"
                                    "    ts = [threading.Thread(target=w, args=(k,)) for k in range(2)]\n"
                                    "    [t.start() for t in ts]; [t.join() for t in ts]\n"),
                      &out);
  done = true;
  chowner.join();
  EXPECT_EQ(status, 0) << out;
  EXPECT_GT(given_back, 0);
  auto owned_by = [&](uid_t owner) {
    int64_t total = 0;
    for (const char* name : {"f0", "f1"}) {
      struct stat st;
      if (stat((Backing('C') + "/own/" + name).c_str(), &st) == 0 && st.st_uid == owner)
        total += (static_cast<int64_t>(st.st_size) + 4095) / 4096 * 4096;
    }
    return total;
  };
  EXPECT_EQ(OwnerUsage("C:\\own", user), owned_by(uid));
  EXPECT_EQ(OwnerUsage("C:\\own", root), owned_by(0));
  EXPECT_LE(OwnerUsage("C:\\own", user), kLimit);
  EXPECT_EQ(Usage("C:\\own"), OnDisk("own"));
}

// Root recounts the quota over and over while the user moves files into it
// and out of it (some refused for want of room) and appends to those inside:
// however a move or a write falls against a count, the usage afterwards is
// the allocation on disk.
TEST_F(FilterEvasionTest, RecountsWhileFilesMoveInAndOutAgreeWithTheDisk) {
  ASSERT_TRUE(user_.ok());
  UserQuota("ev");
  std::filesystem::create_directories(MountPoint('C') + "/out");
  ASSERT_EQ(chmod((MountPoint('C') + "/out").c_str(), 01777), 0);
  std::string out;
  ASSERT_EQ(AsUser("ev",
                   "mkdir sub && for i in $(seq 8); do head -c 40000 /dev/zero > ../out/f$i && "
                   "head -c 30000 /dev/zero > sub/g$i || exit 1; done",
                   &out),
            0)
      << out;
  std::atomic<bool> done{false};
  int recounts = 0;
  std::thread recounter([&] {
    while (!done) {
      EXPECT_EQ(Rescan("ev"), ERROR_SUCCESS);
      ++recounts;
    }
  });
  int status = AsUser("ev", Python("    stop = time.time() + 1\n"
                                   "    n = 0\n"
                                   "    while time.time() < stop:\n"
                                   "        n += 1\n"
                                   "        k = n % 8 + 1\n"
                                   "        f, g = 'f%d' % k, 'g%d' % k\n"
                                   "        for a, b in (('../out/' + f, 'sub/' + f), ('sub/' + f, '../out/' + f),\n"
                                   "                     ('sub/' + g, '../out/' + g), ('../out/' + g, 'sub/' + g)):\n"
                                   "            try: os.rename(a, b)\n"
                                   "            except OSError as e:\n"
                                   "                if e.errno not in (errno.EDQUOT, errno.ENOENT): raise\n"
                                   "        if n % 3 == 0 and os.path.exists('sub/' + g):\n"
                                   "            with open('sub/' + g, 'ab') as h:\n"
                                   "                if h.tell() > 60000: h.truncate(0)\n"
                                   "                else: h.write(b'x' * 4096)\n"),
                      &out);
  done = true;
  recounter.join();
  EXPECT_EQ(status, 0) << out;
  EXPECT_GT(recounts, 1);
  ExpectCharged("ev", "after the recounts");
}

// The same calls on the FAT volume D:, whose clusters are 32 KiB: each is
// refused at the limit, and the usage is the files' sizes rounded up to the
// cluster, as a recount finds too.
TEST_F(FilterEvasionTest, OnTheFatVolumeEveryCallIsChargedByTheCluster) {
  ASSERT_TRUE(user_.ok());
  ASSERT_EQ(AddQuota("D:\\ev", kLimit, 0), ERROR_SUCCESS);
  ASSERT_EQ(chmod((MountPoint('D') + "/ev").c_str(), 01777), 0);
  auto on_disk = [&] {
    int64_t total = 0;
    for (auto& entry : std::filesystem::recursive_directory_iterator(Backing('D') + "/ev"))
      if (entry.is_regular_file()) total += (static_cast<int64_t>(entry.file_size()) + 32767) / 32768 * 32768;
    return total;
  };
  struct Attack {
    const char* what;
    std::string command;
    const char* refusal;  // none: the command succeeds
  };
  const Attack attacks[] = {
      {"write(2) past the limit", "dd if=/dev/zero of=f bs=64k count=32", kQuotaExceeded},
      {"one-byte files", "for i in $(seq 40); do /bin/echo x > s$i || exit 1; done", kQuotaExceeded},
      {"truncate growing past the limit", "truncate -s 2M f", kQuotaExceeded},
      {"truncate to a size that rounds up to the limit", "truncate -s 1040000 f", nullptr},
      {"fallocate past the limit", "fallocate -l 2M f", kQuotaExceeded},
      {"pwrite of one byte inside the last cluster", "dd if=/dev/zero of=f bs=1 count=1 seek=1040000", nullptr},
      {"pwrite of one byte past the last cluster", "dd if=/dev/zero of=f bs=1 count=1 seek=1048576", kQuotaExceeded},
      {"eight threads writing one file at interleaved offsets",
       Python("    fd = os.open('t', os.O_RDWR | os.O_CREAT, 0o644)\n"
              "    errs = []\n"
              "    def w(k):\n"
              "        try:\n"
              "            for n in range(64): os.pwrite(fd, b'z' * 5000, (n * 8 + k) * 5000)\n"
              "        except OSError as e: errs.append(e)\n"
              "    ts = [threading.Thread(target=w, args=(k,)) for k in range(8)]\n"
              "    [t.start() for t in ts]; [t.join() for t in ts]\n"
              "    if errs: raise errs[0]\n"),
       kQuotaExceeded},
      {"O_APPEND writes racing size changes",
       Python("    fd = os.open('a', os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)\n"
              "    stop = time.time() + 1\n"
              "    def t():\n"
              "        while time.time() < stop:\n"
              "            os.truncate('a', 0); os.truncate('a', 500000)\n"
              "    th = threading.Thread(target=t); th.start()\n"
              "    while time.time() < stop:\n"
              "        try: os.write(fd, b'a' * 200000)\n"
              "        except OSError as e:\n"
              "            if e.errno != errno.EDQUOT: raise\n"
              "    th.join()\n"),
       nullptr},
  };
  std::string out;
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.what);
    int status = user_.Run("cd " + Quote(MountPoint('D') + "/ev") + " && { " + attack.command + " ; } 2>&1", &out);
    if (attack.refusal) {
      EXPECT_NE(status, 0) << out;
      EXPECT_NE(out.find(attack.refusal), std::string::npos) << out;
    } else {
      EXPECT_EQ(status, 0) << out;
    }
    int64_t usage = Usage("D:\\ev");
    EXPECT_EQ(usage, on_disk());
    EXPECT_LE(usage, kLimit);
    QUOTA_BUFFER record{};
    ASSERT_EQ(Control("D:\\ev", IOCTL_QUOTA_RESCAN, &record), ERROR_SUCCESS);
    EXPECT_EQ(Usage("D:\\ev"), usage) << "the recount differs from the live usage";
    ASSERT_EQ(user_.Run("cd " + Quote(MountPoint('D') + "/ev") + " && rm -f ./* 2>&1", &out), 0) << out;
    EXPECT_EQ(Usage("D:\\ev"), 0) << out;
  }
}

// The user empties a file of the inner quota by opening it with O_TRUNC and
// holds it open while root recounts the quota. The count reads the emptied
// file, so the truncation must be charged by then and never again: once the
// file is closed the usage is still what the folder holds, and the quota
// refuses what would pass its limit.
TEST_F(NestedQuotaTest, AFileEmptiedByItsOpenAndHeldAcrossACountIsChargedOnce) {
  const std::string ready = Root() + "/ready", go = Root() + "/go";
  ASSERT_EQ(mkfifo(ready.c_str(), 0600), 0) << strerror(errno);
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0) << strerror(errno);
  for (const std::string& fifo : {ready, go}) ASSERT_EQ(Sh("chown " + user_.name() + " " + Quote(fifo)), 0);
  std::string out;
  ASSERT_EQ(AsUser("n", "head -c 500000 /dev/zero > in/f && head -c 500000 /dev/zero > in/g", &out), 0) << out;
  ASSERT_EQ(Usage("C:\\n\\in"), OnDisk("n/in"));
  int status = -1;
  std::thread user([&] {
    status = AsUser("n", "exec 3>in/f && echo opened > " + Quote(ready) + " && read line < " + Quote(go), &out);
    int unblock = open(ready.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // a user that failed first
    if (unblock >= 0) close(unblock);
  });
  std::string line;
  {
    std::ifstream wait_open(ready);
    std::getline(wait_open, line);
  }
  EXPECT_EQ(line, "opened");
  if (line == "opened") {
    EXPECT_EQ(Rescan("n\\in"), ERROR_SUCCESS);
    std::ofstream release(go);
    release << "go" << std::endl;
  }
  user.join();
  EXPECT_EQ(status, 0) << out;
  ExpectCharged("n/in", "closed after the count");
  ExpectCharged("n", "closed after the count", 2 * kLimit);
  EXPECT_NE(AsUser("n", "dd if=/dev/zero of=in/h bs=64k count=16", &out), 0) << out;
  EXPECT_NE(out.find(kQuotaExceeded), std::string::npos) << out;
  ExpectCharged("n/in", "written after");
}


// Three processes of the user's, three threads each, work on the same four
// names in one quota folder (two differing only in case, which the volume
// takes for one) for a bounded run: they write files anew, remove them,
// rename one over another, change their sizes, append and fallocate, so
// each name is replaced, emptied and grown by one while another reaches it. Calls the volume refuses (a name gone meanwhile, a file open, no room)
// just fail; whatever lands, the usage ends at the allocation on disk and a
// recount agrees.
TEST_F(FilterEvasionTest, FilesReplacedAndResizedUnderTheSameNamesAtOnceStayCharged) {
  ASSERT_TRUE(user_.ok());
  for (char volume : {'C', 'D'}) {
    SCOPED_TRACE(std::string(1, volume) + ":");
    const std::string folder = MountPoint(volume) + "/sn";
    ASSERT_EQ(AddQuota(std::string(1, volume) + ":\\sn", kLimit, 0), ERROR_SUCCESS);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0) << strerror(errno);
    std::string out;
    int status = user_.Run("cd " + Quote(folder) + " && " + Python(
        "    stop = time.time() + 4\n"
        "    import random\n"
        "    names = ['a', 'A', 'b', 'c']\n"
        "    def op():\n"
        "        r = random.random(); n = random.choice(names); m = random.choice(names)\n"
        "        if r < 0.25:\n"
        "            with open(n, 'wb') as f: f.write(b'w' * random.randint(0, 90000))\n"
        "        elif r < 0.4: os.unlink(n)\n"
        "        elif r < 0.6: os.rename(n, m)\n"
        "        elif r < 0.75: os.truncate(n, random.randint(0, 90000))\n"
        "        else:\n"
        "            fd = os.open(n, os.O_WRONLY | (os.O_APPEND if r < 0.9 else 0))\n"
        "            try:\n"
        "                if r < 0.9: os.write(fd, b'p' * random.randint(1, 30000))\n"
        "                else: os.posix_fallocate(fd, 0, random.randint(1, 90000))\n"
        "            finally: os.close(fd)\n"
        "    def loop():\n"
        "        while time.time() < stop:\n"
        "            try: op()\n"
        "            except OSError: pass\n"
        "    pids = []\n"
        "    for p in range(3):\n"
        "        pid = os.fork()\n"
        "        if pid == 0:\n"
        "            random.seed(os.getpid())\n"
        "            ts = [threading.Thread(target=loop) for k in range(3)]\n"
        "            [t.start() for t in ts]; [t.join() for t in ts]\n"
        "            os._exit(0)\n"
        "        pids.append(pid)\n"
        "    for pid in pids: os.waitpid(pid, 0)\n"), &out);
    EXPECT_EQ(status, 0) << out;
    if (volume == 'C') {
      ExpectCharged("sn", "after the run");
      continue;
    }
    // The FAT volume's clusters are 32 KiB.
    int64_t disk = 0;
    for (auto& entry : std::filesystem::recursive_directory_iterator(Backing('D') + "/sn"))
      if (entry.is_regular_file()) disk += (static_cast<int64_t>(entry.file_size()) + 32767) / 32768 * 32768;
    EXPECT_EQ(Usage("D:\\sn"), disk);
    EXPECT_LE(disk, kLimit);
    QUOTA_BUFFER record{};
    ASSERT_EQ(Control("D:\\sn", IOCTL_QUOTA_RESCAN, &record), ERROR_SUCCESS);
    EXPECT_EQ(Usage("D:\\sn"), disk) << "the recount differs from the live usage";
  }
}

// The user's churn below C:\u for a bounded run (`seconds`), in Python:
// quota folders P and Q, each renamed (to P2, Q2) and moved into the other
// and back by one thread, while others make, write and remove files in
// them by whatever name they have then, move files between them, change
// files' sizes and write a file held open. Calls the volume refuses (a
// name gone meanwhile, a file open below a folder, no room) just fail; at
// the end P and Q are put back in u under their own names.
std::string TwoQuotasChurn(const std::string& seconds) {
  return std::string(
      "    stop = time.time() + ") + seconds + "\n"
      "    import random, collections\n"
      "    errs = collections.Counter()\n"
      "    def where(q):\n"
      "        o = 'Q' if q == 'P' else 'P'\n"
      "        for c in (q, q + '2', o + '/' + q, o + '2/' + q, o + '/' + q + '2', o + '2/' + q + '2'):\n"
      "            if os.path.isdir(c): return c\n"
      "        return q\n"
      "    def guard(f):\n"
      "        def run():\n"
      "            while time.time() < stop:\n"
      "                try: f()\n"
      "                except OSError as e: errs[(f.__name__, errno.errorcode.get(e.errno, e.errno))] += 1\n"
      "        return run\n"
      "    def folders():\n"
      "        q = random.choice('PQ'); d = where(q)\n"
      "        r = random.random()\n"
      "        if r < 0.5:\n"
      "            base = d[:-1] if d.endswith('2') else d + '2'\n"
      "            os.rename(d, base)\n"
      "        elif '/' in d: os.rename(d, os.path.basename(d))\n"
      "        else: os.rename(d, where('Q' if q == 'P' else 'P') + '/' + d)\n"
      "    n = [0]\n"
      "    def make():\n"
      "        n[0] += 1\n"
      "        d = where(random.choice('PQ'))\n"
      "        fd = os.open(d + '/f%d' % n[0], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)\n"
      "        try: os.write(fd, b'm' * random.randint(1, 30000))\n"
      "        finally: os.close(fd)\n"
      "        if random.random() < 0.8:\n"
      "            d = where(random.choice('PQ'))\n"
      "            fs = [f for f in os.listdir(d) if f.startswith('f')]\n"
      "            if fs: os.unlink(d + '/' + random.choice(fs))\n"
      "    def move():\n"
      "        a, b = where('P'), where('Q')\n"
      "        if random.random() < 0.5: a, b = b, a\n"
      "        fs = [f for f in os.listdir(a) if f.startswith('f')]\n"
      "        if fs: f = random.choice(fs); os.rename(a + '/' + f, b + '/' + f)\n"
      "    def resize():\n"
      "        d = where(random.choice('PQ'))\n"
      "        fs = [f for f in os.listdir(d) if f.startswith('f')]\n"
      "        if not fs: return\n"
      "        p = d + '/' + random.choice(fs)\n"
      "        if random.random() < 0.5: os.truncate(p, random.randint(0, 60000))\n"
      "        else:\n"
      "            fd = os.open(p, os.O_WRONLY)\n"
      "            try: os.posix_fallocate(fd, 0, random.randint(1, 60000))\n"
      "            finally: os.close(fd)\n"
      "    def hold():\n"
      "        d = where(random.choice('PQ'))\n"
      "        fd = os.open(d + '/held', os.O_RDWR | os.O_CREAT, 0o644)\n"
      "        try:\n"
      "            for i in range(5):\n"
      "                os.pwrite(fd, b'h' * 30000, random.randint(0, 150000)); time.sleep(0.005)\n"
      "            if random.random() < 0.3: os.ftruncate(fd, 0)\n"
      "        finally: os.close(fd)\n"
      "    ts = [threading.Thread(target=guard(f)) for f in (folders, make, make, make, move, resize, hold)]\n"
      "    [t.start() for t in ts]; [t.join() for t in ts]\n"
      "    for q in 'PQ':\n"
      "        for i in range(3):\n"
      "            d = where(q)\n"
      "            if d != q: os.rename(d, q)\n"
      "    print(sorted(errs.items()))\n";
}

// The folder the quota of q ('P' or 'Q') is at below C:\u on the backing
// disk, as the churn above may have left it.
std::string QuotaFolderAt(const std::string& backing, char q) {
  const std::string qs(1, q), os(1, q == 'P' ? 'Q' : 'P');
  for (const std::string& c : {qs, qs + "2", os + "/" + qs, os + "2/" + qs, os + "/" + qs + "2", os + "2/" + qs + "2"})
    if (std::filesystem::is_directory(backing + "/u/" + c)) return "u/" + c;
  return "u/" + qs;
}

// Two quota folders of the user's renamed and moved into each other while
// files are made, moved between them, resized and removed: each ends
// charged its allocation, within its limit (a folder holding the other
// holds its files too). (Files shrink and grow throughout, so no walk of
// the folders during the run reads one moment's bytes: the limit is
// checked at rest.) Then the machine is killed in the middle of such a run: the
// next start finds each quota at its folder's place, wherever the run left
// it, charged what the folder holds.
TEST_F(FilterEvasionTest, QuotaFoldersRenamedIntoEachOtherWhileFilesChurnStayChargedAcrossAKill) {
  ASSERT_TRUE(user_.ok());
  std::filesystem::create_directories(MountPoint('C') + "/u");
  ASSERT_EQ(AddQuota("C:\\u\\P", kLimit, 0), ERROR_SUCCESS);
  ASSERT_EQ(AddQuota("C:\\u\\Q", kLimit, 0), ERROR_SUCCESS);
  ASSERT_EQ(Sh("chown -R " + user_.name() + " " + Quote(MountPoint('C') + "/u")), 0);
  std::string out;
  EXPECT_EQ(AsUser("u", Python(TwoQuotasChurn("4")), &out), 0) << out;
  ExpectCharged("u/P", "P after the run");
  ExpectCharged("u/Q", "Q after the run");

  // The same run, the machine killed part-way.
  std::thread killed([&] { AsUser("u", Python(TwoQuotasChurn("3")), &out); });
  // Let the run get going: some files in, some moves made.
  for (int i = 0; i < 1000; ++i) {
    std::set<std::pair<dev_t, ino_t>> seen;
    if (AllocationBelow(Backing('C') + "/u", &seen) >= kLimit / 2) break;
    usleep(2000);
  }
  usleep(300000);
  const std::uintmax_t events_before = EventLogSize();
  KillMachine();
  killed.join();
  Sh("fusermount3 -uz " + Quote(MountPoint('C')) + " 2>/dev/null");
  ASSERT_TRUE(Start(&out)) << out;
  const std::string text = AwaitCountedAgain(events_before);
  EXPECT_NE(text.find("counted again", events_before), std::string::npos) << text;
  for (char q : {'P', 'Q'}) {
    const std::string at = QuotaFolderAt(Backing('C'), q);
    SCOPED_TRACE(at);
    EXPECT_GE(Usage("C:\\" + at), 0) << "no quota at the folder's place after the start";
    ExpectCharged(at, "after the start");
  }
}

}  // namespace
}  // namespace gvsystem
