// ErrorState, service build: an error record with a code, a severity, where
// the error was found and a formatted message of at most 2,048 characters.
// The first recorded error stays until Reset, so the outermost caller sees
// the first cause. SetError and Reset take the record's own lock, so one
// record may be shared by threads; the texts handed out by the readers stay
// valid until the next Reset or _Delete of the record.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace gvsvc {

// Severities, an index into the severity texts.
enum : int32_t {
  kSevNoError = 0,
  kSevFyi = 1,
  kSevWarning = 2,
  kSevError = 3,
  kSevSevere = 4,
};

// Codes recorded by the support library.
enum : int32_t {
  kErrGeneral = -1,
  kErrInternal = -50,
  kErrNoMemory = -104,
  kErrBufferMissing = -105,
  kErrTooLong = -106,
  kErrNotDefined = -110,
  kErrEmptyValue = -111,
  kErrBadDirectory = -400,
  kErrNoDirectory = -402,
  kErrStat = -404,
  kErrOpen = -405,
  kErrClose = -409,
};

// The longest message, in characters; the buffer holds one more byte.
inline constexpr int kErrorMessageLimit = 2048;
// The size of the text kept in place of a source file name.
inline constexpr int kErrorFileTextSize = 260;

// The text of a severity ("No Error" ... "Severe Error"); "Unknown Severity"
// outside 0 to 4. Never null; the text is static.
const char* SeverityText(int32_t severity);

class ErrorState {
 public:
  // An empty record: code 0, no texts.
  ErrorState();
  ~ErrorState();

  ErrorState(const ErrorState&) = delete;
  ErrorState& operator=(const ErrorState&) = delete;

  // Forgets the texts without freeing them (for a record whose memory was
  // copied in). Use with care: what was held leaks.
  void _Initialize();
  // Frees the message, file and function texts; code and severity stay.
  void _Delete();
  // Code, severity and line 0; texts emptied in place (buffers kept).
  void Reset();

  // Records an error unless one is already recorded. with_errno 1 puts the
  // current errno and its ErrnoToText text into the message. Returns 0 when
  // recorded, -1 when not (null record, an error already recorded, no memory,
  // a message longer than 2,048 characters: then code -106).
  static int SetError(ErrorState* record, const char* file, int line, const char* function, int32_t code,
                      int32_t severity, int with_errno, const char* format, ...)
      __attribute__((format(printf, 8, 9)));
  // SetError with the arguments as a list.
  static int BuildErrorMessage(ErrorState* record, const char* file, int line, const char* function, int32_t code,
                               int32_t severity, int with_errno, const char* format, va_list args)
      __attribute__((format(printf, 8, 0)));

  // The readers, safe on a null record: IsOk 1 when the code is 0 (0 for
  // null); HasError 1 when it is not (0 for null); GetErrorCode -50 for null;
  // GetErrorMessage null for a null record or before the first error. The
  // message belongs to the record.
  static int IsOk(const ErrorState* record);
  static int HasError(const ErrorState* record);
  static int32_t GetErrorCode(const ErrorState* record);
  static const char* GetErrorMessage(const ErrorState* record);
  // Prints the file, line, function and message to stream; nothing for a
  // null record or a null stream.
  static void PrintError(const ErrorState* record, FILE* stream);

  int IsOk() const { return IsOk(this); }
  int HasError() const { return HasError(this); }
  int32_t GetErrorCode() const { return GetErrorCode(this); }
  const char* GetErrorMessage() const { return GetErrorMessage(this); }
  void PrintError(FILE* stream) const { PrintError(this, stream); }

  int32_t GetSeverity() const { return severity_; }
  // "Unsupported" when a source file was given with the error, else null.
  const char* GetFile() const { return file_; }
  int GetLine() const { return line_; }
  // The function name given with the error, or null.
  const char* GetFunction() const { return function_; }

 private:
  int BuildLocked(const char* file, int line, const char* function, int32_t code, int32_t severity, int with_errno,
                  int saved_errno, const char* format, va_list args);
  bool StoreLocation(const char* file, int line, const char* function);
  void RecordOverflow(int needed);

  mutable std::recursive_mutex mutex_;
  int32_t code_ = 0;
  int32_t severity_ = 0;
  char* message_ = nullptr;   // kErrorMessageLimit + 1 bytes once allocated
  char* file_ = nullptr;      // kErrorFileTextSize bytes once allocated
  int line_ = 0;
  char* function_ = nullptr;  // heap copy
};

}  // namespace gvsvc
