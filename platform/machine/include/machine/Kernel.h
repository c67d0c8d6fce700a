// The machine's kernel in the gvmachine process: boots the I/O manager's
// world in a fixed order and takes it down again. Boot: the drivers listed
// in the registry's Services key (file-system drivers, type 2, start 0-2:
// the image is loaded and DriverEntry called), the host file systems "\Ntfs"
// and "\Fat", one partition per configured volume (HKLM\SYSTEM\Volumes,
// system volume C: first) mounted through its file system's stack, and the
// drivers' reinitialisation routines (first round at once, later rounds on a
// background thread after a delay, so a routine that asks again never spins).
// "\DosDevices\X" links made by drivers are mirrored into the registry's
// DOS Devices key while the kernel runs. Not safe across threads: one
// thread boots and shuts down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nt/Io.h"

// One configured volume.
struct GvMachineVolume {
  char letter = 'C';
  std::string device;       // "\Device\Harddisk0\Partition1"
  bool fat = false;
  unsigned long cluster = 0;
  std::string backing;      // host folder
  std::string mount_point;  // host folder the FUSE front mounts on
  bool removable = false;
  DEVICE_OBJECT* partition = nullptr;
};

// One loaded driver.
struct GvMachineDriver {
  std::string name;
  std::string image;
  void* module = nullptr;  // dlopen handle; drivers are never unloaded
  DRIVER_OBJECT* object = nullptr;
};

// The configured volumes from HKLM\SYSTEM\Volumes, C: first, then by letter.
// False with *error when the registry cannot be read or a volume key is
// incomplete.
bool GvReadVolumes(std::vector<GvMachineVolume>* volumes, std::string* error);

class GvKernel {
 public:
  GvKernel() = default;
  ~GvKernel();
  GvKernel(const GvKernel&) = delete;
  GvKernel& operator=(const GvKernel&) = delete;

  // Runs the boot up to and including the first round of reinitialisation.
  // A driver that fails to load or start is reported on *log and left out;
  // a volume that cannot be mounted fails the boot. False with *error.
  bool Boot(std::ostream& log, std::string* error);

  // The first step of a stop: sends the shutdown request to each file
  // system ("\Ntfs", "\Fat"), through the top of its stack so the filters
  // attached to it see it first, as the system tells its file systems when
  // it begins to shut down. Volumes still serve requests after it.
  void NotifyFileSystemsOfStop(std::ostream& log);

  // Sends the shutdown request to the filter's control device
  // ("\Device\ZuZiDerurado") when it exists, stops the reinitialisation
  // thread, dismounts every volume and unregisters the file systems.
  void Shutdown(std::ostream& log);

  std::vector<GvMachineVolume>& Volumes() { return volumes_; }
  const std::vector<GvMachineDriver>& Drivers() const { return drivers_; }

 private:
  void LoadDrivers(std::ostream& log);
  void ReinitLoop();

  std::vector<GvMachineVolume> volumes_;
  std::vector<GvMachineDriver> drivers_;
  bool registered_ = false;
  std::thread reinit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

// The name of the filter's control device, to which shutdown is sent.
inline constexpr char16_t kGvControlDeviceName[] = u"\\Device\\ZuZiDerurado";
