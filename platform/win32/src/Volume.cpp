/*
 * Answers Win32 questions about drives, free space, file attributes and folder searches. Drive
 * questions turn the root text into a letter and read that letter's key in the registry's volume
 * table; free space then comes from statvfs on the host folder behind it. Attributes and searches
 * open the name through CreateFileA and then stat through a host descriptor. A search reads its
 * whole folder up front and lives in a global set from FindFirstFileA until FindClose, with its
 * address serving as the handle.
 */
#include "win32/Volume.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Ascii.h"
#include "Openers.h"
#include "nt/Machine.h"
#include "win32/Error.h"
#include "win32/File.h"
#include "win32/Registry.h"

namespace {

constexpr char kVolumesKey[] = "SYSTEM\\Volumes";

// The drive letter of a root "X:\", "X:" or "X:/", upper case; 0 for any
// other text.
char RootLetter(const char* root) {
  // Null gives 0 as well, so callers need no check of their own before passing a root on.
  if (!root) return 0;
  char letter = GvAsciiUpper(root[0]);
  if (letter < 'A' || letter > 'Z' || root[1] != ':') return 0;
  // The text must end after the colon or after one separator: "c:" and "C:/" give 'C', while
  // "C:\Docs" gives 0.
  if (root[2] == '\0' || ((root[2] == '\\' || root[2] == '/') && root[3] == '\0')) return letter;
  return 0;
}

struct VolumeFacts {
  // These defaults hold wherever the table has no usable value.
  std::string file_system = "NTFS";
  DWORD cluster = 4096;
  std::string backing;
  std::string mount;
  bool removable = false;
};

std::string TextValue(HKEY key, const char* name) {
  char text[4096];
  // One byte is held back for the terminator written below, since registry text need not be stored
  // with one.
  DWORD size = sizeof text - 1, type = REG_NONE;
  // A missing value, one too long for the buffer and one of another type all read as "", which
  // callers take as "use the default".
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return "";
  }
  text[std::min<DWORD>(size, sizeof text - 1)] = '\0';
  return text;
}

bool DwordValue(HKEY key, const char* name, DWORD* out) {
  DWORD data = 0, size = sizeof data, type = REG_NONE;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS) {
    return false;
  }
  // Only a REG_DWORD counts; on false, *out is left as the caller set it.
  if (type == REG_DWORD) {
    *out = data;
    return true;
  }
  return false;
}

// The volume of a letter; ERROR_PATH_NOT_FOUND when the table has none.
DWORD FactsOf(char letter, VolumeFacts* facts) {
  std::string path = std::string(kVolumesKey) + "\\" + letter + ":";
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return ERROR_PATH_NOT_FOUND;
  }
  std::string fs = TextValue(key, "FileSystem");
  if (!fs.empty()) facts->file_system = fs;
  // The file system picks the cluster size first and an explicit ClusterSize then overrides it, so
  // the order of these two steps matters.
  if (GvAsciiEqualNoCase(facts->file_system, "FAT")) facts->cluster = 32768;
  DWORD value = 0;
  // Sizes under 512 are ignored. GetDiskFreeSpaceA divides by the cluster size and reports it in
  // 512-byte sectors, so zero or less than one sector must not get through.
  if (DwordValue(key, "ClusterSize", &value) && value >= 512) facts->cluster = value;
  facts->backing = TextValue(key, "Backing");
  facts->mount = TextValue(key, "MountPoint");
  // Without an entry, the folder for C is volumes/C under the machine root, and the backing below
  // is disks/C.
  if (facts->mount.empty()) facts->mount = GvMachinePath(std::string("volumes/") + letter).string();
  if (facts->backing.empty()) facts->backing = GvMachinePath(std::string("disks/") + letter).string();
  std::string removable = TextValue(key, "Removable");
  value = 0;
  // The value may be stored as a number or as text. DwordValue rejects text, and TextValue gives
  // "" for a number, so only the form present can match.
  facts->removable = (DwordValue(key, "Removable", &value) && value != 0) || removable == "1" ||
                     GvAsciiEqualNoCase(removable, "yes") || GvAsciiEqualNoCase(removable, "true");
  RegCloseKey(key);
  return ERROR_SUCCESS;
}

// The letters of the volume table, in order; false when it cannot be read.
bool Letters(std::vector<char>* letters) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kVolumesKey, 0, KEY_READ, &key);
  // A machine without a volume table has no drives, which is an empty list and not a failure.
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  for (DWORD i = 0;; ++i) {
    char name[64];
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // Subkeys that do not name a drive give 0 and are passed over.
    char letter = RootLetter(name);
    if (letter) letters->push_back(letter);
  }
  RegCloseKey(key);
  // Sorted first because std::unique drops only neighbouring duplicates.
  std::sort(letters->begin(), letters->end());
  letters->erase(std::unique(letters->begin(), letters->end()), letters->end());
  return true;
}

bool CopyOut(LPSTR buffer, DWORD size, const std::string& text) {
  // A null buffer means the caller does not want this text, so its size is not looked at.
  if (!buffer) return true;
  // The terminator counts: "NTFS" needs 5 bytes.
  if (text.size() + 1 > size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

FILETIME FileTimeOf(const timespec& t) {
  // Counts 100 ns ticks from 1601 instead of seconds from 1970: a tv_sec of 0 becomes
  // 116444736000000000. Times before 1970 also work, as the unsigned sum wraps back into range.
  uint64_t ticks = (static_cast<uint64_t>(t.tv_sec) + 11644473600ull) * 10000000ull +
                   static_cast<uint64_t>(t.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

DWORD AttributesOf(const struct stat& st) {
  DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  // Read-only means that nobody has a write bit: mode 0444 gets the attribute, 0644 does not. It
  // does not tell whether the caller may write.
  if (!(st.st_mode & 0222)) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes;
}

// A search of FindFirstFileA: the matching entries, read at once.
struct Search {
  std::vector<WIN32_FIND_DATAA> entries;
  // Index of the entry that the next FindNextFileA call hands out.
  size_t next = 0;
};

// Guards the set and also the position inside each search in it.
std::mutex g_search_mutex;
// The searches that are open. The set owns them, and a handle is looked up here by address before
// it is ever dereferenced.
std::set<Search*> g_searches;

bool Matches(const std::string& pattern, const char* name) {
  // "*.*" also matches names without a dot, as on the platform; fnmatch would insist on the dot.
  if (pattern == "*" || pattern == "*.*") return true;
  return ::fnmatch(pattern.c_str(), name, FNM_CASEFOLD | FNM_NOESCAPE) == 0;
}

}  // namespace

UINT GetDriveTypeA(LPCSTR root) {
  char letter = RootLetter(root);
  VolumeFacts facts;
  // The table alone decides: a drive that is listed but not mounted still reports its type.
  if (!letter || FactsOf(letter, &facts) != ERROR_SUCCESS) return DRIVE_NO_ROOT_DIR;
  return facts.removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
}

BOOL GetVolumeInformationA(LPCSTR root, LPSTR volume_name, DWORD volume_name_size, LPDWORD serial,
                           LPDWORD max_component, LPDWORD flags, LPSTR fs_name, DWORD fs_name_size) {
  char letter = RootLetter(root);
  if (!letter) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  VolumeFacts facts;
  DWORD rc = FactsOf(letter, &facts);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return FALSE;
  }
  bool ntfs = GvAsciiEqualNoCase(facts.file_system, "NTFS");
  // The label is reported as empty, and every file system other than NTFS as FAT.
  if (!CopyOut(volume_name, volume_name_size, "") || !CopyOut(fs_name, fs_name_size, ntfs ? "NTFS" : "FAT")) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  // The serial is derived from the letter, so it stays the same between calls: C, 0x43, gives
  // 0x47560043.
  if (serial) *serial = 0x47560000u | static_cast<DWORD>(letter);
  if (max_component) *max_component = 255;
  // Case preserved, Unicode names; NTFS also keeps access lists.
  if (flags) *flags = ntfs ? 0x0000000Eu : 0x00000006u;
  return TRUE;
}

namespace {

// The volume of a root and what its file system says of its room. FALSE
// with the last error set.
BOOL VolumeRoom(LPCSTR root, VolumeFacts* facts, struct statvfs* vfs) {
  char letter = RootLetter(root);
  if (!letter) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  DWORD rc = FactsOf(letter, facts);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return FALSE;
  }
  // The backing is asked only when the mount folder gives no answer. statvfs describes the file
  // system that holds the path it is given.
  if (::statvfs(facts->mount.c_str(), vfs) != 0 && ::statvfs(facts->backing.c_str(), vfs) != 0) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL GetDiskFreeSpaceExA(LPCSTR root, PULARGE_INTEGER free_to_caller, PULARGE_INTEGER total,
                         PULARGE_INTEGER total_free) {
  VolumeFacts facts;
  struct statvfs vfs{};
  if (!VolumeRoom(root, &facts, &vfs)) return FALSE;
  // statvfs counts blocks in f_frsize units; f_bsize steps in when that is zero.
  uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // f_bavail leaves out the blocks reserved for privileged users, while f_bfree below includes
  // them, so the two figures can differ.
  if (free_to_caller) free_to_caller->QuadPart = static_cast<uint64_t>(vfs.f_bavail) * unit;
  if (total) total->QuadPart = static_cast<uint64_t>(vfs.f_blocks) * unit;
  if (total_free) total_free->QuadPart = static_cast<uint64_t>(vfs.f_bfree) * unit;
  return TRUE;
}

BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectors_per_cluster, LPDWORD bytes_per_sector, LPDWORD free_clusters,
                       LPDWORD total_clusters) {
  VolumeFacts facts;
  struct statvfs vfs{};
  if (!VolumeRoom(root, &facts, &vfs)) return FALSE;
  uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  auto clusters = [&](uint64_t blocks) {
    // Host blocks become volume clusters, rounded down: 1000 blocks of 4096 bytes make 125
    // clusters of 32768.
    uint64_t n = blocks * unit / facts.cluster;
    // Counts too large for a DWORD are held at its maximum instead of wrapping to a small number.
    return static_cast<DWORD>(std::min<uint64_t>(n, 0xFFFFFFFFu));
  };
  if (sectors_per_cluster) *sectors_per_cluster = facts.cluster / 512;
  if (bytes_per_sector) *bytes_per_sector = 512;
  if (free_clusters) *free_clusters = clusters(vfs.f_bavail);
  if (total_clusters) *total_clusters = clusters(vfs.f_blocks);
  return TRUE;
}

DWORD GetLogicalDriveStringsA(DWORD size, LPSTR buffer) {
  std::vector<char> letters;
  if (!Letters(&letters)) return 0;
  // Zero can mean "no drives" or "failed"; clearing the error lets the caller tell them apart.
  SetLastError(ERROR_SUCCESS);
  // Each drive takes four bytes, "C:\" and its NUL. The closing NUL of the list is not counted:
  // two drives return 8 but need a buffer of 9.
  DWORD length = static_cast<DWORD>(letters.size() * 4);
  if (length == 0) return 0;
  // A short buffer gets the needed size with the closing NUL, which is larger than the size passed
  // in; that is how a caller recognises it.
  if (!buffer || size < length + 1) return length + 1;
  char* p = buffer;
  for (char letter : letters) {
    *p++ = letter;
    *p++ = ':';
    *p++ = '\\';
    *p++ = '\0';
  }
  *p = '\0';
  return length;
}

DWORD GetFileAttributesA(LPCSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  // Backup semantics let folders open as well, and an access of 0 asks for neither reading nor
  // writing.
  HANDLE h = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  GvObjectRef object = GvLookupHandle(h);
  bool folder = object && object->Kind() == GvHandleKind::kDirectory;
  bool file = object && object->Kind() == GvHandleKind::kFile;
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  if (folder || file) {
    int fd = GvOpenVolumeDescriptor(h, folder);
    struct stat st{};
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      attributes = AttributesOf(st);
    } else {
      // The open itself proved that the object exists, so its kind alone answers when the host
      // details cannot be had.
      attributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    }
    if (fd >= 0) ::close(fd);
  } else {
    SetLastError(ERROR_INVALID_NAME);  // a pipe or device is no file
  }
  // Dropped first, so that this function does not hold the object beyond CloseHandle.
  object.reset();
  CloseHandle(h);
  if (attributes != INVALID_FILE_ATTRIBUTES) SetLastError(ERROR_SUCCESS);
  return attributes;
}

HANDLE FindFirstFileA(LPCSTR name, LPWIN32_FIND_DATAA data) {
  if (!name || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string text = name;
  // Splits "C:\Docs\*.txt" into the folder "C:\Docs\" and the pattern "*.txt". Names without a
  // drive and a separator are refused.
  size_t cut = text.find_last_of("\\/");
  if (cut == std::string::npos || text.size() < 3 || text[1] != ':') {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  std::string folder = text.substr(0, cut + 1);
  std::string pattern = text.substr(cut + 1);
  if (pattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = CreateFileA(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // A missing folder is reported as a bad path, keeping ERROR_FILE_NOT_FOUND for a folder with
    // no match.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  int fd = GvOpenVolumeDescriptor(h, true);
  CloseHandle(h);
  if (fd < 0) {
    SetLastError(errno == ENOTDIR ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  auto search = std::make_unique<Search>();
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  // readdir gives no fixed order. The comparison is by byte, so "B" comes before "a".
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // "." and ".." first, then by name.
    bool da = a == "." || a == "..", db = b == "." || b == "..";
    if (da != db) return da;
    return a < b;
  });
  for (const std::string& entry : names) {
    // cFileName holds MAX_PATH bytes with the terminator, so a name that long would not fit and is
    // left out.
    if (entry.size() >= MAX_PATH || !Matches(pattern, entry.c_str())) continue;
    struct stat st{};
    // An entry removed since it was read is skipped. A symbolic link is described as itself, not
    // as its target.
    if (::fstatat(::dirfd(dir), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    WIN32_FIND_DATAA found{};
    found.dwFileAttributes = AttributesOf(st);
    // struct stat has no birth time, so this carries the last status change.
    found.ftCreationTime = FileTimeOf(st.st_ctim);
    found.ftLastAccessTime = FileTimeOf(st.st_atim);
    found.ftLastWriteTime = FileTimeOf(st.st_mtim);
    uint64_t bytes = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    // The size is split in two halves: 5 GiB, 0x140000000, gives high 1 and low 0x40000000.
    found.nFileSizeHigh = static_cast<DWORD>(bytes >> 32);
    found.nFileSizeLow = static_cast<DWORD>(bytes);
    std::memcpy(found.cFileName, entry.c_str(), entry.size() + 1);
    search->entries.push_back(found);
  }
  ::closedir(dir);
  if (search->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = search->entries[0];
  // The first entry has just been handed out, so FindNextFileA goes on from the second.
  search->next = 1;
  // Ownership moves to g_searches; FindClose deletes the search.
  Search* raw = search.release();
  std::lock_guard<std::mutex> lock(g_search_mutex);
  g_searches.insert(raw);
  SetLastError(ERROR_SUCCESS);
  return static_cast<HANDLE>(raw);
}

BOOL FindNextFileA(HANDLE handle, LPWIN32_FIND_DATAA data) {
  // Held for the whole call, so a FindClose on another thread cannot delete the search while an
  // entry is copied.
  std::lock_guard<std::mutex> lock(g_search_mutex);
  auto* search = static_cast<Search*>(handle);
  if (!g_searches.count(search) || !data) {
    SetLastError(data ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The position stays at the end, so further calls keep giving ERROR_NO_MORE_FILES until the
  // search is closed.
  if (search->next >= search->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *data = search->entries[search->next++];
  return TRUE;
}

BOOL FindClose(HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_search_mutex);
  auto* search = static_cast<Search*>(handle);
  // Erasing doubles as the validity check: closing a handle no longer in the set fails here and
  // does not reach the delete.
  if (!g_searches.erase(search)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete search;
  return TRUE;
}

UINT SetErrorMode(UINT mode) {
  // Kept per thread, starting at 0; the old value is returned so that a caller can restore it.
  thread_local UINT current = 0;
  UINT previous = current;
  current = mode;
  return previous;
}
