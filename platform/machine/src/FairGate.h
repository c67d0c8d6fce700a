// The share of a volume's request slots each account gets. The kernel
// hands a mount's requests over in the order they came, whoever made them,
// so an account with many programs waiting on slow calls (a fsync each,
// say) would have most of the requests under way and every other account's
// request would queue behind its many. The front reads requests with more
// threads than it runs at once; a request takes one of the slots to run, and
// a slot that frees goes to the accounts waiting for one in turn (first come
// first served within an account), so another account's request waits for
// the next slot to free, not for the busy account's whole queue. An account
// holds at most all slots but `reserved` at once, so requests that block for
// long (a fsync of a large file) always leave other accounts room.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <unordered_map>

class GvFairGate {
public:
  GvFairGate(size_t slots, size_t reserved);

  // Takes a slot for `account`, waiting for its turn when none is free or
  // the account holds its most.
  void Enter(uid_t account);
  // Gives the slot `account` took back: to the next account in turn.
  void Leave(uid_t account);

  // Holds a slot while it lives.
  class Pass {
  public:
    Pass(GvFairGate &gate, uid_t account) : gate_(gate), account_(account) {
      gate_.Enter(account_);
    }
    ~Pass() { gate_.Leave(account_); }
    Pass(const Pass &) = delete;
    Pass &operator=(const Pass &) = delete;

  private:
    GvFairGate &gate_;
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
    std::deque<Waiter *> waiting;
    bool in_turn = false; // listed in turn_
  };

  // Whether `a` may take a free slot now. Caller holds mutex_.
  bool MayRun(const Account &a) const;
  // Hands free slots to waiting accounts in turn. Caller holds mutex_.
  void Admit();

  std::mutex mutex_;
  const size_t slots_;
  const size_t most_per_account_;
  size_t running_ = 0;
  size_t waiting_ = 0;
  std::unordered_map<uid_t, Account>
      accounts_;           // an entry while it runs or waits
  std::deque<uid_t> turn_; // accounts with waiters, next first
};
