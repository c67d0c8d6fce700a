// AccountShares: how a bounded pool of places (a server's sessions, a
// socket's connections) is shared among accounts, so that a few accounts
// holding all they may never shut out an account that holds none.
//
// Two rules do it. Part of the pool (the reserve) is kept for accounts that
// hold no place yet: an account that holds one takes another only while
// more than the reserve stays free. And the places beyond the reserve are
// shared: an account's share (at most per_account) shrinks as accounts
// arrive, to what is left outside the reserve divided among the accounts
// holding places, never below one. Places taken are never taken back; a
// share that shrank only stops further growth.
//
// So places beyond their first are held together by fewer than
// places - reserve accounts' extras, and an account holding none is refused
// only while every place is held and more than `reserve` accounts hold
// places. 0 for places or per_account means no bound of that kind (with no
// bound on places there is no reserve either).
//
// Not safe across threads: the owner guards it with its own lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>

template <typename Key>
class GvAccountShares {
 public:
  struct Limits {
    unsigned places = 0;       // places all accounts may hold together; 0: no bound
    unsigned per_account = 0;  // places one account may hold; 0: no bound
    unsigned reserve = 0;      // places only an account holding none may take
  };

  GvAccountShares() = default;
  explicit GvAccountShares(const Limits& limits) : limits_(limits) {}

  void SetLimits(const Limits& limits) { limits_ = limits; }
  const Limits& GetLimits() const { return limits_; }

  // Takes a place for the account when the rules above allow it: true when
  // taken, false (nothing changed) when refused.
  bool Admit(const Key& account) {
    auto it = held_.find(account);
    const unsigned held = it == held_.end() ? 0 : it->second;
    if (limits_.places != 0 && total_ >= limits_.places) return false;
    if (held > 0) {
      if (limits_.places != 0 && total_ + 1 + Reserve() > limits_.places) return false;
      unsigned share = ShareOf(held_.size());
      if (share != 0 && held >= share) return false;
    }
    ++held_[account];
    ++total_;
    return true;
  }

  // Gives back one place of the account (nothing when it holds none).
  void Release(const Key& account) {
    auto it = held_.find(account);
    if (it == held_.end()) return;
    if (--it->second == 0) held_.erase(it);
    if (total_ > 0) --total_;
  }

  unsigned Held(const Key& account) const {
    auto it = held_.find(account);
    return it == held_.end() ? 0 : it->second;
  }
  unsigned Total() const { return total_; }
  size_t Accounts() const { return held_.size(); }

  // The share of an account while `accounts` accounts (itself among them)
  // hold places; 0 when nothing bounds it.
  unsigned ShareOf(size_t accounts) const {
    unsigned share = limits_.per_account;
    if (limits_.places != 0) {
      unsigned outside = limits_.places - Reserve();
      unsigned even = static_cast<unsigned>(outside / std::max<size_t>(accounts, 1));
      even = std::max(even, 1u);
      share = share == 0 ? even : std::min(share, even);
    }
    return share;
  }

 private:
  unsigned Reserve() const { return std::min(limits_.reserve, limits_.places); }

  Limits limits_;
  std::map<Key, unsigned> held_;
  unsigned total_ = 0;
};
