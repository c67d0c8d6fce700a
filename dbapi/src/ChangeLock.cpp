#include "ChangeLock.h"

#include <errno.h>
#include <fcntl.h>

namespace gv {
namespace {

// First byte past the ISAM library's table lock (bytes 0 to 1,999,999,999);
// Policy.dat never grows that far (32,767 records of 19,470 bytes).
constexpr off_t kChangeLockOffset = 2000000000;

int SetLock(int handle, short type, int command) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = kChangeLockOffset;
  range.l_len = 1;
  int rc;
  do {
    rc = fcntl(handle, command, &range);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

void (*change_lock_wait_hook)() = nullptr;

ChangeLock::ChangeLock(int handle) : _iHandle(handle) {
  if (handle < 0) return;
  if (SetLock(handle, F_WRLCK, F_OFD_SETLK) == 0) {
    _bHeld = true;
    return;
  }
  if (change_lock_wait_hook && (errno == EAGAIN || errno == EACCES)) change_lock_wait_hook();
  _bHeld = SetLock(handle, F_WRLCK, F_OFD_SETLKW) == 0;
}

ChangeLock::~ChangeLock() {
  if (_bHeld) SetLock(_iHandle, F_UNLCK, F_OFD_SETLK);
}

}  // namespace gv
