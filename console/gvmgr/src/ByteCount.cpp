// Typed byte counts: the byte-unit rule and an exact integer parse.
#include "ByteCount.h"

namespace gvmgr {

// The larger unit is tested first, since a multiple of 1,048,576 is also one of 1,024. So 2048
// becomes 2 Kilobytes, while 1536 leaves 512 over and stays 1536 Bytes.
ByteCountText SplitByteCount(uint64_t bytes) {
  if (bytes % 1048576u == 0) return {bytes / 1048576u, kUnitMegabytes};
  if (bytes % 1024u == 0) return {bytes / 1024u, kUnitKilobytes};
  return {bytes, kUnitBytes};
}

uint64_t UnitFactor(int unit) {
  switch (unit) {
    case kUnitBytes:
      return 1;
    case kUnitKilobytes:
      return 1024;
    case kUnitMegabytes:
      return 1048576;
    default:
      return 0;
  }
}

ByteParse ParseByteCount(const std::string& text, int unit, uint64_t* bytes, uint64_t maxNumber) {
  uint64_t factor = UnitFactor(unit);
  if (factor == 0) return ByteParse::kBadUnit;
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return ByteParse::kEmpty;
  // One past the last nonblank, which exists because begin was found. A blank inside the number,
  // as in "1 000", is still refused as not a number.
  size_t end = text.find_last_not_of(" \t") + 1;
  uint64_t number = 0;
  bool tooLarge = false;
  for (size_t i = begin; i < end; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return ByteParse::kNotNumber;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Keep scanning after an overflow so a later non-digit still says "not
    // a number".
    if (!tooLarge && (number > (UINT64_MAX - digit) / 10)) tooLarge = true;
    // With number at 1844674407370955161, a digit 5 gives exactly UINT64_MAX and is accepted,
    // while a digit 6 sets tooLarge.
    if (!tooLarge) number = number * 10 + digit;
  }
  // Dividing the limit avoids a product that wraps: in Megabytes the largest number accepted is
  // 17592186044415.
  if (tooLarge || number > maxNumber || number > UINT64_MAX / factor) return ByteParse::kTooLarge;
  *bytes = number * factor;
  return ByteParse::kOk;
}

std::string ByteParseMessage(ByteParse result) {
  switch (result) {
    case ByteParse::kOk:
      return {};
    case ByteParse::kEmpty:
    case ByteParse::kNotNumber:
      return "Please enter a whole number.";
    case ByteParse::kTooLarge:
      return "The number is too large for a byte count.";
    case ByteParse::kBadUnit:
      return "Please select a unit.";
  }
  return {};
}

}  // namespace gvmgr
