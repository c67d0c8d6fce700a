// The worker thread: queueing, running inline on itself, and shutdown, which
// wakes every waiting caller and refuses all later work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <cstring>
#include <thread>

#include "nt/Pool.h"

#include "WorkerFixture.h"

namespace gvfilter_test {
namespace {

void WaitForQueueLength(size_t n) {
  while (worker_queued_items() != n) std::this_thread::yield();
}

QUOTA_SERVER_MESSAGE* NewMessage() {
  auto* m = static_cast<QUOTA_SERVER_MESSAGE*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(QUOTA_SERVER_MESSAGE), 1));
  std::memset(m, 0, sizeof *m);
  return m;
}

TEST_F(WorkerTest, ItemsRunInOrderAndWaitersGetTheirStatus) {
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\HarddiskVolume1");
  FILE_QUOTA* object = Object(vol, u"\\users");
  AddEntry(object, 1000, 0);
  EXPECT_EQ(queue_work_and_wait(allocate_work_item(WORK_OP_NOTHING, nullptr, 0)), STATUS_SUCCESS);
  EXPECT_EQ(queue_work_and_wait(allocate_work_item(77, nullptr, 0)), STATUS_ILLEGAL_FUNCTION);
  // No reader: the message is dropped, the save after it still happens.
  EXPECT_EQ(worker_send_message(NewMessage()), STATUS_SUCCESS);
  EXPECT_EQ(save_quota(object), STATUS_SUCCESS);
  EXPECT_EQ(std::filesystem::file_size(QuotaFilePath()), 1996u);
}

TEST_F(WorkerTest, ShutdownWakesQueuedWaitersAndRefusesLaterWork) {
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\HarddiskVolume1");
  FILE_QUOTA* object = Object(vol, u"\\users");
  AddEntry(object, 1000, 0);
  // Keep the worker busy: it writes the node under global_mutex, which this
  // thread holds.
  acquire_global_mutex();
  size_t taken = worker_items_taken();
  std::thread busy([object] {
    EXPECT_EQ(queue_work_and_wait(allocate_work_item(WORK_OP_UPDATE_QUOTA_FILE, object, 0)), STATUS_SUCCESS);
  });
  while (worker_items_taken() != taken + 1) std::this_thread::yield();  // it waits for the mutex
  std::thread stopper([] { EXPECT_EQ(terminate_system_thread(), STATUS_SUCCESS); });
  WaitForQueueLength(1);  // the shutdown is queued
  // Three items behind the shutdown: two messages, one waiting caller.
  EXPECT_EQ(worker_send_message(NewMessage()), STATUS_SUCCESS);
  EXPECT_EQ(worker_send_message(NewMessage()), STATUS_SUCCESS);
  std::atomic<NTSTATUS> waited{STATUS_PENDING};
  std::thread waiter([&] { waited = queue_work_and_wait(allocate_work_item(WORK_OP_NOTHING, nullptr, 0)); });
  WaitForQueueLength(4);
  release_global_mutex();
  busy.join();
  stopper.join();
  waiter.join();
  EXPECT_EQ(waited.load(), STATUS_SHUTDOWN_IN_PROGRESS);
  // Later work is refused at once, never left waiting.
  EXPECT_EQ(save_quota(object), STATUS_SHUTDOWN_IN_PROGRESS);
  EXPECT_EQ(worker_send_message(NewMessage()), STATUS_SHUTDOWN_IN_PROGRESS);
  EXPECT_EQ(worker_mount(vol), STATUS_SHUTDOWN_IN_PROGRESS);
  EXPECT_EQ(terminate_system_thread(), STATUS_SHUTDOWN_IN_PROGRESS);
  // The table still works in memory; a new worker saves again.
  ASSERT_EQ(worker_create(), STATUS_SUCCESS);
  EXPECT_EQ(save_quota(object), STATUS_SUCCESS);
}

// A save queued behind the shutdown is dropped with it: its usage never
// reached the file, so the open marker outlasts the stop, and the next
// start counts the usage again.
TEST_F(WorkerTest, ASaveDroppedAtShutdownLeavesTheOpenMarker) {
  const std::filesystem::path marker = Drivers() / "GvQuotas.open";
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\HarddiskVolume1");
  FILE_QUOTA* first = Object(vol, u"\\users");
  AddEntry(first, 1000, 0);
  FILE_QUOTA* second = Object(vol, u"\\data");
  AddEntry(second, 1000, 0);
  ASSERT_EQ(save_quota(first), STATUS_SUCCESS);
  ASSERT_EQ(save_quota(second), STATUS_SUCCESS);
  ASSERT_TRUE(std::filesystem::is_regular_file(marker));
  // Keep the worker busy writing the first node (it waits for global_mutex,
  // which this thread holds).
  acquire_global_mutex();
  size_t taken = worker_items_taken();
  std::thread busy([first] {
    EXPECT_EQ(queue_work_and_wait(allocate_work_item(WORK_OP_UPDATE_QUOTA_FILE, first, 0)), STATUS_SUCCESS);
  });
  while (worker_items_taken() != taken + 1) std::this_thread::yield();
  std::thread stopper([] { EXPECT_EQ(terminate_system_thread(), STATUS_SUCCESS); });
  WaitForQueueLength(1);  // the shutdown is queued
  second->entries[0].used_quota = 4096;  // charged; its save comes too late
  std::atomic<NTSTATUS> saved{STATUS_PENDING};
  // The items save_quota makes (save_quota itself would wait for the mutex).
  std::thread saver([&] { saved = queue_work_and_wait(allocate_work_item(WORK_OP_UPDATE_QUOTA_FILE, second, 0)); });
  WaitForQueueLength(2);
  release_global_mutex();
  busy.join();
  stopper.join();
  saver.join();
  EXPECT_EQ(saved.load(), STATUS_SHUTDOWN_IN_PROGRESS);
  EXPECT_TRUE(std::filesystem::is_regular_file(marker));
  ASSERT_EQ(worker_create(), STATUS_SUCCESS);
}

// A save lost after the worker closed the quota file at its shutdown (the
// volumes stay attached until they dismount, so charges go on) makes the
// open marker again, which the clean close had removed.
TEST_F(WorkerTest, ASaveLostAfterTheWorkersShutdownMakesTheOpenMarkerAgain) {
  const std::filesystem::path marker = Drivers() / "GvQuotas.open";
  struct Case {
    const char* what;
    bool no_work_item;
    NTSTATUS status;
  } cases[] = {
      {"the worker refuses the save", false, STATUS_SHUTDOWN_IN_PROGRESS},
      {"no memory for the save's work item", true, STATUS_INSUFFICIENT_RESOURCES},
  };
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\HarddiskVolume1");
  FILE_QUOTA* object = Object(vol, u"\\users");
  AddEntry(object, 1000, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    object->entries[0].used_quota = 0;
    ASSERT_EQ(save_quota(object), STATUS_SUCCESS);
    ASSERT_EQ(terminate_system_thread(), STATUS_SUCCESS);
    ASSERT_FALSE(std::filesystem::exists(marker)) << "a clean close removes it";
    object->entries[0].used_quota = 4096;  // charged after the close
    if (c.no_work_item) GvPoolFailNth(1, true);
    EXPECT_EQ(save_quota(object), c.status);
    GvPoolFailReset();
    EXPECT_TRUE(std::filesystem::is_regular_file(marker));
    ASSERT_EQ(worker_create(), STATUS_SUCCESS);
  }
}

TEST_F(WorkerTest, ConcurrentQueueingAndShutdownNeverStrandACaller) {
  // A caller is parked by the hook after it found the worker accepting and
  // before its item is appended, while another thread shuts the worker
  // down. Were the test and the append apart, the shutdown would drain an
  // empty queue and end the worker, and the item appended after it would
  // never be answered. With both under the queue's lock the shutdown cannot
  // drain meanwhile: the park runs out and the item is answered.
  static std::mutex mutex;
  static std::condition_variable changed;
  static bool parked, drained;
  parked = drained = false;
  enqueue_hook = [](WORK_ITEM* item) {
    if (item->op != WORK_OP_NOTHING) return;
    std::unique_lock<std::mutex> lock(mutex);
    parked = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(1), [] { return drained; });
  };
  auto result = std::make_shared<std::promise<NTSTATUS>>();
  std::future<NTSTATUS> answered = result->get_future();
  std::thread caller([result] { result->set_value(queue_work_and_wait(allocate_work_item(WORK_OP_NOTHING, nullptr, 0))); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [] { return parked; });
  }
  std::thread stopper([] {
    EXPECT_EQ(terminate_system_thread(), STATUS_SUCCESS);
    std::lock_guard<std::mutex> lock(mutex);
    drained = true;
    changed.notify_all();
  });
  stopper.join();
  enqueue_hook = nullptr;
  if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    caller.detach();  // stranded for good: it waits on an item nobody will answer
    FAIL() << "a caller queued during the shutdown was never answered";
  }
  caller.join();
  NTSTATUS s = answered.get();
  EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_SHUTDOWN_IN_PROGRESS) << std::hex << s;

  // Many threads queue while a new worker shuts down; every call returns.
  ASSERT_EQ(worker_create(), STATUS_SUCCESS);
  std::atomic<int> refused{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        NTSTATUS st = queue_work_and_wait(allocate_work_item(WORK_OP_NOTHING, nullptr, 0));
        (st == STATUS_SHUTDOWN_IN_PROGRESS ? refused : done)++;
      }
    });
  EXPECT_EQ(terminate_system_thread(), STATUS_SUCCESS);
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused + done, 200);
  ASSERT_EQ(worker_create(), STATUS_SUCCESS);
}

TEST_F(WorkerTest, AFailedItemAllocationIsReported) {
  DEVICE_OBJECT* vol = AddVolume(VOLUME_TYPE_NTFS, u"\\Device\\HarddiskVolume1");
  FILE_QUOTA* object = Object(vol, u"\\users");
  GvPoolFailNth(1, true);
  EXPECT_EQ(save_quota(object), STATUS_INSUFFICIENT_RESOURCES);
  GvPoolFailReset();
}

}  // namespace
}  // namespace gvfilter_test
