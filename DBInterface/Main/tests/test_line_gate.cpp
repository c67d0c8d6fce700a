// The bound on the lines each account's activity causes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "SupportFixture.h"
#include "gvsvc/LineGate.h"

namespace {

using Held = std::vector<std::pair<std::string, uint64_t>>;

TEST_F(SupportTest, AnAccountsLinesPastItsBoundAreCountedAndSaidOnceWhenItsNextIntervalBegins) {
  PinClock();
  GvTime now = GvNow();
  auto advance = [&](int seconds) {
    now += std::chrono::seconds(seconds);
    GvSetClock(now);
  };
  gvsvc::LineGate gate(3, std::chrono::seconds(60));
  uint64_t held = 99;
  // Three lines of one account pass, the next five are held back; another
  // account's lines are its own.
  int passed = 0;
  for (int i = 0; i < 8; ++i) {
    passed += gate.Admit("S-1-22-1-1001", &held) ? 1 : 0;
    EXPECT_EQ(held, 0u);
  }
  EXPECT_EQ(passed, 3);
  EXPECT_TRUE(gate.Admit("S-1-22-1-1002", &held));
  // Within the interval nothing is handed out to say.
  advance(59);
  EXPECT_FALSE(gate.Admit("S-1-22-1-1001", &held));
  EXPECT_EQ(gate.TakeHeldBack(), Held{});
  // The account's next line after the interval brings the count, once.
  advance(1);
  EXPECT_TRUE(gate.Admit("S-1-22-1-1001", &held));
  EXPECT_EQ(held, 6u);
  EXPECT_TRUE(gate.Admit("S-1-22-1-1001", &held));
  EXPECT_EQ(held, 0u);
  // An account that falls silent has its count taken once its interval
  // ended; at the end every count is taken, ended or not.
  EXPECT_TRUE(gate.Admit("S-1-22-1-1001", &held));
  EXPECT_FALSE(gate.Admit("S-1-22-1-1001", &held));
  advance(60);
  EXPECT_EQ(gate.TakeHeldBack(), (Held{{"S-1-22-1-1001", 1}}));
  EXPECT_EQ(gate.TakeHeldBack(), Held{});
  for (int i = 0; i < 5; ++i) gate.Admit("S-1-22-1-1002", &held);
  EXPECT_EQ(gate.TakeHeldBack(true), (Held{{"S-1-22-1-1002", 2}}));
  EXPECT_EQ(gate.TakeHeldBack(true), Held{});
  GvSetClock(std::nullopt);
}

}  // namespace
