#include "hc/ReportFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <climits>
#include <deque>
#include <random>
#include <vector>

#include "nt/Sid.h"
#include "win32/LanMan.h"

namespace hc {
namespace {

constexpr int kMaxLinks = 40;

std::atomic<ReportFolderHook> gpfHook{nullptr};
std::atomic<ReportFolderHook> gpfMadeHook{nullptr};

// Closes a descriptor keeping errno as it was.
void CloseKeepingErrno(int fd) {
  int iErrno = errno;
  ::close(fd);
  errno = iErrno;
}

// The parts of a path, in order; separators repeated or at the ends make
// no empty parts.
void AppendParts(const std::string& strPath, std::deque<std::string>* pParts, bool bFront) {
  std::vector<std::string> vParts;
  size_t szStart = 0;
  while (szStart <= strPath.size()) {
    size_t szEnd = strPath.find('/', szStart);
    if (szEnd == std::string::npos) szEnd = strPath.size();
    if (szEnd > szStart) vParts.push_back(strPath.substr(szStart, szEnd - szStart));
    szStart = szEnd + 1;
  }
  if (bFront) {
    pParts->insert(pParts->begin(), vParts.begin(), vParts.end());
  } else {
    pParts->insert(pParts->end(), vParts.begin(), vParts.end());
  }
}

// The folders of the walk so far, "/" first; each descriptor is closed
// when the walk goes back over it or ends.
class FolderStack {
 public:
  ~FolderStack() {
    for (int fd : _vFds) ::close(fd);
  }
  bool StartAtRoot() {
    for (int fd : _vFds) ::close(fd);
    _vFds.clear();
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    _vFds.push_back(fd);
    return true;
  }
  int Top() const { return _vFds.back(); }
  void Push(int fd) { _vFds.push_back(fd); }
  void Pop() {
    if (_vFds.size() > 1) {
      ::close(_vFds.back());
      _vFds.pop_back();
    }
  }
  // Hands the top descriptor to the caller.
  int Release() {
    int fd = _vFds.back();
    _vFds.pop_back();
    return fd;
  }

 private:
  std::vector<int> _vFds;
};

// Opens part pcName of folder iDir without following it, made as a folder
// first when it is missing and bCreate is set.
int OpenPart(int iDir, const char* pcName, bool bCreate) {
  int fd = ::openat(iDir, pcName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && bCreate) {
    if (::mkdirat(iDir, pcName, 0750) == 0) {
      if (ReportFolderHook pfHook = gpfMadeHook.load()) pfHook(pcName);
      // Made here: the administrators' (best effort for a caller that is
      // not root; the mode alone keeps others out). Set on the folder's own
      // descriptor, never by name: in a folder others may write, the name
      // may already stand for a link to a file of root's.
      int iMade = ::openat(iDir, pcName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (iMade >= 0) {
        (void)::fchown(iMade, static_cast<uid_t>(-1), ReportGroup());
        (void)::fchmod(iMade, 0750);
        ::close(iMade);
      }
    } else if (errno != EEXIST) {
      return -1;
    }
    fd = ::openat(iDir, pcName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  return fd;
}

// Keeps descriptor fd, opened with O_NONBLOCK, only when it is a regular
// file: made blocking, and emptied with bTruncate. fd, or -1 with errno
// (EINVAL for another kind of file) and fd closed.
int KeepRegularFile(int fd, bool bTruncate) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int iErrno = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    errno = iErrno;
    return -1;
  }
  int iFlags = ::fcntl(fd, F_GETFL);
  if (iFlags == -1 || ::fcntl(fd, F_SETFL, iFlags & ~O_NONBLOCK) == -1 ||
      (bTruncate && ::ftruncate(fd, 0) != 0)) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

}  // namespace

gid_t ReportGroup() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!GvAdministratorsGid()) GvConfigureAdministrators();
  });
  return GvAdministratorsGid().value_or(0);
}

int ShareReportFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  if (st.st_gid != ReportGroup() && ::fchown(fd, static_cast<uid_t>(-1), ReportGroup()) != 0 && ::geteuid() == 0)
    return -1;
  return ::fchmod(fd, 0640);
}

int OpenReportFolder(const std::string& strFolder, bool bCreate) {
  if (strFolder.empty() || strFolder[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  FolderStack clStack;
  if (!clStack.StartAtRoot()) return -1;
  std::deque<std::string> dqParts;
  AppendParts(strFolder, &dqParts, false);
  int iLinks = 0;
  while (!dqParts.empty()) {
    std::string strPart = std::move(dqParts.front());
    dqParts.pop_front();
    if (strPart == ".") continue;
    if (strPart == "..") {
      clStack.Pop();
      continue;
    }
    int fd = OpenPart(clStack.Top(), strPart.c_str(), bCreate);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      CloseKeepingErrno(fd);
      return -1;
    }
    if (S_ISDIR(st.st_mode)) {
      clStack.Push(fd);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      ::close(fd);
      errno = ENOTDIR;
      return -1;
    }
    // The link is read through the descriptor whose owner was checked, so
    // it cannot be swapped for another between the check and the read.
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || ++iLinks > kMaxLinks) {
      ::close(fd);
      errno = ELOOP;
      return -1;
    }
    std::vector<char> vcTarget(PATH_MAX + 1);
    ssize_t n = ::readlinkat(fd, "", vcTarget.data(), vcTarget.size());
    CloseKeepingErrno(fd);
    if (n < 0) return -1;
    if (n == 0 || static_cast<size_t>(n) >= vcTarget.size()) {
      errno = n == 0 ? ENOENT : ENAMETOOLONG;
      return -1;
    }
    std::string strTarget(vcTarget.data(), static_cast<size_t>(n));
    if (strTarget[0] == '/' && !clStack.StartAtRoot()) return -1;
    AppendParts(strTarget, &dqParts, true);
  }
  return clStack.Release();
}

int OpenReportFolderToChange(const std::string& strFolder, bool bCreate) {
  int iPath = OpenReportFolder(strFolder, bCreate);
  if (iPath < 0) return -1;
  // The folder the walk ended at, opened itself (an O_PATH descriptor
  // cannot carry a change of mode, owner or access list).
  int fd = ::openat(iPath, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  CloseKeepingErrno(iPath);
  if (fd < 0) return -1;
  if (ReportFolderHook pfHook = gpfHook.load()) pfHook(strFolder);
  return fd;
}

int OpenReportParent(const std::string& strPath, std::string* pstrName) {
  size_t szSlash = strPath.rfind('/');
  if (szSlash == std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  std::string strName = strPath.substr(szSlash + 1);
  if (strName.empty() || strName == "." || strName == "..") {
    errno = EINVAL;
    return -1;
  }
  int iFolder = OpenReportFolder(szSlash == 0 ? "/" : strPath.substr(0, szSlash));
  if (iFolder < 0) return -1;
  if (ReportFolderHook pfHook = gpfHook.load()) pfHook(strPath.substr(0, szSlash));
  *pstrName = std::move(strName);
  return iFolder;
}

int OpenReportFileAt(int iFolder, const char* pcName) {
  // Not truncated by the open: a file of another kind is left as found.
  int fd = ::openat(iFolder, pcName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    // A second name of a file that lives elsewhere too (a hard link a user
    // made in a folder they can write): that file is never emptied nor
    // given away. The name is made a new file of its own instead.
    ::close(fd);
    if (::unlinkat(iFolder, pcName, 0) != 0) return -1;
    fd = ::openat(iFolder, pcName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
    if (fd < 0) return -1;
  }
  fd = KeepRegularFile(fd, true);
  if (fd >= 0 && ShareReportFile(fd) != 0) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

int CreateUniqueReportFileAt(int iFolder, const std::string& strPrefix, std::string* pstrName) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 clRandom{std::random_device{}()};
  for (int iAttempt = 0; iAttempt < 100; ++iAttempt) {
    std::string strName = strPrefix;
    for (int i = 0; i < 6; ++i) strName += kLetters[clRandom() % (sizeof kLetters - 1)];
    int fd = ::openat(iFolder, strName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *pstrName = std::move(strName);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int OpenReportFileForReading(const std::string& strHost) {
  std::string strName;
  int iFolder = OpenReportParent(strHost, &strName);
  if (iFolder < 0) return -1;
  int fd = ::openat(iFolder, strName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  CloseKeepingErrno(iFolder);
  // Only a regular file is read: a FIFO or device would block or feed the
  // reader without end.
  return fd < 0 ? -1 : KeepRegularFile(fd, false);
}

int RemoveReportFile(const std::string& strHost) {
  std::string strName;
  int iFolder = OpenReportParent(strHost, &strName);
  if (iFolder < 0) return -1;
  int rc = ::unlinkat(iFolder, strName.c_str(), 0);
  CloseKeepingErrno(iFolder);
  return rc;
}

int RenameReportFile(const std::string& strFrom, const std::string& strTo) {
  std::string strFromName, strToName;
  int iFrom = OpenReportParent(strFrom, &strFromName);
  if (iFrom < 0) return -1;
  int iTo = OpenReportParent(strTo, &strToName);
  if (iTo < 0) {
    CloseKeepingErrno(iFrom);
    return -1;
  }
  int rc = ::renameat(iFrom, strFromName.c_str(), iTo, strToName.c_str());
  CloseKeepingErrno(iFrom);
  CloseKeepingErrno(iTo);
  return rc;
}

void SetReportFolderHook(ReportFolderHook pfHook) { gpfHook.store(pfHook); }

void SetFolderMadeHook(ReportFolderHook pfHook) { gpfMadeHook.store(pfHook); }

}  // namespace hc
