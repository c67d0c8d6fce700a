#include "win32/FindExtra.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "nt/UnicodeString.h"
#include "win32/Error.h"
#include "win32/ErrorMap.h"
#include "win32/File.h"
#include "win32/Handle.h"
#include "win32/VolumePath.h"

namespace {

// Seconds and nanoseconds since 1970 as a file time (100 ns since 1601).
uint64_t FileTimeOf(int64_t seconds, uint32_t nanoseconds) {
  constexpr int64_t kEpochDelta = 11644473600LL;
  int64_t s = seconds + kEpochDelta;
  if (s < 0) return 0;
  return static_cast<uint64_t>(s) * 10000000ULL + nanoseconds / 100;
}

FILETIME Split(uint64_t t) {
  return FILETIME{static_cast<DWORD>(t & 0xFFFFFFFFu), static_cast<DWORD>(t >> 32)};
}

// One entry of a search, its name kept in the search's name store.
struct Entry {
  uint32_t name_offset;
  uint32_t name_length;
  uint32_t attributes;
  uint32_t uid;
  uint32_t gid;
  uint32_t mode;
  // The access-list mark: read when first asked for (most walks never ask).
  enum : uint8_t { kAclUnknown, kAclBase, kAclExtended } acl;
  uint64_t size;
  uint64_t created;
  uint64_t accessed;
  uint64_t written;
};

class FindSearch : public GvHandleObject {
 public:
  FindSearch() : GvHandleObject(GvHandleKind::kFind) {}
  ~FindSearch() override {
    if (folder >= 0) ::close(folder);
  }

  std::string names;
  std::vector<Entry> entries;
  size_t next = 0;  // index of the next entry to return
  bool fat = false;
  int folder = -1;  // the folder searched, kept open for searches of its folders
  dev_t device = 0;  // the volume's device

  const char* NameOf(const Entry& e) const { return names.data() + e.name_offset; }

  void Fill(WIN32_FIND_DATAA* data, const Entry& e) const {
    std::memset(data, 0, sizeof *data);
    data->dwFileAttributes = e.attributes;
    data->ftCreationTime = Split(e.created);
    data->ftLastAccessTime = Split(e.accessed);
    data->ftLastWriteTime = Split(e.written);
    data->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(e.size & 0xFFFFFFFFu);
    std::memcpy(data->cFileName, NameOf(e), e.name_length);
    data->cFileName[e.name_length] = '\0';
  }
};

// Decodes the UTF-16 unit at a name's position (two units for a character
// beyond the basic plane, handed out one after the other).
struct Utf16Reader {
  const unsigned char* p;
  const unsigned char* end;
  char16_t pending = 0;

  bool Done() const { return pending == 0 && p >= end; }

  char16_t Next() {
    if (pending != 0) {
      char16_t unit = pending;
      pending = 0;
      return unit;
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      return static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || static_cast<size_t>(end - p) < n) {
      ++p;
      return c;  // not UTF-8: the byte stands for itself
    }
    uint32_t cp = n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) {
        ++p;
        return c;
      }
      cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    p += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      pending = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      return static_cast<char16_t>(0xD800 + (cp >> 10));
    }
    return RtlUpcaseUnicodeChar(static_cast<char16_t>(cp));
  }
};

// Upper-cased code units of a text, for wildcard matching.
std::u16string Units(const char* text, size_t length) {
  Utf16Reader r{reinterpret_cast<const unsigned char*>(text), reinterpret_cast<const unsigned char*>(text) + length};
  std::u16string out;
  out.reserve(length);
  while (!r.Done()) out.push_back(r.Next());
  return out;
}

// "*" any run, "?" one unit; iterative with one back-track point.
bool Glob(const std::u16string& name, const std::u16string& pattern) {
  size_t n = 0, p = 0, star = std::u16string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      mark = n;
    } else if (star != std::u16string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

bool MatchAll(const char* pattern, size_t length) {
  return (length == 1 && pattern[0] == '*') || (length == 3 && std::memcmp(pattern, "*.*", 3) == 0);
}

HANDLE FailFind(DWORD code) {
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

std::shared_ptr<FindSearch> SearchOf(HANDLE h) {
  auto search = GvLookupHandleAs<FindSearch>(h, GvHandleKind::kFind);
  if (!search) SetLastError(ERROR_INVALID_HANDLE);
  return search;
}

// Whether the entry `name` of the open folder carries an extended POSIX
// access list (its stored list is longer than the three base entries: a
// 4-byte header and 8 bytes per entry) or, for a folder, a default list.
// The size of attribute `attribute` of the entry `name` of the open folder
// (the link itself, never its target), or -1. Kernels from 6.13 answer
// getxattrat relative to the folder, which saves resolving a /proc path
// for every entry of a listing; older kernels take the /proc path.
ssize_t EntryAttributeSize(int dir_fd, const char* name, const char* attribute) {
  constexpr long kGetXattrAt = 464;  // getxattrat in every architecture's table
  struct XattrArgs {                 // struct xattr_args: no buffer, size 0
    uint64_t value = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
  };
  static std::atomic<bool> no_getxattrat{false};
  if (!no_getxattrat.load(std::memory_order_relaxed)) {
    XattrArgs args;
    long got = ::syscall(kGetXattrAt, dir_fd, name, AT_SYMLINK_NOFOLLOW, attribute, &args, sizeof args);
    if (got >= 0 || errno == ENODATA) return got;
    // Unknown to the kernel, or refused by a system-call filter that does not
    // know it: never asked again. Any other error is asked again by path.
    if (errno == ENOSYS || errno == EPERM) no_getxattrat.store(true, std::memory_order_relaxed);
  }
  char path[MAX_PATH + 40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dir_fd, name);
  return ::lgetxattr(path, attribute, nullptr, 0);
}

bool HasExtendedAcl(int dir_fd, const char* name, bool folder) {
  constexpr ssize_t kBaseListSize = 4 + 3 * 8;
  if (EntryAttributeSize(dir_fd, name, "system.posix_acl_access") > kBaseListSize) return true;
  return folder && EntryAttributeSize(dir_fd, name, "system.posix_acl_default") > 4;
}

// Reads the entries of the open folder `fd` that match the pattern into the
// search; the folder stays open.
DWORD ReadFolder(int fd, const char* pattern, size_t pattern_length, FindSearch* search) {
  bool all = MatchAll(pattern, pattern_length);
  constexpr size_t kBufferSize = 32768;
  // One buffer per thread, kept for its next folder: a walk reads thousands
  // of folders one after the other, and nothing here calls back into a read.
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new (std::nothrow) char[kBufferSize]);
  if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
  for (;;) {
    ssize_t got = ::getdents64(fd, buffer.get(), kBufferSize);
    if (got < 0) return GvWin32FromErrno(errno);
    if (got == 0) break;
    if (search->entries.empty()) {
      // Most folders fit one batch: names take at most its bytes, and a
      // record is at least 24 bytes. Larger folders grow as usual.
      search->names.reserve(static_cast<size_t>(got));
      search->entries.reserve(static_cast<size_t>(got) / 24);
    }
    for (ssize_t at = 0; at < got;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
      at += d->d_reclen;
      const char* name = d->d_name;
      size_t length = std::strlen(name);
      if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')) continue;
      if (length >= MAX_PATH) continue;  // cannot be carried in the find data
      if (!all && !GvNtMatchesPattern(name, length, pattern, pattern_length)) continue;
      struct statx sx;
      if (::statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                  STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_SIZE | STATX_ATIME | STATX_MTIME |
                      STATX_BTIME,
                  &sx) != 0) {
        continue;  // gone since the folder was read
      }
      Entry e{};
      e.name_offset = static_cast<uint32_t>(search->names.size());
      e.name_length = static_cast<uint32_t>(length);
      search->names.append(name, length + 1);
      mode_t type = sx.stx_mode & S_IFMT;
      if (type == S_IFDIR) {
        e.attributes = FILE_ATTRIBUTE_DIRECTORY;
      } else if (type == S_IFLNK) {
        e.attributes = FILE_ATTRIBUTE_REPARSE_POINT;
      } else {
        e.attributes = (sx.stx_mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
        e.size = sx.stx_size;
      }
      e.uid = sx.stx_uid;
      e.gid = sx.stx_gid;
      e.mode = sx.stx_mode;
      e.acl = !search->fat && (type == S_IFREG || type == S_IFDIR) ? Entry::kAclUnknown : Entry::kAclBase;
      e.written = FileTimeOf(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
      e.accessed = FileTimeOf(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
      e.created = (sx.stx_mask & STATX_BTIME) ? FileTimeOf(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) : e.written;
      search->entries.push_back(e);
    }
  }
  const std::string& names = search->names;
  std::sort(search->entries.begin(), search->entries.end(), [&names](const Entry& a, const Entry& b) {
    return GvNtCompareNames(names.data() + a.name_offset, a.name_length, names.data() + b.name_offset,
                            b.name_length) < 0;
  });
  return ERROR_SUCCESS;
}

// Reads the open folder `fd` (which the search takes over) into a new search
// and fills *data with its first entry.
HANDLE StartSearch(int fd, dev_t device, bool fat, const char* pattern, size_t pattern_length,
                   WIN32_FIND_DATAA* data) {
  auto search = std::shared_ptr<FindSearch>(new (std::nothrow) FindSearch());
  if (!search) {
    ::close(fd);
    return FailFind(ERROR_NOT_ENOUGH_MEMORY);
  }
  search->folder = fd;
  search->device = device;
  search->fat = fat;
  DWORD error = ReadFolder(fd, pattern, pattern_length, search.get());
  if (error != ERROR_SUCCESS) return FailFind(error);
  if (search->entries.empty()) return FailFind(ERROR_FILE_NOT_FOUND);
  search->Fill(data, search->entries[0]);
  search->next = 1;
  HANDLE h = GvInsertHandle(search);
  if (h == INVALID_HANDLE_VALUE) return h;
  SetLastError(ERROR_SUCCESS);
  return h;
}

}  // namespace

int GvNtCompareNames(const char* a, size_t a_length, const char* b, size_t b_length) {
  Utf16Reader ra{reinterpret_cast<const unsigned char*>(a), reinterpret_cast<const unsigned char*>(a) + a_length};
  Utf16Reader rb{reinterpret_cast<const unsigned char*>(b), reinterpret_cast<const unsigned char*>(b) + b_length};
  while (!ra.Done() && !rb.Done()) {
    char16_t x = ra.Next();
    char16_t y = rb.Next();
    if (x != y) return x < y ? -1 : 1;
  }
  if (ra.Done() && rb.Done()) return 0;
  return ra.Done() ? -1 : 1;
}

bool GvNtMatchesPattern(const char* name, size_t name_length, const char* pattern, size_t pattern_length) {
  if (MatchAll(pattern, pattern_length)) return true;
  if (pattern_length == 0) return false;
  std::u16string n = Units(name, name_length);
  std::u16string p = Units(pattern, pattern_length);
  if (p.size() >= 2 && p.back() == u'.' && p[p.size() - 2] != u'.') {
    // "X." matches names without an extension.
    if (n.find(u'.') != std::u16string::npos) return false;
    return Glob(n, p.substr(0, p.size() - 1));
  }
  if (Glob(n, p)) return true;
  if (p.size() >= 2 && p.compare(p.size() - 2, 2, u".*") == 0 && n.find(u'.') == std::u16string::npos)
    return Glob(n, p.substr(0, p.size() - 2));
  return false;
}

HANDLE GvFindFirstEntry(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
  if (lpFileName == nullptr || lpFindFileData == nullptr) return FailFind(ERROR_INVALID_PARAMETER);
  std::string requested(lpFileName);
  size_t cut = requested.find_last_of("\\/");
  if (cut == std::string::npos) {
    // "X:pattern" names nothing here (there is no current folder).
    return FailFind(ERROR_INVALID_NAME);
  }
  std::string folder = requested.substr(0, cut);
  std::string pattern = requested.substr(cut + 1);
  if (folder.size() == 2) folder += '\\';
  if (!pattern.empty() && !(MatchAll(pattern.c_str(), pattern.size()) || GvIsValidNtComponent(pattern.c_str(), pattern.size(), true)))
    return FailFind(ERROR_INVALID_NAME);
  int fd = -1;
  GvVolume volume;
  dev_t device = 0;
  DWORD error = GvOpenVolumeFolder(folder, &fd, &volume, &device);
  if (error != ERROR_SUCCESS) return FailFind(error);
  if (pattern.empty()) {
    ::close(fd);
    return FailFind(ERROR_FILE_NOT_FOUND);
  }
  return StartSearch(fd, device, volume.file_system != "NTFS", pattern.c_str(), pattern.size(), lpFindFileData);
}

HANDLE GvFindFirstChildEntry(HANDLE hParent, LPCSTR lpFolderName, LPCSTR lpPattern,
                             LPWIN32_FIND_DATAA lpFindFileData) {
  auto parent = SearchOf(hParent);
  if (!parent) return INVALID_HANDLE_VALUE;
  if (lpFolderName == nullptr || lpPattern == nullptr || lpFindFileData == nullptr)
    return FailFind(ERROR_INVALID_PARAMETER);
  size_t name_length = std::strlen(lpFolderName);
  size_t pattern_length = std::strlen(lpPattern);
  if (!GvIsValidNtComponent(lpFolderName, name_length, false)) return FailFind(ERROR_INVALID_NAME);
  if (pattern_length != 0 && !(MatchAll(lpPattern, pattern_length) ||
                               GvIsValidNtComponent(lpPattern, pattern_length, true)))
    return FailFind(ERROR_INVALID_NAME);
  if (parent->folder < 0) return FailFind(ERROR_INVALID_HANDLE);
  int fd = -1;
  DWORD error = GvOpenVolumeChild(parent->folder, lpFolderName, parent->device, &fd);
  if (error != ERROR_SUCCESS) return FailFind(error);
  if (pattern_length == 0) {
    ::close(fd);
    return FailFind(ERROR_FILE_NOT_FOUND);
  }
  return StartSearch(fd, parent->device, parent->fat, lpPattern, pattern_length, lpFindFileData);
}

BOOL GvFindNextEntry(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
  auto search = SearchOf(hFindFile);
  if (!search) return FALSE;
  if (lpFindFileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (search->next >= search->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  search->Fill(lpFindFileData, search->entries[search->next++]);
  return TRUE;
}

BOOL GvFindEnd(HANDLE hFindFile) {
  if (!SearchOf(hFindFile)) return FALSE;
  return CloseHandle(hFindFile);
}

// The entry a search returned last, or null (with the last error set).
static Entry* LastEntry(const std::shared_ptr<FindSearch>& search) {
  if (!search) return nullptr;
  if (search->next == 0 || search->next > search->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return nullptr;
  }
  return &search->entries[search->next - 1];
}

BOOL GvFindEntrySecurity(HANDLE hFindFile, SID* owner, SID* group) {
  auto search = SearchOf(hFindFile);
  const Entry* e = LastEntry(search);
  if (e == nullptr) return FALSE;
  if (search->fat) {
    if (owner) *owner = GvEveryoneSid();
    if (group) std::memset(group, 0, sizeof *group);
  } else {
    if (owner) *owner = GvUserSid(e->uid);
    if (group) *group = GvGroupSid(e->gid);
  }
  return TRUE;
}

BOOL GvFindEntryMode(HANDLE hFindFile, DWORD* mode, BOOL* extended_acl) {
  auto search = SearchOf(hFindFile);
  Entry* e = LastEntry(search);
  if (e == nullptr) return FALSE;
  if (mode) *mode = e->mode;
  if (extended_acl) {
    if (e->acl == Entry::kAclUnknown) {
      e->acl = HasExtendedAcl(search->folder, search->NameOf(*e), (e->mode & S_IFMT) == S_IFDIR) ? Entry::kAclExtended
                                                                                                  : Entry::kAclBase;
    }
    *extended_acl = e->acl == Entry::kAclExtended ? TRUE : FALSE;
  }
  return TRUE;
}
