/*
 * Reads a text file page by page and hands it out line by line, forwards or backwards. Opening
 * ends in RewindFile, which loads the first page through CacheFilePage; GetLine and UnGetLine then
 * move by SeekToOffset, which reads again only when the cached page does not serve. The page
 * covers the file from _lBeginningOffset up to, but not including, _lEndingOffset, and
 * _pcCurrentLine points at the byte for _lPosition, so the two must move together. A file must be
 * open before lines are read, and failures return what RecordEngineError gives.
 */
#include "hc/FilePager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "EngineFail.h"
#include "hc/DebugTraceLog.h"
#include "hc/EnginePaths.h"
#include "hc/ErrorState.h"
#include "hc/ReportFolder.h"

namespace hc {
namespace {

// Room for a full page and the zero that CacheFilePage puts behind it.
constexpr size_t kBufferSize = FilePager::kPageSize + 1;
constexpr const char kNotOpen[] = "file is not open";

}  // namespace

FilePager::FilePager() : _pcReadBuffer(nullptr), _pcFileName(nullptr) {
  Initialize();
  _pcReadBuffer = new (std::nothrow) char[kBufferSize];
  if (_pcReadBuffer == nullptr) {
    // A constructor cannot return a code, so the failure is only recorded here; Open tests the
    // buffer again and refuses to go on.
    RecordEngineError(__FILE__, __LINE__, "FilePager::FilePager", kErrAllocation, kSevSevere, 0,
                      "allocating %d byte%s for _pcReadBuffer", static_cast<int>(kBufferSize),
                      Plural(kBufferSize));
  } else {
    _pcReadBuffer[0] = '\0';
  }
}

FilePager::~FilePager() {
  if (_pfFile != nullptr) std::fclose(_pfFile);
  delete[] _pcReadBuffer;
  delete[] _pcFileName;
}

// Sets the state of a pager without a file. It drops _pfFile without closing it, so CloseFile has
// to close the stream first. The read buffer is kept for the next file.
int32_t FilePager::Initialize() {
  _iPageTextLength = 0;
  _bEndOfFile = false;
  _pfFile = nullptr;
  _lPosition = 0;
  _lBeginningOffset = 0;
  _lEndingOffset = 0;
  _pcCurrentLine = _pcReadBuffer;
  _bOpen = false;
  return 0;
}

namespace {

// A report's own file for reading: its folder reached by the walk that
// refuses other users' links (a per-user folder is its user's to change),
// no link at the name, no waiting on a FIFO, nothing but a regular file or
// a folder. Null with errno otherwise.
FILE* OpenReportStream(const std::string& strHost) {
  std::string strName;
  int iFolder = OpenReportParent(strHost, &strName);
  if (iFolder < 0) return nullptr;
  int iFd = ::openat(iFolder, strName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  // Closing the folder may change errno, and the caller reports the reason that openat gave.
  int iOpenErrno = errno;
  ::close(iFolder);
  errno = iOpenErrno;
  if (iFd < 0) return nullptr;
  struct stat st {};
  // Asked of the open descriptor and not of the name, so the answer is about the very file that
  // will be read. O_NONBLOCK matters only for the opening and is taken off again once the kind of
  // file is known.
  if (::fstat(iFd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    ::close(iFd);
    errno = EINVAL;
    return nullptr;
  }
  ::fcntl(iFd, F_SETFL, ::fcntl(iFd, F_GETFL) & ~O_NONBLOCK);
  // On success the stream owns the descriptor and fclose closes it; on failure it has to be closed
  // here.
  FILE* pf = ::fdopen(iFd, "rb");
  if (pf == nullptr) {
    int iError = errno;
    ::close(iFd);
    errno = iError;
  }
  return pf;
}

}  // namespace

int32_t FilePager::OpenFile(const char* pcFileName) { return Open(pcFileName, false); }

int32_t FilePager::OpenReportFile(const char* pcFileName) { return Open(pcFileName, true); }

// Opens a file and loads its first page. A file that is still open is closed first, and a failed
// close ends the call. The members are set only when both the stream and the copy of the name
// exist, so a failure before that leaves the pager closed.
int32_t FilePager::Open(const char* pcFileName, bool bReport) {
  static constexpr char kFn[] = "FilePager::OpenFile";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "   this: %p",
                          static_cast<void*>(this));
  if (pcFileName == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                             "pcFileName is NULL; pointer invalid");
  }
  if (_pcReadBuffer == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrAllocation, kSevSevere, 0,
                             "allocating %d byte%s for _pcReadBuffer",
                             static_cast<int>(kBufferSize), Plural(kBufferSize));
  }
  if (_bOpen) {
    int32_t rc = CloseFile();
    if (rc != 0) return rc;
  }
  FILE* pf = bReport ? OpenReportStream(EngineHostPath(pcFileName))
                     : std::fopen(EngineHostPath(pcFileName).c_str(), "rbe");
  if (pf == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrCannotOpen, kSevError, 1,
                             "opening file '%s' read-only", pcFileName);
  }
  size_t szName = std::strlen(pcFileName) + 1;
  char* pcName = new (std::nothrow) char[szName];
  if (pcName == nullptr) {
    std::fclose(pf);
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrAllocation, kSevSevere, 0,
                             "allocating %d byte%s for _pcFileName", static_cast<int>(szName),
                             Plural(szName));
  }
  std::memcpy(pcName, pcFileName, szName);
  delete[] _pcFileName;
  _pcFileName = pcName;
  _pfFile = pf;
  _bOpen = true;
  return RewindFile();
}

int32_t FilePager::CloseFile() {
  static constexpr char kFn[] = "FilePager::CloseFile";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (!_bOpen) return RecordEngineError(__FILE__, __LINE__, kFn, kErrNotOpen, kSevError, 0, kNotOpen);
  if (_pfFile == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0, "no file open");
  }
  // Even when fclose fails the stream is gone, so the pager is put back to its closed state first
  // and the error is reported afterwards.
  int iClosed = std::fclose(_pfFile);
  _pfFile = nullptr;
  delete[] _pcFileName;
  _pcFileName = nullptr;
  Initialize();
  if (iClosed != 0) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrClose, kSevError, 1, "closing file");
  }
  return 0;
}

int32_t FilePager::RewindFile() {
  static constexpr char kFn[] = "FilePager::RewindFile";
  if (!_bOpen) return RecordEngineError(__FILE__, __LINE__, kFn, kErrNotOpen, kSevError, 0, kNotOpen);
  if (_pfFile == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrGeneral, kSevError, 0,
                             "no file open to rewind");
  }
  // CacheFilePage takes the start of the page from _lBeginningOffset, so it must be 0 here to
  // agree with the rewound stream.
  _lPosition = _lBeginningOffset = _lEndingOffset = 0;
  _bEndOfFile = false;
  std::rewind(_pfFile);
  return CacheFilePage();
}

// Both tests are needed: _bEndOfFile is set as soon as the last page is read, while its lines may
// still be waiting.
int32_t FilePager::IsEndOfFile() const {
  return _bEndOfFile && _lPosition >= _lEndingOffset ? 1 : 0;
}

// Reads the page that starts at _lBeginningOffset, where the caller must have put the stream. A
// full page is cut after its last line feed, so that a line is not split, and the stream steps
// back over the cut part. If a page had 100 bytes with the last line feed at index 89, 90 bytes
// would be kept and the stream moved back by 10. A full page without a line feed is kept whole,
// and GetLine joins the pieces.
int32_t FilePager::CacheFilePage() {
  static constexpr char kFn[] = "FilePager::CacheFilePage";
  if (!_bOpen || _pfFile == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrNotOpen, kSevError, 0, kNotOpen);
  }
  _bEndOfFile = false;
  size_t szRead = std::fread(_pcReadBuffer, 1, kPageSize, _pfFile);
  if (szRead == static_cast<size_t>(kPageSize)) {
    const void* pvLast = memrchr(_pcReadBuffer, '\n', szRead);
    if (pvLast != nullptr) {
      size_t szKeep = static_cast<size_t>(static_cast<const char*>(pvLast) - _pcReadBuffer) + 1;
      long lBack = static_cast<long>(szRead - szKeep);
      if (lBack > 0 && std::fseek(_pfFile, -lBack, SEEK_CUR) != 0) {
        return RecordEngineError(__FILE__, __LINE__, kFn, kErrSeek, kSevError, 1,
                                 "fseeking %ld to %ld from %ld", -lBack,
                                 _lBeginningOffset + static_cast<long>(szKeep),
                                 _lBeginningOffset + static_cast<long>(szRead));
      }
      szRead = szKeep;
    }
    DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "%d byte%s read",
                            static_cast<int>(szRead), Plural(szRead));
  } else if (std::feof(_pfFile)) {
    // Set only by a short read. A file that ends exactly with a full page needs one more read,
    // which gets 0 bytes.
    _bEndOfFile = true;
    DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                            "attempted to read %d byte%s from file but, only %d byte%s were read; "
                            "End-of-File reached",
                            kPageSize, Plural(kPageSize), static_cast<int>(szRead), Plural(szRead));
  } else {
    DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                            "attempted to read %d byte%s from file but, only %d byte%s were read",
                            kPageSize, Plural(kPageSize), static_cast<int>(szRead), Plural(szRead));
  }
  _pcReadBuffer[szRead] = '\0';
  // Counts the closing zero too: 90 bytes of text give 91.
  _iPageTextLength = static_cast<int32_t>(szRead) + 1;
  _lPosition = _lBeginningOffset;
  _lEndingOffset = _lBeginningOffset + static_cast<long>(szRead);
  _pcCurrentLine = _pcReadBuffer;
  return 0;
}

// Moves to an offset, reading only when the cached page does not serve. If the page covers 200 to
// 290, offset 250 just sets the pointer to index 50. Offset 100, or 290 when the file goes on,
// loads a page that begins exactly there, even in the middle of a line.
int32_t FilePager::SeekToOffset(int32_t lAbsoluteOffset) {
  static constexpr char kFn[] = "FilePager::SeekToOffset";
  if (!_bOpen) return RecordEngineError(__FILE__, __LINE__, kFn, kErrNotOpen, kSevError, 0, kNotOpen);
  if (lAbsoluteOffset < 0) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrOffsetBeforeStart, kSevError, 0,
                             "absolute file offset %ld is before beginning of file",
                             static_cast<long>(lAbsoluteOffset));
  }
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                          "lAbsoluteOffset '%ld', _lBeginningOffset '%ld', _lEndingOffset '%ld'",
                          static_cast<long>(lAbsoluteOffset), _lBeginningOffset, _lEndingOffset);
  long lOffset = lAbsoluteOffset;
  if (lOffset >= _lBeginningOffset && lOffset < _lEndingOffset) {
    _lPosition = lOffset;
    _pcCurrentLine = _pcReadBuffer + (lOffset - _lBeginningOffset);
    return 0;
  }
  // At the end of a page already known to end the file there is nothing to read.
  if (lOffset == _lEndingOffset && _bEndOfFile) {
    _lPosition = lOffset;
    _pcCurrentLine = _pcReadBuffer + (lOffset - _lBeginningOffset);
    return 0;
  }
  if (std::fseek(_pfFile, lOffset, SEEK_SET) != 0) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrSeek, kSevError, 1,
                             "fseeking %ld to %ld from %ld", lOffset - _lEndingOffset, lOffset,
                             _lEndingOffset);
  }
  _lBeginningOffset = lOffset;
  return CacheFilePage();
}

int32_t FilePager::GetLine(char* pcLineBuffer, uint32_t uiMaximumLineBufferLength,
                           int32_t eDiscardNewLineOnly) {
  return GetLine(pcLineBuffer, uiMaximumLineBufferLength, static_cast<int32_t>(_lPosition),
                 eDiscardNewLineOnly);
}

// Copies the line at lAbsoluteOffset and leaves the position at the start of the next one. At the
// end of the file it returns 0 with an empty buffer.
int32_t FilePager::GetLine(char* pcLineBuffer, uint32_t uiMaximumLineBufferLength,
                           int32_t lAbsoluteOffset, int32_t eDiscardNewLineOnly) {
  static constexpr char kFn[] = "FilePager::GetLine";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (!_bOpen) return RecordEngineError(__FILE__, __LINE__, kFn, kErrNotOpen, kSevError, 0, kNotOpen);
  if (pcLineBuffer == nullptr || uiMaximumLineBufferLength == 0) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                             "pcLineBuffer is NULL; pointer invalid");
  }
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                          "function arguments: pcLineBuffer = %p, uiMaximumLineBufferLength = %d, "
                          "lAbsoluteOffset = %ld, eDiscardNewLineOnly = %s",
                          static_cast<void*>(pcLineBuffer),
                          static_cast<int>(uiMaximumLineBufferLength),
                          static_cast<long>(lAbsoluteOffset),
                          eDiscardNewLineOnly ? "TrueState" : "FalseState");
  int32_t rc = SeekToOffset(lAbsoluteOffset);
  if (rc != 0) return rc;
  // One byte is kept for the closing zero; the test for a length of 0 above keeps this from
  // wrapping round.
  const size_t szRoom = uiMaximumLineBufferLength - 1;
  // Goes round again when a line is empty once its line feed is removed, so with
  // eDiscardNewLineOnly at 1 blank lines are skipped.
  for (;;) {
    pcLineBuffer[0] = '\0';
    size_t szCopied = 0;
    bool bEndsInNewLine = false;
    // Collect one line, page by page when it is longer than the cached text.
    for (;;) {
      if (_lPosition >= _lEndingOffset) {
        if (_bEndOfFile) break;
        rc = SeekToOffset(static_cast<int32_t>(_lEndingOffset));
        if (rc != 0) return rc;
        // The read brought nothing more, so the line ends here; without this test the loop could
        // go on forever.
        if (_lPosition >= _lEndingOffset) break;
      }
      size_t szLeft = static_cast<size_t>(_lEndingOffset - _lPosition);
      const char* pcNewLine = static_cast<const char*>(std::memchr(_pcCurrentLine, '\n', szLeft));
      size_t szPiece = pcNewLine != nullptr ? static_cast<size_t>(pcNewLine - _pcCurrentLine) + 1 : szLeft;
      if (pcNewLine == nullptr) {
        DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                                "no NewLine can be found between the Current Line (%p) [%ld] and "
                                "the End of the Read Buffer.",
                                static_cast<void*>(_pcCurrentLine), _lPosition);
      }
      // What does not fit is dropped, but the position still moves over the whole piece, so the
      // next call starts at the next line. With a buffer of 5 and the line "abcdefg", szRoom is 4
      // and the caller gets "abcd".
      size_t szTake = szPiece < szRoom - szCopied ? szPiece : szRoom - szCopied;
      std::memcpy(pcLineBuffer + szCopied, _pcCurrentLine, szTake);
      szCopied += szTake;
      _lPosition += static_cast<long>(szPiece);
      _pcCurrentLine += szPiece;
      if (pcNewLine != nullptr) {
        bEndsInNewLine = true;
        break;
      }
    }
    pcLineBuffer[szCopied] = '\0';
    // The last copied byte is tested as well, since a cut line has lost its line feed. "ab\r\n"
    // ends up as "ab".
    if (eDiscardNewLineOnly == 1 && bEndsInNewLine && szCopied > 0 &&
        pcLineBuffer[szCopied - 1] == '\n') {
      pcLineBuffer[--szCopied] = '\0';
      if (szCopied > 0 && pcLineBuffer[szCopied - 1] == '\r') pcLineBuffer[--szCopied] = '\0';
    }
    if (szCopied > 0 || !bEndsInNewLine) return 0;
  }
}

// Fetches one byte without moving the stream: from the page if it lies there, otherwise by pread,
// which takes its own offset.
bool FilePager::ByteAt(long lOffset, char* pcByte) {
  if (lOffset >= _lBeginningOffset && lOffset < _lEndingOffset) {
    *pcByte = _pcReadBuffer[lOffset - _lBeginningOffset];
    return true;
  }
  return pread(fileno(_pfFile), pcByte, 1, lOffset) == 1;
}

// Sets plStart to the offset just behind the last line feed before lOffset, or to 0 if there is
// none. The byte at lOffset itself is not searched.
int32_t FilePager::FindLineStart(long lOffset, long* plStart) {
  static constexpr char kFn[] = "FilePager::UnGetLine";
  // Before the cached page, read backwards in blocks without moving the
  // stream.
  char acBlock[4096];
  long lAt = lOffset;
  while (lAt > 0) {
    if (lAt > _lBeginningOffset && lAt <= _lEndingOffset) {
      const char* pcPage = _pcReadBuffer;
      size_t szSpan = static_cast<size_t>(lAt - _lBeginningOffset);
      const void* pv = memrchr(pcPage, '\n', szSpan);
      if (pv != nullptr) {
        *plStart = _lBeginningOffset + (static_cast<const char*>(pv) - pcPage) + 1;
        return 0;
      }
      lAt = _lBeginningOffset;
      continue;
    }
    // Each block ends at lAt, and the last one shrinks to fit the start of the file: from 5000 the
    // first covers 904 to 5000, the next 0 to 904.
    long lFrom = lAt > static_cast<long>(sizeof acBlock) ? lAt - static_cast<long>(sizeof acBlock) : 0;
    ssize_t n = pread(fileno(_pfFile), acBlock, static_cast<size_t>(lAt - lFrom), lFrom);
    // A short read counts as an error, since the bytes left out could hold the line feed.
    if (n != lAt - lFrom) {
      return RecordEngineError(__FILE__, __LINE__, kFn, kErrSeek, kSevError, 1,
                               "fseeking %ld to %ld from %ld", lFrom - _lEndingOffset, lFrom,
                               _lEndingOffset);
    }
    const void* pv = memrchr(acBlock, '\n', static_cast<size_t>(n));
    if (pv != nullptr) {
      *plStart = lFrom + (static_cast<const char*>(pv) - acBlock) + 1;
      return 0;
    }
    lAt = lFrom;
  }
  *plStart = 0;
  return 0;
}

// Goes back one line so that GetLine can give it again. In "ab\ncd\n" at position 6, the byte
// before is a line feed, so the search ends at 5, finds the line feed at 2 and yields 3. Blank
// lines count here, even those GetLine skips. From the middle of a line it goes to the start of
// that line.
int32_t FilePager::UnGetLine() {
  static constexpr char kFn[] = "FilePager::UnGetLine";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (!_bOpen) return RecordEngineError(__FILE__, __LINE__, kFn, kErrNotOpen, kSevError, 0, kNotOpen);
  if (_lPosition == 0) {
    DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                            "Already at beginning of file\n");
    return 0;
  }
  // Step over the line feed that ends the line read last, then back to the
  // line feed before it.
  long lEnd = _lPosition;
  char c = 0;
  // A last line without a line feed has nothing to step over, so lEnd stays at the position.
  if (ByteAt(lEnd - 1, &c) && c == '\n') --lEnd;
  long lStart = 0;
  int32_t rc = FindLineStart(lEnd, &lStart);
  if (rc != 0) return rc;
  // A line start before the cached page gets a page of its own that begins
  // there, so the page stays aligned to line starts.
  return SeekToOffset(static_cast<int32_t>(lStart));
}

}  // namespace hc
