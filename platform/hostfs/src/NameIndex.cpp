// The case-folded name index of host folders: for each folder it has been
// asked about, its entries' names by upcased name, so a name that is not
// there under its exact spelling costs one look-up instead of a listing.
//
// The index is kept true by inotify, for changes made through the volumes
// and by anyone else on this host alike: every indexed folder is watched
// (one inotify instance per process, no descriptor per folder), and the
// queue of events is read before every look-up. The kernel queues an event
// before the call that made the change returns, so a look-up sees every
// change that was complete when it began. A folder's index is built by
// listing it after its watch is set; the events of changes made during the
// listing are applied after it, in order, each as "this name is there" or
// "is gone", which leaves the truth whichever of them the listing saw.
// A name moved away is the one exception: an exchange of two names
// (renameat2 with RENAME_EXCHANGE) is told as two moves, each name first
// moving away and then arriving, in an order that leaves one of them "gone"
// when both are there, and nothing in the events tells it from two renames
// one after the other. So a name moved away is only doubted, and a look-up
// of it asks the host whether it is there before it answers.
// When the queue overflows every index is dropped and built again on use;
// when inotify is not to be had, look-ups list the folder as before.
// A folder is listed without the index's lock (a folder of a hundred
// thousand names takes a good part of a second): look-ups in other folders
// go on meanwhile, look-ups in that folder wait for its listing, and the
// events of that folder read meanwhile are kept and applied after the
// listing, in order, as those left queued would be.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "HostVolume.h"

namespace hostfs {

namespace {

constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// Folders kept indexed at once; the least recently used goes first, small
// folders before large ones.
constexpr size_t kMaxFolders = 512;
// Names above which a folder's index counts as large (see Build).
constexpr size_t kLargeFolder = 4096;
// Names a folder's index may doubt before a look-up in the folder settles
// them all: a name renamed away is doubted, not dropped (see above), and
// names made, renamed and removed all day would otherwise stay for good.
constexpr size_t kMostDoubted = 64;

// One host name of a folder; `doubted` while the name was last seen moving
// away (it may be there again: see above).
struct Spelling {
  std::string host;
  bool doubted = false;
};

struct FolderIndex {
  int wd = -1;
  std::pair<dev_t, ino_t> id;
  uint64_t used = 0;
  uint64_t serial = 0;    // which build made it
  bool building = false;  // being listed: its events wait in `pending`
  std::vector<std::pair<uint32_t, std::string>> pending;
  // Host names by upcased name; a name that is not valid UTF-8 is not kept
  // (it never matches).
  std::unordered_map<std::u16string, std::vector<Spelling>> names;
  // Upcased names that may have doubted spellings.
  std::unordered_set<std::u16string> doubted;

  void Add(const char* host) {
    std::u16string wide = GvUtf8ToUtf16(host);
    if (GvUtf16ToUtf8(wide) != host) return;
    auto& spellings = names[Upcase(wide)];
    for (Spelling& s : spellings) {
      if (s.host == host) {
        s.doubted = false;
        return;
      }
    }
    spellings.push_back({host, false});
  }
  void Remove(const char* host) {
    std::u16string wide = GvUtf8ToUtf16(host);
    auto it = names.find(Upcase(wide));
    if (it == names.end()) return;
    auto& spellings = it->second;
    for (size_t i = 0; i < spellings.size(); ++i) {
      if (spellings[i].host == host) {
        spellings.erase(spellings.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    if (spellings.empty()) names.erase(it);
  }
  // Applies one event of the folder (its mask and the name it names).
  void Apply(uint32_t mask, const char* host) {
    if (mask & (IN_CREATE | IN_MOVED_TO)) Add(host);
    else if (mask & IN_DELETE) Remove(host);
    else if (mask & IN_MOVED_FROM) Doubt(host);
  }
  void Doubt(const char* host) {
    auto it = names.find(Upcase(GvUtf8ToUtf16(host)));
    if (it == names.end()) return;
    for (Spelling& s : it->second) {
      if (s.host != host) continue;
      s.doubted = true;
      doubted.insert(it->first);
    }
  }
  // Settles every doubted spelling (Settle), once there are many.
  void SettleMany(int dir) {
    if (doubted.size() <= kMostDoubted) return;
    std::vector<std::u16string> keys(doubted.begin(), doubted.end());
    for (const std::u16string& key : keys) Settle(dir, key);
  }
  // Settles the doubted spellings of `key` by asking the folder open at
  // `dir` for them: a name the host no longer has goes.
  void Settle(int dir, const std::u16string& key) {
    auto it = names.find(key);
    if (it == names.end()) {
      doubted.erase(key);
      return;
    }
    auto& spellings = it->second;
    bool doubts = false;
    for (const Spelling& s : spellings) doubts |= s.doubted;
    if (!doubts) {
      doubted.erase(key);
      return;
    }
    // Only the folder this index is of answers for it.
    struct stat st;
    if (fstat(dir, &st) != 0 || std::pair<dev_t, ino_t>{st.st_dev, st.st_ino} != id) return;
    for (size_t i = 0; i < spellings.size();) {
      if (spellings[i].doubted) {
        if (fstatat(dir, spellings[i].host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          spellings[i].doubted = false;
        } else if (errno == ENOENT) {
          spellings.erase(spellings.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
      }
      ++i;
    }
    bool still = false;
    for (const Spelling& s : spellings) still |= s.doubted;
    if (!still) doubted.erase(key);
    if (spellings.empty()) names.erase(it);
  }
};

// The process's index of every folder of every volume: a folder is known by
// its device and inode, whichever volume or path reaches it. Safe across
// threads (one mutex).
class NameIndex {
 public:
  // See FindFolded. False when the folder cannot be indexed (no inotify, no
  // watch to be had, or it cannot be listed): the caller lists it; or, with
  // `not_built`, when its index is not built yet (*not_built is set).
  bool Find(int dir, std::pair<dev_t, ino_t> id, const std::u16string& key, std::vector<std::string>* spellings,
            bool* not_built) {
    Dropped dropped;
    std::unique_lock<std::mutex> lock(mutex_);
    Sweep sweep(this, &dropped);
    if (!Ready()) return false;
    Drain();
    FolderIndex* folder = nullptr;
    for (;;) {
      auto it = by_id_.find(id);
      if (not_built && (it == by_id_.end() || it->second->building)) {
        *not_built = true;
        return false;
      }
      if (it == by_id_.end()) {
        folder = Build(dir, id, lock);
        break;
      }
      folder = it->second.get();
      if (!folder->building) break;
      built_.wait(lock);  // another look-up lists this folder
      Drain();
    }
    if (!folder) return false;
    folder->used = ++clock_;
    folder->Settle(dir, key);
    folder->SettleMany(dir);
    auto found = folder->names.find(key);
    spellings->clear();
    if (found != folder->names.end())
      for (const Spelling& s : found->second) spellings->push_back(s.host);
    return true;
  }

 private:
  bool Ready() {
    if (inotify_ >= 0) return true;
    if (failed_) return false;
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    failed_ = inotify_ < 0;
    return !failed_;
  }

  // Indexes dropped under the lock are freed after it (a folder of a
  // hundred thousand names takes tens of milliseconds to free): a caller
  // keeps them in a `Dropped` made before it takes the lock, which its
  // `Sweep`, made after, fills as the lock is about to be released.
  using Dropped = std::vector<std::unique_ptr<FolderIndex>>;
  struct Sweep {
    NameIndex* index;
    Dropped* dropped;
    Sweep(NameIndex* i, Dropped* d) : index(i), dropped(d) {}
    ~Sweep() { dropped->swap(index->dropped_); }
  };

  void Forget(FolderIndex* folder, bool remove_watch) {
    if (remove_watch) inotify_rm_watch(inotify_, folder->wd);
    by_wd_.erase(folder->wd);
    auto it = by_id_.find(folder->id);
    if (it == by_id_.end()) return;
    dropped_.push_back(std::move(it->second));
    by_id_.erase(it);
  }

  void ForgetAll() {
    for (auto& [wd, folder] : by_wd_) inotify_rm_watch(inotify_, wd);
    by_wd_.clear();
    for (auto& [id, folder] : by_id_) dropped_.push_back(std::move(folder));
    by_id_.clear();
  }

  // Applies every queued event.
  void Drain() {
    char* buffer = buffer_;
    for (;;) {
      ssize_t n = read(inotify_, buffer, sizeof buffer_);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;  // EAGAIN: nothing more queued
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          overflows_.fetch_add(1, std::memory_order_relaxed);
          ForgetAll();  // what was lost is not known: every folder is listed again on use
          continue;
        }
        auto it = by_wd_.find(event->wd);
        if (it == by_wd_.end()) continue;  // a folder no longer indexed
        FolderIndex* folder = it->second;
        if (event->mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
          Forget(folder, !(event->mask & IN_IGNORED));
        } else if (event->len > 0 && folder->building) {
          folder->pending.emplace_back(event->mask, event->name);
        } else if (event->len > 0) {
          folder->Apply(event->mask, event->name);
        }
      }
      // A read hands over every queued event that fits: room left for the
      // largest event means none was left behind, and the read that would
      // only answer EAGAIN is spared.
      if (sizeof buffer_ - static_cast<size_t>(n) >= sizeof(struct inotify_event) + NAME_MAX + 1) return;
    }
  }

  // Lists the folder open at `dir` into a new index, without `lock` (the
  // index's) while it lists; null when it cannot be indexed or was dropped
  // meanwhile (the caller then lists it itself).
  FolderIndex* Build(int dir, std::pair<dev_t, ino_t> id, std::unique_lock<std::mutex>& lock) {
    if (by_id_.size() >= kMaxFolders) {
      // The least recently used goes, a small folder's before a large one's:
      // a large folder's listing takes long and look-ups in it wait for it,
      // so names made in many small folders (anyone's) must not have it
      // listed again and again.
      FolderIndex* oldest = nullptr;
      auto before = [](const FolderIndex* a, const FolderIndex* b) {
        bool a_large = a->names.size() > kLargeFolder, b_large = b->names.size() > kLargeFolder;
        return a_large != b_large ? !a_large : a->used < b->used;
      };
      for (auto& [key, folder] : by_id_)
        if (!folder->building && (!oldest || before(folder.get(), oldest))) oldest = folder.get();
      if (oldest) Forget(oldest, true);
    }
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dir);
    int wd = inotify_add_watch(inotify_, proc, kWatchMask);
    if (wd < 0) return nullptr;
    // The watch set is on the folder the descriptor holds (an inode has one
    // watch per instance): a watch already known is that folder's.
    if (by_wd_.count(wd)) return by_wd_[wd]->id == id ? by_wd_[wd] : nullptr;
    // The folder is known by what the descriptor holds, never by what the
    // caller took it for (its entry may have been replaced meanwhile).
    struct stat st;
    if (fstat(dir, &st) != 0 || std::pair<dev_t, ino_t>{st.st_dev, st.st_ino} != id) {
      inotify_rm_watch(inotify_, wd);
      return nullptr;
    }
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!listing) {
      if (fd >= 0) close(fd);
      inotify_rm_watch(inotify_, wd);
      return nullptr;
    }
    // Listed in the index's place, marked as being built, so the folder's
    // events read meanwhile wait for the listing.
    auto placed = std::make_unique<FolderIndex>();
    placed->wd = wd;
    placed->id = id;
    placed->building = true;
    const uint64_t serial = placed->serial = ++serials_;
    by_wd_[wd] = placed.get();
    by_id_[id] = std::move(placed);
    lock.unlock();
    if (t_resolving_locked > 0) listings_under_volume_mutex.fetch_add(1);
    FolderIndex listed;
    while (struct dirent* entry = readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      listed.Add(entry->d_name);
    }
    closedir(listing);
    if (build_hook_for_test) build_hook_for_test(id);
    lock.lock();
    built_.notify_all();
    Drain();  // changes made while the folder was listed
    // Dropped meanwhile (an overflow, the folder gone): not indexed.
    auto still = by_wd_.find(wd);
    if (still == by_wd_.end() || still->second->serial != serial) return nullptr;
    FolderIndex* made = still->second;
    made->names = std::move(listed.names);
    for (const auto& [mask, name] : made->pending) made->Apply(mask, name.c_str());
    made->pending.clear();
    made->pending.shrink_to_fit();
    made->building = false;
    return made;
  }

 public:
  // Applies the queued changes, when any folder is indexed.
  void DrainQueued() {
    Dropped dropped;
    std::unique_lock<std::mutex> lock(mutex_);
    Sweep sweep(this, &dropped);
    if (inotify_ >= 0 && !by_wd_.empty()) Drain();
  }

  // Drops every folder's index, as an overflow of the queue does.
  void DropAll() {
    Dropped dropped;
    std::unique_lock<std::mutex> lock(mutex_);
    Sweep sweep(this, &dropped);
    if (inotify_ >= 0) ForgetAll();
  }

  // The spellings the folder's index holds (doubted ones among them); -1
  // when the folder is not indexed.
  long Spellings(std::pair<dev_t, ino_t> id) {
    Dropped dropped;
    std::unique_lock<std::mutex> lock(mutex_);
    Sweep sweep(this, &dropped);
    if (!Ready()) return -1;
    Drain();
    auto it = by_id_.find(id);
    if (it == by_id_.end() || it->second->building) return -1;
    long count = 0;
    for (const auto& [key, spellings] : it->second->names) count += static_cast<long>(spellings.size());
    return count;
  }

  // How many overflows of the queue were read.
  long Overflows() const { return overflows_.load(std::memory_order_relaxed); }

  // Called with the folder's listing made and no lock held (tests hold a
  // listing there).
  std::function<void(std::pair<dev_t, ino_t>)> build_hook_for_test;

 private:

  std::mutex mutex_;
  std::condition_variable built_;  // a listing ended
  uint64_t serials_ = 0;
  int inotify_ = -1;
  bool failed_ = false;
  std::atomic<long> overflows_{0};
  uint64_t clock_ = 0;
  std::map<std::pair<dev_t, ino_t>, std::unique_ptr<FolderIndex>> by_id_;
  std::unordered_map<int, FolderIndex*> by_wd_;
  Dropped dropped_;  // to be freed once the lock is released
  alignas(struct inotify_event) char buffer_[64 * 1024];  // events read at once
};

NameIndex& TheIndex() {
  static NameIndex* index = new NameIndex;  // lives as long as the process: volumes may outlive statics
  return *index;
}

}  // namespace

bool FindFolded(int dir, std::pair<dev_t, ino_t> id, const std::u16string& key, std::vector<std::string>* spellings,
                bool* not_built) {
  return TheIndex().Find(dir, id, key, spellings, not_built);
}

thread_local IndexDeferral t_index_deferral;

void DrainNameChanges() { TheIndex().DrainQueued(); }

}  // namespace hostfs

void GvHostFsDropNameIndexes() { hostfs::TheIndex().DropAll(); }

long GvHostFsNameQueueOverflows() { return hostfs::TheIndex().Overflows(); }

void GvHostFsDrainNameChanges() { hostfs::DrainNameChanges(); }

long GvHostFsIndexedSpellings(std::pair<dev_t, ino_t> folder) { return hostfs::TheIndex().Spellings(folder); }

void GvHostFsSetIndexBuildHook(std::function<void(std::pair<dev_t, ino_t>)> hook) {
  hostfs::TheIndex().build_hook_for_test = std::move(hook);
}
