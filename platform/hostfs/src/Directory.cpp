// Directory listings, "." and ".." first below the root; only files and
// folders are listed (links and other host entries are not part of the
// volume). A plain listing is a snapshot taken at the first query (or a
// restart), sorted by name without regard to case. A listing of owners or
// held marks (the usage count's) reads the folder as it goes, in the host's
// order: each call reads the entries it hands over, so a call's work is
// bounded by its buffer whatever the folder's size, and what an entry says
// of its file is what the file was at that call. Such a listing whose
// pattern is one name (no wildcard) looks that name up instead of reading
// the folder: the entry of that spelling, else those equal to it without
// regard to case (the folder's case-folded index), so asking after one
// name costs one look-up whatever the folder's size.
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

// The host entries of the open folder, sorted.
NTSTATUS Snapshot(HostFcb* fcb, HostCcb* ccb) {
  ccb->listing.clear();
  ccb->next = 0;
  int fd = openat(ccb->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return GvNtStatusFromErrno(errno);
  DIR* listing = fdopendir(fd);
  if (!listing) {
    close(fd);
    return GvNtStatusFromErrno(errno);
  }
  // Each entry with its name upcased once, the key of the sort.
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
  }
  closedir(listing);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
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

// Opens the folder's stream of a listing of owners or held marks afresh,
// with "." and ".." to come first below the root.
NTSTATUS StartStream(HostFcb* fcb, HostCcb* ccb) {
  ccb->listing.clear();
  ccb->next = 0;
  ccb->stream.reset();
  ccb->streamed = 0;
  ccb->held_back.clear();
  int fd = openat(ccb->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return GvNtStatusFromErrno(errno);
  ccb->stream.reset(fdopendir(fd));
  if (!ccb->stream) {
    close(fd);
    return GvNtStatusFromErrno(errno);
  }
  if (fcb->path != u"\\") {
    struct stat self;
    if (fstat(ccb->fd, &self) == 0) {
      ccb->listing.push_back(EntryOf(u".", self));
      ccb->listing.push_back(EntryOf(u"..", self));
    }
  }
  ccb->listed = true;
  return STATUS_SUCCESS;
}

// The next entry of a folder's stream as it is now, read into *e from its
// host name: false when the entry is not part of the volume or does not
// match the listing's pattern (told before the entry is read, so a listing
// of one name reads no other file). A name the
// folder no longer holds as a file or folder (removed, or made something
// else, since the stream met it) is handed over as gone (OWNER_ENTRY_GONE),
// so the caller knows the name was looked at then and found absent.
bool ReadStreamed(HostVolume* volume, HostFcb* fcb, HostCcb* ccb, int dir, const std::string& host, bool owners,
                  DirEntry* e) {
  std::u16string wide;
  if (!VolumeName(host.c_str(), &wide) || wide.size() > 255 || !Matches(ccb->pattern, wide)) return false;
  struct stat st;
  if (fstatat(dir, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    *e = DirEntry{};
    e->name = std::move(wide);
    e->directory = false;
    e->size = 0;
    e->owner_flags = OWNER_ENTRY_GONE;
    return true;
  }
  *e = EntryOf(wide, st);
  if (e->directory) return true;
  if (owners && !volume->fat) {
    e->owner = OwnerOfEntry(dir, host.c_str(), st.st_uid);
    e->owner_flags |= OWNER_ENTRY_KNOWN;
  }
  // Held open without sharing: an open for reading that shares everything
  // would be refused.
  std::lock_guard<std::mutex> lock(volume->mutex);
  if (volume->fcbs.empty()) return true;
  std::u16string folder = fcb->in_table ? fcb->entry->first : Upcase(fcb->path);
  auto found = volume->fcbs.find(JoinPath(folder, Upcase(e->name)));
  if (found != volume->fcbs.end() && found->second->shared_read < found->second->open_count)
    e->owner_flags |= OWNER_ENTRY_HELD;
  return true;
}

// Whether a listing's pattern is one name: no wildcard, nor a dot entry's
// name (those come from the folder, not from a look-up).
bool OneName(std::u16string_view pattern) {
  if (pattern.empty() || pattern == u"." || pattern == u"..") return false;
  return pattern.find_first_of(u"*?<>\"") == std::u16string_view::npos;
}

// A listing of owners or held marks whose pattern is one name: the entries
// of that name, read as a streamed listing reads them, are the whole
// listing. The name under its own spelling is one host look-up; when it is
// not there, the folder's case-folded index gives its other spellings
// (none: the name is absent). Only a host without that index lists the
// folder (as a streamed listing of the pattern). Nothing "gone" is handed
// over: a name that is not there is absent, as the listing's end says.
NTSTATUS LookUpOneName(HostVolume* volume, HostFcb* fcb, HostCcb* ccb, FILE_INFORMATION_CLASS cls) {
  ccb->listing.clear();
  ccb->next = 0;
  ccb->stream.reset();
  ccb->streamed = 0;
  ccb->held_back.clear();
  const bool owners = cls == FileOwnerDirectoryInformation;
  auto add = [&](const std::string& host) {
    DirEntry e;
    if (ReadStreamed(volume, fcb, ccb, ccb->fd, host, owners, &e) && !(e.owner_flags & OWNER_ENTRY_GONE))
      ccb->listing.push_back(std::move(e));
  };
  ccb->listed = true;
  // A name holding a separator or a null names no entry of this folder.
  if (ccb->pattern.find_first_of(std::u16string_view(u"/\\\0", 3)) != std::u16string::npos) return STATUS_SUCCESS;
  std::string exact = GvUtf16ToUtf8(ccb->pattern);
  struct stat st;
  if (GvUtf8ToUtf16(exact) == ccb->pattern && fstatat(ccb->fd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    add(exact);
  } else {
    struct stat folder;
    if (fstat(ccb->fd, &folder) != 0) return GvNtStatusFromErrno(errno);
    std::vector<std::string> spellings;
    if (!FindFolded(ccb->fd, {folder.st_dev, folder.st_ino}, Upcase(ccb->pattern), &spellings))
      return StartStream(fcb, ccb);
    for (const std::string& host : spellings)
      if (host != exact) add(host);
  }
  return STATUS_SUCCESS;
}

// The next host name of the stream that may be part of the volume; empty at
// its end.
std::string NextHostName(HostCcb* ccb) {
  if (!ccb->held_back.empty()) return std::exchange(ccb->held_back, std::string());
  while (struct dirent* d = readdir(ccb->stream.get())) {
    if (!std::strcmp(d->d_name, ".") || !std::strcmp(d->d_name, "..")) continue;
    if (d->d_type != DT_UNKNOWN && d->d_type != DT_REG && d->d_type != DT_DIR) continue;
    return d->d_name;
  }
  return std::string();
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
  const bool streamed = cls != FileDirectoryInformation;
  if (first) {
    const UNICODE_STRING* pattern = stack->Parameters.QueryDirectory.FileName;
    ccb->pattern = pattern && pattern->Length ? std::u16string(pattern->Buffer, pattern->Length / 2) : u"*";
    NTSTATUS status = !streamed                ? Snapshot(fcb, ccb)
                      : OneName(ccb->pattern) ? LookUpOneName(volume, fcb, ccb, cls)
                                              : StartStream(fcb, ccb);
    if (!NT_SUCCESS(status)) return status;
    ccb->listed_class = cls;
  }
  ULONG used = 0, last = 0;
  bool any = false;
  bool single = stack->Flags & SL_RETURN_SINGLE_ENTRY;
  // Puts one entry in the buffer: false when it does not fit (the first
  // that does not fit fails the call instead, so nothing is skipped).
  NTSTATUS overflow = STATUS_SUCCESS;
  auto put = [&](const DirEntry& e, ULONG index) {
    ULONG at = (used + 7) & ~7u;
    if (at > length) return false;
    ULONG size = streamed
                     ? PutEntry<FILE_OWNER_DIRECTORY_INFORMATION>(e, volume->cluster, index, buffer + at, length - at)
                     : PutEntry<FILE_DIRECTORY_INFORMATION>(e, volume->cluster, index, buffer + at, length - at);
    if (size == 0) {
      if (!any) overflow = STATUS_BUFFER_OVERFLOW;
      return false;
    }
    if (any) {
      ULONG offset = at - last;
      std::memcpy(buffer + last, &offset, sizeof offset);
    }
    last = at;
    used = at + size;
    any = true;
    return true;
  };
  bool full = false;
  while (ccb->next < ccb->listing.size() && !(single && any)) {
    const DirEntry& e = ccb->listing[ccb->next];
    if (Matches(ccb->pattern, e.name) && !put(e, static_cast<ULONG>(ccb->next))) {
      full = true;
      break;
    }
    ccb->next++;
  }
  if (streamed && ccb->stream) {
    const bool owners = cls == FileOwnerDirectoryInformation;
    DirEntry e;
    while (!full && !(single && any)) {
      std::string host = NextHostName(ccb);
      if (host.empty()) break;
      if (!ReadStreamed(volume, fcb, ccb, dirfd(ccb->stream.get()), host, owners, &e)) continue;
      if (!put(e, static_cast<ULONG>(ccb->listing.size()) + ccb->streamed)) {
        ccb->held_back = std::move(host);  // read again, as it is then, at the next call
        break;
      }
      ccb->streamed++;
    }
  }
  if (!NT_SUCCESS(overflow)) return overflow;
  if (!any) return first ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES;
  irp->IoStatus.Information = used;
  return STATUS_SUCCESS;
}

}  // namespace hostfs
