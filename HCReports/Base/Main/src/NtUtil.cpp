/*
 * Converts file times to Unix seconds, describes file access masks in words and writes console
 * records to the event log. The three functions do not depend on each other, and the only state
 * kept between calls is the per-thread text buffer of AccessMaskToText. SendMessageToNTConsole
 * changes the record it is given, converting its numbers and closing its texts in place.
 */
#include "hc/NtUtil.h"

#include <cstring>
#include <string>

#include "EngineFail.h"
#include "hc/DebugTraceLog.h"
#include "hc/ErrorState.h"
#include "win32/EventLog.h"

namespace hc {
namespace {

constexpr uint32_t kFullFileAccess = 0x1F01FF;
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000LL;
constexpr int64_t kIntervalsPerSecond = 10000000LL;

// Each text carries its own trailing comma, so the list is built by plain appending and one comma
// is removed at the end.
struct RightName {
  uint32_t bit;
  const char* text;
};

// File rights, then the directory names of the same bits.
constexpr RightName kRights[] = {
    {0x1, "Read,"},           {0x2, "Write,"},           {0x4, "Append,"},
    {0x8, "ReadEA,"},         {0x10, "WriteEA,"},        {0x20, "Execute,"},
    {0x80, "Read Attributes,"}, {0x100, "Write Attributes,"}, {0x1, "List Directory,"},
    {0x2, "Add File,"},       {0x4, "Add Subdirectory,"}, {0x20, "Traverse,"},
    {0x40, "Delete Child,"},
};

}  // namespace

// Results outside the 32-bit range are clamped to its ends. A null pointer gives 0, the same value
// as 1970-01-01 itself.
int32_t ConvertFileTimeToTimeT(const FILETIME* pFileTime) {
  if (pFileTime == nullptr) return 0;
  const uint64_t u =
      (static_cast<uint64_t>(pFileTime->dwHighDateTime) << 32) | pFileTime->dwLowDateTime;
  const uint64_t uEpoch = static_cast<uint64_t>(kEpochDifference);
  const uint64_t uPerSecond = static_cast<uint64_t>(kIntervalsPerSecond);
  // The values are unsigned, so each branch subtracts the smaller from the larger; a single
  // subtraction would wrap for times before 1970.
  if (u >= uEpoch) {
    uint64_t uSeconds = (u - uEpoch) / uPerSecond;
    return uSeconds > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(uSeconds);
  }
  // Rounds the distance up, so times before 1970 round down like later ones. One interval before
  // gives (1 + 9999999) / 10000000 = 1, hence -1.
  uint64_t uSecondsBefore = (uEpoch - u + uPerSecond - 1) / uPerSecond;
  return uSecondsBefore > static_cast<uint64_t>(INT32_MAX) + 1
             ? INT32_MIN
             : static_cast<int32_t>(-static_cast<int64_t>(uSecondsBefore));
}

const char* AccessMaskToText(uint32_t uiAccessMask) {
  // The result is overwritten by the next call on the same thread, so callers must copy it to keep
  // it. With every listed bit set the text takes 137 bytes including the terminator, which fits;
  // new entries in kRights add to that.
  thread_local char acText[256];
  acText[0] = '\0';
  // All bits of the full mask must be present; extra ones do not matter.
  if ((uiAccessMask & kFullFileAccess) == kFullFileAccess) {
    std::strcpy(acText, "All Access");
    return acText;
  }
  std::string strText;
  // File and directory names share bits and both are listed: 0x21 gives "Read,Execute,List
  // Directory,Traverse".
  for (const RightName& r : kRights) {
    if (uiAccessMask & r.bit) strText += r.text;
  }
  // A mask without a listed bit leaves the text empty, and pop_back on an empty string is
  // undefined.
  if (!strText.empty()) strText.pop_back();
  std::memcpy(acText, strText.c_str(), strText.size() + 1);
  return acText;
}

int32_t SendMessageToNTConsole(KCUS_SERVER_DATA* pclRecord, const char* pcSource) {
  static constexpr char kFn[] = "SendMessageToNTConsole";
  DebugTraceLog clTrace(__FILE__, __LINE__, kFn);
  if (pclRecord == nullptr) {
    return RecordEngineError(__FILE__, __LINE__, kFn, kErrNullPointer, kSevSevere, 0,
                             "pclRecord is NULL; pointer invalid");
  }
  // Must come before the switch, which reads the severity as a host number.
  pclRecord->ConvertNetworkToHostByteOrder();
  // Texts from the wire are closed within their fields before use.
  pclRecord->KCUS_T_MESSAGE[sizeof pclRecord->KCUS_T_MESSAGE - 1] = '\0';
  pclRecord->KCUS_T_SERVER[sizeof pclRecord->KCUS_T_SERVER - 1] = '\0';
  WORD wType = 0;
  DWORD dwEventId = 0;
  // Severities 3 and 4 are both logged as errors. Any other value outside 1 to 4 logs nothing and
  // still returns 0.
  switch (pclRecord->KCUS_L_SEVERITY) {
    case 1: wType = EVENTLOG_INFORMATION_TYPE; dwEventId = kConsoleInformationId; break;
    case 2: wType = EVENTLOG_WARNING_TYPE; dwEventId = kConsoleWarningId; break;
    case 3:
    case 4: wType = EVENTLOG_ERROR_TYPE; dwEventId = kConsoleErrorId; break;
    default: return 0;
  }
  const char* apcStrings[1] = {pclRecord->KCUS_T_MESSAGE};
  // A null server name selects the local machine's event log.
  const char* pcServer = pclRecord->KCUS_T_SERVER[0] != '\0' ? pclRecord->KCUS_T_SERVER : nullptr;
  HANDLE hSource = RegisterEventSourceA(pcServer, pcSource);
  // A source that cannot be registered is only traced; the caller gets 0, as after a written
  // event.
  if (hSource == nullptr) {
    DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, kFn,
                            "event source '%s' cannot be registered", pcSource ? pcSource : "");
    return 0;
  }
  ReportEventA(hSource, wType, 0, dwEventId, nullptr, 1, 0, apcStrings, nullptr);
  DeregisterEventSource(hSource);
  return 0;
}

}  // namespace hc
