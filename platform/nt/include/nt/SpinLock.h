// KSPIN_LOCK: a busy-wait lock for short sections, with the interrupt
// request level (IRQL) it stands for: acquiring raises the calling thread's
// level to DISPATCH_LEVEL and releasing restores it. There are no
// interrupts here; the level is only bookkeeping, per thread, that code can
// read with KeGetCurrentIrql. Safe across threads.
#pragma once

#include "nt/Types.h"

using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;
using KIRQL = UCHAR;
using PKIRQL = KIRQL*;

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

// Sets up a free spin lock.
void KeInitializeSpinLock(KSPIN_LOCK* lock);

// Takes the lock (spinning, then yielding) and stores the previous level.
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* old_irql);

// Frees the lock taken by KeAcquireSpinLock and restores the level.
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL new_irql);

// The same as a pair of calls that hand the old level back.
KIRQL KfAcquireSpinLock(KSPIN_LOCK* lock);
void KfReleaseSpinLock(KSPIN_LOCK* lock, KIRQL new_irql);

// Takes and frees the lock without changing the level (caller already at
// DISPATCH_LEVEL).
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock);

// The calling thread's current level (PASSIVE_LEVEL outside spin locks).
KIRQL KeGetCurrentIrql();

// Inserts at the tail / head under the lock. Returns the entry that was first
// before the insertion, or null when the list was empty.
LIST_ENTRY* ExInterlockedInsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry, KSPIN_LOCK* lock);
LIST_ENTRY* ExInterlockedInsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry, KSPIN_LOCK* lock);

// Unlinks and returns the first entry under the lock, or null when empty.
LIST_ENTRY* ExInterlockedRemoveHeadList(LIST_ENTRY* head, KSPIN_LOCK* lock);
