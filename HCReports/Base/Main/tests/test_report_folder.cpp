// Report folders reached part by part: which links are followed, "..",
// parts that are no folders, folders made on the way, and files made,
// renamed and removed relative to the folder found.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "gvtest/TempDir.h"
#include "hc/EnginePaths.h"
#include "hc/ErrorState.h"
#include "hc/FilePager.h"
#include "hc/ReportFolder.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 65534;

// Whether descriptor fd is the folder at path.
bool SameFolder(int fd, const fs::path& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ReportFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.path();
    fs::create_directories(base_ / "a" / "b" / "c");
    fs::create_directories(base_ / "target" / "inner");
    fs::create_directories(base_ / "secret");
    std::ofstream(base_ / "file") << "x";
    ASSERT_EQ(::mkfifo((base_ / "fifo").c_str(), 0600), 0);
  }
  void TearDown() override { hc::SetReportFolderHook(nullptr); }

  // A symbolic link at `at` to `to`, owned by uid (when not this process's).
  void Link(const fs::path& to, const fs::path& at, uid_t uid) {
    fs::create_directory_symlink(to, at);
    if (uid != ::geteuid()) {
      ASSERT_EQ(::lchown(at.c_str(), uid, static_cast<gid_t>(-1)), 0) << at;
    }
  }

  gvtest::TempDir dir_{"reportfolder"};
  fs::path base_;
};

TEST_F(ReportFolderTest, ResolvesPartByPart) {
  struct Case {
    const char* what;
    std::string path;     // below base_ unless it starts with "/"
    int expected_errno;   // 0: opens
    std::string expected; // below base_: the folder it must be
  } cases[] = {
      {"plain", "a/b/c", 0, "a/b/c"},
      {"repeated and trailing separators", "a//b/./c/", 0, "a/b/c"},
      {"dot dot goes back one folder", "a/b/../b/c/..", 0, "a/b"},
      {"dot dot at the root stays there", "", 0, ""},
      {"a file where a folder is expected", "file/x", ENOTDIR, ""},
      {"a file as the folder", "file", ENOTDIR, ""},
      {"a FIFO where a folder is expected", "fifo", ENOTDIR, ""},
      {"a FIFO on the way", "fifo/x", ENOTDIR, ""},
      {"missing", "a/none/c", ENOENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = (base_ / c.path).string();
    if (std::string(c.what) == "dot dot at the root stays there") {
      path = "/../../.." + base_.string();
    }
    errno = 0;
    int fd = hc::OpenReportFolder(path);
    if (c.expected_errno == 0) {
      ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
      EXPECT_TRUE(SameFolder(fd, base_ / c.expected)) << path;
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1) << path;
      EXPECT_EQ(errno, c.expected_errno) << path;
    }
  }
  for (const char* relative : {"", "relative/path", "./a"}) {
    errno = 0;
    EXPECT_EQ(hc::OpenReportFolder(relative), -1) << relative;
    EXPECT_EQ(errno, EINVAL) << relative;
  }
}

TEST_F(ReportFolderTest, MakesMissingFoldersOnlyWhenAsked) {
  const fs::path deep = base_ / "new" / "deeper" / "deepest";
  EXPECT_EQ(hc::OpenReportFolder(deep.string()), -1);
  EXPECT_FALSE(fs::exists(base_ / "new"));
  int fd = hc::OpenReportFolder(deep.string(), true);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_TRUE(SameFolder(fd, deep));
  ::close(fd);
  // Made on the way is never made through a part that is not a folder.
  EXPECT_EQ(hc::OpenReportFolder((base_ / "file" / "sub").string(), true), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

// A link is followed only when root or this process's user owns it; another
// user's link is refused wherever it stands on the path, and no folder is
// made through it.
TEST_F(ReportFolderTest, FollowsOnlyLinksOfRootOrItsOwnUser) {
  // Links of this process's user (root when the suite runs as root).
  Link(base_ / "target", base_ / "a" / "mine", ::geteuid());
  Link("../target/inner", base_ / "a" / "b" / "relative", ::geteuid());
  Link("..", base_ / "a" / "b" / "c" / "up", ::geteuid());
  struct Followed {
    std::string path;
    fs::path expected;
  } followed[] = {
      {"a/mine", base_ / "target"},
      {"a/mine/inner", base_ / "target" / "inner"},
      {"a/mine/inner/..", base_ / "target"},
      {"a/b/relative", base_ / "a" / "target" / "inner"},
      {"a/b/c/up", base_ / "a" / "b"},
      {"a/b/c/up/c/up/..", base_ / "a"},
  };
  fs::create_directories(base_ / "a" / "target" / "inner");
  for (const Followed& f : followed) {
    int fd = hc::OpenReportFolder((base_ / f.path).string());
    ASSERT_GE(fd, 0) << f.path << ": " << std::strerror(errno);
    EXPECT_TRUE(SameFolder(fd, f.expected)) << f.path;
    ::close(fd);
  }

  // Two links of its own that name each other: a loop, refused.
  Link(base_ / "loop2", base_ / "loop1", ::geteuid());
  Link(base_ / "loop1", base_ / "loop2", ::geteuid());
  errno = 0;
  EXPECT_EQ(hc::OpenReportFolder((base_ / "loop1").string()), -1);
  EXPECT_EQ(errno, ELOOP);

  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  // Another user's link at each depth of the path, last part included.
  const char* depths[] = {"u1", "a/u2", "a/b/u3", "a/b/c/u4"};
  for (const char* at : depths) {
    SCOPED_TRACE(at);
    Link(base_ / "secret", base_ / at, kOtherUid);
    for (const fs::path& path : {base_ / at, base_ / at / "inside", base_ / at / ".." / "a"}) {
      errno = 0;
      EXPECT_EQ(hc::OpenReportFolder(path.string(), true), -1) << path;
      EXPECT_EQ(errno, ELOOP) << path;
    }
  }
  // Root's link to another user's link is refused at the second.
  Link(base_ / "secret", base_ / "a" / "theirs", kOtherUid);
  Link(base_ / "a" / "theirs", base_ / "roots", ::geteuid());
  EXPECT_EQ(hc::OpenReportFolder((base_ / "roots").string()), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(fs::is_empty(base_ / "secret"));
}

// Files are made, renamed and removed in the folder found, wherever its
// path points by then.
TEST_F(ReportFolderTest, FilesGoIntoTheFolderFoundEvenWhenItsPathIsSwappedMeanwhile) {
  static fs::path swapped, aside, secret;
  swapped = base_ / "a" / "b";
  aside = base_ / "a" / "b.old";
  secret = base_ / "secret";
  hc::SetReportFolderHook([](const std::string& folder) {
    if (folder != swapped.string()) return;
    fs::rename(swapped, aside);
    fs::create_directory_symlink(secret, swapped);
  });
  int fd = hc::OpenReportFileForWriting((swapped / "report.rpt").string());
  hc::SetReportFolderHook(nullptr);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "data", 4), 4);
  ::close(fd);
  EXPECT_TRUE(fs::is_empty(secret));
  EXPECT_EQ(Slurp(aside / "report.rpt"), "data");
}

// A folder opened to be changed is the folder the walk reached: a mode set
// on its descriptor lands there, whatever its path names by then.
TEST_F(ReportFolderTest, AFolderToChangeIsTheOneWalkedToEvenWhenItsPathIsSwappedMeanwhile) {
  static fs::path swapped, aside, secret;
  swapped = base_ / "a" / "b";
  aside = base_ / "a" / "b.old";
  secret = base_ / "secret";
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  hc::SetReportFolderHook([](const std::string& folder) {
    if (folder != swapped.string()) return;
    fs::rename(swapped, aside);
    fs::create_directory_symlink(secret, swapped);
  });
  int fd = hc::OpenReportFolderToChange(swapped.string());
  hc::SetReportFolderHook(nullptr);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_PATH, 0) << "an O_PATH descriptor carries no change";
  ASSERT_EQ(::fchmod(fd, 0705), 0) << std::strerror(errno);
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(aside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0705u);
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  Link(secret, base_ / "a" / "theirs", kOtherUid);
  errno = 0;
  EXPECT_EQ(hc::OpenReportFolderToChange((base_ / "a" / "theirs").string()), -1);
  EXPECT_EQ(errno, ELOOP);
}

// A report name that is a second name (a hard link) of a file of root's
// elsewhere: that file keeps its content, mode and group; the report is a
// new file of its own.
TEST_F(ReportFolderTest, AHardLinkAtAReportsNameNeverEmptiesOrChangesTheFileItNames) {
  const fs::path target = base_ / "secret" / "root-only";
  std::ofstream(target) << "root's";
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  ASSERT_EQ(::link(target.c_str(), (base_ / "a" / "usage.rpt").c_str()), 0);
  int folder = hc::OpenReportFolder((base_ / "a").string());
  ASSERT_GE(folder, 0);
  int fd = hc::OpenReportFileAt(folder, "usage.rpt");
  ::close(folder);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "report", 6), 6);
  ::close(fd);
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(Slurp(target), "root's");
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_nlink, 1u);
  EXPECT_EQ(Slurp(base_ / "a" / "usage.rpt"), "report");
}

// A folder the walk has just made gets its group and mode through its own
// descriptor: when its name has meanwhile become a link to a file of
// root's, that file keeps its mode and group, and the walk refuses the link.
TEST_F(ReportFolderTest, AFolderMadeOnTheWayIsChangedOnlyThroughItsOwnDescriptor) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  static fs::path made, aside, target;
  made = base_ / "a" / "fresh";
  aside = base_ / "a" / "fresh.mine";
  target = base_ / "secret" / "root-only";
  std::ofstream(target) << "root's";
  ASSERT_EQ(::chown(target.c_str(), 0, kOtherUid), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  hc::SetFolderMadeHook([](const std::string& name) {
    if (name != "fresh") return;
    fs::rename(made, aside);
    fs::create_symlink(target, made);
    (void)::lchown(made.c_str(), kOtherUid, kOtherUid);
  });
  errno = 0;
  int fd = hc::OpenReportFolder((made / "inner").string(), true);
  hc::SetFolderMadeHook(nullptr);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ELOOP);
  if (fd >= 0) ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_gid, kOtherUid);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(Slurp(target), "root's");
  EXPECT_FALSE(fs::exists(aside / "inner"));
}

// A report read back (for its HTML copy) is read from the folder the walk
// reaches: another user's link on its path is refused, never followed to
// a file of the same name elsewhere.
TEST_F(ReportFolderTest, AReportIsReadOnlyThroughTheFolderTheWalkReaches) {
  std::ofstream(base_ / "secret" / "usage.rpt") << "root's secret\r\n";
  std::ofstream(base_ / "a" / "usage.rpt") << "the report\r\n";
  hc::FilePager pager;
  ASSERT_EQ(pager.OpenReportFile((base_ / "a" / "usage.rpt").c_str()), 0);
  char line[64] = {};
  ASSERT_EQ(pager.GetLine(line, sizeof line, 1), 0);
  EXPECT_STREQ(line, "the report");
  pager.CloseFile();
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  Link(base_ / "secret", base_ / "a" / "theirs", kOtherUid);
  hc::ErrorState::Reset(hc::GlobalErrorState());
  EXPECT_NE(pager.OpenReportFile((base_ / "a" / "theirs" / "usage.rpt").c_str()), 0);
  EXPECT_EQ(pager.IsOpen(), 0);
  hc::ErrorState::Reset(hc::GlobalErrorState());
}

TEST_F(ReportFolderTest, FileOperationsRefuseLinksAndOtherKindsAtTheName) {
  std::ofstream(base_ / "secret" / "data") << "root's";
  fs::create_symlink(base_ / "secret" / "data", base_ / "a" / "link.rpt");
  errno = 0;
  EXPECT_EQ(hc::OpenReportFileForWriting((base_ / "a" / "link.rpt").string()), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(hc::OpenReportFileForReading((base_ / "a" / "link.rpt").string()), -1);
  EXPECT_EQ(errno, ELOOP);
  // A FIFO nobody reads is refused by the open itself, without waiting.
  EXPECT_EQ(hc::OpenReportFileForWriting((base_ / "fifo").string()), -1);
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(hc::OpenReportFileForReading((base_ / "fifo").string()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Slurp(base_ / "secret" / "data"), "root's");

  // Rename and remove act on the name, never on a link's target.
  ASSERT_EQ(hc::RenameReportFile((base_ / "a" / "link.rpt").string(), (base_ / "a" / "moved").string()), 0);
  EXPECT_TRUE(fs::is_symlink(base_ / "a" / "moved"));
  ASSERT_EQ(hc::RemoveReportFile((base_ / "a" / "moved").string()), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "a" / "moved")));
  EXPECT_EQ(Slurp(base_ / "secret" / "data"), "root's");
  EXPECT_EQ(hc::RemoveReportFile((base_ / "a" / "moved").string()), -1);
  EXPECT_EQ(errno, ENOENT);

  // Unique names: new files each time, never an existing one.
  int folder = hc::OpenReportFolder((base_ / "a").string());
  ASSERT_GE(folder, 0);
  std::string first, second;
  int f1 = hc::CreateUniqueReportFileAt(folder, "copy.html.", &first);
  int f2 = hc::CreateUniqueReportFileAt(folder, "copy.html.", &second);
  ASSERT_GE(f1, 0);
  ASSERT_GE(f2, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind("copy.html.", 0), 0u) << first;
  EXPECT_EQ(first.size(), std::string("copy.html.").size() + 6);
  struct stat st {};
  ASSERT_EQ(::fstat(f1, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(f1);
  ::close(f2);
  ::close(folder);
}

// Reports tell of other users' files: the folders made for them and the
// files written are the administrators' (group ReportGroup()), closed to
// every other account, an older report written over included.
TEST_F(ReportFolderTest, ReportsAreReadableOnlyByTheAdministrators) {
  int folder = hc::OpenReportFolder((base_ / "made" / "deeper").string(), true);
  ASSERT_GE(folder, 0) << std::strerror(errno);
  for (const char* made : {"made", "made/deeper"}) {
    struct stat st {};
    ASSERT_EQ(::stat((base_ / made).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << made;
    if (::geteuid() == 0) EXPECT_EQ(st.st_gid, hc::ReportGroup()) << made;
  }
  ASSERT_EQ(::close(::open((base_ / "made" / "deeper" / "old.rpt").c_str(), O_WRONLY | O_CREAT, 0644)), 0);
  ::chmod((base_ / "made" / "deeper" / "old.rpt").c_str(), 0644);
  for (const char* name : {"new.rpt", "old.rpt"}) {
    int fd = hc::OpenReportFileAt(folder, name);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
    if (::geteuid() == 0) EXPECT_EQ(st.st_gid, hc::ReportGroup()) << name;
    const char* line = "C:\\secret\\plans.doc\n";
    ASSERT_EQ(::write(fd, line, std::strlen(line)), static_cast<ssize_t>(std::strlen(line)));
    ::close(fd);
  }
  std::string name;
  int copy = hc::CreateUniqueReportFileAt(folder, "copy.html.", &name);
  ASSERT_GE(copy, 0);
  EXPECT_EQ(hc::ShareReportFile(copy), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(copy, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ::close(copy);
  ::close(folder);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another account";
  ::chmod(base_.c_str(), 0755);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(10);
    if (::open((base_ / "made" / "deeper" / "new.rpt").c_str(), O_RDONLY) >= 0) ::_exit(11);
    if (::open((base_ / "made").c_str(), O_RDONLY | O_DIRECTORY) >= 0) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another account reached a report: " << status;
}

}  // namespace
