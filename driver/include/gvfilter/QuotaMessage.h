// QUOTA_SERVER_MESSAGE: the filter's event message, the one record it sends
// to user mode. The filter writes it whole, one message per pipe message,
// into "\Device\NamedPipe\GvDriverToServerConduit"; the policy service reads
// it from "\\.\pipe\GvDriverToServerConduit". 1,527 bytes, packed,
// little-endian, zero-filled before it is built. Names are UCS-2 (char16_t),
// each cut so that it keeps at least one terminating zero inside its field.
// SIDs take (sub-authority count x 4 + 8) bytes at the start of their 72-byte
// field, the rest zero.
//
// This header is shared with user mode and uses only standard headers. The
// record is plain data: safe across threads as any value is.
#pragma once

#include <cstddef>
#include <cstdint>

// Message types (the `type` field).
enum eGVMsgType : uint16_t {
  eGVMsgThresholdExceeded = 0,  // used_quota rose above threshold `level`
  eGVMsgPermQuotaExceeded = 1,  // used_quota rose above perm_quota
  eGVMsgWriteRefused = 2,       // an operation was refused by the entry
  eGVMsgOverDraftExceeded = 3,  // used_quota rose above perm_quota + overdraft
  eGVMsgObjectDeleted = 4,      // the quota object's directory was deleted
  eGVMsgObjectRenamed = 5,      // the quota object moved with its directory
};

constexpr size_t QSM_VOLUME_CHARS = 64;  // object_volume, file_volume
constexpr size_t QSM_PATH_CHARS = 260;   // object_path, file_path, old path
constexpr size_t QSM_SID_BYTES = 72;

// flags bit 0: the entry is an owner entry and owner_sid is filled.
constexpr uint32_t QSM_OWNER_ENTRY = 0x1;
// flags bit 1 (type 0): the threshold was crossed because the entry's limit
// was lowered below its usage, not by a write; user_sid is the account that
// changed the limit.
constexpr uint32_t QSM_LIMIT_CHANGE = 0x2;
// flags bits 8-23: the policy record id of the entry (types 0-3) or of the
// object's first entry that has one (types 4 and 5); 0 when it has none.
constexpr uint32_t QSM_RECORD_ID_SHIFT = 8;
constexpr uint32_t qsm_record_id(uint32_t flags) { return (flags >> QSM_RECORD_ID_SHIFT) & 0xFFFF; }
// flags bits 24-31 (type 0): the percentage of the threshold crossed, as
// the entry had it then (0 for other types).
constexpr uint32_t QSM_PERCENT_SHIFT = 24;
constexpr uint32_t qsm_percent(uint32_t flags) { return flags >> QSM_PERCENT_SHIFT; }

// Type 5 keeps the object's old path in the 520 bytes from offset 650 (over
// owner_sid, file_volume and the start of file_path).
constexpr size_t QSM_OLD_PATH_OFFSET = 650;

#pragma pack(push, 1)
struct QUOTA_SERVER_MESSAGE {
  uint16_t type;
  char16_t object_volume[QSM_VOLUME_CHARS];
  char16_t object_path[QSM_PATH_CHARS];
  uint8_t owner_sid[QSM_SID_BYTES];
  char16_t file_volume[QSM_VOLUME_CHARS];
  char16_t file_path[QSM_PATH_CHARS];
  uint8_t file_owner_sid[QSM_SID_BYTES];
  uint8_t user_sid[QSM_SID_BYTES];
  int64_t used_quota;
  uint8_t level;
  uint32_t flags;
};
#pragma pack(pop)

static_assert(sizeof(QUOTA_SERVER_MESSAGE) == 1527);
static_assert(offsetof(QUOTA_SERVER_MESSAGE, type) == 0);
static_assert(offsetof(QUOTA_SERVER_MESSAGE, object_volume) == 2);
static_assert(offsetof(QUOTA_SERVER_MESSAGE, object_path) == 130);
static_assert(offsetof(QUOTA_SERVER_MESSAGE, owner_sid) == 650);
static_assert(offsetof(QUOTA_SERVER_MESSAGE, file_volume) == 722);
static_assert(offsetof(QUOTA_SERVER_MESSAGE, file_path) == 850);
static_assert(offsetof(QUOTA_SERVER_MESSAGE, file_owner_sid) == 1370);
static_assert(offsetof(QUOTA_SERVER_MESSAGE, user_sid) == 1442);
static_assert(offsetof(QUOTA_SERVER_MESSAGE, used_quota) == 1514);
static_assert(offsetof(QUOTA_SERVER_MESSAGE, level) == 1522);
static_assert(offsetof(QUOTA_SERVER_MESSAGE, flags) == 1523);
static_assert(QSM_OLD_PATH_OFFSET + QSM_PATH_CHARS * 2 <= 1170);
