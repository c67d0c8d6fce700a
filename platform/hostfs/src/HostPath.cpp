#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "HostVolume.h"

namespace hostfs {

thread_local int t_resolving_locked = 0;
std::atomic<long> listings_under_volume_mutex{0};

std::string ListForEntry(int dir, const std::u16string& key) {
  if (t_resolving_locked > 0) listings_under_volume_mutex.fetch_add(1);
  int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  DIR* listing = fdopendir(fd);
  if (!listing) {
    close(fd);
    return {};
  }
  std::string found;
  while (struct dirent* entry = readdir(listing)) {
    std::u16string wide = GvUtf8ToUtf16(entry->d_name);
    if (Upcase(wide) == key && GvUtf16ToUtf8(wide) == entry->d_name) {
      found = entry->d_name;
      break;
    }
  }
  closedir(listing);
  return found;
}

namespace {

bool ValidNameChar(char16_t c) {
  if (c < 0x20) return false;
  switch (c) {
    case u'/': case u'\\': case u':': case u'*': case u'?': case u'"': case u'<': case u'>': case u'|':
      return false;
    default:
      return true;
  }
}

// The stored name in `dir` equal to `name` without regard to case (the exact
// spelling first), with its host attributes (not followed) in *st, and the
// folder's own in *keep_folder when they were asked of the host. Empty
// when none; names that are not valid UTF-8 never match. `dir_id` is the
// folder's device and inode when the caller knows them. A name absent under
// its exact spelling is looked up in the folder's case-folded index; only
// when two or more names of the folder differ from it in case alone is the
// folder listed, so the first of them in the listing is the one found, as
// it always was. A name `likely_absent` is looked up in the index first:
// when the index has no spelling of it, it is absent without asking the
// host under its exact spelling. Under a volume's mutex nothing is listed:
// a resolution made with deferrals on (ResolveIndexed) stops and is made
// again; any other (a removal's, of a name it stored) takes the index as it
// is, or finds nothing in a folder not indexed.
std::string FindEntry(int dir, const std::pair<dev_t, ino_t>* dir_id, const std::u16string& name, struct stat* st,
                      Resolved* keep_folder = nullptr, bool likely_absent = false) {
  std::string exact = GvUtf16ToUtf8(name);
  if (!likely_absent && fstatat(dir, exact.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) return exact;
  std::pair<dev_t, ino_t> id;
  if (dir_id) {
    id = *dir_id;
  } else {
    struct stat folder;
    if (fstat(dir, &folder) != 0) return {};
    id = {folder.st_dev, folder.st_ino};
    if (keep_folder) {  // the create that follows a miss asks for them
      keep_folder->parent_st = folder;
      keep_folder->parent_known = true;
    }
  }
  std::u16string key = Upcase(name);
  IndexDeferral& deferral = t_index_deferral;
  if (deferral.on && deferral.fd >= 0) return {};  // the resolution is made again anyway
  auto exact_there = [&] { return fstatat(dir, exact.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0; };
  std::vector<std::string> spellings;
  std::string found;
  if (const std::string* listed = deferral.on ? deferral.Find(id, key) : nullptr) {
    // Listed for this name without the volume's mutex in an earlier round.
    if (likely_absent && exact_there()) return exact;
    found = *listed;
  } else {
    // Under the volume's mutex no folder is listed: a folder without its
    // index is not indexed here.
    const bool locked = t_resolving_locked > 0;
    bool not_built = false;
    bool indexed = FindFolded(dir, id, key, &spellings, deferral.on || locked ? &not_built : nullptr);
    // The index cannot answer (none to be had, or names that differ in
    // case alone, of which the first in the listing is the one found).
    const bool list = !not_built && (!indexed || spellings.size() > 1);
    if (likely_absent && list && exact_there()) return exact;  // the exact spelling comes first
    if (deferral.on && (not_built || list)) {
      int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) {
        deferral.fd = copy;
        deferral.id = id;
        deferral.key = key;
        deferral.wants_listing = list;
        return {};
      }
    }
    if (list && !locked) found = ListForEntry(dir, key);
    else if (!spellings.empty()) found = spellings[0];
  }
  if (!found.empty() && fstatat(dir, found.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) found.clear();
  return found;
}

NTSTATUS ResolveWalk(int start, const std::pair<dev_t, ino_t>* start_id, const std::u16string& start_path,
                     const std::vector<std::u16string>& parts, size_t first, Resolved* out);

// The innermost folder lent to this thread's requests, if any.
thread_local GvHostFsFolderLoan* t_loan = nullptr;

// The request scope of this thread's requests (0: none); every scope gets a
// number of its own.
thread_local uint64_t t_scope = 0;
std::atomic<uint64_t> last_scope{0};

}  // namespace

}  // namespace hostfs

GvHostFsFolderLoan::GvHostFsFolderLoan(std::pair<dev_t, ino_t> backing_id, std::string_view path, int folder,
                                       const struct stat& folder_st, unsigned long long folder_changes)
    : backing(backing_id), fd(folder), st(folder_st), changes(folder_changes), outer(hostfs::t_loan) {
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(GvUtf8ToUtf16(path.substr(start, slash - start)));
    nt_path += u'\\';
    nt_path += parts.back();
    start = slash + 1;
  }
  if (nt_path.empty()) nt_path.push_back(u'\\');
  hostfs::t_loan = this;
}

GvHostFsFolderLoan::~GvHostFsFolderLoan() { hostfs::t_loan = outer; }

long GvHostFsListingsUnderVolumeMutex() { return hostfs::listings_under_volume_mutex.load(); }

std::string GvHostFsStoredName(int fd, std::string_view name) {
  std::u16string wide = GvUtf8ToUtf16(name);
  if (GvUtf16ToUtf8(wide) != name) return {};
  struct stat st;
  return hostfs::FindEntry(fd, nullptr, wide, &st);
}

GvHostFsRequestScope::GvHostFsRequestScope() : outer_(hostfs::t_scope) {
  hostfs::t_scope = hostfs::last_scope.fetch_add(1, std::memory_order_relaxed) + 1;
}

GvHostFsRequestScope::~GvHostFsRequestScope() { hostfs::t_scope = outer_; }

bool GvHostFsFolderLoan::Opened(std::string* name, struct stat* st) const {
  if (!opened_known) return false;
  *name = opened_name;
  *st = opened;
  return true;
}

namespace hostfs {

void NoteOpened(const Resolved& resolved, const struct stat& st) {
  if (!resolved.loan) return;
  resolved.loan->opened_name = resolved.host;
  resolved.loan->opened = st;
  resolved.loan->opened_known = true;
}

int StatOpen(HostFcb* fcb, HostCcb* ccb, struct stat* st) {
  uint64_t changes = fcb->changes.load(std::memory_order_acquire);
  // Folders change with their entries, which count no change of theirs:
  // always asked.
  bool keep = t_scope != 0 && !fcb->directory;
  if (keep && ccb->snapshot_scope == t_scope && ccb->snapshot_changes == changes) {
    *st = ccb->snapshot;
    return 0;
  }
  if (fstat(ccb->fd, st) != 0) return errno;
  if (keep) {
    ccb->snapshot = *st;
    ccb->snapshot_changes = changes;
    ccb->snapshot_scope = t_scope;
  }
  return 0;
}

void KeepSnapshot(HostFcb* fcb, HostCcb* ccb, const struct stat& st) {
  if (t_scope == 0 || fcb->directory) return;
  ccb->snapshot = st;
  ccb->snapshot_changes = fcb->changes.load(std::memory_order_acquire);
  ccb->snapshot_scope = t_scope;
}

bool SeenInThisScope(const HostFcb* fcb, const HostCcb* ccb) {
  return t_scope != 0 && !fcb->directory && ccb->snapshot_scope == t_scope &&
         ccb->snapshot_changes == fcb->changes.load(std::memory_order_acquire);
}

const struct stat* Resolved::ParentStat() {
  if (!parent_known) parent_known = fstat(parent, &parent_st) == 0;
  return parent_known ? &parent_st : nullptr;
}

Resolved::~Resolved() {
  if (parent >= 0 && owns_parent) close(parent);
}

std::u16string Upcase(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (c < 0x80)
      c = c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;  // most names: no table look-up
    else
      c = RtlUpcaseUnicodeChar(c);
  }
  return out;
}

NTSTATUS SplitPath(std::u16string_view path, std::vector<std::u16string>* parts) {
  parts->clear();
  if (path.empty() || path[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
  if (path == u"\\") return STATUS_SUCCESS;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string_view part = path.substr(start, end - start);
    if (part.empty() && end == path.size() && !parts->empty()) break;  // one trailing "\"
    if (part.empty() || part == u"." || part == u".." || part.size() > 255)
      return STATUS_OBJECT_NAME_INVALID;
    for (char16_t c : part)
      if (!ValidNameChar(c)) return STATUS_OBJECT_NAME_INVALID;
    parts->emplace_back(part);
    start = end + 1;
  }
  return STATUS_SUCCESS;
}

NTSTATUS Resolve(HostVolume* volume, const std::vector<std::u16string>& parts, Resolved* out) {
  // The loan that holds the folder of `parts` on this volume, if any: the
  // same backing folder, and the same components spelt exactly as stored.
  GvHostFsFolderLoan* loan = t_loan;
  if (loan && (loan->backing != volume->root_id || parts.size() != loan->parts.size() + 1)) loan = nullptr;
  for (size_t i = 0; loan && i < loan->parts.size(); ++i)
    if (parts[i] != loan->parts[i]) loan = nullptr;
  // The caller's check holds only while no folder was renamed or removed
  // through the volume since (the count is raised under the volume's lock,
  // which the caller of Resolve holds).
  if (loan && loan->changes != volume->folder_changes.load(std::memory_order_acquire)) {
    loan->refused = true;
    loan = nullptr;
  }
  if (loan) {
    out->loan = loan;
    std::pair<dev_t, ino_t> id{loan->st.st_dev, loan->st.st_ino};
    out->parent_st = loan->st;
    out->parent_known = true;
    return ResolveWalk(loan->fd, &id, loan->nt_path, parts, loan->parts.size(), out);
  }
  return ResolveWalk(volume->root_fd, &volume->root_id, u"\\", parts, 0, out);
}

NTSTATUS ResolveFrom(int start, const std::u16string& start_path, const std::vector<std::u16string>& parts,
                     Resolved* out) {
  return ResolveWalk(start, nullptr, start_path, parts, 0, out);
}

namespace {

// Resolve and ResolveFrom: `start_id` is the start folder's device and inode
// when known; `parts` before `first` are the start folder's own.
NTSTATUS ResolveWalk(int start, const std::pair<dev_t, ino_t>* start_id, const std::u16string& start_path,
                     const std::vector<std::u16string>& parts, size_t first, Resolved* out) {
  // The start folder is used as it is while no folder on the way was
  // opened; every folder opened on the way is this resolution's own.
  int dir = start;
  bool own = false;
  std::pair<dev_t, ino_t> dir_id;
  const std::pair<dev_t, ino_t>* known_id = start_id;
  std::u16string& dir_path = out->parent_path;
  dir_path = start_path;
  for (size_t i = first; i + 1 < parts.size(); ++i) {
    // Most folders are asked for by their stored name: opened at once (a
    // link or anything but a folder fails here and is told apart below).
    std::string exact = GvUtf16ToUtf8(parts[i]);
    int direct = openat(dir, exact.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (direct >= 0) {
      if (own) close(dir);
      dir = direct;
      own = true;
      known_id = nullptr;  // asked of the folder only when a name is missing from it
      dir_path = JoinPath(dir_path, parts[i]);
      continue;
    }
    struct stat st;
    std::string host = FindEntry(dir, known_id, parts[i], &st);
    NTSTATUS refused = STATUS_SUCCESS;
    if (host.empty()) refused = STATUS_OBJECT_PATH_NOT_FOUND;
    else if (S_ISLNK(st.st_mode)) refused = STATUS_ACCESS_DENIED;
    else if (!S_ISDIR(st.st_mode)) refused = STATUS_OBJECT_PATH_NOT_FOUND;
    int next = -1, error = 0;
    if (refused == STATUS_SUCCESS) {
      next = openat(dir, host.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      error = errno;
    }
    if (own) close(dir);
    if (refused != STATUS_SUCCESS) return refused;
    if (next < 0) return error == ENOTDIR || error == ELOOP ? STATUS_ACCESS_DENIED : GvNtStatusFromErrno(error);
    dir = next;
    own = true;
    dir_id = {st.st_dev, st.st_ino};
    known_id = &dir_id;
    dir_path = JoinPath(dir_path, GvUtf8ToUtf16(host));
  }
  out->parent = dir;
  out->owns_parent = own;
  out->wanted = parts.back();
  if (out->leaf_known) {
    out->host = GvUtf16ToUtf8(parts.back());
    return STATUS_SUCCESS;
  }
  out->host = FindEntry(dir, known_id, parts.back(), &out->st, out, out->likely_absent);
  if (out->host.empty()) return STATUS_SUCCESS;
  if (!S_ISREG(out->st.st_mode) && !S_ISDIR(out->st.st_mode)) return STATUS_ACCESS_DENIED;
  return STATUS_SUCCESS;
}

}  // namespace

std::u16string JoinPath(const std::u16string& folder, const std::u16string& name) {
  bool separator = folder.empty() || folder.back() != u'\\';
  std::u16string joined;
  joined.reserve(folder.size() + separator + name.size());  // one copy of a long folder path
  joined += folder;
  if (separator) joined += u'\\';
  joined += name;
  return joined;
}

LONGLONG RoundToCluster(LONGLONG size, ULONG cluster) {
  if (size <= 0) return 0;
  return (size + cluster - 1) / cluster * cluster;
}

void RefreshHeader(HostFcb* fcb, const struct stat& st) {
  StoreSizes(fcb, S_ISDIR(st.st_mode) ? 0 : static_cast<LONGLONG>(st.st_size));
}

void StoreSizes(HostFcb* fcb, LONGLONG size) {
  FSRTL_COMMON_FCB_HEADER& header = fcb->header;
  __atomic_store_n(&header.FileSize.QuadPart, size, __ATOMIC_RELEASE);
  __atomic_store_n(&header.ValidDataLength.QuadPart, size, __ATOMIC_RELEASE);
  __atomic_store_n(&header.AllocationSize.QuadPart, RoundToCluster(size, fcb->volume->cluster), __ATOMIC_RELEASE);
}

LONGLONG NtTime(const struct timespec& ts) {
  return kEpochDelta + static_cast<LONGLONG>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

struct timespec HostTime(LONGLONG nt) {
  LONGLONG units = nt - kEpochDelta;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(units / 10000000LL);
  ts.tv_nsec = static_cast<long>(units % 10000000LL) * 100;
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000L;
    ts.tv_sec -= 1;
  }
  return ts;
}

void* DataBuffer(IRP* irp) {
  return irp->AssociatedIrp.SystemBuffer ? irp->AssociatedIrp.SystemBuffer : irp->UserBuffer;
}

}  // namespace hostfs
