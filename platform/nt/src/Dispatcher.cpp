#include "nt/Dispatcher.h"

#include <atomic>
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
// compare-and-swap of the word from 0 to its own address, and its owner
// releases it by one compare-and-swap back to 0, so neither needs the
// dispatcher lock while nobody waits. Bit 0 of the word is set, under the
// dispatcher lock, while threads are listed waiting for the mutex (a free
// mutex with waiters holds 1). A waiter sets the bit and then looks at the
// owner once more before it sleeps; a release whose compare-and-swap meets
// the bit hands over under the dispatcher lock: it wakes a waiter and then
// stores the new word, its last touch of the mutex. So the release that
// makes the mutex free is one atomic step, after which it reads nothing of
// the mutex (whose next owner may free it at once), and either the waiter
// sees the mutex free or the release sees the waiter. Only the owner
// changes the signal state (1 - times held) while it holds the mutex.
constexpr uintptr_t kMutexWaitersBit = 1;

uintptr_t OwnerWord(const KMUTEX* mutex) { return __atomic_load_n(&mutex->OwnerWord, __ATOMIC_SEQ_CST); }

uintptr_t OwnerPart(uintptr_t word) { return word & ~kMutexWaitersBit; }

uintptr_t AsOwner(const KTHREAD* thread) { return reinterpret_cast<uintptr_t>(thread); }

bool CompareExchangeOwner(KMUTEX* mutex, uintptr_t expected, uintptr_t desired) {
  return __atomic_compare_exchange_n(&mutex->OwnerWord, &expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

LONG MutexState(const KMUTEX* mutex) { return __atomic_load_n(&mutex->Header.SignalState, __ATOMIC_RELAXED); }

void SetMutexState(KMUTEX* mutex, LONG state) {
  __atomic_store_n(&mutex->Header.SignalState, state, __ATOMIC_RELAXED);
}

USHORT WaitersOf(const DISPATCHER_HEADER* header) { return __atomic_load_n(&header->Waiters, __ATOMIC_SEQ_CST); }

void SetWaiters(DISPATCHER_HEADER* header, USHORT waiters) {
  __atomic_store_n(&header->Waiters, waiters, __ATOMIC_SEQ_CST);
}

std::atomic<GvDispatcherHook> gTestHook{nullptr};

void TestHook(GV_DISPATCHER_HOOK_POINT point, const void* object) {
  if (GvDispatcherHook hook = gTestHook.load(std::memory_order_acquire)) hook(point, object);
}

// Takes the mutex for self when it is free (waiters or not, as under the
// lock: the compare-and-swap keeps the waiters bit as it finds it, and fails
// if the bit changes meanwhile), or once more when self holds it; false
// otherwise. Needs no lock, so a thread that finds the mutex free while
// others are listed need not queue behind them for the dispatcher lock.
bool TryTakeMutex(KMUTEX* mutex, KTHREAD* self) {
  uintptr_t word = OwnerWord(mutex);
  if (OwnerPart(word) == AsOwner(self)) {
    SetMutexState(mutex, MutexState(mutex) - 1);
    return true;
  }
  if (OwnerPart(word) != 0 || !CompareExchangeOwner(mutex, word, AsOwner(self) | word)) return false;
  SetMutexState(mutex, 0);
  return true;
}

// Takes the mutex for self when it is free (waiters or not: a woken waiter
// and a newcomer compete alike), keeping the waiters bit. Caller holds the
// dispatcher lock, under which alone the bit changes.
bool TakeMutexLocked(KMUTEX* mutex, KTHREAD* self) {
  uintptr_t word = OwnerWord(mutex);
  if (OwnerPart(word) == AsOwner(self)) {
    SetMutexState(mutex, MutexState(mutex) - 1);
    return true;
  }
  if (OwnerPart(word) != 0 || !CompareExchangeOwner(mutex, word, AsOwner(self) | word)) return false;
  SetMutexState(mutex, 0);
  return true;
}

// Takes what a satisfied wait takes when the calling thread could take the
// object now; false when it cannot. Caller holds the dispatcher lock.
bool TakeIfAvailable(DISPATCHER_HEADER* header, KTHREAD* self) {
  if (header->Type == MutantObject) return TakeMutexLocked(reinterpret_cast<KMUTEX*>(header), self);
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
// object it waits for (first come, first listed), so a signal wakes only the
// waiters of its object: one for a mutex, all for a notification event or a
// thread. A synchronisation event set while threads wait is handed to the
// first listed waiter it was not yet handed to and stays non-signalled, so
// each set releases one waiter, however soon the next set follows. A mutex
// is not handed over: the woken waiter competes for it, and one that finds
// it taken again waits again and is woken again. A waiter that leaves on its
// time-out does so under the lock in the same step as its last look at the
// object (taking it if it is free or was handed to it), so no wake is lost
// with it. The header's waiter count lets a signal without waiters skip the
// look-up; a count that reaches its ceiling stays there. Everything here is
// guarded by the dispatcher lock.
constexpr USHORT kWaitersCeiling = 0xFFFF;

struct WaitBlock {
  std::condition_variable wake;
  bool woken = false;   // signalled and not yet back to its look at the object
  bool granted = false;  // a synchronisation event was handed to it
};

using WaitListMap = std::unordered_map<const DISPATCHER_HEADER*, std::vector<WaitBlock*>>;

// The dispatcher lock is one lock per object in effect: objects are spread
// over shards by address, each shard with its own lock and wait lists, as
// no wait here names more than one object. So the waits and signals of one
// busy object (a file's event, say) never queue behind another's.
constexpr size_t kDispatcherShards = 64;

struct alignas(64) DispatcherShard {
  std::mutex lock;
  WaitListMap lists;
};

DispatcherShard& ShardOf(const void* object) {
  static auto* shards = new DispatcherShard[kDispatcherShards];  // never destroyed
  auto address = reinterpret_cast<uintptr_t>(object);
  return shards[(address >> 6 ^ address >> 12) % kDispatcherShards];
}

WaitListMap& WaitLists(const DISPATCHER_HEADER* header) { return ShardOf(header).lists; }

std::vector<WaitBlock*>* ListedWaiters(const DISPATCHER_HEADER* header) {
  WaitListMap& lists = WaitLists(header);
  auto list = lists.find(header);
  return list == lists.end() ? nullptr : &list->second;
}

void AddWaiter(DISPATCHER_HEADER* header, WaitBlock* block) {
  WaitLists(header)[header].push_back(block);
  USHORT waiters = WaitersOf(header);
  if (waiters != kWaitersCeiling) SetWaiters(header, waiters + 1);
  if (header->Type == MutantObject)
    __atomic_fetch_or(&reinterpret_cast<KMUTEX*>(header)->OwnerWord, kMutexWaitersBit, __ATOMIC_SEQ_CST);
}

void RemoveWaiter(DISPATCHER_HEADER* header, WaitBlock* block) {
  bool none_left = true;
  if (std::vector<WaitBlock*>* list = ListedWaiters(header)) {
    std::erase(*list, block);
    none_left = list->empty();
    if (none_left) WaitLists(header).erase(header);
  }
  USHORT waiters = WaitersOf(header);
  if (waiters != kWaitersCeiling && waiters > 0) SetWaiters(header, waiters - 1);
  if (none_left && header->Type == MutantObject)
    __atomic_fetch_and(&reinterpret_cast<KMUTEX*>(header)->OwnerWord, ~kMutexWaitersBit, __ATOMIC_SEQ_CST);
}

// Wakes the first listed waiter not already on its way; false when there is
// none.
bool WakeOne(std::vector<WaitBlock*>* list, bool grant) {
  if (!list) return false;
  for (WaitBlock* block : *list) {
    if (block->woken || block->granted) continue;
    block->woken = true;
    block->granted = grant;
    block->wake.notify_one();
    return true;
  }
  return false;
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
// for a while before sleeping spares the sleep and the wake-up, each a pair
// of host calls and a context switch (tens of microseconds under a
// hypervisor), when threads take turns at one object: with many threads at
// one busy mutex, sleepers otherwise pile up behind their own wake-ups while
// the mutex stands free. The looks are bounded by time, not by count, as a
// pause lasts from a few to over a hundred nanoseconds by processor. True
// when the object was taken meanwhile.
constexpr auto kSpinTime = std::chrono::microseconds(50);
constexpr int kLooksPerClockRead = 32;

template <typename Look>
bool SpinWhile(Look look) {
  const SteadyTime until = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < kLooksPerClockRead; ++i) {
      CpuRelax();
      if (look()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

bool SpinFor(DISPATCHER_HEADER* header, KTHREAD* self) {
  if (header->Type == MutantObject) {
    auto* mutex = reinterpret_cast<KMUTEX*>(header);
    return SpinWhile([&] { return OwnerPart(OwnerWord(mutex)) == 0 && TryTakeMutex(mutex, self); });
  }
  if (header->Type != EventSynchronizationObject) return false;
  bool taken = false;
  SpinWhile([&] {
    if (__atomic_load_n(&header->SignalState, __ATOMIC_RELAXED) <= 0) return false;
    std::lock_guard<std::mutex> lock(GvDispatcherLock(header));
    TestHook(GvHookSpinnerTakingEvent, header);
    taken = TakeIfAvailable(header, self);
    return true;
  });
  return taken;
}

}  // namespace

void GvWakeWaitersOf(const DISPATCHER_HEADER* header) {
  if (WaitersOf(header) == 0) return;
  std::vector<WaitBlock*>* list = ListedWaiters(header);
  if (!list) return;
  if (header->Type == MutantObject || header->Type == EventSynchronizationObject) {
    WakeOne(list, false);
    return;
  }
  for (WaitBlock* block : *list) {
    block->woken = true;
    block->wake.notify_one();
  }
}

std::mutex& GvDispatcherLock(const void* object) { return ShardOf(object).lock; }

GvDispatcherHook GvSetDispatcherTestHook(GvDispatcherHook hook) { return gTestHook.exchange(hook); }

void GvInitDispatcherHeader(DISPATCHER_HEADER* header, UCHAR type, LONG state) {
  header->Type = type;
  header->Initialised = GV_DISPATCHER_INITIALISED;
  SetWaiters(header, 0);
  __atomic_store_n(&header->SignalState, state, __ATOMIC_RELAXED);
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
  std::unique_lock<std::mutex> lock(GvDispatcherLock(header));
  if (TakeIfAvailable(header, self)) return STATUS_SUCCESS;
  TestHook(GvHookWaiterBeforeListing, header);
  WaitBlock block;
  AddWaiter(header, &block);
  // Listed (for a mutex: its waiters bit set), the waiter looks once more
  // before each sleep.
  bool taken = false;
  while (!(taken = block.granted || TakeIfAvailable(header, self))) {
    block.woken = false;
    TestHook(GvHookWaiterBeforeSleep, header);
    if (!deadline) {
      block.wake.wait(lock);
    } else if (block.wake.wait_until(lock, *deadline) == std::cv_status::timeout) {
      taken = block.granted || TakeIfAvailable(header, self);
      break;
    }
    if (gTestHook.load(std::memory_order_acquire)) {
      lock.unlock();
      TestHook(GvHookWaiterWoken, header);
      lock.lock();
    }
  }
  RemoveWaiter(header, &block);
  return taken ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

// Mutex.

void KeInitializeMutex(KMUTEX* mutex, ULONG level) {
  std::lock_guard<std::mutex> lock(GvDispatcherLock(&mutex->Header));
  GvInitDispatcherHeader(&mutex->Header, MutantObject, 1);
  __atomic_store_n(&mutex->OwnerWord, 0, __ATOMIC_SEQ_CST);
  mutex->Level = level;
  mutex->Spare = 0;
}

LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN wait) {
  KTHREAD* self = KeGetCurrentThread();
  if (mutex->Header.Initialised == GV_DISPATCHER_INITIALISED && OwnerPart(OwnerWord(mutex)) == AsOwner(self)) {
    LONG state = MutexState(mutex) + 1;
    SetMutexState(mutex, state);
    if (state != 1) return STATUS_SUCCESS;
    // The last release: free it in one step unless threads wait (nothing of
    // the mutex is read after that step), else hand over under the lock.
    uintptr_t word = OwnerWord(mutex);
    TestHook(GvHookReleaseBeforeFree, mutex);
    if (word == AsOwner(self) && CompareExchangeOwner(mutex, word, 0)) return STATUS_SUCCESS;
    std::lock_guard<std::mutex> lock(GvDispatcherLock(&mutex->Header));
    std::vector<WaitBlock*>* list = ListedWaiters(&mutex->Header);
    WakeOne(list, false);
    __atomic_store_n(&mutex->OwnerWord, list ? kMutexWaitersBit : 0, __ATOMIC_SEQ_CST);
    return STATUS_SUCCESS;
  }
  DbgPrint("nt: KeReleaseMutex(%p) by a thread that does not own it\n", static_cast<void*>(mutex));
  return STATUS_MUTANT_NOT_OWNED;
}

LONG KeReadStateMutex(KMUTEX* mutex) { return MutexState(mutex); }

// Event.

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
  std::lock_guard<std::mutex> lock(GvDispatcherLock(&event->Header));
  GvInitDispatcherHeader(&event->Header,
                         type == SynchronizationEvent ? EventSynchronizationObject
                                                      : EventNotificationObject,
                         state ? 1 : 0);
}

LONG KeSetEvent(KEVENT* event, KPRIORITY increment, BOOLEAN wait) {
  std::lock_guard<std::mutex> lock(GvDispatcherLock(&event->Header));
  LONG previous = event->Header.SignalState;
  // A synchronisation event with a waiter it was not yet handed to goes to
  // that waiter and stays non-signalled.
  if (event->Header.Type == EventSynchronizationObject && WaitersOf(&event->Header) != 0 &&
      WakeOne(ListedWaiters(&event->Header), true))
    return previous;
  __atomic_store_n(&event->Header.SignalState, 1, __ATOMIC_RELAXED);  // a spinning waiter reads it unlocked
  GvWakeWaitersOf(&event->Header);
  return previous;
}

void KeClearEvent(KEVENT* event) {
  std::lock_guard<std::mutex> lock(GvDispatcherLock(&event->Header));
  __atomic_store_n(&event->Header.SignalState, 0, __ATOMIC_RELAXED);
}

LONG KeResetEvent(KEVENT* event) {
  std::lock_guard<std::mutex> lock(GvDispatcherLock(&event->Header));
  LONG previous = event->Header.SignalState;
  __atomic_store_n(&event->Header.SignalState, 0, __ATOMIC_RELAXED);
  return previous;
}

LONG KeReadStateEvent(KEVENT* event) {
  std::lock_guard<std::mutex> lock(GvDispatcherLock(&event->Header));
  return event->Header.SignalState;
}
