#include "WaitShare.h"

#include <algorithm>

GvWaitShare::Account& GvWaitShare::Find(uid_t account, Clock::time_point now) {
  Account* roomiest = nullptr;
  for (Account& a : accounts_) {
    if (a.used) {
      if (now > a.at) a.left = std::min(kMost, a.left + (now - a.at) / kShare);
      a.at = std::max(a.at, now);
      if (a.uid == account) return a;
    }
    if (!roomiest || !a.used || (roomiest->used && a.left > roomiest->left)) roomiest = &a;
  }
  *roomiest = Account{account, true, kMost, now};
  return *roomiest;
}

std::chrono::nanoseconds GvWaitShare::Allowance(uid_t account, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Find(account, now).left;
}

void GvWaitShare::Spend(uid_t account, std::chrono::nanoseconds took, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account& a = Find(account, now);
  // The debt is bounded: an account never waits more than one fill of the
  // whole allowance before it may wait again.
  a.left = std::max(a.left - took, -kMost);
}
