// The byte layout of the engine's records, kept as one table per record:
// each field's name, offset and width, written down once. The same table
// checks the C++ structure at compile time (HC_LAYOUT_FIELD), feeds the
// layout lines that the first construction of a record writes to the debug
// log, and drives the layout tests.
//
// Also the small helpers every record uses: bounded copies into fixed text
// fields and 16/32-bit byte swaps in place.
//
// Tables are constant data; the once-only logging flag is atomic. Safe
// across threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hc {

// One field of a record: its name as the debug log shows it, its offset in
// the record and its width in bytes.
struct FieldLayout {
  const char* pcName;
  uint32_t uiOffset;
  uint32_t uiWidth;
};

// A record's table: its name, its size and its fields in offset order.
struct RecordLayout {
  const char* pcName;
  uint32_t uiSize;
  const FieldLayout* pstFields;
  uint32_t uiCount;
};

// Index of the field named sv in the table; uiCount when there is none.
constexpr uint32_t LayoutIndex(const RecordLayout& r, std::string_view sv) {
  for (uint32_t i = 0; i < r.uiCount; ++i) {
    if (sv == r.pstFields[i].pcName) return i;
  }
  return r.uiCount;
}

// True when the named field is in the table at uiOffset with uiWidth bytes.
constexpr bool LayoutHas(const RecordLayout& r, std::string_view sv, size_t szOffset,
                         size_t szWidth) {
  uint32_t i = LayoutIndex(r, sv);
  return i < r.uiCount && r.pstFields[i].uiOffset == szOffset && r.pstFields[i].uiWidth == szWidth;
}

// True when the fields follow each other without gaps or overlaps from 0 and
// end exactly at the record's size.
constexpr bool LayoutIsContiguous(const RecordLayout& r) {
  uint32_t uiAt = 0;
  for (uint32_t i = 0; i < r.uiCount; ++i) {
    if (r.pstFields[i].uiOffset != uiAt) return false;
    uiAt += r.pstFields[i].uiWidth;
  }
  return uiAt == r.uiSize;
}

// Checks at compile time that member Field of Record lies where the table
// says. A plain static_assert per field: the numbers live only in the table.
#define HC_LAYOUT_FIELD(Record, Table, Field)                                         \
  static_assert(::hc::LayoutHas(Table, #Field, offsetof(Record, Field),               \
                                sizeof(static_cast<Record*>(nullptr)->Field)),        \
                #Record "::" #Field " is not where its layout table puts it")

// The layout lines of a record: "sizeof (<name>) = <size>" and one
// "   [%5d:%5d] <field>" line per field.
std::vector<std::string> FormatLayoutLines(const RecordLayout& r);

// Writes the layout lines of r to the engine's debug log, once per flag:
// the first caller clears the flag and writes; later callers write nothing.
void LogLayoutOnce(std::atomic<bool>& rbPending, const RecordLayout& r);

// Copies at most szMaxChars bytes of pcText (cut at a UTF-8 character
// boundary; null copies nothing) into pcField and zero-fills the first
// szFill bytes behind the copy. The caller's field holds szFill bytes.
void CopyFixedText(char* pcField, size_t szFill, const char* pcText, size_t szMaxChars);

// The text of a fixed field: up to its first zero byte or its whole width,
// so a field without a terminator is never read past its end.
std::string_view FieldText(const char* pcField, size_t szWidth);
template <size_t N>
std::string_view FieldText(const char (&acField)[N]) {
  return FieldText(acField, N);
}

// Swaps the bytes of a 32-bit or 16-bit integer stored at pv (any alignment)
// between host and network order. The same swap serves both directions.
void SwapU32At(void* pv);
void SwapU16At(void* pv);

// Host-to-network order of a value (big-endian); the same function reverses it.
uint32_t NetU32(uint32_t ui);
uint16_t NetU16(uint16_t us);

// Writes ui big-endian into 4 bytes at p (index keys).
void PutBigEndian32(uint8_t* p, uint32_t ui);

}  // namespace hc
