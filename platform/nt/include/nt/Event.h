// KEVENT: kernel events. A notification event stays signalled until cleared
// and releases every waiter; a synchronisation event releases exactly one
// waiter and resets itself as it does. Waited for with KeWaitForSingleObject
// (nt/Dispatcher.h). Safe across threads; the structure is plain memory that
// KeInitializeEvent sets up.
#pragma once

#include "nt/Dispatcher.h"
#include "nt/Types.h"

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;

// Sets up an event of the type, signalled when state is TRUE.
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);

// Signals the event and wakes its waiters. increment and wait are ignored.
// Returns the previous state (0 or 1).
LONG KeSetEvent(KEVENT* event, KPRIORITY increment, BOOLEAN wait);

// Makes the event non-signalled.
void KeClearEvent(KEVENT* event);

// Makes the event non-signalled; returns the previous state (0 or 1).
LONG KeResetEvent(KEVENT* event);

// The current state: 1 signalled, 0 not.
LONG KeReadStateEvent(KEVENT* event);
