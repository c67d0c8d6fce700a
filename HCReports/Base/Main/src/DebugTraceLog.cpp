/*
 * Writes indented enter, exit and debug lines to one log file shared by the whole process. An
 * object built with a log name opens the file, and the first such object becomes the owner that
 * GlobalTraceLog hands out. Objects built with a source place write an enter line when made and an
 * exit line when destroyed. They all work on gShared under its mutex, and two environment switches
 * decide whether anything is written. Lines sent before the file is opened or after it is closed
 * are refused.
 */
#include "hc/DebugTraceLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "hc/ErrorState.h"
#include "hc/Utf8Cut.h"
#include "nt/Clock.h"

namespace hc {
namespace {

constexpr size_t kDebugMessageSize = 1025;  // 1,024 characters and the terminator
constexpr int32_t kDefaultIndentStep = 3;

// State shared by every object of the class in this process.
struct SharedLog {
  bool bTraceOn = false;
  bool bDebugOn = false;
  int iServiceFlag = 0;
  // Live objects, counted while a switch is on; the destructor checks it before counting down.
  int32_t iDepth = 0;
  int32_t iIndentLevel = 0;
  int32_t iIndentStep = kDefaultIndentStep;
  bool bShowSourceLocation = false;
  bool bEchoErrors = false;
  bool bOpen = false;
  // Allocated and freed by named logs; LogDebug refuses to write without it.
  char* pcDebugMessage = nullptr;  // _pcDebugMessage
  FILE* pfStream = nullptr;        // _pclDebugTraceLogStream
  DebugTraceLog* pclOwner = nullptr;
  // Recursive because methods call each other with the lock held: the constructor opens the file,
  // and that logs its own opening line.
  std::recursive_mutex mutex;
};

// Must stay above gSwitchesRead: objects of one source file are initialised in order, and a later
// gShared could reset the switches.
SharedLog gShared;

bool SwitchIsOn(const char* pcName) {
  const char* pcValue = std::getenv(pcName);
  return pcValue != nullptr && std::strcmp(pcValue, "1") == 0;
}

// The switches are read once, when the library is loaded.
[[maybe_unused]] const bool gSwitchesRead = [] {
  // Only the exact text 1 switches a log on. The flags are not written again, so methods can test
  // them before taking the lock.
  gShared.bTraceOn = SwitchIsOn("TRACE_LOGGING");
  gShared.bDebugOn = SwitchIsOn("DEBUG_LOGGING");
  return true;
}();

// The copy comes from malloc and must go to free. Null comes back for a null text and for a failed
// allocation; LogTrace prints "?" in its place.
char* CopyText(const char* pcText) {
  if (pcText == nullptr) return nullptr;
  size_t szLength = std::strlen(pcText);
  char* pcCopy = static_cast<char*>(std::malloc(szLength + 1));
  if (pcCopy != nullptr) std::memcpy(pcCopy, pcText, szLength + 1);
  return pcCopy;
}

// Reports a failure of the log itself on stderr: the operation and the log
// code's own source location, then the reason.
void ReportOnStderr(const char* pcOperation, int iLine, const char* pcReason) {
  std::fprintf(stderr, "%s [%s:%d]\n%s\n", pcOperation, __FILE__, iLine, pcReason);
}

void ReportNullLog(const char* pcOperation, int iLine) {
  std::fprintf(stderr, "Error: [%s:%d] %s: Instantiation of class DebugTraceLog is invalid (NULL)\n",
               __FILE__, iLine, pcOperation);
}

// 0 when the log can take a line; otherwise -1, with the reason echoed when
// asked for. Called with the lock held.
int CheckWritable(int iLine) {
  // The stream's error flag is not cleared here, so one failed write blocks later lines until the
  // file is closed.
  const char* pcReason = nullptr;
  if (!gShared.bOpen || gShared.pfStream == nullptr) {
    pcReason = "Cannot log because Debug/Trace log file is not open.";
  } else if (std::ferror(gShared.pfStream)) {
    pcReason = "Cannot log because of previous errors.";
  }
  if (pcReason == nullptr) return 0;
  if (gShared.bEchoErrors) ReportOnStderr("DebugTraceLog::LogDebug", iLine, pcReason);
  return -1;
}

void WriteIndent(int32_t iLevel) {
  if (iLevel < 1) return;
  // An empty text padded to a width: step 3 at level 2 gives 6 blanks.
  std::fprintf(gShared.pfStream, "%*s", static_cast<int>(gShared.iIndentStep * iLevel), "");
}

// The log name, ".", and the local time as "%Y%b%d%H%M%S". Empty when the
// time cannot be formatted.
std::string TimeStampedName(const char* pcLogName) {
  // In the C locale, the name x on 7 March 2024 at 09:05:02 gives x.2024Mar07090502.
  std::time_t tNow = static_cast<std::time_t>(GvNowSeconds());
  std::tm tmLocal{};
  char acStamp[32];
  if (localtime_r(&tNow, &tmLocal) == nullptr ||
      std::strftime(acStamp, sizeof acStamp, "%Y%b%d%H%M%S", &tmLocal) == 0) {
    return std::string();
  }
  return std::string(pcLogName) + "." + acStamp;
}

bool ProcessLooksLikeService() {
  // True for effective user root, and for effective ids that differ from the real ones, as in a
  // set-uid or set-gid program.
  return geteuid() == 0 || geteuid() != getuid() || getegid() != getgid();
}

}  // namespace

DebugTraceLog::DebugTraceLog(const char* pcLogName, int32_t iIndentStep,
                             int32_t iShowSourceLocation, int32_t iEchoErrors)
    : _bOwner(true), _bOwnsStream(false), _pcSourceFile(nullptr), _iLine(0),
      _pcFunction(nullptr) {
  if (!gShared.bTraceOn && !gShared.bDebugOn) return;
  std::lock_guard<std::recursive_mutex> lock(gShared.mutex);
  // Counted before the steps that can fail, since the destructor counts down whatever happened
  // here.
  ++gShared.iDepth;
  gShared.iIndentLevel = 0;
  gShared.iIndentStep = iIndentStep;
  gShared.bShowSourceLocation = iShowSourceLocation != 0;
  gShared.bEchoErrors = iEchoErrors != 0;
  // A later named log does not take over the role; its attempt to open the file also fails while
  // the first one's is open.
  if (gShared.pclOwner == nullptr) gShared.pclOwner = this;
  if (gShared.bDebugOn && gShared.pcDebugMessage == nullptr) {
    gShared.pcDebugMessage = static_cast<char*>(std::calloc(kDebugMessageSize, 1));
    if (gShared.pcDebugMessage == nullptr) {
      ReportOnStderr("DebugTraceLog::DebugTraceLog", __LINE__,
                     "Error allocating 1025 bytes for _pcDebugMessage");
      return;
    }
  }
  LogDebugTraceOpenFile(pcLogName);
}

// As a local at the top of a function, the object writes the matching exit line however the scope
// is left, by return or by exception.
DebugTraceLog::DebugTraceLog(const char* pcSourceFile, int32_t iLine, const char* pcFunction)
    : _bOwner(false), _bOwnsStream(false), _pcSourceFile(nullptr), _iLine(0),
      _pcFunction(nullptr) {
  if (!gShared.bTraceOn && !gShared.bDebugOn) return;
  std::lock_guard<std::recursive_mutex> lock(gShared.mutex);
  ++gShared.iDepth;
  // With only debug logging on, the object is counted but writes nothing and keeps null texts,
  // which free accepts later.
  if (!gShared.bTraceOn) return;
  _pcSourceFile = CopyText(pcSourceFile);
  _iLine = iLine;
  _pcFunction = CopyText(pcFunction);
  LogTrace(_pcSourceFile, _iLine, _pcFunction, 0);
}

DebugTraceLog::~DebugTraceLog() {
  if (!gShared.bTraceOn && !gShared.bDebugOn) return;
  std::lock_guard<std::recursive_mutex> lock(gShared.mutex);
  if (gShared.iDepth < 1) {
    ReportOnStderr("DebugTraceLog::~DebugTraceLog", __LINE__,
                   "Instance count is <= 0; something is dreadfully wrong.");
    return;
  }
  if (_bOwner) {
    // Closing comes before the buffer is freed, because the closing line goes through LogDebug,
    // which needs that buffer.
    if (_bOwnsStream) LogDebugTraceCloseFile();
    if (gShared.pclOwner == this) {
      gShared.pclOwner = nullptr;
      std::free(gShared.pcDebugMessage);
      gShared.pcDebugMessage = nullptr;
    }
  } else if (gShared.bTraceOn) {
    LogTrace(_pcSourceFile, _iLine, _pcFunction, 1);
  }
  std::free(_pcSourceFile);
  std::free(_pcFunction);
  --gShared.iDepth;
}

int DebugTraceLog::LogDebugTraceOpenFile(const char* pcLogName) {
  std::lock_guard<std::recursive_mutex> lock(gShared.mutex);
  if (gShared.bOpen || (gShared.pfStream != nullptr && std::ferror(gShared.pfStream))) {
    LogDebug(this, __FILE__, __LINE__, "DebugTraceLog::LogDebugTraceOpenFile",
             "Debug/Trace Log Stream Already Open");
    std::fprintf(stderr, "Error: Debug/Trace Log Stream Already Open...\n");
    return -1;
  }
  std::string sName = pcLogName ? TimeStampedName(pcLogName) : std::string();
  // Stays -1 for a null log name or a time that cannot be formatted, so both end in the common
  // error branch below.
  int iFd = -1;
  if (!sName.empty()) {
    // Never an existing file, never through a link planted at the name.
    mode_t mode = IsServiceProcess() ? 0600 : 0644;
    // The stamp counts whole seconds, so a second open of the same name within one second fails on
    // O_EXCL.
    iFd = open(sName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  FILE* pfStream = iFd >= 0 ? fdopen(iFd, "w") : nullptr;
  if (pfStream == nullptr) {
    if (iFd >= 0) close(iFd);
    std::fprintf(stderr, "Error Opening Debug/Trace Log Stream...\n");
    return -1;
  }
  gShared.pfStream = pfStream;
  // Set before the LogDebug call below, which refuses to write while bOpen is false.
  gShared.bOpen = true;
  gShared.iIndentLevel = 0;
  _bOwnsStream = true;
  LogDebug(this, __FILE__, __LINE__, "DebugTraceLog::LogDebugTraceOpenFile",
           "Opening Debug/Trace Log File...");
  return 0;
}

int DebugTraceLog::LogDebugTraceCloseFile() {
  std::lock_guard<std::recursive_mutex> lock(gShared.mutex);
  if (!gShared.bOpen || gShared.pfStream == nullptr) return -1;
  LogDebug(this, __FILE__, __LINE__, "DebugTraceLog::LogDebugTraceCloseFile",
           "Closing Debug/Trace log file...");
  // Read before fclose, after which the stream must not be touched. fclose can fail as well, when
  // it writes out buffered bytes.
  bool bFailed = std::ferror(gShared.pfStream) != 0;
  if (std::fclose(gShared.pfStream) != 0) bFailed = true;
  gShared.pfStream = nullptr;
  gShared.bOpen = false;
  _bOwnsStream = false;
  if (bFailed) {
    std::fprintf(stderr, "Error Closing Debug/Trace Log Stream...\n");
    return -1;
  }
  return 0;
}

int DebugTraceLog::LogDebug(DebugTraceLog* pclLog, const char* pcSourceFile, int32_t iLine,
                            const char* pcFunction, const char* pcFormat, ...) {
  // With debug logging off nothing is logged, so a missing log is no fault.
  if (!gShared.bDebugOn) return 0;
  if (pclLog == nullptr) {
    ReportNullLog("DebugTraceLog::LogDebug", __LINE__);
    return -1;
  }
  std::lock_guard<std::recursive_mutex> lock(gShared.mutex);
  if (CheckWritable(__LINE__) != 0 || gShared.pcDebugMessage == nullptr) return -1;

  char acFormatted[kDebugMessageSize + 4];  // room to tell a cut text from a whole one
  va_list vlArgs;
  va_start(vlArgs, pcFormat);
  int iLength = pcFormat ? std::vsnprintf(acFormatted, sizeof acFormatted, pcFormat, vlArgs) : 0;
  va_end(vlArgs);
  // A null format leaves the array unset and a formatting error leaves its content unreliable; the
  // line is then logged with an empty text.
  if (iLength <= 0) acFormatted[0] = '\0';
  Utf8CopyCut(gShared.pcDebugMessage, kDebugMessageSize, acFormatted);

  WriteIndent(gShared.iIndentLevel);
  if (gShared.bShowSourceLocation) std::fprintf(gShared.pfStream, "%5d", static_cast<int>(iLine));
  std::fprintf(gShared.pfStream, ": %s\n", gShared.pcDebugMessage);
  // Flushing each line keeps it if the process dies, and lets the ferror below see a failed write
  // at once.
  std::fflush(gShared.pfStream);
  return std::ferror(gShared.pfStream) ? -1 : 0;
}

// An enter line is printed before the level rises and an exit line after it falls, so pairs align:
// enter A at 0, enter B at 1, exit B at 1, exit A at 0.
int DebugTraceLog::LogTrace(const char* pcSourceFile, int32_t iLine, const char* pcFunction,
                            int32_t iKind) {
  if (!gShared.bTraceOn) return 0;
  std::lock_guard<std::recursive_mutex> lock(gShared.mutex);
  if (CheckWritable(__LINE__) != 0) return -1;
  int iResult = 0;
  if (iKind == 1) {
    // Exits without an enter line, as from objects made before the file was opened, lower the
    // level too. Once it is below 0 it stays put and the result is -1, though the exit line is
    // still written.
    if (gShared.iIndentLevel < 0) {
      std::fprintf(gShared.pfStream, "%s%s%s%s%s\n", "Reached Minimum Indent for ",
                   "Trace Log File;", "Mismatched pairs of ", "enter and exit traces ",
                   "(More trace exits than trace enters)");
      iResult = -1;
    } else {
      --gShared.iIndentLevel;
    }
  }
  WriteIndent(gShared.iIndentLevel);
  std::fprintf(gShared.pfStream, "%sing %s", iKind == 1 ? "Exit" : "Enter",
               pcFunction ? pcFunction : "?");
  if (gShared.bShowSourceLocation) {
    const char* pcFile = pcSourceFile ? pcSourceFile : "?";
    if (iKind == 1) {
      std::fprintf(gShared.pfStream, " [%s]", pcFile);
    } else {
      std::fprintf(gShared.pfStream, " [%s:%d]", pcFile, static_cast<int>(iLine));
    }
  }
  std::fputc('\n', gShared.pfStream);
  std::fflush(gShared.pfStream);
  if (iKind != 1) ++gShared.iIndentLevel;
  if (std::ferror(gShared.pfStream)) iResult = -1;
  return iResult;
}

// pclLog is only checked for null; the answer is about the shared stream, whichever object opened
// it.
int DebugTraceLog::IsOpen(const DebugTraceLog* pclLog) {
  if (pclLog == nullptr) {
    ReportNullLog("DebugTraceLog::IsOpen", __LINE__);
    return 0;
  }
  std::lock_guard<std::recursive_mutex> lock(gShared.mutex);
  return gShared.bOpen ? 1 : 0;
}

bool DebugTraceLog::TraceOn() { return gShared.bTraceOn; }

bool DebugTraceLog::DebugOn() { return gShared.bDebugOn; }

// Has to be called before the log is opened to affect the file's mode.
void DebugTraceLog::SetServiceProcess(int iIsService) {
  std::lock_guard<std::recursive_mutex> lock(gShared.mutex);
  gShared.iServiceFlag = iIsService != 0 ? 1 : 0;
}

// The || binds tighter than ?:, so either test gives 1. Opening the log then uses mode 0600
// instead of 0644.
int DebugTraceLog::IsServiceProcess() {
  std::lock_guard<std::recursive_mutex> lock(gShared.mutex);
  return gShared.iServiceFlag != 0 || ProcessLooksLikeService() ? 1 : 0;
}

// Null when no owner is alive or both switches are off. The lock is released on return, so the
// owner must outlive the caller's use of the pointer.
DebugTraceLog* GlobalTraceLog() {
  std::lock_guard<std::recursive_mutex> lock(gShared.mutex);
  return gShared.pclOwner;
}

}  // namespace hc
