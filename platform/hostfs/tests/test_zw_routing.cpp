/*
 * Drives the Zw file calls against the fixture's mounted volumes and checks both the returned
 * statuses and what lands in the backing folders on the host. One helper performs the opens, by
 * full device name or relative to a folder handle. The first test carries one folder handle and
 * one file handle through listing, size, write, read, truncate and owner queries, then tries
 * refusals on a second volume. The second test makes its own partition and shows that opening its
 * root mounts it.
 */
#include "HostFsFixture.h"

namespace hostfs_test {
namespace {

// Opens or creates a file and hands back both outcomes: the status through the pointer, the handle
// as the result. The handle starts as null and the status block as zeros, so neither is
// indeterminate if the call leaves them alone.
HANDLE ZwOpen(const std::u16string& name, HANDLE root, ACCESS_MASK access, ULONG disposition, ULONG options,
              NTSTATUS* status, ULONG_PTR* information = nullptr) {
  // Lengths count bytes, not characters, and no terminator is needed: a 5-character name gives 10.
  // The string only borrows the characters of name, which outlive the call.
  UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                      const_cast<char16_t*>(name.data())};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, 0, root, nullptr);
  HANDLE handle = nullptr;
  IO_STATUS_BLOCK iosb{};
  *status = ZwCreateFile(&handle, access, &attributes, &iosb, nullptr, 0, kShareAll, disposition, options, nullptr, 0);
  if (information) *information = iosb.Information;
  return handle;
}

// The calls the filter's own requests and the usage scan make: files opened
// by the volume's device name, relative opens below a folder handle,
// listings, sizes and owners, all answered by the mounted volume.
TEST_F(HostFsTest, ZwCallsOnDeviceFilesReachTheVolume) {
  WriteHostFile(Backing(ntfs_) / "Tree" / "a.dat", 5000);
  WriteHostFile(Backing(ntfs_) / "Tree" / "b.dat", 1);
  NTSTATUS status;
  // The folder was made as "Tree" but is opened as "tree", so this also checks that case is
  // ignored, as "A.DAT" does below.
  HANDLE dir = ZwOpen(u"\\Device\\Harddisk0\\Partition1\\tree", nullptr, FILE_READ_DATA, FILE_OPEN,
                      FILE_DIRECTORY_FILE, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);

  std::vector<char> buffer(1024, 0);
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(ZwQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &iosb, buffer.data(), 1024, FileDirectoryInformation,
                                 FALSE, nullptr, TRUE),
            STATUS_SUCCESS);
  std::vector<std::u16string> names;
  // NextEntryOffset is relative to the current entry and zero on the last one, so the entry is
  // read before the test that ends the loop.
  for (size_t at = 0;;) {
    auto* e = reinterpret_cast<FILE_DIRECTORY_INFORMATION*>(buffer.data() + at);
    names.emplace_back(e->FileName, e->FileNameLength / 2);
    if (!e->NextEntryOffset) break;
    at += e->NextEntryOffset;
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"a.dat", u"b.dat"}));
  // The first listing restarted the scan and its buffer held all four entries. This one continues
  // from there, so nothing is left.
  EXPECT_EQ(ZwQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &iosb, buffer.data(), 1024, FileDirectoryInformation,
                                 FALSE, nullptr, FALSE),
            STATUS_NO_MORE_FILES);

  HANDLE file = ZwOpen(u"A.DAT", dir, FILE_READ_DATA | FILE_WRITE_DATA, FILE_OPEN, 0, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION standard{};
  ASSERT_EQ(ZwQueryInformationFile(file, &iosb, &standard, sizeof standard, FileStandardInformation), STATUS_SUCCESS);
  // 5000 bytes rounded up to 4096-byte units take two of them, 8192 bytes.
  EXPECT_EQ(standard.AllocationSize.QuadPart, 8192);
  EXPECT_EQ(iosb.Information, sizeof standard);
  LARGE_INTEGER at{};
  at.QuadPart = 5000;
  ASSERT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &iosb, "more", 4, &at, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 4u);
  char back[8] = {};
  // The write made the file 5004 bytes long, so asking for 8 bytes at offset 5000 succeeds with
  // only 4.
  ASSERT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, back, 8, &at, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(std::string(back, iosb.Information), "more");
  FILE_END_OF_FILE_INFORMATION eof{};
  eof.EndOfFile.QuadPart = 10;
  ASSERT_EQ(ZwSetInformationFile(file, &iosb, &eof, sizeof eof, FileEndOfFileInformation), STATUS_SUCCESS);
  EXPECT_EQ(std::filesystem::file_size(Backing(ntfs_) / "Tree" / "a.dat"), 10u);
  EXPECT_EQ(ZwFlushBuffersFile(file, &iosb), STATUS_SUCCESS);

  std::vector<char> descriptor(256, 0);
  ULONG needed = 0;
  // Eight bytes cannot hold the descriptor, so this call fails but reports the size, which the
  // next call passes as its length.
  EXPECT_EQ(ZwQuerySecurityObject(file, OWNER_SECURITY_INFORMATION, descriptor.data(), 8, &needed),
            STATUS_BUFFER_TOO_SMALL);
  ASSERT_GT(needed, 8u);
  ASSERT_EQ(ZwQuerySecurityObject(file, OWNER_SECURITY_INFORMATION, descriptor.data(), needed, &needed),
            STATUS_SUCCESS);
  EXPECT_NE(GvSecurityDescriptorOwner(descriptor.data(), needed), nullptr);
  ZwClose(file);
  ZwClose(dir);

  // Relative names must not climb out, and a root handle must be a folder on a device.
  HANDLE root = ZwOpen(u"\\Device\\Harddisk1\\Partition1\\", nullptr, FILE_READ_DATA, FILE_OPEN, 0, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  // FILE_OPEN_IF would create a missing file, so a failure here comes from the name and not from
  // absence.
  ZwOpen(u"..\\x", root, FILE_READ_DATA, FILE_OPEN_IF, 0, &status);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_INVALID);
  HANDLE fat_file = ZwOpen(u"new.txt", root, FILE_READ_DATA | FILE_WRITE_DATA, FILE_CREATE, 0, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(Backing(fat_) / "new.txt"));
  SID user = GvUserSid(1);
  std::vector<char> owner(64, 0);
  GvBuildSelfRelativeDescriptor(&user, nullptr, false, owner.data(), owner.size());
  EXPECT_EQ(ZwSetSecurityObject(fat_file, OWNER_SECURITY_INFORMATION, owner.data()), STATUS_INVALID_DEVICE_REQUEST);
  ZwOpen(u"x", fat_file, FILE_READ_DATA, FILE_OPEN_IF, 0, &status);
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);  // a file is no root folder
  ZwClose(fat_file);
  ZwClose(root);
}

TEST_F(HostFsTest, TheFirstOpenOfAPartitionMountsItsVolume) {
  std::filesystem::create_directories(root_.path() / "disks" / "F");
  std::string backing = (root_.path() / "disks" / "F").string();
  GV_HOST_VOLUME config{u"\\Device\\Harddisk3\\Partition1", backing.c_str(), TRUE, 0, FALSE};
  DEVICE_OBJECT* partition = nullptr;
  ASSERT_EQ(GvHostFsCreatePartition(&config, &partition), STATUS_SUCCESS);
  // Creating the partition mounts nothing: its volume block has no device until the open below.
  EXPECT_EQ(partition->Vpb->DeviceObject, nullptr);
  NTSTATUS status;
  HANDLE root = ZwOpen(u"\\Device\\Harddisk3\\Partition1\\", nullptr, FILE_READ_DATA, FILE_OPEN, 0, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  ASSERT_NE(partition->Vpb->DeviceObject, nullptr);
  EXPECT_EQ(GvHostFsClusterSize(partition->Vpb->DeviceObject), 32768u);  // mounted by the FAT file system
  ZwClose(root);
  GvHostFsDeletePartition(partition);
}

}  // namespace
}  // namespace hostfs_test
