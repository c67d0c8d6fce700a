// LineGate: bounds the log lines each account's activity can cause. An
// account may cause a number of lines per interval; lines past that are
// only counted, and the count is said once, in one line, when the account's
// next interval begins (its next line after the interval) or when the owner
// asks for the counts of intervals that have ended. Intervals run on the one
// clock (GvNow), so tests can move them.
//
// Safe across threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nt/Clock.h"

namespace gvsvc {

class LineGate {
 public:
  // `lines` lines an account may cause per `interval`.
  LineGate(unsigned lines, std::chrono::seconds interval) : lines_(lines), interval_(interval) {}

  LineGate(const LineGate&) = delete;
  LineGate& operator=(const LineGate&) = delete;

  // Whether a line of the account may be written now. When it may and lines
  // of the account were held back in an interval that has ended, *held_back
  // is how many (for the caller to say once, before the line); else 0.
  bool Admit(const std::string& account, uint64_t* held_back) {
    *held_back = 0;
    const GvTime now = GvNow();
    std::lock_guard<std::mutex> lock(mutex_);
    Window& w = windows_[account];
    if (w.used == 0 || now - w.start >= interval_ || now < w.start) {
      *held_back = w.held;
      w = Window{now, 0, 0};
    }
    if (w.used >= lines_) {
      ++w.held;
      return false;
    }
    ++w.used;
    return true;
  }

  // The accounts whose lines were held back in an interval that has ended
  // (all of them with `all`), each with its count, taken so each count is
  // said once. Accounts whose interval ended with nothing held are
  // forgotten.
  std::vector<std::pair<std::string, uint64_t>> TakeHeldBack(bool all = false) {
    const GvTime now = GvNow();
    std::vector<std::pair<std::string, uint64_t>> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = windows_.begin(); it != windows_.end();) {
      const bool ended = now - it->second.start >= interval_ || now < it->second.start;
      if (!ended && !all) {
        ++it;
        continue;
      }
      if (it->second.held != 0) out.emplace_back(it->first, it->second.held);
      if (ended) {
        it = windows_.erase(it);
      } else {
        it->second.held = 0;
        ++it;
      }
    }
    return out;
  }

  unsigned LinesPerInterval() const { return lines_; }
  std::chrono::seconds Interval() const { return interval_; }

 private:
  struct Window {
    GvTime start{};
    unsigned used = 0;
    uint64_t held = 0;
  };

  const unsigned lines_;
  const std::chrono::seconds interval_;
  std::mutex mutex_;
  std::map<std::string, Window> windows_;
};

}  // namespace gvsvc
