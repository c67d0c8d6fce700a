/*
 * Helpers for engine text: strict conversion of text to numbers, in-place trimming, lower-casing
 * and replacement, and formatting of times and messages. The in-place helpers work in the caller's
 * buffer, while TimeToDecFormat and BuildMessage return per-thread buffers that later calls reuse.
 * Most argument and range failures go through RecordEngineError, so the returned code is that of
 * the first unreset error.
 */
#include "hc/EngineText.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "EngineFail.h"
#include "hc/DebugTraceLog.h"
#include "hc/ErrorState.h"
#include "hc/Utf8Cut.h"
#include "nt/Clock.h"

namespace hc {
namespace {

constexpr size_t kMessageSize = 1025;
constexpr size_t kTimeTextSize = 1024;

// A fixed set of characters, independent of the locale and usable with negative char values.
bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Accepts the text only if all of it is one number that fits 32 bits. Leading white space is
// allowed because strtoull skips it, but trailing white space counts as an illegal character.
// *puiValue is written only on success.
int32_t ConvertStringToNumber(uint32_t* puiValue, const char* pcString, int32_t iBase) {
  static constexpr char kFn[] = "ConvertStringToNumber";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (pcString == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                             "pcString is NULL; pointer invalid");
  }
  if (puiValue == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                             "puiValue is NULL; pointer invalid");
  }
  if (*pcString == '\0') {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrEmptyText, kSevError, 0,
                             "the number is empty");
  }
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                          "Converting string '%s' to a u_long", pcString);
  char* pcEnd = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would look
  // like an overflow below.
  errno = 0;
  unsigned long long ullValue = std::strtoull(pcString, &pcEnd, iBase);
  // No digits were consumed, as with "abc" or a lone sign.
  if (pcEnd == pcString) {
    errno = EINVAL;
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrInvalidValue, kSevWarning, 1,
                             "illegal character found '%c' at beginning of number '%s'",
                             *pcString, pcString);
  }
  if (*pcEnd != '\0') {
    errno = EINVAL;
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrInvalidValue, kSevWarning, 1,
                             "illegal character found '%c' in number '%s'", *pcEnd, pcString);
  }
  // A sign makes the run-time wrap the value round; a negative number is as
  // far out of range as a large one.
  const char* pcFirst = pcString;
  while (IsWhite(*pcFirst)) ++pcFirst;
  // strtoull negates in unsigned arithmetic, so "-18446744073709551615" comes back as 1 and would
  // pass the size test; the sign check catches it. "-0" is accepted as 0.
  if (errno == ERANGE || ullValue > UINT32_MAX || (*pcFirst == '-' && ullValue != 0)) {
    errno = ERANGE;
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrOpenNameConvert, kSevWarning, 1,
                             "overflow occurred while converting number '%s'", pcString);
  }
  *puiValue = static_cast<uint32_t>(ullValue);
  DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "resulting u_long is %lu",
                          static_cast<unsigned long>(*puiValue));
  return 0;
}

// Converts through the 32-bit overload, which also handles a null or empty string, and then
// narrows: "65535" is accepted, "65536" is recorded as an overflow.
int32_t ConvertStringToNumber(uint16_t* puiValue, const char* pcString, int32_t iBase) {
  static constexpr char kFn[] = "ConvertStringToNumber";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (puiValue == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                             "puiValue is NULL; pointer invalid");
  }
  uint32_t uiValue = 0;
  int32_t rc = ConvertStringToNumber(&uiValue, pcString, iBase);
  if (rc != 0) return rc;
  if (uiValue > UINT16_MAX) {
    return RecordEngineError(
        __FILE__, __LINE__, kFn, kErrOpenNameConvert, kSevWarning, 0,
        "overflow will occur if the unsigned long value %lu is converted to an unsigned short",
        static_cast<unsigned long>(uiValue));
  }
  *puiValue = static_cast<uint16_t>(uiValue);
  return 0;
}

// Trims both ends in place and returns the same pointer. The end is trimmed first, so text of
// white space only reaches length 0 and becomes empty.
char* TrimWhiteSpace(char* pcString) {
  if (pcString == nullptr) {
    RecordEngineError(__FILE__, __LINE__, "TrimWhiteSpace", kErrNullPointer, kSevSevere, 0,
                      "pcString is NULL; pointer invalid");
    return nullptr;
  }
  size_t len = std::strlen(pcString);
  while (len > 0 && IsWhite(pcString[len - 1])) --len;
  size_t start = 0;
  while (start < len && IsWhite(pcString[start])) ++start;
  // Source and destination overlap when leading white space is removed, which memmove allows and
  // memcpy does not.
  std::memmove(pcString, pcString + start, len - start);
  pcString[len - start] = '\0';
  return pcString;
}

// A limit of 0 means the whole string, a positive one at most that many bytes, and a negative one
// leaves the text unchanged.
char* LowerCaseString(char* pcString, int32_t iMaximumLength) {
  static constexpr char kFn[] = "LowerCaseString";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (pcString == nullptr) {
    RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                      "pcString is NULL; pointer invalid");
    return nullptr;
  }
  if (*pcString == '\0') {
    DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn, "pcString is empty");
    return pcString;
  }
  if (iMaximumLength < 0) return pcString;
  for (int32_t i = 0; pcString[i] != '\0' && (iMaximumLength == 0 || i < iMaximumLength); ++i) {
    // The cast matters: tolower is undefined for negative values other than EOF, which bytes above
    // 127 can be where char is signed.
    pcString[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(pcString[i])));
  }
  return pcString;
}

// Replaces the first occurrence only: in "aXbX", replacing "X" with "yy" gives "ayybX". uiLength
// is the size of the whole buffer, since all of it is cleared, and a null replacement deletes the
// pattern.
void STRreplace(char* pcBuffer, const char* pcPattern, const char* pcReplacement,
                uint16_t uiLength) {
  if (pcBuffer == nullptr || pcPattern == nullptr || *pcPattern == '\0' || uiLength == 0) return;
  // The copy must be taken before the buffer is cleared; strnlen keeps the read inside the buffer
  // even without a terminator.
  std::string strText(pcBuffer, strnlen(pcBuffer, uiLength));
  std::memset(pcBuffer, 0, uiLength);
  size_t at = strText.find(pcPattern);
  if (at != std::string::npos) {
    strText = strText.substr(0, at) + (pcReplacement != nullptr ? pcReplacement : "") +
              strText.substr(at + std::strlen(pcPattern));
  }
  // Runs without a match as well, because the original text was cleared and has to be written
  // back.
  Utf8CopyCut(pcBuffer, uiLength, strText.c_str());
}

// Formats local time like "05-JAN-2024 09:03:07". The value 0 stands for now and 1 for 86400
// seconds ago; other values are taken as seconds since the epoch. The next call on the same thread
// overwrites the text, and a failed conversion gives an empty string.
const char* TimeToDecFormat(int32_t iTime) {
  static constexpr const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                            "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  thread_local char acText[kTimeTextSize];
  std::memset(acText, 0, sizeof acText);
  time_t t = iTime == 0   ? static_cast<time_t>(GvNowSeconds())
             : iTime == 1 ? static_cast<time_t>(GvNowSeconds() - 86400)
                          : static_cast<time_t>(iTime);
  struct tm tmLocal {};
  if (localtime_r(&t, &tmLocal) == nullptr) return acText;
  std::snprintf(acText, sizeof acText, "%02d-%3s-%4d %02d:%02d:%02d", tmLocal.tm_mday,
                kMonths[tmLocal.tm_mon], tmLocal.tm_year + 1900, tmLocal.tm_hour, tmLocal.tm_min,
                tmLocal.tm_sec);
  return acText;
}

// Returns one of three per-thread buffers, so up to three results can be used together, for
// example as arguments of one call; the fourth message overwrites the first.
const char* BuildMessage(const char* pcFormat, ...) {
  static constexpr char kFn[] = "BuildMessage";
  thread_local char aacBuffers[3][kMessageSize];
  thread_local unsigned uiNext = 0;
  if (pcFormat == nullptr) {
    RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                      "pcFormat is NULL; pointer invalid");
    return nullptr;
  }
  char* pcBuffer = aacBuffers[uiNext];
  va_list vl;
  va_start(vl, pcFormat);
  int iNeeded = std::vsnprintf(pcBuffer, kMessageSize, pcFormat, vl);
  va_end(vl);
  // vsnprintf returns the length the full text needs without its terminator, so 1024 characters
  // fit and 1025 do not. Text that is too long is rejected, not cut.
  if (iNeeded < 0 || static_cast<size_t>(iNeeded) >= kMessageSize) {
    pcBuffer[0] = '\0';
    RecordEngineError(__FILE__, __LINE__, kFn, kErrTextTooLong, kSevError, 0,
                      "message needs %d characters but the buffer holds %d", iNeeded,
                      static_cast<int>(kMessageSize - 1));
    return nullptr;
  }
  // Moves on only after success, so a failed call leaves its buffer to be used by the next one.
  uiNext = (uiNext + 1) % 3;
  return pcBuffer;
}

}  // namespace hc
