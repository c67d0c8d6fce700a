// Dispatcher objects: the common head of every object a kernel thread can
// wait for (events, mutexes, threads), and the waits. All dispatcher objects
// share one lock, as the kernel's dispatcher database does; a wait blocks on
// it until its object is signalled or the time-out passes. Signalling an
// object nobody waits on wakes no thread. A free mutex is taken, and
// released by its owner, without that lock while no thread waits for it.
// Safe across threads; the objects themselves are plain memory that may live
// in pool blocks and must be initialised before use.
#pragma once

#include "nt/Status.h"
#include "nt/Types.h"

enum GV_DISPATCHER_TYPE : UCHAR {
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  MutantObject = 2,
  ThreadObject = 6,
};

// Marks an initialised header, so a wait on zero-filled memory is refused
// rather than blocking for ever.
constexpr UCHAR GV_DISPATCHER_INITIALISED = 0xD5;

struct DISPATCHER_HEADER {
  UCHAR Type;         // GV_DISPATCHER_TYPE
  UCHAR Initialised;  // GV_DISPATCHER_INITIALISED once set up
  USHORT Waiters;     // threads blocked in a wait on it (platform-private)
  LONG SignalState;   // > 0 signalled
};
static_assert(sizeof(DISPATCHER_HEADER) == 8);

enum KWAIT_REASON { Executive = 0, UserRequest = 6, WrQueue = 15 };

// Waits until the object (an event, a mutex or a thread, starting with its
// DISPATCHER_HEADER) is signalled. timeout: null waits without limit; a
// negative value is a relative time in 100 ns units; zero only tests; a
// positive value is an absolute system time (KeQuerySystemTime). Acquiring a
// mutex makes the caller its owner; a synchronisation event is reset for
// the one waiter it releases. Returns STATUS_SUCCESS or STATUS_TIMEOUT;
// STATUS_INVALID_PARAMETER (and a debug line) for an object that was never
// initialised. wait_reason, wait_mode and alertable are accepted and ignored.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON wait_reason, KPROCESSOR_MODE wait_mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);

// Test hook: when set, called with the object concerned at each point below,
// so a test can hold a thread in the window between two steps. Programs
// never set it.
enum GV_DISPATCHER_HOOK_POINT {
  // A mutex's last release has looked whether threads wait and has not yet
  // made the mutex free. Called without the dispatcher lock.
  GvHookReleaseBeforeFree,
  // A wait found its object taken and has not yet listed itself as a waiter.
  // Called under the dispatcher lock.
  GvHookWaiterBeforeListing,
  // A listed waiter is about to sleep. Called under the dispatcher lock.
  GvHookWaiterBeforeSleep,
  // A waiter was woken and has not yet looked at its object. Called without
  // the dispatcher lock.
  GvHookWaiterWoken,
  // A waiter spinning before it sleeps saw a synchronisation event signalled
  // and is about to take it. Called under the dispatcher lock.
  GvHookSpinnerTakingEvent,
};
using GvDispatcherHook = void (*)(GV_DISPATCHER_HOOK_POINT point, const void* object);
// Installs the hook (null removes it); returns the previous one.
GvDispatcherHook GvSetDispatcherTestHook(GvDispatcherHook hook);
