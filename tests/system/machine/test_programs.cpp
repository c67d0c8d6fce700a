// Real programs on a booted machine's volumes, ordinary users, bad names, and
// the machine's own life (stop, status, a killed daemon).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "HeldOpenCases.h"
#include "MachineFixture.h"
#include "machine/FuseFront.h"

namespace gvsystem {
namespace {

class MachineSystemTest : public MachineFixture {
 protected:
  // A small tree on the host: files of several sizes, a folder, a symbolic
  // link and unusual modes; at `dir`.
  void MakeSourceTree(const std::string& dir) {
    std::string out;
    ASSERT_EQ(Sh("mkdir -p " + Quote(dir) + "/sub/deeper && cd " + Quote(dir) +
                     " && printf 'hello\\n' > small.txt && head -c 300000 /dev/urandom > sub/random.bin"
                     " && head -c 70000 /dev/zero > sub/deeper/zeros && printf x > 'with space'"
                     " && ln -s small.txt link && chmod 640 sub/random.bin && chmod 750 sub/deeper"
                     " && touch -d '2001-02-03 04:05:06' small.txt",
                 &out),
              0)
        << out;
  }

  // Fails the test when the two trees differ in content, links, modes or
  // modification times of files.
  void ExpectSameTree(const std::string& a, const std::string& b) {
    std::string out;
    EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(a) + " " + Quote(b), &out), 0) << out;
    std::string list = "find . -printf '%P %y %m %s\\n' | sort";
    std::string left, right;
    Sh("cd " + Quote(a) + " && " + list, &left);
    Sh("cd " + Quote(b) + " && " + list, &right);
    EXPECT_EQ(left, right);
  }
};

TEST_F(MachineSystemTest, RealProgramsBehaveAsOnALocalDisk) {
  for (char letter : {'C', 'D'}) {
    SCOPED_TRACE(std::string("volume ") + letter);
    gvtest::TempDir host("src");
    std::string source = host.str() + "/tree";
    MakeSourceTree(source);
    std::string v = MountPoint(letter);
    std::string out;
    ASSERT_EQ(Sh("cp -a " + Quote(source) + " " + Quote(v + "/cp"), &out), 0) << out;
    ExpectSameTree(source, v + "/cp");
    std::string mtime;
    Sh("stat -c %Y " + Quote(v + "/cp/small.txt"), &mtime);
    EXPECT_EQ(mtime, "981173106\n");

    ASSERT_EQ(Sh("mkdir " + Quote(v + "/tar") + " && tar -C " + Quote(host.str()) + " -cf - tree | tar -C " +
                     Quote(v + "/tar") + " -xpf -",
                 &out),
              0)
        << out;
    ExpectSameTree(source, v + "/tar/tree");

    ASSERT_EQ(Sh("rsync -a " + Quote(source + "/") + " " + Quote(v + "/rsync/"), &out), 0) << out;
    ExpectSameTree(source, v + "/rsync");
    // A second rsync after a change copies through a temporary name and a rename.
    ASSERT_EQ(Sh("printf 'changed\\n' > " + Quote(source + "/small.txt") + " && rsync -a " + Quote(source + "/") +
                     " " + Quote(v + "/rsync/"),
                 &out),
              0)
        << out;
    ExpectSameTree(source, v + "/rsync");

    // mv across folders, ln -s, chmod, and an editor's write-to-temp-and-rename.
    ASSERT_EQ(Sh("cd " + Quote(v) + " && mv cp/sub cp/moved && test -f cp/moved/deeper/zeros && ! test -e cp/sub"
                     " && ln -s moved/random.bin cp/alias && cmp cp/alias " + Quote(source + "/sub/random.bin") +
                     " && chmod 604 cp/small.txt && test \"$(stat -c %a cp/small.txt)\" = 604"
                     " && printf 'first\\n' > doc.txt && printf 'second\\n' > .doc.txt.swp"
                     " && mv -f .doc.txt.swp doc.txt && test \"$(cat doc.txt)\" = second"
                     " && sed -i s/second/third/ doc.txt && test \"$(cat doc.txt)\" = third",
                 &out),
              0)
        << out;
    // What the volume shows is what its backing folder holds.
    ExpectSameTree(v, Backing(letter));
    ASSERT_EQ(Sh("rm -rf " + Quote(v + "/cp") + " " + Quote(v + "/tar") + " " + Quote(v + "/rsync") + " " +
                     Quote(v + "/doc.txt"),
                 &out),
              0)
        << out;
    EXPECT_EQ(Sh("test -z \"$(ls -A " + Quote(Backing(letter)) + ")\""), 0);
  }
}

// The kernel tells the volume a file was closed only after close() has
// returned. A program that closes a file and at once replaces it by a
// rename, deletes and makes it again, or moves or removes its folder must
// not fail for the release still on its way. Each round closes the file
// right before the change; the release lands before or after the change
// reaches the volume as it happens, and every round must succeed.
TEST_F(MachineSystemTest, AFileJustClosedCanBeReplacedRemadeAndMoved) {
  constexpr int kRounds = 200;
  for (char letter : {'C', 'D'}) {
    SCOPED_TRACE(std::string("volume ") + letter);
    std::string v = MountPoint(letter);
    std::string f = v + "/f", g = v + "/g", dir = v + "/dir", moved = v + "/moved";
    auto touch = [](const std::string& path) {
      int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
      return fd >= 0;
    };
    auto open_and_close = [](const std::string& path) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) close(fd);
      return fd >= 0;
    };
    ASSERT_TRUE(touch(f));
    int failures = 0;
    for (int round = 0; round < kRounds && failures < 5; ++round) {
      // Deleted while open, closed, made again.
      int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << strerror(errno);
      ASSERT_EQ(unlink(f.c_str()), 0) << strerror(errno);
      close(fd);
      if (!touch(f)) ADD_FAILURE() << "remade, round " << round << ": " << strerror(errno), ++failures;
      if (access(f.c_str(), F_OK) != 0) ASSERT_TRUE(touch(f));
      // Closed, then replaced by a rename.
      ASSERT_TRUE(touch(g));
      ASSERT_TRUE(open_and_close(f));
      if (rename(g.c_str(), f.c_str()) != 0)
        ADD_FAILURE() << "replaced, round " << round << ": " << strerror(errno), ++failures;
      // A folder moved, and removed, right after a file in it was closed.
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
      ASSERT_TRUE(touch(dir + "/in"));
      ASSERT_TRUE(open_and_close(dir + "/in"));
      if (rename(dir.c_str(), moved.c_str()) != 0)
        ADD_FAILURE() << "moved, round " << round << ": " << strerror(errno), ++failures;
      std::string now = access(moved.c_str(), F_OK) == 0 ? moved : dir;
      fd = open((now + "/in").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << strerror(errno);
      ASSERT_EQ(unlink((now + "/in").c_str()), 0) << strerror(errno);
      close(fd);
      if (rmdir(now.c_str()) != 0) ADD_FAILURE() << "removed, round " << round << ": " << strerror(errno), ++failures;
      if (access(now.c_str(), F_OK) == 0) ASSERT_EQ(Sh("rm -rf " + Quote(now)), 0);
    }
    EXPECT_EQ(unlink(f.c_str()), 0);
    EXPECT_EQ(Sh("test -z \"$(ls -A " + Quote(Backing(letter)) + ")\""), 0);
  }
}

// A file another program still holds open is refused as the volume refuses
// it: a create of a name deleted while open, a rename over an open file,
// and the move or removal of a folder with an open file in it; each works
// once the file is closed. (That the front refuses these without waiting
// for a release is seen in the loan window tests, where the front runs in
// the test's own process.)
TEST_F(MachineSystemTest, AFileAnotherProgramHoldsOpenIsRefusedAtOnce) {
  for (char letter : {'C', 'D'}) {
    SCOPED_TRACE(std::string("volume ") + letter);
    std::string v = MountPoint(letter);
    std::string out;
    ASSERT_EQ(Sh("cd " + Quote(v) + " && printf old > held && printf new > other && mkdir dir gone &&"
                     " printf x > dir/in && printf x > gone/in",
                 &out),
              0)
        << out;
    ASSERT_EQ(Sh("printf 2 > " + Quote(v + "/held2")), 0);
    for (const heldopen::Case& c : heldopen::Cases(v)) {
      SCOPED_TRACE(c.what);
      int fd = open((v + "/" + c.held).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << strerror(errno);
      if (c.delete_held) ASSERT_EQ(unlink((v + "/" + c.held).c_str()), 0) << strerror(errno);
      int refused = c.change();
      EXPECT_EQ(refused, c.refused) << strerror(refused);
      close(fd);
      EXPECT_EQ(c.change(), 0) << "once the file is closed";
    }
    EXPECT_EQ(Sh("cd " + Quote(v) + " && test \"$(cat other)\" = 2 && test -f dir2/in && ! test -e gone"
                 " && test -f held && ! test -e held2 && rm -r held other dir2", &out),
              0)
        << out;
    EXPECT_EQ(Sh("test -z \"$(ls -A " + Quote(Backing(letter)) + ")\""), 0);
  }
}

TEST_F(MachineSystemTest, AnOrdinaryUserCannotReachWhatPermissionsForbid) {
  TestUser user;
  ASSERT_TRUE(user.ok());
  std::string v = MountPoint('C');
  std::string out;
  ASSERT_EQ(Sh("cd " + Quote(v) + " && printf secret > private && chmod 600 private"
                   " && printf public > readonly && chmod 644 readonly"
                   " && mkdir closed && chmod 700 closed && printf x > closed/inner",
               &out),
            0)
      << out;
  EXPECT_NE(user.Run("cat " + Quote(v + "/private"), &out), 0);
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
  EXPECT_EQ(user.Run("cat " + Quote(v + "/readonly"), &out), 0) << out;
  EXPECT_NE(user.Run("printf more >> " + Quote(v + "/readonly")), 0);
  EXPECT_NE(user.Run("truncate -s 0 " + Quote(v + "/readonly")), 0);
  EXPECT_NE(user.Run("ls " + Quote(v + "/closed")), 0);
  EXPECT_NE(user.Run("printf y > " + Quote(v + "/closed/new")), 0);
  EXPECT_NE(user.Run("chmod 666 " + Quote(v + "/private")), 0);
  EXPECT_NE(user.Run("rm -f " + Quote(v + "/readonly")), 0);  // the root is sticky
  EXPECT_EQ(Sh("cat " + Quote(Backing('C') + "/readonly")), 0);
  EXPECT_EQ(Sh("test \"$(cat " + Quote(Backing('C') + "/readonly") + ")\" = public"), 0);
  EXPECT_NE(Sh("test -e " + Quote(Backing('C') + "/closed/new")), 0);

  // What the user makes is the user's, on the volume and in its backing folder.
  ASSERT_EQ(user.Run("mkdir " + Quote(v + "/mine") + " && printf data > " + Quote(v + "/mine/file"), &out), 0)
      << out;
  std::string owner;
  Sh("stat -c %U " + Quote(Backing('C') + "/mine/file") + " " + Quote(Backing('C') + "/mine"), &owner);
  EXPECT_EQ(owner, user.name() + "\n" + user.name() + "\n");
  EXPECT_EQ(user.Run("rm -r " + Quote(v + "/mine")), 0);
}

TEST_F(MachineSystemTest, TheOwnerAttributeIsNeverServed) {
  std::string v = MountPoint('C');
  std::string out;
  ASSERT_EQ(Sh("printf x > " + Quote(Backing('C') + "/f") + " && setfattr -n trusted.gravonel.owner -v 0x0102 " +
                   Quote(Backing('C') + "/f")),
            0);
  EXPECT_NE(Sh("getfattr -n trusted.gravonel.owner " + Quote(v + "/f"), &out), 0) << out;
  EXPECT_NE(Sh("setfattr -n trusted.gravonel.owner -v 0x03 " + Quote(v + "/f"), &out), 0) << out;
  Sh("getfattr -e hex -n trusted.gravonel.owner " + Quote(Backing('C') + "/f"), &out);
  EXPECT_NE(out.find("0x0102"), std::string::npos) << out;
}

TEST_F(MachineSystemTest, BadNamesAreRefusedAndTouchNothing) {
  std::string v = MountPoint('C');
  std::string out;
  // Invalid UTF-8, a name longer than 255 bytes, a name holding "\".
  EXPECT_NE(Sh("printf x > " + Quote(v) + "/$(printf 'bad\\377name')", &out), 0);
  EXPECT_NE(Sh("printf x > " + Quote(v + "/" + std::string(256, 'n')), &out), 0);
  EXPECT_NE(out.find("too long"), std::string::npos) << out;
  EXPECT_NE(Sh("printf x > " + Quote(v + "/back\\slash"), &out), 0);
  EXPECT_EQ(Sh("test -z \"$(ls -A " + Quote(Backing('C')) + ")\""), 0);
  // The machine goes on serving.
  EXPECT_EQ(Sh("printf ok > " + Quote(v + "/after") + " && test \"$(cat " + Quote(v + "/after") + ")\" = ok"), 0);
}

TEST_F(MachineSystemTest, StopLeavesNoProcessOrMountAndStatusSaysSo) {
  std::string out;
  EXPECT_EQ(Gvmachine("status --root " + Quote(Root()), &out), 0);
  EXPECT_NE(out.find("running, pid"), std::string::npos) << out;
  EXPECT_NE(out.find("volume C: NTFS " + MountPoint('C') + " mounted"), std::string::npos) << out;
  EXPECT_NE(out.find("volume D: FAT " + MountPoint('D') + " mounted"), std::string::npos) << out;
  if (FilterListed()) {
    EXPECT_NE(out.find("driver GvFilter"), std::string::npos) << out;
  }
  pid_t pid = MachinePid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Stop(&out)) << out;
  bool alive = kill(pid, 0) == 0 && Sh("grep -q '^State:.*Z' /proc/" + std::to_string(pid) + "/status") != 0;
  EXPECT_FALSE(alive);
  EXPECT_NE(Sh("grep -q " + Quote(" " + MountPoint('C') + " ") + " /proc/self/mountinfo"), 0);
  EXPECT_NE(Sh("grep -q " + Quote(" " + MountPoint('D') + " ") + " /proc/self/mountinfo"), 0);
  EXPECT_EQ(Gvmachine("status --root " + Quote(Root()), &out), 3);
  EXPECT_NE(out.find("not running"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(Root() + "/run/kernel.sock"));
  // A second start on the same root comes up again; a start while running is refused.
  ASSERT_TRUE(Start(&out)) << out;
  EXPECT_FALSE(Start(&out));
  EXPECT_NE(out.find("runs already"), std::string::npos) << out;
}

// A stop while programs still use a volume names them, each volume with its
// own, before it cuts them off: a program working in a folder of C:, one
// holding a file of D: open. They are not ended; what they held there fails
// from then on, with "Transport endpoint is not connected".
TEST_F(MachineSystemTest, AStopNamesTheProcessesStillUsingAVolume) {
  ASSERT_EQ(Sh("mkdir " + Quote(MountPoint('C') + "/busy") + " && echo x > " + Quote(MountPoint('D') + "/held")), 0);
  // A sleep working in `folder` or holding `file` open; returned once its
  // image runs (the close-on-exec pipe's end closes then).
  auto sleeper = [](const std::string& folder, const std::string& file) {
    int ran[2];
    if (pipe2(ran, O_CLOEXEC) != 0) return pid_t{-1};
    pid_t child = fork();
    if (child == 0) {
      close(ran[0]);
      if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
      if (!file.empty() && open(file.c_str(), O_RDWR) < 0) _exit(126);  // kept open across exec
      execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ran[1]);
    char byte;
    while (read(ran[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ran[0]);
    return child;
  };
  const pid_t working = sleeper(MountPoint('C') + "/busy", "");
  const pid_t holding = sleeper("", MountPoint('D') + "/held");
  ASSERT_GT(working, 0);
  ASSERT_GT(holding, 0);
  ASSERT_EQ(waitpid(working, nullptr, WNOHANG), 0);
  ASSERT_EQ(waitpid(holding, nullptr, WNOHANG), 0);
  int mine = open((MountPoint('D') + "/held").c_str(), O_WRONLY);
  ASSERT_GE(mine, 0);

  std::string out;
  EXPECT_TRUE(Stop(&out)) << out;
  const std::string said = "is still in use; these processes lose its files and folders: ";
  size_t c_line = out.find("gvmachine stop: volume C: (" + MountPoint('C') + ") " + said);
  size_t d_line = out.find("gvmachine stop: volume D: (" + MountPoint('D') + ") " + said);
  ASSERT_NE(c_line, std::string::npos) << out;
  ASSERT_NE(d_line, std::string::npos) << out;
  std::string c_users = out.substr(c_line, out.find('\n', c_line) - c_line);
  std::string d_users = out.substr(d_line, out.find('\n', d_line) - d_line);
  EXPECT_NE(c_users.find(std::to_string(working) + " (sleep)"), std::string::npos) << out;
  EXPECT_EQ(c_users.find(std::to_string(holding) + " ("), std::string::npos) << out;
  EXPECT_NE(d_users.find(std::to_string(holding) + " (sleep)"), std::string::npos) << out;
  EXPECT_NE(d_users.find(std::to_string(getpid()) + " ("), std::string::npos) << out;
  EXPECT_EQ(d_users.find(std::to_string(working) + " ("), std::string::npos) << out;

  errno = 0;
  EXPECT_EQ(write(mine, "y", 1), -1);
  EXPECT_EQ(errno, ENOTCONN) << std::strerror(errno);
  close(mine);
  for (pid_t child : {working, holding}) {
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "the stop ended a program";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
}

// A boot that fails says why and names the daemon's log, which holds the
// boot's own lines.
TEST_F(MachineSystemTest, AFailedBootNamesTheMachinesLog) {
  std::string out;
  ASSERT_TRUE(Stop(&out)) << out;
  std::filesystem::remove_all(Root() + "/disks/C");
  EXPECT_FALSE(Start(&out));
  const std::string log = Root() + "/log/gvmachine.log";
  EXPECT_NE(out.find("cannot mount volume C:"), std::string::npos) << out;
  EXPECT_NE(out.find("gvmachine start: the boot's own lines are in " + log + "\n"), std::string::npos) << out;
  std::string lines;
  Sh("cat " + Quote(log), &lines);
  EXPECT_NE(lines.find("boot failed: cannot mount volume C:"), std::string::npos) << lines;
}

// A stopped volume's device number is free at once and the next FUSE mount
// on the host may take it: the stop's abort must reach only the connection
// it was taken up for. Here the machine itself comes up again on the freed
// numbers, and a switch taken up before the stop is thrown after it.
TEST_F(MachineSystemTest, AStopsAbortNeverReachesAMountThatTookItsDeviceNumber) {
  bool reused = false;
  for (int round = 0; round < 20 && !reused; ++round) {
    struct stat before;
    ASSERT_EQ(stat(MountPoint('C').c_str(), &before), 0);
    GvFuseAbortSwitch abort(before.st_dev);
    ASSERT_TRUE(abort.IsOpen());
    std::string out;
    ASSERT_TRUE(Stop(&out)) << out;
    ASSERT_TRUE(Start(&out)) << out;
    for (char letter : {'C', 'D'}) {
      struct stat after;
      ASSERT_EQ(stat(MountPoint(letter).c_str(), &after), 0);
      reused |= after.st_dev == before.st_dev;
    }
    abort.Throw();
    // Both volumes of the running machine still answer.
    for (char letter : {'C', 'D'}) {
      std::string file = MountPoint(letter) + "/round" + std::to_string(round);
      EXPECT_EQ(Sh("printf x > " + Quote(file) + " && cat " + Quote(file), &out), 0) << letter << ": " << out;
    }
  }
  if (!reused) GTEST_SKIP() << "no mount took a freed device number again in 20 rounds";
}

TEST_F(MachineSystemTest, AKilledMachineStartsAgainWithoutAStaleMount) {
  std::string v = MountPoint('C');
  std::string out;
  ASSERT_EQ(Sh("printf kept > " + Quote(v + "/before")), 0);
  // Writers busy on both volumes while the daemon dies.
  Sh("(dd if=/dev/zero of=" + Quote(v + "/during") + " bs=64k count=20000 2>/dev/null &"
     " dd if=/dev/zero of=" + Quote(MountPoint('D') + "/during") + " bs=64k count=20000 2>/dev/null &)");
  usleep(300000);
  KillMachine();
  EXPECT_NE(Sh("ls " + Quote(v) + " >/dev/null 2>&1"), 0);  // the dead mount answers errors, never hangs
  ASSERT_TRUE(Start(&out)) << out;
  EXPECT_NE(out.find("detached a stale mount on " + v), std::string::npos) << out;
  std::string mounts;
  Sh("grep -c " + Quote(" " + v + " ") + " /proc/self/mountinfo", &mounts);
  EXPECT_EQ(mounts, "1\n");
  EXPECT_EQ(Sh("test \"$(cat " + Quote(v + "/before") + ")\" = kept"), 0);
  EXPECT_EQ(Sh("printf again > " + Quote(v + "/after") + " && rm " + Quote(v + "/during")), 0);
}

}  // namespace
}  // namespace gvsystem
