// Create, cleanup and close: opens, share access and deletion at last cleanup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>

#include "HostVolume.h"

namespace hostfs {

namespace {

constexpr ACCESS_MASK kGenericAll = 0x10000000;
constexpr ACCESS_MASK kFileExecute = 0x0020;
constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | kFileExecute;
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA;

ACCESS_MASK MapGeneric(ACCESS_MASK access) {
  if (access & GENERIC_READ) access |= FILE_READ_DATA | FILE_READ_ATTRIBUTES;
  if (access & GENERIC_WRITE) access |= kWriteRights | FILE_WRITE_ATTRIBUTES;
  if (access & kGenericAll) access |= kReadRights | kWriteRights | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  return access;
}

// Share-access check and update, as the I/O manager does it for every
// file system: an open that reads, writes or deletes must be allowed by the
// share modes of every such open before it and must allow theirs.
bool ShareConflicts(const HostFcb* fcb, bool read, bool write, bool del, ULONG share) {
  if (!read && !write && !del) return false;
  bool share_read = share & FILE_SHARE_READ, share_write = share & FILE_SHARE_WRITE,
       share_delete = share & FILE_SHARE_DELETE;
  return (read && fcb->shared_read < fcb->open_count) || (write && fcb->shared_write < fcb->open_count) ||
         (del && fcb->shared_delete < fcb->open_count) || (fcb->readers && !share_read) ||
         (fcb->writers && !share_write) || (fcb->deleters && !share_delete);
}

void AddShare(HostFcb* fcb, HostCcb* ccb, ULONG share) {
  if (!ccb->read && !ccb->write && !ccb->del) return;
  ccb->share_counted = true;
  fcb->open_count++;
  fcb->readers += ccb->read;
  fcb->writers += ccb->write;
  fcb->deleters += ccb->del;
  fcb->shared_read += (share & FILE_SHARE_READ) != 0;
  fcb->shared_write += (share & FILE_SHARE_WRITE) != 0;
  fcb->shared_delete += (share & FILE_SHARE_DELETE) != 0;
  ccb->share = share;
}

void RemoveShare(HostFcb* fcb, const HostCcb* ccb) {
  if (!ccb->share_counted) return;
  fcb->open_count--;
  fcb->readers -= ccb->read;
  fcb->writers -= ccb->write;
  fcb->deleters -= ccb->del;
  fcb->shared_read -= (ccb->share & FILE_SHARE_READ) != 0;
  fcb->shared_write -= (ccb->share & FILE_SHARE_WRITE) != 0;
  fcb->shared_delete -= (ccb->share & FILE_SHARE_DELETE) != 0;
}

// The path a create names: relative names follow the related file's path.
// A name below an open folder of this volume is resolved from that folder's
// descriptor (*start, *start_fcb; *relative holds the name as "\a\b"),
// so its cost does not grow with the folder's depth.
NTSTATUS CreatePath(HostVolume* volume, FILE_OBJECT* file, std::u16string* path, int* start,
                    std::u16string* relative, const HostFcb** start_fcb) {
  std::u16string name(file->FileName.Buffer ? file->FileName.Buffer : u"",
                      file->FileName.Length / sizeof(char16_t));
  *start = -1;
  FILE_OBJECT* related = file->RelatedFileObject;
  if (related && (name.empty() || name[0] != u'\\')) {
    auto* fcb = static_cast<HostFcb*>(related->FsContext);
    if (!fcb || !fcb->directory) return STATUS_INVALID_PARAMETER;
    auto* ccb = static_cast<HostCcb*>(related->FsContext2);
    if (!name.empty() && ccb && ccb->fd >= 0 && fcb->volume == volume && fcb->path.size() > 0) {
      *start = ccb->fd;
      *start_fcb = fcb;
      *relative = u"\\" + name;
      return STATUS_SUCCESS;  // *path stays empty: the name is never the volume or its root
    }
    *path = name.empty() ? fcb->path : JoinPath(fcb->path, name);
    return STATUS_SUCCESS;
  }
  *path = name;
  return STATUS_SUCCESS;
}

// The file this thread's last cleanup deleted (its volume and stored path):
// a create of that very path right after (the quota filter checking that
// the name is gone) most likely finds nothing, so it asks the folder's name
// index first. Only the order of the look-ups follows from it, never their
// outcome.
thread_local struct {
  const HostVolume* volume = nullptr;
  std::u16string path;
} t_just_deleted;

int OpenFlags(bool directory, bool writable) {
  if (directory) return O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  return (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
}

// Undoes a create that made the entry and then failed.
void RemoveMade(HostVolume* volume, const Resolved& r, bool directory) {
  unlinkat(r.parent, r.host.c_str(), directory ? AT_REMOVEDIR : 0);
  if (directory) FolderChanged(volume);
  DrainNameChanges();
}

struct CreateRequest {
  ACCESS_MASK access;
  ULONG disposition;
  ULONG options;
  ULONG share;
};

// Opens (or makes) the host entry for the create. *fd receives the
// descriptor, *information the create outcome, *made whether it was created.
NTSTATUS OpenHost(HostVolume* volume, Resolved* r, const CreateRequest& req, HostFcb* existing, int* fd,
                  ULONG_PTR* information) {
  bool want_dir = req.options & FILE_DIRECTORY_FILE;
  bool writable = req.access & (kWriteRights | FILE_WRITE_ATTRIBUTES);
  if (!r->host.empty()) {
    bool is_dir = S_ISDIR(r->st.st_mode);
    // A file deleted while open keeps its name until its last cleanup, and
    // every create of that name is told so, whatever it asks.
    if (existing && existing->delete_pending) return STATUS_DELETE_PENDING;
    if (req.disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
    bool truncating = req.disposition == FILE_SUPERSEDE || req.disposition == FILE_OVERWRITE ||
                      req.disposition == FILE_OVERWRITE_IF;
    unsigned want = ((req.access & kReadRights) ? kMayRead : 0) |
                    ((req.access & kWriteRights) || truncating ? kMayWrite : 0);
    if (!CallerMay(r->st, want)) return STATUS_ACCESS_DENIED;
    if ((req.access & DELETE) && !CallerMayIn(r, kMayWrite | kMayExecute)) return STATUS_ACCESS_DENIED;
    if (is_dir && (req.options & FILE_NON_DIRECTORY_FILE)) return STATUS_FILE_IS_A_DIRECTORY;
    if (!is_dir && want_dir) return STATUS_NOT_A_DIRECTORY;
    bool truncate = req.disposition == FILE_SUPERSEDE || req.disposition == FILE_OVERWRITE ||
                    req.disposition == FILE_OVERWRITE_IF;
    if (is_dir && truncate) return STATUS_FILE_IS_A_DIRECTORY;
    *fd = openat(r->parent, r->host.c_str(), OpenFlags(is_dir, writable || truncate));
    if (*fd < 0) return GvNtStatusFromErrno(errno);
    if (truncate && ftruncate(*fd, 0) != 0) {
      int error = errno;
      close(*fd);
      return GvNtStatusFromErrno(error);
    }
    *information = req.disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : truncate ? FILE_OVERWRITTEN : FILE_OPENED;
    return STATUS_SUCCESS;
  }
  if (req.disposition == FILE_OPEN || req.disposition == FILE_OVERWRITE) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (!CallerMayIn(r, kMayWrite | kMayExecute)) return STATUS_ACCESS_DENIED;
  r->host = GvUtf16ToUtf8(r->wanted);
  if (want_dir) {
    if (mkdirat(r->parent, r->host.c_str(), 0755) != 0) return GvNtStatusFromErrno(errno);
    *fd = openat(r->parent, r->host.c_str(), OpenFlags(true, false));
    if (*fd < 0) {
      int error = errno;
      RemoveMade(volume, *r, true);
      return GvNtStatusFromErrno(error);
    }
  } else {
    *fd = openat(r->parent, r->host.c_str(), OpenFlags(false, true) | O_CREAT | O_EXCL, 0644);
    if (*fd < 0) return GvNtStatusFromErrno(errno);
  }
  OwnByCaller(*fd, r);
  *information = FILE_CREATED;
  return STATUS_SUCCESS;
}

HostFcb* NewFcb(HostVolume* volume, std::u16string path, bool directory) {
  auto* fcb = new (std::nothrow) HostFcb;
  if (!fcb) return nullptr;
  fcb->header.NodeTypeCode = 0x0701;
  fcb->header.NodeByteSize = sizeof(HostFcb);
  fcb->header.IsFastIoPossible = FastIoIsNotPossible;
  ExInitializeResourceLite(&fcb->resource);
  fcb->header.Resource = &fcb->resource;
  fcb->volume = volume;
  fcb->path = std::move(path);
  fcb->directory = directory;
  return fcb;
}


NTSTATUS Attach(HostVolume* volume, FILE_OBJECT* file, HostFcb* fcb, HostCcb* ccb, ULONG share) {
  AddShare(fcb, ccb, share);
  fcb->handles++;
  fcb->references++;
  file->FsContext = fcb;
  file->FsContext2 = ccb;
  file->Vpb = volume->device->Vpb;
  file->ReadAccess = ccb->read;
  file->WriteAccess = ccb->write;
  file->DeleteAccess = ccb->del;
  if (ccb->delete_on_close) file->DeletePending = TRUE;
  return STATUS_SUCCESS;
}

NTSTATUS OpenVolumeOrRoot(HostVolume* volume, FILE_OBJECT* file, const std::u16string& path,
                          const CreateRequest& req, IRP* irp) {
  bool root = !path.empty();
  if (root && (req.options & FILE_NON_DIRECTORY_FILE)) return STATUS_FILE_IS_A_DIRECTORY;
  if (req.disposition != FILE_OPEN && req.disposition != FILE_OPEN_IF) return STATUS_ACCESS_DENIED;
  if (req.options & FILE_DELETE_ON_CLOSE) return STATUS_CANNOT_DELETE;
  auto* ccb = new (std::nothrow) HostCcb;
  if (!ccb) return STATUS_INSUFFICIENT_RESOURCES;
  std::u16string key = root ? u"\\" : u"";
  HostFcb* fcb = nullptr;
  auto it = volume->fcbs.find(key);
  if (it != volume->fcbs.end()) {
    fcb = it->second;
  } else {
    fcb = NewFcb(volume, key, root);
    if (!fcb) {
      delete ccb;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    fcb->in_table = true;
    fcb->entry = volume->fcbs.emplace(std::move(key), fcb).first;
  }
  if (root) ccb->fd = openat(volume->root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Attach(volume, file, fcb, ccb, req.share);
  irp->IoStatus.Information = FILE_OPENED;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS HandleCreate(HostVolume* volume, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  FILE_OBJECT* file = stack->FileObject;
  if (!file) return STATUS_INVALID_PARAMETER;
  CreateRequest req{};
  IO_SECURITY_CONTEXT* security = stack->Parameters.Create.SecurityContext;
  req.access = MapGeneric(security ? security->DesiredAccess : 0);
  req.disposition = stack->Parameters.Create.Options >> 24;
  req.options = stack->Parameters.Create.Options & 0x00FFFFFF;
  req.share = stack->Parameters.Create.ShareAccess;
  if (req.disposition > FILE_OVERWRITE_IF) return STATUS_INVALID_PARAMETER;
  if ((req.options & FILE_DIRECTORY_FILE) && (req.options & FILE_NON_DIRECTORY_FILE)) return STATUS_INVALID_PARAMETER;
  if ((req.options & FILE_DELETE_ON_CLOSE) && !(req.access & DELETE)) return STATUS_INVALID_PARAMETER;
  std::u16string path, relative;
  int start = -1;
  const HostFcb* start_fcb = nullptr;
  NTSTATUS status = CreatePath(volume, file, &path, &start, &relative, &start_fcb);
  if (!NT_SUCCESS(status)) return status;

  std::vector<std::u16string> parts;
  bool volume_or_root = start < 0 && (path.empty() || path == u"\\");
  if (!volume_or_root) {
    status = SplitPath(start >= 0 ? relative : path, &parts);  // the name alone: before the lock
    if (!NT_SUCCESS(status)) return status;
  }

  // Held from the resolution to the table's update: two creates of one name
  // in two cases must not both find it absent.
  std::unique_lock<std::mutex> lock(volume->mutex);
  if (volume_or_root) return OpenVolumeOrRoot(volume, file, path, req, irp);
  if (parts.empty()) return OpenVolumeOrRoot(volume, file, u"\\", req, irp);  // a relative name is never empty
  const bool likely_absent = req.disposition == FILE_CREATE ||
                             (t_just_deleted.volume == volume && start < 0 && path == t_just_deleted.path);
  t_just_deleted.volume = nullptr;
  std::optional<Resolved> resolved;
  status = ResolveIndexed(lock, [&] {
    resolved.emplace();
    resolved->likely_absent = likely_absent;
    return start >= 0 ? ResolveFrom(start, start_fcb->path, parts, &*resolved) : Resolve(volume, parts, &*resolved);
  });
  Resolved& r = *resolved;
  // A name held by what is never opened (a symbolic link, say) is taken all
  // the same: a create of it in any case collides as with any other name.
  if (status == STATUS_ACCESS_DENIED && !r.host.empty() && req.disposition == FILE_CREATE)
    return STATUS_OBJECT_NAME_COLLISION;
  if (!NT_SUCCESS(status)) return status;
  std::u16string leaf = r.host.empty() ? r.wanted : GvUtf8ToUtf16(r.host);
  std::u16string stored = JoinPath(r.parent_path, leaf);
  // A name right below an open folder: its key is the folder's key and the
  // name upcased, without upcasing the folder's whole path again.
  std::u16string key = start >= 0 && parts.size() == 1 && start_fcb->in_table
                           ? JoinPath(start_fcb->entry->first, Upcase(leaf))
                           : Upcase(stored);
  auto found = volume->fcbs.find(key);
  HostFcb* existing = found == volume->fcbs.end() ? nullptr : found->second;

  auto* ccb = new (std::nothrow) HostCcb;
  if (!ccb) return STATUS_INSUFFICIENT_RESOURCES;
  ccb->read = req.access & kReadRights;
  ccb->write = req.access & kWriteRights;
  ccb->del = req.access & DELETE;
  ccb->delete_on_close = req.options & FILE_DELETE_ON_CLOSE;
  if (existing && ShareConflicts(existing, ccb->read, ccb->write, ccb->del, req.share)) {
    delete ccb;
    return STATUS_SHARING_VIOLATION;
  }
  int fd = -1;
  ULONG_PTR information = 0;
  status = OpenHost(volume, &r, req, existing, &fd, &information);
  if (!NT_SUCCESS(status)) {
    delete ccb;
    return status;
  }
  ccb->fd = fd;
  // Every change of a folder's names made through the volume reads the
  // queue of changes after it, whatever request made it.
  if (information == FILE_CREATED) DrainNameChanges();
  struct stat st{};
  bool stat_read = false;
  if (information == FILE_CREATED && !(req.options & FILE_DIRECTORY_FILE)) {
    st.st_mode = S_IFREG;  // a new file: empty, its sizes known
  } else if (information == FILE_OPENED && !existing && S_ISREG(r.st.st_mode)) {
    // A file no open of the volume holds, opened (O_NOFOLLOW) under the name
    // the resolution found it by, with the volume's lock held since: nothing
    // of the volume can have changed or replaced it meanwhile, so its
    // attributes are those the resolution read.
    st = r.st;
    stat_read = true;
    NoteOpened(r, st);
  } else if (fstat(fd, &st) == 0) {
    stat_read = true;
    if (information != FILE_CREATED) NoteOpened(r, st);
  }
  bool directory = S_ISDIR(st.st_mode);
  HostFcb* fcb = existing;
  if (!fcb) {
    fcb = NewFcb(volume, std::move(stored), directory);
    if (!fcb) {
      if (information == FILE_CREATED) RemoveMade(volume, r, directory);
      close(fd);
      delete ccb;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    fcb->in_table = true;
    fcb->entry = volume->fcbs.emplace(std::move(key), fcb).first;
  }
  RefreshHeader(fcb, st);
  if (existing && (information == FILE_SUPERSEDED || information == FILE_OVERWRITTEN)) NoteChanged(fcb);
  if (stat_read) KeepSnapshot(fcb, ccb, st);
  Attach(volume, file, fcb, ccb, req.share);
  irp->IoStatus.Information = information;
  return STATUS_SUCCESS;
}

NTSTATUS HandleCleanup(HostVolume* volume, IRP* irp) {
  FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  auto* fcb = static_cast<HostFcb*>(file ? file->FsContext : nullptr);
  auto* ccb = static_cast<HostCcb*>(file ? file->FsContext2 : nullptr);
  if (!fcb || !ccb) return STATUS_SUCCESS;  // an open of the file-system device
  std::lock_guard<std::mutex> lock(volume->mutex);
  RemoveShare(fcb, ccb);
  ccb->share_counted = false;
  if (ccb->delete_on_close) fcb->delete_pending = true;
  if (--fcb->handles > 0) return STATUS_SUCCESS;
  if (fcb->delete_pending && fcb->path.size() > 1) {
    std::vector<std::u16string> parts;
    // Removes the file's name; 0 or an errno. When the open of this same
    // request found that name, it is removed as found, without asking the
    // host for it again; a name the host no longer has is looked up anew.
    auto remove = [&](bool leaf_known) {
      Resolved r;
      r.leaf_known = leaf_known;
      {
        ResolvingLocked locked;
        if (!NT_SUCCESS(Resolve(volume, parts, &r)) || r.host.empty()) return ENOENT;
      }
      if (unlinkat(r.parent, r.host.c_str(), fcb->directory ? AT_REMOVEDIR : 0) != 0) return errno;
      if (fcb->directory) FolderChanged(volume);
      // Read now, as a run of removals alone would overflow the queue.
      DrainNameChanges();
      return 0;
    };
    int removed = ENOENT;
    if (NT_SUCCESS(SplitPath(fcb->path, &parts))) {
      bool seen = SeenInThisScope(fcb, ccb);
      removed = remove(seen);
      if (seen && removed == ENOENT) removed = remove(false);
    }
    if (removed == 0) {
      fcb->header.Flags2 |= GV_FCB_FLAG2_DELETED;
      t_just_deleted.volume = volume;
      t_just_deleted.path = fcb->path;
    }
    StoreSizes(fcb, 0);
  }
  if (fcb->in_table) {
    volume->fcbs.erase(fcb->entry);
    fcb->in_table = false;
  }
  return STATUS_SUCCESS;
}

NTSTATUS HandleClose(HostVolume* volume, IRP* irp) {
  FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  auto* fcb = static_cast<HostFcb*>(file ? file->FsContext : nullptr);
  auto* ccb = static_cast<HostCcb*>(file ? file->FsContext2 : nullptr);
  if (!fcb || !ccb) return STATUS_SUCCESS;
  if (ccb->fd >= 0) close(ccb->fd);
  delete ccb;
  file->FsContext2 = nullptr;
  std::lock_guard<std::mutex> lock(volume->mutex);
  file->FsContext = nullptr;
  if (--fcb->references == 0) {
    if (fcb->in_table) volume->fcbs.erase(fcb->entry);
    ExDeleteResourceLite(&fcb->resource);
    delete fcb;
  }
  return STATUS_SUCCESS;
}

}  // namespace hostfs
