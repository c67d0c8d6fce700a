// GravonelDbRec: the whole quota record as clients see it and as Policy.dat
// stores it: a GravonelLogRec, the policy database's record id and the five
// threshold actions (action i belongs to threshold i + 1), then 24 reserved
// bytes that travel with the record untouched.
//
// A packed 19,466-byte image; copying copies every byte, the reserved tail
// included. Not safe for concurrent use of one object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gv/GravonelActionRec.h"
#include "gv/GravonelLogRec.h"
#include "hc/RecordLayout.h"

namespace gv {

#pragma pack(push, 1)

class GravonelDbRec : public GravonelLogRec {
 public:
  static constexpr size_t kActionCount = 5;
  static constexpr size_t kReservedSize = 24;

  // A cleared record; the reserved tail starts zero as well.
  GravonelDbRec();
  ~GravonelDbRec() = default;
  GravonelDbRec(const GravonelDbRec&) = default;
  // Copies all 19,466 bytes.
  GravonelDbRec& operator=(const GravonelDbRec&) = default;

  // Record id 0, the five actions cleared, then GravonelLogRec::Clear; the
  // reserved tail keeps what it holds.
  void Clear();
  // Closes every text of the record, the actions' included, in its last
  // byte. Returns 1 when one had no terminator, else 0.
  int32_t TerminateTexts();

  uint32_t GetRecordId() const { return _uiRecordId; }
  void SetRecordId(uint32_t id) { _uiRecordId = id; }

  // Action index (0-4); null outside that range. Belongs to the record.
  GravonelActionRec* GetAction(int index);
  const GravonelActionRec* GetAction(int index) const;

  // Writes the object, owner, counts, thresholds and enforcement of the
  // record to standard output.
  void Print();

  // Reverse the byte order of the record id, the times and the attribute
  // word (either direction); the actions are left as they are.
  void ConvertHostToNetworkByteOrder();
  void ConvertNetworkToHostByteOrder();

  uint32_t _uiRecordId;
  GravonelActionRec _aclActions[kActionCount];
  uint8_t _aucReservedTail[kReservedSize];
};

#pragma pack(pop)

inline constexpr hc::FieldLayout kGravonelDbRecFields[] = {
    {"GravonelLogRec", 0, 558},
    {"_uiRecordId", 558, 4},
    {"_aclActions", 562, 18880},
    {"_aucReservedTail", 19442, 24},
};
inline constexpr hc::RecordLayout kGravonelDbRecLayout = {"GravonelDbRec", 19466, kGravonelDbRecFields, 4};
static_assert(sizeof(GravonelDbRec) == kGravonelDbRecLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kGravonelDbRecLayout));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
HC_LAYOUT_FIELD(GravonelDbRec, kGravonelDbRecLayout, _uiRecordId);
HC_LAYOUT_FIELD(GravonelDbRec, kGravonelDbRecLayout, _aclActions);
HC_LAYOUT_FIELD(GravonelDbRec, kGravonelDbRecLayout, _aucReservedTail);
static_assert(offsetof(GravonelDbRec, _acOwnerOfRecord) == 390);
static_assert(offsetof(GravonelDbRec, _iModifiedTime) == 554);
#pragma GCC diagnostic pop

}  // namespace gv
