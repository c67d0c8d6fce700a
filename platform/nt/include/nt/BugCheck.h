// Bug-check callbacks: a driver registers a routine and a buffer that the
// routine fills when the system stops on a fatal error, for crash analysis.
// On Linux the machine runs the registered callbacks when it stops on a
// fatal signal (GvRunBugCheckCallbacks), and tests run them directly.
//
// Thread safety: registration and the run are serialised by one lock; a
// callback must take no lock and call nothing that waits.
#pragma once

#include "nt/Types.h"

using PKBUGCHECK_CALLBACK_ROUTINE = void (*)(PVOID buffer, ULONG length);

struct KBUGCHECK_CALLBACK_RECORD {
  LIST_ENTRY Entry;
  PKBUGCHECK_CALLBACK_ROUTINE CallbackRoutine;
  PVOID Buffer;
  ULONG Length;
  const char* Component;
  BOOLEAN Registered;
};

inline void KeInitializeCallbackRecord(KBUGCHECK_CALLBACK_RECORD* record) {
  record->Entry.Flink = record->Entry.Blink = nullptr;
  record->CallbackRoutine = nullptr;
  record->Buffer = nullptr;
  record->Length = 0;
  record->Component = nullptr;
  record->Registered = FALSE;
}

// Registers the callback with its buffer and component name (kept by
// pointer: it must outlive the registration). FALSE when the record is
// registered already.
BOOLEAN KeRegisterBugCheckCallback(KBUGCHECK_CALLBACK_RECORD* record, PKBUGCHECK_CALLBACK_ROUTINE routine,
                                   PVOID buffer, ULONG length, const char* component);

// Removes the registration; FALSE when the record is not registered.
BOOLEAN KeDeregisterBugCheckCallback(KBUGCHECK_CALLBACK_RECORD* record);

// Calls every registered callback with its buffer, in registration order.
void GvRunBugCheckCallbacks();

// The number of the processor the calling thread runs on.
ULONG KeGetCurrentProcessorNumber();
