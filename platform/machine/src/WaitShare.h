// How long each account's refused changes may wait for releases. A rename
// or create the volume refuses for a file the front holds open waits a
// while for a release that may be on its way (FuseVolume.h, AwaitWhile),
// and for a rename between folders the kernel holds the volume's rename
// lock all that time: an account looping such refused moves would hold
// every other account's moves back. So each account has an allowance of
// waiting time, filled at one tenth of the time that passes up to a fifth
// of a second: a wait lasts at most what is left, and spends what it took;
// an account whose allowance is spent is refused at once. A program that
// closes a file and at once renames it waits for one release, a few
// milliseconds, and never meets the bound.
//
// Accounts are told apart by uid. The table keeps 256 of them; a new one
// takes the place of the account with most allowance left (a full
// allowance is as good as none kept). Safe across threads.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>

class GvWaitShare {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kMost = std::chrono::milliseconds(200);
  static constexpr int kShare = 10;  // one tenth of the time that passes
  static constexpr size_t kAccounts = 256;

  // How long `account` may wait now: zero or less when its allowance is spent.
  std::chrono::nanoseconds Allowance(uid_t account, Clock::time_point now);
  // Spends what a wait of `account` took.
  void Spend(uid_t account, std::chrono::nanoseconds took, Clock::time_point now);

 private:
  struct Account {
    uid_t uid = 0;
    bool used = false;
    std::chrono::nanoseconds left{};
    Clock::time_point at{};
  };
  Account& Find(uid_t account, Clock::time_point now);

  std::mutex mutex_;
  std::array<Account, kAccounts> accounts_{};
};
