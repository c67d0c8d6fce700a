/*
 * Keeps one error per record: code, severity, place and formatted message. SetError and
 * BuildErrorMessage lock the record and pass to BuildLocked, which stores the place, writes a
 * severity prefix and formats the caller's text behind it. The first nonzero code stays until
 * Reset, so later errors cannot hide the cause. The static readers accept a null record. Reset
 * keeps the text buffers for the next error, and the destructor frees them.
 */
#include "gvsvc/ErrorState.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gvsvc/ErrnoToText.h"
#include "gvsvc/Log.h"
#include "gvsvc/Program.h"
#include "gvsvc/Text.h"

namespace gvsvc {

namespace {

// Indexed directly by severity, so the order must match the kSev values; SeverityText checks the
// range first.
constexpr const char* kSeverityTexts[] = {"No Error", "FYI", "Warning", "Error", "Severe Error"};
constexpr const char kAllocationMessage[] = "Error allocating space for error message";
constexpr const char kInternalMarker[] = "Internal Error:";
// Kept in place of a source file name: the service build does not carry
// its source names.
constexpr const char kUnsupportedFile[] = "Unsupported";
// One more than the limit, for the terminator.
constexpr size_t kMessageBufferSize = kErrorMessageLimit + 1;

}  // namespace

const char* SeverityText(int32_t severity) {
  if (severity < kSevNoError || severity > kSevSevere) return "Unknown Severity";
  return kSeverityTexts[severity];
}

ErrorState::ErrorState() { Reset(); }

ErrorState::~ErrorState() {
  Reset();
  _Delete();
}

// Only sets the pointers to null and frees nothing, so _Delete calls it after the buffers are
// released.
void ErrorState::_Initialize() {
  message_ = nullptr;
  file_ = nullptr;
  function_ = nullptr;
  line_ = 0;
}

void ErrorState::_Delete() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  delete[] message_;
  delete[] file_;
  delete[] function_;
  _Initialize();
}

// Empties the texts in place. A code of 0 is what lets BuildLocked accept the next error.
void ErrorState::Reset() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  code_ = 0;
  severity_ = 0;
  line_ = 0;
  if (message_) message_[0] = '\0';
  if (file_) file_[0] = '\0';
  if (function_) function_[0] = '\0';
}

int ErrorState::SetError(ErrorState* record, const char* file, int line, const char* function, int32_t code,
                         int32_t severity, int with_errno, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = BuildErrorMessage(record, file, line, function, code, severity, with_errno, format, args);
  va_end(args);
  return result;
}

// Returns 0 when the message was stored, and -1 for a null record, an error already held, a failed
// allocation or a text over the limit.
int ErrorState::BuildErrorMessage(ErrorState* record, const char* file, int line, const char* function,
                                  int32_t code, int32_t severity, int with_errno, const char* format,
                                  va_list args) {
  // Taken first: locking and allocating may change errno.
  const int saved_errno = errno;
  // The mutex lives in the record, so null has to be ruled out before locking.
  if (record == nullptr) return -1;
  std::lock_guard<std::recursive_mutex> lock(record->mutex_);
  return record->BuildLocked(file, line, function, code, severity, with_errno, saved_errno, format, args);
}

// The file argument only decides whether the fixed text is stored or the old one emptied. That
// buffer is allocated once and reused, while the function name is copied at its own length on each
// call. Returns false when an allocation fails.
bool ErrorState::StoreLocation(const char* file, int line, const char* function) {
  bool ok = true;
  if (file) {
    if (!file_) file_ = new (std::nothrow) char[kErrorFileTextSize];
    if (file_) {
      CopyText(file_, kErrorFileTextSize, kUnsupportedFile);
    } else {
      ok = false;
    }
  } else if (file_) {
    file_[0] = '\0';
  }
  line_ = line;
  delete[] function_;
  // Cleared at once, so that a null function or a failed allocation leaves no pointer to freed
  // memory.
  function_ = nullptr;
  if (function) {
    size_t len = std::strlen(function);
    function_ = new (std::nothrow) char[len + 1];
    if (function_) {
      std::memcpy(function_, function, len + 1);
    } else {
      ok = false;
    }
  }
  return ok;
}

int ErrorState::BuildLocked(const char* file, int line, const char* function, int32_t code, int32_t severity,
                            int with_errno, int saved_errno, const char* format, va_list args) {
  // An error already held wins, and the new one is dropped without touching any field.
  if (code_ != 0) return -1;
  if (!message_) {
    message_ = new (std::nothrow) char[kMessageBufferSize];
    if (!message_) {
      code_ = kErrNoMemory;
      severity_ = kSevSevere;
      return -1;
    }
    message_[0] = '\0';
  }
  if (!StoreLocation(file, line, function)) {
    code_ = kErrNoMemory;
    severity_ = kSevSevere;
    return -1;
  }
  code_ = code;
  severity_ = severity;

  // The prefix is short; the buffer always holds it.
  const char* marker = code == kErrInternal ? kInternalMarker : "";
  // With severity kSevError the prefix is "Error: ", or "Error:Internal Error: " for kErrInternal.
  // With errno 2 it is "Error: 2:", the errno text and ": ".
  int prefix = with_errno == 1
                   ? std::snprintf(message_, kMessageBufferSize, "%s:%s %d:%s: ", SeverityText(severity), marker,
                                   saved_errno, ErrnoToText(saved_errno))
                   : std::snprintf(message_, kMessageBufferSize, "%s:%s ", SeverityText(severity), marker);
  if (prefix < 0) prefix = 0;
  if (prefix > kErrorMessageLimit) prefix = kErrorMessageLimit;

  // The text is formatted behind the prefix; vsnprintf tells how long it
  // needed, so a text that did not fit is known and never stored.
  int text = format ? std::vsnprintf(message_ + prefix, kMessageBufferSize - prefix, format, args) : 0;
  if (text < 0) text = 0;
  long total = static_cast<long>(prefix) + text;
  // vsnprintf returns the length it wanted, not what it wrote, so a cut text shows up here as a
  // total above the limit.
  if (total > kErrorMessageLimit) {
    RecordOverflow(static_cast<int>(total));
    return -1;
  }
  bool needs_period = total == 0 || message_[total - 1] != '.';
  // The closing period needs room too: a text of exactly the limit passes if it ends in a period,
  // and otherwise counts as one character too long.
  if (needs_period && total + 1 > kErrorMessageLimit) {
    RecordOverflow(static_cast<int>(total + 1));
    return -1;
  }
  if (needs_period) {
    message_[total] = '.';
    message_[total + 1] = '\0';
  }
  return 0;
}

// Replaces the code and severity BuildLocked has just stored, and writes over the cut text, so the
// record reports the overflow instead of the caller's error.
void ErrorState::RecordOverflow(int needed) {
  code_ = kErrTooLong;
  severity_ = kSevSevere;
  std::snprintf(message_, kMessageBufferSize,
                "%s: ErrorState::BuildErrorMessage: the message needs %d characters, more than the limit of %d; "
                "it was not stored.",
                SeverityText(kSevSevere), needed, kErrorMessageLimit);
  if (Log* log = ErrorLog()) {
    log->LogError(__FILE_NAME__, __LINE__, "ErrorState::BuildErrorMessage", 0, "%s", message_);
  }
}

// A null record is neither fine nor failed: this and HasError both return 0 for it.
int ErrorState::IsOk(const ErrorState* record) { return record && record->code_ == 0 ? 1 : 0; }

int ErrorState::HasError(const ErrorState* record) { return record && record->code_ != 0 ? 1 : 0; }

int32_t ErrorState::GetErrorCode(const ErrorState* record) { return record ? record->code_ : kErrInternal; }

// Returns the record's own buffer, which Reset empties and the destructor frees, so a caller that
// needs the text longer must copy it.
const char* ErrorState::GetErrorMessage(const ErrorState* record) {
  if (!record) return nullptr;
  // Without a message buffer there is nowhere to format a text, so a constant one stands in.
  if (!record->message_ && record->code_ == kErrNoMemory) return kAllocationMessage;
  return record->message_;
}

void ErrorState::PrintError(const ErrorState* record, FILE* stream) {
  if (!record || !stream) return;
  const char* message = GetErrorMessage(record);
  std::fprintf(stream, "Error:\nFile:     '%s'\nLine:     '%d'\nFunction: '%s'\nError:    '%s'\n",
               record->file_ ? record->file_ : "", record->line_, record->function_ ? record->function_ : "",
               message ? message : "");
}

}  // namespace gvsvc
