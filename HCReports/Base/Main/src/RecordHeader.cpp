/*
 * Clears, fills and byte-swaps a record header.
 */
#include "hc/RecordHeader.h"

#include <cstring>

namespace hc {

void KREC_HEADER::Clear() {
  record_id = 0;
  sequence_id = 0;
  parent_id = 0;
  type = 0;
  std::memset(name, 0, sizeof name);
  std::memset(time, 0, sizeof time);
  owner = 0;
  protection = 0;
}

// A null name empties the field; otherwise up to 64 bytes are kept.
void KREC_HEADER::SetName(const char* pcName) { CopyFixedText(name, sizeof name, pcName, 64); }

void KREC_HEADER::SetTime(const char* pcTime) { CopyFixedText(time, sizeof time, pcTime, 12); }

// Serves both directions, so callers must know which order the header is in. Name and time are
// bytes and stay as they are.
void KREC_HEADER::SwapByteOrder() {
  record_id = NetU32(record_id);
  sequence_id = NetU32(sequence_id);
  parent_id = NetU32(parent_id);
  type = NetU32(type);
  owner = NetU32(owner);
  protection = NetU32(protection);
}

}  // namespace hc
