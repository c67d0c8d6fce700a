/*
 * Implements spin locks on a plain integer word, 0 when free and 1 when held, and list operations
 * made under them. The IRQL is just a number kept per thread: the ordinary acquire raises it and
 * hands back the old level, which the caller must pass to the release. The DPC-level forms leave
 * it alone.
 */
#include "nt/SpinLock.h"

#include <atomic>
#include <thread>

namespace {

thread_local KIRQL tIrql = PASSIVE_LEVEL;

void Lock(KSPIN_LOCK* lock) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  for (int spins = 0;; ++spins) {
    // Reset on every pass, because a failed exchange overwrites expected with the value it found.
    ULONG_PTR expected = 0;
    if (word.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
    // The first 65 failed tries spin at full speed; after that the thread gives up its time slice
    // between tries.
    if (spins > 64) std::this_thread::yield();
  }
}

void Unlock(KSPIN_LOCK* lock) { std::atomic_ref<ULONG_PTR>(*lock).store(0, std::memory_order_release); }

// Inserts under the lock; returns the first entry before, or null.
LIST_ENTRY* InsertLocked(LIST_ENTRY* head, LIST_ENTRY* entry, KSPIN_LOCK* lock,
                         void (*insert)(LIST_ENTRY*, LIST_ENTRY*)) {
  KIRQL old = KfAcquireSpinLock(lock);
  // Must be read before the insertion, after which the list is no longer empty.
  LIST_ENTRY* first = IsListEmpty(head) ? nullptr : head->Flink;
  insert(head, entry);
  KfReleaseSpinLock(lock, old);
  return first;
}

}  // namespace

void KeInitializeSpinLock(KSPIN_LOCK* lock) { std::atomic_ref<ULONG_PTR>(*lock).store(0); }

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* old_irql) { *old_irql = KfAcquireSpinLock(lock); }

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL new_irql) { KfReleaseSpinLock(lock, new_irql); }

KIRQL KfAcquireSpinLock(KSPIN_LOCK* lock) {
  Lock(lock);
  KIRQL old = tIrql;
  tIrql = DISPATCH_LEVEL;
  return old;
}

void KfReleaseSpinLock(KSPIN_LOCK* lock, KIRQL new_irql) {
  tIrql = new_irql;
  Unlock(lock);
}

void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) { Lock(lock); }

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) { Unlock(lock); }

KIRQL KeGetCurrentIrql() { return tIrql; }

LIST_ENTRY* ExInterlockedInsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry, KSPIN_LOCK* lock) {
  return InsertLocked(head, entry, lock, InsertTailList);
}

LIST_ENTRY* ExInterlockedInsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry, KSPIN_LOCK* lock) {
  return InsertLocked(head, entry, lock, InsertHeadList);
}

LIST_ENTRY* ExInterlockedRemoveHeadList(LIST_ENTRY* head, KSPIN_LOCK* lock) {
  KIRQL old = KfAcquireSpinLock(lock);
  LIST_ENTRY* first = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
  KfReleaseSpinLock(lock, old);
  return first;
}
