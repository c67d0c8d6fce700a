// Directory listings: a snapshot taken at the first query (or a restart),
// sorted by name without regard to case, "." and ".." first below the root;
// only files and folders are listed (links and other host entries are not
// part of the volume).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "HostVolume.h"

namespace hostfs {

namespace {

// "*" and "?" without regard to case.
bool Matches(std::u16string_view pattern, std::u16string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern == u"*") return true;
  if (pattern[0] == u'*') {
    for (size_t skip = 0; skip <= name.size(); ++skip)
      if (Matches(pattern.substr(1), name.substr(skip))) return true;
    return false;
  }
  if (name.empty()) return false;
  if (pattern[0] != u'?' && RtlUpcaseUnicodeChar(pattern[0]) != RtlUpcaseUnicodeChar(name[0])) return false;
  return Matches(pattern.substr(1), name.substr(1));
}

DirEntry EntryOf(const std::u16string& name, const struct stat& st) {
  DirEntry e;
  e.name = name;
  e.directory = S_ISDIR(st.st_mode);
  e.size = e.directory ? 0 : static_cast<LONGLONG>(st.st_size);
  e.atime = st.st_atim;
  e.mtime = st.st_mtim;
  e.ctime = st.st_ctim;
  return e;
}

// The name of a host entry as the volume shows it, in `wide`: false when it
// is not valid UTF-8 (such an entry is not part of the volume). Names of
// ASCII alone, most of them, are widened without a round trip.
bool VolumeName(const char* host, std::u16string* wide) {
  size_t length = std::strlen(host);
  bool ascii = true;
  for (size_t i = 0; i < length && ascii; ++i) ascii = static_cast<unsigned char>(host[i]) < 0x80;
  if (ascii) {
    wide->assign(host, host + length);
    return true;
  }
  *wide = GvUtf8ToUtf16(host);
  return GvUtf16ToUtf8(*wide) == host;
}

// Marks the files of a sorted listing of owners that are held open so that
// an open for reading that shares everything would be refused by an open of
// this volume. The open files directly in the folder are found from the
// folder's range of the open-file table when that range is no longer than
// the listing, else each file is looked up.
void MarkHeld(HostVolume* volume, HostFcb* folder, std::vector<std::pair<std::u16string, DirEntry>>* entries) {
  auto held = [](const HostFcb* open) { return open->shared_read < open->open_count; };
  std::lock_guard<std::mutex> lock(volume->mutex);
  if (volume->fcbs.empty()) return;
  std::u16string prefix = folder->in_table ? folder->entry->first : Upcase(folder->path);
  std::u16string base = prefix;
  if (base.empty() || base.back() != u'\\') base += u'\\';
  size_t seen = 0;
  auto it = volume->fcbs.lower_bound(base);
  for (; it != volume->fcbs.end() && seen <= entries->size(); ++it, ++seen) {
    const std::u16string& key = it->first;
    if (key.compare(0, base.size(), base) != 0) return;  // past the folder's range
    if (key.size() == base.size()) continue;               // the root itself
    std::u16string_view rest = std::u16string_view(key).substr(base.size());
    if (rest.find(u'\\') != std::u16string_view::npos || !held(it->second)) continue;
    auto found = std::lower_bound(entries->begin(), entries->end(), rest,
                                  [](const auto& e, std::u16string_view name) { return e.first < name; });
    if (found != entries->end() && found->first == rest && !found->second.directory)
      found->second.owner_flags |= OWNER_ENTRY_HELD;
  }
  if (it == volume->fcbs.end()) return;
  // More open below the folder than it lists: each file is looked up.
  for (auto& [key, e] : *entries) {
    if (e.directory) continue;
    auto found = volume->fcbs.find(JoinPath(prefix, key));
    if (found != volume->fcbs.end() && held(found->second)) e.owner_flags |= OWNER_ENTRY_HELD;
  }
}

// The host entries of the open folder, sorted. `marks` asks for the held
// marks of a listing of owners (MarkHeld), `owners` for each file's owner
// too, which costs a second host call a file.
NTSTATUS Snapshot(HostVolume* volume, HostFcb* fcb, HostCcb* ccb, bool marks, bool owners) {
  ccb->listing.clear();
  ccb->next = 0;
  int fd = openat(ccb->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return GvNtStatusFromErrno(errno);
  DIR* listing = fdopendir(fd);
  if (!listing) {
    close(fd);
    return GvNtStatusFromErrno(errno);
  }
  // Each entry with its name upcased once, the key of the sort. A listing
  // of owners gives each file's owner on a volume that keeps owners.
  std::vector<std::pair<std::u16string, DirEntry>> entries;
  std::u16string wide;
  while (struct dirent* d = readdir(listing)) {
    if (!std::strcmp(d->d_name, ".") || !std::strcmp(d->d_name, "..")) continue;
    if (d->d_type != DT_UNKNOWN && d->d_type != DT_REG && d->d_type != DT_DIR) continue;
    if (!VolumeName(d->d_name, &wide) || wide.size() > 255) continue;
    struct stat st;
    if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    entries.emplace_back(Upcase(wide), EntryOf(wide, st));
    DirEntry& e = entries.back().second;
    if (owners && !e.directory && !volume->fat) {
      e.owner = OwnerOfEntry(fd, d->d_name, st.st_uid);
      e.owner_flags |= OWNER_ENTRY_KNOWN;
    }
  }
  closedir(listing);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (marks) MarkHeld(volume, fcb, &entries);
  ccb->listing.reserve(entries.size() + 2);
  if (fcb->path != u"\\") {
    struct stat self;
    if (fstat(ccb->fd, &self) == 0) {
      ccb->listing.push_back(EntryOf(u".", self));
      ccb->listing.push_back(EntryOf(u"..", self));
    }
  }
  for (auto& e : entries) ccb->listing.push_back(std::move(e.second));
  ccb->listed = true;
  return STATUS_SUCCESS;
}

// Writes one entry at `out` when it fits `room`; returns its size, 0 when
// it does not fit.
template <typename Info>
ULONG PutEntry(const DirEntry& e, ULONG cluster, ULONG index, char* out, ULONG room) {
  constexpr ULONG kHead = offsetof(Info, FileName);
  ULONG name_bytes = static_cast<ULONG>(e.name.size() * sizeof(char16_t));
  if (room < kHead + name_bytes) return 0;
  Info info{};
  if constexpr (std::is_same_v<Info, FILE_OWNER_DIRECTORY_INFORMATION>) {
    info.EntryFlags = e.owner_flags;
    if (e.owner_flags & OWNER_ENTRY_KNOWN) std::memcpy(info.Owner, &e.owner, RtlLengthSid(&e.owner));
  }
  info.FileIndex = index;
  info.CreationTime.QuadPart = NtTime(e.mtime);
  info.LastAccessTime.QuadPart = NtTime(e.atime);
  info.LastWriteTime.QuadPart = NtTime(e.mtime);
  info.ChangeTime.QuadPart = NtTime(e.ctime);
  info.EndOfFile.QuadPart = e.size;
  info.AllocationSize.QuadPart = RoundToCluster(e.size, cluster);
  info.FileAttributes = e.directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  info.FileNameLength = name_bytes;
  std::memcpy(out, &info, kHead);
  std::memcpy(out + kHead, e.name.data(), name_bytes);
  return kHead + name_bytes;
}

}  // namespace

NTSTATUS HandleDirectoryControl(HostVolume* volume, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction != IRP_MN_QUERY_DIRECTORY) return STATUS_INVALID_DEVICE_REQUEST;
  FILE_OBJECT* file = stack->FileObject;
  auto* fcb = static_cast<HostFcb*>(file ? file->FsContext : nullptr);
  auto* ccb = static_cast<HostCcb*>(file ? file->FsContext2 : nullptr);
  if (!fcb || !ccb || ccb->fd < 0) return STATUS_INVALID_DEVICE_REQUEST;
  if (!fcb->directory) return STATUS_INVALID_PARAMETER;
  FILE_INFORMATION_CLASS cls = stack->Parameters.QueryDirectory.FileInformationClass;
  if (cls != FileDirectoryInformation && cls != FileOwnerDirectoryInformation && cls != FileHeldDirectoryInformation)
    return STATUS_INVALID_INFO_CLASS;
  char* buffer = static_cast<char*>(DataBuffer(irp));
  ULONG length = stack->Parameters.QueryDirectory.Length;
  if (!buffer) return STATUS_INVALID_PARAMETER;
  // A listing of owners or held marks reads more of each entry: a change of
  // class lists anew.
  bool first = !ccb->listed || (stack->Flags & SL_RESTART_SCAN) || ccb->listed_class != cls;
  if (first) {
    const UNICODE_STRING* pattern = stack->Parameters.QueryDirectory.FileName;
    ccb->pattern = pattern && pattern->Length ? std::u16string(pattern->Buffer, pattern->Length / 2) : u"*";
    NTSTATUS status =
        Snapshot(volume, fcb, ccb, cls != FileDirectoryInformation, cls == FileOwnerDirectoryInformation);
    if (!NT_SUCCESS(status)) return status;
    ccb->listed_class = cls;
  }
  ULONG used = 0, last = 0;
  bool any = false;
  bool single = stack->Flags & SL_RETURN_SINGLE_ENTRY;
  while (ccb->next < ccb->listing.size()) {
    const DirEntry& e = ccb->listing[ccb->next];
    if (!Matches(ccb->pattern, e.name)) {
      ccb->next++;
      continue;
    }
    ULONG at = (used + 7) & ~7u;
    if (at > length) break;
    ULONG size = cls != FileDirectoryInformation
                     ? PutEntry<FILE_OWNER_DIRECTORY_INFORMATION>(e, volume->cluster, static_cast<ULONG>(ccb->next),
                                                                  buffer + at, length - at)
                     : PutEntry<FILE_DIRECTORY_INFORMATION>(e, volume->cluster, static_cast<ULONG>(ccb->next),
                                                            buffer + at, length - at);
    if (size == 0) {
      if (!any) return STATUS_BUFFER_OVERFLOW;  // not even one entry fits: nothing is skipped
      break;
    }
    if (any) {
      ULONG offset = at - last;
      std::memcpy(buffer + last, &offset, sizeof offset);
    }
    last = at;
    used = at + size;
    any = true;
    ccb->next++;
    if (single) break;
  }
  if (!any) return first ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES;
  irp->IoStatus.Information = used;
  return STATUS_SUCCESS;
}

}  // namespace hostfs
