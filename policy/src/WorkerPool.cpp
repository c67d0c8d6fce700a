// The bounded pool of worker threads that run the reader's work items.
#include <atomic>
#include <chrono>
#include <system_error>
#include <type_traits>

#include "PolicyService.h"
#include "win32/Error.h"

namespace gvpolicy {

namespace {
std::atomic<int> g_failing_starts{0};
// The pool whose worker the calling thread is (null elsewhere).
thread_local WorkerPool* t_pool = nullptr;
}  // namespace

void WorkerPool::FailThreadStartsForTests(int n) { g_failing_starts.store(n); }

WorkerPool::WorkerPool(Runner runner, unsigned max_workers, size_t max_queue, PoolShares shares)
    : runner_(runner),
      max_workers_(max_workers ? max_workers : 1),
      max_queue_(max_queue ? max_queue : 1),
      shares_(shares) {}

namespace {

// Adds change to the count of key; a key whose counts fall to nothing is
// forgotten, so the table holds only keys with items in the pool.
template <typename Uses, typename Field>
void Count(Uses& uses, const std::string& key, Field field, int change) {
  if (key.empty()) return;
  auto& use = uses[key];
  use.*field = static_cast<std::remove_reference_t<decltype(use.*field)>>(use.*field + change);
  if (use.held == 0 && use.running == 0) uses.erase(key);
}

// Whether one more place of a key is within its bound (0: no bound).
template <typename Uses, typename Field>
bool Within(Uses& uses, const std::string& key, Field field, size_t bound) {
  if (key.empty() || bound == 0) return true;
  auto found = uses.find(key);
  return found == uses.end() || static_cast<size_t>(found->second.*field) < bound;
}

}  // namespace

void WorkerPool::CountHeld(const std::string& account, const std::string& object, int change) {
  Count(accounts_, account, &Use::held, change);
  Count(objects_, object, &Use::held, change);
}

void WorkerPool::CountRunning(const std::string& account, const std::string& object, int change) {
  Count(accounts_, account, &Use::running, change);
  Count(objects_, object, &Use::running, change);
}

std::deque<WorkItem*>::iterator WorkerPool::NextRunnable() {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (Within(accounts_, (*it)->account, &Use::running, shares_.running_per_account) &&
        Within(objects_, (*it)->object, &Use::running, shares_.running_per_object)) {
      return it;
    }
  }
  return queue_.end();
}

WorkerPool::~WorkerPool() {
  Close();
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::thread& t : threads_) {
    if (t.joinable()) t.detach();
  }
}

DWORD WorkerPool::Submit(WorkItem* item) {
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [&] { return closing_ || queue_.size() < max_queue_; });
  if (closing_) return ERROR_SHUTDOWN_IN_PROGRESS;
  if (!Within(accounts_, item->account, &Use::held, shares_.held_per_account) ||
      !Within(objects_, item->object, &Use::held, shares_.held_per_object)) {
    return ERROR_NOT_ENOUGH_QUOTA;
  }
  // Each idle worker takes one queued item: this one needs a worker beyond
  // those the queue already has waiting for them.
  if (idle_ <= queue_.size() && alive_ < max_workers_) {
    bool started = false;
    int failing = g_failing_starts.load();
    if (failing > 0) {
      g_failing_starts.store(failing - 1);
    } else {
      try {
        threads_.emplace_back(&WorkerPool::WorkerLoop, this);
        ++alive_;
        started = true;
      } catch (const std::system_error&) {
      } catch (const std::bad_alloc&) {
      }
    }
    // Without any worker nobody would take the item: the caller keeps it.
    if (!started && alive_ == 0) return ERROR_NOT_ENOUGH_MEMORY;
  }
  queue_.push_back(item);
  CountHeld(item->account, item->object, +1);
  work_.notify_one();
  return ERROR_SUCCESS;
}

void WorkerPool::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  work_.notify_all();
  room_.notify_all();
}

size_t WorkerPool::DropQueued() {
  std::deque<WorkItem*> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(queue_);
    for (WorkItem* item : dropped) CountHeld(item->account, item->object, -1);
  }
  room_.notify_all();
  for (WorkItem* item : dropped) delete item;
  return dropped.size();
}

bool WorkerPool::Shutdown(uint32_t milliseconds) {
  Close();
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return alive_ == in_program_wait_; });
  if (alive_ != 0) return false;
  std::vector<std::thread> threads;
  threads.swap(threads_);
  lock.unlock();
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  return true;
}

WorkerPool::ProgramWait::ProgramWait() : pool_(t_pool) {
  if (!pool_) return;
  std::lock_guard<std::mutex> lock(pool_->mutex_);
  ++pool_->in_program_wait_;
  pool_->ended_.notify_all();
}

WorkerPool::ProgramWait::~ProgramWait() {
  if (!pool_) return;
  std::lock_guard<std::mutex> lock(pool_->mutex_);
  --pool_->in_program_wait_;
}

unsigned WorkerPool::InProgramWait() {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_program_wait_;
}

unsigned WorkerPool::Workers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return alive_;
}

unsigned WorkerPool::Idle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}

size_t WorkerPool::Queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

size_t WorkerPool::HeldByAccount(const std::string& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = accounts_.find(account);
  return found == accounts_.end() ? 0 : found->second.held;
}

void WorkerPool::WorkerLoop() {
  t_pool = this;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Idle only while it waits for work. A closing pool still runs what was
    // queued before it closed. An item whose account or object runs its
    // share waits for one of theirs to end (whose worker then looks again).
    ++idle_;
    std::deque<WorkItem*>::iterator next;
    work_.wait(lock, [&] { return (next = NextRunnable()) != queue_.end() || (closing_ && queue_.empty()); });
    --idle_;
    if (next == queue_.end()) break;
    WorkItem* item = *next;
    queue_.erase(next);
    CountRunning(item->account, item->object, +1);
    // Kept before the run: the runner frees the item.
    std::string account = item->account, object = item->object;
    room_.notify_one();
    lock.unlock();
    try {
      runner_(item);
    } catch (...) {
      // The runner ends its own failures; nothing may end the worker.
    }
    lock.lock();
    CountRunning(account, object, -1);
    CountHeld(account, object, -1);
    // Another worker may be waiting for this account's or object's turn.
    if (!queue_.empty()) work_.notify_all();
  }
  --alive_;
  ended_.notify_all();
}

}  // namespace gvpolicy
