// The folders the FUSE front keeps open between requests, and the descriptor
// a request holds while it uses one. A kept folder is only a hint: a request
// uses it once the node's path is seen to name it, and lends it to the
// volume only on the terms NodeTable.cpp (OpenFolder) sets out.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace fusefront {

// How many folders the front keeps open between requests: a fixed bound,
// whatever the size of the tree the kernel has looked up.
constexpr size_t kFolderCacheSize = 128;

// An open folder kept by the folder cache: closed when the cache has dropped
// it and no request uses it any more.
struct CachedFolder {
  CachedFolder(int folder, dev_t device, ino_t inode) : fd(folder), dev(device), ino(inode) {}
  ~CachedFolder() { close(fd); }
  CachedFolder(const CachedFolder&) = delete;
  CachedFolder& operator=(const CachedFolder&) = delete;
  const int fd;
  const dev_t dev;
  const ino_t ino;

  // Whether the last check that `path` names this folder without a link on
  // the way was made at the volume's count of folder changes `changes`:
  // while that count stays, no folder on the path can have been renamed,
  // removed or replaced through the volume, so the path still has no link
  // on the way and one look-up of it is check enough.
  bool CheckedBeneath(const std::string& path, unsigned long long changes) {
    std::lock_guard<std::mutex> lock(checked_mutex_);
    return checked_ && checked_changes_ == changes && checked_path_ == path;
  }
  // Notes such a check, made at count `changes`.
  void NoteCheckedBeneath(const std::string& path, unsigned long long changes) {
    std::lock_guard<std::mutex> lock(checked_mutex_);
    checked_ = true;
    checked_changes_ = changes;
    checked_path_ = path;
  }

 private:
  std::mutex checked_mutex_;
  bool checked_ = false;
  unsigned long long checked_changes_ = 0;
  std::string checked_path_;
};

// A descriptor that is closed when the object goes, unless it is only
// borrowed (the volume's root, or a folder the cache keeps open while this
// object holds it).
class Fd {
 public:
  explicit Fd(int fd = -1, bool owned = true) : fd_(fd), owned_(owned) {}
  explicit Fd(std::shared_ptr<CachedFolder> folder)
      : fd_(folder ? folder->fd : -1), owned_(false), folder_(std::move(folder)) {}
  ~Fd() {
    if (fd_ >= 0 && owned_) close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_), owned_(other.owned_), folder_(std::move(other.folder_)) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0 && owned_) close(fd_);
      fd_ = other.fd_;
      owned_ = other.owned_;
      folder_ = std::move(other.folder_);
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
  bool owned_;
  std::shared_ptr<CachedFolder> folder_;
};

// The folders recently used by requests, open (O_PATH), by node: at most
// `capacity`, the least recently used dropped first, so the descriptors the
// front holds stay bounded however many nodes the kernel keeps. An entry is
// only a hint: whoever takes it checks that the node's path still names that
// very folder before using it. Safe across threads.
class FolderCache {
 public:
  explicit FolderCache(size_t capacity) : capacity_(capacity) {}

  // The folder kept for node `id`, now the most recently used; null when none.
  std::shared_ptr<CachedFolder> Find(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = index_.find(id);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }

  // Keeps `fd` (which it now owns) as node `id`'s folder and hands it back.
  std::shared_ptr<CachedFolder> Add(uint64_t id, int fd, dev_t dev, ino_t ino) {
    auto folder = std::make_shared<CachedFolder>(fd, dev, ino);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = index_.find(id);
    if (it != index_.end()) {
      lru_.erase(it->second);
      index_.erase(it);
    }
    lru_.emplace_front(id, folder);
    index_[id] = lru_.begin();
    while (lru_.size() > capacity_) {
      index_.erase(lru_.back().first);
      lru_.pop_back();
    }
    return folder;
  }

  // Forgets node `id`'s folder (only `which` when given: not one added since).
  void Drop(uint64_t id, const CachedFolder* which = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = index_.find(id);
    if (it == index_.end() || (which && it->second->second.get() != which)) return;
    lru_.erase(it->second);
    index_.erase(it);
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    index_.clear();
    lru_.clear();
  }

 private:
  using Entry = std::pair<uint64_t, std::shared_ptr<CachedFolder>>;
  const size_t capacity_;
  std::mutex mutex_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<uint64_t, std::list<Entry>::iterator> index_;
};

}  // namespace fusefront
