// Programs started by the user side: posix_spawn with standard input from
// /dev/null, standard output and error inherited, every other descriptor
// closed, signals at their defaults, and a clean environment (PATH and
// LANG only, plus GRAVONEL_MACHINE when it is set), so that nothing of the
// caller's leaks into the program. A file that the kernel cannot execute
// (a script without "#!") is run by /bin/sh, as a shell would. Every child
// is reaped: a foreground start waits for it; a background start leaves a
// waiter that reaps it when it ends, so no child is left behind. Safe
// across threads.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "win32/Types.h"

// Starts the program at host_path with the arguments args (argv[0] is the
// path). With wait, returns when it has ended, its exit status (or 128 +
// the signal that ended it) in *exit_code when given. Returns
// ERROR_SUCCESS, or the Win32 code of the start's failure
// (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_NOT_ENOUGH_MEMORY ...);
// a program that failed to start never counts as started.
DWORD GvStartProgram(const std::string& host_path, const std::vector<std::string>& args, bool wait,
                     DWORD* exit_code);

// The programs started in it, ended together (what a job object stands for):
// each runs in a process group of its own, so ending the job also ends what
// its programs started. The job must outlive the waits of its programs.
// Safe across threads.
class GvProgramJob {
 public:
  GvProgramJob() = default;
  GvProgramJob(const GvProgramJob&) = delete;
  GvProgramJob& operator=(const GvProgramJob&) = delete;

  // Ends the job: no program starts in it any more, every running one's
  // process group gets SIGTERM, and SIGKILL when it has not ended after
  // grace_ms. Returns how many programs were running.
  size_t Terminate(uint32_t grace_ms);
  // Programs of the job that have not ended.
  size_t Running();

 private:
  friend struct GvProgramJobAccess;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::set<pid_t> running_;  // not yet reaped, so each id is still theirs
  bool terminated_ = false;
};

// What a start may add to GvStartProgram's.
struct GvProgramOptions {
  // "NAME=value" entries added to the clean environment (values are passed
  // as they are; a shell sees them only where a command refers to them).
  std::vector<std::string> environment;
  // Standard output and standard error on /dev/null too, not inherited.
  bool null_output = false;
  bool wait = true;
  // The job the program runs in (none when null); a start in a job that has
  // been ended is refused with ERROR_SHUTDOWN_IN_PROGRESS.
  GvProgramJob* job = nullptr;
};

// GvStartProgram with options. Results as GvStartProgram.
DWORD GvStartProgramWith(const std::string& host_path, const std::vector<std::string>& args,
                         const GvProgramOptions& options, DWORD* exit_code);

// The host path of the program that stands in for the network message
// program ("net send"): the registry value HKLM\SYSTEM\Programs "Net" when
// it is set, else "net" in the folder of the running program.
std::string GvNetProgramPath();
