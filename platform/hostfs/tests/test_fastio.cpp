// The FastIo table and the FCB resource of the host file system.
#include "HostFsFixture.h"
#include "nt/Resource.h"

namespace hostfs_test {
namespace {

TEST_F(HostFsTest, FastIoAnswersQueriesAndSendsTransfersToRequests) {
  for (DEVICE_OBJECT* volume : {ntfs_, fat_}) {
    WriteHostFile(Backing(volume) / "f", 5000);
    Opened o = Create(volume, u"\\f", FILE_READ_DATA | FILE_WRITE_DATA, FILE_OPEN);
    ASSERT_EQ(o.status, STATUS_SUCCESS);
    FAST_IO_DISPATCH* table = volume->DriverObject->FastIoDispatch;
    ASSERT_TRUE(GvFastIoHas(table, offsetof(FAST_IO_DISPATCH, FastIoQueryNetworkOpenInfo)));
    FILE_STANDARD_INFORMATION standard{};
    IO_STATUS_BLOCK iosb{};
    ASSERT_TRUE(table->FastIoQueryStandardInfo(o.file, TRUE, &standard, &iosb, volume));
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(standard.EndOfFile.QuadPart, 5000);
    EXPECT_EQ(standard.AllocationSize.QuadPart, volume == fat_ ? 32768 : 8192);
    FILE_NETWORK_OPEN_INFORMATION open_info{};
    ASSERT_TRUE(table->FastIoQueryNetworkOpenInfo(o.file, TRUE, &open_info, &iosb, volume));
    EXPECT_EQ(open_info.EndOfFile.QuadPart, 5000);
    FILE_BASIC_INFORMATION basic{};
    ASSERT_TRUE(table->FastIoQueryBasicInfo(o.file, TRUE, &basic, &iosb, volume));
    EXPECT_EQ(basic.FileAttributes, FILE_ATTRIBUTE_NORMAL);
    // Data never moves by FastIo: the caller sends a request the filters see.
    char byte = 'x';
    LARGE_INTEGER offset{};
    EXPECT_FALSE(table->FastIoWrite(o.file, &offset, 1, TRUE, 0, &byte, &iosb, volume));
    EXPECT_FALSE(table->FastIoRead(o.file, &offset, 1, TRUE, 0, &byte, &iosb, volume));
    EXPECT_FALSE(table->FastIoCheckIfPossible(o.file, &offset, 1, TRUE, 0, FALSE, &iosb, volume));
    // A device that is no volume of this file system is not answered.
    EXPECT_FALSE(table->FastIoQueryStandardInfo(o.file, TRUE, &standard, &iosb, nullptr));
    Close(o.file);
  }
}

TEST_F(HostFsTest, TheFcbResourceIsHeldExclusiveWhileTheFileChanges) {
  Opened o = Create(ntfs_, u"\\r", FILE_READ_DATA | FILE_WRITE_DATA, FILE_CREATE);
  ASSERT_EQ(o.status, STATUS_SUCCESS);
  ERESOURCE* resource = Header(o.file)->Resource;
  ASSERT_NE(resource, nullptr);
  // While another thread holds it shared, a write waits for it.
  ASSERT_TRUE(ExAcquireResourceSharedLite(resource, TRUE));
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_EQ(Write(o.file, 0, "data"), STATUS_SUCCESS);
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written);
  ExReleaseResourceLite(resource);
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(ExAcquireResourceExclusiveLite(resource, FALSE));  // free again after the write
  ExReleaseResourceLite(resource);
  Close(o.file);
}

}  // namespace
}  // namespace hostfs_test
