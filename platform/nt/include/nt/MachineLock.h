// The machine's private lock files: run/lock/<name>, in a folder that only
// the account that made it (root on a real machine) can open, so no other
// account can take a lock that the machine's programs depend on. Safe across
// threads.
#pragma once

#include <chrono>
#include <string>

// The lock that the machine's daemon (gvmachine) holds, exclusively, for
// its whole life: run/lock/gvmachine.
inline constexpr char kGvDaemonLockName[] = "gvmachine";

// Whether the machine runs: its daemon's lock is held. False when no daemon
// holds it, or when the caller may not open the lock file (only root and the
// owner of a test machine can tell).
bool GvMachineRunning();

// The folder of the private lock files: <machine root>/run/lock.
std::string GvMachineLockFolder();

// Opens the lock file run/lock/<name> for reading and writing, making the
// folder (mode 0700) and the file (mode 0600) when missing. A folder that is
// a link, is not the caller's or root's, or is open to others (and cannot be
// closed by the caller) is refused. Returns the descriptor (close-on-exec),
// or -1 with errno set (EACCES for a folder that is not private, or for a
// caller that may not open it). The caller owns the descriptor.
int GvOpenMachineLock(const std::string& name);

// Opens run/lock/<name> for reading only, making nothing; -1 with errno set
// (ENOENT when it does not exist, EACCES when the caller may not open it).
int GvOpenMachineLockToRead(const std::string& name);

// Takes the flock lock `operation` (LOCK_EX or LOCK_SH) on fd, waiting at
// most `wait`. Returns 0 once held, else the errno that ended the wait
// (EWOULDBLOCK when the time ran out).
int GvLockWithin(int fd, int operation, std::chrono::milliseconds wait);
