// The machine's private lock files: made where only the machine's own
// account can open them, waited for only so long.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "gvtest/TempDir.h"
#include "nt/Machine.h"
#include "nt/MachineLock.h"

namespace {

class MachineLock : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "machine";
    std::filesystem::create_directories(root_);
    GvSetMachineRoot(root_);
  }
  gvtest::TempDir dir_{"lock"};
  std::filesystem::path root_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs body as the account nobody in a child; its exit status.
template <typename F>
int AsNobody(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST_F(MachineLock, LocksAreMadePrivateAndOtherAccountsCannotOpenThem) {
  int fd = GvOpenMachineLock("gvmachine");
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(ModeOf(GvMachineLockFolder()), 0700u);
  EXPECT_EQ(ModeOf(GvMachineLockFolder() + "/gvmachine"), 0600u);
  EXPECT_EQ(GvLockWithin(fd, LOCK_EX, std::chrono::milliseconds(0)), 0);
  // A second open file of the same lock waits only as long as it is told.
  int other = GvOpenMachineLockToRead("gvmachine");
  ASSERT_GE(other, 0);
  EXPECT_EQ(GvLockWithin(other, LOCK_SH, std::chrono::milliseconds(20)), EWOULDBLOCK);
  close(fd);
  EXPECT_EQ(GvLockWithin(other, LOCK_SH, std::chrono::milliseconds(0)), 0);
  close(other);
  EXPECT_EQ(GvOpenMachineLockToRead("missing"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(GvOpenMachineLock("../escape"), -1);
  EXPECT_EQ(errno, EINVAL);

  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another account";
  chmod(dir_.path().c_str(), 0755);
  chmod(root_.c_str(), 0755);
  EXPECT_EQ(AsNobody([] {
              if (GvOpenMachineLock("gvmachine") >= 0 || errno != EACCES) return 1;
              if (GvOpenMachineLockToRead("gvmachine") >= 0 || errno != EACCES) return 2;
              if (GvOpenMachineLock("new") >= 0) return 3;
              return 0;
            }),
            0);
}

// A lock folder left open to others is closed again by its owner; one that
// another account made (or a link in its place) is refused.
TEST_F(MachineLock, AFolderOpenToOthersIsClosedAndAForeignOneRefused) {
  std::filesystem::create_directories(root_ / "run" / "lock");
  chmod((root_ / "run" / "lock").c_str(), 0777);
  int fd = GvOpenMachineLock("a");
  ASSERT_GE(fd, 0) << strerror(errno);
  close(fd);
  EXPECT_EQ(ModeOf(GvMachineLockFolder()), 0700u);

  std::filesystem::remove_all(root_ / "run" / "lock");
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  std::filesystem::create_symlink(dir_.path() / "elsewhere", root_ / "run" / "lock");
  EXPECT_EQ(GvOpenMachineLock("a"), -1);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere" / "a"));

  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder another account's";
  std::filesystem::remove(root_ / "run" / "lock");
  std::filesystem::create_directories(root_ / "run" / "lock");
  ASSERT_EQ(chown((root_ / "run" / "lock").c_str(), 65534, 65534), 0);
  chmod((root_ / "run" / "lock").c_str(), 0700);
  EXPECT_EQ(GvOpenMachineLock("a"), -1);
  EXPECT_EQ(errno, EACCES);
}
