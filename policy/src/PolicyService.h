// The policy service's own pieces behind the public interface: the work item
// a message becomes, the worker entry ThreadDispatcher, the bounded pool of
// worker threads, the privilege switch and the service frame (service entry,
// control handler, status reports, the service body Main).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gvpolicy/GVDriverMessage.h"
#include "gvpolicy/GVDriverMsgInterface.h"
#include "win32/Service.h"
#include "win32/Types.h"

namespace gvpolicy {

// One message handed to a worker: the interface it belongs to, a copy of
// the message and the logging switch when it was read, and the keys of the
// account that caused it and of its quota object, by which the pool shares
// its places (an empty key is nobody's: not counted). Made by the reader,
// freed by whoever runs or drops it.
struct WorkItem {
  GVDriverMsgInterface* owner = nullptr;
  GVDriverMessage message;
  int logging = 0;
  std::string account;
  std::string object;
  // A rename within the interval after one that was said: it is applied,
  // and counted by the repeat gate instead of said.
  bool quiet = false;
  // A crossing's parts that act (the repeat gate's answer): the quota's own
  // actions, and those for the acting user.
  bool entry_actions = true;
  bool user_actions = true;
};

// The keys of a message: the acting user's SID (the owner SID of an owner
// entry when the user is not known) and the object's volume and path.
std::string AccountKeyOf(const QUOTA_SERVER_MESSAGE& message);
std::string ObjectKeyOf(const QUOTA_SERVER_MESSAGE& message);

// How log lines name a crossed threshold: "Threshold 2 (80 %)", its level
// and the percentage the filter had for it when it was crossed (the level
// alone when the message carries none).
std::string ThresholdName(const GVDriverMessage& message);

// The worker's body for one item: a threshold message runs the crossed
// threshold's action, a deleted or renamed object is deleted or renamed at
// the local quota server. Frees the item.
void ThreadDispatcher(WorkItem* item);

// Writes a formatted line through the service's event writer with the
// given logging argument and severity.
void PolicyEvent(int logging, int32_t severity, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Enables one privilege on the process token (use_process non-zero) or on
// the calling thread's token. 1 on success (also when the account does not
// hold it, or the name is no privilege the system knows); 0 after a failure,
// reported with severity 4 under the logging switch.
int EnableTokenPrivilege(int use_process, const char* privilege, int logging);

// The share of the pool's places that one account or one quota object may
// hold: items running at once, and items queued or running. 0: no bound.
struct PoolShares {
  unsigned running_per_account = 0;
  unsigned running_per_object = 0;
  size_t held_per_account = 0;
  size_t held_per_object = 0;
};

// Worker threads for work items: at most max_workers run at once, each
// taking the first item of a queue of at most max_queue items whose account
// and object run fewer items than their shares allow (so one account's slow
// items never hold every worker, and the others' pass them in the queue). A
// thread is started when an item arrives and no idle worker (one waiting for
// work) is left for it. Safe across threads.
class WorkerPool {
 public:
  using Runner = void (*)(WorkItem*);
  WorkerPool(Runner runner, unsigned max_workers, size_t max_queue, PoolShares shares = {});
  // Shutdown without waiting; threads still running are left to end alone.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues item, waiting while the queue is full. Returns 0; or, with the
  // item not taken (the caller still owns it), ERROR_SHUTDOWN_IN_PROGRESS
  // when the pool is closing, ERROR_NOT_ENOUGH_QUOTA when its account or
  // object already holds its share of places (never waited for: one
  // account's flood must not hold up the submitter), or the error of a
  // thread start when no worker runs that could take it
  // (ERROR_NOT_ENOUGH_MEMORY).
  DWORD Submit(WorkItem* item);
  // Ends a Submit that waits for room and refuses new items.
  void Close();
  // Frees the items not yet taken by a worker; returns how many.
  size_t DropQueued();
  // Closes the pool and lets the workers finish what is queued, waiting at
  // most milliseconds, and not for workers inside a ProgramWait. True when
  // every worker thread has ended (they are joined); false when some still
  // run (they are left running and the pool must stay alive while they do).
  bool Shutdown(uint32_t milliseconds);

  // Marks the calling worker, for its life, as waiting only for a program
  // that runs as a process of its own (an action's command or pop-up), so
  // a Shutdown does not wait for it. Nothing on a thread of no pool.
  class ProgramWait {
   public:
    ProgramWait();
    ~ProgramWait();
    ProgramWait(const ProgramWait&) = delete;
    ProgramWait& operator=(const ProgramWait&) = delete;

   private:
    WorkerPool* pool_;
  };
  // Workers now inside a ProgramWait.
  unsigned InProgramWait();

  // Worker threads now alive, those of them waiting for work, and items
  // waiting (for tests).
  unsigned Workers();
  unsigned Idle();
  size_t Queued();
  // Items of an account (or an object) queued or running (for tests).
  size_t HeldByAccount(const std::string& account);

  // Makes the next n thread starts fail as if the system had no room for a
  // thread (for tests of that path).
  static void FailThreadStartsForTests(int n);

 private:
  // Items queued or running, and running, of one key.
  struct Use {
    size_t held = 0;
    unsigned running = 0;
  };
  using Uses = std::unordered_map<std::string, Use>;

  void WorkerLoop();
  // The first queued item whose account and object may run one more item;
  // queue_.end() when none may.
  std::deque<WorkItem*>::iterator NextRunnable();
  // Counts an item in (+1) or out (-1) of the held places of its keys.
  void CountHeld(const std::string& account, const std::string& object, int change);
  void CountRunning(const std::string& account, const std::string& object, int change);

  const Runner runner_;
  const unsigned max_workers_;
  const size_t max_queue_;
  const PoolShares shares_;
  Uses accounts_;
  Uses objects_;
  std::mutex mutex_;
  std::condition_variable work_;     // an item or the close arrived
  std::condition_variable room_;     // the queue has room again
  std::condition_variable ended_;    // a worker ended
  std::deque<WorkItem*> queue_;
  std::vector<std::thread> threads_;
  unsigned alive_ = 0;
  unsigned idle_ = 0;  // workers waiting for work
  unsigned in_program_wait_ = 0;
  bool closing_ = false;
};

// Makes the next n work-item allocations of the reader fail (for tests of
// the out-of-memory path).
void FailWorkItemAllocationsForTests(int n);

// --- The service frame ---

// (Status reports and the control handler are the support library's,
// gvsvc/ServiceStatus.h.)
// The process entry's work: the static error log, the dispatcher; returns
// the process's exit code.
int ServiceProcessMain();
void ServiceMain(DWORD argc, LPSTR* argv);
// Reports stopped with error, once.
void TerminateService(DWORD error);
// A status report failed: ends the service through its stop event.
void AbortService();
DWORD ServiceThread(LPVOID);
// The service body: the service log, the interface, the reader, and on the
// way out the workers, the interface and the log. Returns 0 after a
// requested stop, else the Win32 error that ended the reader or the start.
int32_t Main();

}  // namespace gvpolicy
