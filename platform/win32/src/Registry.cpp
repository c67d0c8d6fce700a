#include "win32/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nt/Machine.h"
#include "nt/MachineLock.h"
#include "nt/Object.h"
#include "nt/ZwFile.h"
#include "win32/ErrorMap.h"

namespace {

enum class HiveId { Machine, User };

constexpr REGSAM kWriteDac = 0x00040000;
constexpr REGSAM kWriteOwner = 0x00080000;
constexpr REGSAM kGenericExecute = 0x20000000;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | kWriteDac | kWriteOwner;

}  // namespace

// What a handle names: a key of a hive by its path of names. implicit marks
// the predefined HKEY_CLASSES_ROOT, whose key is made on the first change and
// reads as empty until then.
struct GvRegKey {
  HiveId hive = HiveId::Machine;
  std::vector<std::string> path;
  REGSAM access = 0;
  bool implicit = false;
};

namespace {

thread_local std::string tProblem;

std::mutex gHandleMutex;
std::unordered_set<GvRegKey*> gHandles;

// Identity of a hive file, to notice when another process replaced it.
struct FileId {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtimeNs = 0;
  off_t size = 0;
  bool operator==(const FileId&) const = default;
};

FileId IdOf(const struct stat& st) {
  return {true, st.st_dev, st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          st.st_size};
}

// An open descriptor of the file a cached hive was read from. While it is
// open the file's inode cannot be freed, so a file written later never gets
// the same inode number: a replaced hive is noticed even when the new file
// has the old one's size and time stamp (two changes within one tick of the
// file system's clock).
class PinnedFile {
 public:
  PinnedFile() = default;
  explicit PinnedFile(int fd) : fd_(fd) {}
  PinnedFile(PinnedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PinnedFile& operator=(PinnedFile&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~PinnedFile() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct CachedHive {
  FileId id;
  std::shared_ptr<GvRegHive> hive;
  PinnedFile pin;
  uint64_t generation = 0;  // differs for every content the cache took
};

std::mutex gCacheMutex;
std::map<std::string, CachedHive> gCache;
uint64_t gNextGeneration = 1;  // guarded by gCacheMutex
std::mutex gWriteMutex;

// The calling thread's read scope: its depth and the hive files already
// looked at in it.
thread_local int tScopeDepth = 0;
thread_local std::vector<std::string> tScopeChecked;

bool CheckedInScope(const std::string& file) {
  return tScopeDepth > 0 && std::find(tScopeChecked.begin(), tScopeChecked.end(), file) != tScopeChecked.end();
}

void NoteChecked(const std::string& file) {
  if (tScopeDepth > 0 && !CheckedInScope(file)) tScopeChecked.push_back(file);
}

// Puts a freshly read or written hive in the cache. The caller holds
// gCacheMutex.
void CacheLocked(const std::string& file, FileId id, std::shared_ptr<GvRegHive> hive, PinnedFile pin) {
  gCache[file] = {id, std::move(hive), std::move(pin), gNextGeneration++};
}

const char* RootName(HiveId hive) { return hive == HiveId::Machine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER"; }

std::string UserConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config";
  if (struct passwd* pw = getpwuid(geteuid())) return std::string(pw->pw_dir) + "/.config";
  return "/.config";
}

std::string HivePath(HiveId hive) {
  return hive == HiveId::Machine ? GvRegMachineHivePath() : GvRegUserHivePath();
}

bool CallerIsRoot() { return setfsuid(static_cast<uid_t>(-1)) == 0; }

LONG FileProblem(const std::string& what, const std::string& file, int err) {
  tProblem = what + " " + file + ": " + std::strerror(err);
  return static_cast<LONG>(GvWin32FromErrno(err));
}

// Reads and parses a hive file; a missing file is an empty hive. *pin keeps
// the file read open.
LONG ReadHiveFile(HiveId which, const std::string& file, std::shared_ptr<GvRegHive>* hive, FileId* id,
                  PinnedFile* pin) {
  auto fresh = std::make_shared<GvRegHive>(RootName(which));
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) return FileProblem("cannot open", file, errno);
    *id = FileId{};
    *hive = std::move(fresh);
    return ERROR_SUCCESS;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return FileProblem("cannot read", file, err);
  }
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return FileProblem("cannot read", file, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  PinnedFile opened(fd);
  GvRegParseError error;
  if (!fresh->Parse(text, &error)) {
    tProblem = file + " line " + std::to_string(error.line) + ": " + error.what;
    return ERROR_BADDB;
  }
  *id = IdOf(st);
  *hive = std::move(fresh);
  *pin = std::move(opened);
  return ERROR_SUCCESS;
}

// The current content of a hive, read again when its file changed (looked
// at once per read scope), and its generation. The snapshot is never
// changed once handed out.
LONG Snapshot(HiveId which, std::shared_ptr<GvRegHive>* out, uint64_t* generation = nullptr) {
  std::string file = HivePath(which);
  std::unique_lock<std::mutex> lock(gCacheMutex);
  auto it = gCache.find(file);
  if (it != gCache.end() && CheckedInScope(file)) {
    *out = it->second.hive;
    if (generation) *generation = it->second.generation;
    return ERROR_SUCCESS;
  }
  // The look at the file is made outside the lock, so threads reading at
  // once do not queue behind each other's system call; a newer content
  // cached meanwhile only fails to match and is read again.
  lock.unlock();
  FileId now;
  struct stat st;
  if (stat(file.c_str(), &st) == 0) now = IdOf(st);
  lock.lock();
  it = gCache.find(file);
  if (it != gCache.end() && it->second.id == now) {
    NoteChecked(file);
    *out = it->second.hive;
    if (generation) *generation = it->second.generation;
    return ERROR_SUCCESS;
  }
  FileId id;
  PinnedFile pin;
  LONG rc = ReadHiveFile(which, file, out, &id, &pin);
  if (rc != ERROR_SUCCESS) return rc;
  CacheLocked(file, id, *out, std::move(pin));
  NoteChecked(file);
  if (generation) *generation = gCache[file].generation;
  return ERROR_SUCCESS;
}

// Makes the folder a hive file lives in. The machine's registry folder is
// made only inside an existing machine root.
LONG EnsureHiveFolder(HiveId which, const std::string& file) {
  std::string dir = file.substr(0, file.rfind('/'));
  if (which == HiveId::Machine) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return FileProblem("cannot make", dir, errno);
    return ERROR_SUCCESS;
  }
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return FileProblem("cannot make", part, errno);
  }
  return ERROR_SUCCESS;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces file by text: temporary file, fsync, rename. A crash leaves the
// old or the new file, never a part of one; RegFlushKey makes the rename
// itself durable.
LONG ReplaceFile(const std::string& file, const std::string& text, mode_t mode) {
  std::string temp = file + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return FileProblem("cannot write", temp, errno);
  if (fchmod(fd, mode) != 0 || !WriteAll(fd, text) || fsync(fd) != 0) {
    int err = errno;
    close(fd);
    unlink(temp.c_str());
    return FileProblem("cannot write", temp, err);
  }
  close(fd);
  if (rename(temp.c_str(), file.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return FileProblem("cannot replace", file, err);
  }
  return ERROR_SUCCESS;
}

// Makes the last rename of a hive file durable.
void SyncFolderOf(const std::string& file) {
  std::string dir = file.substr(0, file.rfind('/'));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

// How long a change waits for another process's change of the same hive.
constexpr std::chrono::seconds kHiveLockWait{30};

// An exclusive lock on a hive, across processes and threads, waited for at
// most kHiveLockWait. The machine hive's lock is the machine's private
// run/lock/HKLM.reg, which no other account can open; a user's hive is
// locked on "<hive>.lock" beside it, in that user's own folder.
class HiveLock {
 public:
  HiveLock(HiveId which, const std::string& file) {
    if (which == HiveId::Machine) {
      name_ = GvMachineLockFolder() + "/HKLM.reg";
      fd_ = GvOpenMachineLock("HKLM.reg");
    } else {
      name_ = file + ".lock";
      fd_ = open(name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    err_ = GvLockWithin(fd_, LOCK_EX, kHiveLockWait);
  }
  ~HiveLock() {
    if (fd_ >= 0) close(fd_);
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  int error() const { return err_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int fd_ = -1;
  int err_ = 0;
};

// Applies a change to a hive file under its lock; nothing is written when
// the change fails or the file cannot be read.
LONG Change(HiveId which, const std::function<LONG(GvRegHive&)>& apply) {
  if (which == HiveId::Machine && !CallerIsRoot()) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> writeLock(gWriteMutex);
  std::string file = HivePath(which);
  LONG rc = EnsureHiveFolder(which, file);
  if (rc != ERROR_SUCCESS) return rc;
  HiveLock lock(which, file);
  if (lock.error() == EWOULDBLOCK) {
    tProblem = "the lock " + lock.name() + " of " + file + " was held by another process for " +
               std::to_string(kHiveLockWait.count()) + " s";
    return ERROR_BUSY;
  }
  if (lock.error() != 0) return FileProblem("cannot lock", lock.name(), lock.error());
  std::shared_ptr<GvRegHive> hive;
  FileId id;
  PinnedFile read;
  rc = ReadHiveFile(which, file, &hive, &id, &read);
  if (rc != ERROR_SUCCESS) return rc;
  rc = apply(*hive);
  if (rc != ERROR_SUCCESS) return rc;
  rc = ReplaceFile(file, hive->Serialize(), which == HiveId::Machine ? 0644 : 0600);
  if (rc != ERROR_SUCCESS) return rc;
  struct stat st;
  PinnedFile written(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::lock_guard<std::mutex> cacheLock(gCacheMutex);
  if (written.fd() >= 0 && fstat(written.fd(), &st) == 0) {
    CacheLocked(file, IdOf(st), hive, std::move(written));
  } else {
    gCache.erase(file);
  }
  return ERROR_SUCCESS;
}

bool IsPredefined(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE;
}

// Copies what a handle names.
LONG Resolve(HKEY key, GvRegKey* out) {
  if (key == HKEY_LOCAL_MACHINE) {
    *out = {HiveId::Machine, {}, KEY_ALL_ACCESS, false};
  } else if (key == HKEY_CURRENT_USER) {
    *out = {HiveId::User, {}, KEY_ALL_ACCESS, false};
  } else if (key == HKEY_CLASSES_ROOT) {
    *out = {HiveId::Machine, {"SOFTWARE", "Classes"}, KEY_ALL_ACCESS, true};
  } else {
    std::lock_guard<std::mutex> lock(gHandleMutex);
    if (key == nullptr || gHandles.count(key) == 0) return ERROR_INVALID_HANDLE;
    *out = *key;
  }
  return ERROR_SUCCESS;
}

HKEY NewHandle(GvRegKey key) {
  auto* handle = new GvRegKey(std::move(key));
  std::lock_guard<std::mutex> lock(gHandleMutex);
  gHandles.insert(handle);
  return handle;
}

// The rights a request for desired access gives on a hive.
REGSAM Normalize(REGSAM desired, HiveId which) {
  if (desired & GENERIC_READ) desired |= KEY_READ;
  if (desired & GENERIC_WRITE) desired |= KEY_WRITE;
  if (desired & kGenericExecute) desired |= KEY_EXECUTE;
  if (desired & GENERIC_ALL) desired |= KEY_ALL_ACCESS;
  if (desired & MAXIMUM_ALLOWED) desired |= (which == HiveId::Machine && !CallerIsRoot()) ? KEY_READ : KEY_ALL_ACCESS;
  return desired & ~(GENERIC_READ | GENERIC_WRITE | kGenericExecute | GENERIC_ALL | MAXIMUM_ALLOWED);
}

LONG CheckOpenRights(REGSAM access, HiveId which) {
  if (which == HiveId::Machine && (access & kWriteRights) && !CallerIsRoot()) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

const GvRegNode kEmptyNode;

// The node a handle names in a snapshot; null when it was deleted.
const GvRegNode* LocateForRead(GvRegHive& hive, const GvRegKey& key) {
  GvRegNode* node = hive.Find(key.path);
  if (node == nullptr && key.implicit) return &kEmptyNode;
  return node;
}

// The node a handle names in a hive being changed; null when it was deleted.
GvRegNode* LocateForChange(GvRegHive& hive, const GvRegKey& key) {
  GvRegNode* node = &hive.root();
  for (const std::string& name : key.path) {
    GvRegNode* next = node->FindSubkey(name);
    if (next == nullptr && key.implicit) next = node->AddSubkey(name, nullptr);
    if (next == nullptr) return nullptr;
    node = next;
  }
  return node;
}

// Resolves a handle and a snapshot of the node it names.
LONG ReadNode(HKEY key, REGSAM needed, std::shared_ptr<GvRegHive>* hive, const GvRegNode** node) {
  GvRegKey ref;
  LONG rc = Resolve(key, &ref);
  if (rc != ERROR_SUCCESS) return rc;
  if ((ref.access & needed) != needed) return ERROR_ACCESS_DENIED;
  rc = Snapshot(ref.hive, hive);
  if (rc != ERROR_SUCCESS) return rc;
  *node = LocateForRead(**hive, ref);
  return *node ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// Copies a name with its terminator into a caller's buffer.
LONG CopyName(const std::string& name, LPSTR out, LPDWORD outSize) {
  if (name.size() + 1 > *outSize) return ERROR_MORE_DATA;
  std::memcpy(out, name.c_str(), name.size() + 1);
  *outSize = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Hands a value's type and bytes to a caller's optional buffers.
LONG CopyData(const GvRegValue& value, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (type) *type = value.type;
  if (size == nullptr) return ERROR_SUCCESS;
  DWORD needed = static_cast<DWORD>(value.data.size());
  if (data != nullptr && *size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (data != nullptr && needed > 0) std::memcpy(data, value.data.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

}  // namespace

std::string GvRegMachineHivePath() { return GvMachinePath("registry/HKLM.reg").string(); }

std::string GvRegUserHivePath() { return UserConfigDir() + "/gravonel/HKCU.reg"; }

std::string GvRegLastProblem() { return tProblem; }

GvRegReadScope::GvRegReadScope() { ++tScopeDepth; }

GvRegReadScope::~GvRegReadScope() {
  if (--tScopeDepth == 0) tScopeChecked.clear();
}

uint64_t GvRegMachineGeneration() {
  std::shared_ptr<GvRegHive> hive;
  uint64_t generation = 0;
  return Snapshot(HiveId::Machine, &hive, &generation) == ERROR_SUCCESS ? generation : 0;
}

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  GvRegKey ref;
  LONG rc = Resolve(key, &ref);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::string> names;
  if (!GvRegSplitPath(subKey ? subKey : "", &names)) return ERROR_BAD_PATHNAME;
  REGSAM access = Normalize(desired, ref.hive);
  rc = CheckOpenRights(access, ref.hive);
  if (rc != ERROR_SUCCESS) return rc;
  std::shared_ptr<GvRegHive> hive;
  rc = Snapshot(ref.hive, &hive);
  if (rc != ERROR_SUCCESS) return rc;
  const GvRegNode* base = LocateForRead(*hive, ref);
  if (base == nullptr) return ERROR_KEY_DELETED;
  for (const std::string& name : names) {
    base = base->FindSubkey(name);
    if (base == nullptr) return ERROR_FILE_NOT_FOUND;
  }
  GvRegKey opened{ref.hive, ref.path, access, ref.implicit && names.empty()};
  opened.path.insert(opened.path.end(), names.begin(), names.end());
  *result = NewHandle(std::move(opened));
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM desired,
                     LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
  if (result == nullptr || subKey == nullptr) return ERROR_INVALID_PARAMETER;
  LONG rc = RegOpenKeyExA(key, subKey, 0, desired, result);
  if (rc == ERROR_SUCCESS) {
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return rc;
  }
  if (rc != ERROR_FILE_NOT_FOUND) return rc;
  GvRegKey ref;
  rc = Resolve(key, &ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(ref.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
  std::vector<std::string> names;
  GvRegSplitPath(subKey, &names);
  bool created = false;
  rc = Change(ref.hive, [&](GvRegHive& hive) -> LONG {
    GvRegNode* node = LocateForChange(hive, ref);
    if (node == nullptr) return ERROR_KEY_DELETED;
    for (const std::string& name : names) node = node->AddSubkey(name, &created);
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  GvRegKey opened{ref.hive, ref.path, Normalize(desired, ref.hive), false};
  opened.path.insert(opened.path.end(), names.begin(), names.end());
  *result = NewHandle(std::move(opened));
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<GvRegHive> hive;
  const GvRegNode* node = nullptr;
  LONG rc = ReadNode(key, KEY_QUERY_VALUE, &hive, &node);
  if (rc != ERROR_SUCCESS) return rc;
  const GvRegValue* value = node->FindValue(valueName ? valueName : "");
  if (value == nullptr) return ERROR_FILE_NOT_FOUND;
  return CopyData(*value, type, data, size);
}

LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  if ((data == nullptr && size > 0) || (type == REG_DWORD && size != 4)) return ERROR_INVALID_PARAMETER;
  std::string name = valueName ? valueName : "";
  if (!GvRegValidValueName(name)) return ERROR_INVALID_PARAMETER;
  GvRegKey ref;
  LONG rc = Resolve(key, &ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(ref.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  GvRegValue value{name, type, std::vector<BYTE>(data, data + size)};
  return Change(ref.hive, [&](GvRegHive& hive) -> LONG {
    GvRegNode* node = LocateForChange(hive, ref);
    if (node == nullptr) return ERROR_KEY_DELETED;
    node->SetValue(value);
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPSTR keyClass,
                   LPDWORD classSize, PFILETIME lastWrite) {
  if (name == nullptr || nameSize == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<GvRegHive> hive;
  const GvRegNode* node = nullptr;
  LONG rc = ReadNode(key, KEY_ENUMERATE_SUB_KEYS, &hive, &node);
  if (rc != ERROR_SUCCESS) return rc;
  if (index >= node->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  auto it = node->subkeys.begin();
  std::advance(it, index);
  rc = CopyName(it->first, name, nameSize);
  if (rc != ERROR_SUCCESS) return rc;
  if (keyClass && classSize && *classSize > 0) keyClass[0] = '\0';
  if (classSize) *classSize = 0;
  if (lastWrite) *lastWrite = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPDWORD type,
                   LPBYTE data, LPDWORD size) {
  if (name == nullptr || nameSize == nullptr || (data != nullptr && size == nullptr)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<GvRegHive> hive;
  const GvRegNode* node = nullptr;
  LONG rc = ReadNode(key, KEY_QUERY_VALUE, &hive, &node);
  if (rc != ERROR_SUCCESS) return rc;
  if (index >= node->values().size()) return ERROR_NO_MORE_ITEMS;
  const GvRegValue& value = node->values()[index];
  rc = CopyName(value.name, name, nameSize);
  if (rc != ERROR_SUCCESS) return rc;
  return CopyData(value, type, data, size);
}

LONG RegDeleteValueA(HKEY key, LPCSTR valueName) {
  GvRegKey ref;
  LONG rc = Resolve(key, &ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(ref.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::string name = valueName ? valueName : "";
  return Change(ref.hive, [&](GvRegHive& hive) -> LONG {
    GvRegNode* node = hive.Find(ref.path);
    if (node == nullptr) return ref.implicit ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    return node->DeleteValue(name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  GvRegKey ref;
  LONG rc = Resolve(key, &ref);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::string> names;
  if (!GvRegSplitPath(subKey, &names)) return ERROR_BAD_PATHNAME;
  if (names.empty() && IsPredefined(key)) return ERROR_ACCESS_DENIED;
  std::vector<std::string> target = ref.path;
  target.insert(target.end(), names.begin(), names.end());
  if (target.empty()) return ERROR_ACCESS_DENIED;
  LONG missing = names.empty() ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
  return Change(ref.hive, [&](GvRegHive& hive) -> LONG {
    std::vector<std::string> parentPath(target.begin(), target.end() - 1);
    GvRegNode* parent = hive.Find(parentPath);
    GvRegNode* node = parent ? parent->FindSubkey(target.back()) : nullptr;
    if (node == nullptr) return missing;
    if (!node->subkeys.empty()) return ERROR_ACCESS_DENIED;
    parent->subkeys.erase(target.back());
    return ERROR_SUCCESS;
  });
}

LONG RegCloseKey(HKEY key) {
  if (IsPredefined(key)) return ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(gHandleMutex);
    if (key == nullptr || gHandles.erase(key) == 0) return ERROR_INVALID_HANDLE;
  }
  delete key;
  return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY key) {
  GvRegKey ref;
  LONG rc = Resolve(key, &ref);
  if (rc == ERROR_SUCCESS) SyncFolderOf(HivePath(ref.hive));
  return rc;
}
