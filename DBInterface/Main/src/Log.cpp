#include "gvsvc/Log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gvsvc/ErrnoToText.h"
#include "gvsvc/ErrorState.h"
#include "gvsvc/InstallPath.h"
#include "gvsvc/Program.h"
#include "gvsvc/TimeStampName.h"
#include "hc/Utf8Cut.h"
#include "nt/Clock.h"
#include "nt/MachineLock.h"
#include "nt/Sid.h"
#include "win32/LanMan.h"
#include "win32/NamedPipe.h"

namespace gvsvc {

namespace {

// The stamp is at most 24 characters; the fallback text is 25.
constexpr size_t kTimeStampSize = 32;
constexpr size_t kTimeStampFormatSize = 25;
constexpr const char kIncompleteStamp[] = "incomplete log entry time";
// Room of the error buffer beyond the entry length.
constexpr int kErrorBufferExtra = 256;

// The machine's private lock that a writer holds while it sets a full log
// aside. Never a lock on the log itself: whoever can open a file can lock
// it, and an account that held the log's lock would keep it from ever being
// set aside.
constexpr char kRotationLockName[] = "logs";

// A log file of this process's user is the administrators' to read and no
// one else's: its lines name the folders and accounts of every client. A
// new file is made so (mode 0640); one found open to others loses that,
// and root gives it the administrators' group. Another kind of file (a
// pipe, a terminal) or another user's file is left as it is.
void CloseToOthers(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  if (::geteuid() == 0) {
    if (!GvAdministratorsGid()) GvConfigureAdministrators();
    const gid_t group = GvAdministratorsGid().value_or(0);
    if (st.st_gid != group) (void)!::fchown(fd, static_cast<uid_t>(-1), group);
  }
  if ((st.st_mode & 07) != 0) (void)!::fchmod(fd, st.st_mode & 0660);
}

char* CopyOf(const char* text) {
  size_t len = std::strlen(text);
  char* copy = new (std::nothrow) char[len + 1];
  if (copy) std::memcpy(copy, text, len + 1);
  return copy;
}

// The text without its trailing line ends and then its trailing periods.
size_t TrimmedLength(const char* text) {
  size_t len = std::strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
  while (len > 0 && text[len - 1] == '.') --len;
  return len;
}

// True when the path names a folder ("/" or "\" in it).
bool HasFolder(const char* path) { return std::strchr(path, '/') || std::strchr(path, '\\'); }

}  // namespace

Log::Log(const char* path, int name_mode, int entry_length, int max_size, int time_stamps, int source_location) {
  InitLog();
  if (error_code_ != 0) return;
  const char* use = path;
  char built[kPathBufferSize];
  if (path && *path && !HasFolder(path)) {
    const char* made = BldHalcrenPathNm(built, "GRAVONEL_DIR", "bin", path, 0);
    if (!made || !ProgramErrorState().IsOk()) {
      // Never a file in whatever folder the program was started from: the
      // entries go to the standard error (a service's is its machine's
      // log/<name>.out).
      OpenStandardError(entry_length, max_size, time_stamps, source_location);
      return;
    }
    use = made;
  }
  OpenLog(use, name_mode, entry_length, max_size, time_stamps, source_location);
}

void Log::OpenStandardError(int entry_length, int max_size, int time_stamps, int source_location) {
  SetEntryLength(entry_length);
  max_size_ = max_size;
  time_stamps_ = time_stamps;
  source_location_ = source_location;
  int fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  stream_ = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (!stream_) {
    if (fd >= 0) ::close(fd);
    fd_ = -1;
    RecordError(kErrOpen, kSevError);
    return;
  }
  // No path: nothing is renamed or followed.
  fd_ = fd;
  open_ = 1;
}

Log::~Log() {
  if (open_) CloseLog();
  ReleaseLog();
}

void Log::RecordError(int32_t code, int32_t severity) {
  if (error_code_ != 0) return;
  error_code_ = code;
  error_severity_ = severity;
}

bool Log::AllocateEntryBuffers(int length) {
  char* entry = new (std::nothrow) char[static_cast<size_t>(length) + 1];
  char* error = new (std::nothrow) char[static_cast<size_t>(length) + kErrorBufferExtra + 1];
  if (!entry || !error) {
    delete[] entry;
    delete[] error;
    return false;
  }
  delete[] entry_;
  delete[] error_;
  entry_ = entry;
  error_ = error;
  entry_length_ = length;
  return true;
}

int Log::InitLog() {
  state_ = 1;
  error_code_ = 0;
  error_severity_ = 0;
  open_ = 0;
  time_stamps_ = 1;
  source_location_ = 1;
  name_ = "daemon";
  stream_ = nullptr;
  fd_ = -1;
  max_size_ = kLogMaxSize;
  delete[] time_stamp_;
  time_stamp_ = new (std::nothrow) char[kTimeStampSize];
  if (!time_stamp_ || !AllocateEntryBuffers(kLogEntryLength)) {
    RecordError(kErrNoMemory, kSevSevere);
    return -1;
  }
  time_stamp_[0] = '\0';
  return 0;
}

int Log::SetEntryLength(int length) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (length < 1) return -1;
  if (length == entry_length_ && entry_ && error_) return 0;
  if (!AllocateEntryBuffers(length)) {
    RecordError(kErrNoMemory, kSevSevere);
    return -1;
  }
  return 0;
}

int Log::SetLogPathTo(char* path) {
  delete[] path_;
  path_ = path;
  return 0;
}

int Log::SetLogPath(const char* path) {
  if (!path) return SetLogPathTo(nullptr);
  char* copy = CopyOf(path);  // made before the old text goes: path may be path_
  if (!copy) {
    RecordError(kErrNoMemory, kSevSevere);
    return -1;
  }
  return SetLogPathTo(copy);
}

int Log::OpenLog(const char* path, int name_mode, int entry_length, int max_size, int time_stamps,
                 int source_location) {
  if (open_) {
    LogEntry(__FILE_NAME__, __LINE__, "Log::OpenLog", "log stream already open");
    return 0;
  }
  if (error_code_ == 0) SetEntryLength(entry_length);
  max_size_ = max_size;
  time_stamps_ = time_stamps;
  source_location_ = source_location;

  char* stamped = nullptr;
  if (name_mode == kLogNameTimeStamped) {
    if (!path || AppendTimeStampToFileName(&stamped, path) != 0) {
      RecordError(kErrOpen, kSevError);
      return -1;
    }
    path = stamped;
  }
  if (error_code_ != 0 || !path) {
    std::free(stamped);
    RecordError(kErrOpen, kSevError);
    return -1;
  }
  // Close-on-exec: the log is not handed to the programs a service starts.
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd >= 0) {
    CloseToOthers(fd);
    // The older generation too (one set aside while logs were open to all).
    const std::string older = std::string(path) + kOlderSuffix;
    int older_fd = ::open(older.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (older_fd >= 0) {
      CloseToOthers(older_fd);
      ::close(older_fd);
    }
  }
  stream_ = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (!stream_) {
    if (fd >= 0) ::close(fd);
    std::free(stamped);
    fd_ = -1;
    SetLogPathTo(nullptr);
    open_ = 0;
    RecordError(kErrOpen, kSevError);
    return -1;
  }
  fd_ = fileno(stream_);
  open_ = 1;
  int kept = SetLogPath(path);
  std::free(stamped);
  return kept;
}

int Log::CloseLog() {
  if (!open_ || !stream_) return -1;
  int rc = std::fclose(stream_);
  stream_ = nullptr;
  ReleaseLog();
  if (rc != 0) {
    RecordError(kErrClose, kSevError);
    return -1;
  }
  return 0;
}

void Log::ReleaseLog() {
  if (stream_) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  open_ = 0;
  fd_ = -1;
  delete[] time_stamp_;
  delete[] entry_;
  delete[] error_;
  time_stamp_ = entry_ = error_ = nullptr;
  SetLogPathTo(nullptr);
}

void Log::WriteRaw(const char* text, size_t len) {
  // One write per line: the file is in append mode, so whole lines of
  // several writers interleave and never mix.
  while (len > 0 && fd_ >= 0) {
    ssize_t n = ::write(fd_, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

void Log::WriteNote(const char* format, ...) {
  char note[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(note, sizeof note, format, args);
  va_end(args);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof note ? static_cast<size_t>(n) : sizeof note - 1;
  WriteRaw(note, len);
}

int Log::LogEntryTimeStamp() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!time_stamp_) {
    WriteNote("Log::LogEntryTimeStamp- Error: log entry time stamp buffer is unallocated\n");
    RecordError(kErrBufferMissing, kSevSevere);
    return -1;
  }
  time_t now = static_cast<time_t>(GvNowSeconds());
  struct tm local;
  if (!localtime_r(&now, &local)) {
    WriteNote("Log::LogEntryTimeStamp- Error: Time unavailable\n");
    RecordError(kErrGeneral, kSevError);
    return -1;
  }
  if (std::strftime(time_stamp_, kTimeStampFormatSize, "%Y %b %d %a %H:%M:%S", &local) == 0) {
    std::memcpy(time_stamp_, kIncompleteStamp, sizeof kIncompleteStamp);
  }
  return 0;
}

int Log::TruncateLog() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!open_ || error_code_ != 0) {
    RecordError(kErrGeneral, kSevError);
    return -1;
  }
  // Emptied through the open file, never by its path: a caller that runs
  // under a client's identity can still empty it, and the log stays open
  // whatever happens.
  if (::ftruncate(fd_, 0) != 0) {
    int err = errno;
    WriteNote("Log::TruncateLog- Error: emptying file '%s'; %s\n", path_ ? path_ : "", std::strerror(err));
    return -1;
  }
  SetEntryLength(kLogEntryLength);
  max_size_ = kLogMaxSize;
  time_stamps_ = 1;
  source_location_ = 1;
  return 0;
}

bool Log::ReopenLike(const struct stat& like) {
  // A new file gets the mode and the owner of the one it follows, whatever
  // the process's umask; an existing one (another writer began it) is taken
  // as it is.
  int fd = ::open(path_, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, like.st_mode & 0666);
  if (fd >= 0) {
    (void)!::fchmod(fd, like.st_mode & 0666);
    if (::geteuid() == 0) (void)!::fchown(fd, like.st_uid, like.st_gid);
  } else if (errno == EEXIST) {
    fd = ::open(path_, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  }
  FILE* stream = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (!stream) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    WriteNote("Log::RotateLog- Error: opening file '%s'; %s\n", path_, std::strerror(err));
    return false;
  }
  std::fclose(stream_);
  stream_ = stream;
  fd_ = fd;
  return true;
}

void Log::RotateIfTooLarge() {
  struct stat own;
  if (::fstat(fd_, &own) != 0) {
    // Noted, and the entry is written all the same: a size that cannot be
    // read must not silence the log.
    int err = errno;
    WriteNote("Log::BuildLogEntry- Error: statting file '%s'; %s\n", path_ ? path_ : "", std::strerror(err));
    return;
  }
  // Only a regular file grows; a log kept on anything else is left alone.
  if (!S_ISREG(own.st_mode) || !path_) return;
  // The folder is the service's: looked at and changed as the service, also
  // while the thread serves a client.
  GvActAsProcess as_service;
  struct stat named;
  const bool named_exists = ::stat(path_, &named) == 0;
  const bool ours = named_exists && named.st_dev == own.st_dev && named.st_ino == own.st_ino;
  if (named_exists && !ours) {
    // Another writer of the same file has begun a new one: follow it.
    ReopenLike(own);
    return;
  }
  if (own.st_size <= static_cast<off_t>(max_size_)) return;
  if (ours) {
    // One writer renames; one that finds the lock taken leaves it to the
    // writer holding it and follows on its next entry. A process that may
    // not open the machine's locks (no machine of its own) locks the file.
    int lock = GvOpenMachineLock(kRotationLockName);
    if (::flock(lock >= 0 ? lock : fd_, LOCK_EX | LOCK_NB) != 0) {
      if (lock >= 0) ::close(lock);
      return;
    }
    const bool still = ::stat(path_, &named) == 0 && named.st_dev == own.st_dev && named.st_ino == own.st_ino;
    if (still) {
      const std::string older = std::string(path_) + kOlderSuffix;
      if (::rename(path_, older.c_str()) != 0) {
        int err = errno;
        if (lock >= 0) ::close(lock);
        else ::flock(fd_, LOCK_UN);
        TruncateLog();
        WriteNote("Log::RotateLog- Error: renaming file '%s' to '%s'; %s; the file was emptied\n", path_,
                  older.c_str(), std::strerror(err));
        return;
      }
    }
    if (lock >= 0) ::close(lock);
    else ::flock(fd_, LOCK_UN);
  }
  ReopenLike(own);
}

int Log::WriteLine(const char* file, int line, const char* function, const char* text) {
  std::string out;
  out.reserve(static_cast<size_t>(entry_length_) + 64);
  if (time_stamps_) {
    out += time_stamp_;
    out += '\t';
  }
  if (source_location_ && function && file) {
    out += '[';
    out += function;
    out += ':';
    out += file;
    out += ':';
    out += std::to_string(line);
    out += "] ";
  }
  out.append(text, TrimmedLength(text));
  out += ".\n";
  WriteRaw(out.data(), out.size());
  return 0;
}

int Log::BuildLogEntry(const char* file, int line, const char* function, const char* format, va_list args) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!open_ || error_code_ != 0) {
    RecordError(kErrGeneral, kSevError);
    return -1;
  }
  if (!entry_) {
    WriteNote("Log::BuildLogEntry- Error: log entry buffer is unallocated\n");
    RecordError(kErrBufferMissing, kSevSevere);
    return -1;
  }
  RotateIfTooLarge();
  if (time_stamps_ && LogEntryTimeStamp() != 0) {
    RecordError(kErrBufferMissing, kSevError);
    return -1;
  }
  int n = std::vsnprintf(entry_, static_cast<size_t>(entry_length_) + 1, format ? format : "", args);
  if (n < 0 || n > entry_length_) {
    char notice[160];
    std::snprintf(notice, sizeof notice, "log entry of %d characters is longer than the entry length of %d", n,
                  entry_length_);
    WriteLine(__FILE_NAME__, __LINE__, "Log::BuildLogEntry", notice);
    RecordError(kErrTooLong, kSevSevere);
    return -1;
  }
  return WriteLine(file, line, function, entry_);
}

int Log::BuildLogError(const char* file, int line, const char* function, int with_errno, const char* format,
                       va_list args) {
  const int saved_errno = errno;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!open_ || error_code_ != 0) {
    RecordError(kErrGeneral, kSevError);
    return -1;
  }
  // A full file is rotated (or, failing that, emptied) before the error
  // text is built: emptying goes back to the default entry length and makes
  // the buffers again.
  RotateIfTooLarge();
  if (!error_) {
    LogEntry(__FILE_NAME__, __LINE__, "Log::BuildLogError", "Error: error buffer is unallocated");
    RecordError(kErrBufferMissing, kSevSevere);
    return -1;
  }
  const int capacity = entry_length_ + kErrorBufferExtra;
  const size_t size = static_cast<size_t>(capacity) + 1;
  int used = std::snprintf(error_, size, "Error:");
  int n = std::vsnprintf(error_ + used, size - used, format ? format : "", args);
  if (n < 0 || used + n > capacity) {
    int needed = n < 0 ? n : used + n;
    WriteNote("Log::BuildLogError- Error: error buffer of %d characters cannot hold %d characters\n", capacity,
              needed);
    LogEntry(__FILE_NAME__, __LINE__, "Log::BuildLogError",
             "error buffer of %d characters cannot hold %d characters", capacity, needed);
    RecordError(kErrGeneral, kSevError);
    return -1;
  }
  used += n;
  if (with_errno == 1) {
    std::snprintf(error_ + used, size - used, ":%d %s", saved_errno, ErrnoToText(saved_errno));
  }
  // An error line longer than an entry is cut to fit, so that a long error
  // text never silences the log.
  error_[hc::Utf8CutLength(error_, static_cast<size_t>(entry_length_))] = '\0';
  // Written from a copy: the entry may empty the file again, which frees
  // the error buffer.
  const std::string text(error_);
  return LogEntry(file, line, function, "%s", text.c_str());
}

int Log::LogEntry(const char* file, int line, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = BuildLogEntry(file, line, function, format, args);
  va_end(args);
  return result;
}

int Log::LogEntry(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = BuildLogEntry(nullptr, 0, nullptr, format, args);
  va_end(args);
  return result;
}

int Log::LogError(const char* file, int line, const char* function, int with_errno, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = BuildLogError(file, line, function, with_errno, format, args);
  va_end(args);
  return result;
}

}  // namespace gvsvc
