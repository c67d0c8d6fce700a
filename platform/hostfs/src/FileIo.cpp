// Read, write, flush, and query and set information (sizes, times, names,
// deletion and rename).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "HostVolume.h"

namespace hostfs {

namespace {

constexpr LONGLONG kUseFilePointer = -2;  // FILE_USE_FILE_POINTER_POSITION
constexpr LONGLONG kWriteToEnd = -1;      // FILE_WRITE_TO_END_OF_FILE

struct Open {
  HostFcb* fcb;
  HostCcb* ccb;
  FILE_OBJECT* file;
};

// The file and open of the request; false for an open without a host file.
bool OpenOf(IRP* irp, Open* open) {
  FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  open->file = file;
  open->fcb = static_cast<HostFcb*>(file ? file->FsContext : nullptr);
  open->ccb = static_cast<HostCcb*>(file ? file->FsContext2 : nullptr);
  return open->fcb && open->ccb && open->ccb->fd >= 0;
}

ULONG Attributes(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return (st.st_mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

void UpdateSizes(HostFcb* fcb, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  std::lock_guard<std::mutex> lock(fcb->volume->mutex);
  RefreshHeader(fcb, st);
}

// The sizes after a write that ended at `end`, without asking the host:
// every change of a file's size passes this file system, writes and size
// changes of a file hold its resource exclusively, and the header's sizes
// are stored under the volume's mutex, which a create holds from its fstat
// of the file to its store of what it read. So the header is current here
// and the file is as long as the longer of it and the write.
void ExtendSizes(HostFcb* fcb, LONGLONG end) {
  std::lock_guard<std::mutex> lock(fcb->volume->mutex);
  if (end <= fcb->header.FileSize.QuadPart) return;
  StoreSizes(fcb, end);
}

bool DirectoryIsEmpty(int fd) {
  int copy = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* listing = fdopendir(copy);
  if (!listing) {
    close(copy);
    return false;
  }
  bool empty = true;
  while (struct dirent* entry = readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(listing);
  return empty;
}

NTSTATUS QueryStandard(const Open& o, const struct stat& st, void* buffer) {
  FILE_STANDARD_INFORMATION info{};
  bool dir = S_ISDIR(st.st_mode);
  info.EndOfFile.QuadPart = dir ? 0 : st.st_size;
  info.AllocationSize.QuadPart = dir ? 0 : RoundToCluster(st.st_size, o.fcb->volume->cluster);
  info.NumberOfLinks = static_cast<ULONG>(st.st_nlink);
  info.DeletePending = o.fcb->delete_pending;
  info.Directory = dir;
  std::memcpy(buffer, &info, sizeof info);
  return STATUS_SUCCESS;
}

NTSTATUS QueryName(const Open& o, void* buffer, ULONG length, ULONG_PTR* information) {
  constexpr ULONG kHead = offsetof(FILE_NAME_INFORMATION, FileName);
  std::u16string path;
  {
    std::lock_guard<std::mutex> lock(o.fcb->volume->mutex);
    path = o.fcb->path;
  }
  ULONG bytes = static_cast<ULONG>(path.size() * sizeof(char16_t));
  std::memcpy(buffer, &bytes, sizeof bytes);
  ULONG room = (length - kHead) / sizeof(char16_t) * sizeof(char16_t);
  ULONG copied = bytes < room ? bytes : room;
  std::memcpy(static_cast<char*>(buffer) + kHead, path.data(), copied);
  *information = kHead + copied;
  return copied < bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS SetBasic(const Open& o, const FILE_BASIC_INFORMATION& info) {
  struct timespec times[2];
  times[0].tv_nsec = times[1].tv_nsec = UTIME_OMIT;
  times[0].tv_sec = times[1].tv_sec = 0;
  if (info.LastAccessTime.QuadPart > 0) times[0] = HostTime(info.LastAccessTime.QuadPart);
  if (info.LastWriteTime.QuadPart > 0) times[1] = HostTime(info.LastWriteTime.QuadPart);
  if (futimens(o.ccb->fd, times) != 0) return GvNtStatusFromErrno(errno);
  return STATUS_SUCCESS;
}

NTSTATUS SetEndOfFile(const Open& o, LONGLONG size) {
  if (o.fcb->directory) return STATUS_INVALID_PARAMETER;
  if (!o.ccb->write) return STATUS_ACCESS_DENIED;
  if (size < 0) return STATUS_INVALID_PARAMETER;
  if (size > o.fcb->volume->LargestFile()) return STATUS_FILE_TOO_LARGE;
  if (ftruncate(o.ccb->fd, size) != 0) return GvNtStatusFromErrno(errno);
  UpdateSizes(o.fcb, o.ccb->fd);
  return STATUS_SUCCESS;
}

// A smaller allocation cuts the file. A larger one makes the host hold the
// file's blocks up to its end (the holes of a sparse file filled) and
// nothing past it: the volume reports a file's allocation as its size
// rounded up to the cluster, so space held past the end would be space that
// no allocation shows and no quota is charged for.
NTSTATUS SetAllocation(const Open& o, LONGLONG size) {
  if (o.fcb->directory) return STATUS_INVALID_PARAMETER;
  if (!o.ccb->write) return STATUS_ACCESS_DENIED;
  if (size < 0) return STATUS_INVALID_PARAMETER;
  if (size > o.fcb->volume->LargestFile()) return STATUS_FILE_TOO_LARGE;
  struct stat st;
  if (fstat(o.ccb->fd, &st) != 0) return GvNtStatusFromErrno(errno);
  if (size < st.st_size) return SetEndOfFile(o, size);
  if (st.st_size > 0 && fallocate(o.ccb->fd, FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0 && errno != EOPNOTSUPP)
    return GvNtStatusFromErrno(errno);
  UpdateSizes(o.fcb, o.ccb->fd);
  return STATUS_SUCCESS;
}

NTSTATUS SetDisposition(const Open& o, bool del) {
  if (o.fcb->path.size() <= 1) return STATUS_CANNOT_DELETE;
  if (!o.ccb->del) return STATUS_ACCESS_DENIED;
  if (del && o.fcb->directory && !DirectoryIsEmpty(o.ccb->fd)) return STATUS_DIRECTORY_NOT_EMPTY;
  std::lock_guard<std::mutex> lock(o.fcb->volume->mutex);
  o.fcb->delete_pending = del;
  o.file->DeletePending = del;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS SetRename(HostFcb* fcb, HostCcb* ccb, IO_STACK_LOCATION* stack, const void* buffer, ULONG length);

// What a read or write asks for: the open, the offset (the file pointer and
// the end-of-file markers resolved), the length and the data buffer.
struct Transfer {
  Open open;
  LONGLONG offset;
  ULONG length;
  char* buffer;
};

NTSTATUS PrepareTransfer(IRP* irp, bool write, Transfer* t) {
  if (!OpenOf(irp, &t->open) || t->open.fcb->directory) return STATUS_INVALID_DEVICE_REQUEST;
  if (!(write ? t->open.ccb->write : t->open.ccb->read)) return STATUS_ACCESS_DENIED;
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  // Read and Write parameters share one layout.
  t->offset = stack->Parameters.Read.ByteOffset.QuadPart;
  t->length = stack->Parameters.Read.Length;
  if (t->offset == kUseFilePointer) t->offset = t->open.file->CurrentByteOffset.QuadPart;
  if (write && t->offset == kWriteToEnd) {
    struct stat st;
    if (fstat(t->open.ccb->fd, &st) != 0) return GvNtStatusFromErrno(errno);
    t->offset = st.st_size;
  }
  if (t->offset < 0) return STATUS_INVALID_PARAMETER;
  if (write && t->length > 0) {
    // A write that would pass the volume's largest file puts what fits, as
    // the host does at its own limit; one that starts there puts nothing.
    LONGLONG largest = t->open.fcb->volume->LargestFile();
    if (t->offset >= largest) return STATUS_FILE_TOO_LARGE;
    if (static_cast<LONGLONG>(t->length) > largest - t->offset) t->length = static_cast<ULONG>(largest - t->offset);
  }
  t->buffer = static_cast<char*>(DataBuffer(irp));
  if (t->length && !t->buffer) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

NTSTATUS HandleRead(HostVolume*, IRP* irp) {
  Transfer t;
  NTSTATUS status = PrepareTransfer(irp, false, &t);
  if (!NT_SUCCESS(status)) return status;
  ULONG done = 0;
  while (done < t.length) {
    ssize_t got = pread(t.open.ccb->fd, t.buffer + done, t.length - done, t.offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return GvNtStatusFromErrno(errno);
    if (got == 0) break;
    done += static_cast<ULONG>(got);
  }
  if (done == 0 && t.length > 0) return STATUS_END_OF_FILE;
  t.open.file->CurrentByteOffset.QuadPart = t.offset + done;
  irp->IoStatus.Information = done;
  return STATUS_SUCCESS;
}

NTSTATUS HandleWrite(HostVolume*, IRP* irp) {
  Transfer t;
  NTSTATUS status = PrepareTransfer(irp, true, &t);
  if (!NT_SUCCESS(status)) return status;
  ULONG done = 0;
  while (done < t.length) {
    ssize_t put = pwrite(t.open.ccb->fd, t.buffer + done, t.length - done, t.offset + done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // What landed before the host refused more (a full disk) is a short
      // write, as the host's own: the caller learns how much the file took
      // and meets the refusal on its next write, which puts nothing.
      if (done == 0) status = put < 0 ? GvNtStatusFromErrno(errno) : STATUS_DISK_FULL;
      break;
    }
    done += static_cast<ULONG>(put);
  }
  if (done) ExtendSizes(t.open.fcb, t.offset + done);
  t.open.file->CurrentByteOffset.QuadPart = t.offset + done;
  irp->IoStatus.Information = done;
  return status;
}

NTSTATUS HandleFlush(HostVolume*, IRP* irp) {
  Open o;
  if (!OpenOf(irp, &o)) return STATUS_SUCCESS;
  if (fsync(o.ccb->fd) != 0 && errno != EINVAL) return GvNtStatusFromErrno(errno);
  return STATUS_SUCCESS;
}

NTSTATUS HandleQueryInformation(HostVolume*, IRP* irp) {
  Open o;
  if (!OpenOf(irp, &o)) return STATUS_INVALID_DEVICE_REQUEST;
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG length = stack->Parameters.QueryFile.Length;
  void* buffer = DataBuffer(irp);
  struct stat st;
  if (int error = StatOpen(o.fcb, o.ccb, &st)) return GvNtStatusFromErrno(error);
  auto fits = [&](size_t need) { return buffer && length >= need; };
  switch (stack->Parameters.QueryFile.FileInformationClass) {
    case FileBasicInformation: {
      if (!fits(sizeof(FILE_BASIC_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
      FILE_BASIC_INFORMATION info{};
      info.CreationTime.QuadPart = NtTime(st.st_mtim);
      info.LastAccessTime.QuadPart = NtTime(st.st_atim);
      info.LastWriteTime.QuadPart = NtTime(st.st_mtim);
      info.ChangeTime.QuadPart = NtTime(st.st_ctim);
      info.FileAttributes = Attributes(st);
      std::memcpy(buffer, &info, sizeof info);
      irp->IoStatus.Information = sizeof info;
      return STATUS_SUCCESS;
    }
    case FileStandardInformation:
      if (!fits(sizeof(FILE_STANDARD_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
      irp->IoStatus.Information = sizeof(FILE_STANDARD_INFORMATION);
      return QueryStandard(o, st, buffer);
    case FileNetworkOpenInformation: {
      if (!fits(sizeof(FILE_NETWORK_OPEN_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
      FILE_NETWORK_OPEN_INFORMATION info{};
      info.CreationTime.QuadPart = NtTime(st.st_mtim);
      info.LastAccessTime.QuadPart = NtTime(st.st_atim);
      info.LastWriteTime.QuadPart = NtTime(st.st_mtim);
      info.ChangeTime.QuadPart = NtTime(st.st_ctim);
      bool dir = S_ISDIR(st.st_mode);
      info.EndOfFile.QuadPart = dir ? 0 : st.st_size;
      info.AllocationSize.QuadPart = dir ? 0 : RoundToCluster(st.st_size, o.fcb->volume->cluster);
      info.FileAttributes = Attributes(st);
      std::memcpy(buffer, &info, sizeof info);
      irp->IoStatus.Information = sizeof info;
      return STATUS_SUCCESS;
    }
    case FileNameInformation:
      if (!fits(offsetof(FILE_NAME_INFORMATION, FileName))) return STATUS_INFO_LENGTH_MISMATCH;
      return QueryName(o, buffer, length, &irp->IoStatus.Information);
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
}

NTSTATUS HandleQueryVolume(HostVolume* volume, IRP* irp) {
  Open o;
  if (!OpenOf(irp, &o)) return STATUS_INVALID_DEVICE_REQUEST;
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.QueryVolume.FsInformationClass != FileFsSizeInformation) return STATUS_INVALID_INFO_CLASS;
  void* buffer = DataBuffer(irp);
  if (!buffer || stack->Parameters.QueryVolume.Length < sizeof(FILE_FS_SIZE_INFORMATION))
    return STATUS_INFO_LENGTH_MISMATCH;
  struct statvfs vfs;
  if (fstatvfs(volume->root_fd, &vfs) != 0) return GvNtStatusFromErrno(errno);
  FILE_FS_SIZE_INFORMATION info{};
  constexpr ULONG kSector = 512;
  info.BytesPerSector = kSector;
  info.SectorsPerAllocationUnit = volume->cluster / kSector;
  auto clusters = [&](unsigned long long blocks) {
    return static_cast<LONGLONG>(static_cast<unsigned __int128>(blocks) * vfs.f_frsize / volume->cluster);
  };
  info.TotalAllocationUnits.QuadPart = clusters(vfs.f_blocks);
  info.AvailableAllocationUnits.QuadPart = clusters(vfs.f_bavail);
  std::memcpy(buffer, &info, sizeof info);
  irp->IoStatus.Information = sizeof info;
  return STATUS_SUCCESS;
}

NTSTATUS HandleSetInformation(HostVolume*, IRP* irp) {
  Open o;
  if (!OpenOf(irp, &o)) return STATUS_INVALID_DEVICE_REQUEST;
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG length = stack->Parameters.SetFile.Length;
  const void* buffer = DataBuffer(irp);
  auto fits = [&](size_t need) { return buffer && length >= need; };
  switch (stack->Parameters.SetFile.FileInformationClass) {
    case FileBasicInformation: {
      if (!fits(sizeof(FILE_BASIC_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
      FILE_BASIC_INFORMATION info;
      std::memcpy(&info, buffer, sizeof info);
      return SetBasic(o, info);
    }
    case FileEndOfFileInformation: {
      if (!fits(sizeof(FILE_END_OF_FILE_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
      FILE_END_OF_FILE_INFORMATION info;
      std::memcpy(&info, buffer, sizeof info);
      return SetEndOfFile(o, info.EndOfFile.QuadPart);
    }
    case FileAllocationInformation: {
      if (!fits(sizeof(FILE_ALLOCATION_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
      FILE_ALLOCATION_INFORMATION info;
      std::memcpy(&info, buffer, sizeof info);
      return SetAllocation(o, info.AllocationSize.QuadPart);
    }
    case FileDispositionInformation: {
      if (!fits(sizeof(FILE_DISPOSITION_INFORMATION))) return STATUS_INFO_LENGTH_MISMATCH;
      FILE_DISPOSITION_INFORMATION info;
      std::memcpy(&info, buffer, sizeof info);
      return SetDisposition(o, info.DeleteFile != 0);
    }
    case FileRenameInformation:
      return SetRename(o.fcb, o.ccb, stack, buffer, length);
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
}

}  // namespace hostfs
