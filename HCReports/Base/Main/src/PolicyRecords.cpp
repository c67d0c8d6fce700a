/*
 * Implements policy records: report flags, an output folder setting, clearing and a printed
 * summary. Report flags are set and tested by code, and a table translates each code into the bit
 * that is stored, while action flags use the code as the bit itself. KPOLICY_BUFFER zeroes its
 * reserved bytes, offers its layout to the trace log and clears itself on construction. Its
 * printing looks the policy type up in a second table.
 */
#include "hc/PolicyRecords.h"

#include <atomic>
#include <cstring>

#include "hc/DebugTraceLog.h"
#include "hc/ErrorState.h"

namespace hc {
namespace {

std::atomic<bool> gbLayoutPending{true};

// Links the code that callers pass with the bit kept in _uiFlags.
struct CodeBit {
  int32_t iCode;
  uint32_t uiBit;
};

// Code and bit differ for the lower codes: 1 is stored as 0x0400, and 2 to 1024 sit one place
// lower, so 2 is 0x0001 and 1024 is 0x0200. From 2048 on they are equal. Changing a pair changes
// the meaning of flags already stored.
constexpr CodeBit kReportCodes[] = {
    {1, 0x0400},   {2, 0x0001},   {4, 0x0002},    {8, 0x0004},    {16, 0x0008},
    {32, 0x0010},  {64, 0x0020},  {128, 0x0040},  {256, 0x0080},  {512, 0x0100},
    {1024, 0x0200}, {2048, 0x0800}, {4096, 0x1000}, {8192, 0x2000}, {16384, 0x4000},
};

struct TypeText {
  uint32_t uiType;
  const char* pcText;
};

// Numbers such as 6 and 17 have no entry. Types 4 and 12 share one text, as do 5 and 13, so a text
// cannot be turned back into its type.
constexpr TypeText kTypeTexts[] = {
    {4, "Script"},
    {5, "Snapshot"},
    {7, "Custom Report"},
    {8, "Custom Trend"},
    {9, "Custom Hot File"},
    {10, "Custom Threshold"},
    {11, "Generic Report"},
    {12, "Script"},
    {13, "Snapshot"},
    {14, "Generic Thresholds"},
    {15, "Unix Reports"},
    {16, "Unix Thresholds"},
    {18, "OpenVMS Reports"},
    {19, "OpenVMS Thresholds"},
    {20, "Windows NT/95 Reports"},
    {21, "Windows NT/95 Thresholds"},
};

}  // namespace

// Returns null for a number without an entry, so callers must test the result before printing it.
const char* PolicyTypeText(uint32_t uiType) {
  for (const TypeText& t : kTypeTexts) {
    if (t.uiType == uiType) return t.pcText;
  }
  return nullptr;
}

void PolRptFlags::Clear() {
  _uiFlags = 0;
  std::memset(_aucReserved, 0, sizeof _aucReserved);
}

// Only an exact code matches. A combination such as 3 gives 0, so several flags have to be set one
// by one.
uint32_t PolRptFlags::StoredBit(int32_t iCode) {
  for (const CodeBit& c : kReportCodes) {
    if (c.iCode == iCode) return c.uiBit;
  }
  return 0;
}

// An unknown code adds no bit and is ignored without an error.
void PolRptFlags::TurnFlagOn(int32_t iCode) { _uiFlags |= StoredBit(iCode); }

int32_t PolRptFlags::IsFlagOn(int32_t iCode) const {
  uint32_t uiBit = StoredBit(iCode);
  return uiBit != 0 && (_uiFlags & uiBit) != 0 ? 1 : 0;
}

void policy_report_structure_nodef::Clear() {
  std::memset(output_folder, 0, sizeof output_folder);
  std::memset(second_stored_text, 0, sizeof second_stored_text);
  std::memset(second_written_text, 0, sizeof second_written_text);
  std::memset(second_file_name, 0, sizeof second_file_name);
  std::memset(filter_text, 0, sizeof filter_text);
  std::memset(head_text, 0, sizeof head_text);
  entry_limit = 0;
  std::memset(second_filter_text, 0, sizeof second_filter_text);
  flags.Clear();
}

// A null or empty folder clears the field and returns 0.
int32_t policy_report_structure_nodef::SetOutputFolder(const char* pcFolder) {
  static constexpr char kFn[] = "policy_report_structure_nodef::SetOutputFolder";
  size_t szLength = pcFolder != nullptr ? std::strlen(pcFolder) : 0;
  // A text as long as the field is refused too, since its terminator would not fit. The check
  // comes before any write, so a refused folder leaves the earlier one in place.
  if (szLength >= sizeof output_folder) {
    ErrorState::SetError(GlobalErrorState(), __FILE__, __LINE__, kFn, kErrTextTooLong, kSevError,
                         0, "report folder '%s' is %zu characters long; at most %zu fit",
                         pcFolder, szLength, sizeof output_folder - 1);
    return kErrTextTooLong;
  }
  // Zeroing first supplies the terminator and removes the tail of a longer earlier folder.
  std::memset(output_folder, 0, sizeof output_folder);
  if (szLength > 0) std::memcpy(output_folder, pcFolder, szLength);
  return 0;
}

KPOL_HEAD::KPOL_HEAD() {
  std::memset(KPOL_RESERVED, 0, 4);
}

KPOLICY_BUFFER::KPOLICY_BUFFER() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "KPOLICY_BUFFER::KPOLICY_BUFFER");
  // Done here because Clear does not reset these bytes.
  std::memset(KPOL_RESERVED, 0, 4);
  LogLayoutOnce(gbLayoutPending, kKpolicyBufferLogLayout);
  Clear();
}

int32_t KPOLICY_BUFFER::Clear() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "KPOLICY_BUFFER::Clear");
  KPOL_HEADER.Clear();
  // The length comes from kClearedDataBytes and not from the field, so that constant must never
  // exceed the size of KPOL_DATA.
  std::memset(KPOL_DATA, 0, kClearedDataBytes);
  return 0;
}

KPOL_NTREPORT_BUFFER::KPOL_NTREPORT_BUFFER() {
  // The members' own constructors clear every block and flag set.
  DebugTraceLog clTrace(__FILE__, __LINE__, "KPOL_NTREPORT_BUFFER::KPOL_NTREPORT_BUFFER");
}

KPOL_VMSREPORT_BUFFER::KPOL_VMSREPORT_BUFFER() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "KPOL_VMSREPORT_BUFFER::KPOL_VMSREPORT_BUFFER");
}

// Only the five single codes are accepted: 3 gives 0 even when bits 1 and 2 are both set.
int32_t PolThrActionsFlags::IsFlagOn(int32_t iCode) const {
  switch (iCode) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
      return (_uiFlags & static_cast<uint32_t>(iCode)) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

std::ostream& operator<<(std::ostream& os, const KPOLICY_BUFFER& r) {
  const KREC_HEADER& h = r.KPOL_HEADER;
  os << "Policy Name:  " << FieldText(h.name) << "Record Id:    " << h.record_id << '\n';
  os << "Sequence Id:  " << h.sequence_id << '\n';
  os << "Parent Id:    " << h.parent_id << '\n';
  os << "Policy Type:   ";
  // A type without a text is shown as its number, so nothing is lost for unlisted types.
  if (const char* pcText = PolicyTypeText(h.type)) {
    os << pcText;
  } else {
    os << h.type;
  }
  os << '\n';
  // No line break follows; the caller has to end the line.
  os << "Creation Time:" << FieldText(h.time);
  return os;
}

}  // namespace hc
