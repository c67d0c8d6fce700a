// Byte counts typed in the console's quota boxes: a whole number with a unit
// (Bytes, Kilobytes, Megabytes), shown by the byte-unit rule and read back
// as an exact 64-bit count. Parsing never goes through a floating-point
// value: digits only, and a number or product beyond 64 bits is refused.
#pragma once

#include <cstdint>
#include <string>

namespace gvmgr {

// Unit indexes, in the order of the console's unit lists.
enum ByteUnit : int { kUnitBytes = 0, kUnitKilobytes = 1, kUnitMegabytes = 2 };

// A count as shown: the number and its unit.
struct ByteCountText {
  uint64_t number = 0;
  int unit = kUnitMegabytes;
};

// The byte-unit rule: Megabytes when bytes is 0 or a multiple of 1,048,576,
// else Kilobytes when a multiple of 1,024, else Bytes.
ByteCountText SplitByteCount(uint64_t bytes);

// The factor of a unit index (1, 1,024, 1,048,576); 0 for another index.
uint64_t UnitFactor(int unit);

// Why a typed count was refused.
enum class ByteParse { kOk, kEmpty, kNotNumber, kTooLarge, kBadUnit };

// Parses a typed number (blanks around it allowed, digits only, no sign, no
// fraction) times the unit's factor into *bytes. The number must not exceed
// maxNumber, and the product must fit 64 bits. *bytes is set only on kOk.
ByteParse ParseByteCount(const std::string& text, int unit, uint64_t* bytes,
                         uint64_t maxNumber = UINT64_MAX);

// The message shown for a refused count (empty for kOk).
std::string ByteParseMessage(ByteParse result);

}  // namespace gvmgr
