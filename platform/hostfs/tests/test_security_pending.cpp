/*
 * Checks owner queries and changes on both volumes, requests finished on another thread, and the
 * notices and mounts of the file systems. The owner tests send security requests through helpers
 * and compare the answers with the host file's uid and extended attribute. The completion test
 * attaches a filter device above the NTFS volume; its routines count into a local struct reached
 * through a global pointer. The registration tests collect notices the same way, in a local
 * vector, so the pointer is set before the notice routine is registered and cleared before the
 * vector goes.
 */
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "HostFsFixture.h"
#include "nt/WorkQueue.h"

namespace hostfs_test {
namespace {

// ---- Owners ----------------------------------------------------------------------

class OwnerTest : public HostFsTest {
 protected:
  // Returns the status unchecked, so a caller can expect any outcome. The descriptor is refilled
  // with 256 zero bytes on each call, so nothing of an earlier answer remains in it.
  NTSTATUS QueryOwner(FILE_OBJECT* file, SECURITY_INFORMATION what, std::vector<char>* descriptor) {
    descriptor->assign(256, 0);
    return Send(
        file->DeviceObject, file, IRP_MJ_QUERY_SECURITY, 0,
        [&](IO_STACK_LOCATION* s) {
          s->Parameters.QuerySecurity.SecurityInformation = what;
          s->Parameters.QuerySecurity.Length = 256;
        },
        nullptr, 0, descriptor->data(), 256);
  }

  std::string OwnerText(FILE_OBJECT* file) {
    std::vector<char> descriptor;
    EXPECT_EQ(QueryOwner(file, OWNER_SECURITY_INFORMATION, &descriptor), STATUS_SUCCESS);
    const SID* owner = GvSecurityDescriptorOwner(descriptor.data(), descriptor.size());
    // A descriptor without an owner gives an empty text, so the caller's comparison fails instead
    // of a null SID being read.
    return owner ? GvSidToText(owner) : "";
  }

  // Sends the owner in either form a descriptor can take: one block with offsets (self-relative),
  // or a struct of pointers (absolute). A nonzero bad_count spoils the SID and has effect in the
  // self-relative form only.
  NTSTATUS SetOwner(FILE_OBJECT* file, const SID& owner, bool self_relative, UCHAR bad_count = 0) {
    std::vector<char> block(256, 0);
    SECURITY_DESCRIPTOR absolute{};
    void* descriptor = block.data();
    if (self_relative) {
      GvBuildSelfRelativeDescriptor(&owner, nullptr, false, block.data(), block.size());
      // The owner SID is taken to follow the header directly; its second byte is the sub-authority
      // count. A SID holds at most 15 sub-authorities, so a count of 40 is malformed.
      if (bad_count) block[sizeof(SECURITY_DESCRIPTOR_RELATIVE) + 1] = static_cast<char>(bad_count);
    } else {
      absolute.Revision = SECURITY_DESCRIPTOR_REVISION;
      // The absolute form points at the caller's SID instead of copying it, so that SID must live
      // until the request is done.
      absolute.Owner = const_cast<SID*>(&owner);
      descriptor = &absolute;
    }
    return Send(file->DeviceObject, file, IRP_MJ_SET_SECURITY, 0, [&](IO_STACK_LOCATION* s) {
      s->Parameters.SetSecurity.SecurityInformation = OWNER_SECURITY_INFORMATION;
      s->Parameters.SetSecurity.SecurityDescriptor = descriptor;
    });
  }

  // Owner changes need root (chown, trusted.* attributes) and a host file
  // system that keeps trusted.* attributes.
  bool CanSetOwners(std::string* why) {
    if (geteuid() != 0) {
      *why = "owner changes need root (chown and trusted.* attributes)";
      return false;
    }
    // Being root does not show that the file system keeps trusted.* attributes, so one is set on a
    // scratch file to find out.
    std::filesystem::path probe = Backing(ntfs_) / ".probe";
    WriteHostFile(probe, 0);
    int rc = setxattr(probe.c_str(), kGvOwnerAttribute, "x", 1, 0);
    // Removed before the result is looked at, so the probe is gone from the volume's folder on
    // either outcome.
    std::filesystem::remove(probe);
    if (rc != 0) {
      *why = "the host file system keeps no trusted.* attributes here";
      return false;
    }
    return true;
  }
};

TEST_F(OwnerTest, UserSidIsTheHostUidAndOtherSidsAreKeptInTheAttribute) {
  std::string why;
  if (!CanSetOwners(&why)) GTEST_SKIP() << why;
  Opened f = Create(ntfs_, u"\\owned", kReadWrite, FILE_CREATE);
  ASSERT_EQ(f.status, STATUS_SUCCESS);
  // The cast binds the temporary SID to a const reference so its address can be taken; it lives
  // until the end of the full expression.
  EXPECT_EQ(OwnerText(f.file), GvSidToText(&(const SID&)GvUserSid(geteuid())));

  struct Case {
    SID owner;
    bool self_relative;
    uid_t host_uid;      // the host file's uid afterwards
    bool attribute_set;  // whether trusted.gravonel.owner holds it
  } cases[] = {
      {GvUserSid(1234), true, 1234, false},
      {GvGroupSid(55), true, 1234, true},           // a group: kept aside, uid unchanged
      {GvMakeSid(5, {21, 1, 2, 3, 500}), false, 1234, true},  // an alias of another authority
      {GvUserSid(4321), false, 4321, false},         // a user again: the attribute goes
  };
  // The cases run in order on one file and build on each other: uid 1234 from the first must
  // survive the group and the foreign SID, and the last must clear the attribute the third left.
  for (const Case& c : cases) {
    ASSERT_EQ(SetOwner(f.file, c.owner, c.self_relative), STATUS_SUCCESS) << GvSidToText(&c.owner);
    EXPECT_EQ(OwnerText(f.file), GvSidToText(&c.owner));
    struct stat st;
    ASSERT_EQ(stat((Backing(ntfs_) / "owned").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.host_uid) << GvSidToText(&c.owner);
    char value[80];
    ssize_t got = getxattr((Backing(ntfs_) / "owned").c_str(), kGvOwnerAttribute, value, sizeof value);
    // getxattr returns -1 for a missing attribute, so "got > 0" is false both then and for an
    // empty value.
    EXPECT_EQ(got > 0, c.attribute_set) << GvSidToText(&c.owner);
  }
  // A malformed owner changes nothing.
  EXPECT_EQ(SetOwner(f.file, GvUserSid(7), true, 40), STATUS_INVALID_SID);
  // Still 4321, the owner the last case set, not the 7 of the refused request.
  EXPECT_EQ(OwnerText(f.file), GvSidToText(&(const SID&)GvUserSid(4321)));
}

TEST_F(OwnerTest, QueryAnswersGroupAndRefusesShortBuffers) {
  Opened f = Create(ntfs_, u"\\q", kReadWrite, FILE_CREATE);
  std::vector<char> descriptor;
  ASSERT_EQ(QueryOwner(f.file, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, &descriptor), STATUS_SUCCESS);
  const SID* group = GvSecurityDescriptorGroup(descriptor.data(), descriptor.size());
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(GvSidToText(group), GvSidToText(&(const SID&)GvGroupSid(getegid())));
  ULONG_PTR needed = 0;
  // Eight bytes cannot hold even the 20-byte header of a self-relative descriptor.
  std::vector<char> small(8, 0);
  EXPECT_EQ(Send(
                ntfs_, f.file, IRP_MJ_QUERY_SECURITY, 0,
                [](IO_STACK_LOCATION* s) {
                  s->Parameters.QuerySecurity.SecurityInformation = OWNER_SECURITY_INFORMATION;
                  s->Parameters.QuerySecurity.Length = 8;
                },
                nullptr, 0, small.data(), 8, &needed),
            STATUS_BUFFER_TOO_SMALL);
  // Parts other than owner and group are not kept here.
  EXPECT_EQ(Send(ntfs_, f.file, IRP_MJ_SET_SECURITY, 0,
                 [&](IO_STACK_LOCATION* s) {
                   s->Parameters.SetSecurity.SecurityInformation = DACL_SECURITY_INFORMATION;
                   // The descriptor is one the volume itself answered, so the refusal comes from
                   // the part asked for, not from a malformed block.
                   s->Parameters.SetSecurity.SecurityDescriptor = descriptor.data();
                 }),
            STATUS_NOT_SUPPORTED);
}

TEST_F(OwnerTest, FatAnswersAWorldDescriptorAndRefusesOwnerChanges) {
  Opened f = Create(fat_, u"\\f", kReadWrite, FILE_CREATE);
  ASSERT_EQ(f.status, STATUS_SUCCESS);
  std::vector<char> descriptor;
  ASSERT_EQ(QueryOwner(f.file, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                       &descriptor),
            STATUS_SUCCESS);
  EXPECT_EQ(GvSidToText(GvSecurityDescriptorOwner(descriptor.data(), descriptor.size())), "S-1-1-0");
  EXPECT_EQ(GvSidToText(GvSecurityDescriptorGroup(descriptor.data(), descriptor.size())), "S-1-1-0");
  SECURITY_DESCRIPTOR_RELATIVE header;
  std::memcpy(&header, descriptor.data(), sizeof header);
  EXPECT_TRUE(header.Control & SE_DACL_PRESENT);
  EXPECT_EQ(header.Dacl, 0u);  // no DACL: everyone has every access
  struct stat before;
  ASSERT_EQ(stat((Backing(fat_) / "f").c_str(), &before), 0);
  EXPECT_EQ(SetOwner(f.file, GvUserSid(1234), true), STATUS_INVALID_DEVICE_REQUEST);
  struct stat after;
  ASSERT_EQ(stat((Backing(fat_) / "f").c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
}

// ---- Completion on another thread ----------------------------------------------

// A pass-through device above the volume that records what IoCallDriver
// returned and on which thread its completion routine ran.
struct Recorder {
  // Atomic because the completion routine may run on another thread while the test thread counts
  // pending returns.
  std::atomic<int> pending_returns{0};
  std::atomic<int> completions{0};
  std::atomic<int> completions_elsewhere{0};
  std::thread::id sender;
  DEVICE_OBJECT* below = nullptr;
  bool detached = false;
};
Recorder* gRecorder = nullptr;

NTSTATUS RecordCompletion(DEVICE_OBJECT*, IRP* irp, void*) {
  // A driver whose completion routine lets the request go on must pass the pending mark up to its
  // own stack location, or the sender would not learn that the request was pending.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  gRecorder->completions++;
  if (std::this_thread::get_id() != gRecorder->sender) gRecorder->completions_elsewhere++;
  return STATUS_SUCCESS;
}

NTSTATUS PassThrough(DEVICE_OBJECT*, IRP* irp) {
  // The copy comes first because it clears the next location's control flags, which setting the
  // completion routine then fills in.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, RecordCompletion, nullptr, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(gRecorder->below, irp);
  // Only the status is used here: after IoCallDriver the request may already be completed and
  // freed on another thread.
  if (status == STATUS_PENDING) gRecorder->pending_returns++;
  return status;
}

void DetachRecorder(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
  // The source is the device above and the target the one it sits on. IoDetachDevice takes the
  // lower one, and the detach must come before the upper device is deleted.
  IoDetachDevice(target);
  IoDeleteDevice(source);
  gRecorder->detached = true;
}

TEST_F(HostFsTest, PendingSwitchCompletesRequestsOnAnotherThread) {
  Recorder recorder;
  recorder.sender = std::this_thread::get_id();
  gRecorder = &recorder;
  DRIVER_OBJECT* driver = GvIoCreateDriverObject(u"\\Driver\\Recorder");
  ASSERT_NE(driver, nullptr);
  // Every request kind is passed down, so the filter completes none itself and the counts cover
  // all that cross it.
  for (auto& entry : driver->MajorFunction) entry = PassThrough;
  FAST_IO_DISPATCH fast{};
  fast.SizeOfFastIoDispatch = sizeof fast;
  fast.FastIoDetachDevice = DetachRecorder;
  driver->FastIoDispatch = &fast;
  DEVICE_OBJECT* filter = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &filter), STATUS_SUCCESS);
  recorder.below = IoAttachDeviceToDeviceStack(filter, ntfs_);
  // The attach returns the device that was on top until now; getting the volume itself shows that
  // nothing else sat between.
  ASSERT_EQ(recorder.below, ntfs_);

  GvHostFsSetPendingCompletion(true);
  Opened f = Create(ntfs_, u"\\async", kReadWrite, FILE_CREATE);
  ASSERT_EQ(f.status, STATUS_SUCCESS);
  EXPECT_EQ(f.information, FILE_CREATED);
  ULONG_PTR written = 0;
  ASSERT_EQ(Write(f.file, 0, std::string(6000, 'p'), &written), STATUS_SUCCESS);
  EXPECT_EQ(written, 6000u);
  // 6000 bytes rounded up to a multiple of 4096 is 8192.
  EXPECT_EQ(Standard(f.file).AllocationSize.QuadPart, 8192);
  std::string back;
  ASSERT_EQ(Read(f.file, 5990, 100, &back), STATUS_SUCCESS);
  // The file ends at 6000, so a read of 100 bytes from 5990 gives 10.
  EXPECT_EQ(back, std::string(10, 'p'));
  EXPECT_EQ(Create(ntfs_, u"\\ASYNC", kReadWrite, FILE_CREATE).status, STATUS_OBJECT_NAME_COLLISION);
  Close(f.file);
  GvHostFsSetPendingCompletion(false);
  GvStopWorkQueues();

  EXPECT_GE(recorder.pending_returns.load(), 7);
  // Equal counts mean that each request seen to complete had also returned pending, the refused
  // create included.
  EXPECT_EQ(recorder.pending_returns.load(), recorder.completions.load());
  EXPECT_EQ(recorder.completions_elsewhere.load(), recorder.completions.load());

  // Synchronous again: completed before IoCallDriver returns, on this thread.
  int before = recorder.completions_elsewhere.load();
  Opened g = Create(ntfs_, u"\\sync", kReadWrite, FILE_CREATE);
  ASSERT_EQ(g.status, STATUS_SUCCESS);
  Close(g.file);
  // The total of completions grows here, so the count of those on other threads is the one that
  // must stand still.
  EXPECT_EQ(recorder.completions_elsewhere.load(), before);

  // Dismounting tells the device above to detach.
  EXPECT_EQ(GvHostFsDismount(ntfs_partition_), STATUS_SUCCESS);
  EXPECT_TRUE(recorder.detached);
  GvIoDeleteDriverObject(driver);
  gRecorder = nullptr;
}

// ---- Registration ------------------------------------------------------------------

std::vector<std::pair<std::u16string, bool>>* gSeen = nullptr;

void Notice(DEVICE_OBJECT* device, BOOLEAN active) {
  std::vector<char> buffer(136);
  auto* info = reinterpret_cast<OBJECT_NAME_INFORMATION*>(buffer.data());
  ULONG needed = 0;
  std::u16string name;
  // Length is in bytes: "\Ntfs" has Length 10 and gives 5 characters. If the query fails, the
  // notice is still recorded, with an empty name.
  if (NT_SUCCESS(ObQueryNameString(device, info, 136, &needed)))
    name.assign(info->Name.Buffer, info->Name.Length / 2);
  EXPECT_EQ(device->DeviceType, FILE_DEVICE_DISK_FILE_SYSTEM);
  gSeen->emplace_back(name, active != 0);
}

TEST(HostFsRegistration, FileSystemsAreAnnouncedByNameToNotificationRoutines) {
  gvtest::TempDir root("hostfs");
  GvSetMachineRoot(root.path());
  std::vector<std::pair<std::u16string, bool>> seen;
  gSeen = &seen;
  DRIVER_OBJECT* filter = GvIoCreateDriverObject(u"\\Driver\\Watcher");
  ASSERT_EQ(IoRegisterFsRegistrationChange(filter, Notice), STATUS_SUCCESS);
  ASSERT_EQ(GvHostFsRegister(), STATUS_SUCCESS);
  // The second call succeeds but must send no notices, or the expected list would hold more than
  // two arrivals.
  EXPECT_EQ(GvHostFsRegister(), STATUS_SUCCESS);  // once only
  GvHostFsUnregister();
  IoUnregisterFsRegistrationChange(filter, Notice);
  GvIoDeleteDriverObject(filter);
  gSeen = nullptr;
  std::vector<std::pair<std::u16string, bool>> expected = {
      {u"\\Ntfs", true}, {u"\\Fat", true}, {u"\\Ntfs", false}, {u"\\Fat", false}};
  EXPECT_EQ(seen, expected);
}

TEST_F(HostFsTest, MountRequestsPassTheFileSystemStackAndLateWatchersHearOfEarlierFileSystems) {
  std::vector<std::pair<std::u16string, bool>> seen;
  gSeen = &seen;
  DRIVER_OBJECT* watcher = GvIoCreateDriverObject(u"\\Driver\\Late");
  ASSERT_EQ(IoRegisterFsRegistrationChange(watcher, Notice), STATUS_SUCCESS);
  // Unregistered at once: the fixture's file systems were registered earlier, so both notices must
  // have come during the registration call itself.
  IoUnregisterFsRegistrationChange(watcher, Notice);
  GvIoDeleteDriverObject(watcher);
  gSeen = nullptr;
  EXPECT_EQ(seen, (std::vector<std::pair<std::u16string, bool>>{{u"\\Ntfs", true}, {u"\\Fat", true}}));
  // A mounted volume's device is unnamed and carries the partition's VPB.
  ULONG needed = 0;
  std::vector<char> buffer(64);
  ASSERT_EQ(ObQueryNameString(ntfs_, reinterpret_cast<OBJECT_NAME_INFORMATION*>(buffer.data()), 64, &needed),
            STATUS_SUCCESS);
  EXPECT_EQ(reinterpret_cast<OBJECT_NAME_INFORMATION*>(buffer.data())->Name.Length, 0);
  EXPECT_EQ(ntfs_->Vpb, ntfs_partition_->Vpb);
  EXPECT_EQ(ntfs_->Vpb->RealDevice, ntfs_partition_);
  EXPECT_TRUE(ntfs_->Vpb->Flags & VPB_MOUNTED);
  // A partition of the other kind is refused by a file system.
  DEVICE_OBJECT* control = GvIoLookupDevice(&(const UNICODE_STRING&)UNICODE_STRING{8, 8, const_cast<char16_t*>(u"\\Fat")});
  ASSERT_NE(control, nullptr);
  // Kept in a named string because the configuration holds a bare pointer to its characters.
  std::string backing = Backing(ntfs_).string();
  GV_HOST_VOLUME config{u"\\Device\\Harddisk7\\Partition1", backing.c_str(), FALSE, 0, FALSE};
  DEVICE_OBJECT* partition = nullptr;
  ASSERT_EQ(GvHostFsCreatePartition(&config, &partition), STATUS_SUCCESS);
  EXPECT_EQ(GvIoMountVolume(partition, control), STATUS_INVALID_PARAMETER);
  // The refused mount must leave no volume device on the partition's VPB.
  EXPECT_EQ(partition->Vpb->DeviceObject, nullptr);
  GvHostFsDeletePartition(partition);
}

}  // namespace
}  // namespace hostfs_test
