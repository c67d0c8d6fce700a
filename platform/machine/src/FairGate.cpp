#include "FairGate.h"

#include <algorithm>
#include <utility>

namespace {

// How long an account counts as active after its last request.
constexpr auto kActiveFor = std::chrono::seconds(1);

}  // namespace

GvFairGate::GvFairGate(size_t slots, size_t most_alone, size_t most_shared, std::function<Clock::time_point()> now)
    : slots_(std::max<size_t>(slots, 1)),
      most_alone_(std::clamp<size_t>(most_alone, 1, slots_)),
      most_shared_(std::clamp<size_t>(most_shared, 1, most_alone_)),
      now_(std::move(now)) {}

void GvFairGate::NoteActive(uid_t account) { active_[account] = now_(); }

bool GvFairGate::MayRun(uid_t id, const Account& a) {
  if (running_ >= slots_) return false;
  if (a.running < most_shared_) return true;
  if (a.running >= most_alone_) return false;
  // Between the two: only while no other account was active of late.
  const Clock::time_point since = now_() - kActiveFor;
  for (auto it = active_.begin(); it != active_.end();) {
    if (it->second < since && accounts_.find(it->first) == accounts_.end()) {
      it = active_.erase(it);
      continue;
    }
    if (it->first != id) return false;
    ++it;
  }
  return true;
}

void GvFairGate::Enter(uid_t account) {
  std::unique_lock<std::mutex> lock(mutex_);
  NoteActive(account);
  Account& a = accounts_[account];
  if (turn_.empty() && MayRun(account, a)) {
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
  if (found == accounts_.end() || found->second.running == 0) return;
  NoteActive(account);
  --found->second.running;
  --running_;
  if (found->second.running == 0 && found->second.waiting.empty()) accounts_.erase(found);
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
      bool admit = !a.waiting.empty() && MayRun(id, a);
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
