#include "hc/Rpt2HTML.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "hc/DebugTraceLog.h"
#include "hc/EnginePaths.h"
#include "hc/EngineText.h"
#include "hc/ErrorState.h"
#include "hc/FilePager.h"
#include "hc/ReportFolder.h"
#include "hc/Utf8Cut.h"

namespace hc {
namespace {

constexpr char kUserHeaderMarker[] = "==========";
constexpr char kDashesMarker[] = "----------";
constexpr char kFooterSentinel[] = "__________";
constexpr char kFormFeed = '\f';

const char* Plural(long lCount) { return lCount == 1 ? "" : "s"; }

void LogDebugLine(const char* pcFunction, int iLine, const char* pcFormat, ...)
    __attribute__((format(printf, 3, 4)));

void LogDebugLine(const char* pcFunction, int iLine, const char* pcFormat, ...) {
  if (!DebugTraceLog::DebugOn()) return;
  char acText[1024];
  va_list vlArgs;
  va_start(vlArgs, pcFormat);
  std::vsnprintf(acText, sizeof acText, pcFormat, vlArgs);
  va_end(vlArgs);
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, iLine, pcFunction, "%s", acText);
}

bool Contains(const std::string& strLine, const char* pcText) {
  return strLine.find(pcText) != std::string::npos;
}

// Splits strLine at every "|" (empty fields included).
template <typename Visit>
void ForEachField(std::string_view svLine, Visit fnVisit) {
  size_t szStart = 0;
  for (int32_t iField = 0;; ++iField) {
    size_t szBar = svLine.find('|', szStart);
    size_t szEnd = szBar == std::string_view::npos ? svLine.size() : szBar;
    if (!fnVisit(iField, svLine.substr(szStart, szEnd - szStart))) return;
    if (szBar == std::string::npos) return;
    szStart = szBar + 1;
  }
}

// The characters AppendEscaped replaces: a table, so the runs between them
// are found a byte at a time without a comparison per character.
struct SpecialBytes {
  bool special[256];
};
constexpr SpecialBytes MakeSpecialBytes() {
  SpecialBytes t{};
  for (unsigned char c : {'<', '>', '&', '"', '\''}) t.special[c] = true;
  return t;
}
constexpr SpecialBytes kHtmlSpecial = MakeSpecialBytes();

// Appends strText to *pstrOut with the characters HTML gives a meaning as
// entities; the runs between them go in one piece each.
void AppendEscaped(std::string* pstrOut, std::string_view strText) {
  const auto* p = reinterpret_cast<const unsigned char*>(strText.data());
  const size_t n = strText.size();
  size_t uiRun = 0;
  for (size_t i = 0;; ++i) {
    while (i < n && !kHtmlSpecial.special[p[i]]) ++i;
    if (i == n) break;
    const char* pcEntity = nullptr;
    switch (strText[i]) {
      case '<': pcEntity = "&lt;"; break;
      case '>': pcEntity = "&gt;"; break;
      case '&': pcEntity = "&amp;"; break;
      case '"': pcEntity = "&quot;"; break;
      default: pcEntity = "&#39;"; break;
    }
    pstrOut->append(strText.substr(uiRun, i - uiRun));
    pstrOut->append(pcEntity);
    uiRun = i + 1;
  }
  pstrOut->append(strText.substr(uiRun));
}

}  // namespace

Rpt2HTML::Rpt2HTML()
    : _eRptType(kColumnar),
      _pfHTMLStream(nullptr),
      _bFirstPage(true),
      _pclFilePager(nullptr),
      _pcLineBuffer(nullptr),
      _iLeftMarginColumn(0),
      _iHeaderLines(0),
      _iFooterLines(0),
      _iColumnHeadings(0),
      _iRows(0),
      _bTableOpen(false),
      _bFailed(false) {
  static constexpr char kFn[] = "Rpt2HTML::Rpt2HTML";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  std::memset(_aacReportColumnHeadings, 0, sizeof _aacReportColumnHeadings);
  _pclFilePager = new (std::nothrow) FilePager();
  if (_pclFilePager == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrAllocation, kSevSevere,
                         0, "allocating %d byte%s for _pclFilePager",
                         static_cast<int>(sizeof(FilePager)), Plural(sizeof(FilePager)));
  }
  _pcLineBuffer = new (std::nothrow) char[kLineBufferSize];
  if (_pcLineBuffer == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrAllocation, kSevSevere,
                         0, "allocating %d byte%s for _pcLineBuffer",
                         static_cast<int>(kLineBufferSize), Plural(kLineBufferSize));
  } else {
    _pcLineBuffer[0] = '\0';
  }
}

Rpt2HTML::~Rpt2HTML() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "Rpt2HTML::~Rpt2HTML");
  if (_pfHTMLStream != nullptr) {
    std::fclose(_pfHTMLStream);
    ::unlinkat(_iHTMLFolder, _strTempName.c_str(), 0);
  }
  CloseHTMLFolder();
  delete _pclFilePager;
  delete[] _pcLineBuffer;
}

int32_t Rpt2HTML::Fail(int iLine, const char* pcFunction, int32_t iCode, int32_t iSeverity,
                       int iWithErrno, const char* pcFormat, ...) {
  va_list vlArgs;
  va_start(vlArgs, pcFormat);
  ErrorState::BuildErrorMessage(GlobalErrorState(), __FILE__, iLine, pcFunction, iCode, iSeverity,
                                iWithErrno, pcFormat, vlArgs);
  va_end(vlArgs);
  _bFailed = true;
  return ErrorState::GetErrorCode(GlobalErrorState());
}

void Rpt2HTML::FailParse(int iLine, const char* pcFunction, int32_t iCode, int32_t iSeverity,
                         const char* pcFormat, ...) {
  char acText[1024];
  va_list vlArgs;
  va_start(vlArgs, pcFormat);
  std::vsnprintf(acText, sizeof acText, pcFormat, vlArgs);
  va_end(vlArgs);
  _bFailed = true;
  _bParseFailed = true;
  _iFailLine = iLine;
  _pcFailFunction = pcFunction;
  _iFailCode = iCode;
  _iFailSeverity = iSeverity;
  _strFailText = acText;
  _eState = state::stopped;
}

void Rpt2HTML::CloseHTMLFolder() {
  if (_iHTMLFolder >= 0) ::close(_iHTMLFolder);
  _iHTMLFolder = -1;
}

// The stream is this object's own (opened by GenerateHTML), written by one
// thread: the writes skip the stream's lock, several per table cell.
void Rpt2HTML::Put(const char* pcText) { ::fputs_unlocked(pcText, _pfHTMLStream); }

void Rpt2HTML::PutEscaped(const std::string& strText) {
  _strRow.clear();
  AppendEscaped(&_strRow, strText);
  ::fwrite_unlocked(_strRow.data(), 1, _strRow.size(), _pfHTMLStream);
}

bool Rpt2HTML::ReadLine(std::string* pstrLine) {
  long lStart = _pclFilePager->Position();
  if (_pclFilePager->GetLine(_pcLineBuffer, kLineBufferSize, 0) != 0) {
    _bFailed = true;
    return false;
  }
  if (_pclFilePager->Position() == lStart) {
    // Nothing was read: the end of the report, or a read that failed.
    if (_pclFilePager->IsEndOfFile()) return false;
    Fail(__LINE__, "Rpt2HTML::ReadLine", kErrShortRead, kSevError, 0,
         "reading the report at offset %ld failed", lStart);
    return false;
  }
  pstrLine->assign(_pcLineBuffer);
  // A line longer than the buffer comes back cut; read on from where the
  // cut fell until the line end, so nothing of it is lost.
  size_t szPiece = pstrLine->size();
  while (szPiece == kLineBufferSize - 1 && pstrLine->back() != '\n') {
    long lAt = lStart + static_cast<long>(pstrLine->size());
    if (_pclFilePager->GetLine(_pcLineBuffer, kLineBufferSize, static_cast<int32_t>(lAt), 0) != 0) {
      _bFailed = true;
      return false;
    }
    szPiece = std::strlen(_pcLineBuffer);
    if (szPiece == 0) break;
    pstrLine->append(_pcLineBuffer, szPiece);
  }
  if (!pstrLine->empty() && pstrLine->back() == '\n') pstrLine->pop_back();
  if (!pstrLine->empty() && pstrLine->back() == '\r') pstrLine->pop_back();
  return true;
}

const char* Rpt2HTML::GenerateHTML(Rpt2HTML* pclConverter, const char* pcReportStreamName,
                                   int32_t eRptType) {
  if (pclConverter == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, "Rpt2HTML::GenerateHTML",
                         kErrNullObject, kSevSevere, 0, "%s", kNullObjectMessage);
    return ErrorState::GetErrorMessage(GlobalErrorState());
  }
  return pclConverter->GenerateHTML(pcReportStreamName, eRptType);
}

const char* Rpt2HTML::GenerateHTML(const char* pcReportStreamName, int32_t eRptType) {
  static constexpr char kFn[] = "Rpt2HTML::GenerateHTML";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  _strStreamReport.clear();
  const char* pcError = OpenCopy(pcReportStreamName, eRptType);
  if (pcError != nullptr) return pcError;
  struct stat stReport = {};
  ::stat(EngineHostPath(pcReportStreamName).c_str(), &stReport);
  LogDebugLine(kFn, __LINE__, "size of report '%s' is %d", pcReportStreamName,
               static_cast<int>(stReport.st_size));
  std::string strLine;
  while (_eState != state::stopped && ReadLine(&strLine)) Line(strLine.data(), strLine.size());
  EndOfReport();
  return CloseCopy();
}

const char* Rpt2HTML::BeginStream(const char* pcReportStreamName, int32_t eRptType) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "Rpt2HTML::BeginStream");
  _strStreamReport.clear();
  const char* pcError = OpenCopy(pcReportStreamName, eRptType);
  if (pcError != nullptr) return pcError;
  // The report is written, not read: the pager stays closed.
  _pclFilePager->CloseFile();
  _strStreamReport = pcReportStreamName;
  return nullptr;
}

const char* Rpt2HTML::EndStream() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "Rpt2HTML::EndStream");
  if (_pfHTMLStream == nullptr) {
    Fail(__LINE__, "Rpt2HTML::EndStream", kErrNotOpen, kSevError, 0, "no HTML copy is being written");
    return ErrorState::GetErrorMessage(GlobalErrorState());
  }
  EndOfReport();
  return CloseCopy();
}

const char* Rpt2HTML::OpenCopy(const char* pcReportStreamName, int32_t eRptType) {
  static constexpr char kFn[] = "Rpt2HTML::GenerateHTML";
  _bFailed = false;
  _bParseFailed = false;
  auto fnResult = [this]() -> const char* {
    if (!_bFailed) return nullptr;
    const char* pcMessage = ErrorState::GetErrorMessage(GlobalErrorState());
    return pcMessage != nullptr ? pcMessage : "Rpt2HTML: conversion failed";
  };
  if (_pfHTMLStream != nullptr) {
    // A copy begun and never finished goes.
    std::fclose(_pfHTMLStream);
    _pfHTMLStream = nullptr;
    ::unlinkat(_iHTMLFolder, _strTempName.c_str(), 0);
  }
  if (_pclFilePager == nullptr || _pcLineBuffer == nullptr) {
    bool bPager = _pclFilePager == nullptr;
    Fail(__LINE__, kFn, kErrAllocation, kSevSevere, 0, "allocating %d bytes for %s",
         static_cast<int>(bPager ? sizeof(FilePager) : kLineBufferSize),
         bPager ? "_pclFilePager" : "_pcLineBuffer");
    return fnResult();
  }
  if (pcReportStreamName == nullptr) {
    Fail(__LINE__, kFn, kErrNullPointer, kSevSevere, 0, "pcReportStreamName is NULL; pointer invalid");
    return fnResult();
  }
  LogDebugLine(kFn, __LINE__, "pcReportStreamName: '%s', eRptType: %d", pcReportStreamName,
               static_cast<int>(eRptType));
  if (eRptType != kColumnar && eRptType != kText) {
    Fail(__LINE__, kFn, kErrInvalidValue, kSevError, 0, "unknown report type %d",
         static_cast<int>(eRptType));
    return fnResult();
  }
  if (_pclFilePager->IsOpen()) _pclFilePager->CloseFile();
  LogDebugLine(kFn, __LINE__, "opening Report stream '%s'", pcReportStreamName);
  // A stream opens the report too: it must be the report's own file (no
  // link, no FIFO), as it will be when the copy is made from it.
  if (_pclFilePager->OpenReportFile(pcReportStreamName) != 0) {
    _bFailed = true;
    return fnResult();
  }

  char* pcHTMLName = nullptr;
  if (AddReplaceFileNameExtension(&pcHTMLName, pcReportStreamName, "html") != 0) {
    _bFailed = true;
    _pclFilePager->CloseFile();
    return fnResult();
  }
  _strHTMLName = pcHTMLName;
  delete[] pcHTMLName;
  std::string strHTMLHost = EngineHostPath(_strHTMLName.c_str());
  std::string strReportHost = EngineHostPath(pcReportStreamName);
  if (strHTMLHost == strReportHost) {
    Fail(__LINE__, kFn, kErrInvalidValue, kSevError, 0,
         "the HTML name '%s' is the name of the report itself", _strHTMLName.c_str());
    _pclFilePager->CloseFile();
    return fnResult();
  }

  // Written under a temporary name beside the final one, and put in place
  // whole when the conversion succeeded; all of it relative to the folder
  // found once (the folder may be a user's, the engine root).
  CloseHTMLFolder();
  _iHTMLFolder = OpenReportParent(strHTMLHost, &_strHTMLBase);
  int iFd = _iHTMLFolder >= 0
                ? CreateUniqueReportFileAt(_iHTMLFolder, _strHTMLBase + ".", &_strTempName)
                : -1;
  if (iFd >= 0) ShareReportFile(iFd);
  _pfHTMLStream = iFd >= 0 ? ::fdopen(iFd, "w") : nullptr;
  if (_pfHTMLStream != nullptr) {
    // Copies run to tens of megabytes: write them in 256 KiB pieces.
    _vcStreamBuffer.resize(256 * 1024);
    std::setvbuf(_pfHTMLStream, _vcStreamBuffer.data(), _IOFBF, _vcStreamBuffer.size());
  }
  if (_pfHTMLStream == nullptr) {
    int iErrno = errno;
    if (iFd >= 0) {
      ::close(iFd);
      ::unlinkat(_iHTMLFolder, _strTempName.c_str(), 0);
    }
    CloseHTMLFolder();
    errno = iErrno;
    Fail(__LINE__, kFn, kErrCannotOpen, kSevError, 1, "opening HTML stream '%s'",
         _strHTMLName.c_str());
    _pclFilePager->CloseFile();
    return fnResult();
  }

  _eRptType = eRptType;
  _iHeaderLines = _iFooterLines = _iColumnHeadings = _iRows = 0;
  _bTableOpen = false;
  _bFirstPage = true;
  if (eRptType == kColumnar) {
    DebugTraceLog clTrace(__FILE__, __LINE__, "Rpt2HTML::ParseReportStreamColumnar");
    Put("<HTML>\n<BODY>\n<TITLE>Gravonel Report</TITLE>\n<CENTER>\n"
        "<P><STRONG><EM>Gravonel Report</EM></STRONG></P>\n");
    _eState = state::body;
  } else {
    DebugTraceLog clTrace(__FILE__, __LINE__, "Rpt2HTML::ParseReportStreamText");
    Put("<HTML>\n<BODY>\n<TITLE>Gravonel Report</TITLE>\n<P>Gravonel Report</P>\n"
        "<TABLE BORDER=2>\n");
    _eState = state::first_line;
  }
  return nullptr;
}

// The parse, one line at a time. Each state does what the reading of the
// report does at that point; a line that ends a state without being its own
// (the first header line after the form feed, the first row of headings) is
// handled again by the state that follows.
void Rpt2HTML::Line(const char* pcText, size_t uiLength) {
  if (_pfHTMLStream == nullptr) return;
  _strLine.assign(pcText, uiLength);
  const std::string& strLine = _strLine;
  const bool bEmpty = strLine.empty();
  for (;;) {
    switch (_eState) {
      case state::stopped:
        return;
      case state::first_line:
        if (bEmpty) return;
        if (strLine[0] != kFormFeed) {
          FailParse(__LINE__, "Rpt2HTML::ParseReportStreamText", kErrInternal, kSevError,
                    "report parse error: incorrect format (missing leading FormFeed)");
          return;
        }
        Put("<P><STRONG>");
        _eState = state::user_header;
        return;
      case state::body:
        if (bEmpty) return;
        if (strLine[0] == kFormFeed) {
          if (_bFirstPage) {
            Put("<P><STRONG>");
            _eState = state::user_header;
          } else {
            _iMarginLeft = 3;
            _eState = state::skip_margin;
          }
        } else if (strLine.compare(0, sizeof kFooterSentinel - 1, kFooterSentinel) == 0) {
          LogDebugLine("Rpt2HTML::ParseReportStreamColumnar", __LINE__, "'%s' Footer Sentinel reached",
                       strLine.c_str());
          Put("</TABLE>\n");
          _bTableOpen = false;
          Put("<P><STRONG>");
          _eState = state::footer;
        } else {
          WriteRow(strLine);
        }
        return;
      case state::user_header:
        if (bEmpty) return;
        if (Contains(strLine, kUserHeaderMarker)) {
          LogDebugLine("Rpt2HTML::ReadHeader", __LINE__, "User Header found");
          _eState = state::skip_user;
          return;
        }
        _eState = state::header_line0;
        continue;
      case state::skip_user:
        if (bEmpty) return;
        if (Contains(strLine, kUserHeaderMarker)) _eState = state::header_line0;
        return;
      case state::header_line0:
        if (bEmpty) return;
        HeaderLine0(strLine);
        _eState = _eRptType == kColumnar ? state::header_columnar : state::header_text;
        return;
      case state::header_columnar:
        if (bEmpty) return;
        if (strLine.find('|') != std::string::npos) {
          LogDebugLine("Rpt2HTML::ReadHeaderColumnar", __LINE__, "found VerticalBar");
          Put("</STRONG></P>\n");
          OpenColumnTable();
          _eState = state::headings;
          continue;
        }
        AppendHeader(strLine);
        return;
      case state::header_text:
        if (bEmpty) return;
        if (Contains(strLine, kDashesMarker)) {
          LogDebugLine("Rpt2HTML::ReadHeaderText", __LINE__, "found separator line (all Dashes)");
          Put("</STRONG></P>\n");
          _eState = state::text_body;
          return;
        }
        AppendHeader(strLine);
        return;
      case state::headings:
        if (bEmpty) return;
        if (Contains(strLine, kDashesMarker)) {
          WriteColumnHeadings();
          _bFirstPage = false;
          _eState = state::body;
          return;
        }
        ColumnHeadingsLine(strLine);
        return;
      case state::skip_margin:
        // The top margin's lines, whatever they hold (empty ones too).
        if (--_iMarginLeft <= 0) _eState = state::skip_header;
        return;
      case state::skip_header:
        if (Contains(strLine, kDashesMarker)) _eState = state::body;
        return;
      case state::footer:
        if (bEmpty) return;
        AppendFooter(strLine);
        return;
      case state::text_body:
        if (bEmpty) return;
        Put("<TR><TD BGCOLOR=#FFFFFF FGCOLOR=#000000>");
        PutEscaped(strLine);
        Put("\n</TD></TR>\n");
        return;
    }
  }
}

void Rpt2HTML::EndOfReport() {
  if (_pfHTMLStream == nullptr) return;
  // What each part of the parse still writes when the report ends there.
  switch (_eState) {
    case state::first_line:
      if (!_bFailed) {
        FailParse(__LINE__, "Rpt2HTML::ParseReportStreamText", kErrInternal, kSevError,
                  "report parse error: incorrect format (missing leading FormFeed)");
      }
      break;
    case state::user_header:
    case state::skip_user:
    case state::header_line0:
    case state::header_columnar:
    case state::header_text:
      Put("</STRONG></P>\n");
      if (_eRptType == kColumnar) {
        // The table and an empty headings row follow the header.
        OpenColumnTable();
        WriteColumnHeadings();
      }
      break;
    case state::headings:
      WriteColumnHeadings();
      break;
    case state::footer:
      Put("</STRONG></P>\n");
      break;
    case state::body:
    case state::skip_margin:
    case state::skip_header:
    case state::text_body:
    case state::stopped:
      break;
  }
  _eState = state::stopped;
  if (_eRptType == kColumnar) {
    // A report that ends without its footer still gets a closed table.
    if (_bTableOpen) Put("</TABLE>\n");
    _bTableOpen = false;
    Put("</CENTER>\n</BODY>\n</HTML>\n");
    LogDebugLine("Rpt2HTML::ParseReportStreamColumnar", __LINE__, "Total Number Of Records = %d",
                 static_cast<int>(_iRows));
  } else {
    Put("</TABLE>\n</BODY>\n</HTML>\n");
  }
}

const char* Rpt2HTML::CloseCopy() {
  static constexpr char kFn[] = "Rpt2HTML::GenerateHTML";
  if (_bParseFailed) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, _iFailLine, _pcFailFunction, _iFailCode, _iFailSeverity,
                         0, "%s", _strFailText.c_str());
    _bParseFailed = false;
  }
  bool bWritten = std::fflush(_pfHTMLStream) == 0 && !std::ferror(_pfHTMLStream);
  int iErrno = errno;
  if (std::fclose(_pfHTMLStream) != 0 && bWritten) {
    bWritten = false;
    iErrno = errno;
  }
  _pfHTMLStream = nullptr;
  if (!bWritten && !_bFailed) {
    errno = iErrno;
    Fail(__LINE__, kFn, kErrShortWrite, kSevError, 1, "writing HTML stream '%s'",
         _strHTMLName.c_str());
  }
  if (!_bFailed &&
      ::renameat(_iHTMLFolder, _strTempName.c_str(), _iHTMLFolder, _strHTMLBase.c_str()) != 0) {
    Fail(__LINE__, kFn, kErrShortWrite, kSevError, 1, "writing HTML stream '%s'",
         _strHTMLName.c_str());
  }
  if (_bFailed) ::unlinkat(_iHTMLFolder, _strTempName.c_str(), 0);
  CloseHTMLFolder();
  if (_pclFilePager->IsOpen()) _pclFilePager->CloseFile();
  if (!_bFailed) return nullptr;
  const char* pcMessage = ErrorState::GetErrorMessage(GlobalErrorState());
  return pcMessage != nullptr ? pcMessage : "Rpt2HTML: conversion failed";
}

int32_t Rpt2HTML::WriteRow(const std::string& strLine) {
  static constexpr char kFn[] = "Rpt2HTML::ParseReportStreamColumnar";
  ++_iRows;
  LogDebugLine(kFn, __LINE__, "%8d '%.32s...%s' (%4d)", static_cast<int>(_iRows), strLine.c_str(),
               strLine.size() > 32 ? strLine.c_str() + strLine.size() - 16 : "",
               static_cast<int>(strLine.size()));
  // The row is put together and written in one piece, as far as it got
  // when a field fails.
  _strRow.assign("<TR>\n");
  bool bFailed = false;
  ForEachField(strLine, [&](int32_t iField, std::string_view strField) {
    if (iField >= _iColumnHeadings) {
      FailParse(__LINE__, kFn, kErrInternal, kSevSevere,
                "parse error occurred while attempting to parse column #%d on record row %ld; only %d "
                "column%s were encountered while parsing column headings",
                static_cast<int>(iField + 1), static_cast<long>(_iRows),
                static_cast<int>(_iColumnHeadings), Plural(_iColumnHeadings));
      bFailed = true;
      return false;
    }
    _strRow += "<TD BGCOLOR=#FFFFFF FGCOLOR=#000000>";
    AppendEscaped(&_strRow, strField);
    _strRow += "</TD>\n";
    return true;
  });
  if (!bFailed) _strRow += "</TR>\n";
  ::fwrite_unlocked(_strRow.data(), 1, _strRow.size(), _pfHTMLStream);
  return bFailed ? _iFailCode : 0;
}

void Rpt2HTML::HeaderLine0(const std::string& strLine) {
  // Header line 0: the creation time, the title and the page number.
  std::string strHeader = static_cast<size_t>(_iLeftMarginColumn) < strLine.size()
                              ? strLine.substr(static_cast<size_t>(_iLeftMarginColumn))
                              : std::string();
  size_t szPage = strHeader.find("Page");
  if (szPage != std::string::npos) strHeader.resize(szPage);
  AppendHeader(strHeader);
}

void Rpt2HTML::AppendHeader(const std::string& strLine) {
  static constexpr char kFn[] = "Rpt2HTML::AppendHeader";
  AppendLimited(kFn, strLine, &_iHeaderLines, kMaxHeaderLines, "header");
}

void Rpt2HTML::AppendFooter(const std::string& strLine) {
  static constexpr char kFn[] = "Rpt2HTML::AppendFooter";
  AppendLimited(kFn, strLine, &_iFooterLines, kMaxFooterLines, "footer");
}

void Rpt2HTML::AppendLimited(const char* pcFunction, const std::string& strLine,
                             int32_t* piWritten, int32_t iMaximum, const char* pcWhat) {
  if (*piWritten >= iMaximum) {
    LogDebugLine(pcFunction, __LINE__, "ignoring %s line; reached maximum number %d of %s lines",
                 pcWhat, static_cast<int>(iMaximum), pcWhat);
    return;
  }
  PutEscaped(strLine);
  Put("\n");
  ++*piWritten;
}

void Rpt2HTML::ColumnHeadingsLine(const std::string& strLine) {
  static constexpr char kFn[] = "Rpt2HTML::ParseReportColumnHeadings";
  ForEachField(strLine, [&](int32_t iField, std::string_view strField) {
    if (iField >= kMaxColumnHeadings) {
      LogDebugLine(kFn, __LINE__,
                   "ignoring column heading; reached maximum number %d of column headings",
                   static_cast<int>(kMaxColumnHeadings));
      return false;
    }
    if (iField + 1 > _iColumnHeadings) _iColumnHeadings = iField + 1;
    std::string strText(strField);
    char* pcTrimmed = TrimWhiteSpace(strText.data());
    if (*pcTrimmed == '\0') return true;
    // Headings over several lines are joined with a newline; the whole
    // heading is cut to its field at a character boundary.
    char* pcHeading = _aacReportColumnHeadings[iField];
    std::string strJoined = pcHeading;
    if (!strJoined.empty()) strJoined += '\n';
    strJoined += pcTrimmed;
    Utf8CopyCut(pcHeading, kColumnHeadingSize, strJoined.c_str());
    return true;
  });
}

void Rpt2HTML::OpenColumnTable() {
  Put("<HR>\n<TABLE BORDER=2>\n");
  _bTableOpen = true;
  std::memset(_aacReportColumnHeadings, 0, sizeof _aacReportColumnHeadings);
  _iColumnHeadings = 0;
}

void Rpt2HTML::WriteColumnHeadings() {
  static constexpr char kFn[] = "Rpt2HTML::ParseReportColumnHeadings";
  Put("<TR>\n");
  for (int32_t i = 0; i < _iColumnHeadings; ++i) {
    LogDebugLine(kFn, __LINE__, "_pacReportColumnHeadings[%d]='%s'", static_cast<int>(i),
                 _aacReportColumnHeadings[i]);
    Put("<TD BGCOLOR=#C8C8C8 FGCOLOR=#000000>");
    PutEscaped(_aacReportColumnHeadings[i]);
    Put("</TD>\n");
  }
  Put("</TR>\n");
}

}  // namespace hc
