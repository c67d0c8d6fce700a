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

#include <string>
#include <vector>

#include "win32/Types.h"

// Starts the program at host_path with the arguments args (argv[0] is the
// path). With wait, returns when it has ended, its exit status (or 128 +
// the signal that ended it) in *exit_code when given. Returns
// ERROR_SUCCESS, or the Win32 code of the start's failure
// (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_NOT_ENOUGH_MEMORY ...);
// a program that failed to start never counts as started. The program
// starts in the folder "/", never in its starter's (host_path is a full
// path).
DWORD GvStartProgram(const std::string& host_path, const std::vector<std::string>& args, bool wait,
                     DWORD* exit_code);

// What a start may add to GvStartProgram's.
struct GvProgramOptions {
  // "NAME=value" entries added to the clean environment (values are passed
  // as they are; a shell sees them only where a command refers to them).
  std::vector<std::string> environment;
  // Standard output and standard error on /dev/null too, not inherited.
  bool null_output = false;
  bool wait = true;
  // With wait: the program's standard error is collected here (its first
  // kGvProgramErrorTextSize bytes; the rest is read and dropped), its
  // standard output on /dev/null. The wait lasts until the standard error
  // is closed by every process that holds it.
  std::string* error_text = nullptr;
};

inline constexpr size_t kGvProgramErrorTextSize = 1024;

// GvStartProgram with options. Results as GvStartProgram.
DWORD GvStartProgramWith(const std::string& host_path, const std::vector<std::string>& args,
                         const GvProgramOptions& options, DWORD* exit_code);

// The host path of the program that stands in for the network message
// program ("net send"): the registry value HKLM\SYSTEM\Programs "Net" when
// it is set, else "net" in the folder of the running program.
std::string GvNetProgramPath();
