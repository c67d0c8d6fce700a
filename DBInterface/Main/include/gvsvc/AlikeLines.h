// AlikeLines: lines alike (the same text) that one account's activity causes
// within an interval are written once; the ones after it are only counted,
// and the count is said once, in one line, when the account's interval has
// ended (its next line, or when the owner asks for the counts of intervals
// that have ended). An account's interval begins with the first line written
// for it. Only lines written are remembered, so what is kept for an account
// is bounded by the lines its bound lets through in an interval. Intervals
// run on the one clock (GvNow), so tests can move them.
//
// Safe across threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nt/Clock.h"

namespace gvsvc {

class AlikeLines {
 public:
  // A line and how many more times it came in its account's interval.
  struct Repeated {
    std::string account;
    std::string text;
    uint64_t times;
    bool operator==(const Repeated&) const = default;
  };

  explicit AlikeLines(std::chrono::seconds interval) : interval_(interval) {}

  AlikeLines(const AlikeLines&) = delete;
  AlikeLines& operator=(const AlikeLines&) = delete;

  // Whether text is alike a line written for the account in its interval:
  // then it is counted and the caller writes nothing. When the account's
  // interval has ended, the lines that came again in it are appended to
  // *ended (for the caller to say first) and the account starts anew.
  bool Repeat(const std::string& account, const std::string& text, std::vector<Repeated>* ended) {
    const GvTime now = GvNow();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(account);
    if (it == windows_.end()) return false;
    if (Ended(it->second, now)) {
      TakeOf(it->first, it->second, ended);
      windows_.erase(it);
      return false;
    }
    auto line = it->second.index.find(text);
    if (line == it->second.index.end()) return false;
    ++it->second.lines[line->second].second;
    return true;
  }

  // Notes a line written for the account, so lines alike it in the
  // account's interval are counted.
  void Written(const std::string& account, const std::string& text) {
    const GvTime now = GvNow();
    std::lock_guard<std::mutex> lock(mutex_);
    Window& w = windows_[account];
    if (w.lines.empty()) w.start = now;
    if (w.index.count(text)) return;
    w.index.emplace(text, w.lines.size());
    w.lines.emplace_back(text, 0);
  }

  // The lines that came again in intervals that have ended (in all of them
  // with `all`), taken so each count is said once. Accounts whose interval
  // ended are forgotten.
  std::vector<Repeated> TakeRepeats(bool all = false) {
    const GvTime now = GvNow();
    std::vector<Repeated> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = windows_.begin(); it != windows_.end();) {
      const bool ended = Ended(it->second, now);
      if (ended || all) TakeOf(it->first, it->second, &out);
      if (ended) {
        it = windows_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  std::chrono::seconds Interval() const { return interval_; }

 private:
  struct Window {
    GvTime start{};
    std::vector<std::pair<std::string, uint64_t>> lines;  // in the order written, each with its repeats
    std::unordered_map<std::string, size_t> index;         // text -> its place in lines
  };

  bool Ended(const Window& w, GvTime now) const { return now - w.start >= interval_ || now < w.start; }

  // Moves the repeats of the window to *out, leaving its counts at 0.
  static void TakeOf(const std::string& account, Window& w, std::vector<Repeated>* out) {
    for (auto& [text, times] : w.lines) {
      if (times == 0) continue;
      out->push_back(Repeated{account, text, times});
      times = 0;
    }
  }

  const std::chrono::seconds interval_;
  std::mutex mutex_;
  std::map<std::string, Window> windows_;
};

}  // namespace gvsvc
