// MailInfo and AutoMailInfo, client build: the mail settings of one
// threshold action (report folder and attachment, To and CC lists, subject,
// stored profile and password, list counts), and the automatic-mail entry
// built on it. The report engine's build (hc::MailInfo) is 8 bytes longer;
// the two are never exchanged.
//
// Packed byte images: they travel inside GravonelDbRec on the request pipe
// and in Policy.dat, so sizes and offsets are a format. The programs that
// use the fields read and write them in place; the profile and password
// fields are bytes these classes never interpret. Plain records: no heap
// memory, copied whole. Not safe for concurrent use of one object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hc/RecordLayout.h"

namespace gv {

#pragma pack(push, 1)

class MailInfo {
 public:
  static constexpr size_t kLineSize = 257;
  static constexpr size_t kProfileSize = 81;

  // A cleared record whose reserved byte is zero too.
  MailInfo();
  ~MailInfo() = default;
  MailInfo(const MailInfo&) = default;
  // Copies all 1,456 bytes.
  MailInfo& operator=(const MailInfo&) = default;

  // Zeroes the five lines, the profile and password fields and both counts;
  // the reserved byte keeps what it holds.
  void Clear();
  // Closes each of the five lines in its last byte, so that a record from
  // the wire or a file is never read past a line. Returns 1 when a line had
  // no terminator, else 0.
  int32_t TerminateTexts();

  char _pcFileToMail[kLineSize];       // line 1: report folder, attachment path
  char _pcUserToMail[kLineSize];       // line 2: To list, split by ";"
  char _pcSubject[kLineSize];          // line 3: subject
  char _pcCCToMail[kLineSize];         // line 4: CC list, split by ";"
  char _pcLine5[kLineSize];            // line 5: reserved
  uint8_t _aucMailProfile[kProfileSize];   // stored form, not interpreted here
  uint8_t _aucMailPassword[kProfileSize];  // stored form, not interpreted here
  uint8_t _ucReserved;
  uint32_t _uiNumberOfUsers;           // addresses in line 2
  uint32_t _uiNumberOfCC;              // addresses in line 4
};

class AutoMailInfo {
 public:
  static constexpr size_t kOwnerSize = 256;

  // All 1,716 bytes zero.
  AutoMailInfo();
  ~AutoMailInfo() = default;
  AutoMailInfo(const AutoMailInfo&) = default;
  // Copies all 1,716 bytes.
  AutoMailInfo& operator=(const AutoMailInfo&) = default;

  MailInfo _clMailInfo;
  char _pcOwnerName[kOwnerSize];  // owner or device name of the entry
  uint8_t _ucFlag;
  uint8_t _aucPadding[3];
};

#pragma pack(pop)

inline constexpr hc::FieldLayout kMailInfoFields[] = {
    {"_pcFileToMail", 0, 257},      {"_pcUserToMail", 257, 257},    {"_pcSubject", 514, 257},
    {"_pcCCToMail", 771, 257},      {"_pcLine5", 1028, 257},        {"_aucMailProfile", 1285, 81},
    {"_aucMailPassword", 1366, 81}, {"_ucReserved", 1447, 1},       {"_uiNumberOfUsers", 1448, 4},
    {"_uiNumberOfCC", 1452, 4},
};
inline constexpr hc::RecordLayout kMailInfoLayout = {"MailInfo", 1456, kMailInfoFields, 10};
static_assert(sizeof(MailInfo) == kMailInfoLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kMailInfoLayout));
HC_LAYOUT_FIELD(MailInfo, kMailInfoLayout, _pcFileToMail);
HC_LAYOUT_FIELD(MailInfo, kMailInfoLayout, _pcUserToMail);
HC_LAYOUT_FIELD(MailInfo, kMailInfoLayout, _pcSubject);
HC_LAYOUT_FIELD(MailInfo, kMailInfoLayout, _pcCCToMail);
HC_LAYOUT_FIELD(MailInfo, kMailInfoLayout, _pcLine5);
HC_LAYOUT_FIELD(MailInfo, kMailInfoLayout, _aucMailProfile);
HC_LAYOUT_FIELD(MailInfo, kMailInfoLayout, _aucMailPassword);
HC_LAYOUT_FIELD(MailInfo, kMailInfoLayout, _ucReserved);
HC_LAYOUT_FIELD(MailInfo, kMailInfoLayout, _uiNumberOfUsers);
HC_LAYOUT_FIELD(MailInfo, kMailInfoLayout, _uiNumberOfCC);

inline constexpr hc::FieldLayout kAutoMailInfoFields[] = {
    {"_clMailInfo", 0, 1456}, {"_pcOwnerName", 1456, 256}, {"_ucFlag", 1712, 1}, {"_aucPadding", 1713, 3}};
inline constexpr hc::RecordLayout kAutoMailInfoLayout = {"AutoMailInfo", 1716, kAutoMailInfoFields, 4};
static_assert(sizeof(AutoMailInfo) == kAutoMailInfoLayout.uiSize);
static_assert(hc::LayoutIsContiguous(kAutoMailInfoLayout));
HC_LAYOUT_FIELD(AutoMailInfo, kAutoMailInfoLayout, _clMailInfo);
HC_LAYOUT_FIELD(AutoMailInfo, kAutoMailInfoLayout, _pcOwnerName);
HC_LAYOUT_FIELD(AutoMailInfo, kAutoMailInfoLayout, _ucFlag);
HC_LAYOUT_FIELD(AutoMailInfo, kAutoMailInfoLayout, _aucPadding);

}  // namespace gv
