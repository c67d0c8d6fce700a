// RepeatGate: holds back a threshold crossing that comes again soon after
// the same threshold of the same quota entry acted. The first crossing of an
// entry's threshold acts; its repeats within the interval that follows are
// only counted, and the count is handed out once when the interval ends, for
// one event line. The interval runs from the crossing that acted, so a
// threshold crossed without end acts at most once per interval.
//
// An entry's threshold is the entry's policy record id (which a rename of
// its folder does not change) and the level; for an entry without an id
// yet, the object (volume and path) and the owner of an owner entry. A
// general entry's crossing has two parts: what acts for the quota as a
// whole (once per entry and level within the interval, whoever crossed)
// and what acts for the acting user (once per user, entry and level), so
// one user's crossings never hold back what another is told, and a second
// user's crossing does not run the quota's own actions again. An owner
// entry's crossing is one part, whoever acted. The same gate bounds an object's
// rename messages (keyed by the id, else the volume and old path): the
// first of an interval is said, the rest counted. At most max_tracked
// entries are remembered; past that a message acts as if it were the first
// (nothing is held that could not be said).
//
// Thread safety: safe across threads (one lock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gvfilter/QuotaMessage.h"
#include "nt/Clock.h"

namespace gvpolicy {

class RepeatGate {
 public:
  // Crossings held back within one interval of one entry's threshold: a
  // copy of the message that acted (its object, owner and level) and how
  // many came after it.
  struct Held {
    QUOTA_SERVER_MESSAGE message;
    uint64_t count;
    QUOTA_SERVER_MESSAGE last;  // the last message held back
  };

  // An interval of zero holds nothing back: every crossing acts.
  explicit RepeatGate(std::chrono::seconds interval, size_t max_tracked = 4096);

  // What of a crossing acts now: the quota's own part (no crossing of the
  // entry's threshold acted within the interval before now) and the acting
  // user's part (none of that user did). For an owner entry, or a rename,
  // both say the same. A crossing of which neither acts is held back
  // (counted).
  struct Parts {
    bool entry = true;
    bool user = true;
    bool Any() const { return entry || user; }
  };
  Parts AdmitParts(const QUOTA_SERVER_MESSAGE& message, GvTime now);

  // True when some part of the crossing (or the rename) acts now; false
  // when it is held back (counted).
  bool Admit(const QUOTA_SERVER_MESSAGE& message, GvTime now) { return AdmitParts(message, now).Any(); }

  // The entries whose interval has ended by now and that held crossings
  // back, each once, in no set order; entries whose interval ended are
  // forgotten, so the next crossing acts again.
  std::vector<Held> Expire(GvTime now);

  // Every count not yet handed out, whatever the time (a stopping service
  // says them), and forgets every entry.
  std::vector<Held> TakeAll();

  std::chrono::seconds Interval() const { return interval_; }
  size_t Tracked();

 private:
  struct Entry {
    GvTime acted;
    uint64_t held = 0;
    QUOTA_SERVER_MESSAGE message;
    QUOTA_SERVER_MESSAGE last;
  };

  // Whether key's interval lets message act now (then starting a new
  // interval); a message held back is counted when count is set. Called
  // with mutex_ held.
  bool Pass(std::string key, const QUOTA_SERVER_MESSAGE& message, GvTime now, bool count);

  const std::chrono::seconds interval_;
  const size_t max_tracked_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::vector<Held> ready_;  // counts of intervals that ended in Admit
};

}  // namespace gvpolicy
