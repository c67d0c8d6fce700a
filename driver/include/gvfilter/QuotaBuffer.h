// QUOTA_BUFFER: the 772-byte request record of every device-control request
// of the quota filter's control device, and the reply of the get request.
// Shared with user mode, so it uses standard headers only. A plain record:
// no thread-safety of its own.
#pragma once

#include <cstddef>
#include <cstdint>

// Request codes: CTL_CODE(FILE_DEVICE_FILE_SYSTEM, function, METHOD_BUFFERED,
// FILE_ANY_ACCESS), functions 0x899..0x89F (0x89E has no request).
constexpr uint32_t GvQuotaCtlCode(uint32_t function) { return (0x9u << 16) | (function << 2); }

constexpr uint32_t IOCTL_QUOTA_ADD = GvQuotaCtlCode(0x899);
constexpr uint32_t IOCTL_QUOTA_GET = GvQuotaCtlCode(0x89A);
constexpr uint32_t IOCTL_QUOTA_MODIFY = GvQuotaCtlCode(0x89B);
constexpr uint32_t IOCTL_QUOTA_DELETE = GvQuotaCtlCode(0x89C);
constexpr uint32_t IOCTL_QUOTA_RESCAN = GvQuotaCtlCode(0x89D);
constexpr uint32_t IOCTL_QUOTA_USE_WORKER = GvQuotaCtlCode(0x89F);
static_assert(IOCTL_QUOTA_ADD == 0x92264 && IOCTL_QUOTA_GET == 0x92268);
static_assert(IOCTL_QUOTA_MODIFY == 0x9226C && IOCTL_QUOTA_DELETE == 0x92270);
static_assert(IOCTL_QUOTA_RESCAN == 0x92274 && IOCTL_QUOTA_USE_WORKER == 0x9227C);

// Request flags (the low half of the 32-bit flags word; the high half is
// user_flags).
constexpr uint32_t QB_OWNER = 0x0002;            // owner entry, owner_sid valid
constexpr uint32_t QB_WILD = 0x0004;             // get: machine-wide enumeration
constexpr uint32_t QB_WILD_OWNER = 0x0008;       // get: next entry of the object
constexpr uint32_t QB_DELETE_ALL = 0x0010;       // delete: every entry
constexpr uint32_t QB_COMPLETE_IO = 0x0020;
constexpr uint32_t QB_ADVISORY = 0x0040;
constexpr uint32_t QB_FOUND = 0x0080;            // enumeration cursor is valid
constexpr uint32_t QB_EXCLUDE_DEFAULT = 0x0100;  // only with QB_OWNER
constexpr uint32_t QB_RESERVED_200 = 0x0200;
constexpr uint32_t QB_RESERVED_400 = 0x0400;
constexpr uint32_t QB_NO_SCAN = 0x0800;          // add, modify, delete
constexpr uint32_t QB_DISK_FULL = 0x1000;
// get on the control device: the object named by volume_name (the volume's
// NT device name) and object_path, looked up in the table without opening
// the object; any letter case, as an open would find it.
constexpr uint32_t QB_BY_NAME = 0x2000;

constexpr size_t QB_VOLUME_NAME_CHARS = 64;
constexpr size_t QB_OBJECT_PATH_CHARS = 260;
// An owner SID: revision, sub-authority count, 6-byte identifier authority,
// then count 32-bit sub-authorities; at most 15 of them (68 bytes).
constexpr size_t GV_SID_FIELD_BYTES = 72;
constexpr size_t GV_SID_MAX_SUB_AUTHORITIES = 15;

#pragma pack(push, 1)
struct QUOTA_BUFFER {
  int64_t perm_quota;       // permanent limit in bytes
  int64_t overdraft;        // bytes allowed above the limit
  int64_t high_water_mark;  // reply only
  int64_t used_quota;       // reply only
  uint8_t thresh_percent[5];
  // The entry's policy record id (0: none). Add and modify store a non-zero
  // id in the entry and keep the entry's id for 0; get replies with it.
  uint16_t record_id;
  uint8_t reserved;
  uint16_t flags;       // QB_*
  uint16_t user_flags;  // kept verbatim, no meaning to the filter
  uint32_t continuation;  // enumeration cursor: node's continuation number
  uint32_t entry_index;   // enumeration cursor: index in that node
  char16_t volume_name[QB_VOLUME_NAME_CHARS];   // zero-terminated
  char16_t object_path[QB_OBJECT_PATH_CHARS];   // zero-terminated
  uint8_t owner_sid[GV_SID_FIELD_BYTES];
};
#pragma pack(pop)

static_assert(sizeof(QUOTA_BUFFER) == 772);
static_assert(offsetof(QUOTA_BUFFER, perm_quota) == 0);
static_assert(offsetof(QUOTA_BUFFER, overdraft) == 8);
static_assert(offsetof(QUOTA_BUFFER, high_water_mark) == 16);
static_assert(offsetof(QUOTA_BUFFER, used_quota) == 24);
static_assert(offsetof(QUOTA_BUFFER, thresh_percent) == 32);
static_assert(offsetof(QUOTA_BUFFER, record_id) == 37);
static_assert(offsetof(QUOTA_BUFFER, reserved) == 39);
static_assert(offsetof(QUOTA_BUFFER, flags) == 40);
static_assert(offsetof(QUOTA_BUFFER, user_flags) == 42);
static_assert(offsetof(QUOTA_BUFFER, continuation) == 44);
static_assert(offsetof(QUOTA_BUFFER, entry_index) == 48);
static_assert(offsetof(QUOTA_BUFFER, volume_name) == 52);
static_assert(offsetof(QUOTA_BUFFER, object_path) == 180);
static_assert(offsetof(QUOTA_BUFFER, owner_sid) == 700);
