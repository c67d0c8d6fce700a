// KREC_HEADER: the 108-byte header with which the engine's policy,
// configuration, schedule and audit records begin (the object and trend
// records carry the same layout under their own field names).
//
// A packed byte image: stored in the ISAM files in host order. Not safe for
// concurrent use of one object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hc/RecordLayout.h"

namespace hc {

#pragma pack(push, 1)

struct KREC_HEADER {
  static constexpr size_t kNameSize = 65;  // 64 characters and a zero
  static constexpr size_t kTimeSize = 13;  // "%y%m%d%H%M%S" and a zero

  KREC_HEADER() { Clear(); }

  // Zeroes the integers, the 65 name bytes and the 13 time bytes; the
  // fillers keep their contents.
  void Clear();
  // Copies at most 64 characters of pcName (null: none), zero-filled; the
  // last name byte (offset 80) stays zero.
  void SetName(const char* pcName);
  // Copies at most 12 characters of pcTime, zero-filled; offset 96 zero.
  void SetTime(const char* pcTime);
  // Swaps the six integers between host and network order.
  void SwapByteOrder();

  uint32_t record_id;
  uint32_t sequence_id;
  uint32_t parent_id;
  uint32_t type;
  char name[kNameSize];
  uint8_t _filler1[3];
  char time[kTimeSize];
  uint8_t _filler2[3];
  uint32_t owner;
  uint32_t protection;
};

#pragma pack(pop)

inline constexpr FieldLayout kKrecHeaderFields[] = {
    {"record_id", 0, 4},  {"sequence_id", 4, 4}, {"parent_id", 8, 4}, {"type", 12, 4},
    {"name", 16, 65},     {"_filler1", 81, 3},   {"time", 84, 13},     {"_filler2", 97, 3},
    {"owner", 100, 4},    {"protection", 104, 4},
};
inline constexpr RecordLayout kKrecHeaderLayout = {"KREC_HEADER", 108, kKrecHeaderFields, 10};

static_assert(sizeof(KREC_HEADER) == kKrecHeaderLayout.uiSize);
static_assert(LayoutIsContiguous(kKrecHeaderLayout));
HC_LAYOUT_FIELD(KREC_HEADER, kKrecHeaderLayout, record_id);
HC_LAYOUT_FIELD(KREC_HEADER, kKrecHeaderLayout, sequence_id);
HC_LAYOUT_FIELD(KREC_HEADER, kKrecHeaderLayout, parent_id);
HC_LAYOUT_FIELD(KREC_HEADER, kKrecHeaderLayout, type);
HC_LAYOUT_FIELD(KREC_HEADER, kKrecHeaderLayout, name);
HC_LAYOUT_FIELD(KREC_HEADER, kKrecHeaderLayout, _filler1);
HC_LAYOUT_FIELD(KREC_HEADER, kKrecHeaderLayout, time);
HC_LAYOUT_FIELD(KREC_HEADER, kKrecHeaderLayout, _filler2);
HC_LAYOUT_FIELD(KREC_HEADER, kKrecHeaderLayout, owner);
HC_LAYOUT_FIELD(KREC_HEADER, kKrecHeaderLayout, protection);

}  // namespace hc
