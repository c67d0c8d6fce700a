// The hot-file records: KHOT_BUFFER (58 bytes), the row of the hot-file
// table ("Hot.dat"), describing a frequently used file of an OpenVMS
// server; KHOT_DATA its counters and KHOT_FID (6 bytes) the OpenVMS file
// identifier, which also heads the hot-file entries of the engine's replies
// (big-endian u16 fields on the wire).
//
// Packed byte images stored in host order. Not safe for concurrent use of
// one object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "hc/RecordLayout.h"

namespace hc {

#pragma pack(push, 1)

struct KHOT_FID {
  KHOT_FID() { Clear(); }
  void Clear();
  // Swaps both u16 fields; the byte fields stay. Serves both directions.
  void ConvertHostToNetworkByteOrder();
  void ConvertNetworkToHostByteOrder() { ConvertHostToNetworkByteOrder(); }

  uint16_t KHOT_T_FID_NUM;
  uint16_t KHOT_T_SEQ_NUM;
  uint8_t KHOT_T_RVN_NUM;
  uint8_t KHOT_T_NMX_NUM;
};

struct KHOT_DATA {
  KHOT_DATA() { Clear(); }
  // Zeroes the six counters, the file identifier and the node.
  void Clear();

  uint32_t KHOT_T_TIME;
  uint32_t KHOT_T_READS;
  uint32_t KHOT_T_WRITES;
  uint32_t KHOT_T_OPENS;
  uint32_t KHOT_T_READERS;
  uint32_t KHOT_T_WRITERS;
  KHOT_FID KHOT_T_FID;
  uint32_t KHOT_T_NODE;
};

struct KHOT_BUFFER {
  KHOT_BUFFER();
  // Zeroes the record id, the 20 name bytes and the data.
  void Clear();

  uint32_t GetRecordId() const { return KHOT_L_OID; }
  void SetRecordId(uint32_t ui) { KHOT_L_OID = ui; }
  // The hot-file table has no parents.
  uint32_t GetParentId() const { return 0; }
  void SetParentId(uint32_t) {}
  char* GetName() { return KHOT_T_NAME; }
  // At most 19 characters, zero-filled; offset 23 zero.
  void SetName(const char* pcName);
  uint32_t GetTime() const { return KHOT_R_DATA.KHOT_T_TIME; }
  void SetTime(uint32_t uiSeconds) { KHOT_R_DATA.KHOT_T_TIME = uiSeconds; }

  uint32_t KHOT_L_OID;
  char KHOT_T_NAME[20];
  KHOT_DATA KHOT_R_DATA;
};

#pragma pack(pop)

inline constexpr FieldLayout kKhotFidFields[] = {{"KHOT_T_FID_NUM", 0, 2},
                                                 {"KHOT_T_SEQ_NUM", 2, 2},
                                                 {"KHOT_T_RVN_NUM", 4, 1},
                                                 {"KHOT_T_NMX_NUM", 5, 1}};
inline constexpr RecordLayout kKhotFidLayout = {"KHOT_FID", 6, kKhotFidFields, 4};
static_assert(sizeof(KHOT_FID) == kKhotFidLayout.uiSize);
static_assert(LayoutIsContiguous(kKhotFidLayout));
HC_LAYOUT_FIELD(KHOT_FID, kKhotFidLayout, KHOT_T_FID_NUM);
HC_LAYOUT_FIELD(KHOT_FID, kKhotFidLayout, KHOT_T_SEQ_NUM);
HC_LAYOUT_FIELD(KHOT_FID, kKhotFidLayout, KHOT_T_RVN_NUM);
HC_LAYOUT_FIELD(KHOT_FID, kKhotFidLayout, KHOT_T_NMX_NUM);

inline constexpr FieldLayout kKhotDataFields[] = {
    {"KHOT_T_TIME", 0, 4},    {"KHOT_T_READS", 4, 4},    {"KHOT_T_WRITES", 8, 4},
    {"KHOT_T_OPENS", 12, 4},  {"KHOT_T_READERS", 16, 4}, {"KHOT_T_WRITERS", 20, 4},
    {"KHOT_T_FID", 24, 6},    {"KHOT_T_NODE", 30, 4},
};
inline constexpr RecordLayout kKhotDataLayout = {"KHOT_DATA", 34, kKhotDataFields, 8};
static_assert(sizeof(KHOT_DATA) == kKhotDataLayout.uiSize);
static_assert(LayoutIsContiguous(kKhotDataLayout));
HC_LAYOUT_FIELD(KHOT_DATA, kKhotDataLayout, KHOT_T_TIME);
HC_LAYOUT_FIELD(KHOT_DATA, kKhotDataLayout, KHOT_T_READS);
HC_LAYOUT_FIELD(KHOT_DATA, kKhotDataLayout, KHOT_T_WRITES);
HC_LAYOUT_FIELD(KHOT_DATA, kKhotDataLayout, KHOT_T_OPENS);
HC_LAYOUT_FIELD(KHOT_DATA, kKhotDataLayout, KHOT_T_READERS);
HC_LAYOUT_FIELD(KHOT_DATA, kKhotDataLayout, KHOT_T_WRITERS);
HC_LAYOUT_FIELD(KHOT_DATA, kKhotDataLayout, KHOT_T_FID);
HC_LAYOUT_FIELD(KHOT_DATA, kKhotDataLayout, KHOT_T_NODE);

inline constexpr FieldLayout kKhotBufferFields[] = {
    {"KHOT_L_OID", 0, 4}, {"KHOT_T_NAME", 4, 20}, {"KHOT_R_DATA", 24, 34}};
inline constexpr RecordLayout kKhotBufferLayout = {"KHOT_BUFFER", 58, kKhotBufferFields, 3};
static_assert(sizeof(KHOT_BUFFER) == kKhotBufferLayout.uiSize);
static_assert(LayoutIsContiguous(kKhotBufferLayout));
HC_LAYOUT_FIELD(KHOT_BUFFER, kKhotBufferLayout, KHOT_L_OID);
HC_LAYOUT_FIELD(KHOT_BUFFER, kKhotBufferLayout, KHOT_T_NAME);
HC_LAYOUT_FIELD(KHOT_BUFFER, kKhotBufferLayout, KHOT_R_DATA);

// The record as text, one " <name>= <value>" line per field.
std::ostream& operator<<(std::ostream& os, const KHOT_BUFFER& r);

}  // namespace hc
