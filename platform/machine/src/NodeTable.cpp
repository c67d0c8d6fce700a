// The FUSE front's node table: the path each node the kernel holds stands
// for, and the folders kept open for the nodes (FolderCache.h) and lent to
// the host file system.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <shared_mutex>

#include "FuseVolume.h"
#include "nt/Utf8.h"

namespace {

// The attributes in *st of what `path` names below the folder `root`, every
// component reached without following a link (a link anywhere on the way
// fails with ELOOP): 0, or -1 with errno.
int StatBeneath(int root, const std::string& path, struct stat* st) {
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, root, path.c_str(), &how, sizeof how));
  if (fd < 0) return -1;
  int rc = fstat(fd, st);
  int error = errno;
  close(fd);
  errno = error;
  return rc;
}

// Whether `path` (below the root) is a single component: a name reached
// from the root without passing any other entry ("." and ".." aside, which
// no node's path holds).
bool OneComponent(const std::string& path) {
  return !path.empty() && path.find('/') == std::string::npos && path != "." && path != "..";
}

}  // namespace

// ---- Node table ----------------------------------------------------------------

GvFuseVolume::Node* GvFuseVolume::NodeOf(fuse_ino_t ino) {
  if (ino == FUSE_ROOT_ID) return &root_;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(ino);
  return it == nodes_.end() ? nullptr : it->second;
}

std::string GvFuseVolume::ChildPath(const Node* parent, const char* name) const {
  std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mutex_));
  return parent->path.empty() ? std::string(name) : parent->path + "/" + name;
}

std::u16string GvFuseVolume::NtName(const std::string& path) const {
  std::u16string name = GvUtf8ToUtf16(path);
  for (char16_t& c : name)
    if (c == u'/') c = u'\\';
  name.insert(0, device_prefix_);
  return name;
}

void GvFuseVolume::Forget(fuse_ino_t ino, uint64_t n) {
  if (ino == FUSE_ROOT_ID) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return;
  Node* node = it->second;
  node->nlookup = n >= node->nlookup ? 0 : node->nlookup - n;
  if (node->nlookup > 0) return;
  auto mapped = by_inode_.find({node->dev, node->ino});
  if (mapped != by_inode_.end() && mapped->second == ino) by_inode_.erase(mapped);
  nodes_.erase(it);
  by_path_.erase(node->at);
  folders_.Drop(ino);
  delete node;
}

void GvFuseVolume::RenamePaths(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Node* node : NodesBelow(from, true)) SetNodePath(node, to + node->path.substr(from.size()));
}

void GvFuseVolume::SetNodePath(Node* node, std::string path) {
  if (node->path == path) return;
  by_path_.erase(node->at);
  node->path = std::move(path);
  node->at = by_path_.emplace(node->path, node);
}

std::vector<GvFuseVolume::Node*> GvFuseVolume::NodesBelow(const std::string& path, bool itself) const {
  std::vector<Node*> found;
  if (itself)
    for (auto [at, end] = by_path_.equal_range(path); at != end; ++at) found.push_back(at->second);
  // The paths below are those that start with path + "/": in the order of
  // the keys' bytes, from path + "/" up to path + "0" ('/' + 1).
  auto at = path.empty() ? by_path_.begin() : by_path_.lower_bound(path + '/');
  auto end = path.empty() ? by_path_.end() : by_path_.lower_bound(path + '0');
  for (; at != end; ++at)
    if (IsBelow(at->first, path)) found.push_back(at->second);
  return found;
}

void GvFuseVolume::MoveBelow(const Node* moved, const std::string& from, const std::string& to) {
  for (auto [at, end] = by_path_.equal_range(from); at != end; ++at)
    if (at->second != moved) return;
  for (Node* node : NodesBelow(from, false)) SetNodePath(node, to + node->path.substr(from.size()));
}

std::string GvFuseVolume::PathOf(const Node* node, bool* removed) const {
  std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mutex_));
  if (removed) *removed = node->removed;
  return node->path;
}

// Why a lent folder is the folder its path names where the volume uses it:
//  - the volume's count of folder renames and removals is read first;
//  - then the node's path is seen to name the folder (device and inode),
//    reached from the root without following any link on the way, which a
//    path only does while it is the folder's one path (the front's renames
//    move the nodes' paths with the host rename, and the path is read and
//    looked up under paths_gate_, so it never lags behind them).
//    A folder whose path was so checked at the same count is looked up at
//    one call: a folder on the way can give its name to a link only once it
//    is renamed or removed, which through the volume raises the count (and
//    a link cannot be renamed over a folder);
//  - the volume uses the loan only if the count is unchanged, looked at
//    under the volume's lock where it resolves the name (HostPath.cpp
//    Resolve). Every rename or removal of a folder through the volume
//    raises the count under that lock once the host has made it, so none
//    came between the check and the use, and the folder's path is still the
//    path checked: the name the filter charges or uncharges (the request's
//    path) is the file's real name. Otherwise the volume resolves the name
//    from the root, as without the cache, and the request sees Refused.
// (Changes made behind the volume, on the host, are not counted: those are
// the host administrator's.)
Fd GvFuseVolume::OpenFolder(const Node* node, struct stat* st, std::string* path, unsigned long long* changes) {
  if (changes) *changes = GvHostFsFolderChanges(volume_.partition);
  // No rename through the front moves a folder on the host between the
  // read of the node's path and the look-up by it, which would find the
  // folder gone though it is there (its node's path about to follow).
  std::shared_lock<PathGate> paths(paths_gate_);
  if (node == &root_) {
    if (path) path->clear();
    if (st && fstat(root_fd_, st) != 0) return Fd();
    return Fd(root_fd_, false);
  }
  struct stat own;
  if (!st) st = &own;
  std::string own_path;
  if (!path) path = &own_path;
  uint64_t id = reinterpret_cast<uint64_t>(node);
  if (std::shared_ptr<CachedFolder> folder = folders_.Find(id)) {
    // Used only while the node's path, looked up from the root now, is that
    // same folder: a folder renamed, moved or removed and made again, here
    // or on the host, is never reached under a name it no longer has.
    bool removed = false;
    *path = PathOf(node, &removed);
    // A folder to be lent is looked up without following a link anywhere
    // on the way (a stale path through a link to the folder's new place
    // must not pass); the others as the host looks paths up, at one call.
    // A path of one component has no link on the way, and one whose check
    // without links stands (CheckedBeneath) can have gained none: either
    // is looked up at one call too.
    bool same = !removed && folder->dev == node->dev && folder->ino == node->ino;
    bool beneath = changes && !OneComponent(*path) && !folder->CheckedBeneath(*path, *changes);
    if (same) {
      int looked = beneath ? StatBeneath(root_fd_, *path, st)
                           : fstatat(root_fd_, path->c_str(), st, AT_SYMLINK_NOFOLLOW);
      same = looked == 0 && S_ISDIR(st->st_mode) && st->st_dev == node->dev && st->st_ino == node->ino;
    }
    if (same && beneath) folder->NoteCheckedBeneath(*path, *changes);
    if (same) return Fd(std::move(folder));
    folders_.Drop(id, folder.get());
  }
  int fd = OpenNodeAtItsPath(node, O_PATH | O_DIRECTORY, st, path);
  if (fd < 0) return Fd();
  std::shared_ptr<CachedFolder> folder = folders_.Add(id, fd, node->dev, node->ino);
  // OpenNode reached it one component at a time without following a link.
  if (changes) folder->NoteCheckedBeneath(*path, *changes);
  return Fd(std::move(folder));
}

std::unique_ptr<GvHostFsFolderLoan> GvFuseVolume::Lend(const Node* node, const std::string& path, const Fd& dir,
                                                        const struct stat& st, unsigned long long changes) const {
  if (node == &root_ || !dir) return nullptr;
  return std::make_unique<GvHostFsFolderLoan>(std::make_pair(root_.dev, root_.ino), path, dir.get(), st, changes);
}

std::unique_ptr<GvHostFsFolderLoan> GvFuseVolume::LendFolder(const Node* node, Fd* dir) {
  struct stat st;
  std::string path;
  unsigned long long changes = 0;
  *dir = OpenFolder(node, &st, &path, &changes);
  if (!*dir) return nullptr;
  return Lend(node, path, *dir, st, changes);
}

int GvFuseVolume::OpenNode(const Node* node, int flags, struct stat* st, std::string* path_out, bool any_entry) {
  std::shared_lock<PathGate> paths(paths_gate_);  // as OpenFolder holds it
  return OpenNodeAtItsPath(node, flags, st, path_out, any_entry);
}

int GvFuseVolume::OpenNodeAtItsPath(const Node* node, int flags, struct stat* st, std::string* path_out,
                                    bool any_entry) {
  std::string own_path;
  std::string& path = path_out ? *path_out : own_path;
  bool removed = false;
  path = PathOf(node, &removed);
  if (removed) {
    errno = ENOENT;
    return -1;
  }
  int fd;
  if (path.empty()) {
    fd = openat(root_fd_, ".", flags | O_DIRECTORY | O_CLOEXEC);
  } else {
    // One component at a time from the root's own descriptor.
    int dir = root_fd_;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
      int next = openat(dir, path.substr(start, slash - start).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int error = errno;
      if (dir != root_fd_) close(dir);
      errno = error;
      if (next < 0) return -1;
      dir = next;
    }
    fd = openat(dir, path.c_str() + start, flags | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    if (dir != root_fd_) close(dir);
    errno = error;
  }
  if (fd < 0) return -1;
  struct stat own;
  if (!st) st = &own;
  if (fstatat(fd, "", st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  if (!any_entry && (st->st_ino != node->ino || st->st_dev != node->dev)) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

int GvFuseVolume::OpenParentSafe(const std::string& path, std::string* base) {
  int dir = openat(root_fd_, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  for (;;) {
    if (dir < 0) return -1;
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      *base = path.substr(start);
      return dir;
    }
    std::string part = path.substr(start, slash - start);
    int next = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    close(dir);
    errno = error;
    dir = next;
    start = slash + 1;
  }
}

