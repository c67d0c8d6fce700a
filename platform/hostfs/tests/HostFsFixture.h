// A host file system with one NTFS and one FAT volume on folders of a
// private machine root, and helpers that build requests the way the I/O
// manager builds them and send them to the top of a volume's stack.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gvtest/TempDir.h"
#include "hostfs/HostFs.h"
#include "nt/FsRegistration.h"
#include "nt/FsRtl.h"
#include "nt/Machine.h"
#include "nt/Security.h"
#include "nt/ZwFile.h"

namespace hostfs_test {

// One open file: its file object and the create's outcome.
struct Opened {
  // Stays null unless the create succeeded, so callers test `file` before closing. A create that
  // could not even get a file object keeps the default failure status.
  FILE_OBJECT* file = nullptr;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ULONG_PTR information = 0;
};

// Keeps two lists that make teardown work: `open_` holds the file objects of successful creates
// and `partitions_` the partitions in the order they were made. A test that makes either one by
// other means has to release it itself before the test ends.
class HostFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GvSetMachineRoot(root_.path().string());
    std::filesystem::create_directories(root_.path() / "disks" / "C");
    std::filesystem::create_directories(root_.path() / "disks" / "D");
    ASSERT_EQ(GvHostFsRegister(), STATUS_SUCCESS);
    ntfs_ = MountVolume(u"\\Device\\Harddisk0\\Partition1", "C", false, 0, &ntfs_partition_);
    fat_ = MountVolume(u"\\Device\\Harddisk1\\Partition1", "D", true, 0, &fat_partition_);
  }

  void TearDown() override {
    // Files go first because a volume with open files refuses to dismount. CloseQuietly leaves
    // `open_` alone, so this loop can walk the list while closing.
    for (FILE_OBJECT* file : open_) CloseQuietly(file);
    open_.clear();
    GvHostFsSetPendingCompletion(false);
    for (DEVICE_OBJECT* partition : partitions_) {
      EXPECT_EQ(GvHostFsDismount(partition), STATUS_SUCCESS);
      GvHostFsDeletePartition(partition);
    }
    GvHostFsUnregister();
  }

  // Makes the backing folder, a partition on it and the mounted volume. A `cluster` of 0 takes the
  // file system's default. The partition is recorded before the mount, so teardown handles it even
  // if the mount fails; null comes back when no partition could be made.
  DEVICE_OBJECT* MountVolume(const char16_t* name, const char* folder, bool fat, ULONG cluster,
                             DEVICE_OBJECT** partition_out = nullptr) {
    std::string backing = (root_.path() / "disks" / folder).string();
    std::filesystem::create_directories(backing);
    GV_HOST_VOLUME config{name, backing.c_str(), fat, cluster, FALSE};
    DEVICE_OBJECT* partition = nullptr;
    EXPECT_EQ(GvHostFsCreatePartition(&config, &partition), STATUS_SUCCESS);
    if (!partition) return nullptr;
    partitions_.push_back(partition);
    DEVICE_OBJECT* volume = nullptr;
    EXPECT_EQ(GvHostFsMount(partition, &volume), STATUS_SUCCESS);
    if (partition_out) *partition_out = partition;
    return volume;
  }

  // Knows the two standing volumes only: a volume that is not `fat_` gets the path of "C". Tests
  // that mount a further volume build its path themselves.
  std::filesystem::path Backing(DEVICE_OBJECT* volume) const {
    return root_.path() / "disks" / (volume == fat_ ? "D" : "C");
  }

  // Sends one request to the top of the volume's stack and waits for it.
  // `fill` sets the parameters of the stack location; data goes through the
  // system buffer: `in` is copied into it, `out` receives what comes back.
  template <typename Fill>
  NTSTATUS Send(DEVICE_OBJECT* volume, FILE_OBJECT* file, UCHAR major, UCHAR minor, Fill fill,
                const void* in = nullptr, ULONG in_length = 0, void* out = nullptr, ULONG out_length = 0,
                ULONG_PTR* information = nullptr) {
    // Starts at the topmost attached device, so filters above the volume see the request too.
    DEVICE_OBJECT* top = IoGetAttachedDevice(volume);
    IO_STATUS_BLOCK iosb{};
    // Control code 0 means buffered transfer, so the builder sets up the system buffer and its
    // copying in both directions. The request is then turned into another kind by rewriting its
    // stack location.
    IRP* irp = IoBuildDeviceIoControlRequest(0, top, in, in_length, out, out_length, FALSE, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    // The builder has filled in device-control parameters, which share a union with the other
    // requests' parameters. Without the clearing, its lengths would show through in fields that
    // `fill` does not set.
    std::memset(&next->Parameters, 0, sizeof next->Parameters);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    next->FileObject = file;
    irp->OriginalFileObject = file;
    // Runs after the defaults, so a caller can also set fields outside the parameters, as the
    // listing tests do with Flags.
    fill(next);
    NTSTATUS status = GvIoCallDriverAndWait(top, irp);
    if (information) *information = iosb.Information;
    return status;
  }

  Opened Create(DEVICE_OBJECT* volume, const std::u16string& name, ACCESS_MASK access, ULONG disposition,
                ULONG options = 0, ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                FILE_OBJECT* related = nullptr) {
    Opened o;
    FILE_OBJECT* file = GvIoCreateFileObject(volume, name.c_str(), related);
    if (!file) return o;
    // Lives on this stack frame, which is enough because Send returns only after waiting for the
    // request.
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = access;
    o.status = Send(
        volume, file, IRP_MJ_CREATE, 0,
        [&](IO_STACK_LOCATION* s) {
          s->Parameters.Create.SecurityContext = &security;
          // The disposition takes the top byte and the options the lower 24 bits: FILE_CREATE (2)
          // with FILE_DIRECTORY_FILE (1) gives 0x02000001.
          s->Parameters.Create.Options = (disposition << 24) | options;
          s->Parameters.Create.ShareAccess = static_cast<USHORT>(share);
        },
        nullptr, 0, nullptr, 0, &o.information);
    if (NT_SUCCESS(o.status)) {
      o.file = file;
      open_.push_back(file);
    } else {
      // A refused create left nothing open, so the object is freed without a cleanup or close
      // request.
      GvIoFreeFileObject(file);
    }
    return o;
  }

  // Cleanup and close, as the last handle's close does.
  void Close(FILE_OBJECT* file) {
    // Taken off the list before it is closed, or TearDown would close a freed file object.
    auto it = std::find(open_.begin(), open_.end(), file);
    if (it != open_.end()) open_.erase(it);
    CloseQuietly(file);
  }

  NTSTATUS Cleanup(FILE_OBJECT* file) {
    return Send(file->DeviceObject, file, IRP_MJ_CLEANUP, 0, [](IO_STACK_LOCATION*) {});
  }

  NTSTATUS Write(FILE_OBJECT* file, LONGLONG offset, const std::string& data, ULONG_PTR* written = nullptr) {
    return Send(
        file->DeviceObject, file, IRP_MJ_WRITE, 0,
        [&](IO_STACK_LOCATION* s) {
          s->Parameters.Write.Length = static_cast<ULONG>(data.size());
          s->Parameters.Write.ByteOffset.QuadPart = offset;
        },
        data.data(), static_cast<ULONG>(data.size()), nullptr, 0, written);
  }

  NTSTATUS Read(FILE_OBJECT* file, LONGLONG offset, ULONG length, std::string* data) {
    data->assign(length, '\0');
    ULONG_PTR got = 0;
    NTSTATUS status = Send(
        file->DeviceObject, file, IRP_MJ_READ, 0,
        [&](IO_STACK_LOCATION* s) {
          s->Parameters.Read.Length = length;
          s->Parameters.Read.ByteOffset.QuadPart = offset;
        },
        nullptr, 0, data->data(), length, &got);
    // Cuts the string to what arrived: asking for 100 bytes at 70000 of a 70004-byte file leaves
    // 4.
    data->resize(got);
    return status;
  }

  template <typename T>
  NTSTATUS Query(FILE_OBJECT* file, FILE_INFORMATION_CLASS cls, T* out, ULONG length = sizeof(T)) {
    return Send(
        file->DeviceObject, file, IRP_MJ_QUERY_INFORMATION, 0,
        [&](IO_STACK_LOCATION* s) {
          s->Parameters.QueryFile.Length = length;
          s->Parameters.QueryFile.FileInformationClass = cls;
        },
        nullptr, 0, out, length);
  }

  NTSTATUS SetInfo(FILE_OBJECT* file, FILE_INFORMATION_CLASS cls, const void* in, ULONG length,
                   BOOLEAN replace = FALSE) {
    return Send(
        file->DeviceObject, file, IRP_MJ_SET_INFORMATION, 0,
        [&](IO_STACK_LOCATION* s) {
          s->Parameters.SetFile.Length = length;
          s->Parameters.SetFile.FileInformationClass = cls;
          s->Parameters.SetFile.ReplaceIfExists = replace;
        },
        in, length);
  }

  NTSTATUS Rename(FILE_OBJECT* file, const std::u16string& target, bool replace) {
    // Room for the fixed part, the name and a zero terminator. FileNameLength leaves the
    // terminator out: "\B" is 2 characters, so the length is 4 and the block is the name's offset
    // plus 6 bytes.
    std::vector<char> block(offsetof(FILE_RENAME_INFORMATION, FileName) + target.size() * 2 + 2, 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(block.data());
    info->ReplaceIfExists = replace;
    info->FileNameLength = static_cast<ULONG>(target.size() * 2);
    std::memcpy(info->FileName, target.data(), target.size() * 2);
    // The replace flag travels twice, in the block and in the stack location, and both must agree.
    return SetInfo(file, FileRenameInformation, block.data(), static_cast<ULONG>(block.size()), replace);
  }

  NTSTATUS SetEof(FILE_OBJECT* file, LONGLONG size) {
    FILE_END_OF_FILE_INFORMATION info{};
    info.EndOfFile.QuadPart = size;
    return SetInfo(file, FileEndOfFileInformation, &info, sizeof info);
  }

  NTSTATUS Dispose(FILE_OBJECT* file, bool del) {
    FILE_DISPOSITION_INFORMATION info{};
    info.DeleteFile = del;
    return SetInfo(file, FileDispositionInformation, &info, sizeof info);
  }

  FILE_STANDARD_INFORMATION Standard(FILE_OBJECT* file) {
    FILE_STANDARD_INFORMATION info{};
    EXPECT_EQ(Query(file, FileStandardInformation, &info), STATUS_SUCCESS);
    return info;
  }

  std::u16string NameOf(FILE_OBJECT* file) {
    std::vector<char> buffer(1024, 0);
    EXPECT_EQ(Query(file, FileNameInformation, buffer.data(), 1024), STATUS_SUCCESS);
    auto* info = reinterpret_cast<FILE_NAME_INFORMATION*>(buffer.data());
    // FileNameLength counts bytes, hence the halving. The 1024-byte buffer holds the 4-byte length
    // and up to 510 characters; a longer name fails the status check above.
    return std::u16string(info->FileName, info->FileNameLength / 2);
  }

  // Works because the context of an open file begins with the common header. Opens of the same
  // file share it, and it may be read after a cleanup as long as the file object has not been
  // closed.
  static FSRTL_COMMON_FCB_HEADER* Header(FILE_OBJECT* file) {
    return static_cast<FSRTL_COMMON_FCB_HEADER*>(file->FsContext);
  }

  static void WriteHostFile(const std::filesystem::path& path, size_t size) {
    std::filesystem::create_directories(path.parent_path());
    // Opening truncates, so an existing file ends up with exactly `size` bytes. The temporary
    // stream is closed at the end of the statement, which makes the size visible to the next line.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  }

  gvtest::TempDir root_{"hostfs"};
  DEVICE_OBJECT* ntfs_ = nullptr;
  DEVICE_OBJECT* fat_ = nullptr;
  DEVICE_OBJECT* ntfs_partition_ = nullptr;
  DEVICE_OBJECT* fat_partition_ = nullptr;

 private:
  void CloseQuietly(FILE_OBJECT* file) {
    Cleanup(file);
    Send(file->DeviceObject, file, IRP_MJ_CLOSE, 0, [](IO_STACK_LOCATION*) {});
    GvIoFreeFileObject(file);
  }

  std::vector<FILE_OBJECT*> open_;
  std::vector<DEVICE_OBJECT*> partitions_;
};

constexpr ACCESS_MASK kReadWrite = FILE_READ_DATA | FILE_WRITE_DATA;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace hostfs_test
