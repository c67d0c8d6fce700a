// The filter started as the machine starts it, in-process: DriverEntry on a
// driver object, the host file system registered as "\Ntfs" and "\Fat"
// (the filter attaches above both), an NTFS volume C and a FAT volume D
// mounted from folders of a private machine root (the filter attaches above
// each), and the reinitialisation run so quotas load at once. Requests are
// built as the I/O manager builds them and sent to the top of a volume's
// stack, so they pass the filter. Event messages and saves are recorded
// (under a lock: the concurrency tests send from many threads) unless a test
// turns recording off. Teardown closes what is open, dismounts (which
// detaches the filter's volume devices), unregisters the file systems and
// unloads the driver.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "gvtest/TempDir.h"
#include "hostfs/HostFs.h"
#include "nt/FsRegistration.h"
#include "nt/Machine.h"
#include "nt/Pool.h"
#include "nt/Sid.h"
#include "nt/ZwFile.h"

#include "Attach.h"
#include "Callouts.h"
#include "Intercept.h"
#include "MeasureShare.h"
#include "QuotaFile.h"
#include "QuotaTable.h"
#include "Worker.h"

namespace gvfilter_test {

struct Recorded {
  uint16_t type;
  FILE_QUOTA* node;
  uint32_t index;
};

inline std::mutex recorded_lock;
inline std::vector<Recorded> recorded_messages;
inline std::vector<FILE_QUOTA*> recorded_saves;

inline NTSTATUS RecordFilterMessage(uint16_t type, QFCB*, FILE_QUOTA* node, uint32_t index, uint8_t) {
  std::lock_guard<std::mutex> lock(recorded_lock);
  recorded_messages.push_back({type, node, index});
  return STATUS_SUCCESS;
}

inline NTSTATUS RecordFilterSave(FILE_QUOTA* node) {
  std::lock_guard<std::mutex> lock(recorded_lock);
  recorded_saves.push_back(node);
  return STATUS_SUCCESS;
}

inline NTSTATUS RecordFilterDelete(FILE_QUOTA* object) {
  std::lock_guard<std::mutex> lock(recorded_lock);
  recorded_messages.push_back({eGVMsgObjectDeleted, object, 0});
  return STATUS_SUCCESS;
}

inline const TABLE_CALLOUTS kFilterRecording = {RecordFilterMessage, RecordFilterSave, RecordFilterDelete};

// Sends the shutdown request to the filter's control device, as the
// machine's stop does, and waits for it. Returns its status, or
// STATUS_INSUFFICIENT_RESOURCES when the request cannot be built.
inline NTSTATUS SendShutdownRequest() {
  IO_STATUS_BLOCK iosb{};
  IRP* irp = IoBuildDeviceIoControlRequest(0, main_device, nullptr, 0, nullptr, 0, FALSE, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_SHUTDOWN;
  return GvIoCallDriverAndWait(main_device, irp);
}

class FilterTest : public ::testing::Test {
 protected:
  static constexpr ACCESS_MASK kReadWrite = FILE_READ_DATA | FILE_WRITE_DATA;
  static constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

  struct Opened {
    FILE_OBJECT* file = nullptr;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
  };

  // Every test starts with each account's whole measuring time, whatever
  // the tests before it in this process spent.
  void SetUp() override {
    measure_share().Reset();
    Boot(true);
  }

  // Starts the filter; with `load` the reinitialisation runs after the
  // mounts so the quota file is loaded for every volume.
  void Boot(bool load) {
    {
      std::lock_guard<std::mutex> lock(recorded_lock);
      recorded_messages.clear();
      recorded_saves.clear();
    }
    GvSetMachineRoot(root_.path().string());
    std::filesystem::create_directories(root_.path() / "SystemRoot/system32/drivers");
    std::filesystem::create_directories(root_.path() / "run/pipe");
    chmod((root_.path() / "run/pipe").c_str(), 0755);
    mount_retry_delay_ms = 20;
    driver_ = GvIoCreateDriverObject(u"\\Driver\\GvFilter");
    ASSERT_NE(driver_, nullptr);
    ASSERT_EQ(DriverEntry(driver_, nullptr), STATUS_SUCCESS);
    set_table_callouts(&kFilterRecording);
    ASSERT_EQ(GvHostFsRegister(), STATUS_SUCCESS);
    ntfs_ = MountVolume(u"\\Device\\Harddisk0\\Partition1", "C", false, 4096, &ntfs_partition_);
    fat_ = MountVolume(u"\\Device\\Harddisk1\\Partition1", "D", true, 4096, &fat_partition_);
    if (load) GvIoRunDriverReinitialization(driver_, 5, 20);
    wait_for_quota_checks();  // the load's check for vanished folders
    booted_ = true;
  }

  void TearDown() override {
    if (!booted_) {
      if (driver_) GvIoDeleteDriverObject(driver_);
      return;
    }
    for (FILE_OBJECT* file : std::vector<FILE_OBJECT*>(open_)) Close(file);
    GvHostFsSetPendingCompletion(false);
    post_routine_hook = nullptr;
    wait_for_quota_checks();  // a check holds files of the volumes open
    for (DEVICE_OBJECT* partition : partitions_) {
      EXPECT_EQ(GvHostFsDismount(partition), STATUS_SUCCESS);
      GvHostFsDeletePartition(partition);
    }
    GvHostFsUnregister();
    unload_driver(driver_);
    GvIoDeleteDriverObject(driver_);
    set_table_callouts(nullptr);
    GvPoolFailReset();
  }

  // Dismounts and deletes every partition and unregisters the host file
  // systems (their names are free afterwards).
  void UnregisterFileSystems() {
    wait_for_quota_checks();
    for (DEVICE_OBJECT* partition : partitions_) {
      EXPECT_EQ(GvHostFsDismount(partition), STATUS_SUCCESS);
      GvHostFsDeletePartition(partition);
    }
    partitions_.clear();
    GvHostFsUnregister();
  }

  DEVICE_OBJECT* MountVolume(const char16_t* name, const char* folder, bool fat, ULONG cluster,
                             DEVICE_OBJECT** partition_out = nullptr, bool removable = false) {
    std::string backing = (root_.path() / "disks" / folder).string();
    std::filesystem::create_directories(backing);
    GV_HOST_VOLUME config{name, backing.c_str(), fat, cluster, removable};
    DEVICE_OBJECT* partition = nullptr;
    EXPECT_EQ(GvHostFsCreatePartition(&config, &partition), STATUS_SUCCESS);
    if (!partition) return nullptr;
    partitions_.push_back(partition);
    DEVICE_OBJECT* volume = nullptr;
    EXPECT_EQ(GvHostFsMount(partition, &volume), STATUS_SUCCESS);
    if (partition_out) *partition_out = partition;
    return volume;
  }

  // The filter device directly above the volume device, or none.
  DEVICE_OBJECT* FilterOf(DEVICE_OBJECT* volume) {
    DEVICE_OBJECT* above = volume ? volume->AttachedDevice : nullptr;
    return above && above->DriverObject == driver_ ? above : nullptr;
  }

  std::filesystem::path Backing(DEVICE_OBJECT* volume) const {
    return root_.path() / "disks" / (volume == fat_ ? "D" : "C");
  }

  // Sends one request to `target` (the top of the volume's stack unless a
  // device is given) and waits for it.
  template <typename Fill>
  NTSTATUS Send(FILE_OBJECT* file, UCHAR major, Fill fill, const void* in = nullptr, ULONG in_length = 0,
                void* out = nullptr, ULONG out_length = 0, ULONG_PTR* information = nullptr,
                DEVICE_OBJECT* target = nullptr) {
    DEVICE_OBJECT* top = target ? target : IoGetAttachedDevice(file->DeviceObject);
    IO_STATUS_BLOCK iosb{};
    IRP* irp = IoBuildDeviceIoControlRequest(0, top, in, in_length, out, out_length, FALSE, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    std::memset(&next->Parameters, 0, sizeof next->Parameters);
    next->MajorFunction = major;
    next->FileObject = file;
    irp->OriginalFileObject = file;
    fill(next);
    NTSTATUS status = GvIoCallDriverAndWait(top, irp);
    if (information) *information = iosb.Information;
    return status;
  }

  Opened Create(DEVICE_OBJECT* volume, const std::u16string& name, ACCESS_MASK access, ULONG disposition,
                ULONG options = 0) {
    Opened o;
    FILE_OBJECT* file = GvIoCreateFileObject(volume, name.c_str(), nullptr);
    if (!file) return o;
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = access;
    o.status = Send(file, IRP_MJ_CREATE, [&](IO_STACK_LOCATION* s) {
      s->Parameters.Create.SecurityContext = &security;
      s->Parameters.Create.Options = (disposition << 24) | options;
      s->Parameters.Create.ShareAccess = static_cast<USHORT>(kShareAll);
    });
    if (NT_SUCCESS(o.status)) {
      o.file = file;
      std::lock_guard<std::mutex> lock(open_lock_);
      open_.push_back(file);
    } else {
      GvIoFreeFileObject(file);
    }
    return o;
  }

  FILE_OBJECT* OpenFile(DEVICE_OBJECT* volume, const std::u16string& name, ULONG disposition = FILE_OPEN_IF,
                        ACCESS_MASK access = kReadWrite | DELETE) {
    Opened o = Create(volume, name, access, disposition);
    EXPECT_EQ(o.status, STATUS_SUCCESS) << "opening " << GvUtf16ToUtf8(name);
    return o.file;
  }

  // Cleanup and close, as the last handle's close does.
  void Close(FILE_OBJECT* file) {
    {
      std::lock_guard<std::mutex> lock(open_lock_);
      auto it = std::find(open_.begin(), open_.end(), file);
      if (it == open_.end()) return;
      open_.erase(it);
    }
    Send(file, IRP_MJ_CLEANUP, [](IO_STACK_LOCATION*) {});
    Send(file, IRP_MJ_CLOSE, [](IO_STACK_LOCATION*) {});
    GvIoFreeFileObject(file);
  }

  NTSTATUS Write(FILE_OBJECT* file, LONGLONG offset, size_t length, DEVICE_OBJECT* target = nullptr,
                 ULONG_PTR* written = nullptr) {
    std::string data(length, 'w');
    return Send(
        file, IRP_MJ_WRITE,
        [&](IO_STACK_LOCATION* s) {
          s->Parameters.Write.Length = static_cast<ULONG>(length);
          s->Parameters.Write.ByteOffset.QuadPart = offset;
        },
        data.data(), static_cast<ULONG>(length), nullptr, 0, written, target);
  }

  NTSTATUS SetInfo(FILE_OBJECT* file, FILE_INFORMATION_CLASS cls, const void* in, ULONG length) {
    return Send(
        file, IRP_MJ_SET_INFORMATION,
        [&](IO_STACK_LOCATION* s) {
          s->Parameters.SetFile.Length = length;
          s->Parameters.SetFile.FileInformationClass = cls;
        },
        in, length);
  }

  NTSTATUS SetEof(FILE_OBJECT* file, LONGLONG size) {
    FILE_END_OF_FILE_INFORMATION info{};
    info.EndOfFile.QuadPart = size;
    return SetInfo(file, FileEndOfFileInformation, &info, sizeof info);
  }

  NTSTATUS SetAllocation(FILE_OBJECT* file, LONGLONG size) {
    FILE_ALLOCATION_INFORMATION info{};
    info.AllocationSize.QuadPart = size;
    return SetInfo(file, FileAllocationInformation, &info, sizeof info);
  }

  NTSTATUS Dispose(FILE_OBJECT* file, bool del) {
    FILE_DISPOSITION_INFORMATION info{};
    info.DeleteFile = del;
    return SetInfo(file, FileDispositionInformation, &info, sizeof info);
  }

  NTSTATUS Rename(FILE_OBJECT* file, const std::u16string& target, bool replace = false) {
    std::vector<char> block(offsetof(FILE_RENAME_INFORMATION, FileName) + target.size() * 2 + 2, 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(block.data());
    info->ReplaceIfExists = replace;
    info->FileNameLength = static_cast<ULONG>(target.size() * 2);
    std::memcpy(info->FileName, target.data(), target.size() * 2);
    return Send(
        file, IRP_MJ_SET_INFORMATION,
        [&](IO_STACK_LOCATION* s) {
          s->Parameters.SetFile.Length = static_cast<ULONG>(block.size());
          s->Parameters.SetFile.FileInformationClass = FileRenameInformation;
          s->Parameters.SetFile.ReplaceIfExists = replace;
        },
        block.data(), static_cast<ULONG>(block.size()));
  }

  // A quota object at path on the volume with one entry; returns the node.
  FILE_QUOTA* AddQuota(DEVICE_OBJECT* volume, const std::u16string& path, int64_t limit, int64_t overdraft = 0,
                       uint16_t flags = 0) {
    DEVICE_OBJECT* device = volume ? FilterOf(volume) : main_device;
    EXPECT_NE(device, nullptr);
    FILTER_DEVICE_EXTENSION* ext = extension_of(device);
    UNICODE_STRING p{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                     const_cast<char16_t*>(path.data())};
    acquire_global_mutex();
    FILE_QUOTA* q = find_file_quota(&p, &ext->quota_objects);
    if (!q) {
      q = create_quota_object(device, &p);
      INSQUE(&q->links, &ext->quota_objects);
    }
    QUOTA_ENTRY e{};
    e.perm_quota = limit;
    e.overdraft = overdraft;
    e.flags = flags;
    FILE_QUOTA* node = nullptr;
    uint32_t index = 0;
    EXPECT_EQ(append_quota_entry(q, e, &node, &index), STATUS_SUCCESS);
    release_global_mutex();
    return q;
  }

  // Appends an entry to the object: an owner entry when a SID is given.
  static void AddEntry(FILE_QUOTA* first, int64_t limit, uint16_t flags, const SID* owner = nullptr) {
    QUOTA_ENTRY e{};
    e.perm_quota = limit;
    e.flags = flags;
    if (owner) {
      e.flags |= QE_OWNER;
      std::memcpy(e.owner_sid, owner, RtlLengthSid(owner));
    }
    FILE_QUOTA* node = nullptr;
    uint32_t index = 0;
    acquire_global_mutex();
    EXPECT_EQ(append_quota_entry(first, e, &node, &index), STATUS_SUCCESS);
    release_global_mutex();
  }

  static int64_t Used(FILE_QUOTA* q, uint32_t index = 0) {
    acquire_global_mutex();
    int64_t used = q->entries[index].used_quota;
    release_global_mutex();
    return used;
  }

  static uint16_t Flags(FILE_QUOTA* q, uint32_t index = 0) {
    acquire_global_mutex();
    uint16_t flags = q->entries[index].flags;
    release_global_mutex();
    return flags;
  }

  // Allocation on disk below the folder of the volume, as the host file
  // system reports it (each file's size rounded up to the cluster).
  int64_t OnDisk(DEVICE_OBJECT* volume, const std::string& folder, int64_t cluster = 4096) {
    int64_t total = 0;
    std::filesystem::path base = Backing(volume) / folder;
    if (!std::filesystem::exists(base)) return 0;
    for (auto& entry : std::filesystem::recursive_directory_iterator(base)) {
      if (!entry.is_regular_file()) continue;
      int64_t size = static_cast<int64_t>(entry.file_size());
      total += (size + cluster - 1) / cluster * cluster;
    }
    return total;
  }

  int64_t HostSize(DEVICE_OBJECT* volume, const std::string& path) {
    return static_cast<int64_t>(std::filesystem::file_size(Backing(volume) / path));
  }

  size_t MessagesOfType(uint16_t type) {
    std::lock_guard<std::mutex> lock(recorded_lock);
    return static_cast<size_t>(std::count_if(recorded_messages.begin(), recorded_messages.end(),
                                             [&](const Recorded& m) { return m.type == type; }));
  }

  // Writes one quota-file record (slot `slot`) with one entry, into the
  // quota file's folder or the given one.
  void WriteQuotaRecord(int slot, const std::u16string& volume, const std::u16string& path, int64_t limit,
                        std::filesystem::path folder = {}) {
    QUOTA_FILE_RECORD record{};
    std::copy(volume.begin(), volume.end(), record.volume_name);
    std::copy(path.begin(), path.end(), record.object_path);
    record.count = 1;
    record.entries[0].perm_quota = limit;
    if (folder.empty()) folder = root_.path() / "SystemRoot/system32/drivers";
    std::filesystem::create_directories(folder);
    std::filesystem::path file = folder / "GvQuotas.dat";
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    if (!out) out.open(file, std::ios::binary | std::ios::out);
    out.seekp(static_cast<std::streamoff>(slot) * QUOTA_FILE_SLOT_BYTES);
    out.write(reinterpret_cast<const char*>(&record), sizeof record);
  }

  gvtest::TempDir root_{"filter"};
  bool booted_ = false;
  DRIVER_OBJECT* driver_ = nullptr;
  DEVICE_OBJECT* ntfs_ = nullptr;
  DEVICE_OBJECT* fat_ = nullptr;
  DEVICE_OBJECT* ntfs_partition_ = nullptr;
  DEVICE_OBJECT* fat_partition_ = nullptr;
  std::vector<DEVICE_OBJECT*> partitions_;

 private:
  std::mutex open_lock_;
  std::vector<FILE_OBJECT*> open_;
};

}  // namespace gvfilter_test
