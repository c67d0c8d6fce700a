/*
 * Runs queued work items on system threads, with one queue for critical items and a second for
 * other types. Queueing an item starts the threads that are lacking, appends the item under the
 * queue's mutex and wakes a thread, which takes items from the head and calls them with the mutex
 * released. Stopping waits until the threads have drained the list and returned.
 */
#include "nt/WorkQueue.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "nt/Debug.h"
#include "nt/Dispatcher.h"
#include "nt/Object.h"
#include "nt/Thread.h"

namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable wake;
  LIST_ENTRY items;        // queued WORK_QUEUE_ITEMs
  bool stopping = false;
  std::vector<HANDLE> threads;  // handles of running queue threads
};

Queue& QueueOf(WORK_QUEUE_TYPE type) {
  static auto* queues = [] {
    auto* q = new Queue[2];  // never destroyed: threads may outlive statics
    InitializeListHead(&q[0].items);
    InitializeListHead(&q[1].items);
    return q;
  }();
  return queues[type == CriticalWorkQueue ? 0 : 1];
}

void QueueThread(PVOID context) {
  auto* queue = static_cast<Queue*>(context);
  std::unique_lock<std::mutex> lock(queue->mutex);
  while (true) {
    if (!IsListEmpty(&queue->items)) {
      LIST_ENTRY* entry = RemoveHeadList(&queue->items);
      auto* item = CONTAINING_RECORD(entry, WORK_QUEUE_ITEM, List);
      // Read under the lock and before the call, because nothing may touch the item once its
      // routine runs.
      PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
      PVOID parameter = item->Parameter;
      lock.unlock();
      routine(parameter);  // may free the item
      lock.lock();
      continue;
    }
    // Tested only when the list is empty, so items queued before a stop still run.
    if (queue->stopping) return;
    queue->wake.wait(lock);
  }
}

// Starts the queue's threads when none run. Caller holds the queue's lock.
// Returns false when not one could be started.
bool EnsureThreads(Queue& queue) {
  // A partial set is enough: a failed start ends the loop, and the next queued item tries again.
  while (queue.threads.size() < GV_WORK_QUEUE_THREADS) {
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, QueueThread, &queue)))
      break;
    queue.threads.push_back(handle);
  }
  return !queue.threads.empty();
}

void StopQueue(Queue& queue) {
  std::vector<HANDLE> threads;
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.stopping = true;
    // Taking the handles out lets the waits below run without the lock, which the threads need to
    // finish.
    threads.swap(queue.threads);
  }
  queue.wake.notify_all();
  for (HANDLE handle : threads) {
    ZwWaitForSingleObject(handle, FALSE, nullptr);
    ZwClose(handle);
  }
  std::lock_guard<std::mutex> lock(queue.mutex);
  queue.stopping = false;
}

}  // namespace

void ExQueueWorkItem(WORK_QUEUE_ITEM* item, WORK_QUEUE_TYPE queue_type) {
  Queue& queue = QueueOf(queue_type);
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (EnsureThreads(queue)) {
      InsertTailList(&queue.items, &item->List);
      queue.wake.notify_one();
      return;
    }
  }
  DbgPrint("nt: no work queue thread could be started; running the item inline\n");
  item->WorkerRoutine(item->Parameter);
}

void GvStopWorkQueues() {
  StopQueue(QueueOf(CriticalWorkQueue));
  StopQueue(QueueOf(DelayedWorkQueue));
}
