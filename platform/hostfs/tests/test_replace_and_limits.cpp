// A symbolic link's name taken by a create or a rename, and sizes past
// what the host file or the volume allows.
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

// A link holds its name as any entry does: a file or folder made under it,
// in any case, collides, and nothing is made beside it.
TEST_F(HostFsTest, ACreateOfALinksNameInAnyCaseCollides) {
  for (DEVICE_OBJECT* volume : {ntfs_, fat_}) {
    SCOPED_TRACE(volume == fat_ ? "FAT" : "NTFS");
    std::filesystem::create_directories(Backing(volume) / "dir");
    std::filesystem::create_symlink("nowhere", Backing(volume) / "dir" / "link");
    struct Case {
      const char16_t* name;
      ULONG options;
    };
    for (const Case& c : {Case{u"\\dir\\LINK", FILE_NON_DIRECTORY_FILE}, Case{u"\\dir\\Link", FILE_DIRECTORY_FILE},
                          Case{u"\\dir\\link", FILE_NON_DIRECTORY_FILE}}) {
      SCOPED_TRACE(GvUtf16ToUtf8(c.name));
      Opened made = Create(volume, c.name, FILE_READ_DATA, FILE_CREATE, c.options);
      EXPECT_EQ(made.status, STATUS_OBJECT_NAME_COLLISION);
      if (made.file) Close(made.file);
    }
    size_t entries = 0;
    for (auto& entry : std::filesystem::directory_iterator(Backing(volume) / "dir")) {
      ++entries;
      EXPECT_TRUE(entry.is_symlink()) << entry.path();
    }
    EXPECT_EQ(entries, 1u);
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

// FAT keeps a file's size in 32 bits: no size, allocation or write may pass
// 4 GiB - 1 there (EFBIG), while NTFS takes them. The files stay sparse.
TEST_F(HostFsTest, AFatFileEndsAtFourGibibytesLessOne) {
  constexpr LONGLONG kLargest = 0xFFFFFFFFLL;
  for (DEVICE_OBJECT* volume : {fat_, ntfs_}) {
    SCOPED_TRACE(volume == fat_ ? "FAT" : "NTFS");
    bool fat = volume == fat_;
    Opened f = Create(volume, u"\\big", FILE_READ_DATA | FILE_WRITE_DATA | DELETE, FILE_CREATE);
    ASSERT_EQ(f.status, STATUS_SUCCESS);
    const NTSTATUS past = fat ? STATUS_FILE_TOO_LARGE : STATUS_SUCCESS;
    // Asked of the empty file: no block is held past its end on either.
    FILE_ALLOCATION_INFORMATION allocation{};
    allocation.AllocationSize.QuadPart = LONGLONG{5} << 30;
    EXPECT_EQ(SetInfo(f.file, FileAllocationInformation, &allocation, sizeof allocation), past);
    EXPECT_EQ(SetEof(f.file, kLargest + 1), past);
    EXPECT_EQ(SetEof(f.file, LONGLONG{5} << 30), past);
    ASSERT_EQ(SetEof(f.file, 0), STATUS_SUCCESS);
    ULONG_PTR written = 0;
    EXPECT_EQ(Write(f.file, kLargest, "x", &written), past);
    EXPECT_EQ(written, fat ? 0u : 1u);
    ASSERT_EQ(SetEof(f.file, 0), STATUS_SUCCESS);
    // A write across the limit puts what fits, as the host does at its own.
    EXPECT_EQ(Write(f.file, kLargest - 2, "abcd", &written), STATUS_SUCCESS);
    EXPECT_EQ(written, fat ? 2u : 4u);
    EXPECT_EQ(Standard(f.file).EndOfFile.QuadPart, fat ? kLargest : kLargest + 2);
    EXPECT_EQ(SetEof(f.file, kLargest), STATUS_SUCCESS);
    EXPECT_EQ(Standard(f.file).EndOfFile.QuadPart, kLargest);
    EXPECT_EQ(Dispose(f.file, true), STATUS_SUCCESS);
    Close(f.file);
  }
}

}  // namespace
}  // namespace hostfs_test
