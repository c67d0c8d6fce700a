// Internal state of the host file system: volumes, open files (FCB, with the
// common header first) and opens (CCB), and the request handlers. Each
// volume's table and every FCB's counts are guarded by the volume's mutex.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hostfs/HostFs.h"
#include "nt/FsRegistration.h"
#include "nt/FsRtl.h"
#include "nt/Io.h"
#include "nt/Resource.h"
#include "nt/Security.h"
#include "nt/ZwFile.h"

namespace hostfs {

// Device extension tags: which kind of device a request reached.
enum class DeviceKind : ULONG { kControl = 0x43545246, kPartition = 0x50415254, kVolume = 0x564F4C55 };

struct HostFcb;

// Order of the open-file table: the keys' bytes as memcmp orders them, a
// lexicographic order (every path below a folder sorts right after it),
// compared at memcmp's speed, as keys of deep folders are long.
struct PathKeyLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const {
    int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()) * sizeof(char16_t));
    return c < 0 || (c == 0 && a.size() < b.size());
  }
};

// Open files and folders of a volume by upcased path.
using FcbTable = std::map<std::u16string, HostFcb*, PathKeyLess>;

// One mounted volume.
struct HostVolume {
  int root_fd = -1;  // the backing folder, O_PATH
  std::pair<dev_t, ino_t> root_id{};  // its device and inode
  bool fat = false;
  ULONG cluster = 4096;
  // The largest size a file of the volume may have: FAT keeps a file's size
  // in 32 bits; NTFS leaves it to the host.
  LONGLONG LargestFile() const { return fat ? 0xFFFFFFFFLL : std::numeric_limits<LONGLONG>::max(); }
  DEVICE_OBJECT* device = nullptr;  // the volume device
  std::mutex mutex;                 // guards `fcbs` and every FCB's counts and names
  FcbTable fcbs;                    // open files by upcased path
  // How many folders were renamed or removed through the volume: raised
  // under `mutex` once each change is made on the host (FolderChanged), so
  // a folder loan checked before the last raise is not used (Resolve).
  std::atomic<unsigned long long> folder_changes{0};
};

// Counts a folder renamed or removed on the host through `volume`; called
// with the volume's mutex held, after the change.
inline void FolderChanged(HostVolume* volume) { volume->folder_changes.fetch_add(1, std::memory_order_release); }

// One open file or directory; FILE_OBJECT::FsContext.
struct HostFcb {
  FSRTL_COMMON_FCB_HEADER header{};  // first: filters read it through FsContext; every field starts 0
  ERESOURCE resource;              // header.Resource: shared to read, exclusive to change
  HostVolume* volume = nullptr;
  std::u16string path;  // "\dir\name" as stored; "\" for the root; "" for the volume
  bool directory = false;
  bool in_table = false;
  FcbTable::iterator entry;  // its place in the volume's table while in_table
  bool delete_pending = false;
  ULONG handles = 0;     // opens not yet cleaned up
  ULONG references = 0;  // file objects not yet closed
  ULONG open_count = 0, readers = 0, writers = 0, deleters = 0;
  ULONG shared_read = 0, shared_write = 0, shared_delete = 0;
  // Counts the changes made to the file through this file system: an
  // attribute snapshot of an open (HostCcb) taken at another count is stale.
  std::atomic<uint64_t> changes{0};
};

// One directory entry of a listing snapshot.
struct DirEntry {
  std::u16string name;
  bool directory;
  LONGLONG size;
  struct timespec atime, mtime, ctime;
  // Filled only for a listing of owners (FileOwnerDirectoryInformation;
  // the held mark for FileHeldDirectoryInformation too).
  ULONG owner_flags = 0;  // OWNER_ENTRY_*
  SID owner{};
};

// One open; FILE_OBJECT::FsContext2.
struct HostCcb {
  int fd = -1;  // -1 for an open of the volume itself
  bool read = false, write = false, del = false;
  bool share_counted = false;
  ULONG share = 0;  // share modes of the open
  bool delete_on_close = false;
  bool listed = false;
  FILE_INFORMATION_CLASS listed_class = FileDirectoryInformation;
  std::u16string pattern;
  std::vector<DirEntry> listing;
  size_t next = 0;
  // A listing of owners or held marks reads the folder as it goes
  // (StreamEntries): the host folder's stream, how many entries it has
  // handed over, and the host name of the entry that did not fit the last
  // call (read again at the next).
  std::unique_ptr<DIR, int (*)(DIR*)> stream{nullptr, closedir};
  ULONG streamed = 0;
  std::string held_back;
  // The file's attributes as read in request scope `snapshot_scope` (0:
  // none) at the FCB's change count `snapshot_changes` (StatOpen).
  uint64_t snapshot_scope = 0;
  uint64_t snapshot_changes = 0;
  struct stat snapshot;
};

struct DeviceExtension {
  DeviceKind kind;
  bool fat;                      // control and partition devices
  HostVolume* volume;            // volume devices
  // Partitions.
  VPB vpb;
  std::string backing;
  ULONG cluster;
};

inline DeviceExtension* ExtensionOf(DEVICE_OBJECT* device) {
  return static_cast<DeviceExtension*>(device->DeviceExtension);
}

// ---- Paths (HostPath.cpp) ----------------------------------------------

std::u16string Upcase(std::u16string_view text);

// Splits "\a\b" into its components. STATUS_OBJECT_NAME_INVALID for empty,
// "." or ".." components, characters a name may not hold, or a component
// longer than 255 characters. "\" gives no components.
NTSTATUS SplitPath(std::u16string_view path, std::vector<std::u16string>* parts);

// Where a path's last component lives: its folder (a descriptor closed with
// the result when the resolution opened it), that folder's stored path, and the stored host name of the
// last component when an entry matches it without regard to case.
struct Resolved {
  // Set by the caller before resolving: the last component is most likely
  // absent (a create of a new name), so it is looked for in its folder's
  // name index first rather than under its exact spelling.
  bool likely_absent = false;
  // Set by the caller: the last component is the entry's name as stored,
  // found by an open of this same request: taken as it is, not looked up
  // (`st` is then not filled).
  bool leaf_known = false;
  int parent = -1;
  bool owns_parent = true;     // false when `parent` is the caller's folder
  std::u16string parent_path;  // "\" or "\a\b" as stored
  std::u16string wanted;       // the last component as asked
  std::string host;            // stored name; empty when none matches
  struct stat st;              // of `host` (not followed) when found
  bool parent_known = false;   // whether `parent_st` holds the folder's attributes
  struct stat parent_st;
  GvHostFsFolderLoan* loan = nullptr;  // the folder loan the resolution started from, if any
  // The folder's attributes (asked of the host once); null when they
  // cannot be had.
  const struct stat* ParentStat();
  ~Resolved();
};

// Leaves the attributes of the existing entry a create opened (`st`, of the
// descriptor) with the folder loan its resolution started from, if any.
void NoteOpened(const Resolved& resolved, const struct stat& st);

// Resolves a path of at least one component below the volume's root, every
// folder opened with O_NOFOLLOW. STATUS_OBJECT_PATH_NOT_FOUND when a folder
// on the way is missing or not a folder, STATUS_ACCESS_DENIED when one is a
// symbolic link; a last component that is a link or not a file or folder is
// reported as STATUS_ACCESS_DENIED too.
NTSTATUS Resolve(HostVolume* volume, const std::vector<std::u16string>& parts, Resolved* out);
// The same below an open folder of the volume: `start` is its descriptor
// (used, never closed), `start_path` its stored path. Every component is
// opened with O_NOFOLLOW and none may be "..", so the walk stays inside
// that folder.
NTSTATUS ResolveFrom(int start, const std::u16string& start_path, const std::vector<std::u16string>& parts,
                     Resolved* out);

// The host names of the folder open at `dir` (device and inode `id`) whose
// upcased form is `key`, from the folder's case-folded index (NameIndex.cpp),
// which is built on first use and kept true under every change made on this
// host; listing order is not kept. False when the folder cannot be indexed
// (the caller lists it itself). With `not_built`, a folder whose index is
// not built yet (or is being built) is neither listed nor waited for: false,
// and *not_built is set.
bool FindFolded(int dir, std::pair<dev_t, ino_t> id, const std::u16string& key, std::vector<std::string>* spellings,
                bool* not_built = nullptr);

// A create or rename resolves its names under the volume's mutex, and a
// folder's first case-folded look-up lists the whole folder (most of a
// second for a hundred thousand names), which would hold every other
// request of the volume that long. So no folder is ever listed under the
// mutex: while `on`, a look-up in a folder without its index (or one whose
// index cannot answer: no index to be had, names that differ in case
// alone) stops the resolution instead (it then answers nothing found) and
// keeps the folder here (`fd`, a duplicate, `id` and the upcased name
// `key`): the caller indexes the folder, or lists it for that name, without
// the mutex and resolves again, the names listed so (`listed`) answered
// from the listing.
struct IndexDeferral {
  struct Listed {
    std::pair<dev_t, ino_t> id;
    std::u16string key;
    std::string host;  // the stored name the listing found; empty for none
  };
  bool on = false;
  int fd = -1;
  std::pair<dev_t, ino_t> id{};
  std::u16string key;
  bool wants_listing = false;  // the folder's index cannot answer for it
  std::vector<Listed> listed;
  // The listing's answer for `key` in the folder `id`, if one was made.
  const std::string* Find(std::pair<dev_t, ino_t> folder, const std::u16string& name) const {
    for (const Listed& l : listed)
      if (l.id == folder && l.key == name) return &l.host;
    return nullptr;
  }
};
extern thread_local IndexDeferral t_index_deferral;

// How many volume mutexes the calling thread holds for a resolution; a
// look-up under one never lists a folder.
extern thread_local int t_resolving_locked;
// Listings made while a volume's mutex was held for a resolution (tests
// expect none).
extern std::atomic<long> listings_under_volume_mutex;
struct ResolvingLocked {
  ResolvingLocked() { ++t_resolving_locked; }
  ~ResolvingLocked() { --t_resolving_locked; }
};

// The stored name in the folder open at `dir` that is `key` without regard
// to case, by a listing: the first such entry; empty when none.
std::string ListForEntry(int dir, const std::u16string& key);

// Applies the changes queued for the name index (NameIndex.cpp): called
// after every change of a folder's names made through the volume (entries
// made, removed, renamed; the FUSE front calls it after the links it makes,
// removes and renames itself), so the kernel's queue of them never
// overflows (which drops every folder's index) whatever the mix of
// requests. Attribute and owner changes queue nothing: the index watches
// names only.
void DrainNameChanges();

// Runs `resolve` (resolutions made under the volume's mutex, held by
// `lock`) with look-ups deferred as above; when one was, the folder is
// indexed without the mutex (twice at most: should its index be dropped
// again before it is used, the name is then listed for instead) and
// `resolve` runs again from the start, as anything it read may have
// changed meanwhile. Its status.
template <typename Resolve>
NTSTATUS ResolveIndexed(std::unique_lock<std::mutex>& lock, Resolve&& resolve) {
  IndexDeferral& deferral = t_index_deferral;
  constexpr int kIndexRounds = 2, kMostRounds = 64;
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  for (int round = 0; round < kMostRounds; ++round) {
    deferral.on = true;
    {
      ResolvingLocked locked;
      status = resolve();
    }
    deferral.on = false;
    if (deferral.fd < 0) break;
    const int folder = std::exchange(deferral.fd, -1);
    const bool list = deferral.wants_listing || round >= kIndexRounds;
    deferral.wants_listing = false;
    lock.unlock();
    if (list) {
      deferral.listed.push_back({deferral.id, deferral.key, ListForEntry(folder, deferral.key)});
    } else {
      std::vector<std::string> unused;
      FindFolded(folder, deferral.id, u"", &unused);
    }
    close(folder);
    lock.lock();
    status = STATUS_INSUFFICIENT_RESOURCES;  // unless a later round resolves
  }
  deferral.listed.clear();
  return status;
}

// Joins a folder's stored path and a name.
std::u16string JoinPath(const std::u16string& folder, const std::u16string& name);

// Sizes of an open file from its descriptor into its header.
void RefreshHeader(HostFcb* fcb, const struct stat& st);
// Stores the file's sizes in its common header: the size and valid data
// length, and the allocation rounded to the cluster. Each field is stored
// atomically, as the filter above reads them without the volume's mutex.
void StoreSizes(HostFcb* fcb, LONGLONG size);
LONGLONG RoundToCluster(LONGLONG size, ULONG cluster);

// The attributes of the open file `ccb` of `fcb` in *st: within a request
// scope (GvHostFsRequestScope) those read before in the same scope while
// the file has not changed through this file system, else asked of the
// host (and kept for the scope). 0, or the errno of a failed fstat.
int StatOpen(HostFcb* fcb, HostCcb* ccb, struct stat* st);
// Keeps `st`, just read of the open file `ccb` of `fcb`, for the calling
// thread's request scope, if any.
void KeepSnapshot(HostFcb* fcb, HostCcb* ccb, const struct stat& st);
// Whether the open `ccb` of `fcb` read the file in the calling thread's
// request scope and nothing changed the file through this file system
// since: what the open found (its stored name among it) stands.
bool SeenInThisScope(const HostFcb* fcb, const HostCcb* ccb);
// Counts a change made to the file through this file system, so no
// snapshot taken before it answers a query after it.
inline void NoteChanged(HostFcb* fcb) { fcb->changes.fetch_add(1, std::memory_order_acq_rel); }

// Host times as NT times (100 ns units since 1601) and back.
constexpr LONGLONG kEpochDelta = 116444736000000000LL;
LONGLONG NtTime(const struct timespec& ts);
struct timespec HostTime(LONGLONG nt);

// The request's data buffer (system buffer, else user buffer).
void* DataBuffer(IRP* irp);

// The owner SID of the entry `name` of the folder open at `dir_fd` whose
// uid is `uid` (Security.cpp): the stored SID when its attribute holds a
// valid one, else the uid's SID. Asked relative to the folder: no open.
SID OwnerOfEntry(int dir_fd, const char* name, uid_t uid);

// ---- The caller's rights (Access.cpp) ----------------------------------------
// The caller is the calling thread's effective token; a token without Linux
// ids (the kernel's own) and uid 0 may do anything.

// Permission bits wanted of a host entry.
constexpr unsigned kMayRead = 4, kMayWrite = 2, kMayExecute = 1;

// Whether the caller holds every bit of `want` on an entry with `st`.
bool CallerMay(const struct stat& st, unsigned want);
// The same for the folder of a resolution; false when it cannot be read.
bool CallerMayIn(Resolved* r, unsigned want);
// Gives a new entry to the caller's uid and gid (nothing for the kernel),
// or to the group of its folder (the resolution's) when that is set-group-ID.
void OwnByCaller(int fd, Resolved* r);

// The FastIo table of both file systems (FastIo.cpp).
FAST_IO_DISPATCH* HostFastIoTable();

// ---- Handlers (one file each) --------------------------------------------

NTSTATUS HandleCreate(HostVolume* volume, IRP* irp);
NTSTATUS HandleCleanup(HostVolume* volume, IRP* irp);
NTSTATUS HandleClose(HostVolume* volume, IRP* irp);
NTSTATUS HandleRead(HostVolume* volume, IRP* irp);
NTSTATUS HandleWrite(HostVolume* volume, IRP* irp);
NTSTATUS HandleFlush(HostVolume* volume, IRP* irp);
NTSTATUS HandleQueryInformation(HostVolume* volume, IRP* irp);
// IRP_MJ_QUERY_VOLUME_INFORMATION on an open file or folder of the volume:
// FileFsSizeInformation, in clusters of 512-byte sectors, from the host's
// figures for the backing folder.
NTSTATUS HandleQueryVolume(HostVolume* volume, IRP* irp);
NTSTATUS HandleSetInformation(HostVolume* volume, IRP* irp);
NTSTATUS HandleDirectoryControl(HostVolume* volume, IRP* irp);
NTSTATUS HandleQuerySecurity(HostVolume* volume, IRP* irp);
NTSTATUS HandleSetSecurity(HostVolume* volume, IRP* irp);

}  // namespace hostfs
