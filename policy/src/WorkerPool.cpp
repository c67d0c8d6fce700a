// The bounded pool of worker threads that run the reader's work items.
#include <atomic>
#include <chrono>
#include <system_error>

#include "PolicyService.h"
#include "win32/Error.h"

namespace gvpolicy {

namespace {
std::atomic<int> g_failing_starts{0};
// The pool whose worker the calling thread is (null elsewhere).
thread_local WorkerPool* t_pool = nullptr;
}  // namespace

void WorkerPool::FailThreadStartsForTests(int n) { g_failing_starts.store(n); }

WorkerPool::WorkerPool(Runner runner, unsigned max_workers, size_t max_queue)
    : runner_(runner), max_workers_(max_workers ? max_workers : 1), max_queue_(max_queue ? max_queue : 1) {}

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

void WorkerPool::WorkerLoop() {
  t_pool = this;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Idle only while it waits for work. A closing pool still runs what was
    // queued before it closed.
    ++idle_;
    work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) break;
    WorkItem* item = queue_.front();
    queue_.pop_front();
    room_.notify_one();
    lock.unlock();
    try {
      runner_(item);
    } catch (...) {
      // The runner ends its own failures; nothing may end the worker.
    }
    lock.lock();
  }
  --alive_;
  ended_.notify_all();
}

}  // namespace gvpolicy
