// The server records: KSRV_BUFFER (2,128 bytes), the row of the server
// table ("Servers.dat") with its own short header, and KSRV_INFO (516
// bytes), the server information a server module sends in answer to the
// server-information request (big-endian integers on the wire).
//
// Packed byte images. Not safe for concurrent use of one object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hc/RecordLayout.h"

namespace hc {

#pragma pack(push, 1)

struct KSRV_BUFFER {
  KSRV_BUFFER();
  // Zeroes record id, parent id, time, the 65 name bytes and the data.
  void Clear();

  uint32_t GetRecordId() const { return KSRV_L_OID; }
  uint32_t GetParentId() const { return KSRV_L_PARENT_ID; }
  char* GetName() { return KSRV_T_NAME; }
  void SetRecordId(uint32_t ui) { KSRV_L_OID = ui; }
  void SetParentId(uint32_t ui) { KSRV_L_PARENT_ID = ui; }
  // At most 64 characters, zero-filled; byte 76 is not written.
  void SetName(const char* pcName);
  uint32_t GetTime() const { return KSRV_L_TIME; }
  void SetTime(uint32_t uiSeconds) { KSRV_L_TIME = uiSeconds; }

  uint32_t KSRV_L_OID;
  uint32_t KSRV_L_PARENT_ID;
  uint32_t KSRV_L_TIME;
  char KSRV_T_NAME[65];
  uint8_t _filler1[3];
  uint8_t KSRV_R_DATA[2048];
};

struct KSRV_INFO {
  static constexpr uint32_t kRecordLength = 516;

  KSRV_INFO() {}
  // Zeroes every field except the two fillers.
  void Clear();
  // Swap the u32 fields at 0, 76, 96, 100 and the u16 fields at 4 and 6.
  void ConvertHostToNetworkByteOrder();
  void ConvertNetworkToHostByteOrder() { ConvertHostToNetworkByteOrder(); }

  uint32_t record_length;
  uint16_t release_level;
  uint16_t release_id_level;
  char node_name[65];
  uint8_t _filler1[3];
  uint32_t reserved1;
  char reserved2[16];
  uint32_t reserved3;
  uint32_t reserved4;
  char reserved5[24];
  char object_spec[257];
  uint8_t _filler2[3];
  char os_text[64];
  char cpu_text[64];
};

#pragma pack(pop)

inline constexpr FieldLayout kKsrvBufferFields[] = {
    {"KSRV_L_OID", 0, 4}, {"KSRV_L_PARENT_ID", 4, 4}, {"KSRV_L_TIME", 8, 4},
    {"KSRV_T_NAME", 12, 65}, {"_filler1", 77, 3}, {"KSRV_R_DATA", 80, 2048}};
inline constexpr RecordLayout kKsrvBufferLayout = {"KSRV_BUFFER", 2128, kKsrvBufferFields, 6};
// What the first construction logs: the size line only.
inline constexpr RecordLayout kKsrvBufferLogLayout = {"KSRV_BUFFER", 2128, kKsrvBufferFields, 0};
static_assert(sizeof(KSRV_BUFFER) == kKsrvBufferLayout.uiSize);
static_assert(LayoutIsContiguous(kKsrvBufferLayout));
HC_LAYOUT_FIELD(KSRV_BUFFER, kKsrvBufferLayout, KSRV_L_OID);
HC_LAYOUT_FIELD(KSRV_BUFFER, kKsrvBufferLayout, KSRV_L_PARENT_ID);
HC_LAYOUT_FIELD(KSRV_BUFFER, kKsrvBufferLayout, KSRV_L_TIME);
HC_LAYOUT_FIELD(KSRV_BUFFER, kKsrvBufferLayout, KSRV_T_NAME);
HC_LAYOUT_FIELD(KSRV_BUFFER, kKsrvBufferLayout, _filler1);
HC_LAYOUT_FIELD(KSRV_BUFFER, kKsrvBufferLayout, KSRV_R_DATA);

inline constexpr FieldLayout kKsrvInfoFields[] = {
    {"record_length", 0, 4},  {"release_level", 4, 2},  {"release_id_level", 6, 2},
    {"node_name", 8, 65},     {"_filler1", 73, 3},      {"reserved1", 76, 4},
    {"reserved2", 80, 16},    {"reserved3", 96, 4},     {"reserved4", 100, 4},
    {"reserved5", 104, 24},   {"object_spec", 128, 257}, {"_filler2", 385, 3},
    {"os_text", 388, 64},     {"cpu_text", 452, 64},
};
inline constexpr RecordLayout kKsrvInfoLayout = {"KSRV_INFO", 516, kKsrvInfoFields, 14};
static_assert(sizeof(KSRV_INFO) == kKsrvInfoLayout.uiSize);
static_assert(LayoutIsContiguous(kKsrvInfoLayout));
HC_LAYOUT_FIELD(KSRV_INFO, kKsrvInfoLayout, record_length);
HC_LAYOUT_FIELD(KSRV_INFO, kKsrvInfoLayout, release_level);
HC_LAYOUT_FIELD(KSRV_INFO, kKsrvInfoLayout, release_id_level);
HC_LAYOUT_FIELD(KSRV_INFO, kKsrvInfoLayout, node_name);
HC_LAYOUT_FIELD(KSRV_INFO, kKsrvInfoLayout, _filler1);
HC_LAYOUT_FIELD(KSRV_INFO, kKsrvInfoLayout, reserved1);
HC_LAYOUT_FIELD(KSRV_INFO, kKsrvInfoLayout, reserved2);
HC_LAYOUT_FIELD(KSRV_INFO, kKsrvInfoLayout, reserved3);
HC_LAYOUT_FIELD(KSRV_INFO, kKsrvInfoLayout, reserved4);
HC_LAYOUT_FIELD(KSRV_INFO, kKsrvInfoLayout, reserved5);
HC_LAYOUT_FIELD(KSRV_INFO, kKsrvInfoLayout, object_spec);
HC_LAYOUT_FIELD(KSRV_INFO, kKsrvInfoLayout, _filler2);
HC_LAYOUT_FIELD(KSRV_INFO, kKsrvInfoLayout, os_text);
HC_LAYOUT_FIELD(KSRV_INFO, kKsrvInfoLayout, cpu_text);

}  // namespace hc
