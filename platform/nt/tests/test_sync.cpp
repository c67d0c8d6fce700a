#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nt/Debug.h"
#include "nt/Event.h"
#include "nt/Mutex.h"
#include "nt/Pool.h"
#include "nt/SpinLock.h"
#include "nt/Thread.h"
#include "gvtest/Sanitizer.h"
#include "KernelInternal.h"

namespace {

LARGE_INTEGER Relative(LONGLONG milliseconds) {
  LARGE_INTEGER t;
  t.QuadPart = -milliseconds * 10000;
  return t;
}

// Bounded wait used where a test waits for another thread to get somewhere.
NTSTATUS WaitBounded(PVOID object) {
  LARGE_INTEGER limit = Relative(10000);
  return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &limit);
}

// Collects debug lines while it lives.
class DebugCapture {
 public:
  DebugCapture() {
    GvSetDebugHook([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_ += line;
    });
  }
  ~DebugCapture() { GvSetDebugHook(nullptr); }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::string lines_;
};

// A one-way signal between threads; a wait for it is bounded and says
// whether it came.
class Signal {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// Runs a function at the dispatcher's test hook points while it lives.
// The threads that may reach the hook are joined before it goes.
class DispatcherHook {
 public:
  using Function = std::function<void(GV_DISPATCHER_HOOK_POINT point, const void* object)>;
  explicit DispatcherHook(Function function) {
    function_ = std::move(function);
    GvSetDispatcherTestHook(&Call);
  }
  ~DispatcherHook() {
    GvSetDispatcherTestHook(nullptr);
    function_ = nullptr;
  }

 private:
  static void Call(GV_DISPATCHER_HOOK_POINT point, const void* object) { function_(point, object); }
  static inline Function function_;
};

// For a thread that waits without a time limit (so that a wake-up which
// never comes cannot be covered up by a time-out's last look): waits, bounded,
// for its signal that it got the object, and joins it. A thread left asleep
// can never be joined, so the test program then ends failing rather than hang.
void JoinOnceItGotIt(Signal& got, std::thread& thread, const char* what) {
  if (got.Wait()) {
    thread.join();
    return;
  }
  ADD_FAILURE() << what;
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

TEST(Mutex, RecursiveAcquireNeedsAsManyReleases) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateMutex(&mutex), -1);
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateMutex(&mutex), 0);

  // Still held once: another thread cannot take it.
  NTSTATUS other = STATUS_PENDING;
  std::thread([&] {
    LARGE_INTEGER none = Relative(0);
    other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &none);
  }).join();
  EXPECT_EQ(other, STATUS_TIMEOUT);

  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST(Mutex, ReleaseByNonOwnerIsRefusedAndChangesNothing) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  DebugCapture capture;
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);

  LONG refused = 0;
  std::thread([&] { refused = KeReleaseMutex(&mutex, FALSE); }).join();
  EXPECT_EQ(refused, STATUS_MUTANT_NOT_OWNED);
  EXPECT_EQ(KeReadStateMutex(&mutex), 0);
  EXPECT_NE(capture.Text().find("does not own"), std::string::npos);

  // The owner still holds it and can release it.
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), STATUS_SUCCESS);
  // A free mutex cannot be released by anyone.
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), STATUS_MUTANT_NOT_OWNED);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST(Mutex, WaiterGetsItWhenOwnerReleases) {
  KMUTEX mutex;
  KEVENT holding, got;
  KeInitializeMutex(&mutex, 0);
  KeInitializeEvent(&holding, NotificationEvent, FALSE);
  KeInitializeEvent(&got, NotificationEvent, FALSE);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);

  NTSTATUS timed = STATUS_PENDING, waited = STATUS_PENDING, released = STATUS_PENDING;
  std::thread waiter([&] {
    LARGE_INTEGER brief = Relative(20);
    timed = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &brief);
    KeSetEvent(&holding, 0, FALSE);
    waited = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    KeSetEvent(&got, 0, FALSE);
    released = KeReleaseMutex(&mutex, FALSE);
  });
  ASSERT_EQ(WaitBounded(&holding), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&got), 0);
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(WaitBounded(&got), STATUS_SUCCESS);
  waiter.join();
  EXPECT_EQ(timed, STATUS_TIMEOUT);
  EXPECT_EQ(waited, STATUS_SUCCESS);
  EXPECT_EQ(released, STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST(Mutex, ExcludesAcrossThreads) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        ++counter;
        KeReleaseMutex(&mutex, FALSE);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

// A release wakes one waiter of the mutex: waiters that give up on their
// time-out and try again, beside waiters without one, must never leave the
// mutex free with a waiter asleep (which would hang this test).
TEST(Mutex, WaitersWithAndWithoutTimeOutsAllGetThrough) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  long counter = 0;
  std::atomic<long> timeouts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (t % 2 == 0) {
          LARGE_INTEGER brief = Relative(1);
          while (KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &brief) == STATUS_TIMEOUT) ++timeouts;
        } else {
          KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        }
        ++counter;
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // others time out meanwhile
        KeReleaseMutex(&mutex, FALSE);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4000);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

// Threads taking the mutex one, two or three levels deep, each checking
// inside that no other thread holds it and that the state counts its own
// levels, while a thread that never holds it tries to release it: no count
// is lost, no two threads are ever inside at once, and the mutex ends free.
TEST(Mutex, RecursiveOwnersExcludeEachOtherUnderLoad) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  constexpr int kThreads = 8, kRounds = 3000;
  long counter = 0;
  const KTHREAD* inside = nullptr;  // guarded by the mutex itself
  std::atomic<int> overlaps{0}, bad_states{0}, wrong_results{0};
  std::atomic<bool> done{false};
  std::atomic<long> refused{0}, tries{0};
  std::thread stranger([&] {
    do {
      if (KeReleaseMutex(&mutex, FALSE) == STATUS_MUTANT_NOT_OWNED) ++refused;
      ++tries;
      std::this_thread::yield();
    } while (!done);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // The owners start once the stranger releases, so its refusals fall
      // among their holds however the threads are scheduled.
      while (tries == 0) std::this_thread::yield();
      const KTHREAD* self = KeGetCurrentThread();
      for (int i = 0; i < kRounds; ++i) {
        const int depth = 1 + (i + t) % 3;
        for (int d = 0; d < depth; ++d)
          if (KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr) != STATUS_SUCCESS) ++wrong_results;
        if (inside != nullptr) ++overlaps;
        inside = self;
        if (KeReadStateMutex(&mutex) != 1 - depth) ++bad_states;
        ++counter;
        if (inside != self) ++overlaps;
        inside = nullptr;
        for (int d = 0; d < depth; ++d)
          if (KeReleaseMutex(&mutex, FALSE) != STATUS_SUCCESS) ++wrong_results;
      }
    });
  for (auto& t : threads) t.join();
  done = true;
  stranger.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(bad_states, 0);
  EXPECT_EQ(wrong_results, 0);
  EXPECT_EQ(refused, tries);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

// A thread blocked on the mutex stays blocked through a refused release by
// another thread and through its owner's inner releases, and is woken by the
// owner's last one.
TEST(Mutex, WaiterIsWokenByTheOwnersLastRelease) {
  KMUTEX mutex;
  KEVENT got;
  KeInitializeMutex(&mutex, 0);
  KeInitializeEvent(&got, NotificationEvent, FALSE);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  NTSTATUS waited = STATUS_PENDING;
  std::thread waiter([&] {
    waited = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    KeSetEvent(&got, 0, FALSE);
    KeReleaseMutex(&mutex, FALSE);
  });
  // The waiter has counted itself in the header once it is blocked.
  for (int i = 0; i < 10000 && __atomic_load_n(&mutex.Header.Waiters, __ATOMIC_SEQ_CST) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(__atomic_load_n(&mutex.Header.Waiters, __ATOMIC_SEQ_CST), 1);

  DebugCapture capture;
  LONG refused = 0;
  std::thread([&] { refused = KeReleaseMutex(&mutex, FALSE); }).join();
  EXPECT_EQ(refused, STATUS_MUTANT_NOT_OWNED);
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), STATUS_SUCCESS);  // the inner level
  LARGE_INTEGER brief = Relative(50);
  EXPECT_EQ(KeWaitForSingleObject(&got, Executive, KernelMode, FALSE, &brief), STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateMutex(&mutex), 0);

  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(WaitBounded(&got), STATUS_SUCCESS);
  waiter.join();
  EXPECT_EQ(waited, STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
  EXPECT_EQ(mutex.Header.Waiters, 0);
}

// A thread that starts waiting while the owner's last release is between
// its look for waiters and its freeing of the mutex gets the mutex (a release
// that looked before the waiter listed itself must not free it past that
// waiter), and as the new owner may free the pool block that holds the mutex
// at once: the release reads nothing of the mutex after it let go.
TEST(Mutex, AWaiterArrivingWithinTheLastReleaseGetsItAndMayFreeIt) {
  constexpr ULONG kTag = 0x78744D47;  // "GMtx"
  auto* mutex = static_cast<KMUTEX*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KMUTEX), kTag));
  ASSERT_NE(mutex, nullptr);
  KeInitializeMutex(mutex, 0);
  ASSERT_EQ(KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);

  Signal go, arrived, got;  // arrived: the waiter sleeps listed, or got the mutex
  std::thread waiter([&] {
    go.Wait();
    EXPECT_EQ(KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReleaseMutex(mutex, FALSE), STATUS_SUCCESS);
    ExFreePoolWithTag(mutex, kTag);
    arrived.Set();
    got.Set();
  });
  bool paused = false;  // only the owner's release pauses
  DispatcherHook hook([&](GV_DISPATCHER_HOOK_POINT point, const void* object) {
    if (object != mutex) return;
    if (point == GvHookReleaseBeforeFree && !go.IsSet()) {
      paused = true;
      go.Set();
      EXPECT_TRUE(arrived.Wait()) << "the waiter neither slept nor got the mutex";
    } else if (point == GvHookWaiterBeforeSleep) {
      arrived.Set();
    }
  });
  EXPECT_EQ(KeReleaseMutex(mutex, FALSE), STATUS_SUCCESS);
  JoinOnceItGotIt(got, waiter, "the waiter that came during the release was never woken");
  EXPECT_TRUE(paused);
}

// The owner lets go while a waiter that found the mutex held has not yet
// listed itself: once listed, the waiter looks again and takes the mutex
// rather than sleeping with nobody left to wake it.
TEST(Mutex, AWaiterThatFoundItHeldLooksAgainOnceListed) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  Signal looked, released;
  DispatcherHook hook([&](GV_DISPATCHER_HOOK_POINT point, const void* object) {
    if (object == &mutex && point == GvHookWaiterBeforeListing && !looked.IsSet()) {
      looked.Set();
      EXPECT_TRUE(released.Wait());
    }
  });
  Signal got;
  std::thread waiter([&] {
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), STATUS_SUCCESS);
    got.Set();
  });
  EXPECT_TRUE(looked.Wait());
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), STATUS_SUCCESS);
  released.Set();
  JoinOnceItGotIt(got, waiter, "the waiter slept through the release");
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

// Two threads handing the mutex to each other in strict turns, each
// blocking until the other has had its turn: a release that misses a
// waiter about to block leaves both asleep, which hangs this test.
TEST(Mutex, HandOversInTurnLoseNoWakeUp) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  constexpr int kTurns = 1000;
  int turn = 0;  // whose turn: 0 or 1; guarded by the mutex
  std::atomic<int> failures{0};
  auto player = [&](int me) {
    for (int done = 0; done < kTurns;) {
      if (KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr) != STATUS_SUCCESS) ++failures;
      if (turn == me) {
        turn = 1 - me;
        ++done;
      }
      if (KeReleaseMutex(&mutex, FALSE) != STATUS_SUCCESS) ++failures;
    }
  };
  std::thread other(player, 1);
  player(0);
  other.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

// Two threads wait for the mutex, both listed and asleep, while its owner
// holds it. The owner's release wakes one of them; once that one has taken
// the mutex the other is still listed, so the mutex must still show that
// threads wait for it, and the first one's own release wakes the second. A
// mutex that showed none would be let go by its bare compare-and-swap, and
// the second waiter would sleep on with nobody left to wake it.
TEST(Mutex, TheFirstOfTwoListedWaitersWakesTheSecondAsItReleases) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  std::mutex asleep_mutex;
  std::set<std::thread::id> asleep;
  Signal both_asleep;
  DispatcherHook hook([&](GV_DISPATCHER_HOOK_POINT point, const void* object) {
    if (object != &mutex || point != GvHookWaiterBeforeSleep) return;
    std::lock_guard<std::mutex> lock(asleep_mutex);
    asleep.insert(std::this_thread::get_id());
    if (asleep.size() == 2) both_asleep.Set();
  });
  Signal got[2];
  std::thread waiters[2];
  for (int i = 0; i < 2; ++i)
    waiters[i] = std::thread([&, i] {
      EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
      EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), STATUS_SUCCESS);
      got[i].Set();
    });
  EXPECT_TRUE(both_asleep.Wait()) << "the waiters never both slept listed";
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), STATUS_SUCCESS);
  for (int i = 0; i < 2; ++i)
    JoinOnceItGotIt(got[i], waiters[i], "a waiter listed behind another slept through that one's release");
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

// A mutex made free while a woken waiter has not yet come back to it is
// taken by a newcomer at once, without queueing for the dispatcher lock
// (held here by the test throughout the newcomer's try): many threads at a
// busy mutex otherwise all queue at that lock behind each wake-up.
TEST(Mutex, AFreeMutexWithAWaiterOnItsWayIsTakenWithoutTheDispatcherLock) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  Signal listed, let_waiter_look, waiter_got;
  std::atomic<std::thread::id> waiter_id;
  DispatcherHook hook([&](GV_DISPATCHER_HOOK_POINT point, const void* object) {
    if (object != &mutex || std::this_thread::get_id() != waiter_id.load()) return;
    if (point == GvHookWaiterBeforeSleep) listed.Set();
    if (point == GvHookWaiterWoken) EXPECT_TRUE(let_waiter_look.Wait());
  });
  std::thread waiter([&] {
    waiter_id = std::this_thread::get_id();
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), STATUS_SUCCESS);
    waiter_got.Set();
  });
  ASSERT_TRUE(listed.Wait()) << "the waiter never slept listed";
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), STATUS_SUCCESS);  // wakes the waiter, held at its hook

  Signal newcomer_done;
  NTSTATUS newcomer = STATUS_PENDING;
  std::thread other;
  {
    std::lock_guard<std::mutex> dispatcher(GvDispatcherLock(&mutex.Header));
    other = std::thread([&] {
      LARGE_INTEGER none = Relative(0);
      newcomer = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &none);
      newcomer_done.Set();
      // Its release hands over to the listed waiter under the lock: once
      // the test lets the lock go.
      if (newcomer == STATUS_SUCCESS) EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), STATUS_SUCCESS);
    });
    EXPECT_TRUE(newcomer_done.Wait()) << "the newcomer queued for the dispatcher lock";
  }
  other.join();
  EXPECT_EQ(newcomer, STATUS_SUCCESS);
  let_waiter_look.Set();
  JoinOnceItGotIt(waiter_got, waiter, "the waiter never got the mutex after the newcomer let it go");
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST(Event, NotificationWakesEveryWaiter) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (WaitBounded(&event) == STATUS_SUCCESS) ++woken;
    });
  EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_EQ(KeReadStateEvent(&event), 1);  // stays signalled
}

TEST(Event, SynchronisationReleasesExactlyOneWaiterPerSet) {
  KEVENT event, progress;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  KeInitializeEvent(&progress, SynchronizationEvent, FALSE);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr) == STATUS_SUCCESS) {
        ++woken;
        KeSetEvent(&progress, 0, FALSE);
      }
    });
  for (int round = 1; round <= 3; ++round) {
    KeSetEvent(&event, 0, FALSE);
    ASSERT_EQ(WaitBounded(&progress), STATUS_SUCCESS);
    // The one release consumed the signal: nobody else can pass until the
    // next set.
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(woken.load(), round);
  }
  for (auto& t : waiters) t.join();
}

// Two sets of a synchronisation event with two waiters asleep release both,
// even when the second set comes before the first waiter has run: each set
// releases one waiter.
TEST(Event, EachSetOfASynchronisationEventReleasesOneSleepingWaiter) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  std::mutex asleep_mutex;
  std::set<std::thread::id> asleep;
  Signal both_asleep, both_set;
  DispatcherHook hook([&](GV_DISPATCHER_HOOK_POINT point, const void* object) {
    if (object != &event) return;
    if (point == GvHookWaiterBeforeSleep) {
      std::lock_guard<std::mutex> lock(asleep_mutex);
      asleep.insert(std::this_thread::get_id());
      if (asleep.size() == 2) both_asleep.Set();
    } else if (point == GvHookWaiterWoken) {
      both_set.Wait();  // the woken waiter runs only after the second set
    }
  });
  NTSTATUS waited[2] = {STATUS_PENDING, STATUS_PENDING};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) waiters.emplace_back([&, i] { waited[i] = WaitBounded(&event); });
  EXPECT_TRUE(both_asleep.Wait());
  KeSetEvent(&event, 0, FALSE);
  KeSetEvent(&event, 0, FALSE);
  both_set.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(waited[0], STATUS_SUCCESS);
  EXPECT_EQ(waited[1], STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 0);  // both sets were consumed
}

// A waiter that spins before it sleeps and sees a synchronisation event
// signalled takes it under the dispatcher lock, as every other taker does:
// a take outside the lock can meet another thread's take of the same
// signal, and one set then lets two threads through. At the spinner's take
// another thread tries the lock (without waiting for it); were it free,
// a waiter that does not spin takes the event meanwhile.
TEST(Event, ASpinningWaiterTakesASynchronisationEventUnderTheDispatcherLock) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, TRUE);
  std::atomic<int> spinner_takes{0};
  std::atomic<bool> lock_free{false};
  NTSTATUS other = STATUS_PENDING;
  DispatcherHook hook([&](GV_DISPATCHER_HOOK_POINT point, const void* object) {
    if (object != &event || point != GvHookSpinnerTakingEvent) return;
    ++spinner_takes;
    bool free = false;
    std::thread([&] {
      if (GvDispatcherLock(&event.Header).try_lock()) {
        free = true;
        GvDispatcherLock(&event.Header).unlock();
      }
    }).join();
    if (!free) return;
    lock_free = true;
    std::thread([&] {
      LARGE_INTEGER none = Relative(0);
      other = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &none);
    }).join();
  });
  // Signalled before the wait: the waiter sees it at its first look.
  NTSTATUS spun = STATUS_PENDING;
  std::thread([&] { spun = WaitBounded(&event); }).join();
  EXPECT_EQ(spinner_takes.load(), 1) << "the waiter did not take the event while it spun";
  EXPECT_FALSE(lock_free.load()) << "the spinning waiter took the event without the dispatcher lock";
  EXPECT_EQ(spun, STATUS_SUCCESS);
  EXPECT_EQ((spun == STATUS_SUCCESS) + (other == STATUS_SUCCESS), 1) << "one set let two waiters through";
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

// A synchronisation event used as a lock (each wait lets one thread in, each
// set the next): 8 threads taking 100,000 turns in all are never two inside
// at once, and no thread waits in vain.
TEST(Event, SynchronisationEventAsALockLetsOneThreadInAtATime) {
  KEVENT gate;
  KeInitializeEvent(&gate, SynchronizationEvent, TRUE);
  constexpr int kThreads = 8;
  // Under ThreadSanitizer every atomic step is intercepted: a tenth of the
  // rounds still lets a set that releases two show thousands of overlaps.
  constexpr int kRounds = gvtest::kThreadSanitizer ? 10000 : 100000;
  std::atomic<int> next{0}, inside{0}, overlaps{0}, stuck{0};
  long counter = 0;  // guarded by the gate alone
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      while (next.fetch_add(1) < kRounds) {
        if (WaitBounded(&gate) != STATUS_SUCCESS) {
          ++stuck;
          return;
        }
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        std::this_thread::yield();  // stays inside a while, so a second thread let in meets it
        inside.fetch_sub(1);
        KeSetEvent(&gate, 0, FALSE);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(stuck.load(), 0);
  EXPECT_EQ(counter, kRounds);
  EXPECT_EQ(KeReadStateEvent(&gate), 1);
}

// Objects do not share one dispatcher lock: with the lock of one event
// held (as a busy object's waits and signals hold it), another event is set
// and taken, and a mutex taken and released with a waiter listed.
TEST(Event, AnotherObjectsWaitsAndSignalsDoNotQueueForABusyObjectsLock) {
  struct alignas(64) PaddedEvent { KEVENT event; };
  struct alignas(64) PaddedMutex { KMUTEX mutex; };
  PaddedEvent padded_events[8];
  PaddedMutex padded_mutexes[8];
  std::vector<KEVENT*> events;
  for (PaddedEvent& p : padded_events) events.push_back(&p.event);
  KEVENT& busy = *events[0];
  KeInitializeEvent(&busy, SynchronizationEvent, FALSE);
  std::mutex& busy_lock = GvDispatcherLock(&busy.Header);
  KEVENT* other = nullptr;
  for (size_t i = 1; i < events.size() && !other; ++i)
    if (&GvDispatcherLock(&events[i]->Header) != &busy_lock) other = events[i];
  KMUTEX* mutex = nullptr;
  for (PaddedMutex& p : padded_mutexes)
    if (!mutex && &GvDispatcherLock(&p.mutex.Header) != &busy_lock) mutex = &p.mutex;
  ASSERT_TRUE(other && mutex);
  KeInitializeEvent(other, SynchronizationEvent, FALSE);
  KeInitializeMutex(mutex, 0);
  Signal done;
  std::thread worker;
  {
    std::lock_guard<std::mutex> held(busy_lock);
    worker = std::thread([&] {
      KeSetEvent(other, 0, FALSE);
      EXPECT_EQ(WaitBounded(other), STATUS_SUCCESS);
      EXPECT_EQ(KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
      EXPECT_EQ(KeReleaseMutex(mutex, FALSE), STATUS_SUCCESS);
      done.Set();
    });
    EXPECT_TRUE(done.Wait()) << "another object's calls waited for the busy object's lock";
  }
  worker.join();
}

TEST(Event, StateCallsReturnPreviousState) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, TRUE);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(KeResetEvent(&event), 1);
  EXPECT_EQ(KeResetEvent(&event), 0);
  EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
  EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1);
  KeClearEvent(&event);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST(Wait, TimeOuts) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  struct Case {
    const char* name;
    bool use_timeout;
    LONGLONG value;  // 100 ns units; negative relative, positive absolute
    bool signalled;
    NTSTATUS expected;
  };
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  const Case cases[] = {
      {"zero only tests, not signalled", true, 0, false, STATUS_TIMEOUT},
      {"zero only tests, signalled", true, 0, true, STATUS_SUCCESS},
      {"relative 10 ms", true, -100000, false, STATUS_TIMEOUT},
      {"absolute time in the past", true, now.QuadPart - 10000000, false, STATUS_TIMEOUT},
      {"absolute 10 ms ahead", true, now.QuadPart + 100000, false, STATUS_TIMEOUT},
      {"no limit, signalled", false, 0, true, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    if (c.signalled) KeSetEvent(&event, 0, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = c.value;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE,
                                    c.use_timeout ? &timeout : nullptr),
              c.expected)
        << c.name;
    EXPECT_EQ(KeReadStateEvent(&event), 0) << c.name;
  }
}

TEST(Wait, UninitialisedObjectIsRefused) {
  KEVENT zeroed;
  std::memset(&zeroed, 0, sizeof zeroed);
  DebugCapture capture;
  EXPECT_EQ(KeWaitForSingleObject(&zeroed, Executive, KernelMode, FALSE, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_NE(capture.Text().find("not an initialised"), std::string::npos);
}

TEST(SpinLock, ExcludesAndRaisesLevel) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        KIRQL irql = KfAcquireSpinLock(&lock);
        ++counter;
        KfReleaseSpinLock(&lock, irql);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 20000);
}

TEST(SpinLock, InterlockedListKeepsOrder) {
  struct Item {
    LIST_ENTRY links;
    int value;
  };
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  LIST_ENTRY head;
  InitializeListHead(&head);
  Item a{{}, 1}, b{{}, 2}, c{{}, 3};
  EXPECT_EQ(ExInterlockedInsertTailList(&head, &a.links, &lock), nullptr);
  EXPECT_EQ(ExInterlockedInsertTailList(&head, &b.links, &lock), &a.links);
  EXPECT_EQ(ExInterlockedInsertHeadList(&head, &c.links, &lock), &a.links);
  int order[3];
  for (int& v : order) v = CONTAINING_RECORD(ExInterlockedRemoveHeadList(&head, &lock), Item, links)->value;
  EXPECT_EQ(order[0], 3);
  EXPECT_EQ(order[1], 1);
  EXPECT_EQ(order[2], 2);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Lists, HeadTailAndRemoval) {
  LIST_ENTRY head, a, b;
  InitializeListHead(&head);
  EXPECT_TRUE(IsListEmpty(&head));
  EXPECT_EQ(RemoveHeadList(&head), &head);  // empty list: the head, nothing changes
  EXPECT_TRUE(IsListEmpty(&head));
  InsertTailList(&head, &a);
  InsertTailList(&head, &b);
  EXPECT_FALSE(RemoveEntryList(&a));
  EXPECT_EQ(head.Flink, &b);
  EXPECT_TRUE(RemoveEntryList(&b));
  EXPECT_TRUE(IsListEmpty(&head));

  SINGLE_LIST_ENTRY stack{nullptr}, x, y;
  EXPECT_EQ(PopEntryList(&stack), nullptr);
  PushEntryList(&stack, &x);
  PushEntryList(&stack, &y);
  EXPECT_EQ(PopEntryList(&stack), &y);
  EXPECT_EQ(PopEntryList(&stack), &x);
  EXPECT_EQ(PopEntryList(&stack), nullptr);

  LARGE_INTEGER li;
  li.QuadPart = 0x0000000500000007LL;
  EXPECT_EQ(li.LowPart, 7u);
  EXPECT_EQ(li.HighPart, 5);
}
