// GravonelLogRec: a quota entry (GravonelBaseDbRec) with who created and who
// last changed it and when. A packed 558-byte image: the 390 bytes of the
// base part, then the two account names and the two times. Not safe for
// concurrent use of one object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gv/GravonelBaseDbRec.h"
#include "hc/RecordLayout.h"

namespace gv {

#pragma pack(push, 1)

class GravonelLogRec : public GravonelBaseDbRec {
 public:
  static constexpr size_t kAccountSize = 80;

  // A cleared record.
  GravonelLogRec();
  ~GravonelLogRec() = default;
  GravonelLogRec(const GravonelLogRec&) = default;
  // Copies all 558 bytes.
  GravonelLogRec& operator=(const GravonelLogRec&) = default;

  // Zeroes both account names and both times, then GravonelBaseDbRec::Clear.
  void Clear();
  // Closes every text of the record in its last byte. Returns 1 when one
  // had no terminator, else 0.
  int32_t TerminateTexts();

  char* GetOwnerOfRecord() { return _acOwnerOfRecord; }
  const char* GetOwnerOfRecord() const { return _acOwnerOfRecord; }
  // Sets the owner of record: clears the field, copies text (at most 79
  // bytes). Returns 0, or ERROR_FILENAME_EXCED_RANGE (206), nothing changed,
  // for a longer text.
  uint32_t FsclaimOfRecord(const char* text);
  char* GetLastOwnerWhoModified() { return _acLastOwnerWhoModified; }
  const char* GetLastOwnerWhoModified() const { return _acLastOwnerWhoModified; }
  // Clears the field, copies text (at most 79 bytes). Returns 0, or 206,
  // nothing changed, for a longer text.
  uint32_t SetLastOwnerWhoModified(const char* text);

  // Seconds since 1970.
  int32_t GetCreationTime() const { return _iCreationTime; }
  void SetCreationTime(int32_t seconds) { _iCreationTime = seconds; }
  int32_t GetModifiedTime() const { return _iModifiedTime; }
  void SetModifiedTime(int32_t seconds) { _iModifiedTime = seconds; }

  // Reverse the byte order of the two times and of the base part's
  // attribute word (either direction).
  void ConvertHostToNetworkByteOrder();
  void ConvertNetworkToHostByteOrder();

  char _acOwnerOfRecord[kAccountSize];
  char _acLastOwnerWhoModified[kAccountSize];
  int32_t _iCreationTime;
  int32_t _iModifiedTime;
};

#pragma pack(pop)

inline constexpr hc::FieldLayout kGravonelLogRecFields[] = {
    {"GravonelBaseDbRec", 0, 390},  {"_acOwnerOfRecord", 390, 80}, {"_acLastOwnerWhoModified", 470, 80},
    {"_iCreationTime", 550, 4},     {"_iModifiedTime", 554, 4},
};
inline constexpr hc::RecordLayout kGravonelLogRecLayout = {"GravonelLogRec", 558, kGravonelLogRecFields, 5};
static_assert(sizeof(GravonelLogRec) == kGravonelLogRecLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kGravonelLogRecLayout));
// A derived record is not standard-layout; GCC lays single inheritance out
// base first, which is what the table says and what these checks confirm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
HC_LAYOUT_FIELD(GravonelLogRec, kGravonelLogRecLayout, _acOwnerOfRecord);
HC_LAYOUT_FIELD(GravonelLogRec, kGravonelLogRecLayout, _acLastOwnerWhoModified);
HC_LAYOUT_FIELD(GravonelLogRec, kGravonelLogRecLayout, _iCreationTime);
HC_LAYOUT_FIELD(GravonelLogRec, kGravonelLogRecLayout, _iModifiedTime);
static_assert(offsetof(GravonelLogRec, _acObjectName) == 0);
static_assert(offsetof(GravonelLogRec, _aucReserved) == 386);
#pragma GCC diagnostic pop

}  // namespace gv
