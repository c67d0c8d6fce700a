// The FUSE front keeps a bounded number of folders open between requests and
// lends them to the volume: what that must never change. A folder renamed,
// moved under another folder, removed and made again under its old name (on
// the volume or behind it, on the host) while another process sits in it
// and makes files there; every file lands in the folder its path names, or
// the create fails, and never in a folder the path no longer names. A folder
// removed while a process sits in it can be made again and used at once.
// A folder moved out of the volume on the host is not reached through a
// link left at its old name. And a tree of many folders leaves the daemon's
// descriptors bounded.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "filter/FilterMachine.h"

namespace gvsystem {
namespace {

// A process that sits in a folder and makes files there by names relative
// to it, one on each request; as root, or as the account uid/gid.
class Sitter {
 public:
  explicit Sitter(const std::string& folder, uid_t uid = 0, gid_t gid = 0) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only its own ends stay open: another sitter's ends kept here would
      // keep that sitter from seeing its end.
      const int low = std::min(to[0], from[1]), high = std::max(to[0], from[1]);
      close_range(3, low - 1, 0);
      close_range(low + 1, high - 1, 0);
      close_range(high + 1, ~0U, 0);
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(2);
      int error = chdir(folder.c_str()) == 0 ? 0 : errno;
      (void)!write(from[1], &error, sizeof error);
      char name[256];
      for (;;) {
        ssize_t n = read(to[0], name, sizeof name - 1);
        if (n <= 0) _exit(0);
        name[n] = '\0';
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        error = fd < 0 ? errno : 0;
        if (fd >= 0) close(fd);
        (void)!write(from[1], &error, sizeof error);
      }
    }
    close(to[0]);
    close(from[1]);
    to_ = to[1];
    from_ = from[0];
    int error = -1;
    if (read(from_, &error, sizeof error) != sizeof error || error != 0) Stop();
  }
  ~Sitter() { Stop(); }

  bool running() const { return pid_ > 0; }

  // Makes `name` in the folder the process sits in: 0 or its errno.
  int Create(const std::string& name) {
    if (pid_ <= 0 || write(to_, name.data(), name.size()) != static_cast<ssize_t>(name.size())) return -1;
    int error = -1;
    if (read(from_, &error, sizeof error) != sizeof error) return -1;
    return error;
  }

 private:
  void Stop() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    to_ = from_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

class FolderCacheTest : public FilterMachineTest {
 protected:
  int Create(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) close(fd);
    return error;
  }
  // The names in a folder of the backing folder, sorted, "/"-separated.
  std::string Names(const std::string& folder) { return NamesIn(Backing('C') + "/" + folder); }
  // The same of a folder named by its host path.
  std::string NamesIn(const std::string& path) {
    std::string out;
    Sh("LC_ALL=C ls -A " + Quote(path) + " 2>/dev/null | tr '\\n' /", &out);
    return out;
  }
  int DaemonDescriptors() {
    int count = 0;
    DIR* dir = opendir(("/proc/" + std::to_string(MachinePid()) + "/fd").c_str());
    if (!dir) return -1;
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
  }
};

TEST_F(FolderCacheTest, FilesLandInTheFolderTheirPathNamesWhileFoldersAreRenamedMovedRemovedAndMadeAgain) {
  std::string v = MountPoint('C'), host = Backing('C');
  ASSERT_EQ(Sh("mkdir -p " + Quote(v + "/a/b") + " " + Quote(v + "/y")), 0);
  ASSERT_EQ(Create(v + "/a/b/f0"), 0);  // the front has the folders open now
  Sitter sitter(v + "/a/b");
  ASSERT_TRUE(sitter.running());
  ASSERT_EQ(sitter.Create("s0"), 0);
  EXPECT_EQ(Names("a/b"), "f0/s0/");

  // Renamed on the volume: the old path names nothing, the new one the folder.
  ASSERT_EQ(rename((v + "/a").c_str(), (v + "/x").c_str()), 0) << strerror(errno);
  EXPECT_EQ(Create(v + "/a/b/f1"), ENOENT);
  EXPECT_EQ(Create(v + "/x/b/f1"), 0);
  EXPECT_EQ(sitter.Create("s1"), 0);
  EXPECT_EQ(Names("x/b"), "f0/f1/s0/s1/");
  EXPECT_EQ(Names("a"), "");

  // A folder made again under the old name is another folder.
  ASSERT_EQ(Sh("mkdir -p " + Quote(v + "/a/b")), 0);
  EXPECT_EQ(Create(v + "/a/b/g1"), 0);
  EXPECT_EQ(sitter.Create("s2"), 0);
  EXPECT_EQ(Names("a/b"), "g1/");
  EXPECT_EQ(Names("x/b"), "f0/f1/s0/s1/s2/");

  // Moved under another folder.
  ASSERT_EQ(rename((v + "/x/b").c_str(), (v + "/y/b").c_str()), 0) << strerror(errno);
  EXPECT_EQ(Create(v + "/x/b/f2"), ENOENT);
  EXPECT_EQ(Create(v + "/y/b/f2"), 0);
  EXPECT_EQ(sitter.Create("s3"), 0);
  EXPECT_EQ(Names("y/b"), "f0/f1/f2/s0/s1/s2/s3/");
  EXPECT_EQ(Names("x"), "");

  // Removed while the sitter is in it, and made again under the same name:
  // the sitter's folder is gone, the new one takes only what is made in it.
  ASSERT_EQ(Sh("rm -r " + Quote(v + "/y/b") + " && mkdir " + Quote(v + "/y/b")), 0);
  EXPECT_NE(sitter.Create("s4"), 0);
  EXPECT_EQ(Create(v + "/y/b/f3"), 0);
  EXPECT_EQ(Names("y/b"), "f3/");

  // The same behind the volume, on the host: the folder the volume has open
  // and a process sits in moves away, and another takes its name. Neither
  // the sitter's create nor one by the path reaches the moved folder: the
  // volume would name what it made there by the old path (and the filter
  // charge it to that path's quotas).
  Sitter second(v + "/y/b");
  ASSERT_TRUE(second.running());
  ASSERT_EQ(Create(v + "/y/b/f4"), 0);
  // The kernel's attributes of the folder fresh again, so it asks the volume
  // for nothing but the create itself for a while.
  struct stat st;
  ASSERT_EQ(stat((v + "/y/b").c_str(), &st), 0);
  ASSERT_EQ(rename((host + "/y/b").c_str(), (host + "/y/moved").c_str()), 0) << strerror(errno);
  ASSERT_EQ(mkdir((host + "/y/b").c_str(), 0755), 0);
  EXPECT_NE(second.Create("s5"), 0);
  int made = Create(v + "/y/b/f5");
  EXPECT_EQ(Names("y/moved"), "f3/f4/");
  EXPECT_EQ(Names("y/b"), made == 0 ? "f5/" : "");
  // Once the kernel asks again, the path is the new folder's.
  sleep(2);
  EXPECT_EQ(Create(v + "/y/b/f6"), 0);
  EXPECT_EQ(Names("y/b"), made == 0 ? "f5/f6/" : "f6/");
  EXPECT_EQ(Names("y/moved"), "f3/f4/");
}

// The host often gives a folder made at once after one was removed the
// removed one's inode number: the folder made again is another folder to the
// kernel all the same, usable while a process still sits in the removed one.
// A rename moves the paths of the folder's own nodes and of those below it,
// and of no sibling whose name merely starts like it ("d.x", "d x", "d0",
// "dd" beside "d"), however the names sort: a process sitting in each
// makes its file where its folder now is.
TEST_F(FolderCacheTest, ARenameMovesTheNodesBelowTheFolderAndNoSiblingThatStartsLikeIt) {
  std::string v = MountPoint('C');
  const std::vector<std::string> siblings = {"d.x", "d x", "d0", "dd", "d-"};
  ASSERT_EQ(Sh("mkdir -p " + Quote(v + "/d/x/y")), 0);
  for (const std::string& s : siblings) ASSERT_EQ(mkdir((v + "/" + s).c_str(), 0755), 0) << s;
  Sitter deep(v + "/d/x/y");
  ASSERT_TRUE(deep.running());
  std::vector<std::unique_ptr<Sitter>> beside;
  for (const std::string& s : siblings) {
    beside.push_back(std::make_unique<Sitter>(v + "/" + s));
    ASSERT_TRUE(beside.back()->running()) << s;
  }
  ASSERT_EQ(rename((v + "/d").c_str(), (v + "/e").c_str()), 0) << strerror(errno);
  ASSERT_EQ(deep.Create("s"), 0);
  for (size_t i = 0; i < siblings.size(); ++i) ASSERT_EQ(beside[i]->Create("s"), 0) << siblings[i];
  EXPECT_EQ(Names("e/x/y"), "s/");
  for (const std::string& s : siblings) EXPECT_EQ(Names(s), "s/") << s;
  // Moved again, below the sibling that sorts right after the folder's
  // own names.
  ASSERT_EQ(rename((v + "/e/x").c_str(), (v + "/d0/x").c_str()), 0) << strerror(errno);
  ASSERT_EQ(deep.Create("t"), 0);
  EXPECT_EQ(Names("d0/x/y"), "s/t/");
  EXPECT_EQ(Names("d0"), "s/x/");
  EXPECT_EQ(Names("e"), "");
}

TEST_F(FolderCacheTest, AFolderRemovedWhileAProcessSitsInItIsMadeAgainAndUsed) {
  std::string v = MountPoint('C');
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string folder = v + "/r" + std::to_string(round) + "/b";
    ASSERT_EQ(Sh("mkdir -p " + Quote(folder) + " && : > " + Quote(folder + "/f0")), 0);
    Sitter sitter(folder);
    ASSERT_TRUE(sitter.running());
    ASSERT_EQ(Sh("rm -r " + Quote(folder) + " && mkdir " + Quote(folder)), 0);
    EXPECT_EQ(Create(folder + "/f1"), 0);
    EXPECT_EQ(sitter.Create("s1"), ENOENT);
    EXPECT_EQ(Names("r" + std::to_string(round) + "/b"), "f1/");
  }
}

// Behind the volume, on the host, a folder above one the volume keeps open
// moves out of the volume, and an ordinary user's link to where it went
// takes its old name. Once a folder was removed through the volume since
// (the user's own, empty), the open folder is looked up again by its path:
// the way there now passes the link, which the volume must not follow. A
// create by the user's process sitting in the folder fails rather than
// land outside the volume, made there by the volume as root.
TEST_F(FolderCacheTest, AFolderMovedOutOfTheVolumeOnTheHostIsNotReachedThroughALinkAtItsOldName) {
  TestUser user;
  ASSERT_TRUE(user.ok());
  passwd* pw = getpwnam(user.name().c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  std::string v = MountPoint('C'), host = Backing('C');
  // On the backing folder's file system, on no volume.
  const std::string outside = Root() + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(Sh("mkdir -p " + Quote(v + "/u/p/q") + " " + Quote(v + "/u/spare") + " && chown -R " +
               std::to_string(uid) + ":" + std::to_string(gid) + " " + Quote(v + "/u")),
            0);
  Sitter sitter(v + "/u/p/q", uid, gid);
  ASSERT_TRUE(sitter.running());
  ASSERT_EQ(sitter.Create("s0"), 0);  // the front has the folder open now
  EXPECT_EQ(Names("u/p/q"), "s0/");

  ASSERT_EQ(rename((host + "/u/p").c_str(), (outside + "/p").c_str()), 0) << strerror(errno);
  ASSERT_EQ(symlink((outside + "/p").c_str(), (host + "/u/p").c_str()), 0) << strerror(errno);
  ASSERT_EQ(lchown((host + "/u/p").c_str(), uid, gid), 0) << strerror(errno);
  ASSERT_EQ(user.Run("rmdir " + Quote(v + "/u/spare")), 0);

  EXPECT_NE(sitter.Create("s1"), 0);
  EXPECT_EQ(NamesIn(outside + "/p/q"), "s0/") << "the volume made a file outside itself";
}

TEST_F(FolderCacheTest, ATreeOfManyFoldersLeavesTheDaemonsDescriptorsBounded) {
  std::string v = MountPoint('C');
  // Well past the bound below: a front keeping every folder open would pass
  // it more than twice over.
  constexpr int kFolders = 400;
  ASSERT_EQ(mkdir((v + "/t").c_str(), 0755), 0);
  int before = DaemonDescriptors();
  ASSERT_GT(before, 0);
  ASSERT_EQ(Sh("cd " + Quote(v + "/t") + " && for i in $(seq 1 " + std::to_string(kFolders) +
               "); do mkdir d$i && : > d$i/f; done"),
            0);
  // Every folder used again (each made a file in), the kernel holding them all.
  ASSERT_EQ(Sh("cd " + Quote(v + "/t") + " && for i in $(seq 1 " + std::to_string(kFolders) +
               "); do : > d$i/g; done"),
            0);
  int after = DaemonDescriptors();
  // The front's folders, at most 128, whatever the tree holds (and a few
  // descriptors of the requests still running).
  EXPECT_LT(after, before + 128 + 32) << before << " before";
  std::string out;
  Sh("find " + Quote(Backing('C') + "/t") + " -name g | wc -l", &out);
  EXPECT_EQ(out, std::to_string(kFolders) + "\n");
}

}  // namespace
}  // namespace gvsystem
