// The bounded pool that runs the reader's work items.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "PolicyService.h"
#include "PolicyTestKit.h"
#include "win32/Error.h"

namespace {

using gvpolicy::WorkerPool;
using gvpolicy::WorkItem;

std::atomic<int> g_running{0};
std::atomic<int> g_most{0};
std::atomic<int> g_done{0};
std::atomic<bool> g_hold{false};

void SlowRunner(WorkItem* item) {
  int now = ++g_running;
  for (int most = g_most.load(); now > most && !g_most.compare_exchange_weak(most, now);) {
  }
  while (g_hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  --g_running;
  ++g_done;
  delete item;
}

class WorkerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_running = 0;
    g_most = 0;
    g_done = 0;
    g_hold = false;
  }
  void TearDown() override {
    g_hold = false;
    WorkerPool::FailThreadStartsForTests(0);
  }
};

TEST_F(WorkerPoolTest, EveryItemRunsWithAtMostTheWorkersAllowed) {
  WorkerPool pool(SlowRunner, 3, 4);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(pool.Submit(new WorkItem), 0u) << i;
  ASSERT_TRUE(pool.Shutdown(10000));
  EXPECT_EQ(g_done, 40);
  EXPECT_LE(g_most, 3);
  EXPECT_GE(g_most, 2) << "items ran side by side";
  EXPECT_EQ(pool.Workers(), 0u);
}

TEST_F(WorkerPoolTest, AFullQueueHoldsTheSubmitterUntilThereIsRoom) {
  WorkerPool pool(SlowRunner, 1, 2);
  g_hold = true;
  ASSERT_EQ(pool.Submit(new WorkItem), 0u);
  ASSERT_TRUE(policytest::WaitFor([&] { return g_running == 1; }));
  ASSERT_EQ(pool.Submit(new WorkItem), 0u);
  ASSERT_EQ(pool.Submit(new WorkItem), 0u);
  std::atomic<bool> submitted{false};
  std::thread submitter([&] {
    EXPECT_EQ(pool.Submit(new WorkItem), 0u);
    submitted = true;
  });
  EXPECT_FALSE(policytest::WaitFor([&] { return submitted.load(); }, 100)) << "the queue holds two";
  g_hold = false;
  EXPECT_TRUE(policytest::WaitFor([&] { return submitted.load(); }));
  submitter.join();
  ASSERT_TRUE(pool.Shutdown(10000));
  EXPECT_EQ(g_done, 4);
}

TEST_F(WorkerPoolTest, ShutdownWaitsBoundedAndAClosedPoolTakesNothing) {
  WorkerPool pool(SlowRunner, 2, 8);
  g_hold = true;
  ASSERT_EQ(pool.Submit(new WorkItem), 0u);
  ASSERT_TRUE(policytest::WaitFor([&] { return g_running == 1; }));
  // The held worker cannot end, so a shutdown that waited for it would
  // never return: it gives up at its bound with the worker still inside.
  EXPECT_FALSE(pool.Shutdown(200)) << "a worker still runs";
  EXPECT_EQ(g_running, 1);
  auto* refused = new WorkItem;
  EXPECT_EQ(pool.Submit(refused), ERROR_SHUTDOWN_IN_PROGRESS);
  delete refused;  // not taken: still the caller's
  g_hold = false;
  EXPECT_TRUE(pool.Shutdown(10000));
  EXPECT_EQ(g_done, 1);
}

TEST_F(WorkerPoolTest, WithoutAnyWorkerTheItemStaysTheCallers) {
  WorkerPool pool(SlowRunner, 2, 8);
  WorkerPool::FailThreadStartsForTests(1);
  auto* item = new WorkItem;
  EXPECT_EQ(pool.Submit(item), ERROR_NOT_ENOUGH_MEMORY);
  delete item;
  EXPECT_EQ(pool.Submit(new WorkItem), 0u) << "the next start works again";
  EXPECT_EQ(pool.Submit(new WorkItem), 0u);
  ASSERT_TRUE(pool.Shutdown(10000));
  EXPECT_EQ(g_done, 2);
}

TEST_F(WorkerPoolTest, TwoItemsSubmittedBackToBackRunSideBySide) {
  // A new pool, and a pool whose one worker waits for work: either way the
  // second item gets a worker of its own while the first is held.
  for (bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "one idle worker" : "no worker yet");
    SetUp();
    WorkerPool pool(SlowRunner, 8, 8);
    if (warm) {
      ASSERT_EQ(pool.Submit(new WorkItem), 0u);
      ASSERT_TRUE(policytest::WaitFor([&] { return g_done == 1 && pool.Idle() == 1; }));
    }
    g_hold = true;
    ASSERT_EQ(pool.Submit(new WorkItem), 0u);
    ASSERT_EQ(pool.Submit(new WorkItem), 0u);
    EXPECT_TRUE(policytest::WaitFor([&] { return g_running == 2; })) << g_running << " running, " << pool.Queued()
                                                                      << " queued";
    EXPECT_EQ(pool.Workers(), 2u);
    g_hold = false;
    ASSERT_TRUE(pool.Shutdown(10000));
    EXPECT_EQ(g_done, warm ? 3 : 2);
  }
}

// A runner for the shares: items of the account "flood" wait at a barrier
// the test opens; every other item notes that it ran.
std::atomic<bool> g_barrier{false};
std::atomic<int> g_flood_running{0};
std::atomic<int> g_others_done{0};

void BarrierRunner(WorkItem* item) {
  if (item->account == "flood") {
    ++g_flood_running;
    while (g_barrier.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --g_flood_running;
  } else {
    ++g_others_done;
  }
  ++g_done;
  delete item;
}

// Closes the barrier for its life and opens it on every way out.
struct Barrier {
  Barrier() {
    g_barrier = true;
    g_flood_running = 0;
    g_others_done = 0;
  }
  ~Barrier() { g_barrier = false; }
};

WorkItem* ItemOf(const std::string& account, const std::string& object) {
  auto* item = new WorkItem;
  item->account = account;
  item->object = object;
  return item;
}

// One account floods five objects with items that never end while held (a
// command that waits on a barrier); another account's one item runs while
// they are all still held, and the flood never holds up the submitter: past
// its share each item is refused at once.
TEST_F(WorkerPoolTest, OneAccountsHeldFloodLeavesWorkersAndPlacesToTheOthers) {
  gvpolicy::PoolShares shares;
  shares.running_per_account = 6;
  shares.running_per_object = 4;
  shares.held_per_account = 64;
  shares.held_per_object = 16;
  WorkerPool pool(BarrierRunner, 8, 256, shares);
  Barrier barrier;
  std::atomic<int> accepted{0}, refused{0}, other_rc{-1};
  std::atomic<bool> submitted{false};
  std::thread submitter([&] {
    for (int i = 0; i < 5000; ++i) {
      WorkItem* item = ItemOf("flood", "object" + std::to_string(i % 5));
      DWORD rc = pool.Submit(item);
      if (rc == 0) {
        ++accepted;
      } else {
        EXPECT_EQ(rc, ERROR_NOT_ENOUGH_QUOTA);
        ++refused;
        delete item;
      }
    }
    other_rc = static_cast<int>(pool.Submit(ItemOf("other", "victim")));
    submitted = true;
  });
  bool in_time = policytest::WaitFor([&] { return submitted.load(); });
  if (!in_time) {
    pool.Close();  // ends the waiting Submit
    g_barrier = false;
  }
  submitter.join();
  ASSERT_TRUE(in_time) << "the flood held up the submitter";
  EXPECT_EQ(other_rc, 0);
  // The other account's item runs while every item of the flood is held.
  EXPECT_TRUE(policytest::WaitFor([&] { return g_others_done == 1; })) << pool.Queued() << " queued";
  EXPECT_TRUE(g_barrier.load());
  EXPECT_LE(g_flood_running, 6) << "the flood's share of the workers";
  EXPECT_EQ(accepted, 64) << "the account's places";
  EXPECT_EQ(refused, 5000 - 64);
  EXPECT_EQ(pool.HeldByAccount("flood"), 64u);
  g_barrier = false;
  ASSERT_TRUE(pool.Shutdown(20000));
  EXPECT_EQ(g_done, 65);
  EXPECT_EQ(pool.HeldByAccount("flood"), 0u);
}

// Shares of one object: its fifth item waits while four of its items run,
// and an item of another object of the same account passes it in the
// queue.
TEST_F(WorkerPoolTest, AnObjectRunningItsShareIsPassedInTheQueue) {
  gvpolicy::PoolShares shares;
  shares.running_per_object = 4;
  WorkerPool pool(BarrierRunner, 8, 256, shares);
  Barrier barrier;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(pool.Submit(ItemOf("flood", "one")), 0u);
  ASSERT_TRUE(policytest::WaitFor([&] { return g_flood_running == 4; }));
  ASSERT_EQ(pool.Submit(ItemOf("flood2", "two")), 0u);
  EXPECT_TRUE(policytest::WaitFor([&] { return g_others_done == 1; }));
  EXPECT_EQ(g_flood_running, 4);
  EXPECT_EQ(pool.Queued(), 6u);
  g_barrier = false;
  ASSERT_TRUE(pool.Shutdown(20000));
  EXPECT_EQ(g_done, 11);
}

}  // namespace
