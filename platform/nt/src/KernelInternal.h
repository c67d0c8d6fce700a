// What the kernel objects of this library share inside it: the dispatcher
// lock and wake-up, and the layout of thread and process objects. Not part
// of the public interface.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "nt/Dispatcher.h"
#include "nt/Thread.h"

class GvToken;

// The lock over a dispatcher object's state (by its header's address: the
// objects are spread over a few locks). Never destroyed (detached threads
// may use it late).
std::mutex& GvDispatcherLock(const void* header);

// Wakes the threads waiting for header that its new state may release: one
// for a mutex or a synchronisation event, all for other objects. Caller
// holds the dispatcher lock and has signalled the object.
void GvWakeWaitersOf(const DISPATCHER_HEADER* header);

// Marks a header as initialised with its type and state. Caller holds the
// dispatcher lock or owns the object exclusively.
void GvInitDispatcherHeader(DISPATCHER_HEADER* header, UCHAR type, LONG state);

struct KTHREAD {
  DISPATCHER_HEADER Header;  // ThreadObject; signalled once the thread ended
  bool System = false;
  NTSTATUS ExitStatus = STATUS_PENDING;
  KPRIORITY Priority = 8;
  PEPROCESS Process = nullptr;  // referenced; null: the system process
  // Guarded by GvTokenLock(): the token the thread impersonates, or none.
  std::shared_ptr<GvToken> Impersonation;
};
static_assert(offsetof(KTHREAD, Header) == 0);

struct EPROCESS {
  ULONG Pid = 0;
  // Guarded by GvTokenLock(): the primary token.
  std::shared_ptr<GvToken> PrimaryToken;
};

// Guards the token pointers of threads and processes.
std::mutex& GvTokenLock();
