// Executive work queues: a work item queued here runs its routine on one of
// a few system threads kept per queue (started on first use). The caller
// owns the item; the routine may free it, and the queue never touches an
// item after calling its routine. GvStopWorkQueues runs what is queued, then
// ends the threads, so a test or a stopping machine ends cleanly; a later
// ExQueueWorkItem starts them again. Safe across threads.
#pragma once

#include "nt/Types.h"

using PWORKER_THREAD_ROUTINE = void (*)(PVOID parameter);

struct WORK_QUEUE_ITEM {
  LIST_ENTRY List;
  PWORKER_THREAD_ROUTINE WorkerRoutine;
  PVOID Parameter;
};
using PWORK_QUEUE_ITEM = WORK_QUEUE_ITEM*;

enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1 };

// Threads per queue.
constexpr int GV_WORK_QUEUE_THREADS = 2;

inline void ExInitializeWorkItem(WORK_QUEUE_ITEM* item, PWORKER_THREAD_ROUTINE routine,
                                 PVOID parameter) {
  item->List.Flink = item->List.Blink = nullptr;
  item->WorkerRoutine = routine;
  item->Parameter = parameter;
}

// Queues the item; its routine runs soon on a thread of the queue. An item
// that cannot be run because no thread can be started is run on the calling
// thread instead (with a debug line), so it is never lost.
void ExQueueWorkItem(WORK_QUEUE_ITEM* item, WORK_QUEUE_TYPE queue_type);

// Runs everything queued, ends the queues' threads and waits until they
// have. Items queued by running items are run too. Must not be called from
// a work item (it would wait for its own thread).
void GvStopWorkQueues();
