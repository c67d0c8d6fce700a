// The share of a volume's request slots each account gets. The kernel
// hands a mount's requests over in the order they came, whoever made them,
// so an account with many programs waiting on slow calls (a fsync each,
// say) would have most of the requests under way and every other account's
// request would queue behind its many. The front reads requests with more
// threads than it runs at once; a request takes one of the slots to run, and
// a slot that frees goes to the accounts waiting for one in turn (first come
// first served within an account), so another account's request waits for
// the next slot to free, not for the busy account's whole queue. An account
// holds at most `most_alone` slots while no other account made a request
// within the last second, and `most_shared` once others did: the requests
// one account keeps under way then leave the others room in the slots, and
// compete less with theirs for the disk and the volume's locks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

class GvFairGate {
 public:
  using Clock = std::chrono::steady_clock;

  GvFairGate(size_t slots, size_t most_alone, size_t most_shared,
             std::function<Clock::time_point()> now = &Clock::now);

  // Takes a slot for `account`, waiting for its turn when none is free or
  // the account holds its most.
  void Enter(uid_t account);
  // Gives the slot `account` took back: to the next account in turn.
  void Leave(uid_t account);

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

  // For tests: requests running, and waiting, now.
  size_t Running();
  size_t Waiting();

 private:
  struct Waiter {
    std::condition_variable admitted_cv;
    bool admitted = false;
  };
  struct Account {
    size_t running = 0;
    std::deque<Waiter*> waiting;
    bool in_turn = false;  // listed in turn_
  };

  // Notes a request of `account` now. Caller holds mutex_.
  void NoteActive(uid_t account);
  // Whether `id` may take a free slot now. Caller holds mutex_.
  bool MayRun(uid_t id, const Account& a);
  // Hands free slots to waiting accounts in turn. Caller holds mutex_.
  void Admit();

  std::mutex mutex_;
  const size_t slots_;
  const size_t most_alone_;
  const size_t most_shared_;
  const std::function<Clock::time_point()> now_;
  size_t running_ = 0;
  size_t waiting_ = 0;
  std::unordered_map<uid_t, Account> accounts_;  // an entry while it runs or waits
  std::deque<uid_t> turn_;  // accounts with waiters, next first
  // When each account last made a request, for the last second (older
  // entries are dropped as they are met).
  std::unordered_map<uid_t, Clock::time_point> active_;
};
