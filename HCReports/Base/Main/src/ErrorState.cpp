/*
 * Keeps the first failure of an operation as a record of code, severity, place and message until
 * Reset clears it. SetError and SetBuiltError fill a record and CopyError passes one on; all three
 * go through Begin, which refuses a record that already holds a non-zero code. A message is stored
 * whole or replaced by the notice from Overflow, never cut. The reading functions accept a null
 * record, and the texts they return may point into the record itself.
 */
#include "hc/ErrorState.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hc/ErrnoText.h"
#include "hc/Utf8Cut.h"

namespace hc {
namespace {

// Indexed by severity, from kSevNoError up to kSevSevere, so the order must match those constants.
constexpr const char* kSeverityTexts[] = {"No Error", "FYI", "Warning", "Error",
                                          "Severe Error"};
constexpr const char kAllocationMessage[] = "Error allocating space for error message";
constexpr const char kInternalMarker[] = "Internal Error:";
constexpr size_t kMessageBufferSize = kErrorMessageLimit + 1;

// A heap copy of pcText, or null for null. *pbFailed is set when the copy
// could not be allocated.
char* CopyText(const char* pcText, bool* pbFailed) {
  if (pcText == nullptr) return nullptr;
  size_t szLength = std::strlen(pcText);
  char* pcCopy = static_cast<char*>(std::malloc(szLength + 1));
  // The flag is set here but never cleared in this function, so one flag can gather the result of
  // several copies, as in Begin.
  if (pcCopy == nullptr) {
    *pbFailed = true;
    return nullptr;
  }
  std::memcpy(pcCopy, pcText, szLength + 1);
  return pcCopy;
}

// The engine's record, one per thread: each thread (a quota server session,
// a policy worker) sees only the failures of its own calls. Built on the
// thread's first use, freed when the thread ends.
thread_local ErrorState tErrorState;

// The static error text, one per thread.
thread_local char tStaticMessage[kStaticMessageSize];

}  // namespace

ErrorState::ErrorState() : _iErrorCode(0), _iSeverity(0) {
  // The pointers must be null before Reset, which tests them and writes through those that are
  // set.
  _Initialize();
  Reset(this);
}

ErrorState::~ErrorState() {
  Reset(this);
  _Delete();
}

void ErrorState::_Initialize() {
  _pcErrorMessage = nullptr;
  _pcFile = nullptr;
  _pcFunction = nullptr;
  _iLine = 0;
}

void ErrorState::_Delete() {
  std::free(_pcErrorMessage);
  std::free(_pcFile);
  std::free(_pcFunction);
  _Initialize();
}

// Empties the strings but keeps their memory, so the next error can use the message buffer again.
// The code of 0 is what makes Begin accept the record.
void ErrorState::Reset(ErrorState* pclRecord) {
  if (pclRecord == nullptr) return;
  pclRecord->_iErrorCode = 0;
  pclRecord->_iSeverity = 0;
  pclRecord->_iLine = 0;
  if (pclRecord->_pcErrorMessage) pclRecord->_pcErrorMessage[0] = '\0';
  if (pclRecord->_pcFile) pclRecord->_pcFile[0] = '\0';
  if (pclRecord->_pcFunction) pclRecord->_pcFunction[0] = '\0';
}

int ErrorState::SetError(ErrorState* pclRecord, const char* pcFile, int iLine,
                         const char* pcFunction, int32_t iCode, int32_t iSeverity,
                         int iWithErrno, const char* pcFormat, ...) {
  va_list vlArgs;
  va_start(vlArgs, pcFormat);
  int iResult = BuildErrorMessage(pclRecord, pcFile, iLine, pcFunction, iCode,
                                  iSeverity, iWithErrno, pcFormat, vlArgs);
  va_end(vlArgs);
  return iResult;
}

// Readies a record for a new error, or returns false when the caller must not write a message. If
// a function reports one error and its caller then reports another on the same record, the first
// one stays.
bool ErrorState::Begin(ErrorState* pclRecord, const char* pcFile, int iLine,
                       const char* pcFunction, int32_t iCode, int32_t iSeverity) {
  if (pclRecord == nullptr || pclRecord->_iErrorCode != 0) return false;

  // Allocated once, at full size, on the first error. If that fails the record has a code but no
  // buffer, and GetErrorMessage answers with a constant text that needs no memory.
  if (pclRecord->_pcErrorMessage == nullptr) {
    pclRecord->_pcErrorMessage = static_cast<char*>(std::malloc(kMessageBufferSize));
    if (pclRecord->_pcErrorMessage == nullptr) {
      pclRecord->_iErrorCode = kErrAllocation;
      pclRecord->_iSeverity = kSevSevere;
      return false;
    }
    pclRecord->_pcErrorMessage[0] = '\0';
  }

  bool bCopyFailed = false;
  std::free(pclRecord->_pcFile);
  pclRecord->_pcFile = CopyText(pcFile, &bCopyFailed);
  pclRecord->_iLine = iLine;
  std::free(pclRecord->_pcFunction);
  pclRecord->_pcFunction = CopyText(pcFunction, &bCopyFailed);
  if (bCopyFailed) {
    pclRecord->_iErrorCode = kErrAllocation;
    pclRecord->_iSeverity = kSevSevere;
    return false;
  }

  pclRecord->_iErrorCode = iCode;
  pclRecord->_iSeverity = iSeverity;
  pclRecord->_pcErrorMessage[0] = '\0';
  return true;
}

// Needs a record that has passed Begin, since it writes into the message buffer. It replaces the
// code and severity set there and any prefix already written; the -1 tells the caller that its own
// message was not stored.
int ErrorState::Overflow(ErrorState* pclRecord, long lTotal) {
  pclRecord->_iErrorCode = kErrTextTooLong;
  pclRecord->_iSeverity = kSevSevere;
  std::snprintf(pclRecord->_pcErrorMessage, kMessageBufferSize,
                "%s: ErrorState::BuildErrorMessage: the message needs %ld "
                "characters, more than the limit of %d; it was not stored.",
                SeverityText(kSevSevere), lTotal, kErrorMessageLimit);
  return -1;
}

int ErrorState::BuildErrorMessage(ErrorState* pclRecord, const char* pcFile,
                                  int iLine, const char* pcFunction, int32_t iCode,
                                  int32_t iSeverity, int iWithErrno,
                                  const char* pcFormat, va_list vlArgs) {
  // Taken first: the allocations below may change errno.
  const int iErrno = errno;
  if (!Begin(pclRecord, pcFile, iLine, pcFunction, iCode, iSeverity)) return -1;
  char* pcMessage = pclRecord->_pcErrorMessage;

  // The prefix is short; a buffer of the message's size always holds it.
  const char* pcMarker = iCode == kErrInternal ? kInternalMarker : "";
  // With errno a message looks like "Error: 2:No such file or directory: text.", without it like
  // "Error: text."; the internal marker follows the first colon directly, as in "Error:Internal
  // Error: text.".
  int iPrefix;
  if (iWithErrno == 1) {
    iPrefix = std::snprintf(pcMessage, kMessageBufferSize, "%s:%s %d:%s: ",
                            SeverityText(iSeverity), pcMarker, iErrno,
                            GetErrnoString(iErrno));
  } else {
    iPrefix = std::snprintf(pcMessage, kMessageBufferSize, "%s:%s ",
                            SeverityText(iSeverity), pcMarker);
  }
  if (iPrefix < 0) iPrefix = 0;

  // Measure the text first; store it only when the whole message fits.
  va_list vlCopy;
  // Formatting uses up an argument list, so the measuring pass works on a copy and vlArgs is left
  // for the pass that stores.
  va_copy(vlCopy, vlArgs);
  int iText = pcFormat ? std::vsnprintf(nullptr, 0, pcFormat, vlCopy) : 0;
  va_end(vlCopy);
  if (iText < 0) iText = 0;  // an unformattable text is left out

  const long lTotal = static_cast<long>(iPrefix) + iText;
  if (lTotal > kErrorMessageLimit) return Overflow(pclRecord, lTotal);
  if (iText > 0) {
    std::vsnprintf(pcMessage + iPrefix, kMessageBufferSize - iPrefix, pcFormat, vlArgs);
  }
  // A missing full stop is added. "Error: " and "bad" make 7 + 3 = 10 characters, so the stop goes
  // to index 10 and the zero to 11. The stop counts towards the limit: a message that fills it
  // exactly without one becomes an overflow.
  if (lTotal == 0 || pcMessage[lTotal - 1] != '.') {
    if (lTotal + 1 > kErrorMessageLimit) return Overflow(pclRecord, lTotal + 1);
    pcMessage[lTotal] = '.';
    pcMessage[lTotal + 1] = '\0';
  }
  return 0;
}

// Finds the severity named at the start of a message that already has its prefix, or gives -1.
// "Error: bad" gives 3, the index of "Error"; "Errors: bad" fails at the colon test and
// "Error:bad" at the blank.
int32_t ErrorState::BuiltSeverity(const char* pcMessage) {
  if (pcMessage == nullptr) return -1;
  for (int32_t iSeverity = kSevNoError; iSeverity <= kSevSevere; ++iSeverity) {
    const char* pcName = kSeverityTexts[iSeverity];
    const size_t szName = std::strlen(pcName);
    if (std::strncmp(pcMessage, pcName, szName) != 0 || pcMessage[szName] != ':') continue;
    // What BuildErrorMessage puts behind the colon: a blank, or the
    // internal marker and a blank.
    const char* pcRest = pcMessage + szName + 1;
    const size_t szMarker = sizeof kInternalMarker - 1;
    if (std::strncmp(pcRest, kInternalMarker, szMarker) == 0) pcRest += szMarker;
    if (*pcRest == ' ') return iSeverity;
  }
  return -1;
}

// Takes a text that may already carry its prefix. If it does, it is stored unchanged and the
// severity it names replaces iSeverity; otherwise SetError adds the prefix and the full stop.
int ErrorState::SetBuiltError(ErrorState* pclRecord, const char* pcFile, int iLine,
                              const char* pcFunction, int32_t iCode, int32_t iSeverity,
                              const char* pcMessage) {
  const int32_t iBuilt = BuiltSeverity(pcMessage);
  if (iBuilt < 0) {
    // Passed through "%s", so a percent sign in the text is not read as a format.
    return SetError(pclRecord, pcFile, iLine, pcFunction, iCode, iSeverity, 0, "%s",
                    pcMessage != nullptr ? pcMessage : "");
  }
  if (!Begin(pclRecord, pcFile, iLine, pcFunction, iCode, iBuilt)) return -1;
  const size_t szLength = std::strlen(pcMessage);
  if (szLength > static_cast<size_t>(kErrorMessageLimit)) {
    return Overflow(pclRecord, static_cast<long>(szLength));
  }
  std::memcpy(pclRecord->_pcErrorMessage, pcMessage, szLength + 1);
  return 0;
}

// Copies the strings, so the two records share no memory. Copying a failed record onto itself
// returns -1, because Begin sees its non-zero code.
int ErrorState::CopyError(ErrorState* pclTo, const ErrorState* pclFrom) {
  if (HasError(pclFrom) == 0) return -1;
  const char* pcMessage = GetErrorMessage(pclFrom);
  if (!Begin(pclTo, pclFrom->_pcFile, pclFrom->_iLine, pclFrom->_pcFunction,
             pclFrom->_iErrorCode, pclFrom->_iSeverity)) {
    return -1;
  }
  if (pcMessage != nullptr) {
    // A record's message always fits another record's buffer.
    std::snprintf(pclTo->_pcErrorMessage, kMessageBufferSize, "%s", pcMessage);
  }
  return 0;
}

int ErrorState::IsOk(const ErrorState* pclRecord) {
  return pclRecord != nullptr && pclRecord->_iErrorCode == 0 ? 1 : 0;
}

// Not the opposite of IsOk for a null record: both give 0.
int ErrorState::HasError(const ErrorState* pclRecord) {
  return pclRecord != nullptr && pclRecord->_iErrorCode != 0 ? 1 : 0;
}

// The result can be null, for a null record and for one that has had no error yet; PrintError
// allows for that.
const char* ErrorState::GetErrorMessage(const ErrorState* pclRecord) {
  if (pclRecord == nullptr) return nullptr;
  if (pclRecord->_pcErrorMessage == nullptr && pclRecord->_iErrorCode == kErrAllocation) {
    return kAllocationMessage;
  }
  return pclRecord->_pcErrorMessage;
}

// A null record counts as an internal error here, while GetSeverity gives it kSevNoError.
int32_t ErrorState::GetErrorCode(const ErrorState* pclRecord) {
  return pclRecord == nullptr ? kErrInternal : pclRecord->_iErrorCode;
}

int32_t ErrorState::GetSeverity(const ErrorState* pclRecord) {
  return pclRecord == nullptr ? kSevNoError : pclRecord->_iSeverity;
}

// The pointer leads into the record and is freed when Begin takes in the next error.
const char* ErrorState::GetFile(const ErrorState* pclRecord) {
  return pclRecord && pclRecord->_pcFile ? pclRecord->_pcFile : "";
}

int ErrorState::GetLine(const ErrorState* pclRecord) {
  return pclRecord ? pclRecord->_iLine : 0;
}

const char* ErrorState::GetFunction(const ErrorState* pclRecord) {
  return pclRecord && pclRecord->_pcFunction ? pclRecord->_pcFunction : "";
}

void ErrorState::PrintError(const ErrorState* pclRecord, FILE* pfStream) {
  if (pclRecord == nullptr || pfStream == nullptr) return;
  const char* pcMessage = GetErrorMessage(pclRecord);
  std::fprintf(pfStream,
               "Error:\n   File:     '%s'\n   Line:     '%d'\n   Function: '%s'\n"
               "   Error:    '%s'\n",
               GetFile(pclRecord), pclRecord->_iLine, GetFunction(pclRecord),
               pcMessage ? pcMessage : "");
}

const char* ErrorState::SeverityText(int32_t iSeverity) {
  if (iSeverity < 0 || iSeverity > kSevSevere) return "?";
  return kSeverityTexts[iSeverity];
}

ErrorState* GlobalErrorState() { return &tErrorState; }

const char* SetStaticMessage(const char* pcText) {
  if (pcText == nullptr) return nullptr;
  // The text is already in place, and copying the buffer onto itself is avoided.
  if (pcText == tStaticMessage) return tStaticMessage;
  Utf8CopyCut(tStaticMessage, sizeof tStaticMessage, pcText);
  return tStaticMessage;
}

}  // namespace hc
