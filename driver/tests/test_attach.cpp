// Driver start, attachment to file systems and volumes, detachment, the
// FastIo table and the crash-analysis record.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "nt/BugCheck.h"
#include "nt/FsRtl.h"
#include "nt/Object.h"
#include "nt/Resource.h"
#include "nt/TopLevelIrp.h"

#include "Control.h"
#include "FastIo.h"
#include "FilterFixture.h"

namespace gvfilter_test {
namespace {

using AttachTest = FilterTest;

// Leaves the driver unstarted: the empty SetUp takes the place of the fixture's own, so a test
// body can first lay quota records or arm a pool failure and then call Boot or DriverEntry itself.
// Until it does, the volumes and the control device are not there to use.
class ColdStartTest : public FilterTest {
 protected:
  void SetUp() override {}
};

// RtlInitUnicodeString stores the pointer and the length without copying the text, so s must
// outlive the result. The callers here pass string literals.
UNICODE_STRING U(const char16_t* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return u;
}

// Collects the extensions in list order, the control device's first, while holding the global
// mutex. The mutex is released before the return, so after a detach the pointers may be compared
// but no longer followed.
std::vector<FILTER_DEVICE_EXTENSION*> Chain() {
  std::vector<FILTER_DEVICE_EXTENSION*> out;
  acquire_global_mutex();
  for (FILTER_DEVICE_EXTENSION* e = control_extension(); e; e = e->next) out.push_back(e);
  release_global_mutex();
  return out;
}

// Counts by the driver object's own device list, so it also sees the filter devices above file
// systems, which Chain leaves out. It takes no lock and expects that no other thread is creating
// or deleting devices.
size_t DeviceCount(DRIVER_OBJECT* driver) {
  size_t n = 0;
  for (DEVICE_OBJECT* d = driver->DeviceObject; d; d = d->NextDevice) ++n;
  return n;
}

// Polls every 10 ms for about 5 seconds (500 rounds). The last call after the loop catches a
// condition that came true during the final sleep.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(AttachTest, StartMakesTheControlDeviceAndAttachesAboveBothFileSystemsAndTheirVolumes) {
  UNICODE_STRING control = U(u"\\Device\\ZuZiDerurado");
  UNICODE_STRING link = U(u"\\DosDevices\\ZuZiDerurado");
  EXPECT_EQ(GvIoLookupDevice(&control), main_device);
  EXPECT_EQ(GvIoLookupDevice(&link), main_device);
  EXPECT_EQ(main_device->DeviceType, FILE_DEVICE_FILE_SYSTEM);
  // One entry point serves every major function code, so no request type can slip past the
  // filter's dispatch.
  for (auto entry : driver_->MajorFunction) EXPECT_EQ(entry, dispatch_io);

  for (const char16_t* fs : {u"\\Ntfs", u"\\Fat"}) {
    UNICODE_STRING name = U(fs);
    DEVICE_OBJECT* above = GvIoLookupDevice(&name)->AttachedDevice;
    ASSERT_NE(above, nullptr);
    EXPECT_EQ(above->DriverObject, driver_);
    EXPECT_TRUE(extension_of(above)->flags & EXT_FILE_SYSTEM);
  }
  std::vector<FILTER_DEVICE_EXTENSION*> chain = Chain();
  ASSERT_EQ(chain.size(), 3u) << "control device, C and D; file-system filters are not in the chain";
  EXPECT_EQ(chain[1], extension_of(FilterOf(ntfs_)));
  EXPECT_EQ(chain[2], extension_of(FilterOf(fat_)));
  EXPECT_EQ(GvUtf16ToUtf8(GvView(chain[1]->name)), "\\Device\\Harddisk0\\Partition1");
  EXPECT_EQ(volume_type(chain[1]), VOLUME_TYPE_NTFS);
  EXPECT_EQ(volume_type(chain[2]), VOLUME_TYPE_FAT);
  // Starts at 1 because element 0 is the control device's extension, which is no volume.
  for (size_t i = 1; i < chain.size(); ++i) {
    EXPECT_TRUE(chain[i]->flags & EXT_ACTIVE);
    EXPECT_TRUE(chain[i]->flags & EXT_QUOTAS_LOADED);
    // A device made after DriverEntry has returned must clear this flag itself; while it is set
    // the I/O manager refuses to open the device or attach to it.
    EXPECT_FALSE(chain[i]->device->Flags & DO_DEVICE_INITIALIZING);
  }
  EXPECT_TRUE(system_partition_initialized);
}

TEST_F(AttachTest, OnlyFileSystemsNamedExactlyFatOrNtfsGetAFilterDevice) {
  UnregisterFileSystems();  // frees the names "\\Fat" and "\\Ntfs"
  DRIVER_OBJECT* other = GvIoCreateDriverObject(u"\\Driver\\OtherFs");
  ASSERT_NE(other, nullptr);
  struct Case {
    const char16_t* name;
    ULONG type;
    bool attached;
  };
  // Besides the two exact names, the rows try another letter case, an unrelated name, one letter
  // too many and one too few, so a comparison that ignores case or looks only at a prefix would
  // fail here.
  const Case cases[] = {
      {u"\\Fat", FILE_DEVICE_DISK_FILE_SYSTEM, true},   {u"\\Ntfs", FILE_DEVICE_DISK_FILE_SYSTEM, true},
      {u"\\fat", FILE_DEVICE_DISK_FILE_SYSTEM, false},  {u"\\NTFS", FILE_DEVICE_DISK_FILE_SYSTEM, false},
      {u"\\Ext4", FILE_DEVICE_DISK_FILE_SYSTEM, false}, {u"\\Ntfs2", FILE_DEVICE_DISK_FILE_SYSTEM, false},
      {u"\\Fa", FILE_DEVICE_DISK_FILE_SYSTEM, false},   {u"\\Cdfs", FILE_DEVICE_FILE_SYSTEM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(GvUtf16ToUtf8(c.name));
    UNICODE_STRING name = U(c.name);
    DEVICE_OBJECT* device = nullptr;
    ASSERT_EQ(IoCreateDevice(other, 0, &name, c.type, 0, FALSE, &device), STATUS_SUCCESS);
    // Compared as a difference, since the control device and the volume filters are already in the
    // count.
    size_t before = DeviceCount(driver_);
    // Registering notifies the filter before the call returns, which is why the attached device
    // can be read on the next line without waiting.
    IoRegisterFileSystem(device);
    DEVICE_OBJECT* above = device->AttachedDevice;
    EXPECT_EQ(above != nullptr, c.attached);
    EXPECT_EQ(DeviceCount(driver_), before + (c.attached ? 1 : 0));
    // name[1] is the letter after the backslash: F in "\\Fat" means FAT. Only the two attached
    // rows get here, so anything else is NTFS.
    if (above) EXPECT_EQ(volume_type(extension_of(above)), c.name[1] == u'F' ? VOLUME_TYPE_FAT : VOLUME_TYPE_NTFS);
    // The filter device has to come off before the device below it is deleted; this order also
    // frees the name for a later row.
    IoUnregisterFileSystem(device);
    EXPECT_EQ(device->AttachedDevice, nullptr) << "unregistering removes the filter device";
    EXPECT_EQ(DeviceCount(driver_), before);
    IoDeleteDevice(device);
  }
  GvIoDeleteDriverObject(other);
}

TEST_F(AttachTest, ARemovableVolumeIsNotAttached) {
  DEVICE_OBJECT* partition = nullptr;
  // The last argument makes the volume removable; the other arguments are those of an ordinary
  // mount.
  DEVICE_OBJECT* volume = MountVolume(u"\\Device\\Harddisk2\\Partition1", "E", false, 0, &partition, true);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->AttachedDevice, nullptr);
  EXPECT_EQ(Chain().size(), 3u);
}

TEST_F(AttachTest, ARemountMakesTheOlderExtensionOfThePartitionInactive) {
  FILTER_DEVICE_EXTENSION* old_ext = extension_of(FilterOf(ntfs_));
  AddQuota(ntfs_, u"\\q", 4096);
  // Attaching a second time to the same volume and partition, with no dismount between, plays the
  // part of a remount.
  ASSERT_EQ(attach_device(driver_, ntfs_, ntfs_partition_, VOLUME_TYPE_NTFS), STATUS_SUCCESS);
  // IoGetAttachedDevice returns the top of the device stack, which is now the second filter
  // device.
  DEVICE_OBJECT* newer = IoGetAttachedDevice(ntfs_);
  FILTER_DEVICE_EXTENSION* new_ext = extension_of(newer);
  ASSERT_NE(new_ext, old_ext);
  std::vector<FILTER_DEVICE_EXTENSION*> chain = Chain();
  // The older extension stays in the list and only loses EXT_ACTIVE, so the length goes from 3 to
  // 4 and the new one stands last.
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain.back(), new_ext);
  EXPECT_FALSE(old_ext->flags & EXT_ACTIVE);
  EXPECT_TRUE(new_ext->flags & EXT_ACTIVE);
  // Removes the extra device here, so that the fixture finds one filter device per volume again.
  detach_and_delete(newer);
  EXPECT_EQ(Chain().size(), 3u);
}

// A quota request on a handle reaches the filter only on a volume it attached
// and whose filter device is the active one; the device below a volume it
// left alone, and the older device of a remounted partition, answer that they
// know no such request.
TEST_F(AttachTest, QuotaCodesAreServedOnlyOnTheActiveDeviceOfAnAttachedVolume) {
  AddQuota(ntfs_, u"\\q", 4096);
  std::filesystem::create_directory(Backing(ntfs_) / "q");
  // Sends a get with one record as both input and output. A target sends the packet straight to
  // that device, so a filter device lower in the stack can be asked too.
  auto get = [&](FILE_OBJECT* file, DEVICE_OBJECT* target) {
    QUOTA_BUFFER record{};
    return Send(
        file, IRP_MJ_DEVICE_CONTROL,
        [&](IO_STACK_LOCATION* s) {
          s->Parameters.DeviceIoControl.IoControlCode = IOCTL_QUOTA_GET;
          s->Parameters.DeviceIoControl.InputBufferLength = sizeof record;
          s->Parameters.DeviceIoControl.OutputBufferLength = sizeof record;
        },
        &record, sizeof record, &record, sizeof record, nullptr, target);
  };
  Opened q = Create(ntfs_, u"\\q", FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_DIRECTORY_FILE);
  ASSERT_EQ(q.status, STATUS_SUCCESS);
  DEVICE_OBJECT* old_filter = FilterOf(ntfs_);
  // Only whether the code was recognised matters here, not how the get itself ended, hence the
  // comparison with the one status for an unknown request.
  EXPECT_NE(get(q.file, old_filter), STATUS_INVALID_DEVICE_REQUEST);

  DEVICE_OBJECT* partition = nullptr;
  DEVICE_OBJECT* removable = MountVolume(u"\\Device\\Harddisk2\\Partition1", "E", false, 0, &partition, true);
  ASSERT_NE(removable, nullptr);
  Opened e = Create(removable, u"\\", FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_DIRECTORY_FILE);
  ASSERT_EQ(e.status, STATUS_SUCCESS);
  EXPECT_EQ(get(e.file, nullptr), STATUS_INVALID_DEVICE_REQUEST);

  ASSERT_EQ(attach_device(driver_, ntfs_, ntfs_partition_, VOLUME_TYPE_NTFS), STATUS_SUCCESS);
  DEVICE_OBJECT* newer = IoGetAttachedDevice(ntfs_);
  // The handle is the one opened before the second attach: the answer depends on the device asked
  // and its active flag, not on when the file was opened.
  EXPECT_EQ(get(q.file, old_filter), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_NE(get(q.file, newer), STATUS_INVALID_DEVICE_REQUEST);
  detach_and_delete(newer);
}

TEST_F(AttachTest, DismountDetachesTheFilterDeviceAndFreesItsObjectsAndFiles) {
  AddQuota(ntfs_, u"\\q", 1 << 20);
  FILE_OBJECT* f = OpenFile(ntfs_, u"\\f", FILE_CREATE);
  ASSERT_EQ(Write(f, 0, 100), STATUS_SUCCESS);
  Close(f);
  size_t devices = DeviceCount(driver_);
  // Kept as an address to compare with only; after the dismount the extension it points to must
  // not be read.
  FILTER_DEVICE_EXTENSION* gone = extension_of(FilterOf(ntfs_));
  LONG pool = GvPoolOutstanding();
  ASSERT_EQ(GvHostFsDismount(ntfs_partition_), STATUS_SUCCESS);
  EXPECT_EQ(DeviceCount(driver_), devices - 1);
  for (FILTER_DEVICE_EXTENSION* e : Chain()) EXPECT_NE(e, gone);
  EXPECT_LT(GvPoolOutstanding(), pool) << "the object's node and name went back";

  // A file system that unregisters loses its filter device; the chain stays.
  ASSERT_EQ(GvHostFsDismount(fat_partition_), STATUS_SUCCESS);
  // Taken after both volumes are gone. Unregistering the file systems then deletes devices that
  // were never in the chain, so its length must not move.
  size_t chain = Chain().size();
  UnregisterFileSystems();
  EXPECT_EQ(DeviceCount(driver_), 1u) << "only the control device is left";
  EXPECT_EQ(Chain().size(), chain);
}

TEST_F(AttachTest, DetachWaitsForRequestsTheFilterIsStillWorkingOn) {
  FILE_OBJECT* f = OpenFile(ntfs_, u"\\busy", FILE_CREATE);
  // Static because the hook's lambda captures nothing and can reach only objects of static
  // duration.
  static std::mutex lock;
  static std::condition_variable changed;
  static bool entered = false;
  static bool release = false;
  // Set again at each run, since statics keep their values when the test is repeated in one
  // process.
  entered = release = false;
  // Holds the write's completion inside the filter until release is set; completions of other
  // requests pass straight through.
  post_routine_hook = [](POST_ARG* arg) {
    if (arg->post != write_post) return;
    std::unique_lock<std::mutex> hold(lock);
    entered = true;
    changed.notify_all();
    changed.wait(hold, [] { return release; });
  };
  std::thread writer([&] { EXPECT_EQ(Write(f, 0, 5000), STATUS_SUCCESS); });
  {
    // The detach may start only once the write is inside its completion, otherwise there would be
    // nothing for it to wait for and the test would prove nothing.
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [] { return entered; }));
  }
  DEVICE_OBJECT* filter = FilterOf(ntfs_);
  std::atomic<bool> detached{false};
  std::thread detacher([&] {
    driver_->FastIoDispatch->FastIoDetachDevice(filter, ntfs_);
    detached = true;
  });
  // Gives a detach that does not wait the time to finish and be noticed. A slow machine can hide
  // such an error but cannot make a correct detach fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(detached.load()) << "the volume's QFCBs were freed under a running completion";
  {
    // release changes under the lock the hook waits with, so the wake-up cannot fall between its
    // test and its wait.
    std::lock_guard<std::mutex> hold(lock);
    release = true;
  }
  changed.notify_all();
  writer.join();
  detacher.join();
  // Cleared only after both threads have ended, so neither can still be calling it.
  post_routine_hook = nullptr;
  EXPECT_EQ(ntfs_->AttachedDevice, nullptr);
  // The control device and the FAT volume remain.
  EXPECT_EQ(Chain().size(), 2u);
}

TEST_F(ColdStartTest, AVolumeMountedBeforeTheQuotaFileIsReachableGetsItsQuotasWhenReinitialisationRuns) {
  WriteQuotaRecord(0, u"\\Device\\Harddisk0\\Partition1", u"\\q", 4096);
  Boot(false);
  FILTER_DEVICE_EXTENSION* ext = extension_of(FilterOf(ntfs_));
  // The volume is attached and active although its quotas are not loaded: the two flags are
  // independent, and the empty object list confirms the second.
  EXPECT_TRUE(extension_flags(ext) & EXT_ACTIVE);
  EXPECT_FALSE(extension_flags(ext) & EXT_QUOTAS_LOADED);
  EXPECT_TRUE(IsListEmpty(&ext->quota_objects));
  EXPECT_EQ(GvIoRunDriverReinitialization(driver_, 5, 20), 0u);
  // Read straight after the call with no waiting, so the load must be complete when
  // reinitialisation returns.
  EXPECT_TRUE(ext->flags & EXT_QUOTAS_LOADED);
  EXPECT_FALSE(IsListEmpty(&ext->quota_objects));
}

// A load that fails at attach time (here the quota file's folder is missing)
// is retried until it succeeds; the volume is enforced from then on.
TEST_F(ColdStartTest, AQuotaLoadThatFailsAtAttachIsRetriedUntilItSucceeds) {
  Boot(false);
  std::filesystem::path drivers = root_.path() / "SystemRoot/system32/drivers";
  std::filesystem::remove_all(drivers);
  // With this set, the mount below tries to load its quotas at once instead of leaving them to
  // reinitialisation, and fails on the missing folder.
  system_partition_initialized = true;
  std::filesystem::create_directories(root_.path() / "disks/E/q");
  DEVICE_OBJECT* volume = MountVolume(u"\\Device\\Harddisk2\\Partition1", "E", false, 0);
  ASSERT_NE(FilterOf(volume), nullptr);
  FILTER_DEVICE_EXTENSION* ext = extension_of(FilterOf(volume));
  EXPECT_TRUE(extension_flags(ext) & EXT_ACTIVE);
  EXPECT_FALSE(extension_flags(ext) & EXT_QUOTAS_LOADED);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few failed retries
  // The folder comes back whole, with its quota file in it.
  std::filesystem::path staging = root_.path() / "SystemRoot/system32/staging";
  WriteQuotaRecord(0, u"\\Device\\Harddisk2\\Partition1", u"\\q", 4096, staging);
  // The rename brings the folder and its file into view in one step. Had the folder been filled in
  // place, a retry could find it without the file and take that for a volume with no quotas.
  std::filesystem::rename(staging, drivers);
  // The flag is set by another thread, hence the atomic read.
  ASSERT_TRUE(WaitFor([&] { return (__atomic_load_n(&ext->flags, __ATOMIC_SEQ_CST) & EXT_QUOTAS_LOADED) != 0; }));
  wait_for_quota_checks();
  FILE_OBJECT* f = OpenFile(volume, u"\\q\\f", FILE_CREATE);
  // 8192 bytes against a limit of 4096 are refused, which shows the late load is enforced and not
  // merely flagged.
  EXPECT_EQ(Write(f, 0, 8192), STATUS_QUOTA_EXCEEDED);
  Close(f);
}

TEST_F(ColdStartTest, AStartThatRunsOutOfMemoryLeavesNothingBehind) {
  driver_ = GvIoCreateDriverObject(u"\\Driver\\GvFilter");
  // Armed just before DriverEntry, so that its very first allocation is the one that fails.
  GvPoolFailNth(1);  // the FastIo table
  EXPECT_EQ(DriverEntry(driver_, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  GvPoolFailReset();
  UNICODE_STRING control = U(u"\\Device\\ZuZiDerurado");
  EXPECT_EQ(GvIoLookupDevice(&control), nullptr);
  EXPECT_EQ(driver_->DeviceObject, nullptr);
  EXPECT_EQ(main_device, nullptr);
  EXPECT_EQ(driver_->FastIoDispatch, nullptr);
  // A second start on a fresh driver object works.
  GvIoDeleteDriverObject(driver_);
  driver_ = nullptr;
  Boot(true);
  EXPECT_NE(main_device, nullptr);
}

TEST_F(AttachTest, TheControlDeviceAnswersOpensAndRefusesOtherRequests) {
  auto send = [&](UCHAR major) {
    IO_STATUS_BLOCK iosb{};
    IRP* irp = IoBuildDeviceIoControlRequest(0, main_device, nullptr, 0, nullptr, 0, FALSE, &iosb);
    // The built packet is a device-control one; overwriting the major code in the next stack
    // location turns it into a bufferless request of any kind.
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    return GvIoCallDriverAndWait(main_device, irp);
  };
  EXPECT_EQ(send(IRP_MJ_CREATE), STATUS_SUCCESS);
  EXPECT_EQ(send(IRP_MJ_CLEANUP), STATUS_SUCCESS);
  EXPECT_EQ(send(IRP_MJ_CLOSE), STATUS_SUCCESS);
  EXPECT_EQ(send(IRP_MJ_READ), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(send(IRP_MJ_WRITE), STATUS_INVALID_DEVICE_REQUEST);
  // Shutdown on the control device ends the worker.
  EXPECT_EQ(send(IRP_MJ_SHUTDOWN), STATUS_SUCCESS);
  // This has to come last, because the worker does not come back after the shutdown.
  EXPECT_EQ(worker_mount(main_device), STATUS_SHUTDOWN_IN_PROGRESS);
}

BOOLEAN gSeenQuery = FALSE;
DEVICE_OBJECT* gSeenDevice = nullptr;
// Plays the lower file system's routine: it notes which device it was handed and returns 77, a
// size that can only have come from here.
BOOLEAN FakeQueryStandard(FILE_OBJECT*, BOOLEAN, FILE_STANDARD_INFORMATION* info, IO_STATUS_BLOCK* iosb,
                          DEVICE_OBJECT* device) {
  gSeenDevice = device;
  info->EndOfFile.QuadPart = 77;
  iosb->Status = STATUS_SUCCESS;
  return TRUE;
}

TEST_F(AttachTest, FastIoPassesToTheDeviceBelowOrAnswersAsItsTableSays) {
  const FAST_IO_DISPATCH* table = driver_->FastIoDispatch;
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->SizeOfFastIoDispatch, sizeof(FAST_IO_DISPATCH));
  EXPECT_EQ(table->FastIoQueryOpen, nullptr);
  EXPECT_NE(table->FastIoWrite, nullptr);
  EXPECT_NE(table->ReleaseForCcFlush, nullptr);
  EXPECT_EQ(table->FastIoDeviceControl, fast_dev_control);

  DEVICE_OBJECT* filter = FilterOf(ntfs_);
  FAST_IO_DISPATCH* saved = ntfs_->DriverObject->FastIoDispatch;
  FAST_IO_DISPATCH none{};
  // The stated size ends before FastIoQueryBasicInfo, so later entries count as absent.
  // FastIoWrite lies within the size but is null, so both ways of lacking a routine are tried.
  none.SizeOfFastIoDispatch = offsetof(FAST_IO_DISPATCH, FastIoQueryBasicInfo);  // too short
  ntfs_->DriverObject->FastIoDispatch = &none;
  IO_STATUS_BLOCK iosb{};
  FILE_STANDARD_INFORMATION info{};
  EXPECT_FALSE(table->FastIoQueryStandardInfo(nullptr, TRUE, &info, &iosb, filter));
  EXPECT_EQ(iosb.Status, STATUS_NOT_IMPLEMENTED);
  EXPECT_FALSE(table->FastIoWrite(nullptr, nullptr, 0, TRUE, 0, nullptr, &iosb, filter));
  EXPECT_EQ(table->AcquireForCcFlush(nullptr, filter), STATUS_NOT_IMPLEMENTED);
  // With no routine below, this one answers TRUE where the others decline.
  EXPECT_TRUE(table->MdlReadComplete(nullptr, nullptr, filter));
  EXPECT_EQ(table->MdlReadComplete, fast_mdl_read_complete);

  FAST_IO_DISPATCH below{};
  below.SizeOfFastIoDispatch = sizeof below;
  below.FastIoQueryStandardInfo = FakeQueryStandard;
  ntfs_->DriverObject->FastIoDispatch = &below;
  EXPECT_TRUE(table->FastIoQueryStandardInfo(nullptr, TRUE, &info, &iosb, filter));
  // The call named the filter device, yet the lower routine saw the volume: the filter puts the
  // next device down in place of its own.
  EXPECT_EQ(gSeenDevice, ntfs_);
  EXPECT_EQ(info.EndOfFile.QuadPart, 77);
  // The table belongs to the file system's driver object, so it must be back before the fixture
  // closes and dismounts through it.
  ntfs_->DriverObject->FastIoDispatch = saved;

  // The control device has nothing below.
  EXPECT_FALSE(table->FastIoRead(nullptr, nullptr, 0, TRUE, 0, nullptr, &iosb, main_device));
}

TEST_F(AttachTest, SectionCreationTakesTheFilesMainResourceWhenTheFileSystemHasNoRoutine) {
  FILE_OBJECT* f = OpenFile(ntfs_, u"\\sec", FILE_CREATE);
  // A file system's FsContext begins with this common header, which is how the filter can find the
  // main resource without knowing the rest of the structure.
  auto* header = static_cast<FSRTL_COMMON_FCB_HEADER*>(f->FsContext);
  ASSERT_NE(header->Resource, nullptr);
  const FAST_IO_DISPATCH* table = driver_->FastIoDispatch;
  table->AcquireFileForNtCreateSection(f);
  // The check is about the calling thread, so acquire and release must both run on this one.
  EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(header->Resource));
  EXPECT_EQ(IoGetTopLevelIrp(), FSRTL_FSP_TOP_LEVEL_IRP);
  table->ReleaseFileForNtCreateSection(f);
  EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(header->Resource));
  EXPECT_EQ(IoGetTopLevelIrp(), nullptr);
  Close(f);
}

TEST_F(AttachTest, TheCrashRecordHoldsTheProcessorIrqlAndBothRings) {
  FILE_OBJECT* f = OpenFile(ntfs_, u"\\r", FILE_CREATE);
  Close(f);
  bool any = false;
  for (int i = 0; i < 10; ++i) any = any || recent_irps()[i] != nullptr;
  EXPECT_TRUE(any);
  uint8_t buffer[16];
  // A fill value that shows which bytes the callback leaves alone.
  std::memset(buffer, 0xEE, sizeof buffer);
  bug_check_callback(buffer, sizeof buffer);
  uint32_t irps = 0;
  uint32_t threads = 0;
  std::memcpy(&irps, buffer + 8, 4);
  std::memcpy(&threads, buffer + 12, 4);
  // The record keeps the low 32 bits of each ring's address, at offsets 8 and 12; an address of
  // 0x7F1234567890 would be stored as 0x34567890.
  EXPECT_EQ(irps, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(recent_irps())));
  EXPECT_EQ(threads, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(recent_threads())));
  EXPECT_EQ(buffer[4], PASSIVE_LEVEL);
  EXPECT_EQ(buffer[5], 0xEE) << "bytes 5-7 are not written";
  GvRunBugCheckCallbacks();  // the registered record runs without harm
}

}  // namespace
}  // namespace gvfilter_test
