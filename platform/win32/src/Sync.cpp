/*
 * Builds events, recursive mutexes and threads as waitable objects behind Win32-style handles.
 * Each object answers Signalled and takes its effect in Acquire, and both touch state guarded by
 * the one lock from GvWaitLock. A change that can satisfy a wait is made under that lock, and
 * GvWakeWaiters is called after the lock is released. The create calls put a shared reference in
 * the handle table, and the later calls look the object up by handle and kind, so a handle of the
 * wrong kind fails with ERROR_INVALID_HANDLE.
 */
#include "win32/Sync.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <new>
#include <system_error>
#include <thread>

#include "Openers.h"
#include "win32/Error.h"

namespace {

// An event. Its state is guarded by the wait lock.
class EventObject : public GvHandleObject {
 public:
  EventObject(bool manual, bool state) : GvHandleObject(GvHandleKind::kEvent), manual_(manual), state_(state) {}
  bool Waitable() const override { return true; }
  bool Signalled(const GvThreadRef&) const override { return state_; }
  bool Acquire(const GvThreadRef&) override {
    // An auto-reset event is consumed by the wait that acquires it, so one SetEvent lets one
    // waiter through; a manual one stays set until ResetEvent.
    if (!manual_) state_ = false;
    return false;
  }
  void Set(bool state) {
    {
      // Set takes the wait lock itself, so it must not be called with that lock held.
      std::lock_guard<std::mutex> lock(GvWaitLock());
      state_ = state;
    }
    // A reset cannot satisfy a wait, so it wakes nobody.
    if (state) GvWakeWaiters();
  }

 private:
  const bool manual_;
  bool state_;
};

// A recursive mutex owned by a thread. Guarded by the wait lock.
class MutexObject : public GvHandleObject {
 public:
  MutexObject() : GvHandleObject(GvHandleKind::kMutex) {}
  bool Waitable() const override { return true; }
  bool Signalled(const GvThreadRef& self) const override {
    // A wait succeeds on a free mutex, on one the caller already holds (recursion), and on one
    // whose owner thread has ended without releasing it.
    return !owner_ || owner_ == self || owner_->ended;
  }
  bool Acquire(const GvThreadRef& self) override {
    // Worked out before owner_ is overwritten below; true tells the waiter that the former owner
    // ended while holding the mutex.
    bool abandoned = owner_ && owner_ != self && owner_->ended;
    if (owner_ != self) {
      owner_ = self;
      // A new owner must not inherit the depth of an ended one: a leftover count of 2 becomes 0
      // here and 1 below.
      count_ = 0;
    }
    ++count_;
    return abandoned;
  }
  // ERROR_SUCCESS or ERROR_NOT_OWNER.
  DWORD Release(const GvThreadRef& self) {
    {
      std::lock_guard<std::mutex> lock(GvWaitLock());
      // A mutex nobody holds has a null owner_, so releasing it fails here too and count_ cannot
      // drop below zero.
      if (owner_ != self) return ERROR_NOT_OWNER;
      // An inner release, say from 2 to 1, keeps the mutex owned, so there is nobody to wake.
      if (--count_ > 0) return ERROR_SUCCESS;
      owner_.reset();
    }
    GvWakeWaiters();
    return ERROR_SUCCESS;
  }

 private:
  GvThreadRef owner_;
  unsigned count_ = 0;
};

// A thread: signalled once its routine returned. Guarded by the wait lock.
class ThreadObject : public GvHandleObject {
 public:
  ThreadObject() : GvHandleObject(GvHandleKind::kThread) {}
  bool Waitable() const override { return true; }
  bool Signalled(const GvThreadRef&) const override { return ended_; }
  void End(DWORD code) {
    {
      std::lock_guard<std::mutex> lock(GvWaitLock());
      // The code and the flag change under one lock, so ExitCode cannot see the thread ended with
      // a code not yet stored.
      code_ = code;
      ended_ = true;
    }
    GvWakeWaiters();
  }
  DWORD ExitCode() const {
    std::lock_guard<std::mutex> lock(GvWaitLock());
    return ended_ ? code_ : STILL_ACTIVE;
  }

  // The new thread's id, handed over once it runs.
  std::mutex id_mutex;
  // Signalled when id leaves 0, which stands for "not known yet". These members use id_mutex and
  // not the wait lock.
  std::condition_variable id_known;
  DWORD id = 0;

 private:
  bool ended_ = false;
  DWORD code_ = 0;
};

// Turns the handle table's INVALID_HANDLE_VALUE into the null that the create calls return on
// failure.
HANDLE Insert(GvObjectRef object) {
  HANDLE h = GvInsertHandle(std::move(object));
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

HANDLE NoHandle(DWORD code) {
  SetLastError(code);
  return nullptr;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  if (lpName != nullptr) return NoHandle(ERROR_NOT_SUPPORTED);
  auto event = std::shared_ptr<EventObject>(new (std::nothrow) EventObject(bManualReset != 0, bInitialState != 0));
  return Insert(event);
}

BOOL SetEvent(HANDLE hEvent) {
  auto event = GvLookupHandleAs<EventObject>(hEvent, GvHandleKind::kEvent);
  if (!event) return Fail(ERROR_INVALID_HANDLE);
  event->Set(true);
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  auto event = GvLookupHandleAs<EventObject>(hEvent, GvHandleKind::kEvent);
  if (!event) return Fail(ERROR_INVALID_HANDLE);
  event->Set(false);
  return TRUE;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName) {
  if (lpName != nullptr) return NoHandle(ERROR_NOT_SUPPORTED);
  auto mutex = std::shared_ptr<MutexObject>(new (std::nothrow) MutexObject);
  if (mutex && bInitialOwner) {
    // Acquire expects the wait lock to be held; the creator starts as owner with a count of 1.
    std::lock_guard<std::mutex> lock(GvWaitLock());
    mutex->Acquire(GvCurrentThreadMark());
  }
  return Insert(mutex);
}

BOOL ReleaseMutex(HANDLE hMutex) {
  auto mutex = GvLookupHandleAs<MutexObject>(hMutex, GvHandleKind::kMutex);
  if (!mutex) return Fail(ERROR_INVALID_HANDLE);
  DWORD rc = mutex->Release(GvCurrentThreadMark());
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, size_t, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
  // The attributes and the stack size are ignored, but any creation flag is refused, so a caller
  // asking for a suspended thread gets an error and not a running one.
  if (lpStartAddress == nullptr || dwCreationFlags != 0) return NoHandle(ERROR_INVALID_PARAMETER);
  auto thread = std::shared_ptr<ThreadObject>(new (std::nothrow) ThreadObject);
  if (!thread) return NoHandle(ERROR_NOT_ENOUGH_MEMORY);
  // The handle is made before the thread starts, so a failure here leaves no routine running.
  HANDLE h = Insert(thread);
  if (h == nullptr) return nullptr;
  // Asked on the creating thread, because the lambda below runs on the new one.
  bool as_self = GvThreadHasClientIdentity();
  try {
    // The captured reference keeps the object alive until End is done, even if the caller closes
    // the handle at once.
    std::thread([thread, lpStartAddress, lpParameter, as_self] {
      // A new thread acts for nobody but the process, as on the platform.
      if (as_self) GvRestoreOwnIdentity();
      {
        std::lock_guard<std::mutex> lock(thread->id_mutex);
        thread->id = GetCurrentThreadId();
      }
      thread->id_known.notify_all();
      thread->End(lpStartAddress(lpParameter));
    }).detach();
  } catch (const std::system_error&) {
    // No thread will ever call End on this object, so its handle is taken back.
    CloseHandle(h);
    return NoHandle(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (lpThreadId != nullptr) {
    std::unique_lock<std::mutex> lock(thread->id_mutex);
    // The predicate also covers a new thread that stored its id before this wait began.
    thread->id_known.wait(lock, [&] { return thread->id != 0; });
    *lpThreadId = thread->id;
  }
  return h;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto thread = GvLookupHandleAs<ThreadObject>(hThread, GvHandleKind::kThread);
  if (!thread) return Fail(ERROR_INVALID_HANDLE);
  if (lpExitCode == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *lpExitCode = thread->ExitCode();
  return TRUE;
}

// The kernel's thread id, which is never 0 for a running thread; CreateThread relies on that.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }
