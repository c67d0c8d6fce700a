// The audit record KAUD_BUFFER (1,201 bytes): one event of the engine (what
// was examined or done, by which policy, with which message), the row of
// the audit table. Header type = event level, name = short event text,
// time = event time.
//
// Packed byte image stored in host order. Not safe for concurrent use of
// one object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hc/RecordHeader.h"
#include "hc/RecordLayout.h"

namespace hc {

#pragma pack(push, 1)

struct KAUD_BUFFER {
  static constexpr size_t kPolicyNameSize = 65;  // 64 characters and a zero
  static constexpr size_t kMessageSize = 1025;   // 1,024 characters and a zero

  KAUD_BUFFER();
  // Zeroes the header fields, the policy name and the message; the fillers
  // keep their contents.
  void Clear();

  uint32_t GetRecordId() const { return KAUD_HEADER.record_id; }
  uint32_t GetParentId() const { return KAUD_HEADER.parent_id; }
  char* GetName() { return KAUD_HEADER.name; }
  char* GetTime() { return KAUD_HEADER.time; }
  void SetRecordId(uint32_t ui) { KAUD_HEADER.record_id = ui; }
  void SetParentId(uint32_t ui) { KAUD_HEADER.parent_id = ui; }
  void SetName(const char* pcName) { KAUD_HEADER.SetName(pcName); }
  void SetTime(const char* pcTime) { KAUD_HEADER.SetTime(pcTime); }

  KREC_HEADER KAUD_HEADER;
  char KAUD_T_POLICY[kPolicyNameSize];
  char KAUD_T_MESSAGE[kMessageSize];
  uint8_t _filler3[3];
};

#pragma pack(pop)

inline constexpr FieldLayout kKaudBufferFields[] = {
    {"KAUD_HEADER", 0, 108}, {"KAUD_T_POLICY", 108, 65}, {"KAUD_T_MESSAGE", 173, 1025},
    {"_filler3", 1198, 3}};
inline constexpr RecordLayout kKaudBufferLayout = {"KAUD_BUFFER", 1201, kKaudBufferFields, 4};
static_assert(sizeof(KAUD_BUFFER) == kKaudBufferLayout.uiSize);
static_assert(LayoutIsContiguous(kKaudBufferLayout));
HC_LAYOUT_FIELD(KAUD_BUFFER, kKaudBufferLayout, KAUD_HEADER);
HC_LAYOUT_FIELD(KAUD_BUFFER, kKaudBufferLayout, KAUD_T_POLICY);
HC_LAYOUT_FIELD(KAUD_BUFFER, kKaudBufferLayout, KAUD_T_MESSAGE);
HC_LAYOUT_FIELD(KAUD_BUFFER, kKaudBufferLayout, _filler3);

}  // namespace hc
