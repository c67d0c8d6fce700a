// The number texts of the quota records: unsigned 64-bit byte counts as
// plain decimal text and as grouped kilobyte text ("1,048,576KB"), and the
// parser of a decimal text. Plain functions without state; safe across
// threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gv {

// Room for the decimal text of any u64, terminator included.
inline constexpr size_t kNumberTextSize = 21;
// Room the kilobyte getters of the records give FormatKBytes.
inline constexpr size_t kKBytesTextSize = 40;

// Writes value as unsigned decimal into buffer (at least kNumberTextSize
// bytes). Returns buffer; null when buffer is null.
char* FormatU64(uint64_t value, char* buffer);

// The unsigned decimal number a text starts with, after blanks and an
// optional "+". A null text, a text that holds no number, a negative number
// and a number above the u64 range all give 0.
uint64_t ParseU64(const char* text);

// Kilobyte text of a byte count: ceil(value / 1024) in groups of three
// digits separated by "," followed by "KB" ("0KB", "2KB", "1,048,576KB").
// The thread's last error is cleared first. A text that does not fit size
// bytes becomes "********" (cut to size). Returns buffer; null when buffer
// is null or size is 0.
char* FormatKBytes(uint64_t value, char* buffer, size_t size);

}  // namespace gv
