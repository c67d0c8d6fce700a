// The report engine's error record and its static error text.
//
// An ErrorState carries the first failure an engine function found: code,
// severity, source file, line, function and a formatted message of at most
// kErrorMessageLimit characters. Later failures are ignored until Reset, so
// the outermost caller sees the first cause. The engine library holds one
// record per thread (GlobalErrorState), like errno; every engine function
// records its failures in the calling thread's record.
//
// Operations that must cope with a missing record take the record as their
// first argument (static forms); calling a member through a null pointer is
// not allowed in C++, so use the static form wherever the record may be null.
//
// A record is not safe across threads: it is used by one thread at a time.
// The record of GlobalErrorState and the static error text of
// SetStaticMessage are per thread, so threads that call the engine at once
// (the quota server's sessions) never see or tear each other's failures.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace hc {

// Engine error codes (negative; 0 is no error).
enum : int32_t {
  kErrGeneral = -1,            // an operation failed
  kErrInternal = -50,          // internal error; also the code of a null record
  kErrNullPointer = -100,      // "<name> is NULL; pointer invalid"
  kErrNullObject = -101,       // kNullObjectMessage
  kErrAllocation = -104,       // "allocating %d byte%s for <name>"
  kErrTextTooLong = -106,      // a text is longer than its buffer
  kErrOutOfRange = -107,       // an index or length lies outside its table
  kErrNotDefined = -110,       // neither an environment variable nor a registry value
  kErrEmptyVariable = -111,    // an environment variable is defined but empty
  kErrEmptyText = -200,        // a required text is empty
  kErrInvalidValue = -201,     // a value is not valid or not found
  kErrOffsetBeforeStart = -301,
  kErrOpenNameConvert = -305,  // opening, naming or converting failed
  kErrNoDirectory = -400,
  kErrNotFound = -402,
  kErrEmptyPathOrPermission = -404,
  kErrCannotOpen = -405,
  kErrShortRead = -406,
  kErrShortWrite = -407,
  kErrSeek = -408,
  kErrClose = -409,
  kErrNotOpen = -410,
  kErrNoConnection = -500,
  kErrSocketCreate = -502,
  kErrSocketBufferSize = -504,
  kErrMessageTooLong = -507,
  kErrSocketClose = -509,
};

// Severities; index into the severity texts.
enum : int32_t {
  kSevNoError = 0,
  kSevFYI = 1,
  kSevWarning = 2,
  kSevError = 3,
  kSevSevere = 4,
};

// Longest message a record holds, without the terminator.
inline constexpr int kErrorMessageLimit = 2048;
// Size of the static error text, terminator included.
inline constexpr int kStaticMessageSize = 1024;

// Message of a member called on a null object (code -101, severity 4).
inline constexpr const char kNullObjectMessage[] =
    "this is NULL; object not instantiated or object instance invalid";

class ErrorState {
 public:
  // An empty record: no texts, code 0.
  ErrorState();
  // Resets, then frees the texts.
  ~ErrorState();

  ErrorState(const ErrorState&) = delete;
  ErrorState& operator=(const ErrorState&) = delete;

  // Sets the texts to none and the line to 0 without freeing anything.
  void _Initialize();
  // Frees the message, file and function texts and sets them to none, the
  // line to 0; code and severity stay.
  void _Delete();

  // Code, severity and line to 0; the texts are emptied in place (buffers
  // kept). A null record does nothing.
  static void Reset(ErrorState* pclRecord);
  void Reset() { Reset(this); }

  // Records an error unless the record is null or already holds one.
  // pcFormat is a printf format; with iWithErrno 1 the message carries the
  // current errno and its text. Returns 0 when recorded, -1 when not (null
  // record, an error already recorded, allocation failure, or a message
  // longer than kErrorMessageLimit, which records code -106 and a notice).
  // The record keeps its own copies of pcFile and pcFunction.
  static int SetError(ErrorState* pclRecord, const char* pcFile, int iLine,
                      const char* pcFunction, int32_t iCode, int32_t iSeverity,
                      int iWithErrno, const char* pcFormat, ...)
      __attribute__((format(printf, 8, 9)));
  // SetError with the arguments as a va_list.
  static int BuildErrorMessage(ErrorState* pclRecord, const char* pcFile,
                               int iLine, const char* pcFunction, int32_t iCode,
                               int32_t iSeverity, int iWithErrno,
                               const char* pcFormat, va_list vlArgs)
      __attribute__((format(printf, 8, 0)));

  // Records pcMessage, a message that may already have been built by a
  // record (it then begins with a severity text and a colon, such as
  // "Error: ..." or "Warning:Internal Error: ..."). Such a message is stored
  // as it stands and keeps the severity it names, so a text passed on from
  // one record to another, or from a server to its client, never gets a
  // second prefix; any other text is recorded like SetError with "%s".
  // Returns what SetError returns.
  static int SetBuiltError(ErrorState* pclRecord, const char* pcFile, int iLine,
                           const char* pcFunction, int32_t iCode, int32_t iSeverity,
                           const char* pcMessage);
  // Records the error that pclFrom holds in pclTo as it stands: code,
  // severity, source file, line, function and message. Returns -1 when
  // pclFrom is null or holds no error, else what SetError returns.
  static int CopyError(ErrorState* pclTo, const ErrorState* pclFrom);
  // The severity a built message names in its prefix (kSevNoError to
  // kSevSevere), or -1 when the text does not begin with a prefix of a
  // record; -1 for null.
  static int32_t BuiltSeverity(const char* pcMessage);

  // 1 when the code is 0; 0 for a null record.
  static int IsOk(const ErrorState* pclRecord);
  int IsOk() const { return IsOk(this); }
  // 1 when the code is not 0; 0 for a null record.
  static int HasError(const ErrorState* pclRecord);
  int HasError() const { return HasError(this); }
  // The message; null for a null record or before the first error. The
  // record owns the text; it stays valid until _Delete or destruction.
  static const char* GetErrorMessage(const ErrorState* pclRecord);
  const char* GetErrorMessage() const { return GetErrorMessage(this); }
  // The code; -50 for a null record.
  static int32_t GetErrorCode(const ErrorState* pclRecord);
  int32_t GetErrorCode() const { return GetErrorCode(this); }
  // The severity; 0 for a null record.
  static int32_t GetSeverity(const ErrorState* pclRecord);
  int32_t GetSeverity() const { return GetSeverity(this); }
  // The source file, line and function of the error; empty texts and 0
  // when there is none or the record is null.
  static const char* GetFile(const ErrorState* pclRecord);
  static int GetLine(const ErrorState* pclRecord);
  static const char* GetFunction(const ErrorState* pclRecord);

  // Prints the file, line, function and message of the record to pfStream
  // (four indented lines after "Error:"). A null record or stream prints
  // nothing.
  static void PrintError(const ErrorState* pclRecord, FILE* pfStream);
  void PrintError(FILE* pfStream) const { PrintError(this, pfStream); }

  // The text of a severity ("No Error" ... "Severe Error"); "?" outside 0-4.
  static const char* SeverityText(int32_t iSeverity);

 private:
  // Takes the location, code and severity for a new error and makes the
  // message buffer; false when nothing is to be recorded (the result is
  // then -1).
  static bool Begin(ErrorState* pclRecord, const char* pcFile, int iLine, const char* pcFunction,
                    int32_t iCode, int32_t iSeverity);
  // Records the overflow notice for a message of lTotal characters.
  static int Overflow(ErrorState* pclRecord, long lTotal);

  int32_t _iErrorCode;
  int32_t _iSeverity;
  char* _pcErrorMessage;
  char* _pcFile;
  int32_t _iLine;
  char* _pcFunction;
};

// The calling thread's record of the engine: built on the thread's first
// call, destroyed when the thread ends; never null. Read it on the thread
// whose calls failed; a message taken from it stays valid on that thread
// until its next Reset or SetError, and never past the thread's end.
ErrorState* GlobalErrorState();

// Copies at most kStaticMessageSize - 1 bytes of pcText (cut at a UTF-8
// character boundary) into the calling thread's static error text and
// returns that text; returns null for null. A text that already is the
// static text is returned unchanged. The text belongs to the library and
// stays valid until the next SetStaticMessage on the same thread.
const char* SetStaticMessage(const char* pcText);

}  // namespace hc
