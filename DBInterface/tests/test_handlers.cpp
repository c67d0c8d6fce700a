// The request handlers' own decisions, in process on a machine made for the
// test: drive facts, object names with shares and other computers, and the
// limits of the fields the answers go into.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "Server.h"
#include "ServerFixture.h"

namespace {

class HandlerTest : public gvsrvtest::ServerTest {
 protected:
  void SetUp() override {
    start_ = false;
    gvsrvtest::ServerTest::SetUp();
  }
  void Configure() override {
    SetText("SYSTEM\\Network\\Shares\\Data", "Path", "C:\\data");
    SetText("SYSTEM\\Network\\Shares\\Away", "Path", "Q:\\nowhere");
  }
};

TEST_F(HandlerTest, DriveInfoNeedsADriveAndAnOutput) {
  uint32_t type = 0;
  int not_ntfs = -1;
  char root[MAX_PATH] = "";
  EXPECT_EQ(gvsrv::GetDriveInfo("C:\\data", &type, &not_ntfs, root), 0u);
  EXPECT_EQ(type, 3u);
  EXPECT_EQ(not_ntfs, 0);
  EXPECT_STREQ(root, "C:\\");
  EXPECT_EQ(gvsrv::GetDriveInfo("D:\\", &type, &not_ntfs, nullptr), 0u);
  EXPECT_EQ(not_ntfs, 1) << "D: is FAT";
  EXPECT_EQ(gvsrv::GetDriveInfo("C:", &type, &not_ntfs, nullptr), 123u);
  EXPECT_EQ(gvsrv::GetDriveInfo("data\\x", &type, &not_ntfs, nullptr), 123u);
  EXPECT_EQ(gvsrv::GetDriveInfo("C:\\data", &type, nullptr, nullptr), 160u);
  EXPECT_EQ(gvsrv::GetDriveInfo("Q:\\", &type, &not_ntfs, nullptr), 3u) << "no such volume";
}

TEST_F(HandlerTest, ObjectNamesOfThisComputerOnly) {
  struct Case {
    const char* name;
    uint32_t status;
    const char* local;
  };
  const Case cases[] = {
      {"C:\\data", 0, "C:\\data"},
      {"\\\\FILESRV\\Data\\sub", 0, "C:\\data\\sub"},
      {"\\\\filesrv\\data", 0, "C:\\data\\"},
      {"\\\\.\\Data\\sub", 0, "C:\\data\\sub"},
      {"\\\\OTHERSRV\\Data\\sub", ERROR_BAD_NETPATH, ""},   // another computer's name is never served here
      {"\\\\FILESRV\\NoShare\\sub", ERROR_BAD_NETPATH, ""},  // stays a UNC name, which no file has
      {"\\\\FILESRV\\Away\\x", ERROR_PATH_NOT_FOUND, ""},
      {"C:\\data\\missing", ERROR_FILE_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    char local[100] = "";
    uint64_t size = 0;
    int not_ntfs = -1;
    EXPECT_EQ(gvsrv::ParseObjectPath(c.name, local, sizeof local, &size, &not_ntfs), c.status) << c.name;
    EXPECT_STREQ(local, c.local) << c.name;
    if (c.status == 0) {
      EXPECT_GT(size, 0u) << c.name;
      EXPECT_EQ(not_ntfs, 0) << c.name;
    }
  }
}

TEST_F(HandlerTest, APathLongerThanItsFieldIsRefusedNotCut) {
  // A folder whose local name needs 100 characters: one more than the field holds.
  std::string folder(100 - 3, 'x');
  std::filesystem::create_directories(root_ / "volumes" / "C" / folder);
  char local[100] = "";
  uint64_t size = 0;
  int not_ntfs = 0;
  EXPECT_EQ(gvsrv::ParseObjectPath(("C:\\" + folder).c_str(), local, sizeof local, &size, &not_ntfs),
            ERROR_FILENAME_EXCED_RANGE);
  EXPECT_STREQ(local, "");
  std::string fits = folder.substr(1);
  std::filesystem::create_directories(root_ / "volumes" / "C" / fits);
  EXPECT_EQ(gvsrv::ParseObjectPath(("C:\\" + fits).c_str(), local, sizeof local, &size, &not_ntfs), 0u);
  EXPECT_EQ(std::string(local), "C:\\" + fits);
}

// The size a parsed object's volume has is counted in bytes, past the
// 16 TiB that 2^32 clusters of 4 KiB hold. C: is put on a 20 TiB tmpfs
// (which allocates nothing until written).
TEST_F(HandlerTest, AVolumeOfMoreThanSixteenTiBHasItsWholeSize) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  std::filesystem::path c = root_ / "volumes" / "C";
  constexpr uint64_t kSize = uint64_t{20} << 40;
  ASSERT_EQ(::mount("gvbig", c.c_str(), "tmpfs", 0, "size=20t,mode=0755"), 0) << std::strerror(errno);
  std::filesystem::create_directories(c / "data");
  char local[100] = "";
  uint64_t size = 0;
  int not_ntfs = -1;
  uint32_t status = gvsrv::ParseObjectPath("C:\\data", local, sizeof local, &size, &not_ntfs);
  ::umount2(c.c_str(), MNT_DETACH);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(size, kSize);
}

}  // namespace
