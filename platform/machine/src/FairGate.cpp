#include "FairGate.h"

GvFairGate::GvFairGate(size_t slots, size_t reserved)
    : slots_(slots == 0 ? 1 : slots),
      most_per_account_(reserved < slots_ ? slots_ - reserved : 1) {}

bool GvFairGate::MayRun(const Account &a) const {
  return running_ < slots_ && a.running < most_per_account_;
}

void GvFairGate::Enter(uid_t account) {
  std::unique_lock<std::mutex> lock(mutex_);
  Account &a = accounts_[account];
  if (turn_.empty() && MayRun(a)) {
    ++a.running;
    ++running_;
    return;
  }
  Waiter self;
  a.waiting.push_back(&self);
  ++waiting_;
  if (!a.in_turn) {
    a.in_turn = true;
    turn_.push_back(account);
  }
  Admit();
  self.admitted_cv.wait(lock, [&] { return self.admitted; });
}

void GvFairGate::Leave(uid_t account) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = accounts_.find(account);
  if (found == accounts_.end() || found->second.running == 0)
    return;
  --found->second.running;
  --running_;
  if (found->second.running == 0 && found->second.waiting.empty())
    accounts_.erase(found);
  Admit();
}

void GvFairGate::Admit() {
  // Rounds over the accounts in turn, one slot each a round; an account
  // served goes to the end of the turn, one passed over (at its most, or
  // no slot left) keeps its place.
  bool admitted = true;
  while (admitted && running_ < slots_ && !turn_.empty()) {
    admitted = false;
    std::deque<uid_t> kept, served;
    for (uid_t id : turn_) {
      Account& a = accounts_[id];
      bool admit = !a.waiting.empty() && MayRun(a);
      if (admit) {
        Waiter* next = a.waiting.front();
        a.waiting.pop_front();
        --waiting_;
        ++a.running;
        ++running_;
        next->admitted = true;
        next->admitted_cv.notify_one();
        admitted = true;
      }
      if (a.waiting.empty())
        a.in_turn = false;
      else
        (admit ? served : kept).push_back(id);
    }
    kept.insert(kept.end(), served.begin(), served.end());
    turn_.swap(kept);
  }
}

size_t GvFairGate::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

size_t GvFairGate::Waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}
