// How a bounded pool of places is shared among accounts: a few accounts
// holding all they may never shut out an account that holds none.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "nt/AccountShares.h"

namespace {

using Shares = GvAccountShares<int>;

struct Arrival {
  int accounts;  // accounts arriving one after another
  int asks;      // places each of them asks for and keeps
};

struct ShareCase {
  const char* name;
  const char* what;
  Shares::Limits limits;
  std::vector<Arrival> arrivals;
  std::vector<int> expected_held;  // what each account holds, in arrival order
  bool newcomer_served;            // an account arriving last, asking for one
  int then_asks = 0;               // once all arrived, places each asks for more, in arrival order
};

class AccountSharesTable : public ::testing::TestWithParam<ShareCase> {};

TEST_P(AccountSharesTable, AccountsArriveHoldWhatTheyGetAndANewcomerIsServed) {
  const ShareCase& c = GetParam();
  Shares shares(c.limits);
  std::vector<int> held;
  int next = 1;
  for (const Arrival& a : c.arrivals) {
    for (int i = 0; i < a.accounts; ++i, ++next) {
      int got = 0;
      for (int k = 0; k < a.asks; ++k) got += shares.Admit(next) ? 1 : 0;
      held.push_back(got);
    }
  }
  for (size_t account = 0; account < held.size(); ++account)
    for (int k = 0; k < c.then_asks; ++k) held[account] += shares.Admit(static_cast<int>(account) + 1) ? 1 : 0;
  EXPECT_EQ(held, c.expected_held) << c.what;
  EXPECT_EQ(shares.Admit(next), c.newcomer_served) << c.what;
}

// GVSrv's ordinary sessions: 56 places, 28 of them first places only,
// 16 per account. The device socket's connections: 256, 128 first, 32.
INSTANTIATE_TEST_SUITE_P(
    Pools, AccountSharesTable,
    ::testing::Values(
        ShareCase{"OneAccountAlone", "one account alone gets its whole share", {56, 16, 28}, {{1, 30}}, {16}, true},
        ShareCase{"FourAccountsAsking14", "four accounts asking 14 each: the share shrinks as they arrive",
                  {56, 16, 28},
                  {{4, 14}},
                  {14, 14, 1, 1},
                  true},
        ShareCase{"NoPerAccountBound", "without a per-account bound one account gets what lies outside the first places",
                  {56, 0, 28},
                  {{1, 80}},
                  {28},
                  true},
        ShareCase{"TwentyEightAccountsThenANewcomer", "28 accounts holding one each after two that took all they could: a 29th still gets in",
                  {56, 16, 28},
                  {{2, 16}, {26, 1}},
                  {16, 12, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                  true},
        ShareCase{"EveryPlaceHeld", "every place held by more accounts than the first places: the next one waits",
                  {8, 4, 4},
                  {{1, 4}, {4, 1}},
                  {4, 1, 1, 1, 1},
                  false},
        ShareCase{"EightAccountsAsking32", "eight accounts asking 32 connections each",
                  {256, 32, 128},
                  {{8, 32}},
                  {32, 32, 32, 32, 1, 1, 1, 1},
                  true},
        ShareCase{"NoBoundAtAll", "no bound at all", {0, 0, 0}, {{3, 100}}, {100, 100, 100}, true},
        ShareCase{"ThreeHoldingOneThenAskingMore",
                  "three accounts each hold one, then each asks for 20 more: the share has shrunk to a third of what "
                  "lies outside the first places, so each gets as much as the others",
                  {56, 16, 28},
                  {{3, 1}},
                  {9, 9, 9},
                  true,
                  20}),
    [](const ::testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

// Over a long random run of arrivals and departures, an account that holds
// nothing is refused only while every place is held and more accounts than
// the first places hold places; nobody ever holds more than per_account.
TEST(AccountShares, ANewcomerIsRefusedOnlyWhenMoreAccountsThanTheFirstPlacesHoldEveryPlace) {
  for (Shares::Limits limits : {Shares::Limits{56, 16, 28}, Shares::Limits{20, 0, 5}, Shares::Limits{256, 32, 128}}) {
    Shares shares(limits);
    std::mt19937 random(7);
    std::vector<int> held(400, 0);
    for (int step = 0; step < 200000; ++step) {
      int account = static_cast<int>(random() % held.size());
      bool take = random() % 100 < 55;
      if (take) {
        bool had_none = held[account] == 0;
        bool admitted = shares.Admit(account);
        if (admitted) ++held[account];
        if (had_none && !admitted) {
          ASSERT_EQ(shares.Total(), limits.places) << "step " << step;
          ASSERT_GT(shares.Accounts(), limits.reserve) << "step " << step;
        }
      } else if (held[account] > 0) {
        shares.Release(account);
        --held[account];
      }
      if (limits.per_account) ASSERT_LE(held[account], static_cast<int>(limits.per_account));
      ASSERT_EQ(shares.Held(account), static_cast<unsigned>(held[account]));
    }
  }
}

}  // namespace
