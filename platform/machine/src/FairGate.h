// The share of a volume's request slots each account gets. The kernel
// hands a mount's requests over in the order they came, whoever made them,
// so an account with many programs waiting on slow calls (a fsync each,
// say) would have most of the requests under way and every other account's
// request would queue behind its many. A request takes one of the slots to
// run, and a slot that frees goes to the accounts waiting for one in turn
// (first come first served within an account), so another account's
// request waits for the next slot to free, not for the busy account's whole
// queue. An account holds at most `most_alone` slots while no other account
// made a request within the last second, and `most_shared` once others did;
// and `kept` of the slots are kept for accounts that hold none (all but one
// of them for an account's second request too): however many accounts
// hold their share, another account's request finds a slot, and its second
// beside it.
//
// A request that may not run at once is parked: the thread that read it
// hands it over (its data copied) and goes back to reading, so the threads
// reading the mount's requests are never held by an account past its share
// (else one account's requests would fill them all, and another account's
// would wait unread in the kernel's queue). A parked request runs on one of
// the gate's own threads (at most one per slot) once its turn comes.
// What an account has parked is bounded by `park_bytes` (the copies of its
// requests' data, names and writes, plus a fixed cost per request). Past
// it the gate takes no more of the account's requests: the reading thread
// runs such a request itself, at once and outside the slots, and so is held
// by that one request's own work, never by the account's share (a wait for
// the account's parked requests to start would hold every reading thread
// once the account has more requests past its bound in flight than there
// are readers, and with them every other account's requests). FUSE leaves
// no other way: the kernel gives each request to whichever reader reads
// next, whoever made it; its read size is the connection's, the same for
// every account; and an error answered to a request goes to the calling
// program as it stands, none is retried. The request's data is in the
// reading thread's buffer already, so nothing more is kept.
//
// Safe across threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

class GvFairGate {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  // The fixed cost counted for each parked request besides its data.
  static constexpr size_t kParkedCost = 512;

  GvFairGate(size_t slots, size_t most_alone, size_t most_shared, size_t kept = 0,
             std::function<Clock::time_point()> now = &Clock::now, size_t park_bytes = 32u << 20);

  // How a gate shares its slots (see the constructor).
  struct Shape {
    size_t slots, most_alone, most_shared, kept;
  };
  // A mounted volume's: 64 requests run at once; an account holds at most
  // 8 of them, 4 while other accounts are active, and 4 are kept for
  // accounts that hold none. The slots are many against an account's share
  // because a slot is held for the whole of a slow call (a fsync waiting
  // for the disk): with a few accounts each holding its share of such
  // calls, another account's own slow calls beside its create must still
  // leave it a slot, or its create waits for someone's fsync to end.
  static constexpr Shape kVolumeShape{64, 8, 4, 4};
  explicit GvFairGate(const Shape& shape)
      : GvFairGate(shape.slots, shape.most_alone, shape.most_shared, shape.kept) {}
  // Waits for the parked requests to have run and ended (Drain).
  ~GvFairGate();

  // Takes a slot for `account` when it may have one now (nothing of its own
  // waits before it): true, and the caller runs its request and then calls
  // Leave. False when the request has to wait its turn (see Park).
  bool TryEnter(uid_t account);
  // Hands the task `make` returns, a request of `account` holding `bytes`
  // of its own memory, to one of the gate's threads, to run in a slot when
  // its turn comes (at once when a slot is free for it); the slot is given
  // back when the task returns. `make` is called (outside the gate's lock)
  // only when the request is taken. Never waits: false, taking nothing,
  // when the account's parked requests would pass their most of memory
  // (one request always goes, however large), and the caller runs the
  // request itself outside the slots.
  bool ParkMade(uid_t account, size_t bytes, const std::function<Task()>& make);
  // ParkMade with the task made already.
  bool Park(uid_t account, size_t bytes, Task task) {
    return ParkMade(account, bytes, [&task] { return std::move(task); });
  }
  // Takes a slot for `account`, waiting for its turn on this thread.
  void Enter(uid_t account);
  // Gives the slot `account` took back: to the next account in turn.
  void Leave(uid_t account);
  // Waits until no request runs or waits.
  void Drain();

  // Holds a slot while it lives.
  class Pass {
   public:
    Pass(GvFairGate& gate, uid_t account) : gate_(gate), account_(account) { gate_.Enter(account_); }
    ~Pass() { gate_.Leave(account_); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    GvFairGate& gate_;
    uid_t account_;
  };

  // For tests: requests running, and waiting (parked or in Enter), now;
  // the bytes `account` has parked; the gate's threads; the requests Park
  // left to their callers, past their accounts' most of parked memory.
  size_t Running();
  size_t Waiting();
  size_t ParkedBytes(uid_t account);
  size_t Runners();
  size_t Unparked();

 private:
  // A request waiting for its slot: a task to run on a gate thread, or a
  // thread waiting in Enter (`waiter`).
  struct Waiter {
    std::condition_variable admitted_cv;
    bool admitted = false;
  };
  struct Parked {
    Task task;
    size_t bytes = 0;
    Waiter* waiter = nullptr;
  };
  struct Account {
    size_t running = 0;
    size_t parked_bytes = 0;
    std::deque<Parked> waiting;
    bool in_turn = false;  // listed in turn_
  };
  struct Ready {
    uid_t account;
    Task task;
  };

  // Notes a request of `account` now. Caller holds mutex_.
  void NoteActive(uid_t account);
  // Whether `id` may take a free slot now. Caller holds mutex_.
  bool MayRun(uid_t id, const Account& a);
  // Takes a slot at once when `a` has nothing waiting and may. mutex_ held.
  bool TakeNow(uid_t id, Account& a);
  // Queues a request of `id` for its turn, then hands free slots out.
  // Caller holds mutex_.
  void Queue(uid_t id, Account& a, Parked parked);
  // Hands free slots to waiting accounts in turn. Caller holds mutex_.
  void Admit();
  // Drops the account's entry once it neither runs nor waits. mutex_ held.
  void Tidy(uid_t id);
  // Starts gate threads for the tasks in ready_ and wakes them. mutex_ held.
  void WakeRunners();
  // A gate thread: runs admitted tasks until the gate ends.
  void Runner();

  std::mutex mutex_;
  const size_t slots_;
  const size_t most_alone_;
  const size_t most_shared_;
  const size_t kept_;
  const std::function<Clock::time_point()> now_;
  const size_t park_bytes_;
  size_t running_ = 0;
  size_t waiting_ = 0;
  std::unordered_map<uid_t, Account> accounts_;  // an entry while it runs or waits
  std::deque<uid_t> turn_;  // accounts with waiters, next first
  // When each account last made a request, for the last second (older
  // entries are dropped as they are met).
  std::unordered_map<uid_t, Clock::time_point> active_;
  // Admitted parked tasks, for the gate's threads.
  std::deque<Ready> ready_;
  std::condition_variable ready_cv_;
  std::condition_variable changed_cv_;  // a request ended
  std::vector<std::thread> runners_;
  size_t idle_runners_ = 0;
  size_t unparked_ = 0;
  bool ending_ = false;
};
