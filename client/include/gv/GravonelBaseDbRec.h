// GravonelBaseDbRec: one quota entry as the filter knows it: the quota
// object (volume device and path), the owner of an owner entry, the DOS form
// of the object name, limit, overdraft, high-water mark and usage (unsigned
// 64-bit byte counts), five threshold percentages and the attribute bits.
//
// A packed 390-byte image, exchanged whole between deliverables, on the
// request pipe and in Policy.dat: every offset is a format. Texts are
// returned as pointers into the record; a record that comes from the wire or
// a file is closed with TerminateTexts before its texts are handed on.
// Every text setter refuses a text that does not fit its field (with its
// terminator), returning ERROR_FILENAME_EXCED_RANGE (206) and changing
// nothing: a cut name would name another folder or account. No virtual
// functions; the destructor releases nothing. Not safe for
// concurrent use of one object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hc/RecordLayout.h"

namespace gv {

#pragma pack(push, 1)

class GravonelBaseDbRec {
 public:
  // The attribute bits. 0x010 has no member: it is carried to the filter
  // and back unchanged.
  enum eQuotaDriverAttributeFlags : uint32_t {
    eCompleteIORegardlessOfQuota = 0x001,
    eNoFileOwner = 0x002,
    eDoNotEnforceQuota = 0x004,
    eOwnerIsLocalGroup = 0x008,
    eOwnerIsGlobalGroup = 0x020,
    eCreatedByServer = 0x040,
    eExcludeFromDefaultQuota = 0x080,
    eForwardCreatedByServer = 0x100,
    eSendDiskFullError = 0x200,
  };

  static constexpr size_t kObjectNameSize = 100;
  static constexpr size_t kFileOwnerSize = 80;
  static constexpr size_t kDeviceNameSize = 64;
  static constexpr size_t kMappedNameSize = 100;
  static constexpr size_t kThresholdCount = 5;
  // Room GetFlags needs; GetFileName needs kObjectNameSize.
  static constexpr size_t kFlagsTextSize = 100;

  // A cleared record.
  GravonelBaseDbRec();
  ~GravonelBaseDbRec() = default;
  GravonelBaseDbRec(const GravonelBaseDbRec&) = default;
  // Copies all 390 bytes.
  GravonelBaseDbRec& operator=(const GravonelBaseDbRec&) = default;

  // Zeroes the four texts and every byte from offset 344 to the end.
  void Clear();
  // Closes each of the four texts in its last byte, so that a record from
  // the wire or a file is never read past a field. Returns 1 when a text
  // had no terminator, else 0.
  int32_t TerminateTexts();

  char* GetObjectName() { return _acObjectName; }
  const char* GetObjectName() const { return _acObjectName; }
  char* GetDeviceName() { return _acDeviceName; }
  const char* GetDeviceName() const { return _acDeviceName; }
  // The int is not used.
  char* GetMappedName(int = 0) { return _acMappedName; }
  const char* GetMappedName(int = 0) const { return _acMappedName; }

  // Device name = device (at most 63 bytes); object name = device followed
  // by path (at most 99 bytes). Null parts count as empty. Returns 0, or
  // ERROR_FILENAME_EXCED_RANGE (206), nothing changed, when either is longer.
  uint32_t SetObjectName(const char* device, const char* path);
  // Object name = name (at most 99 bytes); the device name is left. Returns
  // 0, or 206, nothing changed, for a longer name.
  uint32_t SetObjectName(const char* name);
  // Device name = device (at most 63 bytes). Returns 0, or 206, nothing
  // changed, for a longer name.
  uint32_t SetDeviceName(const char* device);

  // The owner; with eNoFileOwner set the field is emptied first.
  char* GetFileOwner();
  // Null: empty owner and eNoFileOwner set. A text: eNoFileOwner cleared and
  // the text copied (at most 79 bytes). Returns 0, or 206, nothing changed,
  // for a longer text.
  uint32_t SetFileOwner(const char* owner);

  uint64_t GetPermQuota() const { return _ulPermQuota; }
  uint64_t GetOverDraft() const { return _ulOverDraft; }
  uint64_t GetHighWaterMark() const { return _ulHighWaterMark; }
  uint64_t GetUsedQuota() const { return _ulUsedQuota; }
  void SetPermQuota(uint64_t bytes) { _ulPermQuota = bytes; }
  void SetOverDraft(uint64_t bytes) { _ulOverDraft = bytes; }
  void SetHighWaterMark(uint64_t bytes) { _ulHighWaterMark = bytes; }
  void SetUsedQuota(uint64_t bytes) { _ulUsedQuota = bytes; }

  // Decimal text of the count into buffer (kNumberTextSize bytes). Return
  // buffer.
  char* GetPermQuotaW(char* buffer) const;
  char* GetOverDraftW(char* buffer) const;
  char* GetHighWaterMarkW(char* buffer) const;
  char* GetUsedQuotaW(char* buffer) const;
  // Parse a decimal text (gv::ParseU64: no number, a negative or an
  // out-of-range number stores 0).
  void SetPermQuotaW(const char* text);
  void SetOverDraftW(const char* text);
  void SetHighWaterMarkW(const char* text);
  void SetUsedQuotaW(const char* text);
  // Kilobyte text (gv::FormatKBytes) into buffer (kKBytesTextSize bytes).
  // Return buffer.
  char* GetPermQuotaWKB(char* buffer) const;
  char* GetOverDraftWKB(char* buffer) const;
  char* GetUsedQuotaWKB(char* buffer) const;
  char* GetHighWaterMarkWKB(char* buffer) const;

  uint8_t GetThreshPercent1() const { return _aucThreshPercent[0]; }
  uint8_t GetThreshPercent2() const { return _aucThreshPercent[1]; }
  uint8_t GetThreshPercent3() const { return _aucThreshPercent[2]; }
  uint8_t GetThreshPercent4() const { return _aucThreshPercent[3]; }
  uint8_t GetThreshPercent5() const { return _aucThreshPercent[4]; }
  void SetThreshPercent1(uint8_t percent) { _aucThreshPercent[0] = percent; }
  void SetThreshPercent2(uint8_t percent) { _aucThreshPercent[1] = percent; }
  void SetThreshPercent3(uint8_t percent) { _aucThreshPercent[2] = percent; }
  void SetThreshPercent4(uint8_t percent) { _aucThreshPercent[3] = percent; }
  void SetThreshPercent5(uint8_t percent) { _aucThreshPercent[4] = percent; }

  // Non-zero when any bit of bits is set in the attribute word.
  uint32_t IsAttributeSet(uint32_t bits) const { return _uiAttributes & bits; }
  void TurnAttributeOn(uint32_t bits) { _uiAttributes |= bits; }
  void TurnAttributeOff(uint32_t bits) { _uiAttributes &= ~bits; }
  uint32_t GetAttributes() const { return _uiAttributes; }

  // The drive-letter mask byte; nothing sets it.
  uint8_t GetDriveLetterMask() const { return _ucDriveLetterMask; }

  // The object's path: the text after the first occurrence of the device
  // name in the object name, else empty, into buffer (kObjectNameSize
  // bytes). Returns buffer; null for a null buffer.
  char* GetFileName(char* buffer) const;
  // Mapped name = the DOS name of the device (NtDeviceToDosName) followed by
  // the path after the device name, cut to 99 bytes; empty when the object
  // name does not hold the device name. Returns the mapped name.
  char* SetMappedName();
  // Text of the enforcement bits into buffer (kFlagsTextSize bytes):
  // "Do not Enforce Quota", else "Complete IO Reguardless of Quota", else
  // empty. Returns buffer; null for a null buffer.
  char* GetFlags(char* buffer) const;

  // Reverse the byte order of the attribute word (either direction).
  void ConvertHostToNetworkByteOrder();
  void ConvertNetworkToHostByteOrder();

  char _acObjectName[kObjectNameSize];
  char _acFileOwner[kFileOwnerSize];
  char _acDeviceName[kDeviceNameSize];
  char _acMappedName[kMappedNameSize];
  uint64_t _ulPermQuota;
  uint64_t _ulOverDraft;
  uint64_t _ulHighWaterMark;
  uint64_t _ulUsedQuota;
  uint8_t _aucThreshPercent[kThresholdCount];
  uint32_t _uiAttributes;
  uint8_t _ucDriveLetterMask;
  uint8_t _aucReserved[4];
};

#pragma pack(pop)

inline constexpr hc::FieldLayout kGravonelBaseDbRecFields[] = {
    {"_acObjectName", 0, 100},     {"_acFileOwner", 100, 80},      {"_acDeviceName", 180, 64},
    {"_acMappedName", 244, 100},   {"_ulPermQuota", 344, 8},       {"_ulOverDraft", 352, 8},
    {"_ulHighWaterMark", 360, 8},  {"_ulUsedQuota", 368, 8},       {"_aucThreshPercent", 376, 5},
    {"_uiAttributes", 381, 4},     {"_ucDriveLetterMask", 385, 1}, {"_aucReserved", 386, 4},
};
inline constexpr hc::RecordLayout kGravonelBaseDbRecLayout = {"GravonelBaseDbRec", 390, kGravonelBaseDbRecFields,
                                                              12};
static_assert(sizeof(GravonelBaseDbRec) == kGravonelBaseDbRecLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kGravonelBaseDbRecLayout));
HC_LAYOUT_FIELD(GravonelBaseDbRec, kGravonelBaseDbRecLayout, _acObjectName);
HC_LAYOUT_FIELD(GravonelBaseDbRec, kGravonelBaseDbRecLayout, _acFileOwner);
HC_LAYOUT_FIELD(GravonelBaseDbRec, kGravonelBaseDbRecLayout, _acDeviceName);
HC_LAYOUT_FIELD(GravonelBaseDbRec, kGravonelBaseDbRecLayout, _acMappedName);
HC_LAYOUT_FIELD(GravonelBaseDbRec, kGravonelBaseDbRecLayout, _ulPermQuota);
HC_LAYOUT_FIELD(GravonelBaseDbRec, kGravonelBaseDbRecLayout, _ulOverDraft);
HC_LAYOUT_FIELD(GravonelBaseDbRec, kGravonelBaseDbRecLayout, _ulHighWaterMark);
HC_LAYOUT_FIELD(GravonelBaseDbRec, kGravonelBaseDbRecLayout, _ulUsedQuota);
HC_LAYOUT_FIELD(GravonelBaseDbRec, kGravonelBaseDbRecLayout, _aucThreshPercent);
HC_LAYOUT_FIELD(GravonelBaseDbRec, kGravonelBaseDbRecLayout, _uiAttributes);
HC_LAYOUT_FIELD(GravonelBaseDbRec, kGravonelBaseDbRecLayout, _ucDriveLetterMask);
HC_LAYOUT_FIELD(GravonelBaseDbRec, kGravonelBaseDbRecLayout, _aucReserved);

}  // namespace gv
