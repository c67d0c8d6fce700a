#include "hc/OUTPUT.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "hc/AuditRecords.h"
#include "hc/DBMS.h"
#include "hc/DateTime.h"
#include "hc/DebugTraceLog.h"
#include "hc/EnginePaths.h"
#include "hc/ErrorState.h"
#include "hc/MapiMail.h"
#include "hc/RecordLayout.h"
#include "hc/ReportFolder.h"
#include "win32/Mailslot.h"

namespace hc {
namespace {

// Records an error unless one is recorded; gives the recorded code.
int32_t Record(int iLine, const char* pcFunction, int32_t iCode, int32_t iSeverity,
               const char* pcFormat, const char* pcArg) {
  ErrorState::SetError(GlobalErrorState(), __FILE__, iLine, pcFunction, iCode, iSeverity, 0,
                       pcFormat, pcArg);
  return GlobalErrorState()->GetErrorCode();
}

constexpr size_t kStreamBufferSize = 64 * 1024;

}  // namespace

OUTPUT::OUTPUT()
    : _pclAuditTable(nullptr), _bAuditOpen(0), _bFileOpen(0), _pfOutput(nullptr),
      _acFileName{} {}

OUTPUT::~OUTPUT() {
  close_file();
  delete _pclAuditTable;
}

const char* OUTPUT::open_file(const char* pcFileName) {
  static constexpr char kFn[] = "OUTPUT::open_file";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (_bFileOpen) return nullptr;
  char acName[kNameSize] = {};
  bool bTemporary = pcFileName == nullptr;
  if (bTemporary) {
    if (BuildTempReportFileName(acName, ".RPT", sizeof acName) != 0) {
      return ErrorState::GetErrorMessage(GlobalErrorState());
    }
  } else {
    if (std::strlen(pcFileName) > kMaxNameLength) {
      Record(__LINE__, kFn, kErrTextTooLong, kSevError,
             "the output file name '%s' is longer than 255 characters", pcFileName);
      return ErrorState::GetErrorMessage(GlobalErrorState());
    }
    std::strcpy(acName, pcFileName);
  }
  // The temporary file was just created for us, empty; a named file is
  // replaced, but only as a regular file of its own (its folder may be a
  // user's).
  int fd = OpenReportFileForWriting(EngineHostPath(acName));
  FILE* pf = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (pf == nullptr) {
    if (fd >= 0) ::close(fd);
    Record(__LINE__, kFn, kErrOpenNameConvert, kSevSevere, "Opening File %s", acName);
    const char* pcText = SetStaticMessage(ErrorState::GetErrorMessage(GlobalErrorState()));
    ErrorState::Reset(GlobalErrorState());
    return pcText;
  }
  // Reports run to tens of megabytes: written in 64 KiB pieces rather than
  // the stream's usual 4 KiB (a buffer that cannot be had leaves the usual).
  _pcStreamBuffer.reset(new (std::nothrow) char[kStreamBufferSize]);
  if (_pcStreamBuffer) std::setvbuf(pf, _pcStreamBuffer.get(), _IOFBF, kStreamBufferSize);
  _pfOutput = pf;
  _bFileOpen = 1;
  std::memcpy(_acFileName, acName, sizeof _acFileName);
  return nullptr;
}

const char* OUTPUT::open_file(const char* /*pcAuditFile*/, int32_t /*iAudit*/) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "OUTPUT::open_file");
  ErrorState::Reset(GlobalErrorState());
  if (_bAuditOpen) return nullptr;
  _pclAuditTable = new (std::nothrow) DBMS(DBMgrTypeAudit);
  if (_pclAuditTable == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, "OUTPUT::open_file",
                         kErrAllocation, kSevSevere, 0, "allocating %zu bytes for AuditFile",
                         sizeof(DBMS));
    return ErrorState::GetErrorMessage(GlobalErrorState());
  }
  _bAuditOpen = 1;
  return nullptr;
}

bool OUTPUT::CloseStream() {
  if (!_bFileOpen) return true;
  // Lines wait in the stream's buffer: a full disk, an exceeded quota or an
  // I/O error may show only here.
  bool bWritten = std::fflush(_pfOutput) == 0 && !std::ferror(_pfOutput);
  bool bClosed = std::fclose(_pfOutput) == 0;
  _pfOutput = nullptr;
  _pcStreamBuffer.reset();  // only after the stream that used it is closed
  _bFileOpen = 0;
  return bWritten && bClosed;
}

int32_t OUTPUT::close_file() {
  if (!CloseStream()) {
    return Record(__LINE__, "OUTPUT::close_file", kErrShortWrite, kSevError, "Writing File %s",
                  _acFileName);
  }
  return 0;
}

int32_t OUTPUT::close_audit_file() {
  if (_pclAuditTable != nullptr) DBMS::DBMS_Close_DB(_pclAuditTable);
  return 0;
}

int32_t OUTPUT::delete_file() {
  CloseStream();  // what did not reach the file goes with it
  _pclTap.reset();
  if (_acFileName[0] == '\0') return 0;
  if (RemoveReportFile(EngineHostPath(_acFileName)) != 0 && errno != ENOENT) {
    return Record(__LINE__, "OUTPUT::delete_file", kErrNotFound, kSevError,
                  "Deleting File %s", _acFileName);
  }
  return 0;
}

void OUTPUT::display(const char* pcText) {
  if (pcText != nullptr) std::fputs(pcText, stdout);
  std::fflush(stdout);
}

int32_t OUTPUT::write_line(const char* pcText) {
  if (!_bFileOpen) {
    return Record(__LINE__, "OUTPUT::write_line", kErrNotOpen, kSevError,
                  "no output file is open for '%s'", pcText != nullptr ? pcText : "");
  }
  // One lock of the stream for the text and its line end; the text's length
  // is taken once, for the stream and the tap.
  const char* pc = pcText != nullptr ? pcText : "";
  const size_t uiLength = std::strlen(pc);
  ::flockfile(_pfOutput);
  bool bFailed = (uiLength > 0 && ::fwrite_unlocked(pc, 1, uiLength, _pfOutput) != uiLength) ||
                 ::fwrite_unlocked("\r\n", 1, 2, _pfOutput) != 2;
  ::funlockfile(_pfOutput);
  if (bFailed) {
    _pclTap.reset();
    return Record(__LINE__, "OUTPUT::write_line", kErrShortWrite, kSevError,
                  "Writing File %s", _acFileName);
  }
  if (_pclTap) {
    // The text and its CR LF, cut at every line feed as a reader cuts them:
    // a piece the text ends by a line feed loses one carriage return before
    // it; the last piece is the line the appended CR LF ends.
    const char* pcEnd = pc + uiLength;
    for (;;) {
      const auto* pcFeed = static_cast<const char*>(std::memchr(pc, '\n', static_cast<size_t>(pcEnd - pc)));
      if (pcFeed == nullptr) {
        _pclTap->Line(pc, static_cast<size_t>(pcEnd - pc));
        break;
      }
      size_t n = static_cast<size_t>(pcFeed - pc);
      _pclTap->Line(pc, n > 0 && pc[n - 1] == '\r' ? n - 1 : n);
      pc = pcFeed + 1;
    }
  }
  return 0;
}

void OUTPUT::mail(const MailInfo& rMailInfo) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "OUTPUT::mail");
  // A file that could not be written whole is not sent.
  if (close_file() != 0) {
    std::fprintf(stderr, "%s\n", GlobalErrorState()->GetErrorMessage());
    ErrorState::Reset(GlobalErrorState());
    return;
  }
  auto* pclCopy = new (std::nothrow) MailInfo(rMailInfo);
  if (pclCopy == nullptr) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, "OUTPUT::mail", kErrAllocation,
                         kSevSevere, 0, "allocating %zu bytes for pclMailInfo", sizeof(MailInfo));
  } else {
    pclCopy->TerminateTexts();
    if (pclCopy->_pcFileToMail[0] == '\0') {
      CopyFixedText(pclCopy->_pcFileToMail, MailInfo::kLineSize, _acFileName,
                    MailInfo::kLineSize - 1);
    }
    NTMailMapi(pclCopy);
  }
  if (GlobalErrorState()->HasError()) {
    std::fprintf(stderr, "%s\n", GlobalErrorState()->GetErrorMessage());
  }
  ErrorState::Reset(GlobalErrorState());
  delete pclCopy;
}

void OUTPUT::Announce(uint32_t uiRecordId) {
  HANDLE h = CreateFileA(kMailslotName, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;  // nobody listens
  uint8_t aucId[4];
  std::memcpy(aucId, &uiRecordId, sizeof aucId);  // host order, little-endian
  DWORD dwWritten = 0;
  if (!WriteFile(h, aucId, sizeof aucId, &dwWritten, nullptr) || dwWritten != sizeof aucId) {
    DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, "OUTPUT::output_file",
                            "Error Writing to mailslot %dbytes written.",
                            static_cast<int>(dwWritten));
  }
  CloseHandle(h);
}

int32_t OUTPUT::output_file(const char* pcMessage, const char* pcName, int32_t iNameLength,
                            const char* pcText, uint32_t uiType) {
  DebugTraceLog clTrace(__FILE__, __LINE__, "OUTPUT::output_file");
  KAUD_BUFFER clRecord;
  size_t szName = iNameLength > 0 ? static_cast<size_t>(iNameLength) : 0;
  CopyFixedText(clRecord.KAUD_HEADER.name, sizeof clRecord.KAUD_HEADER.name, pcName,
                szName < 64 ? szName : 64);
  char acTime[DateTime::kTextSize] = {};
  DateTime::MakeDBFMTTime(acTime, nullptr);
  clRecord.SetTime(acTime);
  clRecord.KAUD_HEADER.type = uiType;
  CopyFixedText(clRecord.KAUD_T_POLICY, sizeof clRecord.KAUD_T_POLICY, pcText, 64);
  CopyFixedText(clRecord.KAUD_T_MESSAGE, sizeof clRecord.KAUD_T_MESSAGE, pcMessage, 1023);

  if (!_bAuditOpen) open_file("AuditFile", 1);
  int32_t iResult = GlobalErrorState()->GetErrorCode();
  if (iResult == 0) {
    DBMSStatus st = DBMS::DBMS_Add(_pclAuditTable, &clRecord);
    if (st.failed == 0) {
      Announce(clRecord.GetRecordId());
    } else {
      iResult = GlobalErrorState()->GetErrorCode();
      if (iResult == 0) iResult = kErrGeneral;
    }
  }
  if (iResult != 0) {
    const char* pcError = GlobalErrorState()->GetErrorMessage();
    std::fprintf(stderr, "Audit event not stored: %s\n", pcError != nullptr ? pcError : "");
  }
  ErrorState::Reset(GlobalErrorState());
  return iResult;
}

}  // namespace hc
