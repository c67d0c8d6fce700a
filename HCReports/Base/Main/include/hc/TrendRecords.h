// The trend records: per object (type 27) and per owner on it (type 28),
// the counts and sizes gathered by the trend report so that growth can be
// followed over time. TrendHeader (112 bytes) is a KREC_HEADER under the
// KTND_ names and one reserved word; KTND_R_NTSTRUCT holds one owner's
// values; KTREND_BUFFER (412 bytes) is the row of the trend table, written
// by copying a KTREND_NT_BUFFER (252 bytes) over its start.
//
// Packed byte images stored in host order. Not safe for concurrent use of
// one object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "hc/RecordLayout.h"
#include "hc/SecurityId.h"

namespace hc {

// Types of a trend record.
inline constexpr uint32_t kTrendWholeObject = 27;
inline constexpr uint32_t kTrendOwner = 28;

#pragma pack(push, 1)

struct TrendHeader {
  TrendHeader() { Clear(); }
  // Zeroes the header fields (not the fillers) and the reserved word.
  void Clear();

  uint32_t GetRecordId() const { return KTND_L_OID; }
  uint32_t GetParentId() const { return KTND_L_PARENT_ID; }
  char* GetName() { return KTND_T_NAME; }
  void SetRecordId(uint32_t ui) { KTND_L_OID = ui; }
  void SetParentId(uint32_t ui) { KTND_L_PARENT_ID = ui; }
  // At most 64 characters, zero-filled; offset 80 zero.
  void SetName(const char* pcName);
  // At most 12 characters, zero-filled; offset 96 zero.
  void SetTime(const char* pcTime);

  uint32_t KTND_L_OID;
  uint32_t KTND_L_SEQID;
  uint32_t KTND_L_PARENT_ID;
  uint32_t KTND_L_TYPE;
  char KTND_T_NAME[65];
  uint8_t _filler1[3];
  char KTND_T_TIME[13];
  uint8_t _filler2[3];
  uint32_t KTND_L_OWNER;
  uint32_t KTND_L_PROT;
  // In a record of types 27 and 28: the Kb in one of the values' used,
  // free and total blocks when more than one (a volume past 4 TiB), else 0.
  uint32_t KTND_L_RESERVED;
};

struct KTND_R_NTSTRUCT {
  KTND_R_NTSTRUCT() { Clear(); }
  // Zeroes the 56 bytes from 84; the security id stays.
  void Clear();

  NT_SecurityId owner;  // zero for the whole object
  uint32_t files;
  uint32_t files_kb;
  uint32_t aged_files;
  uint32_t aged_kb;
  uint32_t accessed_files;
  uint32_t accessed_kb;
  uint32_t new_files;
  uint32_t new_kb;
  uint32_t large_files;
  uint32_t large_kb;
  uint32_t duplicate_kb;
  uint32_t used_blocks;
  uint32_t free_blocks;
  uint32_t total_blocks;
};

struct KTND_R_NT_THRESHOLDS {
  KTND_R_NT_THRESHOLDS() { Clear(); }
  // Zeroes the 24 bytes from 84.
  void Clear();

  NT_SecurityId owner;
  uint32_t files;
  uint32_t files_kb;
  uint32_t aged_files;
  uint32_t aged_kb;
  uint32_t accessed_files;
  uint32_t accessed_kb;
};

struct KTREND_NT_BUFFER {
  KTREND_NT_BUFFER() { Clear(); }
  void Clear() { values.Clear(); }

  TrendHeader header;
  KTND_R_NTSTRUCT values;
};

struct KTREND_BUFFER {
  KTREND_BUFFER();
  // Zeroes the header fields and the 300 payload bytes.
  void Clear();
  // Copies a whole KTREND_NT_BUFFER over the first 252 bytes; the rest of
  // the payload stays as it is.
  void SetFrom(const KTREND_NT_BUFFER& r);

  uint32_t GetRecordId() const { return header.GetRecordId(); }
  uint32_t GetParentId() const { return header.GetParentId(); }
  char* GetName() { return header.GetName(); }
  void SetRecordId(uint32_t ui) { header.SetRecordId(ui); }
  void SetParentId(uint32_t ui) { header.SetParentId(ui); }
  void SetName(const char* pcName) { header.SetName(pcName); }
  void SetTime(const char* pcTime) { header.SetTime(pcTime); }

  TrendHeader header;
  uint8_t payload[300];
};

#pragma pack(pop)

inline constexpr FieldLayout kTrendHeaderFields[] = {
    {"KTND_L_OID", 0, 4},    {"KTND_L_SEQID", 4, 4},  {"KTND_L_PARENT_ID", 8, 4},
    {"KTND_L_TYPE", 12, 4},  {"KTND_T_NAME", 16, 65}, {"_filler1", 81, 3},
    {"KTND_T_TIME", 84, 13}, {"_filler2", 97, 3},     {"KTND_L_OWNER", 100, 4},
    {"KTND_L_PROT", 104, 4}, {"KTND_L_RESERVED", 108, 4},
};
inline constexpr RecordLayout kTrendHeaderLayout = {"TrendHeader", 112, kTrendHeaderFields, 11};
static_assert(sizeof(TrendHeader) == kTrendHeaderLayout.uiSize);
static_assert(LayoutIsContiguous(kTrendHeaderLayout));
HC_LAYOUT_FIELD(TrendHeader, kTrendHeaderLayout, KTND_L_OID);
HC_LAYOUT_FIELD(TrendHeader, kTrendHeaderLayout, KTND_L_SEQID);
HC_LAYOUT_FIELD(TrendHeader, kTrendHeaderLayout, KTND_L_PARENT_ID);
HC_LAYOUT_FIELD(TrendHeader, kTrendHeaderLayout, KTND_L_TYPE);
HC_LAYOUT_FIELD(TrendHeader, kTrendHeaderLayout, KTND_T_NAME);
HC_LAYOUT_FIELD(TrendHeader, kTrendHeaderLayout, _filler1);
HC_LAYOUT_FIELD(TrendHeader, kTrendHeaderLayout, KTND_T_TIME);
HC_LAYOUT_FIELD(TrendHeader, kTrendHeaderLayout, _filler2);
HC_LAYOUT_FIELD(TrendHeader, kTrendHeaderLayout, KTND_L_OWNER);
HC_LAYOUT_FIELD(TrendHeader, kTrendHeaderLayout, KTND_L_PROT);
HC_LAYOUT_FIELD(TrendHeader, kTrendHeaderLayout, KTND_L_RESERVED);

inline constexpr FieldLayout kNtStructFields[] = {
    {"owner", 0, 84},         {"files", 84, 4},          {"files_kb", 88, 4},
    {"aged_files", 92, 4},    {"aged_kb", 96, 4},        {"accessed_files", 100, 4},
    {"accessed_kb", 104, 4},  {"new_files", 108, 4},     {"new_kb", 112, 4},
    {"large_files", 116, 4},  {"large_kb", 120, 4},      {"duplicate_kb", 124, 4},
    {"used_blocks", 128, 4},  {"free_blocks", 132, 4},   {"total_blocks", 136, 4},
};
inline constexpr RecordLayout kNtStructLayout = {"KTND_R_NTSTRUCT", 140, kNtStructFields, 15};
static_assert(sizeof(KTND_R_NTSTRUCT) == kNtStructLayout.uiSize);
static_assert(LayoutIsContiguous(kNtStructLayout));
HC_LAYOUT_FIELD(KTND_R_NTSTRUCT, kNtStructLayout, owner);
HC_LAYOUT_FIELD(KTND_R_NTSTRUCT, kNtStructLayout, files);
HC_LAYOUT_FIELD(KTND_R_NTSTRUCT, kNtStructLayout, files_kb);
HC_LAYOUT_FIELD(KTND_R_NTSTRUCT, kNtStructLayout, aged_files);
HC_LAYOUT_FIELD(KTND_R_NTSTRUCT, kNtStructLayout, aged_kb);
HC_LAYOUT_FIELD(KTND_R_NTSTRUCT, kNtStructLayout, accessed_files);
HC_LAYOUT_FIELD(KTND_R_NTSTRUCT, kNtStructLayout, accessed_kb);
HC_LAYOUT_FIELD(KTND_R_NTSTRUCT, kNtStructLayout, new_files);
HC_LAYOUT_FIELD(KTND_R_NTSTRUCT, kNtStructLayout, new_kb);
HC_LAYOUT_FIELD(KTND_R_NTSTRUCT, kNtStructLayout, large_files);
HC_LAYOUT_FIELD(KTND_R_NTSTRUCT, kNtStructLayout, large_kb);
HC_LAYOUT_FIELD(KTND_R_NTSTRUCT, kNtStructLayout, duplicate_kb);
HC_LAYOUT_FIELD(KTND_R_NTSTRUCT, kNtStructLayout, used_blocks);
HC_LAYOUT_FIELD(KTND_R_NTSTRUCT, kNtStructLayout, free_blocks);
HC_LAYOUT_FIELD(KTND_R_NTSTRUCT, kNtStructLayout, total_blocks);

// The thresholds record is the first seven fields of the values.
inline constexpr RecordLayout kNtThresholdsLayout = {"KTND_R_NT_THRESHOLDS", 108, kNtStructFields,
                                                     7};
static_assert(sizeof(KTND_R_NT_THRESHOLDS) == kNtThresholdsLayout.uiSize);
static_assert(LayoutIsContiguous(kNtThresholdsLayout));
HC_LAYOUT_FIELD(KTND_R_NT_THRESHOLDS, kNtThresholdsLayout, owner);
HC_LAYOUT_FIELD(KTND_R_NT_THRESHOLDS, kNtThresholdsLayout, files_kb);
HC_LAYOUT_FIELD(KTND_R_NT_THRESHOLDS, kNtThresholdsLayout, accessed_kb);

inline constexpr FieldLayout kTrendNtBufferFields[] = {{"header", 0, 112}, {"values", 112, 140}};
inline constexpr RecordLayout kTrendNtBufferLayout = {"KTREND_NT_BUFFER", 252, kTrendNtBufferFields,
                                                      2};
static_assert(sizeof(KTREND_NT_BUFFER) == kTrendNtBufferLayout.uiSize);
static_assert(LayoutIsContiguous(kTrendNtBufferLayout));
HC_LAYOUT_FIELD(KTREND_NT_BUFFER, kTrendNtBufferLayout, header);
HC_LAYOUT_FIELD(KTREND_NT_BUFFER, kTrendNtBufferLayout, values);

inline constexpr FieldLayout kTrendBufferFields[] = {{"header", 0, 112}, {"payload", 112, 300}};
inline constexpr RecordLayout kTrendBufferLayout = {"KTREND_BUFFER", 412, kTrendBufferFields, 2};
static_assert(sizeof(KTREND_BUFFER) == kTrendBufferLayout.uiSize);
static_assert(LayoutIsContiguous(kTrendBufferLayout));
HC_LAYOUT_FIELD(KTREND_BUFFER, kTrendBufferLayout, header);
HC_LAYOUT_FIELD(KTREND_BUFFER, kTrendBufferLayout, payload);

// The header as text: "[0:112] Object Buffer:" and one line per field.
std::ostream& operator<<(std::ostream& os, const TrendHeader& r);

}  // namespace hc
