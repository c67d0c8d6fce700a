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
void ForEachField(const std::string& strLine, Visit fnVisit) {
  size_t szStart = 0;
  for (int32_t iField = 0;; ++iField) {
    size_t szBar = strLine.find('|', szStart);
    size_t szEnd = szBar == std::string::npos ? strLine.size() : szBar;
    if (!fnVisit(iField, strLine.substr(szStart, szEnd - szStart))) return;
    if (szBar == std::string::npos) return;
    szStart = szBar + 1;
  }
}

// Appends strText to *pstrOut with the characters HTML gives a meaning as
// entities; the runs between them go in one piece each.
void AppendEscaped(std::string* pstrOut, const std::string& strText) {
  size_t uiRun = 0;
  for (size_t i = 0; i < strText.size(); ++i) {
    const char* pcEntity = nullptr;
    switch (strText[i]) {
      case '<': pcEntity = "&lt;"; break;
      case '>': pcEntity = "&gt;"; break;
      case '&': pcEntity = "&amp;"; break;
      case '"': pcEntity = "&quot;"; break;
      case '\'': pcEntity = "&#39;"; break;
      default: continue;
    }
    pstrOut->append(strText, uiRun, i - uiRun);
    pstrOut->append(pcEntity);
    uiRun = i + 1;
  }
  pstrOut->append(strText, uiRun, std::string::npos);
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
      _bFailed(false),
      _lLastLineStart(0) {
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

bool Rpt2HTML::ReadLine(std::string* pstrLine, bool bSkipEmpty) {
  for (;;) {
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
      if (_pclFilePager->GetLine(_pcLineBuffer, kLineBufferSize, static_cast<int32_t>(lAt), 0) !=
          0) {
        _bFailed = true;
        return false;
      }
      szPiece = std::strlen(_pcLineBuffer);
      if (szPiece == 0) break;
      pstrLine->append(_pcLineBuffer, szPiece);
    }
    if (!pstrLine->empty() && pstrLine->back() == '\n') pstrLine->pop_back();
    if (!pstrLine->empty() && pstrLine->back() == '\r') pstrLine->pop_back();
    _lLastLineStart = lStart;
    if (!bSkipEmpty || !pstrLine->empty()) return true;
  }
}

void Rpt2HTML::PutBack() {
  if (_pclFilePager->SeekToOffset(static_cast<int32_t>(_lLastLineStart)) != 0) _bFailed = true;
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
  _bFailed = false;
  auto fnResult = [this]() -> const char* {
    if (!_bFailed) return nullptr;
    const char* pcMessage = ErrorState::GetErrorMessage(GlobalErrorState());
    return pcMessage != nullptr ? pcMessage : "Rpt2HTML: conversion failed";
  };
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
  std::string strHTMLName(pcHTMLName);
  delete[] pcHTMLName;
  std::string strHTMLHost = EngineHostPath(strHTMLName.c_str());
  std::string strReportHost = EngineHostPath(pcReportStreamName);
  if (strHTMLHost == strReportHost) {
    Fail(__LINE__, kFn, kErrInvalidValue, kSevError, 0,
         "the HTML name '%s' is the name of the report itself", strHTMLName.c_str());
    _pclFilePager->CloseFile();
    return fnResult();
  }

  // Written under a temporary name beside the final one, and put in place
  // whole when the conversion succeeded; all of it relative to the folder
  // found once (the folder may be a user's, the engine root).
  CloseHTMLFolder();
  std::string strHTMLBase;
  _iHTMLFolder = OpenReportParent(strHTMLHost, &strHTMLBase);
  int iFd = _iHTMLFolder >= 0
                ? CreateUniqueReportFileAt(_iHTMLFolder, strHTMLBase + ".", &_strTempName)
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
         strHTMLName.c_str());
    _pclFilePager->CloseFile();
    return fnResult();
  }

  struct stat stReport = {};
  ::stat(strReportHost.c_str(), &stReport);
  LogDebugLine(kFn, __LINE__, "size of report '%s' is %d", pcReportStreamName,
               static_cast<int>(stReport.st_size));
  _eRptType = eRptType;
  _iHeaderLines = _iFooterLines = _iColumnHeadings = _iRows = 0;
  _bTableOpen = false;
  if (eRptType == kColumnar) {
    ParseReportStreamColumnar();
  } else {
    ParseReportStreamText();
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
         strHTMLName.c_str());
  }
  if (!_bFailed &&
      ::renameat(_iHTMLFolder, _strTempName.c_str(), _iHTMLFolder, strHTMLBase.c_str()) != 0) {
    Fail(__LINE__, kFn, kErrShortWrite, kSevError, 1, "writing HTML stream '%s'",
         strHTMLName.c_str());
  }
  if (_bFailed) ::unlinkat(_iHTMLFolder, _strTempName.c_str(), 0);
  CloseHTMLFolder();
  _pclFilePager->CloseFile();
  return fnResult();
}

int32_t Rpt2HTML::ParseReportStreamColumnar() {
  static constexpr char kFn[] = "Rpt2HTML::ParseReportStreamColumnar";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  _bFirstPage = true;
  if (_pclFilePager->RewindFile() != 0) return Fail(__LINE__, kFn, kErrSeek, kSevError, 0, "rewinding the report");
  Put("<HTML>\n<BODY>\n<TITLE>Gravonel Report</TITLE>\n<CENTER>\n"
      "<P><STRONG><EM>Gravonel Report</EM></STRONG></P>\n");
  std::string strLine;
  while (!_bFailed && ReadLine(&strLine, true)) {
    if (strLine[0] == kFormFeed) {
      if (_bFirstPage) {
        ReadHeader();
        Put("<HR>\n<TABLE BORDER=2>\n");
        _bTableOpen = true;
        ParseReportColumnHeadings();
        _bFirstPage = false;
      } else {
        SkipHeader();
      }
    } else if (strLine.compare(0, sizeof kFooterSentinel - 1, kFooterSentinel) == 0) {
      LogDebugLine(kFn, __LINE__, "'%s' Footer Sentinel reached", strLine.c_str());
      Put("</TABLE>\n");
      _bTableOpen = false;
      ReadFooter();
    } else {
      WriteRow(strLine);
    }
  }
  // A report that ends without its footer still gets a closed table.
  if (_bTableOpen) Put("</TABLE>\n");
  _bTableOpen = false;
  Put("</CENTER>\n</BODY>\n</HTML>\n");
  LogDebugLine(kFn, __LINE__, "Total Number Of Records = %d", static_cast<int>(_iRows));
  return _bFailed ? ErrorState::GetErrorCode(GlobalErrorState()) : 0;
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
  ForEachField(strLine, [&](int32_t iField, const std::string& strField) {
    if (iField >= _iColumnHeadings) {
      Fail(__LINE__, kFn, kErrInternal, kSevSevere, 0,
           "parse error occurred while attempting to parse column #%d on record row %ld; only %d "
           "column%s were encountered while parsing column headings",
           static_cast<int>(iField + 1), static_cast<long>(_iRows),
           static_cast<int>(_iColumnHeadings), Plural(_iColumnHeadings));
      return false;
    }
    _strRow += "<TD BGCOLOR=#FFFFFF FGCOLOR=#000000>";
    AppendEscaped(&_strRow, strField);
    _strRow += "</TD>\n";
    return true;
  });
  if (!_bFailed) _strRow += "</TR>\n";
  ::fwrite_unlocked(_strRow.data(), 1, _strRow.size(), _pfHTMLStream);
  if (_bFailed) return ErrorState::GetErrorCode(GlobalErrorState());
  return 0;
}

int32_t Rpt2HTML::ReadHeader() {
  static constexpr char kFn[] = "Rpt2HTML::ReadHeader";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  Put("<P><STRONG>");
  std::string strLine;
  if (ReadLine(&strLine, true)) {
    if (Contains(strLine, kUserHeaderMarker)) {
      LogDebugLine(kFn, __LINE__, "User Header found");
      while (ReadLine(&strLine, true) && !Contains(strLine, kUserHeaderMarker)) {
      }
    } else {
      PutBack();
    }
  }
  if (!_bFailed && ReadLine(&strLine, true)) {
    // Header line 0: the creation time, the title and the page number.
    std::string strHeader = static_cast<size_t>(_iLeftMarginColumn) < strLine.size()
                                ? strLine.substr(static_cast<size_t>(_iLeftMarginColumn))
                                : std::string();
    size_t szPage = strHeader.find("Page");
    if (szPage != std::string::npos) strHeader.resize(szPage);
    AppendHeader(strHeader);
    if (_eRptType == kColumnar) {
      ReadHeaderColumnar();
    } else {
      ReadHeaderText();
    }
  }
  Put("</STRONG></P>\n");
  return _bFailed ? ErrorState::GetErrorCode(GlobalErrorState()) : 0;
}

int32_t Rpt2HTML::ReadHeaderColumnar() {
  static constexpr char kFn[] = "Rpt2HTML::ReadHeaderColumnar";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  std::string strLine;
  while (ReadLine(&strLine, true)) {
    if (strLine.find('|') != std::string::npos) {
      LogDebugLine(kFn, __LINE__, "found VerticalBar");
      PutBack();
      break;
    }
    AppendHeader(strLine);
  }
  return _bFailed ? ErrorState::GetErrorCode(GlobalErrorState()) : 0;
}

int32_t Rpt2HTML::ReadHeaderText() {
  static constexpr char kFn[] = "Rpt2HTML::ReadHeaderText";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  std::string strLine;
  while (ReadLine(&strLine, true)) {
    if (Contains(strLine, kDashesMarker)) {
      LogDebugLine(kFn, __LINE__, "found separator line (all Dashes)");
      break;
    }
    AppendHeader(strLine);
  }
  return _bFailed ? ErrorState::GetErrorCode(GlobalErrorState()) : 0;
}

void Rpt2HTML::AppendHeader(const std::string& strLine) {
  static constexpr char kFn[] = "Rpt2HTML::AppendHeader";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  AppendLimited(kFn, strLine, &_iHeaderLines, kMaxHeaderLines, "header");
}

void Rpt2HTML::AppendFooter(const std::string& strLine) {
  static constexpr char kFn[] = "Rpt2HTML::AppendFooter";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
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

int32_t Rpt2HTML::ParseReportColumnHeadings() {
  static constexpr char kFn[] = "Rpt2HTML::ParseReportColumnHeadings";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  std::memset(_aacReportColumnHeadings, 0, sizeof _aacReportColumnHeadings);
  _iColumnHeadings = 0;
  std::string strLine;
  while (ReadLine(&strLine, true) && !Contains(strLine, kDashesMarker)) {
    ForEachField(strLine, [&](int32_t iField, const std::string& strField) {
      if (iField >= kMaxColumnHeadings) {
        LogDebugLine(kFn, __LINE__,
                     "ignoring column heading; reached maximum number %d of column headings",
                     static_cast<int>(kMaxColumnHeadings));
        return false;
      }
      if (iField + 1 > _iColumnHeadings) _iColumnHeadings = iField + 1;
      std::string strText = strField;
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
  Put("<TR>\n");
  for (int32_t i = 0; i < _iColumnHeadings; ++i) {
    LogDebugLine(kFn, __LINE__, "_pacReportColumnHeadings[%d]='%s'", static_cast<int>(i),
                 _aacReportColumnHeadings[i]);
    Put("<TD BGCOLOR=#C8C8C8 FGCOLOR=#000000>");
    PutEscaped(_aacReportColumnHeadings[i]);
    Put("</TD>\n");
  }
  Put("</TR>\n");
  return _bFailed ? ErrorState::GetErrorCode(GlobalErrorState()) : 0;
}

int32_t Rpt2HTML::SkipHeader() {
  static constexpr char kFn[] = "Rpt2HTML::SkipHeader";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  std::string strLine;
  // The top margin's lines, whatever they hold, then up to the dashes line.
  for (int i = 0; i < 3; ++i) {
    if (!ReadLine(&strLine, false)) return _bFailed ? ErrorState::GetErrorCode(GlobalErrorState()) : 0;
  }
  while (ReadLine(&strLine, false) && !Contains(strLine, kDashesMarker)) {
  }
  return _bFailed ? ErrorState::GetErrorCode(GlobalErrorState()) : 0;
}

int32_t Rpt2HTML::ReadFooter() {
  static constexpr char kFn[] = "Rpt2HTML::ReadFooter";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  Put("<P><STRONG>");
  std::string strLine;
  while (ReadLine(&strLine, true)) AppendFooter(strLine);
  Put("</STRONG></P>\n");
  return _bFailed ? ErrorState::GetErrorCode(GlobalErrorState()) : 0;
}

int32_t Rpt2HTML::ParseReportStreamText() {
  static constexpr char kFn[] = "Rpt2HTML::ParseReportStreamText";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  Put("<HTML>\n<BODY>\n<TITLE>Gravonel Report</TITLE>\n<P>Gravonel Report</P>\n"
      "<TABLE BORDER=2>\n");
  std::string strLine;
  if (!ReadLine(&strLine, true) || strLine[0] != kFormFeed) {
    if (!_bFailed) {
      Fail(__LINE__, kFn, kErrInternal, kSevError, 0,
           "report parse error: incorrect format (missing leading FormFeed)");
    }
  } else {
    ReadHeader();
    while (!_bFailed && ReadLine(&strLine, true)) {
      Put("<TR><TD BGCOLOR=#FFFFFF FGCOLOR=#000000>");
      PutEscaped(strLine);
      Put("\n</TD></TR>\n");
    }
  }
  Put("</TABLE>\n</BODY>\n</HTML>\n");
  return _bFailed ? ErrorState::GetErrorCode(GlobalErrorState()) : 0;
}

}  // namespace hc
