/*
 * Opens named lock files in the run/lock folder of the machine root and works with flock on them.
 * Each open first goes through the folder, whose owner and mode are checked, and then opens the
 * file relative to that folder's descriptor. One probe tells whether the daemon's lock is held,
 * and a helper takes a lock with a time limit.
 */
#include "nt/MachineLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "nt/Machine.h"

namespace {

// Opens run/lock, making run and run/lock when missing; refuses a folder
// that others could reach.
int OpenLockFolder(bool make) {
  std::string run = GvMachinePath("run").string();
  std::string folder = GvMachineLockFolder();
  if (make) {
    if (mkdir(run.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  }
  // The checks below run on this descriptor, not on the path, so they hold for the very folder the
  // file is then opened in. A symbolic link in its place is refused.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // close may change errno, so the cause of the failure is kept across it.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  bool ours = st.st_uid == geteuid() || st.st_uid == 0;
  // A folder of our own with mode 0755 is tightened to 0700 and accepted; one owned by root with
  // the same mode gives EACCES to any other user.
  if (!ours || ((st.st_mode & 077) != 0 && (st.st_uid != geteuid() || fchmod(fd, 0700) != 0))) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

int OpenIn(const std::string& name, bool make) {
  // The name must be a single path component, or it could lead out of the lock folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  int folder = OpenLockFolder(make);
  if (folder < 0) return -1;
  int fd = make ? openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)
                : openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  int err = errno;
  close(folder);
  errno = err;
  return fd;
}

}  // namespace

std::string GvMachineLockFolder() { return GvMachinePath("run/lock").string(); }

int GvOpenMachineLock(const std::string& name) { return OpenIn(name, true); }

int GvOpenMachineLockToRead(const std::string& name) { return OpenIn(name, false); }

bool GvMachineRunning() {
  int fd = GvOpenMachineLockToRead(kGvDaemonLockName);
  if (fd < 0) return false;
  // A shared request is blocked only by an exclusive lock, so a holder with a shared lock does not
  // count as running. A missing lock file has already given false.
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);  // a shared lock taken here goes with the descriptor
  return held;
}

// Returns 0 or an errno value, with EWOULDBLOCK for a timeout. At least one attempt is made even
// when wait is zero. The pauses grow 1, 2, 4, 8, 16, 32 and then 50 ms, and each is cut to the
// time left.
int GvLockWithin(int fd, int operation, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return EWOULDBLOCK;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}
