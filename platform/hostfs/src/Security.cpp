// Owners: a user SID is the host file's uid; any other owner SID is kept in
// the extended attribute trusted.gravonel.owner. FAT keeps no security: it
// answers a world descriptor and refuses changes.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "HostVolume.h"

namespace hostfs {

namespace {

struct OpenFile {
  HostFcb* fcb;
  HostCcb* ccb;
};

bool OpenOf(IRP* irp, OpenFile* o) {
  FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  o->fcb = static_cast<HostFcb*>(file ? file->FsContext : nullptr);
  o->ccb = static_cast<HostCcb*>(file ? file->FsContext2 : nullptr);
  return o->fcb && o->ccb && o->ccb->fd >= 0;
}

// The owner SID of a host file: the stored SID when the attribute holds a
// valid one, else the SID of its uid.
SID OwnerOf(int fd, const struct stat& st) {
  SID sid{};
  ssize_t got = fgetxattr(fd, kGvOwnerAttribute, &sid, sizeof sid);
  if (got > 0 && GvValidSidBytes(&sid, static_cast<size_t>(got))) return sid;
  return GvUserSid(st.st_uid);
}

// The attribute `attribute` of the entry `name` of the open folder (never
// following a link) into `value`; its size, or -1. Kernels from 6.13 answer
// getxattrat relative to the folder; older ones (or a system-call filter
// that refuses it) take the folder's /proc path.
ssize_t EntryAttribute(int dir_fd, const char* name, const char* attribute, void* value, size_t size) {
  constexpr long kGetXattrAt = 464;  // the same number in every architecture's table
  struct XattrArgs {                 // struct xattr_args
    uint64_t value;
    uint32_t size;
    uint32_t flags;
  };
  static std::atomic<bool> no_getxattrat{false};
  if (!no_getxattrat.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
    long got = ::syscall(kGetXattrAt, dir_fd, name, AT_SYMLINK_NOFOLLOW, attribute, &args, sizeof args);
    if (got >= 0 || errno == ENODATA) return got;
    if (errno == ENOSYS || errno == EPERM) no_getxattrat.store(true, std::memory_order_relaxed);
  }
  char path[PATH_MAX + 40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dir_fd, name);
  return ::lgetxattr(path, attribute, value, size);
}

NTSTATUS Reply(IRP* irp, const void* owner, const void* group, bool null_dacl, ULONG length) {
  void* buffer = DataBuffer(irp);
  size_t need = GvBuildSelfRelativeDescriptor(owner, group, null_dacl, nullptr, 0);
  if (!buffer || length < need) {
    irp->IoStatus.Information = need;
    return STATUS_BUFFER_TOO_SMALL;
  }
  GvBuildSelfRelativeDescriptor(owner, group, null_dacl, buffer, length);
  irp->IoStatus.Information = need;
  return STATUS_SUCCESS;
}

}  // namespace

SID OwnerOfEntry(int dir_fd, const char* name, uid_t uid) {
  SID sid{};
  ssize_t got = EntryAttribute(dir_fd, name, kGvOwnerAttribute, &sid, sizeof sid);
  if (got > 0 && GvValidSidBytes(&sid, static_cast<size_t>(got))) return sid;
  return GvUserSid(uid);
}

NTSTATUS HandleQuerySecurity(HostVolume* volume, IRP* irp) {
  OpenFile o;
  if (!OpenOf(irp, &o)) return STATUS_INVALID_DEVICE_REQUEST;
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  SECURITY_INFORMATION wanted = stack->Parameters.QuerySecurity.SecurityInformation;
  ULONG length = stack->Parameters.QuerySecurity.Length;
  if (volume->fat) {
    SID world = GvEveryoneSid();
    return Reply(irp, (wanted & OWNER_SECURITY_INFORMATION) ? &world : nullptr,
                 (wanted & GROUP_SECURITY_INFORMATION) ? &world : nullptr,
                 wanted & DACL_SECURITY_INFORMATION, length);
  }
  struct stat st;
  if (int error = StatOpen(o.fcb, o.ccb, &st)) return GvNtStatusFromErrno(error);
  SID owner = OwnerOf(o.ccb->fd, st);
  SID group = GvGroupSid(st.st_gid);
  return Reply(irp, (wanted & OWNER_SECURITY_INFORMATION) ? &owner : nullptr,
               (wanted & GROUP_SECURITY_INFORMATION) ? &group : nullptr, false, length);
}

NTSTATUS HandleSetSecurity(HostVolume* volume, IRP* irp) {
  OpenFile o;
  if (!OpenOf(irp, &o)) return STATUS_INVALID_DEVICE_REQUEST;
  if (volume->fat) return STATUS_INVALID_DEVICE_REQUEST;
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  SECURITY_INFORMATION what = stack->Parameters.SetSecurity.SecurityInformation;
  const void* descriptor = stack->Parameters.SetSecurity.SecurityDescriptor;
  if (what & ~(OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) return STATUS_NOT_SUPPORTED;
  if (!descriptor) return STATUS_INVALID_PARAMETER;
  // The descriptor's length is not part of the request: a self-relative one
  // is read no further than its largest possible size.
  constexpr size_t kMaxDescriptor = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + 2 * sizeof(SID);
  const SID* owner = nullptr;
  std::optional<gid_t> gid;
  if (what & OWNER_SECURITY_INFORMATION) {
    owner = GvSecurityDescriptorOwner(descriptor, kMaxDescriptor);
    if (!owner) return STATUS_INVALID_SID;
  }
  if (what & GROUP_SECURITY_INFORMATION) {
    const SID* group = GvSecurityDescriptorGroup(descriptor, kMaxDescriptor);
    if (!group) return STATUS_INVALID_SID;
    gid = GvSidToGid(group);
    if (!gid) return STATUS_INVALID_PARAMETER;
  }
  if (owner) {
    std::optional<uid_t> uid = GvSidToUid(owner);
    if (uid) {
      if (fchown(o.ccb->fd, *uid, static_cast<gid_t>(-1)) != 0) return GvNtStatusFromErrno(errno);
      if (fremovexattr(o.ccb->fd, kGvOwnerAttribute) != 0 && errno != ENODATA)
        return GvNtStatusFromErrno(errno);
    } else if (fsetxattr(o.ccb->fd, kGvOwnerAttribute, owner, RtlLengthSid(owner), 0) != 0) {
      return GvNtStatusFromErrno(errno);
    }
  }
  if (gid && fchown(o.ccb->fd, static_cast<uid_t>(-1), *gid) != 0) return GvNtStatusFromErrno(errno);
  return STATUS_SUCCESS;
}

}  // namespace hostfs
