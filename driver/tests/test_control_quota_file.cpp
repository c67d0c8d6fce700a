// Control requests end to end with the real worker and quota file: what an
// add, a modify and a delete leave in GvQuotas.dat.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "nt/Machine.h"
#include "nt/Token.h"

#include "gvtest/TempDir.h"

#include "Control.h"
#include "QuotaFile.h"
#include "TableFixture.h"
#include "Worker.h"

namespace gvfilter_test {
namespace {

class ControlQuotaFileTest : public TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    set_table_callouts(nullptr);  // the worker and the quota file themselves
    GvSetMachineRoot(root_.path());
    std::filesystem::create_directories(GvMachinePath("SystemRoot/system32/drivers"));
    ASSERT_EQ(worker_create(), STATUS_SUCCESS);
    volume_ = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\Harddisk0\\Partition1");
    GvImpersonate(GvTokenFromCredentials(4242, 4242, {}, {{SE_INCREASE_QUOTA_PRIVILEGE, SE_PRIVILEGE_ENABLED}}));
  }

  void TearDown() override {
    GvRevertToSelf();
    EXPECT_EQ(terminate_system_thread(), STATUS_SUCCESS);
    TableTest::TearDown();
  }

  // The request's own result comes back in iosb.Status. The TRUE return only says that the fast
  // path took the request, so it is checked apart from the status.
  NTSTATUS Request(ULONG code, const std::u16string& path, const QUOTA_BUFFER& r) {
    TestFileObject file(path);
    IO_STATUS_BLOCK iosb{};
    EXPECT_TRUE(fast_dev_control(&file.fo, TRUE, const_cast<QUOTA_BUFFER*>(&r), sizeof(r), nullptr, 0, code,
                                 &iosb, volume_));
    return iosb.Status;
  }

  // A file that cannot be opened yields an empty vector, which the callers' size assertions then
  // catch.
  std::vector<uint8_t> QuotaFileBytes() {
    std::ifstream in(GvMachinePath("SystemRoot/system32/drivers/GvQuotas.dat"), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  gvtest::TempDir root_{"ctlqf"};
  DEVICE_OBJECT* volume_ = nullptr;
};

TEST_F(ControlQuotaFileTest, AddModifyDeleteReachTheQuotaFile) {
  QUOTA_BUFFER r{};
  r.perm_quota = 5000;
  r.overdraft = 10;
  r.flags = QB_NO_SCAN | QB_ADVISORY;
  r.user_flags = 0x1234;
  ASSERT_EQ(Request(IOCTL_QUOTA_ADD, u"\\dir", r), STATUS_SUCCESS);
  std::vector<uint8_t> bytes = QuotaFileBytes();
  ASSERT_EQ(bytes.size(), sizeof(QUOTA_FILE_RECORD));
  QUOTA_FILE_RECORD rec;
  std::memcpy(&rec, bytes.data(), sizeof(rec));
  EXPECT_EQ(std::u16string(rec.volume_name), u"\\Device\\Harddisk0\\Partition1");
  EXPECT_EQ(std::u16string(rec.object_path), u"\\dir");
  EXPECT_EQ(rec.count, 1);
  EXPECT_EQ(int64_t{rec.entries[0].perm_quota}, 5000);
  // An exact comparison: of the two request flags only the advisory one reaches the entry, so
  // QB_NO_SCAN must leave no bit here.
  EXPECT_EQ(rec.entries[0].flags, QE_ADVISORY);
  EXPECT_EQ(rec.entries[0].user_flags, 0x1234);

  r.perm_quota = 7000;
  ASSERT_EQ(Request(IOCTL_QUOTA_MODIFY, u"\\dir", r), STATUS_SUCCESS);
  ASSERT_EQ(Request(IOCTL_QUOTA_DELETE, u"\\dir", r), STATUS_SUCCESS);
  bytes = QuotaFileBytes();
  ASSERT_EQ(bytes.size(), sizeof(QUOTA_FILE_RECORD));  // the same record rewritten
  std::memcpy(&rec, bytes.data(), sizeof(rec));
  // A delete keeps the entry with its last limit and adds QE_DISABLED, so this one read covers
  // both the modify and the delete.
  EXPECT_EQ(int64_t{rec.entries[0].perm_quota}, 7000);
  EXPECT_EQ(rec.entries[0].flags, QE_ADVISORY | QE_DISABLED);
}

}  // namespace
}  // namespace gvfilter_test
