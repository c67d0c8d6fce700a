#include "nt/Dispatcher.h"

#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include "KernelInternal.h"
#include "nt/Debug.h"
#include "nt/Event.h"
#include "nt/Mutex.h"
#include "nt/Thread.h"

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Longest wait taken as a real deadline; anything longer waits without limit.
constexpr LONGLONG kMaxWait100ns = 100LL * 365 * 24 * 3600 * 10000000;

bool KnownType(UCHAR type) {
  return type == EventNotificationObject || type == EventSynchronizationObject ||
         type == MutantObject || type == ThreadObject;
}

// A mutex's owner word is its lock: a thread takes a free mutex by one
// compare-and-swap from null to itself, and its owner releases it by
// storing null, so neither needs the dispatcher lock while nobody waits.
// Only the owner changes the signal state (1 - times held) while it holds
// the mutex. A waiter counts itself in the header's Waiters and then looks
// at the owner word once more; a release stores null and then reads
// Waiters; both in sequentially consistent order, so either the waiter sees
// the mutex free or the release sees the waiter and wakes it under the
// dispatcher lock.
KTHREAD* OwnerOf(const KMUTEX* mutex) { return __atomic_load_n(&mutex->OwnerThread, __ATOMIC_SEQ_CST); }

LONG MutexState(const KMUTEX* mutex) { return __atomic_load_n(&mutex->Header.SignalState, __ATOMIC_RELAXED); }

void SetMutexState(KMUTEX* mutex, LONG state) {
  __atomic_store_n(&mutex->Header.SignalState, state, __ATOMIC_RELAXED);
}

USHORT WaitersOf(const DISPATCHER_HEADER* header) { return __atomic_load_n(&header->Waiters, __ATOMIC_SEQ_CST); }

void SetWaiters(DISPATCHER_HEADER* header, USHORT waiters) {
  __atomic_store_n(&header->Waiters, waiters, __ATOMIC_SEQ_CST);
}

// Takes the mutex for self when it is free, or once more when self holds
// it; false when another thread holds it. Needs no lock.
bool TryTakeMutex(KMUTEX* mutex, KTHREAD* self) {
  KTHREAD* owner = OwnerOf(mutex);
  if (owner == self) {
    SetMutexState(mutex, MutexState(mutex) - 1);
    return true;
  }
  if (owner != nullptr) return false;
  if (!__atomic_compare_exchange_n(&mutex->OwnerThread, &owner, self, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    return false;
  SetMutexState(mutex, 0);
  return true;
}

// Takes what a satisfied wait takes when the calling thread could take the
// object now; false when it cannot. Caller holds the dispatcher lock.
bool TakeIfAvailable(DISPATCHER_HEADER* header, KTHREAD* self) {
  if (header->Type == MutantObject) return TryTakeMutex(reinterpret_cast<KMUTEX*>(header), self);
  if (header->SignalState <= 0) return false;
  if (header->Type == EventSynchronizationObject) __atomic_store_n(&header->SignalState, 0, __ATOMIC_RELAXED);
  return true;
}

// The deadline of a time-out: nullopt waits without limit; a time in the
// past only tests.
std::optional<SteadyTime> Deadline(const LARGE_INTEGER* timeout) {
  SteadyTime now = std::chrono::steady_clock::now();
  if (!timeout) return std::nullopt;
  LONGLONG wait100ns;
  if (timeout->QuadPart <= 0) {
    wait100ns = timeout->QuadPart == INT64_MIN ? kMaxWait100ns + 1 : -timeout->QuadPart;
  } else {
    LARGE_INTEGER current;
    KeQuerySystemTime(&current);
    wait100ns = timeout->QuadPart > current.QuadPart ? timeout->QuadPart - current.QuadPart : 0;
  }
  if (wait100ns > kMaxWait100ns) return std::nullopt;
  return now + std::chrono::nanoseconds(wait100ns * 100);
}

// Each blocked wait sleeps on a condition of its own, listed under the
// object it waits for, so a signal wakes only the waiters of its object:
// one for a mutex or a synchronisation event (only one can take it), all for
// a notification event or a thread. A waiter woken for an object another
// thread took first waits again and is woken again; one that leaves on its
// time-out does so under the lock in the same step as its last look at the
// object (taking it if it is free), so no wake is lost with it. The header's waiter count lets
// a signal without waiters skip the look-up; a count that reaches its
// ceiling stays there. Everything here is guarded by the dispatcher lock.
constexpr USHORT kWaitersCeiling = 0xFFFF;

struct WaitBlock {
  std::condition_variable wake;
  bool woken = false;  // signalled and not yet back to its look at the object
};

using WaitListMap = std::unordered_map<const DISPATCHER_HEADER*, std::vector<WaitBlock*>>;

WaitListMap& WaitLists() {
  static auto* lists = new WaitListMap;  // never destroyed, as the lock
  return *lists;
}

void AddWaiter(DISPATCHER_HEADER* header, WaitBlock* block) {
  WaitLists()[header].push_back(block);
  USHORT waiters = WaitersOf(header);
  if (waiters != kWaitersCeiling) SetWaiters(header, waiters + 1);
}

void RemoveWaiter(DISPATCHER_HEADER* header, WaitBlock* block) {
  auto list = WaitLists().find(header);
  if (list != WaitLists().end()) {
    std::erase(list->second, block);
    if (list->second.empty()) WaitLists().erase(list);
  }
  USHORT waiters = WaitersOf(header);
  if (waiters != kWaitersCeiling && waiters > 0) SetWaiters(header, waiters - 1);
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Mutexes and synchronisation events guard short stretches (a list look-up,
// a flag): one held now is usually let go within microseconds. Looking again
// a little while before sleeping spares the sleep and the wake-up, each a
// pair of host calls and a context switch, when threads take turns at one
// object. True when the object was taken meanwhile.
constexpr int kSpinLooks = 100;

bool SpinFor(DISPATCHER_HEADER* header, KTHREAD* self) {
  if (header->Type == MutantObject) {
    auto* mutex = reinterpret_cast<KMUTEX*>(header);
    for (int i = 0; i < kSpinLooks; ++i) {
      CpuRelax();
      if (OwnerOf(mutex) == nullptr && TryTakeMutex(mutex, self)) return true;
    }
    return false;
  }
  if (header->Type != EventSynchronizationObject) return false;
  for (int i = 0; i < kSpinLooks; ++i) {
    CpuRelax();
    if (__atomic_load_n(&header->SignalState, __ATOMIC_RELAXED) > 0) {
      std::lock_guard<std::mutex> lock(GvDispatcherLock());
      return TakeIfAvailable(header, self);
    }
  }
  return false;
}

}  // namespace

void GvWakeWaitersOf(const DISPATCHER_HEADER* header) {
  if (WaitersOf(header) == 0) return;
  auto list = WaitLists().find(header);
  if (list == WaitLists().end()) return;
  const bool one = header->Type == MutantObject || header->Type == EventSynchronizationObject;
  for (WaitBlock* block : list->second) {
    if (one && block->woken) continue;  // already on its way to take it
    block->woken = true;
    block->wake.notify_one();
    if (one) return;
  }
}

std::mutex& GvDispatcherLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

void GvInitDispatcherHeader(DISPATCHER_HEADER* header, UCHAR type, LONG state) {
  header->Type = type;
  header->Initialised = GV_DISPATCHER_INITIALISED;
  SetWaiters(header, 0);
  header->SignalState = state;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON wait_reason, KPROCESSOR_MODE wait_mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout) {
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  if (!header || header->Initialised != GV_DISPATCHER_INITIALISED || !KnownType(header->Type)) {
    DbgPrint("nt: wait on %p, which is not an initialised dispatcher object\n", object);
    return STATUS_INVALID_PARAMETER;
  }
  KTHREAD* self = KeGetCurrentThread();
  if (header->Type == MutantObject && TryTakeMutex(reinterpret_cast<KMUTEX*>(header), self)) return STATUS_SUCCESS;
  if (!(timeout && timeout->QuadPart == 0) && SpinFor(header, self)) return STATUS_SUCCESS;
  std::optional<SteadyTime> deadline = Deadline(timeout);
  std::unique_lock<std::mutex> lock(GvDispatcherLock());
  if (TakeIfAvailable(header, self)) return STATUS_SUCCESS;
  WaitBlock block;
  AddWaiter(header, &block);
  bool taken = false;
  while (!(taken = TakeIfAvailable(header, self))) {
    block.woken = false;
    if (!deadline) {
      block.wake.wait(lock);
    } else if (block.wake.wait_until(lock, *deadline) == std::cv_status::timeout) {
      taken = TakeIfAvailable(header, self);
      break;
    }
  }
  RemoveWaiter(header, &block);
  return taken ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

// Mutex.

void KeInitializeMutex(KMUTEX* mutex, ULONG level) {
  std::lock_guard<std::mutex> lock(GvDispatcherLock());
  GvInitDispatcherHeader(&mutex->Header, MutantObject, 1);
  mutex->OwnerThread = nullptr;
  mutex->Level = level;
  mutex->Spare = 0;
}

LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN wait) {
  KTHREAD* self = KeGetCurrentThread();
  if (mutex->Header.Initialised == GV_DISPATCHER_INITIALISED && OwnerOf(mutex) == self) {
    LONG state = MutexState(mutex) + 1;
    SetMutexState(mutex, state);
    if (state == 1) {
      __atomic_store_n(&mutex->OwnerThread, nullptr, __ATOMIC_SEQ_CST);
      if (WaitersOf(&mutex->Header) != 0) {
        std::lock_guard<std::mutex> lock(GvDispatcherLock());
        GvWakeWaitersOf(&mutex->Header);
      }
    }
    return STATUS_SUCCESS;
  }
  DbgPrint("nt: KeReleaseMutex(%p) by a thread that does not own it\n", static_cast<void*>(mutex));
  return STATUS_MUTANT_NOT_OWNED;
}

LONG KeReadStateMutex(KMUTEX* mutex) { return MutexState(mutex); }

// Event.

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
  std::lock_guard<std::mutex> lock(GvDispatcherLock());
  GvInitDispatcherHeader(&event->Header,
                         type == SynchronizationEvent ? EventSynchronizationObject
                                                      : EventNotificationObject,
                         state ? 1 : 0);
}

LONG KeSetEvent(KEVENT* event, KPRIORITY increment, BOOLEAN wait) {
  std::lock_guard<std::mutex> lock(GvDispatcherLock());
  LONG previous = event->Header.SignalState;
  __atomic_store_n(&event->Header.SignalState, 1, __ATOMIC_RELAXED);  // a spinning waiter reads it unlocked
  GvWakeWaitersOf(&event->Header);
  return previous;
}

void KeClearEvent(KEVENT* event) {
  std::lock_guard<std::mutex> lock(GvDispatcherLock());
  __atomic_store_n(&event->Header.SignalState, 0, __ATOMIC_RELAXED);
}

LONG KeResetEvent(KEVENT* event) {
  std::lock_guard<std::mutex> lock(GvDispatcherLock());
  LONG previous = event->Header.SignalState;
  __atomic_store_n(&event->Header.SignalState, 0, __ATOMIC_RELAXED);
  return previous;
}

LONG KeReadStateEvent(KEVENT* event) {
  std::lock_guard<std::mutex> lock(GvDispatcherLock());
  return event->Header.SignalState;
}
