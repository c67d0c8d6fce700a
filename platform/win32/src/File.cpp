/*
 * Serves the Win32 file calls on top of POSIX descriptors. CreateFileA sorts a name by its shape:
 * a drive path is opened here below the volume's mount folder, while mailslots, pipes and kernel
 * devices go to their own openers. A volume open walks the folders, opens the last component,
 * records its share mode, truncates if asked, and only then inserts the handle. ReadFile,
 * WriteFile and FlushFileBuffers look the handle up and call the object's virtual methods, so they
 * work for any kind of handle object. The share table is the state common to all volume opens of
 * the process, and a record lives until the handle object's Close.
 */
#include "win32/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Ascii.h"
#include "Openers.h"
#include "nt/Machine.h"
#include "win32/ComputerName.h"
#include "win32/Error.h"
#include "win32/ErrorMap.h"
#include "win32/Registry.h"
#include "win32/VolumePath.h"

namespace {

// Rights that count as touching the data. An access value with none of these bits, such as a query
// of attributes, is neither a read nor a write below, and GENERIC_ALL counts as both.
constexpr DWORD kReadRights = GENERIC_READ | FILE_READ_DATA | 0x10000000u /* GENERIC_ALL */;
constexpr DWORD kWriteRights = GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA | 0x10000000u;

bool WantsRead(DWORD access) { return (access & kReadRights) != 0; }
bool WantsWrite(DWORD access) { return (access & kWriteRights) != 0; }

HANDLE FailOpen(DWORD code) {
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

// ---- Share modes of the files this process holds open ------------------------

struct FileId {
  // Device and inode name the file itself, so two paths that lead to the same inode, hard links
  // for instance, meet in the same share records.
  dev_t dev;
  ino_t ino;
  bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

struct OpenMode {
  DWORD access;
  DWORD share;
};

// The lock and the table are allocated once and never freed, so they remain usable while static
// objects are destroyed at exit.
std::mutex& ShareLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Holds one record per open, hence a multimap: a file opened three times has three entries under
// its id. Touch it only with ShareLock held.
std::multimap<FileId, OpenMode>& ShareTable() {
  static auto* table = new std::multimap<FileId, OpenMode>;
  return *table;
}

// An open without access to the data (a query, device control) takes no
// part in sharing, as on the platform.
bool Conflicts(const OpenMode& held, const OpenMode& wanted) {
  // Sharing is checked in both directions: the new open must be allowed by the held one, and the
  // held one by the new. If a reader holds the file with FILE_SHARE_READ, a second open for
  // reading and writing fails at the write test even when it shares everything itself.
  if (!WantsRead(wanted.access) && !WantsWrite(wanted.access)) return false;
  if (WantsRead(wanted.access) && !(held.share & FILE_SHARE_READ)) return true;
  if (WantsWrite(wanted.access) && !(held.share & FILE_SHARE_WRITE)) return true;
  if (WantsRead(held.access) && !(wanted.share & FILE_SHARE_READ)) return true;
  if (WantsWrite(held.access) && !(wanted.share & FILE_SHARE_WRITE)) return true;
  return false;
}

// Records an open; false when it conflicts with one already held.
bool TakeShare(const FileId& id, const OpenMode& mode) {
  // The check and the insertion happen under one lock. Were they apart, two threads could both
  // find no conflict and both record an exclusive open.
  std::lock_guard<std::mutex> lock(ShareLock());
  auto range = ShareTable().equal_range(id);
  for (auto it = range.first; it != range.second; ++it)
    if (Conflicts(it->second, mode)) return false;
  ShareTable().emplace(id, mode);
  return true;
}

// Removes a single record equal to the given mode and then stops. Equal records are
// interchangeable, so it doesn't matter which one goes, but erasing all of them would release the
// shares of other handles that are still open.
void DropShare(const FileId& id, const OpenMode& mode) {
  std::lock_guard<std::mutex> lock(ShareLock());
  auto range = ShareTable().equal_range(id);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.access == mode.access && it->second.share == mode.share) {
      ShareTable().erase(it);
      return;
    }
  }
}

// ---- Handles of volume files --------------------------------------------------

// A file or folder of a volume. The descriptor's own offset is the position.
class VolumeFile : public GvHandleObject {
 public:
  // Takes over the descriptor, and expects TakeShare to have recorded the same id and mode
  // already, since shared_ starts out true.
  VolumeFile(GvHandleKind kind, int fd, FileId id, OpenMode mode, std::string name = {})
      : GvHandleObject(kind), fd_(fd), id_(id), mode_(mode), name_(std::move(name)) {}

  // The name CreateFileA was given ("X:\path"): device control on the
  // handle goes to the kernel under this name.
  const std::string& Name() const { return name_; }
  // Closes only the descriptor. The share record is not dropped here, so code that abandons an
  // object before its handle exists has to call Close first.
  ~VolumeFile() override { ::close(fd_); }

  DWORD Read(void* buffer, DWORD size, DWORD* done) override {
    *done = 0;
    if (Kind() == GvHandleKind::kDirectory) return ERROR_INVALID_FUNCTION;
    if (!WantsRead(mode_.access)) return ERROR_ACCESS_DENIED;
    // One successful read is enough, even a short one. At the end of the file it yields zero bytes
    // and still succeeds, which is how the caller sees the end.
    ssize_t n;
    do n = ::read(fd_, buffer, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) return GvWin32FromErrno(errno);
    *done = static_cast<DWORD>(n);
    return ERROR_SUCCESS;
  }

  DWORD Write(const void* buffer, DWORD size, DWORD* done) override {
    *done = 0;
    if (Kind() == GvHandleKind::kDirectory) return ERROR_INVALID_FUNCTION;
    if (!WantsWrite(mode_.access)) return ERROR_ACCESS_DENIED;
    const char* p = static_cast<const char*>(buffer);
    // A write may take fewer bytes than asked, so the loop goes on from where the last one
    // stopped. With 100 bytes of which 60 are taken, the next round writes 40 from offset 60.
    // After an error *done keeps what was written so far, and OnObject passes that count on.
    while (*done < size) {
      ssize_t n = ::write(fd_, p + *done, size - *done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return GvWin32FromErrno(errno);
      // A write that accepts nothing without an error would otherwise keep this loop running
      // forever.
      if (n == 0) return ERROR_DISK_FULL;
      *done += static_cast<DWORD>(n);
    }
    return ERROR_SUCCESS;
  }

  DWORD Flush() override {
    // Folder handles end here too, because OpenFolder refuses write access.
    if (!WantsWrite(mode_.access)) return ERROR_ACCESS_DENIED;
    return ::fsync(fd_) == 0 ? ERROR_SUCCESS : GvWin32FromErrno(errno);
  }

  // The share record goes with the handle; the descriptor with the last
  // call that still uses it.
  void Close() override {
    // The flag makes a second Close harmless: without it, DropShare could remove an equal record
    // that belongs to another handle.
    std::lock_guard<std::mutex> lock(close_mutex_);
    if (shared_) DropShare(id_, mode_);
    shared_ = false;
  }

  int fd() const { return fd_; }

 private:
  std::mutex close_mutex_;
  bool shared_ = true;
  const int fd_;
  const FileId id_;
  const OpenMode mode_;
  std::string name_;
};

// Finds plain files only. A folder or any other kind of handle gives null with
// ERROR_INVALID_HANDLE, so callers need only return their own failure value.
std::shared_ptr<VolumeFile> FileOf(HANDLE h) {
  auto file = GvLookupHandleAs<VolumeFile>(h, GvHandleKind::kFile);
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

// ---- Names of volume files ---------------------------------------------------

// The folder a drive letter's volume is mounted on, or the error.
DWORD MountPointOf(char letter, std::string* mount) {
  GvVolume volume;
  // An unknown letter and a volume without a mount folder both end as ERROR_PATH_NOT_FOUND.
  if (GvLookupVolume(letter, &volume) != ERROR_SUCCESS) return ERROR_PATH_NOT_FOUND;
  *mount = volume.mount;
  return mount->empty() ? ERROR_PATH_NOT_FOUND : ERROR_SUCCESS;
}

// Splits the part after "X:\" into components, dropping "." and resolving
// ".." textually (never above the volume's root).
DWORD SplitPath(const std::string& path, std::vector<std::string>* parts) {
  // Either slash separates, and empty parts from doubled or trailing slashes vanish.
  // "a\.\b\..\f.txt" gives {a, f.txt}, "..\..\f" gives {f}, and an empty path gives no parts,
  // which stands for the root. The parts are only meaningful when ERROR_SUCCESS is returned.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    // The folder before ".." is dropped without being looked up, so it need not exist.
    if (part == "..") {
      if (!parts->empty()) parts->pop_back();
    } else if (!part.empty() && part != ".") {
      // The limit is counted in bytes of the string, not in characters.
      if (part.size() > 255) return ERROR_FILENAME_EXCED_RANGE;
      for (char c : part)
        if (c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|' ||
            static_cast<unsigned char>(c) < 0x20)
          return ERROR_INVALID_NAME;
      parts->push_back(part);
    }
    // When no separator is left, end is the path's size, so start passes it and the loop stops.
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// ENOENT has two meanings on the platform: a missing last component is a missing file, and a
// missing folder on the way is a missing path.
DWORD OpenErrorOf(int err, bool last) {
  if (err == ENOENT) return last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  if (err == ELOOP) return ERROR_ACCESS_DENIED;  // a link: never followed
  return GvWin32FromErrno(err);
}

// Opens the folder that holds the last component. Returns its descriptor or
// -1 with *error.
int OpenParent(const std::string& mount, const std::vector<std::string>& parts, DWORD* error) {
  // This descriptor is the starting point of the walk. With no parts or a single one the loop
  // below doesn't run, and the mount folder itself is returned. The caller closes the result.
  int dir = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    *error = ERROR_PATH_NOT_FOUND;
    return -1;
  }
  // Written as i + 1 < size because size() - 1 would wrap around for an empty list.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // Each folder is opened relative to the one before, with O_NOFOLLOW, so that a link in the
    // middle of the path can't lead out of the volume. Opening the joined path at once would guard
    // only its last component.
    int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, because the fstatat and close that follow may change errno.
    int err = errno;
    struct stat st;
    // With O_DIRECTORY, a link may be reported as ENOTDIR instead of ELOOP. The extra look tells
    // the two apart, so a link gives ERROR_ACCESS_DENIED rather than ERROR_PATH_NOT_FOUND.
    bool link = next < 0 && ::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    ::close(dir);
    if (next < 0) {
      *error = link ? ERROR_ACCESS_DENIED : OpenErrorOf(err, false);  // a link is never followed
      return -1;
    }
    dir = next;
  }
  return dir;
}

// The arguments of CreateFileA that the open steps need, passed on unchanged.
struct OpenRequest {
  DWORD access;
  DWORD share;
  DWORD disposition;
  DWORD flags;
};

// Opens a folder (the last component, or the volume's root when name is ".").
int OpenFolder(int dir, const char* name, const OpenRequest& request, DWORD* error) {
  // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS and without write access, and it can't be
  // replaced or truncated. What passes this test is CREATE_NEW, refused next because the folder
  // exists, OPEN_EXISTING and OPEN_ALWAYS.
  if (!(request.flags & FILE_FLAG_BACKUP_SEMANTICS) || WantsWrite(request.access) ||
      request.disposition == CREATE_ALWAYS || request.disposition == TRUNCATE_EXISTING) {
    *error = ERROR_ACCESS_DENIED;
    return -1;
  }
  if (request.disposition == CREATE_NEW) {
    *error = ERROR_FILE_EXISTS;
    return -1;
  }
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A folder the process may not list can still be opened with O_PATH. Such a descriptor serves
  // fstat and lookups below it, but not the reading of its entries.
  if (fd < 0 && errno == EACCES) fd = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) *error = OpenErrorOf(errno, true);
  if (fd >= 0 && request.disposition == OPEN_ALWAYS) SetLastError(ERROR_ALREADY_EXISTS);
  return fd;
}

// Opens or creates a plain file by the disposition. *existed tells whether
// it was there before. Truncation is left to the caller (after the share
// check).
int OpenPlainFile(int dir, const char* name, const OpenRequest& request, bool* existed, DWORD* error) {
  // Without data access the file is opened with O_PATH, which needs no permission on the file
  // itself, so a query works on a file that may not be read.
  int mode = WantsRead(request.access) && WantsWrite(request.access) ? O_RDWR
             : WantsWrite(request.access)                         ? O_WRONLY
             : WantsRead(request.access)                          ? O_RDONLY
                                                                  : O_PATH;
  bool creates = request.disposition == CREATE_NEW || request.disposition == CREATE_ALWAYS ||
                 request.disposition == OPEN_ALWAYS;
  // O_PATH makes the kernel ignore O_CREAT, so a disposition that may create a file needs a real
  // open mode.
  if (creates && mode == O_PATH) mode = O_RDONLY;
  // Truncating needs a writable descriptor, so the request is refused before the file is touched.
  if (request.disposition == TRUNCATE_EXISTING && !WantsWrite(request.access)) {
    *error = ERROR_INVALID_PARAMETER;
    return -1;
  }
  int flags = mode | O_NOFOLLOW | O_CLOEXEC | ((request.flags & FILE_FLAG_WRITE_THROUGH) ? O_DSYNC : 0);
  if (mode == O_PATH) flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  *existed = true;
  // O_EXCL comes first because it tells for certain whether this call made the file. A look
  // beforehand could be outdated by the time of the open.
  if (creates) {
    fd = ::openat(dir, name, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) *existed = false;
    if (fd < 0 && errno == EEXIST && request.disposition == CREATE_NEW) {
      *error = ERROR_FILE_EXISTS;
      return -1;
    }
  }
  // Opens what is already there: straight away for OPEN_EXISTING and TRUNCATE_EXISTING, or after
  // the exclusive creation met EEXIST. Any other creation error is kept and reported. If the file
  // vanishes between the two opens, the result is ERROR_FILE_NOT_FOUND.
  if (fd < 0 && (!creates || errno == EEXIST)) fd = ::openat(dir, name, flags);
  if (fd < 0) {
    *error = OpenErrorOf(errno, true);
    return -1;
  }
  struct stat st;
  // The other modes fail on a link by themselves through O_NOFOLLOW, so this test matters for the
  // O_PATH case.
  if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {  // O_PATH opens a link itself
    ::close(fd);
    *error = ERROR_ACCESS_DENIED;
    return -1;
  }
  return fd;
}

// Expects a name that passed IsDrivePath, since it takes the letter from name[0] and the path from
// position 3. Every failure after the folder is open has to undo the steps before it: the
// descriptor, then the share record as well.
HANDLE OpenVolumeFile(const std::string& name, const OpenRequest& request) {
  std::string mount;
  DWORD error = MountPointOf(name[0], &mount);
  if (error != ERROR_SUCCESS) return FailOpen(error);
  std::vector<std::string> parts;
  error = SplitPath(name.substr(3), &parts);
  if (error != ERROR_SUCCESS) return FailOpen(error);
  int dir = OpenParent(mount, parts, &error);
  if (dir < 0) return FailOpen(error);
  // Points into parts, which must stay unchanged until the open below is done.
  const char* last = parts.empty() ? "." : parts.back().c_str();
  struct stat st;
  // This look only chooses between the folder and the file path. Both openers use O_NOFOLLOW, so a
  // link put in place afterwards is still not followed.
  bool is_folder = ::fstatat(dir, last, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  bool is_link = !parts.empty() && ::fstatat(dir, last, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  bool existed = true;
  SetLastError(ERROR_SUCCESS);
  int fd = is_link     ? (error = ERROR_ACCESS_DENIED, -1)
           : is_folder ? OpenFolder(dir, last, request, &error)
                       : OpenPlainFile(dir, last, request, &existed, &error);
  ::close(dir);
  if (fd < 0) return FailOpen(error);
  // The id is taken from the open descriptor and not from the earlier look at the name, so the
  // share record belongs to the file that was really opened.
  if (::fstat(fd, &st) != 0) {
    error = GvWin32FromErrno(errno);
    ::close(fd);
    return FailOpen(error);
  }
  FileId id{st.st_dev, st.st_ino};
  OpenMode mode{request.access, request.share};
  // Comes before the truncation below, so an open that is refused for sharing leaves the contents
  // of the file as they were.
  if (!TakeShare(id, mode)) {
    ::close(fd);
    return FailOpen(ERROR_SHARING_VIOLATION);
  }
  auto file = std::shared_ptr<VolumeFile>(
      new (std::nothrow) VolumeFile(is_folder ? GvHandleKind::kDirectory : GvHandleKind::kFile, fd, id, mode, name));
  if (!file) {
    // No object owns the record or the descriptor yet, so both are released by hand.
    DropShare(id, mode);
    ::close(fd);
    return FailOpen(ERROR_NOT_ENOUGH_MEMORY);
  }
  // A file created by this call is empty already, and folders are never truncated.
  bool truncate = !is_folder && existed &&
                  (request.disposition == CREATE_ALWAYS || request.disposition == TRUNCATE_EXISTING);
  if (truncate && ::ftruncate(fd, 0) != 0) {
    error = GvWin32FromErrno(errno);
    // From here on the object owns the descriptor and its destructor closes it, but the share
    // record goes only through Close. Without this call the file would stay marked as open for the
    // life of the process.
    file->Close();
    return FailOpen(error);
  }
  HANDLE h = GvInsertHandle(file);
  if (h == INVALID_HANDLE_VALUE) {
    file->Close();
    return h;
  }
  bool reports_existing = request.disposition == CREATE_ALWAYS || request.disposition == OPEN_ALWAYS;
  // A successful open reports this too: CREATE_ALWAYS and OPEN_ALWAYS leave ERROR_ALREADY_EXISTS
  // when the file was there before, and callers tell the cases apart by it.
  SetLastError(reports_existing && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// "\\server\kind\rest": the server, the kind ("pipe", "mailslot", a share)
// and what follows.
bool SplitUnc(const std::string& name, std::string* server, std::string* kind, std::string* rest) {
  // For "\\srv\pipe\a" the separators are at 5 and 10, which gives "srv", "pipe" and "a".
  // "\\.\name" has no third part, so rest is empty. An empty server or a name without a kind is
  // refused.
  size_t server_end = name.find('\\', 2);
  if (server_end == std::string::npos || server_end == 2) return false;
  size_t kind_end = name.find('\\', server_end + 1);
  *server = name.substr(2, server_end - 2);
  if (kind_end == std::string::npos) {
    *kind = name.substr(server_end + 1);
    rest->clear();
  } else {
    *kind = name.substr(server_end + 1, kind_end - server_end - 1);
    *rest = name.substr(kind_end + 1);
  }
  return true;
}

// Needs the separator after the colon, so "C:" and "C:file" don't pass. OpenVolumeFile relies on
// these three characters.
bool IsDrivePath(const std::string& name) {
  char c = name.size() >= 3 ? name[0] : '\0';
  bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return letter && name[1] == ':' && (name[2] == '\\' || name[2] == '/');
}

// Common frame of the handle calls: op does the work and returns a Win32 code, which becomes the
// last error and FALSE. The count is zeroed before any check can fail, and the amount done is
// stored even when op fails, so a partial write is visible. On success the last error is left
// alone.
template <typename Op>
BOOL OnObject(HANDLE h, LPVOID overlapped, LPDWORD count, Op op) {
  DWORD done = 0;
  if (count != nullptr) *count = 0;
  if (overlapped != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // This reference is kept until op has returned, so the object outlives the call even if another
  // thread closes the handle meanwhile.
  GvObjectRef object = GvLookupHandle(h);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD rc = op(object.get(), &done);
  if (count != nullptr) *count = done;
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

// True for "." or this computer's own name in any letter case. If the name can't be obtained, the
// answer is false and CreateFileA treats the pipe as remote.
bool GvIsThisComputer(const std::string& computer) {
  if (computer == ".") return true;
  char own[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof own;
  return GetComputerNameA(own, &size) && GvAsciiEqualNoCase(computer, own);
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile) {
  // Overlapped handles and template files are refused up front. The range test works because the
  // five dispositions are consecutive numbers, and it lets the code below rely on one of them.
  if (lpFileName == nullptr || hTemplateFile != nullptr || (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) ||
      dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING)
    return FailOpen(ERROR_INVALID_PARAMETER);
  std::string name(lpFileName);
  if (IsDrivePath(name))
    return OpenVolumeFile(name, {dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes});
  if (name.size() < 3 || name[0] != '\\' || name[1] != '\\') return FailOpen(ERROR_INVALID_NAME);
  std::string server, kind, rest;
  if (!SplitUnc(name, &server, &kind, &rest)) return FailOpen(ERROR_BAD_NETPATH);
  // Mailslot and pipe are tested before the device case, since "\\.\pipe\x" would otherwise be
  // taken for a device name. The kind is compared without regard to case.
  if (GvAsciiEqualNoCase(kind, "mailslot")) {
    if (server != ".") return FailOpen(ERROR_NOT_SUPPORTED);  // another computer's or the domain's
    return GvOpenMailslot(rest.c_str(), dwDesiredAccess, dwCreationDisposition);
  }
  if (GvAsciiEqualNoCase(kind, "pipe")) {
    if (GvIsThisComputer(server)) return GvOpenLocalPipe(rest, dwDesiredAccess, dwCreationDisposition);
    return GvOpenRemotePipe(server, rest, dwDesiredAccess, dwCreationDisposition);
  }
  // The kernel's devices come over the device socket.
  if (server == ".") {
    // A device name has a single component, so "\\.\name\more" is not found.
    if (!rest.empty()) return FailOpen(ERROR_FILE_NOT_FOUND);
    return GvOpenKernelDevice("\\\\.\\" + kind, dwDesiredAccess, dwShareMode, dwCreationDisposition);
  }
  return FailOpen(ERROR_BAD_NETPATH);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPVOID lpOverlapped) {
  // A null buffer is accepted when no bytes are asked for. The count is cleared here because
  // OnObject, which normally does it, isn't reached.
  if (lpBuffer == nullptr && nNumberOfBytesToRead != 0) {
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return OnObject(hFile, lpOverlapped, lpNumberOfBytesRead, [&](GvHandleObject* o, DWORD* done) {
    return o->Read(lpBuffer, nNumberOfBytesToRead, done);
  });
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPVOID lpOverlapped) {
  if (lpBuffer == nullptr && nNumberOfBytesToWrite != 0) {
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return OnObject(hFile, lpOverlapped, lpNumberOfBytesWritten, [&](GvHandleObject* o, DWORD* done) {
    return o->Write(lpBuffer, nNumberOfBytesToWrite, done);
  });
}

BOOL FlushFileBuffers(HANDLE hFile) {
  return OnObject(hFile, nullptr, nullptr, [&](GvHandleObject* o, DWORD*) { return o->Flush(); });
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  auto file = FileOf(hFile);
  if (!file) return INVALID_SET_FILE_POINTER;
  // With a high half the two parts form one signed 64-bit distance. The low half goes through
  // uint32_t so its top bit isn't spread over the high half: high 0 and low 0xFFFFFFFF is
  // 4294967295, and high -1 with low -10 is -10. Without a high half the low one is signed by
  // itself.
  int64_t distance = lpDistanceToMoveHigh != nullptr
                         ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                                                static_cast<uint32_t>(lDistanceToMove))
                         : static_cast<int64_t>(lDistanceToMove);
  int whence = dwMoveMethod == FILE_BEGIN ? SEEK_SET : dwMoveMethod == FILE_CURRENT ? SEEK_CUR
               : dwMoveMethod == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // The target is worked out from a base first, so that one before the start of the file gets its
  // own error: 20 back from position 10 gives -10 and ERROR_NEGATIVE_SEEK.
  off_t base = whence == SEEK_SET ? 0 : ::lseek(file->fd(), 0, whence);
  if (base < 0) {
    SetLastError(GvWin32FromErrno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  if (base + distance < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  off_t at = ::lseek(file->fd(), base + distance, SEEK_SET);
  if (at < 0) {
    SetLastError(GvWin32FromErrno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  if (lpDistanceToMoveHigh != nullptr) *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(at) >> 32);
  // A low half of 0xFFFFFFFF is a valid position but equals INVALID_SET_FILE_POINTER. The cleared
  // last error lets the caller tell it from a failure.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(at);
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  auto file = FileOf(hFile);
  if (!file) return INVALID_FILE_SIZE;
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) {
    SetLastError(GvWin32FromErrno(errno));
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // A file of 5368709120 bytes gives high 1 and low 1073741824. As with SetFilePointer, the last
  // error is cleared because the low half may equal the failure value.
  if (lpFileSizeHigh != nullptr) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

// Returns a new descriptor that the caller must close, or -1 when the handle isn't of the kind
// asked for or the system call fails. The last error is not set here.
int GvOpenVolumeDescriptor(HANDLE handle, bool folder) {
  GvObjectRef object = GvLookupHandle(handle);
  if (!object || object->Kind() != (folder ? GvHandleKind::kDirectory : GvHandleKind::kFile)) return -1;
  int fd = static_cast<VolumeFile*>(object.get())->fd();
  // A folder is opened anew so that reading its entries has a position of its own. A duplicated
  // file descriptor shares its position with the handle, so a seek on one moves the other.
  return folder ? ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

bool GvVolumeFileName(HANDLE handle, std::string* name, bool* folder) {
  GvObjectRef object = GvLookupHandle(handle);
  if (!object || (object->Kind() != GvHandleKind::kFile && object->Kind() != GvHandleKind::kDirectory)) return false;
  // The kind alone doesn't prove the class, so an object of another class gives false. The outputs
  // are written only on success.
  auto* file = dynamic_cast<VolumeFile*>(object.get());
  if (!file) return false;
  *name = file->Name();
  *folder = object->Kind() == GvHandleKind::kDirectory;
  return true;
}
