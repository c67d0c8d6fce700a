// The FUSE front's path gate: look-ups (shared) and renames (alone) take
// turns, so a look-up waits for one rename's hold at most however many
// renames queue behind it, a rename waits for the look-ups already in but
// not for those that come after it, and the gate stays a lock throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../src/PathGate.h"

namespace {

// What the gate's hook has seen, and the order requests got in.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  int waiting[2] = {0, 0};  // begun to wait: [shared, exclusive]
  std::vector<std::string> order;
};
Seen seen;

void NoteWait(bool exclusive, bool waits) {
  if (!waits) return;
  std::lock_guard<std::mutex> hold(seen.mutex);
  ++seen.waiting[exclusive];
  seen.changed.notify_all();
}

class PathGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> hold(seen.mutex);
    seen.waiting[0] = seen.waiting[1] = 0;
    seen.order.clear();
    PathGate::SetHook(NoteWait);
  }
  void TearDown() override { PathGate::SetHook(nullptr); }

  // Returns once `count` requests of the kind have begun to wait.
  static void AwaitWaiting(bool exclusive, int count) {
    std::unique_lock<std::mutex> hold(seen.mutex);
    seen.changed.wait(hold, [&] { return seen.waiting[exclusive] >= count; });
  }
  static void Note(const std::string& who) {
    std::lock_guard<std::mutex> hold(seen.mutex);
    seen.order.push_back(who);
  }
  std::thread LookUp(const std::string& who) {
    return std::thread([this, who] {
      gate_.lock_shared();
      Note(who);
      gate_.unlock_shared();
    });
  }
  std::thread Rename(const std::string& who) {
    return std::thread([this, who] {
      gate_.lock();
      Note(who);
      gate_.unlock();
    });
  }

  PathGate gate_;
};

TEST_F(PathGateTest, ALookUpWaitsForOneRenameWhateverRenamesQueueBehindIt) {
  gate_.lock();  // a rename holds the gate
  std::thread lookup = LookUp("look-up");
  AwaitWaiting(false, 1);
  std::vector<std::thread> renames;
  for (int i = 0; i < 3; ++i) renames.push_back(Rename("rename " + std::to_string(i)));
  AwaitWaiting(true, 3);
  gate_.unlock();
  lookup.join();
  for (std::thread& t : renames) t.join();
  ASSERT_EQ(seen.order.size(), 4u);
  EXPECT_EQ(seen.order[0], "look-up") << "the look-up waited for more than the rename holding the gate";
}

TEST_F(PathGateTest, ARenameWaitsForTheLookUpsInButNotForThoseAfterIt) {
  gate_.lock_shared();  // a look-up holds the gate
  std::thread rename = Rename("rename");
  AwaitWaiting(true, 1);
  std::thread later = LookUp("later look-up");
  AwaitWaiting(false, 1);  // it waits, though only look-ups hold the gate
  gate_.unlock_shared();
  rename.join();
  later.join();
  ASSERT_EQ(seen.order.size(), 2u);
  EXPECT_EQ(seen.order[0], "rename");
}

TEST_F(PathGateTest, RenamesGetInAloneAndInTheOrderTheyCame) {
  gate_.lock_shared();
  std::vector<std::thread> renames;
  for (int i = 0; i < 4; ++i) {
    renames.push_back(Rename("rename " + std::to_string(i)));
    AwaitWaiting(true, i + 1);
  }
  gate_.unlock_shared();
  for (std::thread& t : renames) t.join();
  EXPECT_EQ(seen.order, (std::vector<std::string>{"rename 0", "rename 1", "rename 2", "rename 3"}));
}

// Many look-ups and renames at once: a rename is always alone in the gate,
// and every request gets in.
TEST_F(PathGateTest, UnderManyRequestsARenameIsAlwaysAlone) {
  PathGate::SetHook(nullptr);
  std::atomic<int> readers{0}, writers{0}, overlaps{0};
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    const bool rename = t % 3 == 0;
    threads.emplace_back([&, rename] {
      for (int i = 0; i < kRounds; ++i) {
        if (rename) {
          gate_.lock();
          if (writers.fetch_add(1) != 0 || readers.load() != 0) ++overlaps;
          writers.fetch_sub(1);
          gate_.unlock();
        } else {
          gate_.lock_shared();
          readers.fetch_add(1);
          if (writers.load() != 0) ++overlaps;
          readers.fetch_sub(1);
          gate_.unlock_shared();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
