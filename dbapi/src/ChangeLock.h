// The change lock of the policy database: an exclusive open-file-description
// lock on one byte of Policy.dat past the range the ISAM library locks, held
// while a PolicyStore change runs, so that the search and the write of one
// change are not interleaved with another change. Blocks while another
// handle (thread or process) holds it. Not safe across threads: one object
// per change.
#pragma once

namespace gv {

class ChangeLock {
 public:
  // Takes the lock on handle (waits); held() tells whether it was taken.
  explicit ChangeLock(int handle);
  // Releases it.
  ~ChangeLock();

  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;

  bool held() const { return _bHeld; }

 private:
  int _iHandle;
  bool _bHeld = false;
};

// Test hook: called on a thread that finds the lock held by another handle,
// just before it waits for it. None by default.
extern void (*change_lock_wait_hook)();

}  // namespace gv
