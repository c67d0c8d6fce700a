// The share of request slots among accounts: a slot that frees goes to the
// accounts waiting in turn, and no account holds more than its most, which
// shrinks while other accounts are active.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../src/FairGate.h"

namespace {

constexpr uid_t kBusy = 4302, kOther = 4301, kThird = 4303;

// Requests waiting at a gate, each on a thread of its own; records the
// order they got their slots in.
class Requests {
 public:
  explicit Requests(GvFairGate& gate) : gate_(gate) {}
  ~Requests() {
    for (std::thread& t : threads_) t.join();
  }

  // Starts a request of `account` and returns once it waits, or runs and
  // is recorded.
  void Start(uid_t account, const std::string& name) {
    size_t waiting = gate_.Waiting();
    int got = got_.load();
    threads_.emplace_back([this, account, name] {
      gate_.Enter(account);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        order_.push_back(name);
        held_.push_back(account);
      }
      ++got_;
    });
    WaitUntil([&] { return got_.load() > got || gate_.Waiting() > waiting; });
  }

  // Ends the request that got its slot `index`-th, then waits until the
  // slot has gone to a waiting request when `handed_over`.
  void EndOne(size_t index, bool handed_over = true) {
    uid_t account;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      account = held_.at(index);
    }
    int got = got_.load();
    gate_.Leave(account);
    if (handed_over) WaitUntil([&] { return got_.load() > got; });
  }

  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

 private:
  template <typename Condition>
  static void WaitUntil(Condition done) {
    // A state the other thread reaches at once, looked at until then.
    while (!done()) std::this_thread::yield();
  }

  GvFairGate& gate_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<std::string> order_;
  std::vector<uid_t> held_;
  std::atomic<int> got_{0};
};

TEST(FairGateTest, AFreedSlotGoesToTheNextAccountInTurnNotToTheBusyAccountsQueue) {
  GvFairGate gate(2, 2, 2);
  Requests r(gate);
  r.Start(kBusy, "busy1");
  r.Start(kBusy, "busy2");
  r.Start(kBusy, "busy3");  // waits: both slots taken
  r.Start(kBusy, "busy4");
  r.Start(kOther, "other1");
  r.Start(kThird, "third1");
  r.Start(kOther, "other2");
  EXPECT_EQ(gate.Running(), 2u);
  EXPECT_EQ(gate.Waiting(), 5u);
  // Each freed slot: the accounts waiting take turns in the order they
  // came, each account's own requests first come first served.
  for (size_t i = 0; i < 5; ++i) r.EndOne(i);
  EXPECT_EQ(r.Order(), (std::vector<std::string>{"busy1", "busy2", "busy3", "other1", "third1", "busy4", "other2"}));
  r.EndOne(5, false);
  r.EndOne(6, false);
  EXPECT_EQ(gate.Running(), 0u);
  EXPECT_EQ(gate.Waiting(), 0u);
}

TEST(FairGateTest, AnAccountHoldsAtMostItsShareAndTheReservedSlotsStayForOthers) {
  GvFairGate gate(4, 2, 2);  // an account holds at most 2 of 4
  Requests r(gate);
  r.Start(kBusy, "busy1");
  r.Start(kBusy, "busy2");
  r.Start(kBusy, "busy3");  // waits with two slots free
  EXPECT_EQ(gate.Running(), 2u);
  EXPECT_EQ(gate.Waiting(), 1u);
  r.Start(kOther, "other1");  // runs at once
  r.Start(kOther, "other2");
  EXPECT_EQ(gate.Running(), 4u);
  EXPECT_EQ(gate.Waiting(), 1u);
  r.EndOne(2, false);  // other1 ends: busy3 still waits, at its most
  EXPECT_EQ(gate.Running(), 3u);
  EXPECT_EQ(gate.Waiting(), 1u);
  r.EndOne(0);  // busy1 ends: busy3 runs
  EXPECT_EQ(r.Order().back(), "busy3");
  for (size_t i : {1, 3, 4}) r.EndOne(i, false);
  EXPECT_EQ(gate.Running(), 0u);
  EXPECT_EQ(gate.Waiting(), 0u);
}


// An account alone holds up to its larger share; once another account is
// active it is held to the smaller one, until that account has been idle
// for a second (a clock the test moves).
TEST(FairGateTest, AnAccountsShareShrinksWhileAnotherIsActiveAndGrowsBackAfter) {
  auto now = std::make_shared<GvFairGate::Clock::time_point>(GvFairGate::Clock::now());
  GvFairGate gate(4, 3, 1, 0, [now] { return *now; });
  Requests r(gate);
  r.Start(kBusy, "busy1");
  r.Start(kBusy, "busy2");
  r.Start(kBusy, "busy3");  // alone: up to 3
  r.Start(kBusy, "busy4");  // waits: at its most alone
  EXPECT_EQ(gate.Running(), 3u);
  r.Start(kOther, "other1");  // runs in the free slot
  EXPECT_EQ(gate.Running(), 4u);
  r.EndOne(0, false);  // busy holds 2, past its share beside another: busy4 waits
  EXPECT_EQ(gate.Running(), 3u);
  EXPECT_EQ(gate.Waiting(), 1u);
  r.EndOne(3, false);  // other1 ends, but the other account was active just now
  EXPECT_EQ(gate.Waiting(), 1u);
  *now += std::chrono::seconds(2);
  r.EndOne(1);  // the other idle for 2 s: busy4 runs
  EXPECT_EQ(r.Order().back(), "busy4");
  r.EndOne(2, false);
  r.EndOne(4, false);
  EXPECT_EQ(gate.Running(), 0u);
  EXPECT_EQ(gate.Waiting(), 0u);
}

}  // namespace

namespace {

// Requests handed to a gate as parked tasks, each held until released; the
// thread that parks them is the one that reads a mount's requests.
class HeldTasks {
 public:
  ~HeldTasks() { Release(); }

  GvFairGate::Task Task() {
    return [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      ++ended_;
    };
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until `n` tasks have started.
  void AwaitStarted(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= n; });
  }
  int Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  int Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int started_ = 0, ended_ = 0;
};

}  // namespace

// One account hands over far more requests than a mount has reading
// threads, each stuck once it runs: the reading thread parks them all and
// is free again after each; the account runs its share of the slots, and
// another account's request runs at once meanwhile.
TEST(FairGateTest, AnAccountsRequestsBeyondItsShareAreParkedAndNeverHoldTheReadingThread) {
  GvFairGate gate(16, 8, 4, 4);
  HeldTasks held;
  constexpr int kRequests = 300;  // more than the front's 128 reading threads
  for (int i = 0; i < kRequests; ++i) gate.Park(kBusy, 4096, held.Task());  // each returns at once
  held.AwaitStarted(8);
  EXPECT_EQ(gate.Running(), 8u);  // alone: its larger share
  EXPECT_EQ(gate.Waiting(), static_cast<size_t>(kRequests - 8));
  EXPECT_EQ(gate.ParkedBytes(kBusy), (kRequests - 8) * (4096 + GvFairGate::kParkedCost));
  ASSERT_TRUE(gate.TryEnter(kOther));  // runs at once, on the reading thread
  EXPECT_EQ(gate.Running(), 9u);
  gate.Leave(kOther);
  EXPECT_LE(gate.Runners(), 16u) << "no more gate threads than slots";
  EXPECT_EQ(held.Started(), 8);
  held.Release();
  gate.Drain();
  EXPECT_EQ(held.Ended(), kRequests);
  EXPECT_EQ(gate.ParkedBytes(kBusy), 0u);
  EXPECT_EQ(gate.Running(), 0u);
  EXPECT_EQ(gate.Waiting(), 0u);
}

// Four accounts each with more requests than their share hold only the
// slots not kept: another account takes a kept slot at once, and one for
// its second request beside it, but the last kept slot stays for an
// account that holds none.
TEST(FairGateTest, SlotsAreKeptForAccountsThatHoldNone) {
  GvFairGate gate(16, 4, 4, 4);
  HeldTasks held;
  for (int round = 0; round < 10; ++round)
    for (uid_t account = 5001; account <= 5004; ++account) gate.Park(account, 0, held.Task());
  held.AwaitStarted(12);
  EXPECT_EQ(gate.Running(), 12u) << "the busy accounts took kept slots";
  EXPECT_EQ(gate.Waiting(), 28u);
  EXPECT_TRUE(gate.TryEnter(6001));
  EXPECT_TRUE(gate.TryEnter(6001)) << "an account's second request found no kept slot";
  EXPECT_FALSE(gate.TryEnter(6001)) << "an account's third request took a kept slot";
  EXPECT_TRUE(gate.TryEnter(6002));
  EXPECT_FALSE(gate.TryEnter(6002)) << "the last kept slot went to an account holding one";
  EXPECT_TRUE(gate.TryEnter(6003)) << "an account holding none found no slot";
  EXPECT_EQ(gate.Running(), 16u);
  EXPECT_FALSE(gate.TryEnter(6004)) << "every slot is taken";
  for (uid_t account : {6001, 6001, 6002, 6003}) gate.Leave(account);
  held.Release();
  gate.Drain();
  EXPECT_EQ(held.Ended(), 40);
}

// A volume's gate with a few accounts each holding its share of slow
// requests (rewrites with fsync, say), more of theirs parked behind: another
// account whose own two slow requests are under way (its writers) still
// runs its next two at once (a create, a move), and only then waits.
TEST(FairGateTest, AVolumesGateLeavesAnotherAccountItsShareBesideAFewBusyOnes) {
  for (uid_t busy_accounts : {4u, 8u}) {
    SCOPED_TRACE(busy_accounts);
    GvFairGate gate(GvFairGate::kVolumeShape);
    HeldTasks held;
    constexpr uid_t kFirstBusy = 5001;
    for (int round = 0; round < 10; ++round)
      for (uid_t account = kFirstBusy; account < kFirstBusy + busy_accounts; ++account)
        gate.Park(account, 0, held.Task());
    // Settled: every request the gate admitted has started, the rest wait.
    const size_t total = 10 * busy_accounts;
    while (gate.Running() != static_cast<size_t>(held.Started()) || gate.Running() + gate.Waiting() != total)
      std::this_thread::yield();
    EXPECT_EQ(gate.Running(), busy_accounts * GvFairGate::kVolumeShape.most_shared) << "each busy account at its share";
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(gate.TryEnter(kOther)) << "its writer " << i;
    EXPECT_TRUE(gate.TryEnter(kOther)) << "its create waited for a busy account's slot";
    EXPECT_TRUE(gate.TryEnter(kOther)) << "its move waited for a busy account's slot";
    EXPECT_FALSE(gate.TryEnter(kOther)) << "past its share while others are active";
    for (int i = 0; i < 4; ++i) gate.Leave(kOther);
    held.Release();
    gate.Drain();
    EXPECT_EQ(held.Ended(), static_cast<int>(total));
  }
}

// What an account has parked stays within its bound, and the reading
// thread never waits for it: past the bound the gate takes nothing (the
// request's copies are not even made) and leaves the request to the
// reading thread; another account's parked memory is its own, and one
// request always goes, however large.
TEST(FairGateTest, AnAccountsParkedMemoryIsBoundedAndTheReadingThreadNeverWaitsForIt) {
  constexpr size_t kData = 1000, kCost = kData + GvFairGate::kParkedCost;
  GvFairGate gate(2, 1, 1, 0, &GvFairGate::Clock::now, 3 * kCost);
  HeldTasks held;
  ASSERT_TRUE(gate.Park(kBusy, kData, held.Task()));  // runs
  held.AwaitStarted(1);
  int made = 0, left = 0;
  for (int i = 0; i < 10; ++i) {
    bool taken = gate.ParkMade(kBusy, kData, [&] {
      ++made;
      return held.Task();
    });
    if (!taken) ++left;
  }
  EXPECT_EQ(made, 3) << "copies made of requests the gate did not take";
  EXPECT_EQ(left, 7);
  EXPECT_EQ(gate.Unparked(), 7u);
  EXPECT_EQ(gate.ParkedBytes(kBusy), 3 * kCost);
  EXPECT_EQ(gate.Waiting(), 3u);
  ASSERT_TRUE(gate.Park(kOther, 10 * kCost, held.Task())) << "one request goes, however large";
  held.AwaitStarted(2);  // the other slot, beside the busy account's parked requests
  EXPECT_EQ(gate.ParkedBytes(kOther), 0u);
  held.Release();
  gate.Drain();
  EXPECT_EQ(held.Ended(), 5);
  EXPECT_EQ(gate.ParkedBytes(kBusy), 0u);
  // Its parked requests ran: the account parks again.
  EXPECT_TRUE(gate.Park(kBusy, kData, held.Task()));
  gate.Drain();
  EXPECT_EQ(held.Ended(), 6);
}
