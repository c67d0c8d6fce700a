/*
 * Provides the helpers that fixed-layout records share: tracing a layout, filling and reading
 * fixed-width text, and converting numbers to big-endian order. Text written by CopyFixedText may
 * fill its field without a terminator, and FieldText is its counterpart that reads such fields.
 */
#include "hc/RecordLayout.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "hc/DebugTraceLog.h"
#include "hc/Utf8Cut.h"

namespace hc {

// One line for the record, then one per field: offset 4 and width 20 print as "[    4:   20]".
// snprintf cuts lines that exceed the buffer.
std::vector<std::string> FormatLayoutLines(const RecordLayout& r) {
  std::vector<std::string> v;
  char ac[160];
  std::snprintf(ac, sizeof ac, "sizeof (%s) = %d", r.pcName, static_cast<int>(r.uiSize));
  v.emplace_back(ac);
  for (uint32_t i = 0; i < r.uiCount; ++i) {
    const FieldLayout& f = r.pstFields[i];
    std::snprintf(ac, sizeof ac, "   [%5d:%5d] %s", static_cast<int>(f.uiOffset),
                  static_cast<int>(f.uiWidth), f.pcName);
    v.emplace_back(ac);
  }
  return v;
}

void LogLayoutOnce(std::atomic<bool>& rbPending, const RecordLayout& r) {
  // The exchange is atomic, so of several threads only one goes on. The flag is used up even when
  // tracing is off, so switching it on later does not bring the layout back.
  if (!rbPending.exchange(false)) return;
  if (!DebugTraceLog::DebugOn()) return;
  for (const std::string& s : FormatLayoutLines(r)) {
    DebugTraceLog::LogDebug(GlobalTraceLog(), __FILE__, __LINE__, r.pcName, "%s", s.c_str());
  }
}

// With a field of 8, a limit of 5 and "abcdefg", the field holds "abcde" and three zeros. memmove
// allows the text to lie in the field itself.
void CopyFixedText(char* pcField, size_t szFill, const char* pcText, size_t szMaxChars) {
  if (szMaxChars > szFill) szMaxChars = szFill;
  size_t n = pcText != nullptr ? Utf8CutLength(pcText, szMaxChars) : 0;
  if (n > 0) std::memmove(pcField, pcText, n);
  std::memset(pcField + n, 0, szFill - n);
}

// The view points into the record and is valid only as long as the record is.
std::string_view FieldText(const char* pcField, size_t szWidth) {
  const void* pvZero = std::memchr(pcField, 0, szWidth);
  size_t n = pvZero != nullptr ? static_cast<size_t>(static_cast<const char*>(pvZero) - pcField)
                               : szWidth;
  return std::string_view(pcField, n);
}

// Goes through a local copy because the address may not be aligned for a 32-bit access.
void SwapU32At(void* pv) {
  uint32_t ui;
  std::memcpy(&ui, pv, sizeof ui);
  ui = htonl(ui);
  std::memcpy(pv, &ui, sizeof ui);
}

void SwapU16At(void* pv) {
  uint16_t us;
  std::memcpy(&us, pv, sizeof us);
  us = htons(us);
  std::memcpy(pv, &us, sizeof us);
}

uint32_t NetU32(uint32_t ui) { return htonl(ui); }
uint16_t NetU16(uint16_t us) { return htons(us); }

// Shifting gives the same bytes on any host: 0x01020304 is written as 1, 2, 3, 4. The target needs
// four bytes.
void PutBigEndian32(uint8_t* p, uint32_t ui) {
  p[0] = static_cast<uint8_t>(ui >> 24);
  p[1] = static_cast<uint8_t>(ui >> 16);
  p[2] = static_cast<uint8_t>(ui >> 8);
  p[3] = static_cast<uint8_t>(ui);
}

}  // namespace hc
