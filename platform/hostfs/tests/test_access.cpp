// The caller's host permissions on create, and the owner of what it makes.
#include <sys/stat.h>
#include <unistd.h>

#include "HostFsFixture.h"
#include "nt/Token.h"

namespace hostfs_test {
namespace {

// Neither id is 0, so the permission bits of host files owned by root really restrict this
// account.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

// Acts for an ordinary account for the life of the object.
struct ActAs {
  // The token carries no supplementary groups, so only the uid, the gid and the bits for everyone
  // count. The destructor reverts even when a failed ASSERT leaves the scope early.
  explicit ActAs(uid_t uid, gid_t gid) { GvImpersonate(GvTokenForAccount(uid, gid, {})); }
  ~ActAs() { GvRevertToSelf(); }
};

class HostAccessTest : public HostFsTest {
 protected:
  void SetUp() override {
    // Returns before a volume is mounted, and gtest then leaves out the test body, so no test here
    // runs with null volumes.
    if (geteuid() != 0) GTEST_SKIP() << "changing host owners needs root";
    HostFsTest::SetUp();
  }
  // Sets the mode with chmod because the mode of a newly written file depends on the umask. A file
  // of uid 0 gets group 0; for another uid the group is kGroup.
  void MakeFile(const std::string& name, mode_t mode, uid_t uid = 0) {
    std::filesystem::path path = Backing(ntfs_) / name;
    WriteHostFile(path, 10);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), uid, uid == 0 ? 0 : kGroup), 0);
  }
};

TEST_F(HostAccessTest, OpensFollowTheCallersHostPermissions) {
  MakeFile("private", 0600);
  MakeFile("readable", 0644);
  MakeFile("theirs", 0600, kUser);
  std::filesystem::create_directories(Backing(ntfs_) / "closed");
  chmod((Backing(ntfs_) / "closed").c_str(), 0755);
  struct Case {
    const char16_t* name;
    ACCESS_MASK access;
    ULONG disposition;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {u"\\private", FILE_READ_DATA, FILE_OPEN, STATUS_ACCESS_DENIED},
      {u"\\private", FILE_READ_ATTRIBUTES, FILE_OPEN, STATUS_SUCCESS},  // no data access wanted
      {u"\\readable", FILE_READ_DATA, FILE_OPEN, STATUS_SUCCESS},
      {u"\\readable", FILE_WRITE_DATA, FILE_OPEN, STATUS_ACCESS_DENIED},
      {u"\\readable", FILE_READ_DATA, FILE_OVERWRITE, STATUS_ACCESS_DENIED},
      {u"\\readable", DELETE, FILE_OPEN, STATUS_SUCCESS},  // the root folder is writable by all
      {u"\\theirs", FILE_READ_DATA | FILE_WRITE_DATA, FILE_OPEN, STATUS_SUCCESS},
      {u"\\closed\\new", FILE_WRITE_DATA, FILE_CREATE, STATUS_ACCESS_DENIED},
  };
  // Deleting an entry depends on write permission in its folder, not on the file's own mode: this
  // is what lets the DELETE case on "readable" succeed although the file itself is 0644 and
  // root's.
  chmod(Backing(ntfs_).c_str(), 0777);
  ActAs user(kUser, kGroup);
  for (const Case& c : cases) {
    SCOPED_TRACE(GvUtf16ToUtf8(c.name));
    Opened o = Create(ntfs_, c.name, c.access, c.disposition);
    EXPECT_EQ(o.status, c.expected);
    if (o.file) Close(o.file);
  }
  // Ten bytes remain, so the refused overwrite was turned down before it truncated the file. The
  // refused create likewise left no entry behind.
  EXPECT_EQ(std::filesystem::file_size(Backing(ntfs_) / "readable"), 10u);
  EXPECT_FALSE(std::filesystem::exists(Backing(ntfs_) / "closed" / "new"));
}

TEST_F(HostAccessTest, NewEntriesBelongToTheirCreator) {
  chmod(Backing(ntfs_).c_str(), 0777);
  {
    // The inner scope ends the impersonation before "kernels" is made, so that file is created
    // under the process's own identity.
    ActAs user(kUser, kGroup);
    Opened file = Create(ntfs_, u"\\made", FILE_WRITE_DATA, FILE_CREATE);
    ASSERT_EQ(file.status, STATUS_SUCCESS);
    Close(file.file);
    Opened folder = Create(ntfs_, u"\\folder", FILE_READ_ATTRIBUTES, FILE_CREATE, FILE_DIRECTORY_FILE);
    ASSERT_EQ(folder.status, STATUS_SUCCESS);
    Close(folder.file);
  }
  Opened kernel = Create(ntfs_, u"\\kernels", FILE_WRITE_DATA, FILE_CREATE);
  ASSERT_EQ(kernel.status, STATUS_SUCCESS);
  Close(kernel.file);
  struct stat st;
  ASSERT_EQ(stat((Backing(ntfs_) / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kGroup);
  ASSERT_EQ(stat((Backing(ntfs_) / "folder").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  ASSERT_EQ(stat((Backing(ntfs_) / "kernels").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);  // the kernel's own opens make the kernel's files
}

// The caller's supplementary groups count on the volume as its gid does,
// and are asked for only when an answer depends on them: not for its own
// folders, its gid's, or folders whose group and everyone have the same
// rights.
TEST_F(HostAccessTest, SupplementaryGroupsAreReadOnlyWhenTheAnswerDependsOnThem) {
  // Differs from kGroup, so membership can come only from the supplementary list.
  constexpr gid_t kTeam = 4243;
  chmod(Backing(ntfs_).c_str(), 0777);
  struct Folder {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  // A create needs write and search permission in the folder. In 0770 the group has both and
  // everyone has neither, so membership decides. In 0751 the group has 5 and everyone 1: search
  // for both, write for neither, so the answer is a refusal whoever belongs to the group.
  const Folder folders[] = {
      {"team", 0, kTeam, 0770},         // only the group may write
      {"own", kUser, 0, 0700},          // the caller's own
      {"primary", 0, kGroup, 0770},     // the caller's gid
      {"open", 0, kTeam, 0777},         // group and everyone alike
      {"closed", 0, kTeam, 0751},       // group and everyone alike: neither may write
  };
  for (const Folder& f : folders) {
    std::filesystem::path path = Backing(ntfs_) / f.name;
    std::filesystem::create_directories(path);
    ASSERT_EQ(chown(path.c_str(), f.uid, f.gid), 0);
    ASSERT_EQ(chmod(path.c_str(), f.mode), 0);
  }
  struct Case {
    const char16_t* name;
    std::vector<gid_t> groups;  // the caller's supplementary groups
    NTSTATUS expected;
    bool reads;
  };
  const Case cases[] = {
      {u"\\team\\a", {kTeam}, STATUS_SUCCESS, true},
      {u"\\team\\b", {}, STATUS_ACCESS_DENIED, true},
      {u"\\team\\c", {99, kTeam}, STATUS_SUCCESS, true},
      {u"\\own\\a", {kTeam}, STATUS_SUCCESS, false},
      {u"\\primary\\a", {}, STATUS_SUCCESS, false},
      {u"\\open\\a", {}, STATUS_SUCCESS, false},
      {u"\\closed\\a", {kTeam}, STATUS_ACCESS_DENIED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(GvUtf16ToUtf8(c.name));
    int reads = 0;
    std::vector<gid_t> groups = c.groups;
    // A new token for each case starts with its groups unread, so the count belongs to this create
    // alone. The callback refers to `reads` and `groups` of this iteration, so the impersonation
    // has to end before they go out of scope.
    GvImpersonate(GvTokenWithDeferredGroups(kUser, kGroup, [&] {
      ++reads;
      return groups;
    }));
    Opened o = Create(ntfs_, c.name, FILE_WRITE_DATA, FILE_CREATE);
    // Reverts before the checks and the close, so `reads` covers the create and nothing after it.
    GvRevertToSelf();
    EXPECT_EQ(o.status, c.expected);
    EXPECT_EQ(reads, c.reads ? 1 : 0);
    if (o.file) Close(o.file);
  }
}

TEST_F(HostAccessTest, ASetGroupIdFolderGivesWhatIsMadeInItItsGroup) {
  constexpr gid_t kFolderGroup = 4242;
  std::filesystem::path shared = Backing(ntfs_) / "shared";
  std::filesystem::create_directories(shared);
  ASSERT_EQ(chown(shared.c_str(), 0, kFolderGroup), 0);
  // Mode 02777 is the set-group-ID bit plus full rights for everyone: the ordinary account may
  // create here, and the bit decides the group.
  ASSERT_EQ(chmod(shared.c_str(), 02777), 0);
  chmod(Backing(ntfs_).c_str(), 0777);
  {
    ActAs user(kUser, kGroup);
    Opened file = Create(ntfs_, u"\\shared\\made", FILE_WRITE_DATA, FILE_CREATE);
    ASSERT_EQ(file.status, STATUS_SUCCESS);
    Close(file.file);
    Opened folder = Create(ntfs_, u"\\shared\\folder", FILE_READ_ATTRIBUTES, FILE_CREATE, FILE_DIRECTORY_FILE);
    ASSERT_EQ(folder.status, STATUS_SUCCESS);
    Close(folder.file);
    Opened outside = Create(ntfs_, u"\\plain", FILE_WRITE_DATA, FILE_CREATE);
    ASSERT_EQ(outside.status, STATUS_SUCCESS);
    Close(outside.file);
  }
  struct stat st;
  ASSERT_EQ(stat((shared / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kFolderGroup);
  ASSERT_EQ(stat((shared / "folder").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kFolderGroup);
  // A new subfolder takes over the bit as well as the group; without it, entries made one level
  // deeper would fall back to their creator's group.
  EXPECT_TRUE(st.st_mode & S_ISGID) << std::oct << st.st_mode;
  ASSERT_EQ(stat((Backing(ntfs_) / "plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, kGroup);  // elsewhere the caller's own group
}

}  // namespace
}  // namespace hostfs_test
