#include "RepeatGate.h"

#include <cstring>

namespace gvpolicy {

namespace {

template <typename Field>
void Append(std::string* key, const Field& field) {
  key->append(reinterpret_cast<const char*>(&field), sizeof field);
}

// The bytes that name what a message is about: the kind (a crossing or a
// rename), then the entry's record id, or the volume and path (the old path
// of a rename) and owner SID of an entry without one; for a crossing the
// level, and with per_user the acting user of a general entry.
std::string KeyOf(const QUOTA_SERVER_MESSAGE& message, bool per_user) {
  std::string key;
  const bool renamed = message.type == eGVMsgObjectRenamed;
  key.push_back(renamed ? 'R' : 'T');
  const uint32_t id = qsm_record_id(message.flags);
  if (id != 0) {
    Append(&key, id);
  } else if (renamed) {
    Append(&key, message.object_volume);
    key.append(reinterpret_cast<const char*>(&message) + QSM_OLD_PATH_OFFSET, QSM_PATH_CHARS * 2);
  } else {
    Append(&key, message.object_volume);
    Append(&key, message.object_path);
    Append(&key, message.owner_sid);
  }
  if (renamed) return key;
  key.push_back(static_cast<char>(message.level));
  if (per_user) {
    key.push_back('U');
    Append(&key, message.user_sid);
  }
  return key;
}

}  // namespace

RepeatGate::RepeatGate(std::chrono::seconds interval, size_t max_tracked)
    : interval_(interval < std::chrono::seconds(0) ? std::chrono::seconds(0) : interval),
      max_tracked_(max_tracked) {}

RepeatGate::Parts RepeatGate::AdmitParts(const QUOTA_SERVER_MESSAGE& message, GvTime now) {
  Parts parts;
  if (interval_.count() == 0) return parts;
  const bool general = message.type != eGVMsgObjectRenamed && !(message.flags & QSM_OWNER_ENTRY);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!general) {
    parts.entry = parts.user = Pass(KeyOf(message, false), message, now, true);
    return parts;
  }
  // The quota's part is not counted on its own: a crossing is held back
  // (and counted, for its user) only when its user's part is held too.
  parts.entry = Pass(KeyOf(message, false), message, now, false);
  parts.user = Pass(KeyOf(message, true), message, now, !parts.entry);
  return parts;
}

bool RepeatGate::Pass(std::string key, const QUOTA_SERVER_MESSAGE& message, GvTime now, bool count) {
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    Entry& entry = found->second;
    // A clock set back counts as the interval's end, never as a longer one.
    if (now >= entry.acted && now < entry.acted + interval_) {
      if (count) {
        ++entry.held;
        std::memcpy(&entry.last, &message, sizeof message);
      }
      return false;
    }
    // The interval ended before the gate's timer looked: its count waits for
    // Expire, and this crossing acts and starts an interval of its own.
    if (entry.held != 0) ready_.push_back(Held{entry.message, entry.held, entry.last});
    entry.acted = now;
    entry.held = 0;
    std::memcpy(&entry.message, &message, sizeof message);
    return true;
  }
  if (entries_.size() >= max_tracked_) return true;
  Entry& entry = entries_[std::move(key)];
  entry.acted = now;
  std::memcpy(&entry.message, &message, sizeof message);
  return true;
}

std::vector<RepeatGate::Held> RepeatGate::Expire(GvTime now) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Held> said;
  said.swap(ready_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& entry = it->second;
    if (now >= entry.acted && now < entry.acted + interval_) {
      ++it;
      continue;
    }
    if (entry.held != 0) said.push_back(Held{entry.message, entry.held, entry.last});
    it = entries_.erase(it);
  }
  return said;
}

std::vector<RepeatGate::Held> RepeatGate::TakeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Held> said;
  said.swap(ready_);
  for (const auto& [key, entry] : entries_) {
    if (entry.held != 0) said.push_back(Held{entry.message, entry.held, entry.last});
  }
  entries_.clear();
  return said;
}

size_t RepeatGate::Tracked() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace gvpolicy
