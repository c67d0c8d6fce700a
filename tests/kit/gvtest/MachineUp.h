// For tests that run services on a machine root they never boot: holds the
// lock a running gvmachine holds (run/lock/gvmachine), so the service
// control takes the machine for running and starts services; nothing
// mounts a volume or answers as the filter. Make it once the machine root
// is set; the lock goes with the object (or the process). Link gvnt.
#pragma once

#include <sys/file.h>
#include <unistd.h>

#include "nt/MachineLock.h"

namespace gvtest {

class MachineUp {
 public:
  MachineUp() {
    fd_ = GvOpenMachineLock(kGvDaemonLockName);
    if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~MachineUp() { Down(); }
  MachineUp(const MachineUp&) = delete;
  MachineUp& operator=(const MachineUp&) = delete;

  // Whether the lock is held (false: another process holds it, or the lock
  // folder cannot be made).
  bool held() const { return fd_ >= 0; }

  // The machine counts as stopped from now on.
  void Down() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace gvtest
