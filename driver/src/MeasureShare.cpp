#include "MeasureShare.h"

#include <algorithm>
#include <cstring>

#include "QuotaTable.h"

namespace {

// The SID's bytes, zero past its length (an unknown account: all zero).
std::array<uint8_t, 68> KeyOf(const uint8_t* sid) {
  std::array<uint8_t, 68> key{};
  if (sid && sid_is_valid(sid)) std::memcpy(key.data(), sid, std::min<size_t>(sid_length(sid), key.size()));
  return key;
}

}  // namespace

MeasureShare::Account& MeasureShare::Find(const uint8_t* sid, Clock::time_point now) {
  const std::array<uint8_t, 68> key = KeyOf(sid);
  Account* roomiest = nullptr;
  for (Account& a : accounts_) {
    if (a.used) {
      a.left = std::min(kMost, a.left + (now - a.at) / kShare);
      a.at = now;
      if (a.sid == key) return a;
    }
    if (!roomiest || !a.used || (roomiest->used && a.left > roomiest->left)) roomiest = &a;
  }
  *roomiest = Account{key, true, kMost, now};
  return *roomiest;
}

bool MeasureShare::MayMeasure(const uint8_t* sid, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Find(sid, now).left > std::chrono::nanoseconds::zero();
}

void MeasureShare::Spend(const uint8_t* sid, std::chrono::nanoseconds took, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account& a = Find(sid, now);
  // The debt is bounded: an account never waits more than one fill of the
  // whole allowance for its next measure.
  a.left = std::max(a.left - took, -kMost);
}

void MeasureShare::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_.fill(Account{});
}

std::atomic<bool> measure_share_bounded{true};

MeasureShare& measure_share() {
  static MeasureShare share;
  return share;
}
