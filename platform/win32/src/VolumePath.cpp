/*
 * Resolves drive-letter paths to folders on the host. A letter is looked up in the registry's
 * volume table, the path is checked component by component, and the walk then opens one folder at
 * a time relative to the last, refusing symbolic links and other mounts. GvOpenVolumeFolder runs
 * these steps and hands the caller an open descriptor; GvHostPathOf builds on it to give a host
 * path as text. Failures come back as Win32 error codes in the return value.
 */
#include "win32/VolumePath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Ascii.h"
#include "nt/Machine.h"
#include "win32/Error.h"
#include "win32/ErrorMap.h"
#include "win32/Registry.h"

namespace {

std::string TextValue(HKEY key, const char* name) {
  char text[4096];
  DWORD size = sizeof text - 1;
  DWORD type = REG_NONE;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) {
    return {};
  }
  // In range, because the size offered was one less than the buffer.
  text[size] = '\0';
  return text;
}

// Length of the valid UTF-8 sequence at p (at most `left` bytes), or 0.
size_t Utf8SequenceLength(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  // The lead byte's high bits give the length; a stray continuation byte matches none of them and
  // gives 0.
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // A sequence cut off by the end of the name is invalid, and its missing bytes are not read.
  if (n == 0 || n > left) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  // Keeps the lead byte's payload bits; each further byte adds six. E2 82 AC starts as 2 and ends
  // as 0x20AC.
  uint32_t cp = n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
  // Each length has a smallest value it may encode. C0 AF would decode to 0x2F, a slash, in two
  // bytes and is refused here.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;  // overlong, out of range or a surrogate
  }
  return n;
}

}  // namespace

DWORD GvLookupVolume(char letter, GvVolume* volume) {
  letter = GvAsciiUpper(letter);
  if (letter < 'A' || letter > 'Z') return ERROR_PATH_NOT_FOUND;
  std::string key = std::string("SYSTEM\\Volumes\\") + letter + ":";
  HKEY h = nullptr;
  // Up to this point *volume is untouched, so a letter not in the table leaves it as it was.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return ERROR_PATH_NOT_FOUND;
  volume->letter = letter;
  volume->mount = TextValue(h, "MountPoint");
  volume->file_system = TextValue(h, "FileSystem");
  RegCloseKey(h);
  if (volume->mount.empty()) volume->mount = GvMachinePath(std::string("volumes/") + letter).string();
  if (volume->file_system.empty()) volume->file_system = "NTFS";
  return ERROR_SUCCESS;
}

bool GvVolumeMounted(char letter) {
  GvVolume volume;
  if (GvLookupVolume(letter, &volume) != ERROR_SUCCESS) return false;
  std::string folder = volume.mount;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Trailing slashes had to go first: the parent of "/a/b/" is "/a/b", and the folder would be
  // compared with itself.
  std::string holder = std::filesystem::path(folder).parent_path().string();
  struct stat own {}, above {};
  // A folder on another device than its parent is a mount point. A failing stat counts as not
  // mounted.
  return ::stat(folder.c_str(), &own) == 0 && ::stat(holder.c_str(), &above) == 0 && own.st_dev != above.st_dev;
}

bool GvIsValidNtComponent(const char* name, size_t length, bool allow_wildcards) {
  // The limit is in bytes, so names with multi-byte characters reach it with fewer characters.
  if (length == 0 || length > 255) return false;
  // Refusing ".." here is what keeps a path from climbing out of its volume.
  if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(name);
  for (size_t i = 0; i < length;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':' || c == '"' || c == '<' || c == '>' ||
          c == '|') {
        return false;
      }
      if ((c == '*' || c == '?') && !allow_wildcards) return false;
      ++i;
      continue;
    }
    // Bytes from 0x80 up must form whole UTF-8 sequences, and the loop steps over each sequence at
    // once.
    size_t n = Utf8SequenceLength(p + i, length - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

DWORD GvOpenVolumeChild(int dir, const char* name, dev_t device, int* fd) {
  *fd = -1;
  int next = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A folder that may be searched but not read fails with EACCES; an O_PATH descriptor still
  // serves for opening what lies below it.
  if (next < 0 && errno == EACCES) next = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next < 0) {
    // Saved because the fstatat below may change errno.
    int err = errno;
    struct stat st;
    // With O_DIRECTORY a link can fail with the same ENOTDIR as a plain file, so the entry itself
    // is looked at to tell them apart.
    bool is_link = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    if (is_link || err == ELOOP) return ERROR_ACCESS_DENIED;
    if (err == ENOENT || err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return GvWin32FromErrno(err);
  }
  struct stat st;
  // Checked on the opened descriptor, so the folder tested is the one handed out even if the name
  // changes meanwhile.
  if (::fstat(next, &st) != 0 || st.st_dev != device) {
    ::close(next);
    return ERROR_ACCESS_DENIED;  // another mount is never entered
  }
  *fd = next;
  return ERROR_SUCCESS;
}

DWORD GvOpenVolumeFolder(const std::string& nt_path, int* fd, GvVolume* volume, dev_t* device) {
  *fd = -1;
  if (nt_path.size() < 2 || nt_path[1] != ':' || GvAsciiUpper(nt_path[0]) < 'A' || GvAsciiUpper(nt_path[0]) > 'Z')
    return ERROR_INVALID_NAME;
  // "C:docs", relative to a drive's current folder, is not accepted.
  if (nt_path.size() > 2 && nt_path[2] != '\\' && nt_path[2] != '/') return ERROR_INVALID_NAME;
  // The host calls stop at a NUL, so they would see a shorter name than the one checked.
  if (nt_path.find('\0') != std::string::npos) return ERROR_INVALID_NAME;
  // Every component is checked before anything is opened, so a bad name
  // is refused as such wherever it stands.
  std::vector<std::string> parts;
  // Starts after "C:\". For "C:" or "C:\" the loop does not run, and the result is the volume's
  // mount folder.
  for (size_t start = 3; start < nt_path.size();) {
    size_t end = nt_path.find_first_of("\\/", start);
    if (end == std::string::npos) end = nt_path.size();
    size_t length = end - start;
    const char* part = nt_path.c_str() + start;
    // Moved on before the checks, so that continue goes to the next component. Empty parts and "."
    // are dropped: "C:\a\\.\b" gives a and b.
    start = end + 1;
    if (length == 0 || (length == 1 && part[0] == '.')) continue;
    if (!GvIsValidNtComponent(part, length, false)) return ERROR_INVALID_NAME;
    parts.emplace_back(part, length);
  }
  if (GvLookupVolume(nt_path[0], volume) != ERROR_SUCCESS) return ERROR_PATH_NOT_FOUND;
  // Unlike the components below it, the mount folder may be reached through a link.
  int dir = ::open(volume->mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return ERROR_PATH_NOT_FOUND;
  struct stat root;
  if (::fstat(dir, &root) != 0) {
    ::close(dir);
    return ERROR_PATH_NOT_FOUND;
  }
  for (const std::string& name : parts) {
    int next = -1;
    // The parent is closed whether or not this succeeds, so the walk holds one descriptor between
    // steps and leaks none on an error.
    DWORD error = GvOpenVolumeChild(dir, name.c_str(), root.st_dev, &next);
    ::close(dir);
    if (error != ERROR_SUCCESS) return error;
    dir = next;
  }
  if (device != nullptr) *device = root.st_dev;
  *fd = dir;
  return ERROR_SUCCESS;
}

DWORD GvHostPathOf(const std::string& nt_path, std::string* host_path) {
  size_t cut = nt_path.find_last_of("\\/");
  // The last separator must come after the drive's colon: "C:\a" splits into "C:" and "a".
  if (cut == std::string::npos || cut < 2) return ERROR_INVALID_NAME;
  std::string folder = nt_path.substr(0, cut);
  std::string name = nt_path.substr(cut + 1);
  if (!GvIsValidNtComponent(name.c_str(), name.size(), false)) return ERROR_INVALID_NAME;
  int fd = -1;
  GvVolume volume;
  DWORD error = GvOpenVolumeFolder(folder, &fd, &volume);
  if (error != ERROR_SUCCESS) return error;
  struct stat st;
  // The last component must exist but is not followed, so that a link can be recognised and
  // refused below.
  int rc = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  // Kept because the calls up to the close may overwrite errno; the results are judged after it,
  // so each return leaves no descriptor open.
  int err = errno;
  char link[64];
  // The kernel's link for the descriptor names the folder that was really opened, with links in
  // the mount path resolved.
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char resolved[4096];
  ssize_t n = ::readlink(link, resolved, sizeof resolved - 1);
  ::close(fd);
  if (rc != 0) return err == ENOENT ? ERROR_FILE_NOT_FOUND : GvWin32FromErrno(err);
  if (S_ISLNK(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (n <= 0) return ERROR_PATH_NOT_FOUND;
  // readlink adds no terminator; the buffer kept one byte for it.
  resolved[n] = '\0';
  *host_path = std::string(resolved) + "/" + name;
  return ERROR_SUCCESS;
}
