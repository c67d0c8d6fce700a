/*
 * Maps handle values to shared objects and implements waiting on them. Lookups hand out a shared
 * reference, so an object outlives the closing of its handle while a call still uses it. The table
 * has its own mutex; the state that waits depend on is guarded by GvWaitLock, and one condition
 * variable serves all waiters. Code that makes an object signalled must change it under GvWaitLock
 * and then call GvWakeWaiters, or a waiter may sleep on.
 */
#include "win32/Handle.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "win32/Error.h"

namespace {

// The handle table. Values start high and step by 4 so they never look like
// a kernel handle, null or a pseudo handle.
struct HandleTable {
  std::mutex mutex;
  std::unordered_map<uintptr_t, GvObjectRef> objects;
  uintptr_t next = 0x10000;
};

HandleTable& Table() {
  static auto* table = new HandleTable;  // never destroyed: detached threads may close late
  return *table;
}

std::condition_variable& WaitWake() {
  static auto* wake = new std::condition_variable;
  return *wake;
}

// Marks the thread ended when it exits and wakes waiters, so a mutex it still
// owns is seen abandoned.
struct ThreadMarkHolder {
  GvThreadRef mark = std::make_shared<GvThreadMark>();
  ~ThreadMarkHolder() {
    {
      // The inner scope frees the lock before the wake, so woken waiters need not block on it at
      // once.
      std::lock_guard<std::mutex> lock(GvWaitLock());
      mark->ended = true;
    }
    GvWakeWaiters();
  }
};
thread_local ThreadMarkHolder tMark;

using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> DeadlineOf(DWORD ms) {
  if (ms == INFINITE) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(ms);
}

DWORD Failed(DWORD code) {
  SetLastError(code);
  return WAIT_FAILED;
}

}  // namespace

GvThreadRef GvCurrentThreadMark() { return tMark.mark; }

DWORD GvHandleObject::Read(void*, DWORD, DWORD* done) {
  *done = 0;
  return ERROR_INVALID_FUNCTION;
}

DWORD GvHandleObject::Write(const void*, DWORD, DWORD* done) {
  *done = 0;
  return ERROR_INVALID_FUNCTION;
}

DWORD GvHandleObject::Flush() { return ERROR_INVALID_FUNCTION; }

// A null object is reported as out of memory, so a caller can pass on the result of a failed
// allocation unchecked.
HANDLE GvInsertHandle(GvObjectRef object) {
  if (!object) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  uintptr_t value = table.next;
  try {
    table.objects.emplace(value, std::move(object));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  // Closed values are not handed out again (0x10000, 0x10004, and so on), so a stale handle does
  // not reach a newer object.
  table.next += 4;
  return reinterpret_cast<HANDLE>(value);
}

GvObjectRef GvLookupHandle(HANDLE handle) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == table.objects.end() ? nullptr : it->second;
}

size_t GvOpenHandleCountWin32() {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.objects.size();
}

std::mutex& GvWaitLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

void GvWakeWaiters() { WaitWake().notify_all(); }

BOOL CloseHandle(HANDLE hObject) {
  GvObjectRef object;
  {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(hObject));
    if (it != table.objects.end()) {
      // Moved out so that Close and a possible destructor run after the table lock is released;
      // either could otherwise deadlock by using the table.
      object = std::move(it->second);
      table.objects.erase(it);
    }
  }
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->Close();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) return Failed(ERROR_INVALID_PARAMETER);
  std::vector<GvObjectRef> objects;
  for (DWORD i = 0; i < nCount; ++i) {
    GvObjectRef object = GvLookupHandle(lpHandles[i]);
    if (!object || !object->Waitable()) return Failed(ERROR_INVALID_HANDLE);
    objects.push_back(std::move(object));
  }
  GvThreadRef self = GvCurrentThreadMark();
  std::optional<Clock::time_point> deadline = DeadlineOf(dwMilliseconds);
  std::unique_lock<std::mutex> lock(GvWaitLock());
  for (;;) {
    if (bWaitAll) {
      bool all = true;
      for (const GvObjectRef& o : objects) all = all && o->Signalled(self);
      if (all) {
        bool abandoned = false;
        // Acquire stands left of the || so that it runs for every object, even once one was found
        // abandoned.
        for (const GvObjectRef& o : objects) abandoned = o->Acquire(self) || abandoned;
        return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
      }
    } else {
      for (DWORD i = 0; i < nCount; ++i) {
        if (objects[i]->Signalled(self)) return (objects[i]->Acquire(self) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
      }
    }
    if (!deadline) {
      WaitWake().wait(lock);
    } else {
      // Checked after the objects, so a timeout of 0 still polls once and a signal arriving at the
      // deadline still wins.
      if (Clock::now() >= *deadline) return WAIT_TIMEOUT;
      WaitWake().wait_until(lock, *deadline);
    }
  }
}
