/*
 * Runs system threads, handles, the clock and work queues through NT-style calls and checks their
 * results. Thread tests share one path: Start returns a referenced object, WaitBounded waits for
 * it to end, the test reads what the thread left behind, then drops the reference. Queue tests
 * share a Batch on the test's stack, which QueueBatch fills with heap items and CountAndFree
 * counts down to an event. Both depend on the wait or the queue stop coming before the results are
 * read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "nt/Clock.h"
#include "nt/Event.h"
#include "nt/Object.h"
#include "nt/Thread.h"
#include "nt/WorkQueue.h"

namespace {

NTSTATUS WaitBounded(PVOID object) {
  LARGE_INTEGER limit;
  // Negative means relative to now, in units of 100 ns: 10000 units make 1 ms, and 10000 of those
  // make the limit. A thread that hangs then fails the caller's status check instead of blocking
  // the run.
  limit.QuadPart = -10000LL * 10000;  // 10 s
  return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &limit);
}

// Starts a system thread and hands back its referenced object; the handle is
// closed at once, as the filter does after referencing it.
PETHREAD Start(PKSTART_ROUTINE routine, PVOID context) {
  HANDLE handle = nullptr;
  // EXPECT is used because gtest's ASSERT macros return void and cannot stand in a function that
  // returns a value.
  EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine,
                                 context),
            STATUS_SUCCESS);
  PVOID object = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, PsThreadType, KernelMode, &object,
                                      nullptr),
            STATUS_SUCCESS);
  // The reference taken above keeps the object valid without the handle, so each Start needs a
  // matching ObDereferenceObject.
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  return static_cast<PETHREAD>(object);
}

struct RunRecord {
  std::atomic<bool> ran{false};
  std::atomic<bool> after_terminate{false};
  std::atomic<bool> system{false};
};

void Terminate(RunRecord* record) {
  // Called one frame below ThreadBody, so neither function returns. The status differs from
  // STATUS_SUCCESS, which Plain's thread ends with by simply returning.
  PsTerminateSystemThread(static_cast<NTSTATUS>(0x1234));
  record->after_terminate = true;  // never reached
}

void ThreadBody(PVOID context) {
  auto* record = static_cast<RunRecord*>(context);
  record->ran = true;
  record->system = PsIsSystemThread(KeGetCurrentThread()) == TRUE;
  Terminate(record);
}

void Plain(PVOID context) { static_cast<RunRecord*>(context)->ran = true; }

}  // namespace

TEST(SystemThread, RunsAndCanBeWaitedFor) {
  ULONG handles = GvOpenHandleCount();
  RunRecord record;
  PETHREAD thread = Start(Plain, &record);
  ASSERT_EQ(WaitBounded(thread), STATUS_SUCCESS);
  EXPECT_TRUE(record.ran);
  EXPECT_EQ(GvThreadExitStatus(thread), STATUS_SUCCESS);
  // Waiting on an ended thread returns at once, again and again.
  EXPECT_EQ(WaitBounded(thread), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  EXPECT_EQ(GvOpenHandleCount(), handles);
}

TEST(SystemThread, TerminateEndsOnlyTheThreadWithItsStatus) {
  RunRecord record;
  PETHREAD thread = Start(ThreadBody, &record);
  ASSERT_EQ(WaitBounded(thread), STATUS_SUCCESS);
  EXPECT_TRUE(record.ran);
  EXPECT_TRUE(record.system);
  EXPECT_FALSE(record.after_terminate);
  EXPECT_EQ(GvThreadExitStatus(thread), static_cast<NTSTATUS>(0x1234));
  ObDereferenceObject(thread);
}

TEST(SystemThread, TerminateOnAnOrdinaryThreadIsRefused) {
  // This thread was not made by PsCreateSystemThread, so the call must return an error and leave
  // the test running.
  EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(PsIsSystemThread(KeGetCurrentThread()));
}

TEST(SystemThread, AnOrdinaryThreadsObjectIsSignalledWhenItExits) {
  PETHREAD seen = nullptr;
  std::thread([&] {
    seen = KeGetCurrentThread();
    // The reference lets the object outlive its thread, which is gone once join returns.
    ObReferenceObject(seen);
    EXPECT_EQ(KeGetCurrentThread(), seen);
  }).join();
  ASSERT_NE(seen, nullptr);
  LARGE_INTEGER none;
  // A zero timeout only polls, so success means the object was already signalled.
  none.QuadPart = 0;
  EXPECT_EQ(KeWaitForSingleObject(seen, Executive, KernelMode, FALSE, &none), STATUS_SUCCESS);
  ObDereferenceObject(seen);
}

TEST(Handles, CloseTwiceAndWrongTypeAndPriority) {
  HANDLE handle = nullptr;
  PVOID object = nullptr;
  ASSERT_EQ(ObOpenObjectByPointer(KeGetCurrentThread(), 0, nullptr, THREAD_ALL_ACCESS, PsThreadType,
                                  KernelMode, &handle),
            STATUS_SUCCESS);
  EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, PsProcessType, KernelMode, &object, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);

  KPRIORITY priority = 16;
  EXPECT_EQ(ZwSetInformationThread(handle, ThreadPriority, &priority, sizeof priority), STATUS_SUCCESS);
  EXPECT_EQ(KeQueryPriorityThread(KeGetCurrentThread()), 16);
  priority = 40;
  EXPECT_EQ(ZwSetInformationThread(handle, ThreadPriority, &priority, sizeof priority),
            STATUS_INVALID_PARAMETER);
  // The value is still the rejected 40, so this status shows that the length is checked before the
  // value.
  EXPECT_EQ(ZwSetInformationThread(handle, ThreadPriority, &priority, 2), STATUS_INFO_LENGTH_MISMATCH);

  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr),
            STATUS_INVALID_HANDLE);
  // A valid value again, leaving the closed handle as the only reason to fail.
  priority = 16;
  EXPECT_EQ(ZwSetInformationThread(handle, ThreadPriority, &priority, sizeof priority),
            STATUS_INVALID_HANDLE);

  // The pseudo handle names the calling thread.
  ASSERT_EQ(ObReferenceObjectByHandle(NtCurrentThread(), 0, PsThreadType, KernelMode, &object, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(object, KeGetCurrentThread());
  ObDereferenceObject(object);
}

TEST(Time, SystemTimeCountsFrom1601) {
  GvSetClock(GvTime(std::chrono::seconds(0)));
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  // The seconds from 1601 to 1970, 11644473600, times 10000000 units of 100 ns. One more second
  // adds 10000000 below.
  EXPECT_EQ(t.QuadPart, 116444736000000000LL);
  GvSetClock(GvTime(std::chrono::seconds(1)));
  KeQuerySystemTime(&t);
  EXPECT_EQ(t.QuadPart, 116444736010000000LL);
  GvSetClock(std::nullopt);

  LARGE_INTEGER interval;
  interval.QuadPart = -10000;  // 1 ms
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
}

namespace {

struct Batch {
  std::atomic<int> ran{0};
  std::atomic<int> on_system_thread{0};
  // Not atomic: it is written before the first item is queued and only read afterwards.
  int expected = 0;
  KEVENT done;
};

struct OwnedItem {
  WORK_QUEUE_ITEM item;
  Batch* batch;
};

// Runs on a queue thread and frees its own item, as the filter's items do.
void CountAndFree(PVOID parameter) {
  auto* owned = static_cast<OwnedItem*>(parameter);
  Batch* batch = owned->batch;
  // The batch pointer is copied out first, since owned cannot be read after this.
  delete owned;
  // Counted before ran, so when the last item sets the event this total is complete too. Each
  // increment of ran yields a different value, so exactly one item sees the expected count.
  if (PsIsSystemThread(KeGetCurrentThread())) ++batch->on_system_thread;
  if (++batch->ran == batch->expected) KeSetEvent(&batch->done, 0, FALSE);
}

void QueueBatch(Batch& batch, int count) {
  batch.expected = count;
  // Count and event must be ready before the loop, as an item may run as soon as it is queued.
  KeInitializeEvent(&batch.done, NotificationEvent, FALSE);
  for (int i = 0; i < count; ++i) {
    auto* owned = new OwnedItem{{}, &batch};
    ExInitializeWorkItem(&owned->item, CountAndFree, owned);
    // Even items go to the critical queue and odd ones to the delayed queue: 40 items give 20
    // each, 5 give 3 and 2.
    ExQueueWorkItem(&owned->item, i % 2 ? DelayedWorkQueue : CriticalWorkQueue);
  }
}

}  // namespace

TEST(WorkQueue, ItemsRunOnSystemThreads) {
  Batch batch;
  QueueBatch(batch, 40);
  ASSERT_EQ(WaitBounded(&batch.done), STATUS_SUCCESS);
  EXPECT_EQ(batch.ran.load(), 40);
  EXPECT_EQ(batch.on_system_thread.load(), 40);
  GvStopWorkQueues();
}

TEST(WorkQueue, StopRunsWhatIsQueuedAndQueuesRestart) {
  ULONG handles = GvOpenHandleCount();
  Batch first;
  QueueBatch(first, 30);
  // There is no wait before this, so the stop itself must let all 30 items run before it returns.
  GvStopWorkQueues();
  EXPECT_EQ(first.ran.load(), 30);
  EXPECT_EQ(GvOpenHandleCount(), handles);

  Batch second;
  QueueBatch(second, 5);
  ASSERT_EQ(WaitBounded(&second.done), STATUS_SUCCESS);
  GvStopWorkQueues();
  EXPECT_EQ(GvOpenHandleCount(), handles);
}
