// Rename within a volume: names stay unique without regard to case, an
// existing target is replaced only when asked and only when it is a file
// nobody has open or a symbolic link, and a folder with open files below it
// is not moved.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "HostVolume.h"

namespace hostfs {

namespace {

// The target path of a rename: a full path within the volume ("\a\b", or
// "\??\X:\a\b" with the drive dropped), a name in the target folder the I/O
// manager opened (SetFile.FileObject), or a bare name in the file's own
// folder.
NTSTATUS TargetPath(const HostFcb* fcb, IO_STACK_LOCATION* stack, const FILE_RENAME_INFORMATION* info,
                    std::u16string* target) {
  if (info->RootDirectory) return STATUS_INVALID_PARAMETER;
  std::u16string name(info->FileName, info->FileNameLength / sizeof(char16_t));
  if (name.rfind(u"\\??\\", 0) == 0) {
    size_t colon = name.find(u':');
    if (colon == std::u16string::npos) return STATUS_OBJECT_NAME_INVALID;
    name = name.substr(colon + 1);
  }
  FILE_OBJECT* folder = stack->Parameters.SetFile.FileObject;
  if (folder) {
    auto* folder_fcb = static_cast<HostFcb*>(folder->FsContext);
    if (!folder_fcb || !folder_fcb->directory || folder_fcb->volume != fcb->volume)
      return STATUS_INVALID_PARAMETER;
    size_t slash = name.rfind(u'\\');
    *target = JoinPath(folder_fcb->path, slash == std::u16string::npos ? name : name.substr(slash + 1));
    return STATUS_SUCCESS;
  }
  if (!name.empty() && name[0] == u'\\') {
    *target = name;
    return STATUS_SUCCESS;
  }
  if (name.find(u'\\') != std::u16string::npos) return STATUS_OBJECT_NAME_INVALID;
  size_t slash = fcb->path.rfind(u'\\');
  *target = JoinPath(fcb->path.substr(0, slash == 0 ? 1 : slash), name);
  return STATUS_SUCCESS;
}

// True when any open file lies below `folder`.
bool HasOpenBelow(const HostVolume* volume, const std::u16string& folder_key) {
  std::u16string prefix = folder_key + u"\\";
  auto it = volume->fcbs.lower_bound(prefix);
  return it != volume->fcbs.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// The calling thread's GvHostFsHostRenameScope, if any.
thread_local const GvHostFsHostRenameScope::Around* t_rename_around = nullptr;

NTSTATUS RenameHost(int from_dir, const std::string& from, int to_dir, const std::string& to, unsigned flags) {
  int made = -1;
  auto rename = [&] {
    made = renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags);
    return made == 0;
  };
  if (t_rename_around) (*t_rename_around)(rename);
  else rename();
  if (made != 0) {
    if (errno == EINVAL) return STATUS_INVALID_PARAMETER;  // a folder into itself
    return GvNtStatusFromErrno(errno);
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS SetRename(HostFcb* fcb, HostCcb* ccb, IO_STACK_LOCATION* stack, const void* buffer, ULONG length) {
  constexpr ULONG kHead = offsetof(FILE_RENAME_INFORMATION, FileName);
  if (!buffer || length < kHead) return STATUS_INFO_LENGTH_MISMATCH;
  const auto* info = static_cast<const FILE_RENAME_INFORMATION*>(buffer);
  if (info->FileNameLength > length - kHead || info->FileNameLength % 2) return STATUS_INFO_LENGTH_MISMATCH;
  if (!ccb->del) return STATUS_ACCESS_DENIED;
  HostVolume* volume = fcb->volume;
  std::unique_lock<std::mutex> lock(volume->mutex);
  std::optional<Resolved> resolved_from, resolved_to;
  bool to_resolved = false;
  NTSTATUS status = ResolveIndexed(lock, [&]() -> NTSTATUS {
    resolved_from.emplace();
    resolved_to.emplace();
    to_resolved = false;
    if (fcb->path.size() <= 1) return STATUS_INVALID_PARAMETER;
    std::u16string target;
    NTSTATUS s = TargetPath(fcb, stack, info, &target);
    if (!NT_SUCCESS(s)) return s;
    std::vector<std::u16string> from_parts, to_parts;
    s = SplitPath(fcb->path, &from_parts);
    if (NT_SUCCESS(s)) s = SplitPath(target, &to_parts);
    if (!NT_SUCCESS(s)) return s;
    if (to_parts.empty()) return STATUS_OBJECT_NAME_INVALID;
    s = Resolve(volume, from_parts, &*resolved_from);
    if (!NT_SUCCESS(s)) return s;
    if (resolved_from->host.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    to_resolved = true;
    return Resolve(volume, to_parts, &*resolved_to);
  });
  Resolved& from = *resolved_from;
  Resolved& to = *resolved_to;
  // A symbolic link is never opened, but a rename may replace it.
  bool link_target = to_resolved && status == STATUS_ACCESS_DENIED && !to.host.empty() && S_ISLNK(to.st.st_mode);
  if (!NT_SUCCESS(status) && !link_target) return status;
  std::u16string old_key = Upcase(fcb->path);
  if (fcb->directory && HasOpenBelow(volume, old_key)) return STATUS_ACCESS_DENIED;

  std::string wanted = GvUtf16ToUtf8(to.wanted);
  bool same_entry = !to.host.empty() && to.st.st_ino == from.st.st_ino && to.st.st_dev == from.st.st_dev;
  if (!to.host.empty() && !same_entry) {
    if (!info->ReplaceIfExists) return STATUS_OBJECT_NAME_COLLISION;
    std::u16string to_key = Upcase(JoinPath(to.parent_path, GvUtf8ToUtf16(to.host)));
    if (volume->fcbs.count(to_key) || S_ISDIR(to.st.st_mode)) return STATUS_ACCESS_DENIED;
    status = RenameHost(from.parent, from.host, to.parent, to.host, 0);
    if (!NT_SUCCESS(status)) return status;
    if (to.host != wanted) RenameHost(to.parent, to.host, to.parent, wanted, RENAME_NOREPLACE);
    struct stat check;
    if (fstatat(to.parent, wanted.c_str(), &check, AT_SYMLINK_NOFOLLOW) != 0) wanted = to.host;
  } else if (same_entry) {
    if (to.host != wanted) {
      status = RenameHost(from.parent, from.host, to.parent, wanted, 0);
      if (!NT_SUCCESS(status)) return status;
    }
  } else {
    status = RenameHost(from.parent, from.host, to.parent, wanted, RENAME_NOREPLACE);
    if (!NT_SUCCESS(status)) return status;
  }
  if (fcb->directory) FolderChanged(volume);
  DrainNameChanges();  // as a removal does (Create.cpp)
  if (fcb->in_table) volume->fcbs.erase(fcb->entry);
  fcb->path = JoinPath(to.parent_path, GvUtf8ToUtf16(wanted));
  if (fcb->in_table) fcb->entry = volume->fcbs.insert_or_assign(Upcase(fcb->path), fcb).first;
  return STATUS_SUCCESS;
}

}  // namespace hostfs

GvHostFsHostRenameScope::GvHostFsHostRenameScope(Around around)
    : around_(std::move(around)), outer_(hostfs::t_rename_around) {
  hostfs::t_rename_around = &around_;
}

GvHostFsHostRenameScope::~GvHostFsHostRenameScope() { hostfs::t_rename_around = outer_; }
