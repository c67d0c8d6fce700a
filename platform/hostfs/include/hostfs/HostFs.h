// The host file system: a folder of the host presented as an NTFS or FAT
// volume below the quota filter. Two file-system drivers register control
// devices named "\Ntfs" and "\Fat" (the file-system notification routines
// run); a partition device named like "\Device\Harddisk0\Partition1" stands
// for each configured volume and holds its backing folder; mounting it sends
// the mount request through the chosen file system's stack, so filters see
// it, and the file system creates the volume device that serves the files.
//
// Requests on a volume: create, close, cleanup, read, write, query and set
// information, directory listing, query and set security, flush and the
// mount. A create with FILE_DELETE_ON_CLOSE marks its file object
// DeletePending at once, so a filter sees the coming deletion at cleanup.
// Host permissions are not checked against the caller's token: the caller
// (the FUSE front) decides who may open what. Data of read, write, information, listing and security requests is
// at the IRP's AssociatedIrp.SystemBuffer, or at UserBuffer when that is
// null. Every host path is opened below the backing folder one component at a
// time with O_NOFOLLOW; "." and ".." components are refused and symbolic
// links are never followed, listed or opened. Names are unique without regard
// to case. Allocation is the file size rounded up to the cluster size.
//
// Thread safety: every call here and every request may come from any thread.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nt/Io.h"

// One configured volume.
struct GV_HOST_VOLUME {
  const char16_t* DeviceName;  // "\Device\Harddisk0\Partition1"
  const char* BackingFolder;   // host folder holding the volume's files
  BOOLEAN Fat;                 // FAT ("\Fat") rather than NTFS ("\Ntfs")
  ULONG ClusterSize;           // 0: 4096 for NTFS, 32768 for FAT
  BOOLEAN Removable;           // the partition has FILE_REMOVABLE_MEDIA
};

// Creates the two file-system drivers and their control devices "\Ntfs" and
// "\Fat" and registers both (IoRegisterFileSystem). STATUS_SUCCESS when they
// are registered already; STATUS_INSUFFICIENT_RESOURCES or the device
// creation's status otherwise, with nothing left behind.
NTSTATUS GvHostFsRegister();

// Unregisters and deletes both control devices and their drivers. Volumes
// must be dismounted and partitions deleted first.
void GvHostFsUnregister();

// Creates the partition device for `volume`: a named device with its own
// VPB, not yet mounted. The backing folder must exist and be a folder
// (STATUS_OBJECT_PATH_NOT_FOUND otherwise); a taken name gives
// STATUS_OBJECT_NAME_COLLISION; a cluster size that is not a power of two
// from 512 to 65536 gives STATUS_INVALID_PARAMETER. *partition belongs to
// the host file system until GvHostFsDeletePartition.
NTSTATUS GvHostFsCreatePartition(const GV_HOST_VOLUME* volume, DEVICE_OBJECT** partition);

// Mounts the partition with its file system (through the top of that file
// system's stack) and hands back the volume device when `volume` is given.
// Returns the mount's status: STATUS_INVALID_PARAMETER when the device is
// not a partition of this file system's kind, STATUS_OBJECT_PATH_NOT_FOUND
// when the backing folder has gone. Needs GvHostFsRegister first
// (STATUS_NO_SUCH_DEVICE otherwise).
NTSTATUS GvHostFsMount(DEVICE_OBJECT* partition, DEVICE_OBJECT** volume);

// Dismounts the partition's volume: refused with STATUS_ACCESS_DENIED while
// files of it are open; otherwise the devices attached above the volume
// device are told to detach (their FastIoDetachDevice), the volume device
// is deleted and the VPB cleared. STATUS_SUCCESS when nothing is mounted.
NTSTATUS GvHostFsDismount(DEVICE_OBJECT* partition);

// Deletes a partition that is not mounted (dismounts it first when it can).
void GvHostFsDeletePartition(DEVICE_OBJECT* partition);

// Test switch: when on, every request to a volume device is marked pending,
// STATUS_PENDING is returned, and the request is carried out and completed
// (IoCompleteRequest) on a thread of the delayed work queue. Off by default:
// requests complete on the caller's thread before IoCallDriver returns.
void GvHostFsSetPendingCompletion(bool on);

// For tests: called once each folder of the case-folded name index is
// listed, before it is indexed, with no lock held (its folder's device and
// inode); empty for none.
void GvHostFsSetIndexBuildHook(std::function<void(std::pair<dev_t, ino_t>)> hook);

// For tests: how many names the case-folded index of the folder with device
// and inode `folder` holds now (names it doubts among them), after the
// changes queued so far; -1 when the folder is not indexed.
long GvHostFsIndexedSpellings(std::pair<dev_t, ino_t> folder);

// For tests: drops every folder's case-folded index, as an overflow of the
// kernel's queue of changes does.
void GvHostFsDropNameIndexes();

// For tests: how many times the kernel's queue of changes for the name
// index overflowed (each drops every folder's index) in this process.
long GvHostFsNameQueueOverflows();

// For tests: how many folders were listed (for the name index or for a
// name) while a volume's mutex was held for a resolution. None ever is.
long GvHostFsListingsUnderVolumeMutex();

// The cluster size of a volume device's volume, 0 for another device.
ULONG GvHostFsClusterSize(DEVICE_OBJECT* volume);

// The stored name of the entry of the folder open at `fd` that is `name`
// without regard to case (its exact spelling first), as the volumes' own
// look-ups find it: for entries the host file system never opens (symbolic
// links), which the FUSE front makes and renames on the backing folder
// itself, so that their names stay unique without regard to case too.
// Empty when there is none, or when `name` is not valid UTF-8.
std::string GvHostFsStoredName(int fd, std::string_view name);

// Reads the queue of changes the name index keeps of host folders: called
// after each change the FUSE front makes on a backing folder itself (links
// made, removed and renamed), as the volumes do after theirs, so no run of
// changes of one kind lets the kernel's queue overflow (which drops every
// folder's index).
void GvHostFsDrainNameChanges();

// How many folders were renamed or removed through the volume mounted from
// `partition` (a partition device of GvHostFsCreatePartition), 0 when it is
// not mounted. Raised under the volume's lock once each such change is
// made on the host; a caller that reads it before it checks a folder's path
// and finds it unchanged where the folder is used knows the path still
// names that folder (see GvHostFsFolderLoan).
unsigned long long GvHostFsFolderChanges(DEVICE_OBJECT* partition);

// Lends the calling thread's requests a folder its caller holds open: while
// the object lives, a path whose folder is `path` ("a/b", the names as
// stored, "/"-separated, below the backing folder whose device and inode
// are `backing`) is resolved from `fd` instead of from the volume's root,
// so the host file system does not walk the path again. The caller vouches
// that `fd` was that folder when it checked (`st` its attributes, taken
// then), having read GvHostFsFolderChanges (`changes`) before the check,
// and keeps `fd` open for the object's life. The loan is used only while
// the volume's count is still `changes`, looked at under the volume's lock
// where the path is resolved: a folder renamed or removed through the
// volume since the check may have taken the lent folder away from `path`,
// so the path is then resolved from the volume's root (Refused), and a file
// is never made, opened or removed in a folder its path no longer names.
// Any other path, and every request of other threads, resolves as ever.
// Loans nest: the innermost holds. An existing entry of the folder opened
// through the loan leaves its attributes (of what was opened) with it:
// Opened.
namespace hostfs {
struct HostVolume;
struct Resolved;
NTSTATUS Resolve(HostVolume* volume, const std::vector<std::u16string>& parts, Resolved* out);
void NoteOpened(const Resolved& resolved, const struct stat& st);
}  // namespace hostfs

class GvHostFsFolderLoan {
 public:
  GvHostFsFolderLoan(std::pair<dev_t, ino_t> backing, std::string_view path, int fd, const struct stat& st,
                     unsigned long long changes);
  ~GvHostFsFolderLoan();
  GvHostFsFolderLoan(const GvHostFsFolderLoan&) = delete;
  GvHostFsFolderLoan& operator=(const GvHostFsFolderLoan&) = delete;

  // The name (as stored) and attributes of the existing entry the last open
  // through this loan opened, in *name and *st; false when no open of an
  // existing entry went through it.
  bool Opened(std::string* name, struct stat* st) const;

  // Whether a request of this thread found a folder renamed or removed
  // through the volume since the check, and resolved its path from the
  // root instead of through the loan.
  bool Refused() const { return refused; }

 private:
  // The host file system's own bookkeeping: only its path resolution reads
  // it, and its opens leave what they opened.
  friend NTSTATUS hostfs::Resolve(hostfs::HostVolume* volume, const std::vector<std::u16string>& parts,
                                  hostfs::Resolved* out);
  friend void hostfs::NoteOpened(const hostfs::Resolved& resolved, const struct stat& st);

  std::pair<dev_t, ino_t> backing;
  std::vector<std::u16string> parts;  // the folder's components
  std::u16string nt_path;             // "\a\b"
  int fd;
  struct stat st;
  unsigned long long changes;  // the volume's folder changes before the check
  GvHostFsFolderLoan* outer;
  bool refused = false;
  bool opened_known = false;
  std::string opened_name;
  struct stat opened;
};

// Marks the requests the calling thread makes while the object lives as
// parts of one request of its caller (the FUSE front's unlink, say): the
// host is asked for an open file's (not a folder's) attributes once in it. The attributes
// an open of an existing file read, or the first query read, answer every
// later attribute, standard-information and security query on that open
// in the scope, until a request through this file system changes the file
// (a write, a set-information, a set-security, a cleanup, a truncating
// open), after which the host is asked again. Changes others make on the
// host meanwhile are seen by the next scope, as are changes made just after
// a request. Requests of other threads, and requests carried out on
// another thread (pending completion), ask the host as ever. Scopes nest:
// an inner scope is a scope of its own.
class GvHostFsRequestScope {
 public:
  GvHostFsRequestScope();
  ~GvHostFsRequestScope();
  GvHostFsRequestScope(const GvHostFsRequestScope&) = delete;
  GvHostFsRequestScope& operator=(const GvHostFsRequestScope&) = delete;

 private:
  unsigned long long outer_;
};

// While the object lives, each rename the calling thread's requests make
// on the host is made through `around`: it is called with the host rename,
// which it calls once (true when the host made it), so that what must be
// seen at one time with the rename (a caller's own record of the entry's
// path) changes with it. `around` runs under the volume's lock: it holds
// nothing long and never calls the volume. Renames of other threads, and
// requests carried out on another thread, are made as ever. Scopes nest:
// the innermost holds.
class GvHostFsHostRenameScope {
 public:
  using Around = std::function<void(const std::function<bool()>& rename)>;
  explicit GvHostFsHostRenameScope(Around around);
  ~GvHostFsHostRenameScope();
  GvHostFsHostRenameScope(const GvHostFsHostRenameScope&) = delete;
  GvHostFsHostRenameScope& operator=(const GvHostFsHostRenameScope&) = delete;

 private:
  Around around_;
  const Around* outer_;
};

// The extended attribute that holds an owner SID that is not a user's.
constexpr const char* kGvOwnerAttribute = "trusted.gravonel.owner";
