// KSID and NT_SecurityId: a security identifier (owner or group) kept with
// its length in bytes, compared and copied whole. 84 bytes: the u32 length
// (0 to 80) and the identifier's bytes, the rest zero. A record that
// converts its byte order converts the length with it; the NT file-header
// record carries the length little-endian, unconverted.
//
// Packed byte images. Not safe for concurrent use of one object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hc/RecordLayout.h"

namespace hc {

#pragma pack(push, 1)

class KSID {
 public:
  static constexpr uint32_t kMaxLength = 80;

  KSID() { Clear(); }

  // Length 0, the 80 bytes zero.
  void Clear();
  // Swaps the length between host and network order (either direction).
  void ConvertHostToNetworkByteOrder();

  uint32_t _uiLength;
  uint8_t _aucSid[kMaxLength];
};

class NT_SecurityId : public KSID {
 public:
  NT_SecurityId();
  NT_SecurityId(const NT_SecurityId& r) = default;
  // Copies all 84 bytes.
  NT_SecurityId& operator=(const NT_SecurityId& r) = default;

  // 0 when both have the same length and the same first length bytes (at
  // most 80 are compared), else 1. Two identifiers of length 0 are equal.
  int32_t Compare(const NT_SecurityId& rOther) const;

  // Stores a binary identifier; a length above 80 stores nothing and gives
  // -1, else 0.
  int32_t Set(const void* pvSid, uint32_t uiLength);

  void ConvertHostToNetworkByteOrder() { KSID::ConvertHostToNetworkByteOrder(); }
  void ConvertNetworkToHostByteOrder() { KSID::ConvertHostToNetworkByteOrder(); }
};

#pragma pack(pop)

inline constexpr FieldLayout kKsidFields[] = {{"_uiLength", 0, 4}, {"_aucSid", 4, 80}};
inline constexpr RecordLayout kKsidLayout = {"KSID", 84, kKsidFields, 2};
static_assert(sizeof(KSID) == kKsidLayout.uiSize);
static_assert(sizeof(NT_SecurityId) == kKsidLayout.uiSize);
static_assert(LayoutIsContiguous(kKsidLayout));
HC_LAYOUT_FIELD(KSID, kKsidLayout, _uiLength);
HC_LAYOUT_FIELD(KSID, kKsidLayout, _aucSid);

}  // namespace hc
