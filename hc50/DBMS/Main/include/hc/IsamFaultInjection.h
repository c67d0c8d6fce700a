// Test hook in the write path of the ISAM files: counts every write that
// FileLock::write_at is about to make and, at the chosen one, either ends the
// process at once (a crash between two writes) or makes that write fail.
//
// Process-wide; set it before the work starts, from one thread.
#pragma once

#include <cerrno>

namespace hc {

class IsamFaultInjection {
 public:
  // Exit status of a process ended by CrashAtWrite.
  static constexpr int kCrashExitStatus = 86;

  // The n-th write from now (1 = the next) ends the process with _exit
  // before anything of it is written. n <= 0 switches the hook off.
  static void CrashAtWrite(int n);
  // The n-th write from now fails with error (EIO unless given) without
  // writing. n <= 0: off.
  static void FailAtWrite(int n, int error = EIO);
  // Switches the hook off and returns how many writes were counted since the
  // last call of any of these functions.
  static int Reset();
  // Called by FileLock::write_at before each write: 0 to go on, -1 when the
  // write must fail. May not return (crash).
  static int BeforeWrite();
};

}  // namespace hc
