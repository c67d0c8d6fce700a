/*
 * Brings a machine up from its registry and takes it down again. Boot reads and checks the
 * volumes, loads the drivers listed as services, registers the host file systems, mounts each
 * volume and gives the drivers their reinitialization rounds. If a driver asks for more, a thread
 * running ReinitLoop goes on with them. The thread and Shutdown share stopping_, guarded by mutex_
 * and signalled through wake_. Shutdown stops that thread first, then informs the control device
 * and dismounts the volumes.
 */
#include "machine/Kernel.h"

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <ostream>

#include "hostfs/HostFs.h"
#include "nt/Debug.h"
#include "machine/Init.h"
#include "nt/FsRegistration.h"
#include "nt/UnicodeString.h"
#include "win32/DosDevice.h"
#include "win32/EventLog.h"
#include "win32/Registry.h"

namespace {

constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
// The pause between two reinitialization rounds; a stop request cuts it short.
constexpr unsigned kReinitDelayMs = 500;
constexpr ULONG kFileSystemDriver = 2;

using DriverEntryRoutine = NTSTATUS (*)(DRIVER_OBJECT*, UNICODE_STRING*);

bool ReadText(HKEY key, const char* value, std::string* text) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  // The first query gave the size alone; one byte more leaves room for a terminator and keeps the
  // buffer from being empty.
  std::string data(size + 1, '\0');
  if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
    return false;
  // Stored text normally carries its NUL in the size, so closing NULs are cut off; otherwise
  // comparisons and joined paths would contain them. REG_EXPAND_SZ text is returned without
  // expanding its variables.
  data.resize(std::min<size_t>(size, data.size()));
  while (!data.empty() && data.back() == '\0') data.pop_back();
  *text = data;
  return true;
}

// Callers that ignore the result preset *number with their default, as LoadDrivers does with 4 for
// Start.
bool ReadDword(HKEY key, const char* value, DWORD* number) {
  DWORD type = 0, size = sizeof *number;
  return RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(number), &size) == ERROR_SUCCESS &&
         type == REG_DWORD;
}

// Subkey names of HKLM\path (none when the key is missing).
std::vector<std::string> SubkeyNames(const char* path) {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  char name[256];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name;
    LONG rc = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    // A name too long for the buffer is skipped and the enumeration goes on; treating this like
    // the other errors would lose all the keys after it.
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  RegCloseKey(key);
  return names;
}

// Mirrors "\DosDevices\X" and "\??\X" links into the DOS Devices key.
void MirrorDosLink(std::u16string_view link, std::u16string_view target, bool created) {
  std::string name = GvUtf16ToUtf8(link);
  for (const char* prefix : {"\\DosDevices\\", "\\??\\"}) {
    size_t n = std::char_traits<char>::length(prefix);
    if (name.size() > n && strncasecmp(name.c_str(), prefix, n) == 0) {
      name = name.substr(n);
      HKEY key = nullptr;
      if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kGvDosDevicesKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                          nullptr) != ERROR_SUCCESS)
        return;
      if (created) {
        std::string data = GvUtf16ToUtf8(target);
        RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>(data.size() + 1));
      } else {
        RegDeleteValueA(key, name.c_str());
      }
      RegCloseKey(key);
      return;
    }
  }
}

}  // namespace

// Fails as a whole if one volume key cannot be opened or lacks a required value. *volumes may then
// hold the volumes read before it.
bool GvReadVolumes(std::vector<GvMachineVolume>* volumes, std::string* error) {
  volumes->clear();
  for (const std::string& name : SubkeyNames(kGvVolumesKey)) {
    if (name.empty() || !isalpha(static_cast<unsigned char>(name[0]))) continue;
    HKEY key = nullptr;
    std::string path = std::string(kGvVolumesKey) + "\\" + name;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      *error = "cannot open the registry key of volume " + name;
      return false;
    }
    GvMachineVolume v;
    v.letter = static_cast<char>(toupper(static_cast<unsigned char>(name[0])));
    std::string fs;
    DWORD cluster = 0, removable = 0;
    // These three are required. The values read after them are optional: without them the volume
    // is not FAT, has cluster size 0 and is not removable.
    bool ok = ReadText(key, "Device", &v.device) && ReadText(key, "Backing", &v.backing) &&
              ReadText(key, "MountPoint", &v.mount_point);
    ReadText(key, "FileSystem", &fs);
    ReadDword(key, "ClusterSize", &cluster);
    ReadDword(key, "Removable", &removable);
    // Closed before ok is tested, so the error return does not leak the handle.
    RegCloseKey(key);
    if (!ok) {
      *error = "volume " + name + " lacks Device, Backing or MountPoint in the registry";
      return false;
    }
    v.fat = strcasecmp(fs.c_str(), "FAT") == 0;
    v.cluster = cluster;
    v.removable = removable != 0;
    volumes->push_back(v);
  }
  // C: comes first and the others follow by letter, so A, C, D becomes C, A, D. Boot mounts in
  // this order and Shutdown dismounts in the reverse.
  std::sort(volumes->begin(), volumes->end(), [](const GvMachineVolume& a, const GvMachineVolume& b) {
    if ((a.letter == 'C') != (b.letter == 'C')) return a.letter == 'C';
    return a.letter < b.letter;
  });
  return true;
}

// Signals the thread but does not join it; Shutdown does that. A kernel whose Boot started the
// thread must therefore be shut down before it is destroyed.
GvKernel::~GvKernel() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
}

// A driver that cannot be started is logged and skipped, so it does not stop the boot. Only those
// whose DriverEntry succeeded enter drivers_, the list the reinitialization rounds go through.
void GvKernel::LoadDrivers(std::ostream& log) {
  for (const std::string& name : SubkeyNames(kServicesKey)) {
    std::string path = std::string(kServicesKey) + "\\" + name;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    // 4 stands for a service without a start type, which is then not started.
    DWORD type = 0, start = 4;
    std::string image;
    bool listed = ReadDword(key, "Type", &type) && type == kFileSystemDriver && ReadText(key, "ImagePath", &image);
    ReadDword(key, "Start", &start);
    RegCloseKey(key);
    if (!listed) continue;
    if (start > 2) {
      log << "driver " << name << ": not started (start type " << start << ")\n";
      continue;
    }
    GvMachineDriver driver{name, image, nullptr, nullptr};
    // RTLD_NOW makes a missing symbol fail here, where it is logged, and not at some later call.
    // RTLD_LOCAL keeps the symbols of one driver from being used to resolve another's.
    driver.module = dlopen(image.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!driver.module) {
      log << "driver " << name << ": cannot load " << image << ": " << dlerror() << "\n";
      continue;
    }
    auto entry = reinterpret_cast<DriverEntryRoutine>(dlsym(driver.module, "DriverEntry"));
    if (!entry) {
      log << "driver " << name << ": " << image << " has no DriverEntry\n";
      dlclose(driver.module);
      continue;
    }
    std::u16string object_name = u"\\Driver\\" + GvUtf8ToUtf16(name);
    driver.object = GvIoCreateDriverObject(object_name.c_str());
    if (!driver.object) {
      log << "driver " << name << ": out of memory\n";
      continue;  // the module stays loaded: it may hold state already
    }
    std::u16string registry = u"\\Registry\\Machine\\" + GvUtf8ToUtf16(path);
    UNICODE_STRING registry_path;
    // The UNICODE_STRING points into registry and copies nothing, so the path is valid during the
    // DriverEntry call only.
    RtlInitUnicodeString(&registry_path, registry.c_str());
    NTSTATUS status = entry(driver.object, &registry_path);
    if (!NT_SUCCESS(status)) {
      log << "driver " << name << ": DriverEntry failed with status 0x" << std::hex
          << static_cast<uint32_t>(status) << std::dec << "\n";
      // A failed start leaves nothing of the driver behind (its own duty);
      // the driver object goes only when it holds no device any more.
      if (!driver.object->DeviceObject) GvIoDeleteDriverObject(driver.object);
      continue;
    }
    log << "driver " << name << ": started from " << image << "\n";
    drivers_.push_back(driver);
  }
}

// After a failure, volumes mounted earlier in the loop stay mounted, with their partitions in
// volumes_, where Shutdown finds them.
bool GvKernel::Boot(std::ostream& log, std::string* error) {
  if (!GvReadVolumes(&volumes_, error)) return false;
  // Drivers' events go to the machine's event log under their own source.
  GvSetKernelEventWriter([](const char* source, int type, const std::string& text) {
    // Each event opens and closes its own source, since the source name can differ from one to the
    // next; an event whose source cannot be opened is dropped.
    HANDLE log = RegisterEventSourceA(nullptr, source);
    if (log == nullptr) return;
    const char* strings[] = {text.c_str()};
    ReportEventA(log, static_cast<WORD>(type), 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
  });
  for (const GvMachineVolume& v : volumes_) {
    std::string why;
    // Tested again at each boot, because folder modes may have changed since init.
    if (GvBackingReachable(v.backing, &why)) {
      *error = std::string("volume ") + v.letter + ": " + why;
      return false;
    }
  }
  // Set before the drivers load, so that links they make in DriverEntry reach the registry too.
  GvIoSetSymbolicLinkObserver(MirrorDosLink);
  // Drivers come before the registration and the mounts, so their DriverEntry has run by the time
  // the first volume is mounted.
  LoadDrivers(log);
  NTSTATUS status = GvHostFsRegister();
  if (!NT_SUCCESS(status)) {
    *error = "cannot register the host file systems";
    return false;
  }
  registered_ = true;
  for (GvMachineVolume& v : volumes_) {
    std::u16string device = GvUtf8ToUtf16(v.device);
    GV_HOST_VOLUME volume{device.c_str(), v.backing.c_str(), v.fat ? TRUE : FALSE, static_cast<ULONG>(v.cluster),
                          v.removable ? TRUE : FALSE};
    status = GvHostFsCreatePartition(&volume, &v.partition);
    if (NT_SUCCESS(status)) status = GvHostFsMount(v.partition, nullptr);
    if (!NT_SUCCESS(status)) {
      *error = std::string("cannot mount volume ") + v.letter + ": (" + v.backing + "), status 0x" +
               [](uint32_t s) {
                 char b[16];
                 snprintf(b, sizeof b, "%08X", s);
                 return std::string(b);
               }(static_cast<uint32_t>(status));
      return false;
    }
    log << "volume " << v.letter << ": " << v.device << " (" << (v.fat ? "FAT" : "NTFS") << ") on " << v.backing
        << "\n";
  }
  // First round now; rounds asked for again run later, after a delay.
  bool again = false;
  // |= does not short-circuit, so every driver gets its round even after one has asked for
  // another.
  for (GvMachineDriver& d : drivers_) again |= GvIoRunDriverReinitialization(d.object, 0, 1) > 0;
  if (again) reinit_ = std::thread([this] { ReinitLoop(); });
  return true;
}

void GvKernel::ReinitLoop() {
  for (;;) {
    {
      // The lock covers the wait only. It is released before the drivers run, so Shutdown can set
      // stopping_ during a round; the thread then sees it at the next wait.
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(kReinitDelayMs), [this] { return stopping_; });
      if (stopping_) return;
    }
    bool again = false;
    for (GvMachineDriver& d : drivers_) again |= GvIoRunDriverReinitialization(d.object, 0, 1) > 0;
    // The thread ends by itself once a whole round brings no new request.
    if (!again) return;
  }
}

namespace {

// Sends IRP_MJ_SHUTDOWN to `device` and waits for its completion.
NTSTATUS SendShutdown(DEVICE_OBJECT* device) {
  IO_STATUS_BLOCK iosb{};
  IRP* irp = IoBuildDeviceIoControlRequest(0, device, nullptr, 0, nullptr, 0, FALSE, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // The builder serves to get an IRP with its status block; the major function is then replaced,
  // so the control code 0 has no meaning.
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_SHUTDOWN;
  // The wait is essential: iosb lives on this stack frame and must not go away before the request
  // is complete.
  return GvIoCallDriverAndWait(device, irp);
}

}  // namespace

// Does not dismount anything and is not called by Shutdown; it is a separate step for the owner of
// the kernel. Nothing is sent if Boot did not get as far as registering the file systems.
void GvKernel::NotifyFileSystemsOfStop(std::ostream& log) {
  if (!registered_) return;
  for (const char16_t* name : {u"\\Ntfs", u"\\Fat"}) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    DEVICE_OBJECT* file_system = GvIoLookupDevice(&text);
    if (!file_system) continue;
    // Sent to the top of the device stack, so that filters attached above the file system see the
    // notice first.
    NTSTATUS status = SendShutdown(IoGetAttachedDevice(file_system));
    if (!NT_SUCCESS(status))
      log << "shutdown notice to " << GvUtf16ToUtf8(std::u16string(name)) << ": status 0x" << std::hex
          << static_cast<uint32_t>(status) << std::dec << "\n";
  }
}

// Also fits a Boot that failed half way: a thread that was not started and volumes without a
// partition are skipped.
void GvKernel::Shutdown(std::ostream& log) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  // Joined before anything is taken down, so that no reinitialization routine runs while volumes
  // are dismounted.
  if (reinit_.joinable()) reinit_.join();
  UNICODE_STRING control;
  RtlInitUnicodeString(&control, kGvControlDeviceName);
  if (DEVICE_OBJECT* device = GvIoLookupDevice(&control)) {
    NTSTATUS status = SendShutdown(device);
    log << "shutdown request: status 0x" << std::hex << static_cast<uint32_t>(status) << std::dec << "\n";
  }
  for (auto it = volumes_.rbegin(); it != volumes_.rend(); ++it) {
    if (!it->partition) continue;
    NTSTATUS status = GvHostFsDismount(it->partition);
    // A partition is deleted only after a successful dismount; one still in use is left alone, as
    // open files may refer to it.
    if (!NT_SUCCESS(status)) log << "volume " << it->letter << ": still in use at dismount\n";
    else GvHostFsDeletePartition(it->partition);
    // Cleared in both cases, so a second Shutdown does not touch the partition again.
    it->partition = nullptr;
  }
  // Removed last, so that links deleted during the dismounts are still taken out of the registry.
  GvIoSetSymbolicLinkObserver(nullptr);
}
