// Log: a service's human-readable log file. Each entry is one line: a time
// stamp and a tab, an optional "[function:file:line] " and the text ending in
// ".\n", written with one write and flushed at once, so several Log objects
// (or processes) appending to one file interleave whole lines. A file larger
// than the maximum size is renamed to its path with ".1" added (replacing the
// older one there) before the next entry, which begins a new file with the
// same mode and owner: a full log keeps its older half, and the two files
// together stay within twice the maximum. Another Log on the same path
// follows to the new file at its next entry. Only when the rename fails is
// the file emptied in place (noted in it). Once the log records an error it
// writes nothing more.
//
// Safe across threads: entries, error lines and truncation of one object are
// serialised by the object's own lock. Opening, closing and the setters are
// not guarded and belong to the owner's set-up and tear-down.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include <sys/stat.h>

namespace gvsvc {

// Defaults of a newly initialised log.
inline constexpr int kLogEntryLength = 1024;
inline constexpr int kLogMaxSize = 1000000;
// What a full log file's path gets when it is set aside.
inline constexpr char kOlderSuffix[] = ".1";

// Name modes of OpenLog.
enum : int {
  kLogNameAsGiven = 0,
  kLogNameTimeStamped = 1,  // path + "." + "%Y%b%d%H%M%S": a new file each time
};

class Log {
 public:
  // Initialises the log and opens path (see OpenLog). A path without a
  // folder ("GVServer.log") is placed in the "bin" folder of the install
  // directory; when that folder cannot be found the entries go to the
  // standard error instead (never to a file in the working folder).
  // The outcome is in GetErrorCode(); the constructor never throws.
  Log(const char* path, int name_mode, int entry_length, int max_size, int time_stamps, int source_location);
  ~Log();

  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Sets the defaults and allocates the buffers; -104 recorded when that
  // fails. Returns 0 or -1. Closes nothing: call on a closed log only.
  int InitLog();
  // Opens path for appending. A regular file of this process's user is made
  // (or left) readable by no one but its owner and group (mode 0640, the
  // administrators' group when root opens it). Returns 0 (also when already
  // open: then the entry "log stream already open" is written) or -1 with
  // the error recorded.
  int OpenLog(const char* path, int name_mode, int entry_length, int max_size, int time_stamps, int source_location);
  // Closes the file and releases the buffers. Returns 0, or -1 when the log
  // is not open or closing failed (-409 recorded).
  int CloseLog();
  // Marks the log closed and frees the buffers and the path.
  void ReleaseLog();
  // Empties the open file in place and goes on with the default settings.
  // Returns 0, or -1 when the log is not open (code -1 recorded) or the file
  // could not be emptied (noted in the file; the log stays usable).
  int TruncateLog();
  // Formats the current local time into the time-stamp buffer. Returns 0 or
  // -1 (buffer missing: -105 recorded).
  int LogEntryTimeStamp();

  // Writes one entry. Returns 0, or -1 when nothing was written (closed log,
  // recorded error, text longer than the entry length: -106 recorded).
  int LogEntry(const char* file, int line, const char* function, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  int LogEntry(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes "Error:" and the text, with ":%d %s" (errno and its ErrnoToText
  // text) when with_errno is 1, as one entry. Returns as LogEntry.
  int LogError(const char* file, int line, const char* function, int with_errno, const char* format, ...)
      __attribute__((format(printf, 6, 7)));

  // The builders behind LogEntry and LogError, with the arguments as a list.
  int BuildLogEntry(const char* file, int line, const char* function, const char* format, va_list args)
      __attribute__((format(printf, 5, 0)));
  int BuildLogError(const char* file, int line, const char* function, int with_errno, const char* format,
                    va_list args) __attribute__((format(printf, 6, 0)));

  // Changes the longest entry text; the buffers are made again (-104
  // recorded when that fails). Returns 0 or -1.
  int SetEntryLength(int length);
  void SetMaxLogSize(int bytes) { max_size_ = bytes; }
  // Keeps a copy of path (null forgets it). Returns 0, or -1 when no memory.
  int SetLogPath(const char* path);

  int32_t GetErrorCode() const { return error_code_; }
  int32_t GetErrorSeverity() const { return error_severity_; }
  bool IsOpen() const { return open_ != 0; }
  // The file's path, or null; belongs to the log.
  const char* GetLogPath() const { return path_; }
  int GetEntryLength() const { return entry_length_; }
  int GetMaxLogSize() const { return max_size_; }
  bool TimeStampsOn() const { return time_stamps_ != 0; }
  bool SourceLocationOn() const { return source_location_ != 0; }

 private:
  void RecordError(int32_t code, int32_t severity);
  // Opens a copy of the standard error as the log, without a path.
  void OpenStandardError(int entry_length, int max_size, int time_stamps, int source_location);
  bool AllocateEntryBuffers(int length);
  void WriteRaw(const char* text, size_t len);
  void WriteNote(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int WriteLine(const char* file, int line, const char* function, const char* text);
  // Rotates a full file, or follows another writer's rotation.
  void RotateIfTooLarge();
  // Opens the path anew (a new file like `like`, or the one another writer
  // made) in place of the current file; false, noted, when it cannot.
  bool ReopenLike(const struct stat& like);
  int SetLogPathTo(char* path);

  std::recursive_mutex mutex_;
  int32_t state_ = 0;
  int32_t error_code_ = 0;
  int32_t error_severity_ = 0;
  int32_t open_ = 0;
  int32_t time_stamps_ = 1;
  int32_t source_location_ = 1;
  const char* name_ = "daemon";
  FILE* stream_ = nullptr;
  int32_t fd_ = -1;
  int32_t max_size_ = kLogMaxSize;
  int32_t entry_length_ = kLogEntryLength;
  char* time_stamp_ = nullptr;  // kTimeStampSize bytes
  char* entry_ = nullptr;       // entry_length_ + 1 bytes
  char* error_ = nullptr;       // entry_length_ + 257 bytes
  char* path_ = nullptr;
};

}  // namespace gvsvc
