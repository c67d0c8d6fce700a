// Each account's time for waiting on releases: spent by its waits, filled
// at a tenth of the time that passes up to its most, and one account's
// waits never spend another's.
#include <gtest/gtest.h>

#include <chrono>

#include "../src/WaitShare.h"

namespace {

using std::chrono::milliseconds;

TEST(WaitShareTest, AnAccountWaitsWhileItsTimeLastsAndAgainOnceItRefills) {
  const auto t0 = GvWaitShare::Clock::time_point() + std::chrono::hours(1);
  GvWaitShare share;
  constexpr uid_t kLooping = 4302, kOther = 4301;
  EXPECT_EQ(share.Allowance(kLooping, t0), GvWaitShare::kMost);
  share.Spend(kLooping, GvWaitShare::kMost, t0);
  EXPECT_LE(share.Allowance(kLooping, t0).count(), 0) << "spent: no wait at all";
  EXPECT_EQ(share.Allowance(kOther, t0), GvWaitShare::kMost) << "another account's time is its own";
  // A tenth of the time that passes comes back.
  EXPECT_EQ(share.Allowance(kLooping, t0 + milliseconds(500)), milliseconds(50));
  share.Spend(kLooping, milliseconds(50), t0 + milliseconds(500));
  // Waits of a looping account take at most a tenth of the time however
  // long it loops: over 10 s it may wait 1 s (plus its first allowance).
  std::chrono::nanoseconds waited{0};
  auto at = t0 + milliseconds(500);
  for (int i = 0; i < 1000; ++i) {
    at += milliseconds(10);
    std::chrono::nanoseconds left = share.Allowance(kLooping, at);
    if (left.count() <= 0) continue;
    share.Spend(kLooping, left, at);
    waited += left;
  }
  EXPECT_LE(waited, milliseconds(1000) + milliseconds(1));
  EXPECT_GE(waited, milliseconds(999));
  // Full again after long enough, never more than the most.
  EXPECT_EQ(share.Allowance(kLooping, at + std::chrono::seconds(60)), GvWaitShare::kMost);
}

TEST(WaitShareTest, DebtIsBoundedAndANewAccountNeverFreesOneThatOwes) {
  const auto t0 = GvWaitShare::Clock::time_point() + std::chrono::hours(1);
  GvWaitShare share;
  constexpr uid_t kLooping = 4302;
  // A wait that took far longer than allowed owes at most one whole fill.
  share.Spend(kLooping, std::chrono::seconds(30), t0);
  EXPECT_EQ(share.Allowance(kLooping, t0), -GvWaitShare::kMost);
  // As many new accounts as the table holds: the one that owes is kept.
  for (uid_t u = 10000; u < 10000 + GvWaitShare::kAccounts; ++u) share.Allowance(u, t0);
  EXPECT_EQ(share.Allowance(kLooping, t0), -GvWaitShare::kMost);
  EXPECT_EQ(share.Allowance(kLooping, t0 + std::chrono::seconds(2)), milliseconds(0));
}

}  // namespace
