// Bug-check callbacks: a list of registered records run in order.
#include "nt/BugCheck.h"

#include <sched.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

std::mutex& Lock() {
  // Never freed, so static destruction at exit cannot take it from a thread still using the list.
  static std::mutex* lock = new std::mutex;  // lives for the process
  return *lock;
}

std::vector<KBUGCHECK_CALLBACK_RECORD*>& Records() {
  static auto* records = new std::vector<KBUGCHECK_CALLBACK_RECORD*>;
  return *records;
}

}  // namespace

BOOLEAN KeRegisterBugCheckCallback(KBUGCHECK_CALLBACK_RECORD* record, PKBUGCHECK_CALLBACK_ROUTINE routine,
                                   PVOID buffer, ULONG length, const char* component) {
  std::lock_guard<std::mutex> lock(Lock());
  // Registered must be zero before a record's first registration; a second one returns FALSE and
  // leaves its fields as they are.
  if (!record || record->Registered) return FALSE;
  record->CallbackRoutine = routine;
  record->Buffer = buffer;
  record->Length = length;
  record->Component = component;
  record->Registered = TRUE;
  Records().push_back(record);
  return TRUE;
}

BOOLEAN KeDeregisterBugCheckCallback(KBUGCHECK_CALLBACK_RECORD* record) {
  std::lock_guard<std::mutex> lock(Lock());
  auto& records = Records();
  // Searches by address without reading the record, so null or an unregistered one just gives
  // FALSE.
  auto it = std::find(records.begin(), records.end(), record);
  if (it == records.end()) return FALSE;
  records.erase(it);
  record->Registered = FALSE;
  return TRUE;
}

void GvRunBugCheckCallbacks() {
  // Held while the routines run, so none may register or deregister a record: the mutex is not
  // recursive.
  std::lock_guard<std::mutex> lock(Lock());
  for (KBUGCHECK_CALLBACK_RECORD* record : Records()) {
    if (record->CallbackRoutine) record->CallbackRoutine(record->Buffer, record->Length);
  }
}

ULONG KeGetCurrentProcessorNumber() {
  int cpu = sched_getcpu();
  // sched_getcpu gives -1 on failure, which becomes processor 0.
  return cpu < 0 ? 0 : static_cast<ULONG>(cpu);
}
