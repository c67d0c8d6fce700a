// KMUTEX: the kernel mutex. Recursive (its owner may acquire it again and
// must release it as often) and owner-checked (a release by any other thread
// is refused and changes nothing). Acquired with KeWaitForSingleObject
// (nt/Dispatcher.h). Safe across threads; the structure is plain memory that
// KeInitializeMutex sets up.
#pragma once

#include "nt/Dispatcher.h"
#include "nt/Types.h"

struct KTHREAD;

struct KMUTEX {
  DISPATCHER_HEADER Header;  // SignalState 1 free, 1 - n when held n times
  // The owner's address (0 while free), and bit 0 set while threads are
  // listed waiting for it (platform-private: see Dispatcher.cpp).
  uintptr_t OwnerWord;
  ULONG Level;
  ULONG Spare;
};
using KMUTANT = KMUTEX;
using PKMUTEX = KMUTEX*;

// Sets up a free mutex. level is kept and not checked.
void KeInitializeMutex(KMUTEX* mutex, ULONG level);

// Releases one acquisition by the calling thread; the last one frees the
// mutex and wakes a waiter. wait is ignored. Returns STATUS_SUCCESS, or
// STATUS_MUTANT_NOT_OWNED (with a debug line, mutex unchanged) when the
// caller does not own it.
LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN wait);

// The signal state: 1 when free, 1 - (times acquired) while held.
LONG KeReadStateMutex(KMUTEX* mutex);
