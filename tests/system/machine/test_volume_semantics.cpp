// What programs see on the mounted volumes where a Linux file system and the
// volume's own semantics meet: names that differ only in case, symbolic
// links replaced by renames and renamed over files (and what the filter
// charges for them), sizes past the host's largest file, O_TRUNC on a
// read-only open, chown to the same owner, set-group-ID folders; and a
// backing folder that other users could reach past the mount.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "filter/FilterMachine.h"
#include "win32/Error.h"
#include "win32/FolderIdentity.h"

namespace gvsystem {
namespace {

class VolumeSemanticsTest : public FilterMachineTest {
 protected:
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The allocation of the files (not links) in a folder of C: as the
  // volume counts it.
  int64_t Allocated(const std::string& folder) {
    int64_t total = 0;
    for (auto& entry : std::filesystem::recursive_directory_iterator(Backing('C') + "/" + folder))
      if (entry.symlink_status().type() == std::filesystem::file_type::regular)
        total += (static_cast<int64_t>(entry.file_size()) + 4095) / 4096 * 4096;
    return total;
  }

  // Makes the folder `name` on the volume and returns its path there.
  std::string Folder(char letter, const std::string& name) {
    std::string path = MountPoint(letter) + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0777), 0) << strerror(errno);
    return path;
  }
};

TEST_F(VolumeSemanticsTest, ACreateUnderANameDifferingOnlyInCaseChangesNothing) {
  for (char letter : {'C', 'D'}) {
    SCOPED_TRACE(std::string("volume ") + letter);
    std::string dir = Folder(letter, "case");
    std::string notes = dir + "/Notes.txt";
    std::ofstream(notes) << "keep\n";
    struct Case {
      const char* name;
      int flags;
    };
    const Case cases[] = {
        {"notes.txt", O_WRONLY | O_CREAT | O_TRUNC},  // what "echo x > notes.txt" does
        {"NOTES.TXT", O_WRONLY | O_CREAT | O_APPEND},
        {"notes.TXT", O_RDWR | O_CREAT},
        {"notes.txt", O_WRONLY | O_CREAT | O_EXCL},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
      int fd = open((dir + "/" + c.name).c_str(), c.flags | O_CLOEXEC, 0644);
      int error = errno;
      if (fd >= 0) close(fd);
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(error, EEXIST);
      EXPECT_EQ(Contents(notes), "keep\n");
    }
    std::string out;
    EXPECT_NE(Sh("echo x > " + Quote(dir + "/notes.txt"), &out), 0);
    EXPECT_EQ(Contents(notes), "keep\n");
    Sh("ls " + Quote(dir), &out);
    EXPECT_EQ(out, "Notes.txt\n");
    // The exact name is opened as ever.
    EXPECT_EQ(Sh("echo x > " + Quote(notes), &out), 0) << out;
    EXPECT_EQ(Contents(notes), "x\n");
  }
}

// Names changed on the host behind the mount, after the volume has looked
// names up in the folder: a create through the mount still finds every name
// the folder now holds in any case, and none that it no longer holds.
TEST_F(VolumeSemanticsTest, NamesChangedOnTheHostAreSeenByCreatesThroughTheMount) {
  for (char letter : {'C', 'D'}) {
    SCOPED_TRACE(std::string("volume ") + letter);
    std::string dir = Folder(letter, "behind");
    std::string host = Backing(letter) + "/behind";
    std::ofstream(dir + "/Notes.txt") << "n";
    std::ofstream(dir + "/Old.txt") << "o";
    auto create = [&](const char* name) {
      int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      int error = fd < 0 ? errno : 0;
      if (fd >= 0) close(fd);
      return error;
    };
    EXPECT_EQ(create("NOTES.TXT"), EEXIST);  // the folder's names are looked up from here on
    std::filesystem::rename(host + "/Notes.txt", host + "/Report.TXT");
    std::ofstream(host + "/Plan.txt") << "p";
    std::filesystem::remove(host + "/Old.txt");
    std::filesystem::create_directory(host + "/Sub");
    EXPECT_EQ(create("report.txt"), EEXIST);
    EXPECT_EQ(create("PLAN.TXT"), EEXIST);
    EXPECT_EQ(create("sub"), EEXIST);
    EXPECT_EQ(create("notes.txt"), 0);
    EXPECT_EQ(create("OLD.TXT"), 0);
    std::string out;
    Sh("LC_ALL=C ls " + Quote(host), &out);
    EXPECT_EQ(out, "OLD.TXT\nPlan.txt\nReport.TXT\nSub\nnotes.txt\n");
  }
}

// A symbolic link holds its name as any entry does: a file, folder or link
// made under it in another case is refused (EEXIST), no link is made or
// renamed beside a name differing from it in case alone, and a link renamed
// to such a name replaces that entry, as a file renamed there does.
TEST_F(VolumeSemanticsTest, ANameDifferingOnlyInCaseFromALinkIsTaken) {
  for (char letter : {'C', 'D'}) {
    SCOPED_TRACE(std::string("volume ") + letter);
    std::string dir = Folder(letter, "links");
    ASSERT_EQ(symlink("nowhere", (dir + "/link").c_str()), 0) << strerror(errno);
    std::ofstream(dir + "/File") << "f";
    ASSERT_EQ(mkdir((dir + "/Dir").c_str(), 0755), 0);
    struct Case {
      const char* what;
      std::function<int()> make;  // 0 or an errno
    };
    auto call = [](int rc) { return rc == 0 ? 0 : errno; };
    auto create = [&](const char* name, int flags) {
      int fd = open((dir + "/" + name).c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) return errno;
      close(fd);
      return 0;
    };
    const Case cases[] = {
        {"a new file over the link", [&] { return create("LINK", O_CREAT | O_EXCL); }},
        {"an open-or-create over the link", [&] { return create("Link", O_CREAT); }},
        {"a folder over the link", [&] { return call(mkdir((dir + "/LINK").c_str(), 0755)); }},
        {"a link over the link", [&] { return call(symlink("x", (dir + "/lINK").c_str())); }},
        {"a link over a file", [&] { return call(symlink("x", (dir + "/FILE").c_str())); }},
        {"a link over a folder", [&] { return call(symlink("x", (dir + "/dir").c_str())); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.make(), EEXIST) << c.what;
    std::string out;
    Sh("LC_ALL=C ls " + Quote(Backing(letter) + "/links"), &out);
    EXPECT_EQ(out, "Dir\nFile\nlink\n");
    // Renamed to a name a file holds in another case: the file gives way.
    ASSERT_EQ(symlink("there", (dir + "/other").c_str()), 0) << strerror(errno);
    EXPECT_EQ(rename((dir + "/other").c_str(), (dir + "/FILE").c_str()), 0) << strerror(errno);
    // And to its own name in another case.
    EXPECT_EQ(rename((dir + "/link").c_str(), (dir + "/LINK").c_str()), 0) << strerror(errno);
    Sh("LC_ALL=C ls " + Quote(Backing(letter) + "/links"), &out);
    EXPECT_EQ(out, "Dir\nFILE\nLINK\n");
    EXPECT_TRUE(std::filesystem::is_symlink(Backing(letter) + "/links/FILE"));
  }
}

// root exchanges two names on the backing folder (renameat2 with
// RENAME_EXCHANGE), in one folder and across two: both names stay taken for
// creates through the mount in another case.
TEST_F(VolumeSemanticsTest, NamesExchangedOnTheHostStayTaken) {
  for (char letter : {'C', 'D'}) {
    SCOPED_TRACE(std::string("volume ") + letter);
    std::string dir = Folder(letter, "swap"), other = Folder(letter, "swap2");
    std::string host = Backing(letter);
    for (const char* name : {"swap/Alpha", "swap/Beta", "swap2/Gamma"}) std::ofstream(host + "/" + name) << name;
    auto create = [&](const std::string& path) {
      int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) return errno;
      close(fd);
      return 0;
    };
    // Looked up in another case first: both folders are indexed.
    ASSERT_EQ(create(dir + "/ALPHA"), EEXIST);
    ASSERT_EQ(create(other + "/GAMMA"), EEXIST);
    ASSERT_EQ(renameat2(AT_FDCWD, (host + "/swap/Alpha").c_str(), AT_FDCWD, (host + "/swap/Beta").c_str(),
                        RENAME_EXCHANGE),
              0)
        << strerror(errno);
    ASSERT_EQ(renameat2(AT_FDCWD, (host + "/swap2/Gamma").c_str(), AT_FDCWD, (host + "/swap/Alpha").c_str(),
                        RENAME_EXCHANGE),
              0)
        << strerror(errno);
    for (const std::string& name : {dir + "/alpha", dir + "/BETA", other + "/gamma"})
      EXPECT_EQ(create(name), EEXIST) << name;
    std::string out;
    Sh("LC_ALL=C ls " + Quote(host + "/swap") + " " + Quote(host + "/swap2"), &out);
    EXPECT_EQ(out, host + "/swap:\nAlpha\nBeta\n\n" + host + "/swap2:\nGamma\n");
  }
}

// A folder renamed on the host behind the mount (to another case, or to
// another name) while the kernel still holds entries below it: once the
// folder is looked up under its new name, the entries below answer at once
// under it, also when their attributes must be asked again (after a write).
TEST_F(VolumeSemanticsTest, EntriesBelowAFolderRenamedOnTheHostAnswerAtOnceUnderItsNewName) {
  for (char letter : {'C', 'D'}) {
    SCOPED_TRACE(std::string("volume ") + letter);
    for (const char* renamed : {"MOVED", "elsewhere"}) {
      SCOPED_TRACE(renamed);
      std::string v = MountPoint(letter), host = Backing(letter);
      ASSERT_EQ(mkdir((v + "/moved").c_str(), 0755), 0) << strerror(errno);
      ASSERT_EQ(mkdir((v + "/moved/sub").c_str(), 0755), 0) << strerror(errno);
      std::ofstream(v + "/moved/sub/f") << "x";
      struct stat st;
      ASSERT_EQ(stat((v + "/moved/sub/f").c_str(), &st), 0);  // held by the kernel from here on
      std::filesystem::rename(host + "/moved", host + "/" + renamed);
      std::string f = v + "/" + renamed + "/sub/f";
      int fd = open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0) << strerror(errno);
      EXPECT_EQ(write(fd, "y", 1), 1);
      close(fd);
      EXPECT_EQ(stat(f.c_str(), &st), 0) << strerror(errno);
      EXPECT_EQ(st.st_size, 2);
      EXPECT_EQ(stat((v + "/" + renamed + "/sub").c_str(), &st), 0) << strerror(errno);
      std::filesystem::remove_all(host + "/" + renamed);
    }
  }
}

// FAT keeps a file's size in 32 bits: a size past 4 GiB - 1, set by
// truncate, fallocate or a write, is too large (EFBIG) on D:, and a write
// across the limit puts what fits. C: (NTFS) takes the size.
TEST_F(VolumeSemanticsTest, AFatFileEndsAtFourGibibytesLessOne) {
  constexpr off_t kLargest = 0xFFFFFFFFLL, kFive = off_t{5} << 30;
  std::string fat = MountPoint('D') + "/big", ntfs = MountPoint('C') + "/big";
  int fd = open(fat.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  errno = 0;
  EXPECT_EQ(ftruncate(fd, kFive), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(truncate(fat.c_str(), kLargest + 1), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(fallocate(fd, 0, 0, kFive), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(pwrite(fd, "x", 1, kLargest), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(FileSize(fat), 0);
  EXPECT_EQ(pwrite(fd, "abcd", 4, kLargest - 2), 2);
  EXPECT_EQ(FileSize(fat), kLargest);
  EXPECT_EQ(ftruncate(fd, kLargest), 0) << strerror(errno);
  close(fd);
  EXPECT_EQ(unlink(fat.c_str()), 0);
  std::ofstream(ntfs) << "";
  EXPECT_EQ(truncate(ntfs.c_str(), kFive), 0) << strerror(errno);
  EXPECT_EQ(FileSize(ntfs), kFive);
  EXPECT_EQ(unlink(ntfs.c_str()), 0);
}

TEST_F(VolumeSemanticsTest, ALinkRenamedOverAFileGivesBackWhatTheFileWasCharged) {
  ASSERT_EQ(AddQuota("C:\\links", 10 << 20, 0), ERROR_SUCCESS);
  std::string v = MountPoint('C');
  Folder('C', "other");
  std::string out;
  ASSERT_EQ(Sh("cd " + Quote(v) + " && head -c 100000 /dev/zero > links/f && head -c 50000 /dev/zero > links/g" +
                   " && head -c 9000 /dev/zero > links/h && ln -s a links/sl && ln -s b other/sl2 && ln -s c links/sl3",
               &out),
            0)
      << out;
  ASSERT_EQ(Usage("C:\\links"), Allocated("links"));
  ASSERT_EQ(Allocated("links"), 102400 + 53248 + 12288);

  // In the same folder, and from a folder outside the quota.
  ASSERT_EQ(Sh("cd " + Quote(v) + " && mv -T links/sl links/f && mv -T other/sl2 links/g", &out), 0) << out;
  EXPECT_TRUE(std::filesystem::is_symlink(Backing('C') + "/links/f"));
  EXPECT_TRUE(std::filesystem::is_symlink(Backing('C') + "/links/g"));
  EXPECT_EQ(Usage("C:\\links"), Allocated("links"));
  EXPECT_EQ(Usage("C:\\links"), 12288);

  // A file another program holds open is not replaced, and nothing changes.
  std::string held = v + "/links/h";
  int fd = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_NE(Sh("cd " + Quote(v) + " && mv -T links/sl3 links/h", &out), 0);
  close(fd);
  EXPECT_FALSE(std::filesystem::is_symlink(Backing('C') + "/links/h"));
  EXPECT_TRUE(std::filesystem::is_symlink(Backing('C') + "/links/sl3"));
  EXPECT_EQ(Usage("C:\\links"), 12288);
}

TEST_F(VolumeSemanticsTest, AFileRenamedOverALinkReplacesIt) {
  ASSERT_EQ(AddQuota("C:\\over", 10 << 20, 0), ERROR_SUCCESS);
  for (char letter : {'C', 'D'}) {
    SCOPED_TRACE(std::string("volume ") + letter);
    std::string dir = MountPoint(letter) + "/over";
    std::string out;
    ASSERT_EQ(Sh("mkdir -p " + Quote(dir) + " && cd " + Quote(dir) +
                     " && ln -s nowhere sl && head -c 6000 /dev/zero > g && mv -T g sl && test -f sl && ! test -L sl"
                     " && ! test -e g && test $(stat -c %s sl) = 6000",
                 &out),
              0)
        << out;
  }
  EXPECT_EQ(Usage("C:\\over"), Allocated("over"));
  EXPECT_EQ(Usage("C:\\over"), 8192);
}

TEST_F(VolumeSemanticsTest, ASizePastTheHostsLargestFileIsTooLarge) {
  struct statfs host;
  ASSERT_EQ(statfs(Backing('C').c_str(), &host), 0);
  if (host.f_type != 0xEF53) GTEST_SKIP() << "the backing folder is not on ext4 (16 TiB files at most)";
  ASSERT_EQ(AddQuota("C:\\huge", int64_t{1} << 50, 0), ERROR_SUCCESS);
  std::string file = MountPoint('C') + "/huge/f";
  std::ofstream(file) << "data";
  std::string out;
  EXPECT_NE(Sh("truncate -s 17T " + Quote(file) + " 2>&1", &out), 0);
  EXPECT_NE(out.find("File too large"), std::string::npos) << out;
  EXPECT_EQ(FileSize(file), 4);
  EXPECT_EQ(Usage("C:\\huge"), 4096);
}

TEST_F(VolumeSemanticsTest, AReadOnlyOpenWithTruncTruncates) {
  ASSERT_EQ(AddQuota("C:\\trunc", 10 << 20, 0), ERROR_SUCCESS);
  for (char letter : {'C', 'D'}) {
    SCOPED_TRACE(std::string("volume ") + letter);
    std::string dir = MountPoint(letter) + "/trunc";
    std::filesystem::create_directories(dir);
    std::string file = dir + "/f";
    std::ofstream(file) << std::string(5000, 'x');
    int fd = open(file.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(FileSize(file), 0);
  }
  EXPECT_EQ(Usage("C:\\trunc"), 0);
}

TEST_F(VolumeSemanticsTest, AChownToTheSameOwnerMarksTheFileChanged) {
  for (char letter : {'C', 'D'}) {
    SCOPED_TRACE(std::string("volume ") + letter);
    std::string file = MountPoint(letter) + "/owned";
    std::ofstream(file) << "x";
    struct Case {
      bool uid, gid;
    };
    // The last: chown(path, -1, -1), which names no owner at all.
    for (Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
      struct stat before, after;
      ASSERT_EQ(stat(file.c_str(), &before), 0);
      usleep(20000);  // past the clock's tick, so a new change time differs
      ASSERT_EQ(chown(file.c_str(), c.uid ? before.st_uid : static_cast<uid_t>(-1),
                      c.gid ? before.st_gid : static_cast<gid_t>(-1)),
                0)
          << strerror(errno);
      ASSERT_EQ(stat(file.c_str(), &after), 0);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
      EXPECT_TRUE(after.st_ctim.tv_sec > before.st_ctim.tv_sec ||
                  (after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec > before.st_ctim.tv_nsec))
          << "uid " << c.uid << " gid " << c.gid;
    }
  }
}

TEST_F(VolumeSemanticsTest, ASetGroupIdFolderGivesWhatIsMadeInItItsGroupAndFoldersItsBit) {
  TestUser user;
  ASSERT_TRUE(user.ok());
  constexpr gid_t kFolderGroup = 4242;
  std::string dir = Folder('C', "team");
  ASSERT_EQ(chown(dir.c_str(), 0, kFolderGroup), 0) << strerror(errno);
  ASSERT_EQ(chmod(dir.c_str(), 02777), 0) << strerror(errno);
  std::string out;
  ASSERT_EQ(user.Run("cd " + Quote(dir) + " && echo x > f && mkdir sub && mkdir -m 700 closed", &out), 0) << out;
  for (const char* name : {"f", "sub", "closed"}) {
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kFolderGroup);
    if (S_ISDIR(st.st_mode)) EXPECT_TRUE(st.st_mode & S_ISGID) << std::oct << st.st_mode;
  }
  struct stat closed;
  ASSERT_EQ(stat((dir + "/closed").c_str(), &closed), 0);
  EXPECT_EQ(closed.st_mode & 0777, 0700u);
}

// A user's rights through a supplementary group reach the volume: the
// kernel's own check passes on the groups the caller holds, and so must the
// volume's, which reads them from the caller's status file.
TEST_F(VolumeSemanticsTest, ASupplementaryGroupGivesItsRightsOnTheVolume) {
  TestUser user;
  ASSERT_TRUE(user.ok());
  struct Group {
    std::string name = "gvsg" + std::to_string(getpid());
    bool made = Sh("groupadd " + name) == 0;
    ~Group() {
      if (made) Sh("groupdel " + name + " 2>/dev/null");
    }
  } group;
  ASSERT_TRUE(group.made);
  ASSERT_EQ(Sh("usermod -a -G " + group.name + " " + user.name()), 0);
  std::string gid;
  ASSERT_EQ(Sh("getent group " + group.name + " | cut -d: -f3", &gid), 0);
  std::string dir = Folder('C', "shared");
  ASSERT_EQ(chown(dir.c_str(), 0, static_cast<gid_t>(std::stoul(gid))), 0) << strerror(errno);
  ASSERT_EQ(chmod(dir.c_str(), 0770), 0) << strerror(errno);
  std::string out;
  EXPECT_EQ(user.Run("cd " + Quote(dir) + " && echo x > f && mv f g && mkdir d && rmdir d && rm g", &out), 0) << out;
  EXPECT_TRUE(std::filesystem::is_empty(Backing('C') + "/shared"));
}

// The volume keeps no descriptor per entry the kernel knows: an entry is
// found again by its path, which follows renames of it and of its folders.
TEST_F(VolumeSemanticsTest, EntriesTheKernelHoldsFollowRenamesOfTheirFolders) {
  for (char letter : {'C', 'D'}) {
    SCOPED_TRACE(std::string("volume ") + letter);
    std::string v = MountPoint(letter);
    std::string out;
    ASSERT_EQ(Sh("cd " + Quote(v) + " && mkdir -p a/b/c && echo x > a/b/c/f && cd a/b/c && mv " + Quote(v + "/a") +
                     " " + Quote(v + "/z") + " && mv ../../b ../../y && test \"$(cat f)\" = x && chmod 600 f" +
                     " && echo more >> f && mv f g && test \"$(stat -c %a g)\" = 600 && ls -l g >/dev/null" +
                     " && mkdir d && touch d/e && rm -r d",
                 &out),
              0)
        << out;
    EXPECT_EQ(Contents(v + "/z/y/c/g"), "x\nmore\n");
    EXPECT_EQ(Contents(Backing(letter) + "/z/y/c/g"), "x\nmore\n");
  }
}

// close(2) asks the volume for nothing, yet what a program wrote reaches
// the volume whichever way it wrote: through the descriptor, through a
// shared mapping kept past the close, and after a dup of the descriptor
// was closed first.
TEST_F(VolumeSemanticsTest, WritesReachTheVolumeWhateverTheOrderOfCloseAndUnmap) {
  std::string dir = Folder('C', "closes");
  std::string host = Backing('C') + "/closes";
  {
    int fd = open((dir + "/plain").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "plain", 5), 5);
    EXPECT_EQ(close(fd), 0);
  }
  {
    int fd = open((dir + "/mapped").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(ftruncate(fd, 4096), 0) << strerror(errno);
    void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED) << strerror(errno);
    EXPECT_EQ(close(fd), 0);
    std::memcpy(map, "mapped", 6);  // written after the descriptor's close
    ASSERT_EQ(munmap(map, 4096), 0);
  }
  {
    int fd = open((dir + "/dup").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    int copy = dup(fd);
    ASSERT_GE(copy, 0);
    EXPECT_EQ(close(fd), 0);
    ASSERT_EQ(write(copy, "dup", 3), 3);
    EXPECT_EQ(close(copy), 0);
  }
  EXPECT_EQ(Contents(host + "/plain"), "plain");
  EXPECT_EQ(Contents(host + "/mapped").substr(0, 7), std::string("mapped\0", 7));
  EXPECT_EQ(Contents(host + "/dup"), "dup");
}

// An unlink removes the entry of the very name it names, in a folder below
// the root as in the root: a link (removed as a link), a file, and nothing
// when the host has meanwhile given the file's name another case, even while
// the kernel still holds the old name.
TEST_F(VolumeSemanticsTest, AnUnlinkRemovesOnlyTheEntryOfTheNameItNames) {
  for (const std::string folder : {"", "below"}) {
    SCOPED_TRACE("folder '" + folder + "'");
    std::string dir = folder.empty() ? MountPoint('C') : Folder('C', folder);
    std::string host = Backing('C') + (folder.empty() ? "" : "/" + folder);
    std::ofstream(dir + "/File") << "x";
    ASSERT_EQ(symlink("File", (dir + "/link").c_str()), 0) << strerror(errno);
    EXPECT_EQ(unlink((dir + "/link").c_str()), 0) << strerror(errno);
    EXPECT_FALSE(std::filesystem::is_symlink(host + "/link"));
    EXPECT_TRUE(std::filesystem::exists(host + "/File"));

    struct stat st;
    ASSERT_EQ(stat((dir + "/File").c_str(), &st), 0);  // the kernel now holds "File"
    std::filesystem::rename(host + "/File", host + "/file");
    EXPECT_NE(unlink((dir + "/File").c_str()), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(std::filesystem::exists(host + "/file"));

    EXPECT_EQ(unlink((dir + "/file").c_str()), 0) << strerror(errno);
    EXPECT_FALSE(std::filesystem::exists(host + "/file"));
    EXPECT_NE(unlink((dir + "/file").c_str()), 0);
    EXPECT_EQ(errno, ENOENT);
  }
}

// A folder's identity read through the mount is its backing folder's (the
// inode number, the generation and the birth time the host gives), stays
// through a rename, and is not that of a folder made later at its name, even
// one the host gives the same inode number; a file has none, and other
// requests of that kind are refused as before.
TEST_F(VolumeSemanticsTest, AFoldersIdentityIsItsBackingFoldersAndNoLaterFolderHasIt) {
  for (char letter : {'C', 'D'}) {
    SCOPED_TRACE(std::string("volume ") + letter);
    const std::string drive = std::string(1, letter) + ":\\";
    Folder(letter, "ident");
    auto host = [&](const std::string& name) {
      GvFolderIdentity identity;
      int fd = open((Backing(letter) + "/" + name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      EXPECT_GE(fd, 0) << name;
      EXPECT_TRUE(fd >= 0 && GvReadHostIdentity(fd, &identity));
      if (fd >= 0) close(fd);
      return identity;
    };
    auto through_mount = [&](const std::string& name) {
      GvFolderIdentity identity;
      EXPECT_EQ(GvVolumeFolderIdentity(drive + name, &identity), static_cast<DWORD>(ERROR_SUCCESS)) << name;
      return identity;
    };
    const GvFolderIdentity first = through_mount("ident");
    const GvFolderIdentity backing = host("ident");
    EXPECT_EQ(std::memcmp(&first, &backing, sizeof first), 0) << "the mount gives what the backing folder gives";
    EXPECT_NE(first.known, 0u) << "the host keeps a generation or birth time for its folders";
    ASSERT_EQ(rename((MountPoint(letter) + "/ident").c_str(), (MountPoint(letter) + "/ident2").c_str()), 0);
    const GvFolderIdentity renamed = through_mount("ident2");
    EXPECT_EQ(GvCompareFolderIdentity(renamed, first), GvFolderMatch::kSame);
    ASSERT_EQ(rmdir((MountPoint(letter) + "/ident2").c_str()), 0);
    Folder(letter, "ident2");
    const GvFolderIdentity again = through_mount("ident2");
    EXPECT_NE(again.inode, 0u);
    EXPECT_EQ(GvCompareFolderIdentity(again, first), GvFolderMatch::kDifferent)
        << "inode " << again.inode << " was " << first.inode;
    // A file answers no identity; nor does the mount serve file flags.
    std::ofstream(MountPoint(letter) + "/ident2/f") << "x";
    GvFolderIdentity none;
    EXPECT_EQ(GvVolumeFolderIdentity(drive + "ident2\\f", &none), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    int fd = open((MountPoint(letter) + "/ident2/f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(ioctl(fd, kGvIoctlFolderIdentity, &none), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fd);
    std::string out;
    EXPECT_NE(Sh("chattr +c " + Quote(MountPoint(letter) + "/ident2/f") + " 2>&1", &out), 0);
    EXPECT_NE(out.find("Operation not supported"), std::string::npos) << out;
  }
}

class BackingFolderTest : public MachineFixture {};

// The volume root may be opened to every user through the mount; its
// backing folder must stay out of their reach past the mount.
TEST_F(BackingFolderTest, AMachineWhoseBackingFolderOthersCanReachDoesNotStart) {
  for (std::filesystem::path folder = std::filesystem::path(Root()).parent_path();; folder = folder.parent_path()) {
    struct stat st;
    if (stat(folder.c_str(), &st) == 0 && (st.st_mode & 0011) == 0)
      GTEST_SKIP() << folder << " above the machine is closed to other users already";
    if (folder == folder.root_path()) break;
  }
  std::string out;
  ASSERT_TRUE(Stop(&out)) << out;
  std::string disks = Root() + "/disks";
  ASSERT_EQ(chmod(disks.c_str(), 0755), 0);
  EXPECT_FALSE(Start(&out));
  EXPECT_NE(out.find("can be reached by other users"), std::string::npos) << out;
  EXPECT_NE(Sh("grep -q " + Quote(" " + MountPoint('C') + " ") + " /proc/mounts"), 0) << "nothing is mounted";
  ASSERT_EQ(chmod(disks.c_str(), 0700), 0);
  EXPECT_TRUE(Start(&out)) << out;
}

}  // namespace
}  // namespace gvsystem
