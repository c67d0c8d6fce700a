// The policy record KPOLICY_BUFFER (72,695 bytes) and its parts: what the
// report and policy engine does with an object (reports, threshold checks,
// a script). The record is a row of the engine's policy table, stored byte
// for byte in host order and never sent to a server.
//
// The payload KPOL_DATA (70,872 bytes at 1,823) takes one of four forms by
// policy type; each form class repeats the record's first 1,823 bytes
// (KPOL_HEAD) and continues with its own payload, and is copied over the
// start of a KPOLICY_BUFFER whole (memcpy of the form's size).
//
// Packed byte images with their layout tables. Not safe for concurrent use
// of one object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "hc/MailInfo.h"
#include "hc/RecordHeader.h"
#include "hc/RecordLayout.h"

namespace hc {

// Policy types (the header's type field).
enum : uint32_t {
  kPolicyScript = 4,
  kPolicySnapshot = 5,
  kPolicyCustomReport = 7,
  kPolicyCustomTrend = 8,
  kPolicyCustomHotFile = 9,
  kPolicyCustomThreshold = 10,
  kPolicyGenericReport = 11,
  kPolicyScript2 = 12,
  kPolicySnapshot2 = 13,
  kPolicyGenericThresholds = 14,
  kPolicyUnixReports = 15,
  kPolicyUnixThresholds = 16,
  kPolicyVmsReports = 18,
  kPolicyVmsThresholds = 19,
  kPolicyNtReports = 20,
  kPolicyNtThresholds = 21,
};

// Bit of the policy output flags: every report of the policy is mailed.
inline constexpr uint32_t kPolicyOutputMail = 0x2;

// The text the printer shows for a policy type; null when it has none.
const char* PolicyTypeText(uint32_t uiType);

#pragma pack(push, 1)

// Flags of one report (6 bytes): a stored word set by code, 2 reserved bytes.
class PolRptFlags {
 public:
  PolRptFlags() { Clear(); }
  void Clear();
  // ORs the stored bit of iCode into the word; other codes set nothing.
  void TurnFlagOn(int32_t iCode);
  // 1 when the stored bit of iCode is set; 0 for other codes.
  int32_t IsFlagOn(int32_t iCode) const;
  // The stored bit of a code; 0 for a code that has none.
  static uint32_t StoredBit(int32_t iCode);

  uint32_t _uiFlags;
  uint8_t _aucReserved[2];
};

// Stored bit of the run flag (code 1).
inline constexpr uint32_t kPolRptRun = 0x0400;

// One report block (570 bytes).
struct policy_report_structure_nodef {
  static constexpr size_t kTextSize = 80;

  policy_report_structure_nodef() { Clear(); }
  // Zeroes the seven texts, the entry limit and the flags.
  void Clear();
  void TurnFlagOn(int32_t iCode) { flags.TurnFlagOn(iCode); }
  // Stores pcFolder in the output-folder field when it fits (at most 79
  // bytes); a longer text is refused whole: the field stays as it was, code
  // -106 is recorded and -106 returned. Null or empty clears the field. 0
  // on success.
  int32_t SetOutputFolder(const char* pcFolder);

  char output_folder[kTextSize];
  char second_stored_text[kTextSize];
  char second_written_text[kTextSize];
  char second_file_name[kTextSize];
  char filter_text[kTextSize];
  char head_text[kTextSize];
  uint32_t entry_limit;
  char second_filter_text[kTextSize];
  PolRptFlags flags;
};

// The first 1,823 bytes of a policy record and of every payload form.
struct KPOL_HEAD {
  KPOL_HEAD();

  KREC_HEADER KPOL_HEADER;
  uint8_t KPOL_RESERVED[244];
  MailInfo KPOL_MAILINFO;
  uint32_t KPOL_OUTPUT_FLAGS;
  uint8_t _filler1[3];
};

struct KPOLICY_BUFFER {
  static constexpr size_t kClearedDataBytes = 26000;

  KPOLICY_BUFFER();

  // Zeroes the header fields and the first 26,000 bytes of KPOL_DATA; the
  // rest keeps its contents. 0.
  int32_t Clear();
  uint32_t GetRecordId() const { return KPOL_HEADER.record_id; }
  uint32_t GetParentId() const { return KPOL_HEADER.parent_id; }
  char* GetName() { return KPOL_HEADER.name; }
  void SetRecordId(uint32_t ui) { KPOL_HEADER.record_id = ui; }
  void SetParentId(uint32_t ui) { KPOL_HEADER.parent_id = ui; }
  void SetName(const char* pcName) { KPOL_HEADER.SetName(pcName); }
  void SetTime(const char* pcTime) { KPOL_HEADER.SetTime(pcTime); }

  KREC_HEADER KPOL_HEADER;
  uint8_t KPOL_RESERVED[244];
  MailInfo KPOL_MAILINFO;
  uint32_t KPOL_OUTPUT_FLAGS;
  uint8_t _filler1[3];
  uint8_t KPOL_DATA[70872];
};

// A reserved structure of the report forms: bytes ending in a flag set.
template <size_t N>
struct PolReservedFlagged {
  uint8_t bytes[N];
  PolRptFlags flags;
};

// A report block followed by one u32 parameter (604 = 570 + 4 bytes).
struct PolBlockU32 {
  policy_report_structure_nodef block;
  uint32_t parameter;
};

// A report block followed by an 80-byte text.
struct PolBlockText {
  policy_report_structure_nodef block;
  char text[80];
};

// A reserved block: a report block followed by N bytes.
template <size_t N>
struct PolBlockReserved {
  policy_report_structure_nodef block;
  uint8_t bytes[N];
};

// Offsets 1,823 to 12,042: the part the NT and the OpenVMS report forms
// share, every block, flag set and reserved byte at the same place.
struct KPOL_REPORT_COMMON {
  policy_report_structure_nodef all;
  PolBlockText name;
  PolBlockText protection;
  policy_report_structure_nodef undefined_o;
  PolBlockU32 aged;
  PolBlockU32 duplicates;
  PolBlockU32 large;
  PolBlockU32 newfiles;
  policy_report_structure_nodef zero;
  PolBlockU32 tree;
  PolBlockU32 dir_usage;
  PolRptFlags trend_flags;
  policy_report_structure_nodef summary;
  policy_report_structure_nodef user_usage;
  PolBlockReserved<80> reserved_9423;
  char analyze_folder[80];
  char analyze_text[80];
  PolRptFlags analyze_flags;
  PolReservedFlagged<95> reserved_10239[5];
  PolReservedFlagged<175> reserved_10744;
  PolReservedFlagged<95> reserved_10925;
  PolBlockReserved<175> reserved_11026;
  PolRptFlags reserved_flags_11771;
  uint8_t reserved_11777[179];
  PolRptFlags reserved_flags_11956;
  uint8_t reserved_11962[80];
};

// The NT report form (15,651 bytes): types 7, 8, 11, 13 and 20.
struct KPOL_NTREPORT_BUFFER {
  // Builds the head and clears the 21 blocks and the 12 flag sets; other
  // payload bytes are left as they are.
  KPOL_NTREPORT_BUFFER();

  KPOL_HEAD head;
  KPOL_REPORT_COMMON common;
  PolBlockU32 acls;
  PolBlockU32 lastaccess;
  PolBlockReserved<80> reserved_13190;
  policy_report_structure_nodef filetype;
  policy_report_structure_nodef account_usage;
  PolBlockReserved<95> reserved_14980;
  PolRptFlags reserved_flags_15645;
};

// The OpenVMS report form (22,980 bytes): type 18. No generator reads it.
struct KPOL_VMSREPORT_BUFFER {
  KPOL_VMSREPORT_BUFFER();

  KPOL_HEAD head;
  KPOL_REPORT_COMMON common;
  policy_report_structure_nodef vms_12042;
  PolBlockU32 vms_12612;
  policy_report_structure_nodef vms_13186;
  PolBlockReserved<80> vms_13756;
  PolBlockU32 vms_14406;
  PolBlockU32 vms_14980;
  PolBlockU32 vms_15554;
  policy_report_structure_nodef vms_16128;
  PolBlockReserved<160> vms_16698;
  PolRptFlags vms_flags_17428;
  PolBlockU32 vms_17434;
  PolBlockReserved<160> vms_18008;
  PolRptFlags vms_flags_18738;
  policy_report_structure_nodef vms_18744;
  PolBlockReserved<160> vms_19314;
  PolRptFlags vms_flags_20044;
  PolBlockReserved<80> vms_20050;
  PolBlockReserved<160> vms_20700;
  PolRptFlags vms_flags_21430;
  PolBlockReserved<95> vms_21436;
  PolRptFlags vms_flags_22101;
  PolReservedFlagged<95> vms_22107[3];
  policy_report_structure_nodef vms_22410;
};

// The script form (3,657 bytes): types 4 and 12.
struct KPOL_SCRIPT_BUFFER {
  KPOL_SCRIPT_BUFFER() = default;

  KPOL_HEAD head;
  char script_path[1824];
  uint8_t run_in_background;
  uint8_t run_with_default_path;
  uint8_t already_on_server;
  uint8_t reserved[7];
};

// Action flags of a threshold (codes 1, 2, 4, 8, 16 are their own bits).
class PolThrActionsFlags {
 public:
  // 1 when iCode is one of 1, 2, 4, 8, 16 and its bit is set, else 0.
  int32_t IsFlagOn(int32_t iCode) const;
  uint32_t _uiFlags;
};

// The actions of a threshold (2,147 bytes).
struct PolThrActions {
  int32_t IsFlagOn(int32_t iCode) const { return flags.IsFlagOn(iCode); }

  char command[80];
  MailInfo mail;
  uint32_t delay;
  char linked_policy[80];
  PolThrActionsFlags flags;
  uint8_t _filler1[3];
  char message[256];
  char growth_message[256];
};

// The first 1,891 bytes of a PolThrActions: the actions when a threshold
// does not fire, without the growth message.
struct PolThrActionsShort {
  char command[80];
  MailInfo mail;
  uint32_t delay;
  char linked_policy[80];
  PolThrActionsFlags flags;
  uint8_t _filler1[3];
  char message[256];
};

// One threshold check block (4,057 bytes).
struct PolThresholdCheck {
  uint32_t limit_percent;
  uint32_t growth_limit_percent;
  uint32_t option;
  PolThrActions fired;
  PolThrActionsShort not_fired;
  uint8_t check_flags;  // 0x01: the check is enabled
  uint8_t reserved[6];
};

// The threshold form: types 10, 14 and 21.
struct KPOL_THRESHOLD_BUFFER {
  KPOL_HEAD head;
  PolThresholdCheck space;           // 1,823
  PolThresholdCheck not_examined;    // 5,880
  PolThresholdCheck full_forecast;   // 9,937
  PolThresholdCheck owner;           // 13,994
  PolThresholdCheck maximum_files;   // 18,051
  PolThresholdCheck custom;          // 22,108
};

#pragma pack(pop)

// ---- layout tables ----

inline constexpr FieldLayout kPolRptFlagsFields[] = {{"_uiFlags", 0, 4}, {"_aucReserved", 4, 2}};
inline constexpr RecordLayout kPolRptFlagsLayout = {"PolRptFlags", 6, kPolRptFlagsFields, 2};
static_assert(sizeof(PolRptFlags) == kPolRptFlagsLayout.uiSize);
static_assert(LayoutIsContiguous(kPolRptFlagsLayout));
HC_LAYOUT_FIELD(PolRptFlags, kPolRptFlagsLayout, _uiFlags);
HC_LAYOUT_FIELD(PolRptFlags, kPolRptFlagsLayout, _aucReserved);

inline constexpr FieldLayout kPolicyReportFields[] = {
    {"output_folder", 0, 80},        {"second_stored_text", 80, 80},
    {"second_written_text", 160, 80}, {"second_file_name", 240, 80},
    {"filter_text", 320, 80},        {"head_text", 400, 80},
    {"entry_limit", 480, 4},         {"second_filter_text", 484, 80},
    {"flags", 564, 6},
};
inline constexpr RecordLayout kPolicyReportLayout = {"policy_report_structure_nodef", 570,
                                                     kPolicyReportFields, 9};
static_assert(sizeof(policy_report_structure_nodef) == kPolicyReportLayout.uiSize);
static_assert(LayoutIsContiguous(kPolicyReportLayout));
HC_LAYOUT_FIELD(policy_report_structure_nodef, kPolicyReportLayout, output_folder);
HC_LAYOUT_FIELD(policy_report_structure_nodef, kPolicyReportLayout, second_stored_text);
HC_LAYOUT_FIELD(policy_report_structure_nodef, kPolicyReportLayout, second_written_text);
HC_LAYOUT_FIELD(policy_report_structure_nodef, kPolicyReportLayout, second_file_name);
HC_LAYOUT_FIELD(policy_report_structure_nodef, kPolicyReportLayout, filter_text);
HC_LAYOUT_FIELD(policy_report_structure_nodef, kPolicyReportLayout, head_text);
HC_LAYOUT_FIELD(policy_report_structure_nodef, kPolicyReportLayout, entry_limit);
HC_LAYOUT_FIELD(policy_report_structure_nodef, kPolicyReportLayout, second_filter_text);
HC_LAYOUT_FIELD(policy_report_structure_nodef, kPolicyReportLayout, flags);

inline constexpr FieldLayout kKpolicyBufferFields[] = {
    {"KPOL_HEADER", 0, 108},      {"KPOL_RESERVED", 108, 244}, {"KPOL_MAILINFO", 352, 1464},
    {"KPOL_OUTPUT_FLAGS", 1816, 4}, {"_filler1", 1820, 3},     {"KPOL_DATA", 1823, 70872},
};
inline constexpr RecordLayout kKpolicyBufferLayout = {"KPOLICY_BUFFER", 72695,
                                                      kKpolicyBufferFields, 6};
// What the first construction logs: the size and the payload line only.
inline constexpr RecordLayout kKpolicyBufferLogLayout = {"KPOLICY_BUFFER", 72695,
                                                         &kKpolicyBufferFields[5], 1};
static_assert(sizeof(KPOLICY_BUFFER) == kKpolicyBufferLayout.uiSize);
static_assert(LayoutIsContiguous(kKpolicyBufferLayout));
HC_LAYOUT_FIELD(KPOLICY_BUFFER, kKpolicyBufferLayout, KPOL_HEADER);
HC_LAYOUT_FIELD(KPOLICY_BUFFER, kKpolicyBufferLayout, KPOL_RESERVED);
HC_LAYOUT_FIELD(KPOLICY_BUFFER, kKpolicyBufferLayout, KPOL_MAILINFO);
HC_LAYOUT_FIELD(KPOLICY_BUFFER, kKpolicyBufferLayout, KPOL_OUTPUT_FLAGS);
HC_LAYOUT_FIELD(KPOLICY_BUFFER, kKpolicyBufferLayout, _filler1);
HC_LAYOUT_FIELD(KPOLICY_BUFFER, kKpolicyBufferLayout, KPOL_DATA);

// KPOL_HEAD is the record's first five fields.
inline constexpr RecordLayout kKpolHeadLayout = {"KPOL_HEAD", 1823, kKpolicyBufferFields, 5};
static_assert(sizeof(KPOL_HEAD) == kKpolHeadLayout.uiSize);
static_assert(LayoutIsContiguous(kKpolHeadLayout));
HC_LAYOUT_FIELD(KPOL_HEAD, kKpolHeadLayout, KPOL_HEADER);
HC_LAYOUT_FIELD(KPOL_HEAD, kKpolHeadLayout, KPOL_RESERVED);
HC_LAYOUT_FIELD(KPOL_HEAD, kKpolHeadLayout, KPOL_MAILINFO);
HC_LAYOUT_FIELD(KPOL_HEAD, kKpolHeadLayout, KPOL_OUTPUT_FLAGS);
HC_LAYOUT_FIELD(KPOL_HEAD, kKpolHeadLayout, _filler1);

// The NT report form; offsets in the policy record.
inline constexpr FieldLayout kNtReportFields[] = {
    {"head", 0, 1823},
    {"common.all", 1823, 570},
    {"common.name", 2393, 650},
    {"common.protection", 3043, 650},
    {"common.undefined_o", 3693, 570},
    {"common.aged", 4263, 574},
    {"common.duplicates", 4837, 574},
    {"common.large", 5411, 574},
    {"common.newfiles", 5985, 574},
    {"common.zero", 6559, 570},
    {"common.tree", 7129, 574},
    {"common.dir_usage", 7703, 574},
    {"common.trend_flags", 8277, 6},
    {"common.summary", 8283, 570},
    {"common.user_usage", 8853, 570},
    {"common.reserved_9423", 9423, 650},
    {"common.analyze_folder", 10073, 80},
    {"common.analyze_text", 10153, 80},
    {"common.analyze_flags", 10233, 6},
    {"common.reserved_10239", 10239, 505},
    {"common.reserved_10744", 10744, 181},
    {"common.reserved_10925", 10925, 101},
    {"common.reserved_11026", 11026, 745},
    {"common.reserved_flags_11771", 11771, 6},
    {"common.reserved_11777", 11777, 179},
    {"common.reserved_flags_11956", 11956, 6},
    {"common.reserved_11962", 11962, 80},
    {"acls", 12042, 574},
    {"lastaccess", 12616, 574},
    {"reserved_13190", 13190, 650},
    {"filetype", 13840, 570},
    {"account_usage", 14410, 570},
    {"reserved_14980", 14980, 665},
    {"reserved_flags_15645", 15645, 6},
};
inline constexpr RecordLayout kNtReportLayout = {"KPOL_NTREPORT_BUFFER", 15651, kNtReportFields,
                                                 34};
static_assert(sizeof(KPOL_NTREPORT_BUFFER) == kNtReportLayout.uiSize);
static_assert(LayoutIsContiguous(kNtReportLayout));
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, head);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.all);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.name);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.protection);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.undefined_o);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.aged);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.duplicates);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.large);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.newfiles);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.zero);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.tree);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.dir_usage);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.trend_flags);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.summary);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.user_usage);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.reserved_9423);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.analyze_folder);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.analyze_text);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.analyze_flags);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.reserved_10239);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.reserved_10744);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.reserved_10925);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.reserved_11026);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.reserved_flags_11771);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.reserved_11777);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.reserved_flags_11956);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, common.reserved_11962);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, acls);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, lastaccess);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, reserved_13190);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, filetype);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, account_usage);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, reserved_14980);
HC_LAYOUT_FIELD(KPOL_NTREPORT_BUFFER, kNtReportLayout, reserved_flags_15645);
// The parameters other reports read.
static_assert(offsetof(KPOL_NTREPORT_BUFFER, common.aged.parameter) == 4833);
static_assert(offsetof(KPOL_NTREPORT_BUFFER, common.large.parameter) == 5981);
static_assert(offsetof(KPOL_NTREPORT_BUFFER, common.newfiles.parameter) == 6555);
static_assert(offsetof(KPOL_NTREPORT_BUFFER, lastaccess.parameter) == 13186);
static_assert(offsetof(KPOL_NTREPORT_BUFFER, common.dir_usage.parameter) == 8273);
static_assert(offsetof(KPOL_NTREPORT_BUFFER, common.reserved_10239[0].flags) == 10334);
static_assert(offsetof(KPOL_NTREPORT_BUFFER, common.reserved_10239[4].flags) == 10738);
static_assert(offsetof(KPOL_NTREPORT_BUFFER, common.reserved_10744.flags) == 10919);
static_assert(offsetof(KPOL_NTREPORT_BUFFER, common.reserved_10925.flags) == 11020);

inline constexpr FieldLayout kVmsReportFields[] = {
    {"head", 0, 1823},
    {"common", 1823, 10219},
    {"vms_12042", 12042, 570},
    {"vms_12612", 12612, 574},
    {"vms_13186", 13186, 570},
    {"vms_13756", 13756, 650},
    {"vms_14406", 14406, 574},
    {"vms_14980", 14980, 574},
    {"vms_15554", 15554, 574},
    {"vms_16128", 16128, 570},
    {"vms_16698", 16698, 730},
    {"vms_flags_17428", 17428, 6},
    {"vms_17434", 17434, 574},
    {"vms_18008", 18008, 730},
    {"vms_flags_18738", 18738, 6},
    {"vms_18744", 18744, 570},
    {"vms_19314", 19314, 730},
    {"vms_flags_20044", 20044, 6},
    {"vms_20050", 20050, 650},
    {"vms_20700", 20700, 730},
    {"vms_flags_21430", 21430, 6},
    {"vms_21436", 21436, 665},
    {"vms_flags_22101", 22101, 6},
    {"vms_22107", 22107, 303},
    {"vms_22410", 22410, 570},
};
inline constexpr RecordLayout kVmsReportLayout = {"KPOL_VMSREPORT_BUFFER", 22980, kVmsReportFields,
                                                  25};
static_assert(sizeof(KPOL_VMSREPORT_BUFFER) == kVmsReportLayout.uiSize);
static_assert(LayoutIsContiguous(kVmsReportLayout));
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, head);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, common);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_12042);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_12612);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_13186);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_13756);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_14406);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_14980);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_15554);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_16128);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_16698);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_flags_17428);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_17434);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_18008);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_flags_18738);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_18744);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_19314);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_flags_20044);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_20050);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_20700);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_flags_21430);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_21436);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_flags_22101);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_22107);
HC_LAYOUT_FIELD(KPOL_VMSREPORT_BUFFER, kVmsReportLayout, vms_22410);
static_assert(offsetof(KPOL_VMSREPORT_BUFFER, vms_22107[0].flags) == 22202);
static_assert(offsetof(KPOL_VMSREPORT_BUFFER, vms_22107[1].flags) == 22303);
static_assert(offsetof(KPOL_VMSREPORT_BUFFER, vms_22107[2].flags) == 22404);

inline constexpr FieldLayout kScriptFields[] = {
    {"head", 0, 1823},
    {"script_path", 1823, 1824},
    {"run_in_background", 3647, 1},
    {"run_with_default_path", 3648, 1},
    {"already_on_server", 3649, 1},
    {"reserved", 3650, 7},
};
inline constexpr RecordLayout kScriptLayout = {"KPOL_SCRIPT_BUFFER", 3657, kScriptFields, 6};
static_assert(sizeof(KPOL_SCRIPT_BUFFER) == kScriptLayout.uiSize);
static_assert(LayoutIsContiguous(kScriptLayout));
HC_LAYOUT_FIELD(KPOL_SCRIPT_BUFFER, kScriptLayout, head);
HC_LAYOUT_FIELD(KPOL_SCRIPT_BUFFER, kScriptLayout, script_path);
HC_LAYOUT_FIELD(KPOL_SCRIPT_BUFFER, kScriptLayout, run_in_background);
HC_LAYOUT_FIELD(KPOL_SCRIPT_BUFFER, kScriptLayout, run_with_default_path);
HC_LAYOUT_FIELD(KPOL_SCRIPT_BUFFER, kScriptLayout, already_on_server);
HC_LAYOUT_FIELD(KPOL_SCRIPT_BUFFER, kScriptLayout, reserved);

inline constexpr FieldLayout kThrActionsFields[] = {
    {"command", 0, 80},        {"mail", 80, 1464},         {"delay", 1544, 4},
    {"linked_policy", 1548, 80}, {"flags", 1628, 4},       {"_filler1", 1632, 3},
    {"message", 1635, 256},    {"growth_message", 1891, 256},
};
inline constexpr RecordLayout kThrActionsLayout = {"PolThrActions", 2147, kThrActionsFields, 8};
static_assert(sizeof(PolThrActions) == kThrActionsLayout.uiSize);
static_assert(LayoutIsContiguous(kThrActionsLayout));
HC_LAYOUT_FIELD(PolThrActions, kThrActionsLayout, command);
HC_LAYOUT_FIELD(PolThrActions, kThrActionsLayout, mail);
HC_LAYOUT_FIELD(PolThrActions, kThrActionsLayout, delay);
HC_LAYOUT_FIELD(PolThrActions, kThrActionsLayout, linked_policy);
HC_LAYOUT_FIELD(PolThrActions, kThrActionsLayout, flags);
HC_LAYOUT_FIELD(PolThrActions, kThrActionsLayout, _filler1);
HC_LAYOUT_FIELD(PolThrActions, kThrActionsLayout, message);
HC_LAYOUT_FIELD(PolThrActions, kThrActionsLayout, growth_message);
// The short form is the first seven fields.
inline constexpr RecordLayout kThrActionsShortLayout = {"PolThrActionsShort", 1891,
                                                        kThrActionsFields, 7};
static_assert(sizeof(PolThrActionsShort) == kThrActionsShortLayout.uiSize);
static_assert(LayoutIsContiguous(kThrActionsShortLayout));
HC_LAYOUT_FIELD(PolThrActionsShort, kThrActionsShortLayout, command);
HC_LAYOUT_FIELD(PolThrActionsShort, kThrActionsShortLayout, message);

inline constexpr FieldLayout kThresholdCheckFields[] = {
    {"limit_percent", 0, 4}, {"growth_limit_percent", 4, 4}, {"option", 8, 4},
    {"fired", 12, 2147},     {"not_fired", 2159, 1891},      {"check_flags", 4050, 1},
    {"reserved", 4051, 6},
};
inline constexpr RecordLayout kThresholdCheckLayout = {"PolThresholdCheck", 4057,
                                                       kThresholdCheckFields, 7};
static_assert(sizeof(PolThresholdCheck) == kThresholdCheckLayout.uiSize);
static_assert(LayoutIsContiguous(kThresholdCheckLayout));
HC_LAYOUT_FIELD(PolThresholdCheck, kThresholdCheckLayout, limit_percent);
HC_LAYOUT_FIELD(PolThresholdCheck, kThresholdCheckLayout, growth_limit_percent);
HC_LAYOUT_FIELD(PolThresholdCheck, kThresholdCheckLayout, option);
HC_LAYOUT_FIELD(PolThresholdCheck, kThresholdCheckLayout, fired);
HC_LAYOUT_FIELD(PolThresholdCheck, kThresholdCheckLayout, not_fired);
HC_LAYOUT_FIELD(PolThresholdCheck, kThresholdCheckLayout, check_flags);
HC_LAYOUT_FIELD(PolThresholdCheck, kThresholdCheckLayout, reserved);

inline constexpr FieldLayout kThresholdFormFields[] = {
    {"head", 0, 1823},           {"space", 1823, 4057},  {"not_examined", 5880, 4057},
    {"full_forecast", 9937, 4057}, {"owner", 13994, 4057}, {"maximum_files", 18051, 4057},
    {"custom", 22108, 4057},
};
inline constexpr RecordLayout kThresholdFormLayout = {"KPOL_THRESHOLD_BUFFER", 26165,
                                                      kThresholdFormFields, 7};
static_assert(sizeof(KPOL_THRESHOLD_BUFFER) == kThresholdFormLayout.uiSize);
static_assert(LayoutIsContiguous(kThresholdFormLayout));
HC_LAYOUT_FIELD(KPOL_THRESHOLD_BUFFER, kThresholdFormLayout, head);
HC_LAYOUT_FIELD(KPOL_THRESHOLD_BUFFER, kThresholdFormLayout, space);
HC_LAYOUT_FIELD(KPOL_THRESHOLD_BUFFER, kThresholdFormLayout, not_examined);
HC_LAYOUT_FIELD(KPOL_THRESHOLD_BUFFER, kThresholdFormLayout, full_forecast);
HC_LAYOUT_FIELD(KPOL_THRESHOLD_BUFFER, kThresholdFormLayout, owner);
HC_LAYOUT_FIELD(KPOL_THRESHOLD_BUFFER, kThresholdFormLayout, maximum_files);
HC_LAYOUT_FIELD(KPOL_THRESHOLD_BUFFER, kThresholdFormLayout, custom);
static_assert(offsetof(KPOL_THRESHOLD_BUFFER, custom.fired) == 22120);
static_assert(offsetof(KPOL_THRESHOLD_BUFFER, custom.not_fired) == 24267);

// The printer: the header's name, record id, sequence id, parent id, type
// and creation time (no line end after the time).
std::ostream& operator<<(std::ostream& os, const KPOLICY_BUFFER& r);

}  // namespace hc
