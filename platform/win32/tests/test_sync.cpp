// Events, mutexes, threads and the waits on them.
#include <gtest/gtest.h>

#include <atomic>

#include "win32/Error.h"
#include "win32/Sync.h"

namespace {

// Drives events, mutexes and threads through the Win32 calls and checks what each wait returns and
// which state it leaves behind. Closer closes a handle at the end of its scope, also when an
// ASSERT leaves the test early. The small thread functions act on the one handle they are given,
// and most tests read their results from the thread's exit code after waiting for it to end. A
// timeout of 0 polls a state without blocking.
struct Closer {
  HANDLE h;
  ~Closer() { CloseHandle(h); }
};

TEST(SyncTest, EventsReleaseWaitersByTheirResetKind) {
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Created already set, so the first wait succeeds without a SetEvent.
  HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  Closer a{manual}, b{automatic};
  ASSERT_NE(manual, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);  // reset by the first wait
  ASSERT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0);  // stays set
  ASSERT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_TIMEOUT);
  // Events exist only without a name; asking for one is refused rather than ignored.
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

DWORD SetAfterStart(LPVOID event) {
  // Set before the return, so whoever has waited for the thread's end finds the event set.
  SetEvent(event);
  return 42;
}

TEST(SyncTest, ThreadsEndWithTheirExitCode) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Closer e{event};
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, SetAfterStart, event, 0, &id);
  ASSERT_NE(thread, nullptr);
  Closer t{thread};
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  // The handle is valid but belongs to an event, and that counts as an invalid handle here.
  EXPECT_FALSE(GetExitCodeThread(event, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Gives 7 only if the gate was really opened, so a failed wait shows up in the exit code.
DWORD WaitForGate(LPVOID gate) { return WaitForSingleObject(gate, INFINITE) == WAIT_OBJECT_0 ? 7 : 0; }

TEST(SyncTest, RunningThreadIsStillActiveAndWaitsTimeOut) {
  HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Closer g{gate};
  HANDLE thread = CreateThread(nullptr, 0, WaitForGate, gate, 0, nullptr);
  Closer t{thread};
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  // The thread cannot have ended yet, since nothing has opened the gate.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
  // Must come before the endless wait below, or both threads would wait forever.
  SetEvent(gate);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
}

// The exit code is the wait's own result. The mutex is released only if it was taken, so this
// thread never leaves it abandoned.
DWORD TryMutex(LPVOID mutex) {
  DWORD rc = WaitForSingleObject(mutex, 0);
  if (rc == WAIT_OBJECT_0) ReleaseMutex(mutex);
  return rc;
}

DWORD TakeAndEnd(LPVOID mutex) { return WaitForSingleObject(mutex, INFINITE); }

TEST(SyncTest, MutexIsRecursiveOwnerCheckedAndAbandoned) {
  HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
  Closer m{mutex};
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // the owner takes it again
  // The attempt needs another thread, because the owner would simply take the mutex once more.
  HANDLE other = CreateThread(nullptr, 0, TryMutex, mutex, 0, nullptr);
  WaitForSingleObject(other, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(other, &code);
  EXPECT_EQ(code, WAIT_TIMEOUT);
  CloseHandle(other);
  // Two releases match the two times it was taken, at creation and by the wait; a third finds no
  // owner.
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

  // A thread that ends while it owns the mutex leaves it abandoned.
  HANDLE taker = CreateThread(nullptr, 0, TakeAndEnd, mutex, 0, nullptr);
  WaitForSingleObject(taker, INFINITE);
  CloseHandle(taker);
  // An abandoned mutex still passes to the waiter, which therefore has to release it. The next
  // wait reports plain success again.
  EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST(SyncTest, WaitForMultipleObjectsAnyAllAndErrors) {
  HANDLE a = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE b = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  Closer ca{a}, cb{b};
  HANDLE both[2] = {a, b};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 5), WAIT_TIMEOUT);
  SetEvent(b);
  // The result carries the index of the event that was set, here 1 for the second.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);  // b reset itself
  SetEvent(a);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 5), WAIT_TIMEOUT);    // b is not set
  SetEvent(b);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);  // taken with the others

  EXPECT_EQ(WaitForMultipleObjects(0, both, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // One bad handle fails the whole call, even though the event before it is set.
  HANDLE bad[2] = {a, reinterpret_cast<HANDLE>(0x4)};
  EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(a);
  // Keeps the Closer from closing the same handle value a second time.
  ca.h = nullptr;
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_FAILED);  // closed
  EXPECT_FALSE(CloseHandle(a));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
