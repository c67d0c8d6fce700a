// The user side's handle table. Every Win32 handle (files, directories,
// named pipe ends, mailslots, events, mutexes, threads, tokens) names one
// object of the table; CloseHandle, ReadFile, WriteFile and the waits find
// the object by its handle and dispatch by its kind. Handle values grow and
// are never reused, so a stale handle is refused instead of reaching another
// object. The table and the waits are safe across threads; an object may be
// used by several threads while its handle is open, and stays alive for a
// call in progress even when another thread closes its handle.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "win32/Types.h"

enum class GvHandleKind {
  kFile,
  kDirectory,
  kPipeServer,
  kPipeClient,
  kMailslot,
  kEvent,
  kMutex,
  kThread,
  kToken,
  kDevice,  // a kernel device opened over the device socket (win32/DeviceIo.h)
  kFind,
};

// Who a waiting thread is (for mutex ownership); one per platform thread,
// marked ended when its thread exits so a mutex it held is seen abandoned.
struct GvThreadMark {
  std::atomic<bool> ended{false};
};
using GvThreadRef = std::shared_ptr<GvThreadMark>;

// The calling thread's mark. Never null.
GvThreadRef GvCurrentThreadMark();

// What a handle names. Kinds override what they support; the defaults
// refuse. Thread safety is each kind's own (see its class).
class GvHandleObject {
 public:
  explicit GvHandleObject(GvHandleKind kind) : kind_(kind) {}
  virtual ~GvHandleObject() = default;
  GvHandleObject(const GvHandleObject&) = delete;
  GvHandleObject& operator=(const GvHandleObject&) = delete;

  GvHandleKind Kind() const { return kind_; }

  // ReadFile/WriteFile on this object: ERROR_SUCCESS or a Win32 code, with
  // the bytes moved in *done (also on ERROR_MORE_DATA). Defaults give
  // ERROR_INVALID_FUNCTION.
  virtual DWORD Read(void* buffer, DWORD size, DWORD* done);
  virtual DWORD Write(const void* buffer, DWORD size, DWORD* done);

  // FlushFileBuffers. Default: ERROR_INVALID_FUNCTION.
  virtual DWORD Flush();

  // Called once, when the object's handle is closed: ends what the object
  // holds open (sockets, descriptors) and wakes threads blocked on it.
  virtual void Close() {}

  // For waitable kinds, called with the wait lock held: whether the calling
  // thread could take the object now, and taking it (an auto-reset event
  // resets, a mutex gains an owner). Acquire returns true when the object
  // was a mutex abandoned by a thread that ended.
  virtual bool Waitable() const { return false; }
  virtual bool Signalled(const GvThreadRef&) const { return false; }
  virtual bool Acquire(const GvThreadRef&) { return false; }

 private:
  const GvHandleKind kind_;
};

using GvObjectRef = std::shared_ptr<GvHandleObject>;

// Puts an object in the table. Returns its new handle, or
// INVALID_HANDLE_VALUE with ERROR_NOT_ENOUGH_MEMORY (object null or no room).
HANDLE GvInsertHandle(GvObjectRef object);

// The object of an open handle (a new reference the caller owns), or null.
GvObjectRef GvLookupHandle(HANDLE handle);

// The object when it is of the kind, else null.
template <typename T>
std::shared_ptr<T> GvLookupHandleAs(HANDLE handle, GvHandleKind kind) {
  GvObjectRef object = GvLookupHandle(handle);
  if (!object || object->Kind() != kind) return nullptr;
  return std::static_pointer_cast<T>(object);
}

// Number of open handles (tests check that nothing leaks).
size_t GvOpenHandleCountWin32();

// The one lock over every waitable object's state; a change that may satisfy
// a wait is followed by GvWakeWaiters (with or without the lock held).
std::mutex& GvWaitLock();
void GvWakeWaiters();

// Closes a handle: the object's Close runs and the table forgets it; the
// object goes when its last user lets go. FALSE with ERROR_INVALID_HANDLE
// for a handle that is not open (null and INVALID_HANDLE_VALUE included).
BOOL CloseHandle(HANDLE hObject);

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
// WAIT_TIMEOUT (258) is in win32/Error.h.

// Waits until the object (event, mutex, thread) is signalled, or
// dwMilliseconds pass (INFINITE: no limit; 0 only tests). Returns
// WAIT_OBJECT_0, WAIT_ABANDONED (a mutex whose owner ended; the caller owns
// it now), WAIT_TIMEOUT, or WAIT_FAILED with ERROR_INVALID_HANDLE for a
// handle that is not open or cannot be waited on.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// Waits for one (bWaitAll FALSE: the lowest index that is ready) or all of
// nCount objects (1 to 64). All are taken together, or none. Returns
// WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i (with bWaitAll: WAIT_ABANDONED_0
// when any was abandoned), WAIT_TIMEOUT, or WAIT_FAILED with
// ERROR_INVALID_PARAMETER (bad count or null array) or ERROR_INVALID_HANDLE.
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
