/*
 * Fills, clears and prints trend records, which are a header followed by a payload. KTREND_BUFFER
 * is the general form; SetFrom() lays a KTREND_NT_BUFFER over it byte for byte. Printing covers
 * the header only and looks up each field's position in the layout table by name.
 */
#include "hc/TrendRecords.h"

#include <atomic>
#include <cstring>

#include "hc/DebugTraceLog.h"
#include "hc/RecordPrint.h"

namespace hc {
namespace {
std::atomic<bool> gbLayoutPending{true};
}  // namespace

void TrendHeader::Clear() {
  KTND_L_OID = 0;
  KTND_L_SEQID = 0;
  KTND_L_PARENT_ID = 0;
  KTND_L_TYPE = 0;
  std::memset(KTND_T_NAME, 0, sizeof KTND_T_NAME);
  std::memset(KTND_T_TIME, 0, sizeof KTND_T_TIME);
  KTND_L_OWNER = 0;
  KTND_L_PROT = 0;
  KTND_L_RESERVED = 0;
}

void TrendHeader::SetName(const char* pcName) {
  CopyFixedText(KTND_T_NAME, sizeof KTND_T_NAME, pcName, 64);
}

void TrendHeader::SetTime(const char* pcTime) {
  CopyFixedText(KTND_T_TIME, sizeof KTND_T_TIME, pcTime, 12);
}

void KTND_R_NTSTRUCT::Clear() {
  // Clears all that follows owner, which keeps its value. This works only while owner is the first
  // member and the rest is plain data that may be zeroed as bytes; the same holds for
  // KTND_R_NT_THRESHOLDS.
  std::memset(reinterpret_cast<uint8_t*>(this) + sizeof owner, 0, sizeof *this - sizeof owner);
}

void KTND_R_NT_THRESHOLDS::Clear() {
  std::memset(reinterpret_cast<uint8_t*>(this) + sizeof owner, 0, sizeof *this - sizeof owner);
}

KTREND_BUFFER::KTREND_BUFFER() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "KTREND_BUFFER::KTREND_BUFFER");
  LogLayoutOnce(gbLayoutPending, kTrendBufferLayout);
  std::memset(payload, 0, sizeof payload);
}

void KTREND_BUFFER::Clear() {
  header.Clear();
  std::memset(payload, 0, sizeof payload);
}

void KTREND_BUFFER::SetFrom(const KTREND_NT_BUFFER& r) {
  // Copies sizeof r bytes from the start of the record, so KTREND_NT_BUFFER must be no larger than
  // this class and share its layout. Any bytes beyond sizeof r keep their old content.
  std::memcpy(static_cast<void*>(this), &r, sizeof r);
}

std::ostream& operator<<(std::ostream& os, const TrendHeader& r) {
  const RecordLayout& l = kTrendHeaderLayout;
  os << "[" << 0 << ":" << l.uiSize << "]" << " Object Buffer:" << '\n';
  auto Number = [&](const char* pcName, uint32_t ui) {
    PrintFieldPosition(os, l, pcName);
    PrintNumberField(os, pcName, ui);
  };
  auto Text = [&](const char* pcName, std::string_view sv) {
    PrintFieldPosition(os, l, pcName);
    PrintTextField(os, pcName, sv);
  };
  // A filler gets its position and name but no value.
  auto Filler = [&](const char* pcName) {
    PrintFieldPosition(os, l, pcName);
    os << ' ' << pcName << '\n';
  };
  Number("KTND_L_OID", r.KTND_L_OID);
  Number("KTND_L_SEQID", r.KTND_L_SEQID);
  Number("KTND_L_PARENT_ID", r.KTND_L_PARENT_ID);
  Number("KTND_L_TYPE", r.KTND_L_TYPE);
  Text("KTND_T_NAME", FieldText(r.KTND_T_NAME));
  Filler("_filler1");
  Text("KTND_T_TIME", FieldText(r.KTND_T_TIME));
  Filler("_filler2");
  Number("KTND_L_OWNER", r.KTND_L_OWNER);
  Number("KTND_L_PROT", r.KTND_L_PROT);
  return os;
}

}  // namespace hc
