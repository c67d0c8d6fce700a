// GravonelActionRec: what happens when one threshold of a quota is crossed:
// the message for the event log and the pop-up, the command to run, the
// computer whose event log receives the message, the bytes added to the
// permanent quota, the action bits and the mail settings.
//
// A packed 3,776-byte image inside GravonelDbRec (a format of the request
// pipe and of Policy.dat). Texts are returned as pointers into the record.
// Not safe for concurrent use of one object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gv/MailInfo.h"
#include "hc/RecordLayout.h"

namespace gv {

#pragma pack(push, 1)

class GravonelActionRec {
 public:
  // The action bits (the policy flags word).
  enum eQuotaPolicyAttributeFlags : uint32_t {
    eSendToEventLog = 0x1,
    eSevereError = 0x2,
    eWarningError = 0x4,
    eInformationalError = 0x8,
    eAgedFilesReport = 0x10,
    eLastAccessReport = 0x20,
    eNewFilesReport = 0x40,
    eDuplicatesReport = 0x80,
    eLargeFilesReport = 0x100,
    eDirUsageReport = 0x200,
    eSummaryReport = 0x400,
    eUsageByOwnerReport = 0x800,
    eHtmlFormat = 0x1000,
    eCommaDelimitedFormat = 0x2000,
    eAsciiFormat = 0x4000,
    eMailReport = 0x8000,
    eNotifyUserWithPopup = 0x10000,
  };

  static constexpr size_t kMessageSize = 1024;
  static constexpr size_t kPolicySize = 1024;
  static constexpr size_t kServerNameSize = 260;
  // Room GetFlags needs.
  static constexpr size_t kFlagsTextSize = 100;

  // A cleared record (the mail part constructed first).
  GravonelActionRec();
  ~GravonelActionRec() = default;
  GravonelActionRec(const GravonelActionRec&) = default;
  // Copies all 3,776 bytes.
  GravonelActionRec& operator=(const GravonelActionRec&) = default;

  // Zeroes message, command, server name, adjust quota and policy flags,
  // then MailInfo::Clear.
  void Clear();
  // Closes every text of the action (and the mail lines) in its last byte.
  // Returns 1 when one had no terminator, else 0.
  int32_t TerminateTexts();

  char* GetMessageA() { return _acMessage; }
  const char* GetMessageA() const { return _acMessage; }
  // Copies text (null: empty, at most 1,023 bytes) and its terminator
  // without clearing the rest of the field. Each text setter returns 0, or
  // ERROR_FILENAME_EXCED_RANGE (206), nothing changed, for a longer text: a
  // cut command or computer name would run another command or go elsewhere.
  uint32_t SetMessage(const char* text);
  char* GetPolicyToExecute() { return _acPolicyToExecute; }
  const char* GetPolicyToExecute() const { return _acPolicyToExecute; }
  // Clears the field, then copies text (at most 1,023 bytes).
  uint32_t SetPolicyToExecute(const char* text);
  char* GetServerName() { return _acServerName; }
  const char* GetServerName() const { return _acServerName; }
  // Copies without clearing first (at most 259 bytes).
  uint32_t SetServerName(const char* text);

  uint64_t GetAdjustQuota() const { return _ulAdjustQuota; }
  void SetAdjustQuota(uint64_t bytes) { _ulAdjustQuota = bytes; }
  // Decimal text of the adjustment into buffer (kNumberTextSize bytes).
  // Returns buffer.
  char* GetAdjustQuotaW(char* buffer) const;
  // Parses a decimal text (gv::ParseU64: no number stores 0).
  void SetAdjustQuotaW(const char* text);

  // Non-zero when any bit of bits is set in the policy flags.
  uint32_t IsPolicyFlagSet(uint32_t bits) const { return _uiPolicyFlags & bits; }
  void TurnPolicyFlagOn(uint32_t bits) { _uiPolicyFlags |= bits; }
  void TurnPolicyFlagOff(uint32_t bits) { _uiPolicyFlags &= ~bits; }
  uint32_t GetPolicyFlags() const { return _uiPolicyFlags; }

  // Text of the event-log bits into buffer (kFlagsTextSize bytes): empty
  // without eSendToEventLog, else "Send To Event Log" and the event type.
  // Returns buffer; null for a null buffer.
  char* GetFlags(char* buffer) const;

  MailInfo* GetMailInfo() { return &_clMailInfo; }
  const MailInfo* GetMailInfo() const { return &_clMailInfo; }

  // Reverse the byte order of the policy flags (either direction).
  void ConvertHostToNetworkByteOrder();
  void ConvertNetworkToHostByteOrder();

  char _acMessage[kMessageSize];
  char _acPolicyToExecute[kPolicySize];
  char _acServerName[kServerNameSize];
  uint64_t _ulAdjustQuota;
  uint32_t _uiPolicyFlags;
  MailInfo _clMailInfo;
};

#pragma pack(pop)

inline constexpr hc::FieldLayout kGravonelActionRecFields[] = {
    {"_acMessage", 0, 1024},       {"_acPolicyToExecute", 1024, 1024}, {"_acServerName", 2048, 260},
    {"_ulAdjustQuota", 2308, 8},   {"_uiPolicyFlags", 2316, 4},        {"_clMailInfo", 2320, 1456},
};
inline constexpr hc::RecordLayout kGravonelActionRecLayout = {"GravonelActionRec", 3776, kGravonelActionRecFields,
                                                              6};
static_assert(sizeof(GravonelActionRec) == kGravonelActionRecLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kGravonelActionRecLayout));
HC_LAYOUT_FIELD(GravonelActionRec, kGravonelActionRecLayout, _acMessage);
HC_LAYOUT_FIELD(GravonelActionRec, kGravonelActionRecLayout, _acPolicyToExecute);
HC_LAYOUT_FIELD(GravonelActionRec, kGravonelActionRecLayout, _acServerName);
HC_LAYOUT_FIELD(GravonelActionRec, kGravonelActionRecLayout, _ulAdjustQuota);
HC_LAYOUT_FIELD(GravonelActionRec, kGravonelActionRecLayout, _uiPolicyFlags);
HC_LAYOUT_FIELD(GravonelActionRec, kGravonelActionRecLayout, _clMailInfo);

}  // namespace gv
