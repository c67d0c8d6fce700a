// The I/O manager: request routing through device stacks, completion order,
// waiting senders, the namespace, reinitialisation rounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nt/Io.h"

namespace {

// The result borrows the literal: Buffer points at the caller's text, so that text must outlive
// the string. Length counts bytes and leaves out the terminator, so the 19 characters of
// \Device\IoTestLower give 38.
UNICODE_STRING Name(const char16_t* text) {
  UNICODE_STRING s{};
  size_t n = std::char_traits<char16_t>::length(text);
  s.Buffer = const_cast<char16_t*>(text);
  s.Length = static_cast<USHORT>(n * 2);
  s.MaximumLength = s.Length;
  return s;
}

// What the drivers of one test saw, in order.
std::vector<std::string> gTrace;

// METHOD_BUFFERED gives input and output one system buffer, which is why a driver that reverses
// its input in place has thereby written its reply.
constexpr ULONG kEcho = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kPend = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Lower driver: echoes the input reversed, 8 bytes of reply; kPend completes
// later on another thread.
NTSTATUS LowerDeviceControl(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  EXPECT_EQ(stack->DeviceObject, device);
  gTrace.push_back("lower dispatch");
  auto* buffer = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  // With "abcd" the swaps are a-d, then b-c, giving "dcba". An odd length leaves the middle byte
  // alone, and a length of 0 never enters the loop, so in - 1 cannot wrap.
  for (ULONG i = 0; i < in / 2; ++i) std::swap(buffer[i], buffer[in - 1 - i]);
  irp->IoStatus.Status = STATUS_SUCCESS;
  // The reply length is fixed at 8 whatever the input length, so a four-byte input comes back
  // followed by four zero bytes.
  irp->IoStatus.Information = 8;
  if (stack->Parameters.DeviceIoControl.IoControlCode == kPend) {
    // The mark must precede the thread's start: once the thread runs, the request may complete and
    // be gone at any moment, so nothing after that point may touch irp.
    IoMarkIrpPending(irp);
    std::thread([irp] { IoCompleteRequest(irp, IO_NO_INCREMENT); }).detach();
    return STATUS_PENDING;
  }
  // Completion gives the request away, so the status returned below is a constant and not read
  // back from irp.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

DEVICE_OBJECT* gFilterDevice;
DEVICE_OBJECT* gLowerDevice;
// Chooses whether the filter passes its own stack location down or sets up a new one with a
// completion routine.
bool gSkip;
// Makes FilterCompletion keep the request; a test sets it before sending.
bool gHold;
IRP* gHeld;

// Runs on whichever thread completes the request: the sender's own for kEcho, the detached one for
// kPend.
NTSTATUS FilterCompletion(DEVICE_OBJECT* device, IRP* irp, void* context) {
  EXPECT_EQ(device, gFilterDevice);
  EXPECT_EQ(context, &gTrace);
  gTrace.push_back("filter completion");
  // A completion routine that lets completion go on has to pass the pending mark up itself,
  // because FilterDeviceControl has already returned the lower driver's STATUS_PENDING.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  if (gHold) {
    __atomic_store_n(&gHeld, irp, __ATOMIC_SEQ_CST);  // the test thread polls it
    // Stops completion here, leaving the request with the filter until someone calls
    // IoCompleteRequest on it again.
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  return STATUS_SUCCESS;
}

NTSTATUS FilterDeviceControl(DEVICE_OBJECT* device, IRP* irp) {
  gTrace.push_back("filter dispatch");
  auto* lower = static_cast<DEVICE_OBJECT**>(device->DeviceExtension)[0];
  if (gSkip) {
    // The lower driver reuses the filter's stack location, so there is no place for a completion
    // routine and the trace lacks "filter completion".
    IoSkipCurrentIrpStackLocation(irp);
  } else {
    // The copy comes first because it clears the next location's control flags, which setting the
    // completion routine then fills in. The three TRUE values ask for the call on success, error
    // and cancel.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, FilterCompletion, &gTrace, TRUE, TRUE, TRUE);
  }
  return IoCallDriver(lower, irp);
}

// Builds a fresh stack of two devices for each test, the filter on top of the lower one, and
// resets the globals through which drivers and tests talk.
class IoStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gTrace.clear();
    gSkip = gHold = false;
    gHeld = nullptr;
    lower_driver_ = GvIoCreateDriverObject(u"\\Driver\\Lower");
    filter_driver_ = GvIoCreateDriverObject(u"\\Driver\\Filter");
    lower_driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = LowerDeviceControl;
    filter_driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FilterDeviceControl;
    UNICODE_STRING name = Name(u"\\Device\\IoTestLower");
    ASSERT_EQ(IoCreateDevice(lower_driver_, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &gLowerDevice),
              STATUS_SUCCESS);
    // The extension has room for one pointer, the device below. The filter has no name and is
    // reached through its pointer or the stack.
    ASSERT_EQ(IoCreateDevice(filter_driver_, sizeof(void*), nullptr, FILE_DEVICE_DISK, 0, FALSE,
                             &gFilterDevice),
              STATUS_SUCCESS);
    DEVICE_OBJECT* below = IoAttachDeviceToDeviceStack(gFilterDevice, gLowerDevice);
    ASSERT_EQ(below, gLowerDevice);
    static_cast<DEVICE_OBJECT**>(gFilterDevice->DeviceExtension)[0] = below;
  }
  void TearDown() override {
    // Detaching takes the lower device, not the filter, and comes before either is deleted. The
    // driver objects go last, after their devices.
    IoDetachDevice(gLowerDevice);
    IoDeleteDevice(gFilterDevice);
    IoDeleteDevice(gLowerDevice);
    GvIoDeleteDriverObject(filter_driver_);
    GvIoDeleteDriverObject(lower_driver_);
  }
  DRIVER_OBJECT* lower_driver_ = nullptr;
  DRIVER_OBJECT* filter_driver_ = nullptr;
};

TEST_F(IoStackTest, RequestGoesDownAndCompletesBottomUp) {
  // One location for the lower device plus one for the filter.
  EXPECT_EQ(gFilterDevice->StackSize, 2);
  EXPECT_EQ(IoGetAttachedDevice(gLowerDevice), gFilterDevice);
  struct Case {
    const char* name;
    bool skip;
    ULONG code;
    ULONG out_len;
    std::vector<std::string> trace;
    // The smaller of the 8-byte reply and out_len.
    ULONG_PTR copied;
  } cases[] = {
      {"completion", false, kEcho, 16, {"filter dispatch", "lower dispatch", "filter completion"}, 8},
      {"skipped", true, kEcho, 16, {"filter dispatch", "lower dispatch"}, 8},
      {"pending on another thread", false, kPend, 16,
       {"filter dispatch", "lower dispatch", "filter completion"}, 8},
      {"output shorter than reply", false, kEcho, 3,
       {"filter dispatch", "lower dispatch", "filter completion"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gTrace.clear();
    gSkip = c.skip;
    char in[4] = {'a', 'b', 'c', 'd'};
    char out[16] = {};
    IO_STATUS_BLOCK iosb{};
    // Sent to the top of the stack. Even for kPend the call returns the final status, not
    // STATUS_PENDING, so the trace can be read straight afterwards.
    NTSTATUS status = GvIoDeviceControl(gFilterDevice, nullptr, c.code, in, sizeof in, out, c.out_len, &iosb);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, c.copied);
    // The explicit length 8 keeps the zero bytes in the expected string; with room for 3 bytes it
    // is cut to "dcb".
    EXPECT_EQ(std::string(out, c.copied), std::string("dcba\0\0\0\0", 8).substr(0, c.copied));
    EXPECT_EQ(gTrace, c.trace);
  }
}

TEST_F(IoStackTest, MoreProcessingRequiredKeepsTheRequest) {
  gHold = true;
  IO_STATUS_BLOCK iosb{};
  char out[8] = {};
  // The sender needs its own thread, since its call does not return while the filter holds the
  // request.
  std::thread sender([&] {
    EXPECT_EQ(GvIoDeviceControl(gFilterDevice, nullptr, kEcho, "xy", 2, out, sizeof out, &iosb),
              STATUS_SUCCESS);
  });
  while (!__atomic_load_n(&gHeld, __ATOMIC_SEQ_CST)) std::this_thread::yield();
  // The filter holds the request: the sender still waits. Complete it again.
  IRP* irp = gHeld;
  gHold = false;
  // Replaces the lower driver's 8, showing that the sender sees what the holder left at the final
  // completion.
  irp->IoStatus.Information = 2;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // iosb and out are written for the sender's call, so they are read only after the join.
  sender.join();
  EXPECT_EQ(iosb.Information, 2u);
  EXPECT_EQ(std::string(out, 2), "yx");
}

// The driver sets no MajorFunction entry, so the refusal comes from the default one, and both the
// return value and the status block carry it.
TEST(IoTest, UnknownMajorFunctionFailsWithInvalidDeviceRequest) {
  DRIVER_OBJECT* driver = GvIoCreateDriverObject(u"\\Driver\\Empty");
  DEVICE_OBJECT* device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &device), STATUS_SUCCESS);
  IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(GvIoDeviceControl(device, nullptr, kEcho, nullptr, 0, nullptr, 0, &iosb),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
  IoDeleteDevice(device);
  GvIoDeleteDriverObject(driver);
}

TEST(IoTest, NamespaceFindsDevicesAndLinksWithoutRegardToCase) {
  DRIVER_OBJECT* driver = GvIoCreateDriverObject(u"\\Driver\\Ns");
  UNICODE_STRING name = Name(u"\\Device\\NsTestDevice");
  UNICODE_STRING link = Name(u"\\DosDevices\\NsTestLink");
  DEVICE_OBJECT* device = nullptr;
  DEVICE_OBJECT* second = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 16, &name, FILE_DEVICE_FILE_SYSTEM, 0, FALSE, &device), STATUS_SUCCESS);
  EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_FILE_SYSTEM, 0, FALSE, &second),
            STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(second, nullptr);
  ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
  EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_OBJECT_NAME_COLLISION);

  struct Case {
    const char16_t* lookup;
    bool found;
  } cases[] = {
      {u"\\Device\\NsTestDevice", true},  {u"\\DEVICE\\nstestdevice", true},
      {u"\\??\\NsTestLink", true},        {u"\\DosDevices\\NSTESTLINK", true},
      {u"\\Device\\NsTestDevic", false},  {u"\\??\\Other", false},
  };
  for (const Case& c : cases) {
    UNICODE_STRING n = Name(c.lookup);
    EXPECT_EQ(GvIoLookupDevice(&n), c.found ? device : nullptr);
  }
  EXPECT_EQ(driver->DeviceObject, device);
  auto* ext = static_cast<unsigned char*>(device->DeviceExtension);
  // A new device's extension starts zeroed.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ext[i], 0);

  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
  UNICODE_STRING via_link = Name(u"\\??\\NsTestLink");
  EXPECT_EQ(GvIoLookupDevice(&via_link), nullptr);
  IoDeleteDevice(device);
  EXPECT_EQ(GvIoLookupDevice(&name), nullptr);
  // Deleting its only device also empties the driver's device list.
  EXPECT_EQ(driver->DeviceObject, nullptr);
  GvIoDeleteDriverObject(driver);
}

TEST(IoTest, FileObjectsCarryTheirNameAndRelatedObject) {
  FILE_OBJECT* dir = GvIoCreateFileObject(nullptr, u"\\dir\\", nullptr);
  FILE_OBJECT* file = GvIoCreateFileObject(nullptr, u"file", dir);
  FILE_OBJECT* empty = GvIoCreateFileObject(nullptr, nullptr, nullptr);
  ASSERT_TRUE(dir && file && empty);
  EXPECT_EQ(file->Type, IO_TYPE_FILE);
  EXPECT_EQ(file->RelatedFileObject, dir);
  // Four characters of two bytes each.
  EXPECT_EQ(file->FileName.Length, 8);
  EXPECT_EQ(std::u16string(file->FileName.Buffer, 4), u"file");
  EXPECT_EQ(empty->FileName.Length, 0);
  EXPECT_EQ(empty->FileName.Buffer, nullptr);
  // Freed before dir, to which its RelatedFileObject points.
  GvIoFreeFileObject(file);
  GvIoFreeFileObject(dir);
  GvIoFreeFileObject(empty);
}

std::vector<ULONG> gReinitCounts;
// Registers itself again at counts 1 and 2 but not at 3, so it runs three times in all.
void AskTwiceMore(DRIVER_OBJECT* driver, void* context, ULONG count) {
  gReinitCounts.push_back(count);
  if (count < 3) IoRegisterDriverReinitialization(driver, AskTwiceMore, context);
}
void AskForEver(DRIVER_OBJECT* driver, void* context, ULONG count) {
  gReinitCounts.push_back(count);
  IoRegisterDriverReinitialization(driver, AskForEver, context);
}

TEST(IoTest, ReinitialisationRunsAgainInLaterRoundsOnly) {
  DRIVER_OBJECT* driver = GvIoCreateDriverObject(u"\\Driver\\Reinit");
  gReinitCounts.clear();
  IoRegisterDriverReinitialization(driver, AskTwiceMore, nullptr);
  EXPECT_EQ(GvIoRunDriverReinitialization(driver, 1, 10), 0u);
  EXPECT_EQ(gReinitCounts, (std::vector<ULONG>{1, 2, 3}));

  gReinitCounts.clear();
  IoRegisterDriverReinitialization(driver, AskForEver, nullptr);
  // A registration made during a round waits for the next, so the limit of 4 ends the run with one
  // registration left over.
  EXPECT_EQ(GvIoRunDriverReinitialization(driver, 1, 4), 1u);  // still asking
  EXPECT_EQ(gReinitCounts, (std::vector<ULONG>{1, 2, 3, 4}));
  GvIoDeleteDriverObject(driver);
}

}  // namespace
