/*
 * Carries I/O requests through stacks of devices and keeps the drivers, devices, names and file
 * objects they need. A sender builds an IRP with a stack location for each device it passes;
 * IoCallDriver steps down one location and calls that driver's dispatch routine, and
 * IoCompleteRequest steps back up, running completion routines until one keeps the IRP or the top
 * is reached and a waiting sender is signalled. Names, symbolic links, attachments and each
 * driver's device list change under one namespace mutex. Data kept per driver lives in a separate
 * table with its own mutex.
 */
#include "nt/Io.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

// Platform-private completion signal of an IRP built for a waiting sender.
struct GvIrpWaiter {
  std::mutex mutex;
  std::condition_variable done_cv;
  // Needed because a request may complete before its sender starts to wait; the sender then finds
  // the flag set and does not sleep.
  bool done = false;
};

namespace {

// ---- Object namespace -------------------------------------------------------

// Names are compared without regard to case; "\DosDevices\" is the same
// folder as "\??\".
std::u16string NamespaceKey(const char16_t* text, size_t chars) {
  std::u16string key(text, chars);
  for (auto& c : key) {
    // Each of these letters lies 32 above its capital; 0xF7 is the division sign, not a letter.
    // Other characters are compared as they stand.
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) c = static_cast<char16_t>(c - 32);
  }
  static const std::u16string kDosDevices = u"\\DOSDEVICES\\";
  if (key.compare(0, kDosDevices.size(), kDosDevices) == 0) key = u"\\??\\" + key.substr(kDosDevices.size());
  return key;
}

std::u16string NamespaceKey(const UNICODE_STRING* name) {
  return NamespaceKey(name->Buffer, name->Length / sizeof(char16_t));
}

struct Namespace {
  std::mutex mutex;  // guards the maps and every device's attachment links
  std::map<std::u16string, DEVICE_OBJECT*> devices;
  // Targets are stored as keys, so a lookup can go from link to link without folding them again.
  std::map<std::u16string, std::u16string> links;
  std::map<std::u16string, std::u16string> link_targets;  // link key -> target as created
  std::map<DEVICE_OBJECT*, std::u16string> names;  // named devices' keys
  std::map<std::u16string, std::u16string> spelled;  // key -> name as created
};

Namespace& Ns() {
  static Namespace* ns = new Namespace;  // lives for the process
  return *ns;
}

// What the platform keeps per driver object beyond the NT fields.
struct Reinit {
  PDRIVER_REINITIALIZE routine;
  void* context;
};

struct DriverPrivate {
  std::mutex mutex;
  std::vector<Reinit> reinit;
  std::map<std::pair<PDRIVER_REINITIALIZE, void*>, ULONG> calls;  // per routine
  std::u16string name;
};

std::mutex gDriversMutex;
std::map<DRIVER_OBJECT*, DriverPrivate*>& Drivers() {
  static auto* drivers = new std::map<DRIVER_OBJECT*, DriverPrivate*>;
  return *drivers;
}

DriverPrivate* PrivateOf(DRIVER_OBJECT* driver) {
  std::lock_guard<std::mutex> lock(gDriversMutex);
  // at() throws for a driver object that is not in the table, such as one already deleted.
  return Drivers().at(driver);
}

NTSTATUS InvalidRequest(DEVICE_OBJECT*, IRP* irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // Returns the constant, as the IRP may be freed once it is completed.
  return STATUS_INVALID_DEVICE_REQUEST;
}

bool ShouldInvoke(const IRP* irp, UCHAR control) {
  if (irp->Cancel) return (control & SL_INVOKE_ON_CANCEL) != 0;
  if (NT_SUCCESS(irp->IoStatus.Status)) return (control & SL_INVOKE_ON_SUCCESS) != 0;
  return (control & SL_INVOKE_ON_ERROR) != 0;
}

void SignalWaiter(IRP* irp) {
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  if (!irp->Waiter) return;
  // The notify happens under the mutex, so the sender cannot leave its wait and free the waiter
  // while notify_all still uses it.
  std::lock_guard<std::mutex> lock(irp->Waiter->mutex);
  irp->Waiter->done = true;
  irp->Waiter->done_cv.notify_all();
}

void DeleteFileObject(PVOID body) {
  auto* file = static_cast<FILE_OBJECT*>(body);
  std::free(file->FileName.Buffer);
  file->FileName.Buffer = nullptr;
}

OBJECT_TYPE gDeviceType{"Device", nullptr, nullptr, nullptr};
OBJECT_TYPE gFileType{"File", DeleteFileObject, nullptr, nullptr};

}  // namespace

POBJECT_TYPE IoDeviceObjectType = &gDeviceType;
POBJECT_TYPE IoFileObjectType = &gFileType;

// ---- Stack locations ---------------------------------------------------------

void IoCopyCurrentIrpStackLocationToNext(IRP* irp) {
  IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  // Stops short of CompletionRoutine, so a field that is to be handed down must be laid out ahead
  // of it. The routine and context belong to the driver above; copied down, they would run twice.
  std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  next->Control = 0;
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
}

// Steps up one location so that the step down in IoCallDriver lands on the same one again: from 2
// to 3 and back to 2. The next driver then sees this driver's parameters, and the completion
// routine set by the driver above stays in place. Setting a routine after this call would
// overwrite that one.
void IoSkipCurrentIrpStackLocation(IRP* irp) {
  irp->CurrentLocation++;
  irp->CurrentStackLocation++;
}

void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, void* context,
                            BOOLEAN on_success, BOOLEAN on_error, BOOLEAN on_cancel) {
  // The routine goes into the lower driver's location, so it runs when that driver completes the
  // IRP.
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = 0;
  if (on_success) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (on_error) next->Control |= SL_INVOKE_ON_ERROR;
  if (on_cancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

void IoMarkIrpPending(IRP* irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

// ---- Sending and completing -------------------------------------------------

NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp) {
  // Location 1 is the lowest: an IRP with two locations can be sent down twice, and a third send
  // completes it with an error.
  if (irp->CurrentLocation <= 1) {
    irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_PARAMETER;
  }
  irp->CurrentLocation--;
  irp->CurrentStackLocation--;
  IO_STACK_LOCATION* stack = irp->CurrentStackLocation;
  // Completion reads this back to give a routine the device of the driver that set it.
  stack->DeviceObject = device;
  PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[stack->MajorFunction];
  return dispatch(device, irp);
}

void IoCompleteRequest(IRP* irp, int8_t) {
  while (irp->CurrentLocation <= irp->StackCount) {
    IO_STACK_LOCATION* stack = irp->CurrentStackLocation;
    irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
    // The location is read and cleared before the routine runs, as the routine may free the IRP or
    // keep it. With the step up done too, a later IoCompleteRequest on a kept IRP goes on from the
    // next location and does not run this routine twice.
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    void* context = stack->Context;
    UCHAR control = stack->Control;
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
    stack->Control = 0;
    irp->CurrentLocation++;
    irp->CurrentStackLocation++;
    bool at_top = irp->CurrentLocation > irp->StackCount;
    // A routine in the top location was set by the sender, which has no location of its own, so it
    // gets a null device.
    DEVICE_OBJECT* upper = at_top ? nullptr : irp->CurrentStackLocation->DeviceObject;
    if (routine && ShouldInvoke(irp, control)) {
      if (routine(upper, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && !at_top) {
      // With no routine run here, the pending mark is carried up to the next location; a routine
      // that runs has to do this itself.
      IoMarkIrpPending(irp);
    }
  }
  // A waiting sender may free the IRP once signalled, so nothing here may touch it after this.
  SignalWaiter(irp);
}

IRP* IoAllocateIrp(int8_t stack_size, BOOLEAN) {
  if (stack_size < 1) stack_size = 1;
  size_t bytes = sizeof(IRP) + static_cast<size_t>(stack_size) * sizeof(IO_STACK_LOCATION);
  void* block = std::calloc(1, bytes);
  if (!block) return nullptr;
  IRP* irp = static_cast<IRP*>(block);
  irp->Type = IO_TYPE_IRP;
  irp->Size = static_cast<USHORT>(bytes);
  irp->StackCount = stack_size;
  // Number and pointer start one past the last location, so the first IoCallDriver steps down into
  // it. A stack size of 2 gives 3 and StackLocations + 2, which is not a location to read or
  // write.
  irp->CurrentLocation = static_cast<CCHAR>(stack_size + 1);
  irp->StackLocations = reinterpret_cast<IO_STACK_LOCATION*>(irp + 1);
  irp->CurrentStackLocation = irp->StackLocations + stack_size;
  irp->RequestorMode = KernelMode;
  return irp;
}

void IoFreeIrp(IRP* irp) {
  if (!irp) return;
  delete irp->Waiter;
  std::free(irp->AssociatedIrp.SystemBuffer);
  std::free(irp);
}

IRP* IoBuildDeviceIoControlRequest(ULONG code, DEVICE_OBJECT* device, const void* input,
                                   ULONG input_length, void* output, ULONG output_length,
                                   BOOLEAN internal, IO_STATUS_BLOCK* iosb) {
  IRP* irp = IoAllocateIrp(device->StackSize, FALSE);
  if (!irp) return nullptr;
  irp->Waiter = new (std::nothrow) GvIrpWaiter;
  // One system buffer serves both directions, so it takes the larger length: 16 bytes in and 64
  // out give 64.
  size_t buffer_length = input_length > output_length ? input_length : output_length;
  void* buffer = buffer_length ? std::calloc(1, buffer_length) : nullptr;
  if (!irp->Waiter || (buffer_length && !buffer)) {
    // The buffer is not yet attached to the IRP, so IoFreeIrp would not free it.
    std::free(buffer);
    IoFreeIrp(irp);
    return nullptr;
  }
  if (input_length) std::memcpy(buffer, input, input_length);
  irp->AssociatedIrp.SystemBuffer = buffer;
  irp->UserBuffer = output;
  irp->OutputBufferLength = output_length;
  irp->UserIosb = iosb;
  irp->RequestorMode = KernelMode;
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.InputBufferLength = input_length;
  next->Parameters.DeviceIoControl.OutputBufferLength = output_length;
  return irp;
}

// Needs an IRP with a waiter, as IoBuildDeviceIoControlRequest makes it, and frees it at the end,
// so the caller must not use it afterwards. The result of IoCallDriver is ignored because it may
// be just STATUS_PENDING; the final status is read from the IRP.
NTSTATUS GvIoCallDriverAndWait(DEVICE_OBJECT* device, IRP* irp) {
  IoCallDriver(device, irp);
  {
    // The lock's scope must end before IoFreeIrp, which deletes this mutex.
    std::unique_lock<std::mutex> lock(irp->Waiter->mutex);
    irp->Waiter->done_cv.wait(lock, [&] { return irp->Waiter->done; });
  }
  NTSTATUS status = irp->IoStatus.Status;
  ULONG_PTR copied = 0;
  // Data comes back on success and on warnings (a buffer overflow hands
  // back what fitted), never on errors.
  bool error = (static_cast<ULONG>(status) >> 30) == 3;
  // The top two bits are the severity: STATUS_BUFFER_OVERFLOW, 0x80000005, gives 2 and has its
  // data copied, while 0xC0000010 gives 3 and has none.
  if (!error && irp->UserBuffer && irp->AssociatedIrp.SystemBuffer) {
    copied = irp->IoStatus.Information;
    // A count of 100 reported for a 64-byte output copies 64, which keeps the copy inside both
    // buffers.
    if (copied > irp->OutputBufferLength) copied = irp->OutputBufferLength;
    std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, copied);
  }
  if (irp->UserIosb) {
    irp->UserIosb->Status = status;
    // Without data copied back the count is the request's own (bytes
    // written, the create outcome, the size an error says is needed).
    bool has_output = !error && irp->UserBuffer && irp->OutputBufferLength;
    // Replaces the raw count that completion stored, so the caller learns how much was really
    // copied.
    irp->UserIosb->Information = has_output ? copied : irp->IoStatus.Information;
  }
  IoFreeIrp(irp);
  return status;
}

NTSTATUS GvIoDeviceControl(DEVICE_OBJECT* device, FILE_OBJECT* file, ULONG code,
                           const void* input, ULONG input_length, void* output,
                           ULONG output_length, IO_STATUS_BLOCK* iosb) {
  if (!device && file) device = file->DeviceObject;
  if (!device) return STATUS_INVALID_PARAMETER;
  IO_STATUS_BLOCK local{};
  if (!iosb) iosb = &local;
  IRP* irp = IoBuildDeviceIoControlRequest(code, device, input, input_length, output, output_length,
                                           FALSE, iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->OriginalFileObject = file;
  IoGetNextIrpStackLocation(irp)->FileObject = file;
  return GvIoCallDriverAndWait(device, irp);
}

// ---- Drivers and devices ----------------------------------------------------

DRIVER_OBJECT* GvIoCreateDriverObject(const char16_t* name) {
  auto* p = new (std::nothrow) DriverPrivate{};
  auto* driver = static_cast<DRIVER_OBJECT*>(std::calloc(1, sizeof(DRIVER_OBJECT)));
  if (!p || !driver) {
    delete p;
    std::free(driver);
    return nullptr;
  }
  p->name = name ? name : u"";
  driver->Type = IO_TYPE_DRIVER;
  driver->Size = sizeof(DRIVER_OBJECT);
  // Points into the DriverPrivate's string, which must therefore stay unchanged as long as the
  // driver object lives.
  driver->DriverName.Buffer = p->name.data();
  driver->DriverName.Length = static_cast<USHORT>(p->name.size() * sizeof(char16_t));
  driver->DriverName.MaximumLength = driver->DriverName.Length;
  // IoCallDriver calls the table entry without a check, so each slot gets a routine that fails the
  // request until the driver sets its own.
  for (auto& entry : driver->MajorFunction) entry = InvalidRequest;
  std::lock_guard<std::mutex> lock(gDriversMutex);
  Drivers()[driver] = p;
  return driver;
}

// Devices on the driver's list are not deleted here; they have to go first, since IoDeleteDevice
// reads their DriverObject.
void GvIoDeleteDriverObject(DRIVER_OBJECT* driver) {
  if (!driver) return;
  DriverPrivate* p = nullptr;
  {
    std::lock_guard<std::mutex> lock(gDriversMutex);
    auto it = Drivers().find(driver);
    if (it != Drivers().end()) {
      p = it->second;
      Drivers().erase(it);
    }
  }
  delete p;
  std::free(driver);
}

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extension_size, const UNICODE_STRING* name,
                        ULONG device_type, ULONG characteristics, BOOLEAN,
                        DEVICE_OBJECT** device) {
  *device = nullptr;
  // Rounded up to a multiple of 16, so the extension starts at an aligned offset: a 200-byte head
  // would take 208.
  constexpr size_t kHead = (sizeof(DEVICE_OBJECT) + 15) / 16 * 16;
  // Head and extension together must fit the 16-bit Size.
  if (extension_size > 0xFFFF - kHead) return STATUS_INVALID_PARAMETER;
  PVOID body = nullptr;
  NTSTATUS status = ObCreateObject(IoDeviceObjectType, static_cast<ULONG>(kHead + extension_size), &body);
  if (!NT_SUCCESS(status)) return status;
  auto* d = static_cast<DEVICE_OBJECT*>(body);
  d->Type = IO_TYPE_DEVICE;
  d->Size = static_cast<USHORT>(kHead + extension_size);
  d->DriverObject = driver;
  d->DeviceExtension = extension_size ? static_cast<char*>(body) + kHead : nullptr;
  d->DeviceType = device_type;
  d->Characteristics = characteristics;
  d->Flags = DO_DEVICE_INITIALIZING;
  d->StackSize = 1;
  Namespace& ns = Ns();
  std::unique_lock<std::mutex> lock(ns.mutex);
  if (name && name->Length) {
    std::u16string key = NamespaceKey(name);
    if (ns.devices.count(key) || ns.links.count(key)) {
      lock.unlock();
      ObDereferenceObject(d);
      return STATUS_OBJECT_NAME_COLLISION;
    }
    ns.devices[key] = d;
    ns.names[d] = key;
    ns.spelled[key] = std::u16string(name->Buffer, name->Length / sizeof(char16_t));
  }
  d->NextDevice = driver->DeviceObject;
  driver->DeviceObject = d;
  *device = d;
  return STATUS_SUCCESS;
}

// Takes the device out of the names and its driver's list, then drops a reference. Symbolic links
// to it stay and resolve to nothing until a device of that name exists again.
void IoDeleteDevice(DEVICE_OBJECT* device) {
  if (!device) return;
  {
    Namespace& ns = Ns();
    std::lock_guard<std::mutex> lock(ns.mutex);
    auto named = ns.names.find(device);
    if (named != ns.names.end()) {
      ns.devices.erase(named->second);
      ns.spelled.erase(named->second);
      ns.names.erase(named);
    }
    DEVICE_OBJECT** link = &device->DriverObject->DeviceObject;
    while (*link && *link != device) link = &(*link)->NextDevice;
    if (*link) *link = device->NextDevice;
  }
  ObDereferenceObject(device);
}

namespace {
std::atomic<GvSymbolicLinkObserver> gLinkObserver{nullptr};
}  // namespace

void GvIoSetSymbolicLinkObserver(GvSymbolicLinkObserver observer) { gLinkObserver = observer; }

NTSTATUS IoCreateSymbolicLink(const UNICODE_STRING* link, const UNICODE_STRING* target) {
  Namespace& ns = Ns();
  {
    std::lock_guard<std::mutex> lock(ns.mutex);
    std::u16string key = NamespaceKey(link);
    if (ns.links.count(key) || ns.devices.count(key)) return STATUS_OBJECT_NAME_COLLISION;
    ns.links[key] = NamespaceKey(target);
    ns.link_targets[key] = std::u16string(GvView(*target));
  }
  // Called without the mutex, so the observer may use the namespace functions, which lock it.
  if (GvSymbolicLinkObserver observer = gLinkObserver) observer(GvView(*link), GvView(*target), true);
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(const UNICODE_STRING* link) {
  Namespace& ns = Ns();
  {
    std::lock_guard<std::mutex> lock(ns.mutex);
    std::u16string key = NamespaceKey(link);
    if (!ns.links.erase(key)) return STATUS_OBJECT_NAME_NOT_FOUND;
    ns.link_targets.erase(key);
  }
  if (GvSymbolicLinkObserver observer = gLinkObserver) observer(GvView(*link), {}, false);
  return STATUS_SUCCESS;
}

bool GvIoQuerySymbolicLink(const UNICODE_STRING* link, std::u16string* target) {
  Namespace& ns = Ns();
  std::lock_guard<std::mutex> lock(ns.mutex);
  auto found = ns.link_targets.find(NamespaceKey(link));
  if (found == ns.link_targets.end()) return false;
  *target = found->second;
  return true;
}

DEVICE_OBJECT* GvIoLookupDevice(const UNICODE_STRING* name) {
  Namespace& ns = Ns();
  std::lock_guard<std::mutex> lock(ns.mutex);
  std::u16string key = NamespaceKey(name);
  // A device behind up to 7 links is found; two links naming each other give null after 8 steps.
  for (int hops = 0; hops < 8; ++hops) {  // links to links, never a loop
    auto d = ns.devices.find(key);
    if (d != ns.devices.end()) return d->second;
    auto l = ns.links.find(key);
    if (l == ns.links.end()) return nullptr;
    key = l->second;
  }
  return nullptr;
}

// Finds the top and links there under one lock, so two attaches cannot claim the same top. Returns
// the device that source now sits on, to which its driver passes IRPs.
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
  std::lock_guard<std::mutex> lock(Ns().mutex);
  DEVICE_OBJECT* top = target;
  while (top->AttachedDevice) top = top->AttachedDevice;
  top->AttachedDevice = source;
  source->AttachedTo = top;
  // On top of a device with 1 location the new one gets 2, enough for an IRP that passes both.
  source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  source->Vpb = top->Vpb;
  return top;
}

NTSTATUS IoAttachDeviceByPointer(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
  return IoAttachDeviceToDeviceStack(source, target) ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

// Takes the lower device, as the attach returned it, and unlinks the one directly above. That one
// keeps its StackSize and Vpb.
void IoDetachDevice(DEVICE_OBJECT* target) {
  std::lock_guard<std::mutex> lock(Ns().mutex);
  DEVICE_OBJECT* above = target->AttachedDevice;
  if (!above) return;
  above->AttachedTo = nullptr;
  target->AttachedDevice = nullptr;
}

DEVICE_OBJECT* IoGetAttachedDevice(DEVICE_OBJECT* device) {
  std::lock_guard<std::mutex> lock(Ns().mutex);
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

NTSTATUS ObQueryNameString(void* object, OBJECT_NAME_INFORMATION* info, ULONG length, ULONG* returned) {
  if (!object || ObGetObjectType(object) != IoDeviceObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
  std::u16string name;
  {
    Namespace& ns = Ns();
    std::lock_guard<std::mutex> lock(ns.mutex);
    auto it = ns.names.find(static_cast<DEVICE_OBJECT*>(object));
    if (it != ns.names.end()) name = ns.spelled.count(it->second) ? ns.spelled[it->second] : it->second;
  }
  size_t bytes = name.size() * sizeof(char16_t);
  size_t need = sizeof(OBJECT_NAME_INFORMATION) + bytes + sizeof(char16_t);
  // Set before the length check, so a call without a buffer learns the size to allocate. An
  // unnamed device counts as having an empty name.
  if (returned) *returned = static_cast<ULONG>(need);
  // At 0xFFFC bytes the length with the terminator is 0xFFFE, the largest even number that fits 16
  // bits.
  if (!info || length < need || bytes > 0xFFFC) return STATUS_INFO_LENGTH_MISMATCH;
  auto* buffer = reinterpret_cast<char16_t*>(info + 1);
  std::memcpy(buffer, name.data(), bytes);
  buffer[name.size()] = 0;
  info->Name.Buffer = buffer;
  info->Name.Length = static_cast<USHORT>(bytes);
  info->Name.MaximumLength = static_cast<USHORT>(bytes + sizeof(char16_t));
  return STATUS_SUCCESS;
}

// ---- File objects -------------------------------------------------------------

FILE_OBJECT* GvIoCreateFileObject(DEVICE_OBJECT* device, const char16_t* name, FILE_OBJECT* related) {
  size_t chars = 0;
  if (name)
    while (name[chars]) ++chars;
  // 32766 characters with their terminator take 65534 bytes and fit a 16-bit length; 32767 take
  // 65536 and are refused.
  if ((chars + 1) * sizeof(char16_t) > 0xFFFF) return nullptr;
  char16_t* buffer = nullptr;
  if (chars) {
    buffer = static_cast<char16_t*>(std::calloc(chars + 1, sizeof(char16_t)));
    if (!buffer) return nullptr;
    std::memcpy(buffer, name, chars * sizeof(char16_t));
  }
  PVOID body = nullptr;
  if (!NT_SUCCESS(ObCreateObject(IoFileObjectType, sizeof(FILE_OBJECT), &body))) {
    std::free(buffer);
    return nullptr;
  }
  auto* file = static_cast<FILE_OBJECT*>(body);
  file->FileName.Buffer = buffer;
  file->FileName.Length = static_cast<USHORT>(chars * sizeof(char16_t));
  file->FileName.MaximumLength = buffer ? static_cast<USHORT>(file->FileName.Length + sizeof(char16_t)) : 0;
  file->Type = IO_TYPE_FILE;
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = device;
  file->Vpb = device ? device->Vpb : nullptr;
  file->RelatedFileObject = related;
  return file;
}

void GvIoFreeFileObject(FILE_OBJECT* file) {
  if (file) ObDereferenceObject(file);
}

// ---- Driver reinitialisation -----------------------------------------------------

void IoRegisterDriverReinitialization(DRIVER_OBJECT* driver, PDRIVER_REINITIALIZE routine, void* context) {
  DriverPrivate* p = PrivateOf(driver);
  std::lock_guard<std::mutex> lock(p->mutex);
  p->reinit.push_back(Reinit{routine, context});
}

// Runs the registered routines in up to max_rounds rounds, with a pause before each round but the
// first, and returns how many are still registered. A routine that registers itself again each
// time is called 3 times with max_rounds 3, and the result is 1. The driver object must live until
// this returns.
size_t GvIoRunDriverReinitialization(DRIVER_OBJECT* driver, unsigned delay_ms, unsigned max_rounds) {
  DriverPrivate* p = PrivateOf(driver);
  for (unsigned round = 0; round < max_rounds; ++round) {
    std::vector<Reinit> batch;
    {
      std::lock_guard<std::mutex> lock(p->mutex);
      // Emptying the list first puts routines registered during this round into the next one.
      batch.swap(p->reinit);
    }
    if (batch.empty()) return 0;
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    for (const Reinit& r : batch) {
      ULONG count;
      {
        std::lock_guard<std::mutex> lock(p->mutex);
        // The count goes on across rounds, so a routine that registers again with the same context
        // gets 1, then 2. The lock ends before the call, as IoRegisterDriverReinitialization takes
        // it too.
        count = ++p->calls[{r.routine, r.context}];
      }
      r.routine(driver, r.context, count);
    }
  }
  std::lock_guard<std::mutex> lock(p->mutex);
  return p->reinit.size();
}
