// The bounded pool that runs the reader's work items.
#include <atomic>
#include <chrono>
#include <mutex>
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

}  // namespace
