// A folder lent to the volume is used only while no folder was renamed or
// removed through the volume since its caller checked it: a name below it
// is otherwise resolved from the root, so nothing is made in a folder its
// path no longer names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "HostFsFixture.h"

namespace hostfs_test {
namespace {

class FolderLoanTest : public HostFsTest {
 protected:
  // Renames the entry `from` of the volume to `to` through the volume.
  void RenameOnVolume(const std::u16string& from, const std::u16string& to) {
    Opened o = Create(ntfs_, from, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN);
    ASSERT_EQ(o.status, STATUS_SUCCESS);
    EXPECT_EQ(Rename(o.file, to, false), STATUS_SUCCESS);
    Close(o.file);
  }
};

TEST_F(FolderLoanTest, ALoanCheckedBeforeAFolderChangeIsRefusedAndTheNameResolvedFromTheRoot) {
  struct Case {
    const char* what;
    std::function<void()> change;  // made after the check
    bool refused;
    const char* lands;  // where "\p\a\x" is made, below the backing folder; null: nowhere
  };
  const Case cases[] = {
      {"the folder renamed", [this] { RenameOnVolume(u"\\p\\a", u"\\p\\b"); }, true, nullptr},
      {"its parent renamed", [this] { RenameOnVolume(u"\\p", u"\\q"); }, true, nullptr},
      {"the folder removed and made again",
       [this] {
         Opened o = Create(ntfs_, u"\\p\\a", DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_DIRECTORY_FILE);
         ASSERT_EQ(o.status, STATUS_SUCCESS);
         EXPECT_EQ(Dispose(o.file, true), STATUS_SUCCESS);
         Close(o.file);
         Opened made = Create(ntfs_, u"\\p\\a", FILE_READ_ATTRIBUTES, FILE_CREATE, FILE_DIRECTORY_FILE);
         ASSERT_EQ(made.status, STATUS_SUCCESS);
         Close(made.file);
       },
       true, "p/a/x"},
      {"a file beside it renamed", [this] { RenameOnVolume(u"\\p\\f", u"\\p\\g"); }, false,
       "p/a/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : std::filesystem::directory_iterator(Backing(ntfs_))) std::filesystem::remove_all(entry);
    std::filesystem::create_directories(Backing(ntfs_) / "p/a");
    WriteHostFile(Backing(ntfs_) / "p/f", 1);
    // The caller's check: the count first, then the folder at its path.
    unsigned long long changes = GvHostFsFolderChanges(ntfs_partition_);
    int fd = open((Backing(ntfs_) / "p/a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    c.change();
    struct stat root;
    ASSERT_EQ(stat(Backing(ntfs_).c_str(), &root), 0);
    {
      GvHostFsFolderLoan loan({root.st_dev, root.st_ino}, "p/a", fd, st, changes);
      Opened o = Create(ntfs_, u"\\p\\a\\x", kReadWrite, FILE_CREATE);
      EXPECT_EQ(o.status, c.lands ? STATUS_SUCCESS : STATUS_OBJECT_PATH_NOT_FOUND);
      if (o.file) Close(o.file);
      EXPECT_EQ(loan.Refused(), c.refused);
    }
    close(fd);
    for (const char* place : {"p/a/x", "p/b/x", "q/a/x"})
      EXPECT_EQ(std::filesystem::exists(Backing(ntfs_) / place), c.lands && std::string(c.lands) == place) << place;
  }
}

}  // namespace
}  // namespace hostfs_test
