#define FUSE_USE_VERSION 314
#include "machine/FuseFront.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "hostfs/HostFs.h"
#include "machine/Errno.h"
#include "nt/Security.h"
#include "nt/Sid.h"
#include "nt/Token.h"
#include "nt/UnicodeString.h"
#include "nt/Utf8.h"
#include "nt/ZwFile.h"
#include "win32/FolderIdentity.h"

#include "FuseVolume.h"

namespace {

constexpr unsigned kMaxWrite = 1u << 20;
// Threads reading the mount's requests (see Start).
constexpr unsigned kWorkerThreads = 128;
constexpr double kAttrTimeout = 1.0;  // changes all come through this mount
// How long a rename or create refused for an open file waits for that file's
// releases before the refusal stands.
constexpr std::chrono::seconds kReleaseGrace{2};
constexpr ACCESS_MASK kReadAccess = FILE_READ_DATA | FILE_READ_ATTRIBUTES;
constexpr ACCESS_MASK kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES;
constexpr size_t kMaxNameBytes = 255;

// A name from a request: valid UTF-8, no "\" (the kernel's separator), not
// longer than a host name may be.
int CheckName(const char* name) {
  std::string_view view(name);
  if (view.empty() || view.size() > kMaxNameBytes) return ENAMETOOLONG;
  if (view.find('\\') != std::string_view::npos) return EINVAL;
  if (!GvUtf8IsValid(view)) return EINVAL;
  return 0;
}

// Opens the file `name` of the kernel's control folder of the FUSE
// connection whose mount has device number `connection`, mounting fusectl
// where it is missing; -1 when it cannot be had.
int OpenConnectionFile(dev_t connection, const char* name, int flags) {
  if (connection == 0) return -1;
  std::string control = "/sys/fs/fuse/connections";
  std::string file = control + "/" + std::to_string(minor(connection)) + "/" + name;
  // Mounted once: a missing file with fusectl in place means the
  // connection is gone, not that another fusectl mount is needed.
  constexpr long kFusectlMagic = 0x65735543;
  struct statfs fs;
  if (statfs(control.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) != kFusectlMagic)
    mount("fusectl", control.c_str(), "fusectl", 0, nullptr);
  return open(file.c_str(), flags | O_CLOEXEC);
}

// The supplementary groups of the calling thread `pid` (as FUSE names it)
// now, from the "Groups:" line of its status file, read with one open and
// one read as a rule (libfuse's own reader reads the file twice whenever it
// is longer than 1 KiB, as it always is). None when the thread is gone.
std::vector<gid_t> CallerGroups(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/status", static_cast<int>(pid), static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // The kernel makes the whole file for one read that has room for it; a
  // longer file (a great many groups) is read on to its end.
  std::string text(8192, '\0');
  size_t used = 0;
  for (;;) {
    ssize_t n = read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    if (used < text.size()) break;
    text.resize(text.size() * 2);
  }
  close(fd);
  text.resize(used);
  std::vector<gid_t> groups;
  size_t line = text.find("\nGroups:");
  if (line == std::string::npos) return groups;
  const char* at = text.c_str() + line + 8;
  for (;;) {
    while (*at == ' ' || *at == '\t') ++at;
    if (*at < '0' || *at > '9') break;
    char* end = nullptr;
    groups.push_back(static_cast<gid_t>(std::strtoul(at, &end, 10)));
    at = end;
  }
  return groups;
}

// How often a request whose lent folder the volume refused (a folder was
// renamed or removed meanwhile) is made again from a fresh check.
constexpr int kLoanRounds = 3;

std::atomic<void (*)(const char* name)> loan_hook{nullptr};
std::atomic<void (*)()> release_wait_hook{nullptr};
std::atomic<void (*)()> release_hook{nullptr};
std::atomic<void (*)(const char* name)> lookup_hook{nullptr};
std::atomic<void (*)(const char* name)> renamed_hook{nullptr};
std::atomic<void (*)(const char* path)> setattr_hook{nullptr};
std::atomic<GvFuseClock> wait_clock{nullptr};

// The clock that fills each account's waiting time (a test may set it).
std::chrono::steady_clock::time_point WaitClockNow() {
  GvFuseClock clock = wait_clock.load(std::memory_order_acquire);
  return clock ? clock() : std::chrono::steady_clock::now();
}

// Calls the test hook, if one is set, for a request holding `loan`.
void LoanHook(const GvHostFsFolderLoan* loan, const char* name) {
  if (!loan) return;
  if (auto hook = loan_hook.load(std::memory_order_acquire)) hook(name);
}

// Whether a request that failed, or could not tell what it opened, is made
// again: the volume refused its loan, so the folder's path changed since
// the check; the next round checks the node's path anew.
bool RetryAfterRefusal(const GvHostFsFolderLoan* loan, int round) {
  return loan && loan->Refused() && round + 1 < kLoanRounds;
}

// ---- The caller -------------------------------------------------------------

// Acts for the request's caller for the life of the object: a token built
// from its uid, gid and (when asked) supplementary groups. The groups are
// read from the caller only if the request needs them (an access decision
// that neither its uid nor its gid settles), then as they are at that
// moment, while the caller waits for the request: never a stale copy.
class ActAsCaller {
 public:
  ActAsCaller(fuse_req_t req, bool with_groups) {
    const fuse_ctx* ctx = fuse_req_ctx(req);
    uid_ = ctx->uid;
    gid_ = ctx->gid;
    pid_t pid = ctx->pid;
    GvImpersonate(with_groups ? GvTokenWithDeferredGroups(ctx->uid, ctx->gid, [pid] { return CallerGroups(pid); })
                              : TokenWithoutGroups(ctx->uid, ctx->gid));
  }
  ~ActAsCaller() { GvRevertToSelf(); }
  ActAsCaller(const ActAsCaller&) = delete;
  ActAsCaller& operator=(const ActAsCaller&) = delete;

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  // Reads, writes and the other requests on an open file ask for the
  // caller's uid and gid alone, and a worker thread serves the same caller
  // request after request: it keeps the last such token of its own, so the
  // data path neither builds a key nor takes the shared cache's lock.
  static PACCESS_TOKEN TokenWithoutGroups(uid_t uid, gid_t gid) {
    thread_local struct {
      uid_t uid;
      gid_t gid;
      PACCESS_TOKEN token;
    } last{0, 0, nullptr};
    if (!last.token || last.uid != uid || last.gid != gid) last = {uid, gid, TokenFor(uid, gid, {})};
    return last.token;
  }
  static PACCESS_TOKEN TokenFor(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    static std::mutex mutex;
    static std::map<std::vector<gid_t>, PACCESS_TOKEN> cache;
    std::vector<gid_t> key{static_cast<gid_t>(uid), gid};
    key.insert(key.end(), groups.begin(), groups.end());
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    if (cache.size() > 4096) cache.clear();
    PACCESS_TOKEN token = GvTokenForAccount(uid, gid, groups);
    cache.emplace(std::move(key), token);
    return token;
  }
  uid_t uid_;
  gid_t gid_;
};

int ErrnoOf(NTSTATUS status) {
  int e = GvErrnoFromStatus(status);
  return e;
}

GvFuseVolume* VolumeOf(fuse_req_t req) { return static_cast<GvFuseVolume*>(fuse_req_userdata(req)); }

}  // namespace

// ---- Node table ----------------------------------------------------------------

int GvFuseVolume::LookupEntry(fuse_ino_t parent_ino, const char* name, fuse_entry_param* e, bool made, int dir_fd,
                              bool* parent_lost) {
  if (int bad = CheckName(name)) return bad;
  Node* parent = NodeOf(parent_ino);
  if (!parent) return ESTALE;
  std::memset(e, 0, sizeof *e);
  std::unique_lock<std::mutex> lock(mutex_);
  // A file deleted while open leaves its name when its last release lands,
  // which may fall between the look at the name and the look at the files
  // deleted while open: the name is looked at again, so a name already
  // gone is never answered as there.
  for (uint64_t seen = ~deleted_released_; seen != deleted_released_;) {
    seen = deleted_released_;
    lock.unlock();
    if (dir_fd >= 0) {
      if (fstatat(dir_fd, name, &e->attr, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    } else {
      Fd dir(OpenFolder(parent));
      if (!dir) {
        int error = errno;
        if (parent_lost) *parent_lost = true;
        return error;
      }
      if (fstatat(dir.get(), name, &e->attr, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    }
    lock.lock();
  }
  // The path is taken under the same hold of the lock that stores it, so a
  // rename's RenamePaths either comes before (the path is the new one) or
  // after (and moves it): a node never keeps a path its folder lost.
  std::string path = parent->path.empty() ? std::string(name) : parent->path + "/" + name;
  auto deleted = deleted_open_.find({e->attr.st_dev, e->attr.st_ino});
  if (!made && deleted != deleted_open_.end() && deleted->second == path) return ENOENT;
  auto found = by_inode_.find({e->attr.st_dev, e->attr.st_ino});
  Node* node;
  if (found != by_inode_.end()) {
    node = nodes_[found->second];
    // A folder found under another name (renamed by others than this
    // front, in another case, say): the entries below it follow, or they
    // would be sought under the old name until the kernel looks them up
    // again.
    if (node->path != path && S_ISDIR(e->attr.st_mode)) MoveBelow(node, node->path, path);
    SetNodePath(node, path);
  } else {
    node = new Node{e->attr.st_ino, e->attr.st_dev, path, 0, false};
    fuse_ino_t id = reinterpret_cast<fuse_ino_t>(node);
    nodes_[id] = node;
    node->at = by_path_.emplace(node->path, node);
    by_inode_[{node->dev, node->ino}] = id;
  }
  node->nlookup++;
  e->ino = reinterpret_cast<fuse_ino_t>(node);
  e->attr_timeout = kAttrTimeout;
  e->entry_timeout = kAttrTimeout;
  return 0;
}

// ---- IRPs through the kernel ----------------------------------------------------

int GvFuseVolume::OpenNt(const std::string& path, ACCESS_MASK access, ULONG disposition, ULONG options,
                         HANDLE* handle, ULONG_PTR* outcome, ULONG share) {
  std::u16string name = NtName(path);
  if (name.size() * 2 > 0xFFFE) return ENAMETOOLONG;
  UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, 0, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  NTSTATUS status = ZwCreateFile(handle, access, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                 disposition, options, nullptr, 0);
  if (outcome) *outcome = iosb.Information;
  return ErrnoOf(status);
}

int GvFuseVolume::SetInfo(HANDLE handle, void* info, ULONG length, FILE_INFORMATION_CLASS cls) {
  IO_STATUS_BLOCK iosb{};
  return ErrnoOf(ZwSetInformationFile(handle, &iosb, info, length, cls));
}

int GvFuseVolume::SetOwner(const std::string& path, uid_t uid, gid_t gid, bool set_uid, bool set_gid) {
  HANDLE handle = nullptr;
  if (int e = OpenNt(path, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, &handle)) return e;
  int result = 0;
  unsigned char descriptor[sizeof(SECURITY_DESCRIPTOR_RELATIVE) + 2 * sizeof(SID)];
  if (set_uid) {
    SID owner = GvUserSid(uid);
    GvBuildSelfRelativeDescriptor(&owner, nullptr, false, descriptor, sizeof descriptor);
    result = ErrnoOf(ZwSetSecurityObject(handle, OWNER_SECURITY_INFORMATION, descriptor));
  }
  if (result == 0 && set_gid) {
    SID group = GvGroupSid(gid);
    GvBuildSelfRelativeDescriptor(nullptr, &group, false, descriptor, sizeof descriptor);
    result = ErrnoOf(ZwSetSecurityObject(handle, GROUP_SECURITY_INFORMATION, descriptor));
  }
  ZwClose(handle);
  return result;
}

int GvFuseVolume::DeleteUnshared(uid_t account, const std::string& path, int dir, const char* name) {
  HANDLE handle = nullptr;
  int e = OpenNt(path, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &handle, nullptr, 0);
  if (e == EBUSY && AwaitReleases(account, dir, name))
    e = OpenNt(path, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &handle, nullptr, 0);
  if (e) return e == EBUSY ? EACCES : e;
  FILE_DISPOSITION_INFORMATION info{TRUE};
  e = SetInfo(handle, &info, sizeof info, FileDispositionInformation);
  ZwClose(handle);
  return e;
}

// ---- Requests ----------------------------------------------------------------------

void GvFuseVolume::Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (auto hook = lookup_hook.load(std::memory_order_acquire)) hook(name);
  fuse_entry_param e;
  bool parent_lost = false;
  int error = LookupEntry(parent, name, &e, false, -1, &parent_lost);
  if (error == ENOENT && !parent_lost) {
    // An absent name is answered as an entry the kernel keeps as long as a
    // found one (node 0: no such entry). An error reply would leave the
    // kernel an entry it must ask about again at each use: every path walk
    // through the name would look it up anew, each holding the folder's
    // lock (and, as libfuse 3.14 never asks the kernel for parallel
    // look-ups, the folder's one look-up slot) while it waits for the
    // front, so a few programs naming absent entries of a folder keep its
    // lock busy for everyone, a folder move that waits for it among them.
    // The kernel's own creates, renames and removals through this mount
    // change a kept entry at once, as they do a found one. A name whose
    // folder was not found is answered absent but not kept.
    std::memset(&e, 0, sizeof e);
    e.entry_timeout = kAttrTimeout;
    fuse_reply_entry(req, &e);
    return;
  }
  if (error) {
    fuse_reply_err(req, error);
    return;
  }
  fuse_reply_entry(req, &e);
}

void GvFuseVolume::Getattr(fuse_req_t req, fuse_ino_t ino) {
  Node* node = NodeOf(ino);
  if (!node) return (void)fuse_reply_err(req, ESTALE);
  struct stat st;
  if (node == &root_) {
    if (fstat(root_fd_, &st) != 0) return (void)fuse_reply_err(req, errno);
    return (void)fuse_reply_attr(req, &st, kAttrTimeout);
  }
  // A folder the front keeps open: its check gives the attributes too (the
  // kernel asks for a folder's after every change in it).
  if (folders_.Find(ino)) {
    Fd dir(OpenFolder(node, &st));
    if (dir) return (void)fuse_reply_attr(req, &st, kAttrTimeout);
  }
  Fd fd(OpenNode(node, O_PATH, &st));
  if (!fd) return (void)fuse_reply_err(req, errno);
  fuse_reply_attr(req, &st, kAttrTimeout);
}

void GvFuseVolume::Setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  Node* node = NodeOf(ino);
  if (!node) return (void)fuse_reply_err(req, ESTALE);
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path = node->path;
  }
  if (auto hook = setattr_hook.load(std::memory_order_acquire)) hook(path.c_str());
  ActAsCaller caller(req, true);
  struct stat current;
  Fd fd(OpenNode(node, O_PATH, &current));
  // A truncate by name (a size change with no open file, and times at
  // most) whose node's file was renamed over since the kernel looked the
  // name up acts on the file that holds the name now, as if it came just
  // after that rename: the kernel's own second look-up could meet the next
  // rename over the name, and the truncate would fail with ESTALE.
  constexpr int kOwnerOrMode = FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID;
  bool by_name = false;
  if (!fd && errno == ESTALE && !(fi && fi->fh) && (to_set & FUSE_SET_ATTR_SIZE) && !(to_set & kOwnerOrMode)) {
    fd = Fd(OpenNode(node, O_PATH, &current, &path, true));
    by_name = fd && S_ISREG(current.st_mode);
    if (fd && !by_name) {
      fd = Fd();
      errno = ESTALE;
    }
  }
  if (!fd) return (void)fuse_reply_err(req, errno);
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.get());
  // A change to the owner or group it has already is no change (FAT keeps no
  // owner and refuses real changes, as a FAT disk does), but marks the
  // entry changed (its ctime) as every chown does. chown(path, -1, -1) is
  // such a chown too: it reaches the front as a request to set nothing.
  constexpr int kSettable = FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID | FUSE_SET_ATTR_SIZE |
                            FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW |
                            FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_CTIME;
  bool owner_asked = (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) || !(to_set & kSettable);
  if ((to_set & FUSE_SET_ATTR_UID) && attr->st_uid == current.st_uid) to_set &= ~FUSE_SET_ATTR_UID;
  if ((to_set & FUSE_SET_ATTR_GID) && attr->st_gid == current.st_gid) to_set &= ~FUSE_SET_ATTR_GID;
  if (owner_asked && !(to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) &&
      fchownat(fd.get(), "", static_cast<uid_t>(-1), static_cast<gid_t>(-1), AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
    return (void)fuse_reply_err(req, errno);
  if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
    gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
    if (S_ISLNK(current.st_mode)) {
      // The kernel's file system never sees links: their owner is set here.
      if (fchownat(fd.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
        return (void)fuse_reply_err(req, errno);
    } else if (int e = SetOwner(path, attr->st_uid, attr->st_gid, to_set & FUSE_SET_ATTR_UID,
                                to_set & FUSE_SET_ATTR_GID)) {
      return (void)fuse_reply_err(req, e);
    }
  }
  if (to_set & FUSE_SET_ATTR_SIZE) {
    FILE_END_OF_FILE_INFORMATION info{};
    info.EndOfFile.QuadPart = attr->st_size;
    int e;
    if (fi && fi->fh) {
      e = SetInfo(reinterpret_cast<Open*>(fi->fh)->handle, &info, sizeof info, FileEndOfFileInformation);
    } else {
      HANDLE handle = nullptr;
      e = OpenNt(path, FILE_WRITE_DATA | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &handle);
      if (!e) {
        e = SetInfo(handle, &info, sizeof info, FileEndOfFileInformation);
        ZwClose(handle);
      }
    }
    if (e) return (void)fuse_reply_err(req, e);
  }
  if (to_set & FUSE_SET_ATTR_MODE) {
    if (chmod(proc, attr->st_mode & 07777) != 0) return (void)fuse_reply_err(req, errno);
  }
  if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) times[0].tv_nsec = UTIME_NOW;
    else if (to_set & FUSE_SET_ATTR_ATIME) times[0] = attr->st_atim;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) times[1].tv_nsec = UTIME_NOW;
    else if (to_set & FUSE_SET_ATTR_MTIME) times[1] = attr->st_mtim;
    int rc;
    if (S_ISLNK(current.st_mode)) {
      // A link's own times, through its folder reached without following
      // links.
      std::string base;
      int dir = OpenParentSafe(path, &base);
      if (dir < 0) return (void)fuse_reply_err(req, errno);
      rc = utimensat(dir, base.c_str(), times, AT_SYMLINK_NOFOLLOW);
      int error = errno;
      close(dir);
      errno = error;
    } else {
      rc = utimensat(AT_FDCWD, proc, times, 0);
    }
    if (rc != 0) return (void)fuse_reply_err(req, errno);
  }
  if (by_name) {
    // The attributes of the file changed, not kept: the node is not its.
    struct stat changed;
    if (fstatat(fd.get(), "", &changed, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
      return (void)fuse_reply_err(req, errno);
    return (void)fuse_reply_attr(req, &changed, 0);
  }
  Getattr(req, ino);
}

void GvFuseVolume::Readlink(fuse_req_t req, fuse_ino_t ino) {
  Node* node = NodeOf(ino);
  if (!node) return (void)fuse_reply_err(req, ESTALE);
  Fd fd(OpenNode(node, O_PATH));
  if (!fd) return (void)fuse_reply_err(req, errno);
  char buffer[PATH_MAX + 1];
  ssize_t n = readlinkat(fd.get(), "", buffer, PATH_MAX);
  if (n < 0) return (void)fuse_reply_err(req, errno);
  buffer[n] = '\0';
  fuse_reply_readlink(req, buffer);
}

void GvFuseVolume::Mkdir(fuse_req_t req, fuse_ino_t parent_ino, const char* name, mode_t mode) {
  CreateChild(req, parent_ino, name, mode, FILE_READ_ATTRIBUTES, FILE_DIRECTORY_FILE);
}

void GvFuseVolume::Mknod(fuse_req_t req, fuse_ino_t parent_ino, const char* name, mode_t mode) {
  if (!S_ISREG(mode)) return (void)fuse_reply_err(req, EPERM);  // devices, fifos, sockets are not kept
  CreateChild(req, parent_ino, name, mode, kReadAccess, FILE_NON_DIRECTORY_FILE);
}

void GvFuseVolume::CreateChild(fuse_req_t req, fuse_ino_t parent_ino, const char* name, mode_t mode,
                               ACCESS_MASK access, ULONG options) {
  if (int bad = CheckName(name)) return (void)fuse_reply_err(req, bad);
  Node* parent = NodeOf(parent_ino);
  if (!parent) return (void)fuse_reply_err(req, ESTALE);
  const fuse_ctx* ctx = fuse_req_ctx(req);
  Fd dir;
  for (int round = 0;; ++round) {
    auto loan = LendFolder(parent, &dir);
    if (!dir) return (void)fuse_reply_err(req, errno);
    ActAsCaller caller(req, true);
    std::string path = ChildPath(parent, name);
    LoanHook(loan.get(), name);
    HANDLE handle = nullptr;
    int e = OpenNt(path, access, FILE_CREATE, options, &handle);
    // A file deleted while still open keeps its name until its last
    // release: the name is made once a release on its way has landed.
    if (e == ENOENT && AwaitReleases(caller.uid(), dir.get(), name))
      e = OpenNt(path, access, FILE_CREATE, options, &handle);
    if (e && RetryAfterRefusal(loan.get(), round)) continue;
    if (e) return (void)fuse_reply_err(req, e);
    ZwClose(handle);
    break;
  }
  fuse_entry_param e;
  if (int error = LookupEntry(parent_ino, name, &e, true, dir.get())) return (void)fuse_reply_err(req, error);
  // A folder made in a set-group-ID folder keeps the bit it was given.
  mode_t keep = S_ISDIR(e.attr.st_mode) ? e.attr.st_mode & S_ISGID : 0;
  GiveMode(dir.get(), name, (mode & ~ctx->umask & 07777) | keep, &e);
  fuse_reply_entry(req, &e);
}

void GvFuseVolume::GiveMode(int dir, const char* name, mode_t mode, fuse_entry_param* e) {
  if ((e->attr.st_mode & 07777) == mode) return;  // made so already: most creates
  Fd fd(openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  // Only the entry just made, never what may have taken its name since.
  if (!fd || fstatat(fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0 || st.st_ino != e->attr.st_ino ||
      st.st_dev != e->attr.st_dev || S_ISLNK(st.st_mode))
    return;
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.get());
  if (chmod(proc, mode) == 0) e->attr.st_mode = (st.st_mode & ~07777) | mode;
}

void GvFuseVolume::Symlink(fuse_req_t req, const char* target, fuse_ino_t parent_ino, const char* name) {
  if (int bad = CheckName(name)) return (void)fuse_reply_err(req, bad);
  if (strlen(target) >= PATH_MAX) return (void)fuse_reply_err(req, ENAMETOOLONG);
  Node* parent = NodeOf(parent_ino);
  if (!parent) return (void)fuse_reply_err(req, ESTALE);
  const fuse_ctx* ctx = fuse_req_ctx(req);
  // A link holds no data the filter charges; it is made in the folder
  // itself (a link is never followed below the root, so its target cannot
  // lead the kernel out of the volume).
  {
    Fd dir(OpenFolder(parent));
    if (!dir) return (void)fuse_reply_err(req, errno);
    // The kernel found no entry of this exact name; one in another case
    // takes it as well, and so does a file deleted while still open until
    // its last release (waited for when one may be on its way).
    if (!GvHostFsStoredName(dir.get(), name).empty() &&
        !(DeletedOpen(dir.get(), name) && AwaitReleases(ctx->uid, dir.get(), name) &&
          GvHostFsStoredName(dir.get(), name).empty()))
      return (void)fuse_reply_err(req, EEXIST);
    if (symlinkat(target, dir.get(), name) != 0) return (void)fuse_reply_err(req, errno);
    GvHostFsDrainNameChanges();  // as the volume does after a change of names
    fchownat(dir.get(), name, ctx->uid, ctx->gid, AT_SYMLINK_NOFOLLOW);
  }
  fuse_entry_param e;
  if (int err = LookupEntry(parent_ino, name, &e, true)) return (void)fuse_reply_err(req, err);
  fuse_reply_entry(req, &e);
}

void GvFuseVolume::Remove(fuse_req_t req, fuse_ino_t parent_ino, const char* name, bool directory) {
  if (int bad = CheckName(name)) return (void)fuse_reply_err(req, bad);
  Node* parent = NodeOf(parent_ino);
  if (!parent) return (void)fuse_reply_err(req, ESTALE);
  for (int round = 0;; ++round) {
    std::string path = ChildPath(parent, name);
    // What the name holds: asked of the host here, or, below a folder lent
    // to the volume, left by the volume's open of it; a link (which the volume
    // never opens) or anything else the volume refuses is asked for here.
    Fd dir;
    auto loan = LendFolder(parent, &dir);
    if (!dir) return (void)fuse_reply_err(req, errno);
    struct stat st;
    auto refusal = [&]() -> int {
      if (fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      if (S_ISLNK(st.st_mode)) {
        // Links are not seen by the kernel's file system: removed here.
        if (directory) return ENOTDIR;
        if (unlinkat(dir.get(), name, 0) != 0) return errno;
        GvHostFsDrainNameChanges();
        return 0;
      }
      if (directory && !S_ISDIR(st.st_mode)) return ENOTDIR;
      if (!directory && S_ISDIR(st.st_mode)) return EISDIR;
      return -1;  // for the volume to say
    };
    if (!loan) {
      int e = refusal();
      if (e >= 0) return (void)fuse_reply_err(req, e);
    }
    ActAsCaller caller(req, true);
    // The open, the deletion and the filter's queries at the close are one
    // request: the file's attributes are asked of the host once.
    GvHostFsRequestScope scope;
    LoanHook(loan.get(), name);
    HANDLE handle = nullptr;
    int e = OpenNt(path, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                   directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE, &handle);
    if (e && RetryAfterRefusal(loan.get(), round)) continue;
    if (e && loan) {
      int own = refusal();
      if (own >= 0) return (void)fuse_reply_err(req, own);
    }
    if (e) return (void)fuse_reply_err(req, e);
    std::string opened;
    if (loan && (!loan->Opened(&opened, &st) || opened != name)) {
      // Not the entry of that exact name (the volume finds names in any
      // case): removed only as the name the kernel asked for.
      ZwClose(handle);
      if (RetryAfterRefusal(loan.get(), round)) continue;
      int own = refusal();
      return (void)fuse_reply_err(req, own >= 0 ? own : ENOENT);
    }
    FILE_DISPOSITION_INFORMATION info{TRUE};
    e = SetInfo(handle, &info, sizeof info, FileDispositionInformation);
    // Files deleted in the folder stay in it until their last release.
    if (e == ENOTEMPTY && directory && AwaitReleasesBelow(caller.uid(), path))
      e = SetInfo(handle, &info, sizeof info, FileDispositionInformation);
    ZwClose(handle);
    if (e == 0 && !directory) {
      // A file deleted while open keeps its name on the volume until its last
      // release; to programs here the name is gone at once.
      std::lock_guard<std::mutex> lock(mutex_);
      if (open_entries_.count({st.st_dev, st.st_ino})) deleted_open_[{st.st_dev, st.st_ino}] = path;
    }
    if (e == 0 && directory) {
      // The removed folder's node may live on a while (a process sitting in
      // it): it is kept open no more and stands for no host entry any more.
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = by_inode_.find({st.st_dev, st.st_ino});
      if (found != by_inode_.end()) {
        folders_.Drop(found->second);
        auto node = nodes_.find(found->second);
        if (node != nodes_.end()) node->second->removed = true;
        by_inode_.erase(found);
      }
    }
    return (void)fuse_reply_err(req, e);
  }
}

void GvFuseVolume::Rename(fuse_req_t req, fuse_ino_t parent_ino, const char* name, fuse_ino_t newparent_ino,
                          const char* newname, unsigned flags) {
  if (flags & ~RENAME_NOREPLACE) return (void)fuse_reply_err(req, EINVAL);
  if (int bad = CheckName(name)) return (void)fuse_reply_err(req, bad);
  if (int bad = CheckName(newname)) return (void)fuse_reply_err(req, bad);
  Node* parent = NodeOf(parent_ino);
  Node* newparent = NodeOf(newparent_ino);
  if (!parent || !newparent) return (void)fuse_reply_err(req, ESTALE);
  std::string from = ChildPath(parent, name), to = ChildPath(newparent, newname);
  struct stat from_st, to_st;
  std::string from_path, to_path;
  unsigned long long from_changes = 0, to_changes = 0;
  Fd from_dir(OpenFolder(parent, &from_st, &from_path, &from_changes));
  if (!from_dir) return (void)fuse_reply_err(req, errno);
  Fd to_dir(OpenFolder(newparent, &to_st, &to_path, &to_changes));
  if (!to_dir) return (void)fuse_reply_err(req, errno);
  struct stat st;
  if (fstatat(from_dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return (void)fuse_reply_err(req, errno);
  if (S_ISLNK(st.st_mode)) {
    // A link is renamed on the backing folder; a file it replaces is deleted
    // through the volume first, so the filter gives back what it charged.
    // What it replaces is the entry the volume finds under the new name in
    // any case (names stay unique without regard to case); the link takes
    // the spelling asked for.
    struct stat old;
    std::string replaced = newname;
    bool exists = fstatat(to_dir.get(), newname, &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists) {
      replaced = GvHostFsStoredName(to_dir.get(), newname);
      exists = !replaced.empty() && fstatat(to_dir.get(), replaced.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
               (old.st_dev != st.st_dev || old.st_ino != st.st_ino);  // not the link itself
      if (!exists) replaced = newname;
      else if (flags & RENAME_NOREPLACE) return (void)fuse_reply_err(req, EEXIST);
    }
    if (exists && !(flags & RENAME_NOREPLACE) && S_ISREG(old.st_mode)) {
      auto loan = Lend(newparent, to_path, to_dir, to_st, to_changes);
      ActAsCaller caller(req, true);
      LoanHook(loan.get(), replaced.c_str());
      if (int e = DeleteUnshared(caller.uid(), ChildPath(newparent, replaced.c_str()), to_dir.get(),
                                 replaced.c_str()))
        return (void)fuse_reply_err(req, e);
    }
    if (renameat2(from_dir.get(), name, to_dir.get(), replaced.c_str(), flags) != 0)
      return (void)fuse_reply_err(req, errno);
    if (replaced != newname && renameat2(to_dir.get(), replaced.c_str(), to_dir.get(), newname, RENAME_NOREPLACE) != 0)
      to = ChildPath(newparent, replaced.c_str());
    GvHostFsDrainNameChanges();
    RenamePaths(from, to);
    return (void)fuse_reply_err(req, 0);
  }
  auto loan = Lend(parent, from_path, from_dir, from_st, from_changes);
  ActAsCaller caller(req, true);
  GvHostFsRequestScope scope;
  // The nodes' paths follow the host rename at once, under the same hold
  // of paths_gate_, so no look-up finds a folder gone while it is renamed.
  bool moved = false;
  GvHostFsHostRenameScope host_rename([&](const std::function<bool()>& rename) {
    std::unique_lock<PathGate> paths(paths_gate_);
    if (rename() && !moved) {
      RenamePaths(from, to);
      moved = true;
    }
  });
  LoanHook(loan.get(), name);
  HANDLE handle = nullptr;
  if (int e = OpenNt(from, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, &handle)) return (void)fuse_reply_err(req, e);
  std::u16string target = u"\\";
  for (char16_t c : GvUtf8ToUtf16(to)) target += c == u'/' ? u'\\' : c;
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + target.size() * 2);
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = (flags & RENAME_NOREPLACE) ? FALSE : TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<ULONG>(target.size() * 2);
  std::memcpy(reinterpret_cast<unsigned char*>(info) + offsetof(FILE_RENAME_INFORMATION, FileName), target.data(),
              target.size() * 2);
  int e = SetInfo(handle, info, static_cast<ULONG>(buffer.size()), FileRenameInformation);
  // The volume refuses to replace a file that is open, or to rename a folder
  // with open files below it.
  if (e == EACCES) {
    bool waited = S_ISDIR(st.st_mode) && AwaitReleasesBelow(caller.uid(), from);
    if (AwaitReleases(caller.uid(), to_dir.get(), newname)) waited = true;
    if (waited) e = SetInfo(handle, info, static_cast<ULONG>(buffer.size()), FileRenameInformation);
  }
  ZwClose(handle);
  if (e == 0) {
    if (auto hook = renamed_hook.load(std::memory_order_acquire)) hook(newname);
    // A rename the volume made on another thread: the paths follow now.
    if (!moved) RenamePaths(from, to);
  }
  fuse_reply_err(req, e);
}

void GvFuseVolume::OpenFile(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Node* node = NodeOf(ino);
  if (!node) return (void)fuse_reply_err(req, ESTALE);
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path = node->path;
  }
  int accmode = fi->flags & O_ACCMODE;
  ACCESS_MASK access = accmode == O_RDONLY ? kReadAccess : accmode == O_WRONLY ? kWriteAccess
                                                                                : kReadAccess | kWriteAccess;
  // O_TRUNC truncates whatever the access mode, as Linux does (the kernel
  // has checked write permission for it).
  ULONG disposition = (fi->flags & O_TRUNC) ? FILE_OVERWRITE : FILE_OPEN;
  auto open = std::make_unique<Open>();
  open->append = fi->flags & O_APPEND;
  open->entry = {node->dev, node->ino};
  {
    ActAsCaller caller(req, true);
    if (int e = OpenNt(path, access, disposition, FILE_NON_DIRECTORY_FILE, &open->handle))
      return (void)fuse_reply_err(req, e);
  }
  fi->fh = reinterpret_cast<uint64_t>(open.get());
  fi->direct_io = 0;
  fi->keep_cache = 0;
  // Each close(2) of a descriptor sends a flush: it tells the front that a
  // release may follow (see AwaitWhile), and costs the closer one short
  // round trip.
  fi->noflush = 0;
  AddOpen(std::move(open));
  if (fuse_reply_open(req, fi) == -ENOENT) Release(nullptr, fi);  // the caller went away
}

void GvFuseVolume::Create(fuse_req_t req, fuse_ino_t parent_ino, const char* name, mode_t mode, fuse_file_info* fi) {
  if (int bad = CheckName(name)) return (void)fuse_reply_err(req, bad);
  Node* parent = NodeOf(parent_ino);
  if (!parent) return (void)fuse_reply_err(req, ESTALE);
  const fuse_ctx* ctx = fuse_req_ctx(req);
  int accmode = fi->flags & O_ACCMODE;
  ACCESS_MASK access = accmode == O_RDONLY ? kReadAccess : accmode == O_WRONLY ? kWriteAccess
                                                                                : kReadAccess | kWriteAccess;
  auto open = std::make_unique<Open>();
  open->append = fi->flags & O_APPEND;
  ULONG_PTR outcome = 0;
  Fd dir;
  for (int round = 0;; ++round) {
    auto loan = LendFolder(parent, &dir);
    if (!dir) return (void)fuse_reply_err(req, errno);
    ActAsCaller caller(req, true);
    std::string path = ChildPath(parent, name);
    LoanHook(loan.get(), name);
    // The volume opens a name that differs only in case from the one asked
    // for as that same file, which look-ups here (by the exact name) then
    // do not find. So an existing file is opened only under its exact name
    // and any other create makes the name: a file whose name differs only
    // in case refuses it (EEXIST) before anything is changed.
    // The kernel asks to create a name it found absent, so the first try
    // makes it without asking the host first; the host is asked when that
    // finds the name taken.
    int e = 0;
    for (int attempt = 0;; ++attempt) {
      struct stat st;
      bool exists = attempt > 0 && fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      ULONG disposition = !exists || (fi->flags & O_EXCL) ? FILE_CREATE
                          : (fi->flags & O_TRUNC)         ? FILE_OVERWRITE
                                                          : FILE_OPEN;
      e = OpenNt(path, access, disposition, FILE_NON_DIRECTORY_FILE, &open->handle, &outcome);
      if (attempt == 3 || (fi->flags & O_EXCL)) break;
      if (e == EEXIST && !exists) continue;  // made meanwhile, perhaps under this very name
      // Deleted while still open: such a file keeps its name until its last
      // release, and is asked for again once a release on its way has landed.
      if (e == ENOENT && AwaitReleases(caller.uid(), dir.get(), name)) continue;
      break;
    }
    if (e && RetryAfterRefusal(loan.get(), round)) continue;
    if (e) return (void)fuse_reply_err(req, e);
    break;
  }
  fuse_entry_param e;
  if (int error = LookupEntry(parent_ino, name, &e, true, dir.get())) {
    ZwClose(open->handle);
    return (void)fuse_reply_err(req, error);
  }
  open->entry = {e.attr.st_dev, e.attr.st_ino};
  if (outcome == FILE_CREATED) GiveMode(dir.get(), name, mode & ~ctx->umask & 07777, &e);
  fi->fh = reinterpret_cast<uint64_t>(open.get());
  fi->noflush = 0;  // as in Open
  AddOpen(std::move(open));
  if (fuse_reply_create(req, &e, fi) == -ENOENT) Release(nullptr, fi);
}

void GvFuseVolume::Read(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi) {
  auto* open = reinterpret_cast<Open*>(fi->fh);
  // Not zeroed: the volume fills what it reports and only that is sent.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size ? size : 1]);
  if (!buffer) return (void)fuse_reply_err(req, ENOMEM);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER offset;
  offset.QuadPart = off;
  ActAsCaller caller(req, false);
  NTSTATUS status = ZwReadFile(open->handle, nullptr, nullptr, nullptr, &iosb, buffer.get(),
                               static_cast<ULONG>(size), &offset, nullptr);
  if (status == STATUS_END_OF_FILE) return (void)fuse_reply_buf(req, nullptr, 0);
  if (!NT_SUCCESS(status)) return (void)fuse_reply_err(req, ErrnoOf(status));
  fuse_reply_buf(req, buffer.get(), iosb.Information);
}

void GvFuseVolume::Write(fuse_req_t req, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  auto* open = reinterpret_cast<Open*>(fi->fh);
  ActAsCaller caller(req, false);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER offset;
  offset.QuadPart = off;
  NTSTATUS status;
  if (open->append) {
    // The end of file is looked up here, so the filter sees the offset the
    // data really goes to.
    std::lock_guard<std::mutex> lock(open->mutex);
    FILE_STANDARD_INFORMATION info{};
    status = ZwQueryInformationFile(open->handle, &iosb, &info, sizeof info, FileStandardInformation);
    if (NT_SUCCESS(status)) {
      offset.QuadPart = info.EndOfFile.QuadPart;
      status = ZwWriteFile(open->handle, nullptr, nullptr, nullptr, &iosb, buf, static_cast<ULONG>(size), &offset,
                           nullptr);
    }
  } else {
    status = ZwWriteFile(open->handle, nullptr, nullptr, nullptr, &iosb, buf, static_cast<ULONG>(size), &offset,
                         nullptr);
  }
  if (!NT_SUCCESS(status)) return (void)fuse_reply_err(req, ErrnoOf(status));
  fuse_reply_write(req, iosb.Information);
}

void GvFuseVolume::Release(fuse_req_t req, fuse_file_info* fi) {
  if (req) {
    if (auto hook = release_hook.load(std::memory_order_acquire)) hook();
  }
  auto* open = reinterpret_cast<Open*>(fi->fh);
  std::unique_ptr<Open> owned;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = opens_.find(open);
    if (it != opens_.end()) {
      owned = std::move(it->second);
      opens_.erase(it);
    }
  }
  if (owned) {
    // The cleanup's queries of the file ask the host once.
    GvHostFsRequestScope scope;
    if (req) {
      ActAsCaller caller(req, false);
      ZwClose(owned->handle);
    } else {
      ZwClose(owned->handle);
    }
    // Only once the handle is closed, so a waiting rename finds the file closed.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = open_entries_.find(owned->entry);
      if (it != open_entries_.end() && --it->second == 0) {
        open_entries_.erase(it);
        if (deleted_open_.erase(owned->entry)) ++deleted_released_;
      }
      auto flushed = flushed_entries_.find(owned->entry);
      if (owned->flushed && flushed != flushed_entries_.end() && --flushed->second == 0)
        flushed_entries_.erase(flushed);
    }
    released_.notify_all();
  }
  if (req) fuse_reply_err(req, 0);
}

void GvFuseVolume::Flush(fuse_req_t req, fuse_file_info* fi) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = opens_.find(reinterpret_cast<Open*>(fi->fh));
    if (it != opens_.end() && !it->second->flushed) {
      it->second->flushed = true;
      ++flushed_entries_[it->second->entry];
    }
  }
  fuse_reply_err(req, 0);
}

void GvFuseVolume::Fsync(fuse_req_t req, fuse_file_info* fi) {
  auto* open = reinterpret_cast<Open*>(fi->fh);
  ActAsCaller caller(req, false);
  IO_STATUS_BLOCK iosb{};
  fuse_reply_err(req, ErrnoOf(ZwFlushBuffersFile(open->handle, &iosb)));
}

void GvFuseVolume::Fallocate(fuse_req_t req, off_t offset, off_t length, int mode, fuse_file_info* fi) {
  if (mode & ~FALLOC_FL_KEEP_SIZE) return (void)fuse_reply_err(req, EOPNOTSUPP);
  if (offset < 0 || length <= 0) return (void)fuse_reply_err(req, EINVAL);
  LONGLONG end = 0;
  if (__builtin_add_overflow(offset, length, &end)) return (void)fuse_reply_err(req, EFBIG);
  auto* open = reinterpret_cast<Open*>(fi->fh);
  ActAsCaller caller(req, false);
  IO_STATUS_BLOCK iosb{};
  FILE_STANDARD_INFORMATION standard{};
  NTSTATUS status = ZwQueryInformationFile(open->handle, &iosb, &standard, sizeof standard, FileStandardInformation);
  if (!NT_SUCCESS(status)) return (void)fuse_reply_err(req, ErrnoOf(status));
  const LONGLONG old_end = standard.EndOfFile.QuadPart;
  // The volume counts a file's allocation by its size, so space held past
  // the end would be charged to nobody: it is only had with the size. Inside
  // the end the space is the file's and charged already; nothing is set
  // there, as the kernel does not hold the file against other writers for
  // this mode and an allocation below a size one of them reached would cut
  // the file.
  if (mode & FALLOC_FL_KEEP_SIZE) return (void)fuse_reply_err(req, end > old_end ? EOPNOTSUPP : 0);
  // The kernel holds the file against writes and truncates for the rest:
  // the new end first (checked and charged as the growth it is), then the
  // host's blocks up to it; a refusal of those leaves the size as it was.
  if (end > old_end) {
    FILE_END_OF_FILE_INFORMATION info{};
    info.EndOfFile.QuadPart = end;
    if (int e = SetInfo(open->handle, &info, sizeof info, FileEndOfFileInformation))
      return (void)fuse_reply_err(req, e);
  }
  FILE_ALLOCATION_INFORMATION info{};
  info.AllocationSize.QuadPart = end > old_end ? end : old_end;
  if (int e = SetInfo(open->handle, &info, sizeof info, FileAllocationInformation)) {
    if (end > old_end) {
      FILE_END_OF_FILE_INFORMATION back{};
      back.EndOfFile.QuadPart = old_end;
      SetInfo(open->handle, &back, sizeof back, FileEndOfFileInformation);
    }
    return (void)fuse_reply_err(req, e);
  }
  fuse_reply_err(req, 0);
}

// ---- Folders -----------------------------------------------------------------------

namespace {
struct DirHandle {
  DIR* dir = nullptr;
  off_t offset = 0;
  dirent* entry = nullptr;
};
}  // namespace

void GvFuseVolume::Opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Node* node = NodeOf(ino);
  if (!node) return (void)fuse_reply_err(req, ESTALE);
  int fd = OpenNode(node, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return (void)fuse_reply_err(req, errno);
  auto* d = new DirHandle;
  d->dir = fdopendir(fd);
  if (!d->dir) {
    int error = errno;
    close(fd);
    delete d;
    return (void)fuse_reply_err(req, error);
  }
  fi->fh = reinterpret_cast<uint64_t>(d);
  if (fuse_reply_open(req, fi) == -ENOENT) {
    closedir(d->dir);
    delete d;
  }
}

void GvFuseVolume::Readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  auto* d = reinterpret_cast<DirHandle*>(fi->fh);
  std::vector<char> buffer(size);
  size_t used = 0;
  if (off != d->offset) {
    seekdir(d->dir, off);
    d->entry = nullptr;
    d->offset = off;
  }
  for (;;) {
    if (!d->entry) {
      errno = 0;
      d->entry = readdir(d->dir);
      if (!d->entry) {
        if (errno && used == 0) return (void)fuse_reply_err(req, errno);
        break;
      }
    }
    struct stat st{};
    st.st_ino = d->entry->d_ino;
    st.st_mode = static_cast<mode_t>(d->entry->d_type) << 12;
    off_t next = telldir(d->dir);
    size_t entsize = fuse_add_direntry(req, buffer.data() + used, size - used, d->entry->d_name, &st, next);
    if (entsize > size - used) break;
    used += entsize;
    d->entry = nullptr;
    d->offset = next;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void GvFuseVolume::Releasedir(fuse_req_t req, fuse_file_info* fi) {
  auto* d = reinterpret_cast<DirHandle*>(fi->fh);
  closedir(d->dir);
  delete d;
  fuse_reply_err(req, 0);
}

void GvFuseVolume::Statfs(fuse_req_t req) {
  struct statvfs s;
  if (fstatvfs(root_fd_, &s) != 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_statfs(req, &s);
}

void GvFuseVolume::Ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, size_t out_size) {
  if (cmd != static_cast<unsigned int>(kGvIoctlFolderIdentity) || out_size < sizeof(GvFolderIdentity))
    return (void)fuse_reply_err(req, ENOTTY);
  Node* node = NodeOf(ino);
  if (!node) return (void)fuse_reply_err(req, ESTALE);
  Fd dir(OpenNode(node, O_RDONLY | O_DIRECTORY));
  if (!dir) return (void)fuse_reply_err(req, errno == ENOTDIR ? ENOTTY : errno);
  GvFolderIdentity identity;
  if (!GvReadHostIdentity(dir.get(), &identity)) return (void)fuse_reply_err(req, errno);
  fuse_reply_ioctl(req, 0, &identity, sizeof identity);
}

// ---- Session ---------------------------------------------------------------------

namespace {

void OpInit(void*, fuse_conn_info* conn) {
  conn->max_write = kMaxWrite;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  conn->want &= ~FUSE_CAP_POSIX_ACL;
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // A folder's identity is asked on the folder itself.
  if (conn->capable & FUSE_CAP_IOCTL_DIR) conn->want |= FUSE_CAP_IOCTL_DIR;
}

// A write's data as the request holds it.
struct Data {
  const char* bytes;
  size_t size;
};

// An argument of a request kept for a request that runs later (parked, see
// FairGate.h): what the request's buffer holds is copied, as the buffer is
// the reading thread's and is read into again.
template <typename T>
struct Kept {
  explicit Kept(T v) : value(v) {}
  T Get() { return value; }
  static size_t Bytes(T) { return 0; }
  T value;
};
template <>
struct Kept<const char*> {
  explicit Kept(const char* v) : null(!v), text(v ? v : "") {}
  const char* Get() { return null ? nullptr : text.c_str(); }
  static size_t Bytes(const char* v) { return v ? std::strlen(v) : 0; }
  bool null;
  std::string text;
};
template <>
struct Kept<fuse_file_info*> {
  explicit Kept(fuse_file_info* v) : null(!v) {
    if (v) info = *v;
  }
  fuse_file_info* Get() { return null ? nullptr : &info; }
  static size_t Bytes(fuse_file_info*) { return 0; }
  bool null;
  fuse_file_info info{};
};
template <>
struct Kept<struct stat*> {
  explicit Kept(struct stat* v) : null(!v) {
    if (v) st = *v;
  }
  struct stat* Get() { return null ? nullptr : &st; }
  static size_t Bytes(struct stat*) { return 0; }
  bool null;
  struct stat st{};
};
template <>
struct Kept<Data> {
  explicit Kept(Data v) : bytes(v.bytes, v.size) {}
  Data Get() { return Data{bytes.data(), bytes.size()}; }
  static size_t Bytes(Data v) { return v.size; }
  std::string bytes;
};

// Runs a request's handler, handler(r, args...), in one of the volume's
// slots, taken for the account that made it (FairGate.h): on this thread
// when the account may have a slot now, else parked with copies of its
// arguments, and this thread goes back to reading requests; past the
// account's most of parked memory, on this thread at once, outside the
// slots. The account is read before the handler, whose reply frees the
// request.
template <typename Handler, typename... Args>
void InSlot(fuse_req_t r, Handler handler, Args... args) {
  GvFairGate& gate = VolumeOf(r)->Gate();
  const uid_t account = fuse_req_ctx(r)->uid;
  if (gate.TryEnter(account)) {
    handler(r, args...);
    gate.Leave(account);
    return;
  }
  const size_t bytes = (size_t{0} + ... + Kept<Args>::Bytes(args));
  const bool parked = gate.ParkMade(account, bytes, [&]() -> GvFairGate::Task {
    auto kept = std::make_shared<std::tuple<Kept<Args>...>>(Kept<Args>(args)...);
    return [r, handler, kept] { std::apply([&](auto&... k) { handler(r, k.Get()...); }, *kept); };
  });
  if (!parked) handler(r, args...);
}

const fuse_lowlevel_ops kOps = [] {
  fuse_lowlevel_ops ops{};
  ops.init = OpInit;
  // Look-ups and attribute reads run without a slot: they read the host
  // alone (no request through the volume), and the kernel asks for them
  // while it holds folder locks, a rename's among them: a wait for a slot
  // behind the asking account's own slow requests would hold those locks
  // for every account.
  ops.lookup = [](fuse_req_t r, fuse_ino_t p, const char* n) { VolumeOf(r)->Lookup(r, p, n); };
  ops.forget = [](fuse_req_t r, fuse_ino_t i, uint64_t n) {
    VolumeOf(r)->Forget(i, n);
    fuse_reply_none(r);
  };
  ops.forget_multi = [](fuse_req_t r, size_t count, fuse_forget_data* f) {
    for (size_t k = 0; k < count; ++k) VolumeOf(r)->Forget(f[k].ino, f[k].nlookup);
    fuse_reply_none(r);
  };
  ops.getattr = [](fuse_req_t r, fuse_ino_t i, fuse_file_info*) { VolumeOf(r)->Getattr(r, i); };
  ops.setattr = [](fuse_req_t r, fuse_ino_t i, struct stat* a, int s, fuse_file_info* fi) {
    InSlot(r, [](fuse_req_t q, fuse_ino_t i, struct stat* a, int s, fuse_file_info* fi) {
      VolumeOf(q)->Setattr(q, i, a, s, fi);
    }, i, a, s, fi);
  };
  ops.readlink = [](fuse_req_t r, fuse_ino_t i) {
    InSlot(r, [](fuse_req_t q, fuse_ino_t i) { VolumeOf(q)->Readlink(q, i); }, i);
  };
  ops.mknod = [](fuse_req_t r, fuse_ino_t p, const char* n, mode_t m, dev_t) {
    InSlot(r, [](fuse_req_t q, fuse_ino_t p, const char* n, mode_t m) { VolumeOf(q)->Mknod(q, p, n, m); }, p, n, m);
  };
  ops.mkdir = [](fuse_req_t r, fuse_ino_t p, const char* n, mode_t m) {
    InSlot(r, [](fuse_req_t q, fuse_ino_t p, const char* n, mode_t m) { VolumeOf(q)->Mkdir(q, p, n, m); }, p, n, m);
  };
  ops.unlink = [](fuse_req_t r, fuse_ino_t p, const char* n) {
    InSlot(r, [](fuse_req_t q, fuse_ino_t p, const char* n) { VolumeOf(q)->Remove(q, p, n, false); }, p, n);
  };
  ops.rmdir = [](fuse_req_t r, fuse_ino_t p, const char* n) {
    InSlot(r, [](fuse_req_t q, fuse_ino_t p, const char* n) { VolumeOf(q)->Remove(q, p, n, true); }, p, n);
  };
  ops.symlink = [](fuse_req_t r, const char* t, fuse_ino_t p, const char* n) {
    InSlot(r, [](fuse_req_t q, const char* t, fuse_ino_t p, const char* n) { VolumeOf(q)->Symlink(q, t, p, n); },
           t, p, n);
  };
  // A rename runs without a slot: the kernel holds the volume's rename lock
  // while it asks for a move between folders, so a wait for a slot (behind
  // the mover's own account at its most) would hold every other account's
  // moves between folders; and the kernel lets one such move through at a
  // time, so renames cannot crowd the slots out.
  ops.rename = [](fuse_req_t r, fuse_ino_t p, const char* n, fuse_ino_t np, const char* nn, unsigned f) {
    VolumeOf(r)->Rename(r, p, n, np, nn, f);
  };
  ops.link = [](fuse_req_t r, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(r, EPERM); };
  ops.open = [](fuse_req_t r, fuse_ino_t i, fuse_file_info* fi) {
    InSlot(r, [](fuse_req_t q, fuse_ino_t i, fuse_file_info* fi) { VolumeOf(q)->OpenFile(q, i, fi); }, i, fi);
  };
  ops.create = [](fuse_req_t r, fuse_ino_t p, const char* n, mode_t m, fuse_file_info* fi) {
    InSlot(r, [](fuse_req_t q, fuse_ino_t p, const char* n, mode_t m, fuse_file_info* fi) {
      VolumeOf(q)->Create(q, p, n, m, fi);
    }, p, n, m, fi);
  };
  ops.read = [](fuse_req_t r, fuse_ino_t, size_t s, off_t o, fuse_file_info* fi) {
    InSlot(r, [](fuse_req_t q, size_t s, off_t o, fuse_file_info* fi) { VolumeOf(q)->Read(q, s, o, fi); }, s, o, fi);
  };
  ops.write = [](fuse_req_t r, fuse_ino_t, const char* b, size_t s, off_t o, fuse_file_info* fi) {
    InSlot(r, [](fuse_req_t q, Data d, off_t o, fuse_file_info* fi) { VolumeOf(q)->Write(q, d.bytes, d.size, o, fi); },
           Data{b, s}, o, fi);
  };
  ops.flush = [](fuse_req_t r, fuse_ino_t, fuse_file_info* fi) { VolumeOf(r)->Flush(r, fi); };
  ops.release = [](fuse_req_t r, fuse_ino_t, fuse_file_info* fi) { VolumeOf(r)->Release(r, fi); };
  ops.fsync = [](fuse_req_t r, fuse_ino_t, int, fuse_file_info* fi) {
    InSlot(r, [](fuse_req_t q, fuse_file_info* fi) { VolumeOf(q)->Fsync(q, fi); }, fi);
  };
  ops.opendir = [](fuse_req_t r, fuse_ino_t i, fuse_file_info* fi) {
    InSlot(r, [](fuse_req_t q, fuse_ino_t i, fuse_file_info* fi) { VolumeOf(q)->Opendir(q, i, fi); }, i, fi);
  };
  ops.readdir = [](fuse_req_t r, fuse_ino_t i, size_t s, off_t o, fuse_file_info* fi) {
    InSlot(r, [](fuse_req_t q, fuse_ino_t i, size_t s, off_t o, fuse_file_info* fi) {
      VolumeOf(q)->Readdir(q, i, s, o, fi);
    }, i, s, o, fi);
  };
  ops.releasedir = [](fuse_req_t r, fuse_ino_t, fuse_file_info* fi) { VolumeOf(r)->Releasedir(r, fi); };
  ops.fsyncdir = [](fuse_req_t r, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(r, 0); };
  // A read of the backing folder alone, as a look-up is: no slot.
  ops.ioctl = [](fuse_req_t r, fuse_ino_t i, unsigned int cmd, void*, fuse_file_info*, unsigned, const void*, size_t,
                 size_t out_size) { VolumeOf(r)->Ioctl(r, i, cmd, out_size); };
  ops.statfs = [](fuse_req_t r, fuse_ino_t) {
    InSlot(r, [](fuse_req_t q) { VolumeOf(q)->Statfs(q); });
  };
  ops.fallocate = [](fuse_req_t r, fuse_ino_t, int m, off_t o, off_t l, fuse_file_info* fi) {
    InSlot(r, [](fuse_req_t q, int m, off_t o, off_t l, fuse_file_info* fi) {
      VolumeOf(q)->Fallocate(q, o, l, m, fi);
    }, m, o, l, fi);
  };
  // No extended attributes are served: "trusted.gravonel.owner" stays the
  // kernel's, and every other name is refused alike. ENOSYS tells the kernel
  // once for the mount: it then refuses them itself with EOPNOTSUPP (the
  // same errno as ENOTSUP) and stops asking for "security.capability"
  // before every write, which otherwise cost a second round trip per write.
  ops.getxattr = [](fuse_req_t r, fuse_ino_t, const char*, size_t) { fuse_reply_err(r, ENOSYS); };
  ops.setxattr = [](fuse_req_t r, fuse_ino_t, const char*, const char*, size_t, int) { fuse_reply_err(r, ENOSYS); };
  ops.listxattr = [](fuse_req_t r, fuse_ino_t, size_t size) {
    if (size == 0) fuse_reply_xattr(r, 0);
    else fuse_reply_buf(r, nullptr, 0);
  };
  ops.removexattr = [](fuse_req_t r, fuse_ino_t, const char*) { fuse_reply_err(r, ENOSYS); };
  return ops;
}();

}  // namespace

bool GvFuseVolume::Start(std::string* error) {
  root_fd_ = open(volume_.backing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0) {
    *error = "cannot open the backing folder " + volume_.backing + ": " + strerror(errno);
    return false;
  }
  struct stat root_st;
  if (fstat(root_fd_, &root_st) != 0) {
    *error = "cannot read the backing folder " + volume_.backing + ": " + strerror(errno);
    return false;
  }
  root_.dev = root_st.st_dev;
  root_.ino = root_st.st_ino;
  root_.path = "";
  mkdir(volume_.mount_point.c_str(), 0755);
  std::string fsname = "fsname=gravonel-" + std::string(1, volume_.letter);
  std::string options = "allow_other,default_permissions,subtype=gravonel," + fsname;
  const char* argv[] = {"gvmachine", "-o", options.c_str(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  session_ = fuse_session_new(&args, &kOps, sizeof kOps, this);
  fuse_opt_free_args(&args);
  if (!session_) {
    *error = "cannot make a FUSE session for volume " + std::string(1, volume_.letter) + ":";
    return false;
  }
  if (fuse_session_mount(session_, volume_.mount_point.c_str()) != 0) {
    fuse_session_destroy(session_);
    session_ = nullptr;
    *error = "cannot mount volume " + std::string(1, volume_.letter) + ": on " + volume_.mount_point;
    return false;
  }
  loop_ = std::thread([this] {
    // At most kWorkerThreads workers, and an idle worker stays: with a cap
    // on idle workers libfuse ends a worker whenever more than that many
    // are idle and starts one whenever all are busy, so a load that swings
    // around the cap (a few writers at once) pays a thread's creation and
    // exit again and again. Only so many requests run at once (gate_); a request
    // whose account may not have a slot now is parked and the worker goes
    // back to reading, so the request of an account with few under way is
    // read and run next, not left in the kernel's queue behind a busy
    // account's many. An idle worker costs its stack and its receive buffer
    // (1 MiB, touched only by large writes).
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, kWorkerThreads);
    fuse_session_loop_mt(session_, config);
    fuse_loop_cfg_destroy(config);
  });
  // Only now: the mount answers once its workers run.
  struct stat mounted;
  if (stat(volume_.mount_point.c_str(), &mounted) == 0) connection_ = mounted.st_dev;
  return true;
}

void GvFuseVolume::CloseAllOpens() {
  std::unordered_map<Open*, std::unique_ptr<Open>> opens;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    opens.swap(opens_);
    open_entries_.clear();
    flushed_entries_.clear();
    deleted_open_.clear();
  }
  for (auto& [key, open] : opens) ZwClose(open->handle);
  released_.notify_all();
}

void GvFuseVolume::AddOpen(std::unique_ptr<Open> open) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++open_entries_[open->entry];
  opens_[open.get()] = std::move(open);
}

bool GvFuseVolume::OthersInFlight() const {
  // The file is read whole by one read of a fresh open (it cannot seek).
  int fd = OpenConnectionFile(connection_, "waiting", O_RDONLY);
  if (fd < 0) return true;
  char text[32];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return true;
  text[n] = '\0';
  return std::strtol(text, nullptr, 10) > 1;
}

bool GvFuseVolume::AwaitWhile(uid_t account, std::unique_lock<std::mutex>& lock, const std::function<bool()>& open,
                              const std::function<bool()>& closed) {
  const auto began = std::chrono::steady_clock::now();
  auto deadline = began;
  bool allowed = false;  // the account's allowance read
  // What the wait took, spent from the account's allowance once it ends.
  struct Spent {
    GvFuseVolume* volume;
    uid_t account;
    const std::chrono::steady_clock::time_point& began;
    const bool& allowed;
    ~Spent() {
      if (allowed) volume->wait_share_.Spend(account, std::chrono::steady_clock::now() - began, WaitClockNow());
    }
  } spent{this, account, began, allowed};
  for (;;) {
    // Not held (or no longer: a release may have landed since the volume
    // refused): the volume is asked again, once more.
    if (!open()) return true;
    // Held by programs that closed no descriptor of it: no release comes.
    if (!closed()) return false;
    // The count first, then the opens: a release in flight when the caller
    // came lands in open_entries_ before the kernel stops counting it, so
    // opens still held with nothing else in flight are held by programs.
    lock.unlock();
    bool others = OthersInFlight();
    lock.lock();
    if (!open()) return true;
    if (!others) return false;
    auto now = std::chrono::steady_clock::now();
    if (!allowed) {
      // The first wait: as long as the account's allowance lets it.
      std::chrono::nanoseconds left = wait_share_.Allowance(account, WaitClockNow());
      if (left <= std::chrono::nanoseconds::zero()) return false;
      allowed = true;
      deadline = now + std::min<std::chrono::nanoseconds>(kReleaseGrace, left);
    }
    if (now >= deadline) return true;
    if (auto hook = release_wait_hook.load(std::memory_order_acquire)) {
      // Called without the lock, so a test's hook may let a release land.
      lock.unlock();
      hook();
      lock.lock();
      if (!open()) return true;
    }
    // The kernel's count is not awaitable: looked at again soon.
    released_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(2)));
  }
}

bool GvFuseVolume::AwaitReleases(uid_t account, int dir, const char* name) {
  struct stat st;
  // Gone since the volume refused: its last release has just landed.
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) return false;
  EntryId entry{st.st_dev, st.st_ino};
  std::unique_lock<std::mutex> lock(mutex_);
  return AwaitWhile(
      account, lock, [&] { return open_entries_.count(entry) > 0; },
      [&] { return flushed_entries_.count(entry) > 0; });
}

bool GvFuseVolume::DeletedOpen(int dir, const char* name) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return deleted_open_.count({st.st_dev, st.st_ino}) > 0;
}

bool GvFuseVolume::AnyBelow(const std::map<EntryId, int>& entries, const std::string& path) const {
  for (const auto& [entry, count] : entries) {
    auto found = by_inode_.find(entry);
    if (found == by_inode_.end()) continue;
    auto node = nodes_.find(found->second);
    if (node == nodes_.end()) continue;
    const std::string& below = node->second->path;
    if (below.size() > path.size() && below[path.size()] == '/' && below.compare(0, path.size(), path) == 0)
      return true;
  }
  return false;
}

bool GvFuseVolume::AwaitReleasesBelow(uid_t account, const std::string& path) {
  std::unique_lock<std::mutex> lock(mutex_);
  return AwaitWhile(
      account, lock, [&] { return AnyBelow(open_entries_, path); }, [&] { return AnyBelow(flushed_entries_, path); });
}

void GvFuseVolume::Stop() {
  if (!session_) return;
  fuse_session_exit(session_);
  // The lazy unmount detaches the mount; aborting the connection then fails
  // what callers still wait for and wakes the workers blocked on the device,
  // even while files stay open below the detached mount. (In the other
  // order libfuse takes the aborted mount for unmounted already.) The
  // switch is taken up while the mount still holds its device number: the
  // unmount frees the number for the next mount on the host.
  GvFuseAbortSwitch abort(connection_);
  fuse_session_unmount(session_);
  abort.Throw();
  if (loop_.joinable()) loop_.join();
  // Parked requests run (their replies find the connection gone) before
  // the session they belong to is freed.
  gate_.Drain();
  fuse_session_destroy(session_);
  session_ = nullptr;
  CloseAllOpens();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, node] : nodes_) delete node;
  nodes_.clear();
  by_inode_.clear();
  by_path_.clear();
  folders_.Clear();
  if (root_fd_ >= 0) close(root_fd_);
  root_fd_ = -1;
}

GvFuseAbortSwitch::GvFuseAbortSwitch(dev_t connection) { fd_ = OpenConnectionFile(connection, "abort", O_WRONLY); }

GvFuseAbortSwitch::~GvFuseAbortSwitch() {
  if (fd_ >= 0) close(fd_);
}

void GvFuseAbortSwitch::Throw() {
  // Once its connection ended the file is cut loose from it, and the write
  // fails without touching any other connection.
  if (fd_ >= 0) (void)!write(fd_, "1", 1);
}

GvFuseFront::GvFuseFront() = default;
GvFuseFront::~GvFuseFront() { Unmount(); }

bool GvFuseFront::Mount(const GvMachineVolume& volume, std::string* error) {
  auto v = std::make_unique<GvFuseVolume>(volume);
  if (!v->Start(error)) return false;
  volumes_.push_back(std::move(v));
  return true;
}

GvFuseFront::Counts GvFuseFront::TableCounts() const {
  Counts counts;
  for (const auto& v : volumes_) v->AddCounts(&counts);
  return counts;
}

void GvFuseVolume::AddCounts(GvFuseFront::Counts* counts) {
  std::lock_guard<std::mutex> lock(mutex_);
  counts->nodes += nodes_.size();
  counts->by_path += by_path_.size();
  counts->by_inode += by_inode_.size();
  counts->opens += opens_.size();
  counts->open_entries += open_entries_.size();
  counts->flushed_entries += flushed_entries_.size();
  counts->deleted_open += deleted_open_.size();
}

void GvFuseFront::Unmount() {
  for (auto& v : volumes_) v->Stop();
  volumes_.clear();
}

void GvFuseSetLoanHook(void (*hook)(const char* name)) { loan_hook.store(hook, std::memory_order_release); }
void GvFuseSetReleaseWaitHook(void (*hook)()) { release_wait_hook.store(hook, std::memory_order_release); }
void GvFuseSetReleaseHook(void (*hook)()) { release_hook.store(hook, std::memory_order_release); }
void GvFuseSetLookupHook(void (*hook)(const char* name)) { lookup_hook.store(hook, std::memory_order_release); }
void GvFuseSetRenamedHook(void (*hook)(const char* name)) { renamed_hook.store(hook, std::memory_order_release); }
void GvFuseSetSetattrHook(void (*hook)(const char* path)) { setattr_hook.store(hook, std::memory_order_release); }
void GvFuseSetWaitClock(GvFuseClock clock) { wait_clock.store(clock, std::memory_order_release); }
