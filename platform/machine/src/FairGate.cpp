#include "FairGate.h"

#include <algorithm>
#include <utility>

namespace {

// How long an account counts as active after its last request.
constexpr auto kActiveFor = std::chrono::seconds(1);

}  // namespace

GvFairGate::GvFairGate(size_t slots, size_t most_alone, size_t most_shared, size_t kept,
                       std::function<Clock::time_point()> now, size_t park_bytes)
    : slots_(std::max<size_t>(slots, 1)),
      most_alone_(std::clamp<size_t>(most_alone, 1, slots_)),
      most_shared_(std::clamp<size_t>(most_shared, 1, most_alone_)),
      kept_(std::min(kept, slots_ - 1)),
      now_(std::move(now)),
      park_bytes_(park_bytes) {}

GvFairGate::~GvFairGate() {
  Drain();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  ready_cv_.notify_all();
  for (std::thread& t : runners_) t.join();
}

void GvFairGate::NoteActive(uid_t account) { active_[account] = now_(); }

bool GvFairGate::MayRun(uid_t id, const Account& a) {
  if (running_ >= slots_) return false;
  // The kept slots: for an account that holds none, and for an account's
  // second request but the last kept slot, so an account with a request
  // or two under way (a writer beside a create, say) never waits for the
  // busy accounts' slow requests, and one holding none always finds one.
  if (a.running == 0) return true;
  const size_t room = a.running == 1 ? slots_ - std::min<size_t>(kept_, 1) : slots_ - kept_;
  if (running_ >= room) return false;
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

bool GvFairGate::TakeNow(uid_t id, Account& a) {
  // A slot free that the accounts in turn could not take (at their most)
  // is this account's, unless its own requests wait before this one.
  if (!a.waiting.empty() || !MayRun(id, a)) return false;
  ++a.running;
  ++running_;
  return true;
}

void GvFairGate::Queue(uid_t id, Account& a, Parked parked) {
  a.parked_bytes += parked.bytes;
  a.waiting.push_back(std::move(parked));
  ++waiting_;
  if (!a.in_turn) {
    a.in_turn = true;
    turn_.push_back(id);
  }
  Admit();
}

void GvFairGate::Tidy(uid_t id) {
  auto found = accounts_.find(id);
  if (found != accounts_.end() && found->second.running == 0 && found->second.waiting.empty() &&
      found->second.parked_bytes == 0)
    accounts_.erase(found);
}

bool GvFairGate::TryEnter(uid_t account) {
  std::lock_guard<std::mutex> lock(mutex_);
  NoteActive(account);
  if (TakeNow(account, accounts_[account])) return true;
  Tidy(account);
  return false;
}

bool GvFairGate::ParkMade(uid_t account, size_t bytes, const std::function<Task()>& make) {
  const size_t cost = bytes + kParkedCost;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    NoteActive(account);
    Account& a = accounts_[account];
    if (a.parked_bytes > 0 && a.parked_bytes + cost > park_bytes_) {
      ++unparked_;
      Tidy(account);
      return false;
    }
    // Held for the request while its copies are made (the entry stays).
    a.parked_bytes += cost;
  }
  Task task = make();
  std::lock_guard<std::mutex> lock(mutex_);
  Account& a = accounts_[account];
  a.parked_bytes -= cost;
  if (TakeNow(account, a)) {
    // A slot free by now: run on a gate thread all the same, so the
    // caller goes back to reading at once.
    ready_.push_back(Ready{account, std::move(task)});
    WakeRunners();
  } else {
    Queue(account, a, Parked{std::move(task), cost, nullptr});
  }
  return true;
}

void GvFairGate::Enter(uid_t account) {
  std::unique_lock<std::mutex> lock(mutex_);
  NoteActive(account);
  Account& a = accounts_[account];
  if (TakeNow(account, a)) return;
  Waiter self;
  Queue(account, a, Parked{nullptr, 0, &self});
  self.admitted_cv.wait(lock, [&] { return self.admitted; });
}

void GvFairGate::Leave(uid_t account) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = accounts_.find(account);
    if (found == accounts_.end() || found->second.running == 0) return;
    NoteActive(account);
    --found->second.running;
    --running_;
    Tidy(account);
    Admit();
  }
  changed_cv_.notify_all();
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
        Parked next = std::move(a.waiting.front());
        a.waiting.pop_front();
        --waiting_;
        a.parked_bytes -= next.bytes;
        ++a.running;
        ++running_;
        if (next.waiter) {
          next.waiter->admitted = true;
          next.waiter->admitted_cv.notify_one();
        } else {
          ready_.push_back(Ready{id, std::move(next.task)});
        }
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
  WakeRunners();
}

void GvFairGate::WakeRunners() {
  if (ready_.empty()) return;
  // A gate thread for each admitted task that no idle one takes; never
  // more than the slots, as each runs in one.
  for (size_t wanted = ready_.size(); wanted > idle_runners_ && runners_.size() < slots_; --wanted)
    runners_.emplace_back([this] { Runner(); });
  ready_cv_.notify_all();
}

void GvFairGate::Runner() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_runners_;
    ready_cv_.wait(lock, [this] { return ending_ || !ready_.empty(); });
    --idle_runners_;
    if (ready_.empty()) return;  // ending
    Ready next = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    next.task();
    next.task = nullptr;  // its copies freed before the slot is given back
    Leave(next.account);
    lock.lock();
  }
}

void GvFairGate::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_cv_.wait(lock, [this] { return running_ == 0 && waiting_ == 0 && ready_.empty(); });
}

size_t GvFairGate::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

size_t GvFairGate::Waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

size_t GvFairGate::ParkedBytes(uid_t account) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = accounts_.find(account);
  return found == accounts_.end() ? 0 : found->second.parked_bytes;
}

size_t GvFairGate::Unparked() {
  std::lock_guard<std::mutex> lock(mutex_);
  return unparked_;
}

size_t GvFairGate::Runners() {
  std::lock_guard<std::mutex> lock(mutex_);
  return runners_.size();
}
