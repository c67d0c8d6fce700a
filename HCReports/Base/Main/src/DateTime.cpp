/*
 * Converts between time_t and a 12-digit local-time text, yymmddHHMMSS. Both directions return
 * null on success; on failure they record an engine error and return its message. The two-digit
 * year is read through a pivot, so texts stand for 1970 to 2069.
 */
#include "hc/DateTime.h"

#include <cctype>
#include <cstring>

#include "EngineFail.h"
#include "hc/DebugTraceLog.h"
#include "hc/ErrorState.h"
#include "nt/Clock.h"

namespace hc {
namespace {

// Years below the pivot belong to this century.
constexpr int kYearPivot = 70;

// Sets *piValue only on success. The casts matter because isdigit is undefined for negative char
// values.
bool TwoDigits(const char* pc, int* piValue) {
  if (!std::isdigit(static_cast<unsigned char>(pc[0])) ||
      !std::isdigit(static_cast<unsigned char>(pc[1]))) {
    return false;
  }
  *piValue = (pc[0] - '0') * 10 + (pc[1] - '0');
  return true;
}

}  // namespace

const char* DateTime::MakeDBFMTTime(char* pcText, const time_t* ptTime) {
  static constexpr char kFn[] = "DateTime::MakeDBFMTTime";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (pcText == nullptr) {
    RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                      "pcText is NULL; pointer invalid");
    return GlobalErrorState()->GetErrorMessage();
  }
  // A null ptTime means the current time.
  time_t t = ptTime != nullptr ? *ptTime : static_cast<time_t>(GvNowSeconds());
  struct tm tmLocal {};
  // strftime returns the length without the terminator, so kTextSize - 1 means the whole text
  // fitted. Any other result leaves pcText empty.
  if (localtime_r(&t, &tmLocal) == nullptr ||
      std::strftime(pcText, kTextSize, "%y%m%d%H%M%S", &tmLocal) != kTextSize - 1) {
    pcText[0] = '\0';
    RecordEngineError(__FILE__, __LINE__, kFn, kErrInternal, kSevError, 0,
                      "time %lld cannot be written as a database time", static_cast<long long>(t));
    return GlobalErrorState()->GetErrorMessage();
  }
  return nullptr;
}

const char* DateTime::MakeTimeFromDBFMT(const char* pcText, time_t* ptTime) {
  static constexpr char kFn[] = "DateTime::MakeTimeFromDBFMT";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (pcText == nullptr || ptTime == nullptr) {
    RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                      "%s is NULL; pointer invalid", pcText == nullptr ? "pcText" : "ptTime");
    return GlobalErrorState()->GetErrorMessage();
  }
  int aiField[6] = {};
  // Text beyond the first kTextSize - 1 characters is ignored; a shorter text is refused before a
  // digit is read.
  bool bDigits = strnlen(pcText, kTextSize) >= kTextSize - 1;
  for (int i = 0; bDigits && i < 6; ++i) bDigits = TwoDigits(pcText + 2 * i, &aiField[i]);
  // Second 60 is let through for leap seconds.
  if (!bDigits || aiField[1] < 1 || aiField[1] > 12 || aiField[2] < 1 || aiField[2] > 31 ||
      aiField[3] > 23 || aiField[4] > 59 || aiField[5] > 60) {
    RecordEngineError(__FILE__, __LINE__, kFn, kErrInvalidValue, kSevError, 0,
                      "'%.12s' is not a database time", pcText);
    return GlobalErrorState()->GetErrorMessage();
  }
  struct tm tmLocal {};
  // tm_year counts from 1900: year 24 gives 124, which is 2024, while 85 stays 85, which is 1985.
  tmLocal.tm_year = (aiField[0] < kYearPivot ? 100 : 0) + aiField[0];
  tmLocal.tm_mon = aiField[1] - 1;
  tmLocal.tm_mday = aiField[2];
  tmLocal.tm_hour = aiField[3];
  tmLocal.tm_min = aiField[4];
  tmLocal.tm_sec = aiField[5];
  // -1 makes mktime work out daylight saving for the date; 0 would put summer times off where it
  // applies.
  tmLocal.tm_isdst = -1;
  *ptTime = mktime(&tmLocal);
  return nullptr;
}

}  // namespace hc
