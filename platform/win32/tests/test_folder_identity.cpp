// A folder's identity as the host gives it: compared part by part, read
// from a host folder's own file system, the same after a rename and never a
// later folder's, whatever inode number the file system hands out again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "gvtest/TempDir.h"
#include "win32/FolderIdentity.h"

namespace {

GvFolderIdentity Id(uint64_t inode, uint32_t known, uint32_t generation = 0, uint64_t birth = 0) {
  GvFolderIdentity identity;
  identity.inode = inode;
  identity.known = known;
  identity.generation = generation;
  identity.birth_ns = birth;
  return identity;
}

TEST(FolderIdentityTest, PartsBothSidesHaveDecide) {
  constexpr uint32_t kGen = kGvIdentityGeneration, kBirth = kGvIdentityBirth, kBoth = kGen | kBirth;
  struct Case {
    const char* what;
    GvFolderIdentity now, kept;
    GvFolderMatch match;
  } cases[] = {
      {"every part the same", Id(7, kBoth, 3, 99), Id(7, kBoth, 3, 99), GvFolderMatch::kSame},
      {"another inode number", Id(8, kBoth, 3, 99), Id(7, kBoth, 3, 99), GvFolderMatch::kDifferent},
      {"same inode number, another generation", Id(7, kBoth, 4, 99), Id(7, kBoth, 3, 99), GvFolderMatch::kDifferent},
      {"same inode number, another birth time", Id(7, kBoth, 3, 98), Id(7, kBoth, 3, 99), GvFolderMatch::kDifferent},
      {"the generation on one side only, birth times agree", Id(7, kBoth, 3, 99), Id(7, kBirth, 0, 99),
       GvFolderMatch::kSame},
      {"the generation on one side, the birth time on the other", Id(7, kGen, 3), Id(7, kBirth, 0, 99),
       GvFolderMatch::kInodeOnly},
      {"the inode number alone kept", Id(7, kBoth, 3, 99), Id(7, 0), GvFolderMatch::kInodeOnly},
      {"the inode number alone now", Id(7, 0), Id(7, kGen, 3), GvFolderMatch::kInodeOnly},
      {"no folder now", Id(0, 0), Id(7, kGen, 3), GvFolderMatch::kUnknown},
      {"nothing kept", Id(7, kGen, 3), Id(0, 0), GvFolderMatch::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GvCompareFolderIdentity(c.now, c.kept), c.match);
  }
}

class HostIdentityTest : public ::testing::Test {
 protected:
  GvFolderIdentity Of(const std::string& path) {
    GvFolderIdentity identity;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
    if (fd < 0) return identity;
    EXPECT_TRUE(GvFolderIdentityOf(fd, &identity)) << strerror(errno);
    GvFolderIdentity direct;
    EXPECT_TRUE(GvReadHostIdentity(fd, &direct));
    EXPECT_EQ(std::memcmp(&identity, &direct, sizeof direct), 0) << "a host folder answers for itself";
    close(fd);
    return identity;
  }

  // Renames a folder, then removes it and makes one at its name, again and
  // again: the renamed one is the same, no later one is.
  void RemakesAreTold(const std::string& top) {
    const std::string a = top + "/a", b = top + "/b";
    ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
    const GvFolderIdentity made = Of(a);
    ASSERT_NE(made.inode, 0u);
    ASSERT_EQ(rename(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(GvCompareFolderIdentity(Of(b), made), GvFolderMatch::kSame);
    GvFolderIdentity last = Of(b);
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(rmdir(b.c_str()), 0);
      ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
      const GvFolderIdentity again = Of(b);
      EXPECT_EQ(GvCompareFolderIdentity(again, last), GvFolderMatch::kDifferent)
          << "round " << i << ": inode " << again.inode << " generation " << again.generation;
      last = again;
    }
  }
};

// The test's folders lie on the host's own file system (ext4 here): the
// generation and the birth time are both kept.
TEST_F(HostIdentityTest, AFolderOnTheHostKeepsItsIdentityThroughARenameAndNoRemakeHasIt) {
  gvtest::TempDir dir("ident");
  RemakesAreTold(dir.str());
  const GvFolderIdentity top = Of(dir.str());
  EXPECT_NE(top.known, 0u) << "the host's file system keeps neither a generation nor a birth time";
}

// tmpfs keeps birth times but answers no generation.
TEST_F(HostIdentityTest, OnTmpfsTheBirthTimeTellsFoldersApart) {
  gvtest::TempDir dir("identtmp");
  if (mount("gvident", dir.str().c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs: " << strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir.str()};
  RemakesAreTold(dir.str());
  const GvFolderIdentity top = Of(dir.str());
  EXPECT_EQ(top.known, kGvIdentityBirth);
}

}  // namespace
