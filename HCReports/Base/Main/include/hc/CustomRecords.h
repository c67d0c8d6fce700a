// The configuration records of the engine's configuration table
// ("Configure.dat"): KCUSDB_BUFFER (70,980 bytes), a header whose type is
// the configuration kind and a payload laid out by kind, and the general
// configuration of kind 3, KCUS_MSG_BUFFER (8,744 bytes), which names the
// data files of the other tables and the hosts table. The event-log message
// record KCUS_SERVER_DATA of this family is in hc/KCusServerData.h.
//
// Packed byte images stored in host order. Configure.dat may be written by
// tools outside the system, so a record read from it is closed with
// TerminateTexts before any text of it is used. Not safe for concurrent use
// of one object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hc/KCusServerData.h"
#include "hc/MailInfo.h"
#include "hc/RecordHeader.h"
#include "hc/RecordLayout.h"

namespace hc {

// The configuration kind of the general configuration.
inline constexpr uint32_t kConfigurationGeneral = 3;

// Bytes the configuration reader copies for a kind (header included); 0 for
// a kind that has none.
uint32_t ConfigurationKindSize(int32_t iKind);

#pragma pack(push, 1)

// The KREC_HEADER of a configuration record; its type is the kind.
struct CustomizeHeader : KREC_HEADER {};

class KCUS_FLAGS {
 public:
  KCUS_FLAGS() { Clear(); }
  void Clear() { _uiFlags = 0; }
  uint32_t _uiFlags;  // no bit is defined
};

struct KCUST_DATA {
  static constexpr size_t kPathSize = 256;

  KCUST_DATA() { Clear(); }
  // Zeroes the twenty texts, the seven paths and the hosts path; the
  // MailInfo keeps its contents.
  void Clear();

  char texts[20][kPathSize];
  char trend_path[kPathSize];
  char policy_path[kPathSize];
  char schedule_path[kPathSize];
  char object_path[kPathSize];
  char audit_path[kPathSize];
  char object2_path[kPathSize];
  char reserved_path[kPathSize];
  MailInfo mail;
  char hosts_path[kPathSize];
};

struct KCUS_MSG_BUFFER {
  KCUS_MSG_BUFFER() { Clear(); }
  // Clears the header fields, the data and the flags.
  void Clear();
  // Puts a zero into the last byte of every text field (header, data and
  // mail), so a record from outside never runs past a field. 1 when some
  // field had no terminator of its own, else 0.
  int32_t TerminateTexts();

  CustomizeHeader KCUS_HEADER;
  KCUST_DATA KCUS_DATA;
  KCUS_FLAGS KCUS_B_FLAGS;
};

struct KCUSDB_BUFFER {
  static constexpr size_t kPayloadSize = 70872;

  KCUSDB_BUFFER();
  // Zeroes the payload; the header stays. 0.
  int32_t Clear();

  uint32_t GetRecordId() const { return KCUS_HEADER.record_id; }
  uint32_t GetParentId() const { return KCUS_HEADER.parent_id; }
  char* GetName() { return KCUS_HEADER.name; }
  void SetRecordId(uint32_t ui) { KCUS_HEADER.record_id = ui; }
  void SetParentId(uint32_t ui) { KCUS_HEADER.parent_id = ui; }
  void SetName(const char* pcName) { KCUS_HEADER.SetName(pcName); }
  void SetTime(const char* pcTime) { KCUS_HEADER.SetTime(pcTime); }

  CustomizeHeader KCUS_HEADER;
  uint8_t KCUS_PAYLOAD[kPayloadSize];
};

#pragma pack(pop)

inline constexpr FieldLayout kKcustDataFields[] = {
    {"texts", 0, 5120},         {"trend_path", 5120, 256},    {"policy_path", 5376, 256},
    {"schedule_path", 5632, 256}, {"object_path", 5888, 256},  {"audit_path", 6144, 256},
    {"object2_path", 6400, 256},  {"reserved_path", 6656, 256}, {"mail", 6912, 1464},
    {"hosts_path", 8376, 256},
};
inline constexpr RecordLayout kKcustDataLayout = {"KCUST_DATA", 8632, kKcustDataFields, 10};
static_assert(sizeof(KCUST_DATA) == kKcustDataLayout.uiSize);
static_assert(LayoutIsContiguous(kKcustDataLayout));
HC_LAYOUT_FIELD(KCUST_DATA, kKcustDataLayout, texts);
HC_LAYOUT_FIELD(KCUST_DATA, kKcustDataLayout, trend_path);
HC_LAYOUT_FIELD(KCUST_DATA, kKcustDataLayout, policy_path);
HC_LAYOUT_FIELD(KCUST_DATA, kKcustDataLayout, schedule_path);
HC_LAYOUT_FIELD(KCUST_DATA, kKcustDataLayout, object_path);
HC_LAYOUT_FIELD(KCUST_DATA, kKcustDataLayout, audit_path);
HC_LAYOUT_FIELD(KCUST_DATA, kKcustDataLayout, object2_path);
HC_LAYOUT_FIELD(KCUST_DATA, kKcustDataLayout, reserved_path);
HC_LAYOUT_FIELD(KCUST_DATA, kKcustDataLayout, mail);
HC_LAYOUT_FIELD(KCUST_DATA, kKcustDataLayout, hosts_path);

inline constexpr FieldLayout kKcusMsgBufferFields[] = {
    {"KCUS_HEADER", 0, 108}, {"KCUS_DATA", 108, 8632}, {"KCUS_B_FLAGS", 8740, 4}};
inline constexpr RecordLayout kKcusMsgBufferLayout = {"KCUS_MSG_BUFFER", 8744,
                                                      kKcusMsgBufferFields, 3};
static_assert(sizeof(KCUS_MSG_BUFFER) == kKcusMsgBufferLayout.uiSize);
static_assert(LayoutIsContiguous(kKcusMsgBufferLayout));
HC_LAYOUT_FIELD(KCUS_MSG_BUFFER, kKcusMsgBufferLayout, KCUS_HEADER);
HC_LAYOUT_FIELD(KCUS_MSG_BUFFER, kKcusMsgBufferLayout, KCUS_DATA);
HC_LAYOUT_FIELD(KCUS_MSG_BUFFER, kKcusMsgBufferLayout, KCUS_B_FLAGS);
// The table paths at the record offsets the database front end names.
static_assert(offsetof(KCUS_MSG_BUFFER, KCUS_DATA.trend_path) == 5228);
static_assert(offsetof(KCUS_MSG_BUFFER, KCUS_DATA.policy_path) == 5484);
static_assert(offsetof(KCUS_MSG_BUFFER, KCUS_DATA.schedule_path) == 5740);
static_assert(offsetof(KCUS_MSG_BUFFER, KCUS_DATA.object_path) == 5996);
static_assert(offsetof(KCUS_MSG_BUFFER, KCUS_DATA.audit_path) == 6252);
static_assert(offsetof(KCUS_MSG_BUFFER, KCUS_DATA.object2_path) == 6508);
static_assert(offsetof(KCUS_MSG_BUFFER, KCUS_DATA.hosts_path) == 8484);

inline constexpr FieldLayout kKcusdbBufferFields[] = {{"KCUS_HEADER", 0, 108},
                                                      {"KCUS_PAYLOAD", 108, 70872}};
inline constexpr RecordLayout kKcusdbBufferLayout = {"KCUSDB_BUFFER", 70980, kKcusdbBufferFields,
                                                     2};
static_assert(sizeof(KCUSDB_BUFFER) == kKcusdbBufferLayout.uiSize);
static_assert(LayoutIsContiguous(kKcusdbBufferLayout));
HC_LAYOUT_FIELD(KCUSDB_BUFFER, kKcusdbBufferLayout, KCUS_HEADER);
HC_LAYOUT_FIELD(KCUSDB_BUFFER, kKcusdbBufferLayout, KCUS_PAYLOAD);

inline constexpr FieldLayout kKcusServerDataFields[] = {
    {"KCUS_T_MESSAGE", 0, 1025}, {"KCUS_T_SERVER", 1025, 257}, {"KCUS_L_SEVERITY", 1282, 4}};
inline constexpr RecordLayout kKcusServerDataLayout = {"KCUS_SERVER_DATA", 1286,
                                                       kKcusServerDataFields, 3};
static_assert(sizeof(KCUS_SERVER_DATA) == kKcusServerDataLayout.uiSize);
static_assert(LayoutIsContiguous(kKcusServerDataLayout));
HC_LAYOUT_FIELD(KCUS_SERVER_DATA, kKcusServerDataLayout, KCUS_T_MESSAGE);
HC_LAYOUT_FIELD(KCUS_SERVER_DATA, kKcusServerDataLayout, KCUS_T_SERVER);
HC_LAYOUT_FIELD(KCUS_SERVER_DATA, kKcusServerDataLayout, KCUS_L_SEVERITY);

}  // namespace hc
