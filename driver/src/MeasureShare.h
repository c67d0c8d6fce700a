// How much of the volume's time each account may spend on the measures of
// its folder moves. A folder moved between quotas is measured inside its
// rename, and the kernel lets one rename between folders through at a time
// per volume: an account moving folders in a loop would hold every other
// account's moves back for as long as its measures run. So each account
// has an allowance of measuring time, filled at one tenth of the time that
// passes up to a quarter of a second: a measure spends what it took, and a
// folder move of an account whose allowance is spent is answered at once
// with STATUS_NOT_SAME_DEVICE (EXDEV: "mv" copies the folder instead), with
// nothing measured. A person moving folders by hand never meets the bound.
//
// Accounts are told apart by their SID. The table keeps 256 of them; a new
// one takes the place of the account with most allowance left (a full
// allowance is as good as none kept). Safe across threads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

class MeasureShare {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kMost = std::chrono::milliseconds(250);
  static constexpr int kShare = 10;  // one tenth of the time that passes
  static constexpr size_t kAccounts = 256;

  // Whether the account (a SID, or null for one unknown) may measure now.
  bool MayMeasure(const uint8_t* sid, Clock::time_point now);
  // Spends what a measure of the account took.
  void Spend(const uint8_t* sid, std::chrono::nanoseconds took, Clock::time_point now);
  // For tests: forgets every account, so each has its whole allowance
  // again, whatever tests before it spent.
  void Reset();

 private:
  struct Account {
    std::array<uint8_t, 68> sid{};
    bool used = false;
    std::chrono::nanoseconds left{};
    Clock::time_point at{};
  };
  Account& Find(const uint8_t* sid, Clock::time_point now);

  std::mutex mutex_;
  std::array<Account, kAccounts> accounts_{};
};

// The filter's one share.
MeasureShare& measure_share();

// Whether the share, and the measure's bounded wait for changes of the
// folders it reads, bound the measures (the default). A test driver lifts
// both, with the measure's bound of names, to hold a large folder's measure.
extern std::atomic<bool> measure_share_bounded;
