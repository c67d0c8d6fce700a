// A rename over a symbolic link, and sizes past what the host file allows.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "HostFsFixture.h"

namespace hostfs_test {
namespace {

TEST_F(HostFsTest, ARenameReplacesASymbolicLinkOnlyWhenAskedTo) {
  for (DEVICE_OBJECT* volume : {ntfs_, fat_}) {
    SCOPED_TRACE(volume == fat_ ? "FAT" : "NTFS");
    WriteHostFile(Backing(volume) / "g", 5);
    std::filesystem::create_symlink("elsewhere", Backing(volume) / "sl");
    Opened g = Create(volume, u"\\g", FILE_READ_DATA | DELETE, FILE_OPEN);
    ASSERT_EQ(g.status, STATUS_SUCCESS);
    EXPECT_EQ(Rename(g.file, u"\\sl", false), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_TRUE(std::filesystem::is_symlink(Backing(volume) / "sl"));
    // Named in another case, the link keeps its spelling as a file's would.
    ASSERT_EQ(Rename(g.file, u"\\SL", true), STATUS_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(Backing(volume) / "g"));
    EXPECT_FALSE(std::filesystem::is_symlink(Backing(volume) / "SL"));
    EXPECT_FALSE(std::filesystem::exists(Backing(volume) / "sl"));
    EXPECT_EQ(std::filesystem::file_size(Backing(volume) / "SL"), 5u);
    EXPECT_EQ(NameOf(g.file), u"\\SL");
    Close(g.file);
  }
}

// The host's largest file size stands in through the file-size limit: a
// size past it is too large (EFBIG), not a full disk.
TEST_F(HostFsTest, ASizePastTheLargestFileIsTooLargeNotADiskFull) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  Opened f = Create(ntfs_, u"\\big", FILE_READ_DATA | FILE_WRITE_DATA, FILE_CREATE);
  ASSERT_EQ(f.status, STATUS_SUCCESS);
  struct rlimit small = saved;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  NTSTATUS truncated = SetEof(f.file, 2 << 20);
  NTSTATUS written = Write(f.file, 1 << 20, "past the end");
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(truncated, STATUS_FILE_TOO_LARGE);
  EXPECT_EQ(written, STATUS_FILE_TOO_LARGE);
  EXPECT_EQ(Standard(f.file).EndOfFile.QuadPart, 0);
}

}  // namespace
}  // namespace hostfs_test
