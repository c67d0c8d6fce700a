// The schedule record KSCHEDULE_BUFFER (1,181 bytes): a command to be run
// later, written by a threshold action with a follow-up delay. A
// KREC_HEADER and the schedule data KSCH_BUFFER with its two flag words.
// Stored byte for byte in the schedule table (host order).
//
// Packed byte images. Not safe for concurrent use of one object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "hc/RecordHeader.h"
#include "hc/RecordLayout.h"

namespace hc {

// Bits of KSCH_FLAGS.
enum : uint32_t {
  kSchPaused = 0x01,
  kSchIdle = 0x02,
  kSchStarted = 0x04,
  kSchContainer = 0x10,
  kSchRunning = 0x20,
  kSchFollowUp = 0x40,  // set on every follow-up schedule of a threshold action
};

#pragma pack(push, 1)

class KSCH_FLAGS {
 public:
  KSCH_FLAGS() { Clear(); }
  void Clear() { _uiFlags = 0; }
  // 1 when any bit of uiMask is set, else 0.
  int32_t IsFlagOn(uint32_t uiMask) const { return (_uiFlags & uiMask) != 0 ? 1 : 0; }
  void TurnFlagOn(uint32_t uiMask) { _uiFlags |= uiMask; }

  uint32_t _uiFlags;
};

class KSCH_FREQUENCYFLAGS {
 public:
  KSCH_FREQUENCYFLAGS() { Clear(); }
  void Clear() { _uiFlags = 0; }

  uint32_t _uiFlags;  // no bit is defined
};

struct KSCH_BUFFER {
  KSCH_BUFFER() { Clear(); }
  // Zeroes the seven integers, the time text, the four texts and both flag
  // words.
  void Clear();

  uint32_t revision_time;
  uint32_t delay;
  uint32_t last_execution_time;
  uint32_t reserved[4];
  char reserved_time[13];
  char command[256];
  char reserved_text1[256];
  char reserved_text2[256];
  char reserved_text3[256];
  KSCH_FLAGS flags;
  KSCH_FREQUENCYFLAGS frequency;
};

struct KSCHEDULE_BUFFER {
  KSCHEDULE_BUFFER();
  // Zeroes the header fields (not the fillers) and the schedule data.
  void Clear();

  uint32_t GetRecordId() const { return KSCH_HEADER.record_id; }
  uint32_t GetParentId() const { return KSCH_HEADER.parent_id; }
  char* GetName() { return KSCH_HEADER.name; }
  void SetRecordId(uint32_t ui) { KSCH_HEADER.record_id = ui; }
  void SetParentId(uint32_t ui) { KSCH_HEADER.parent_id = ui; }
  void SetName(const char* pcName) { KSCH_HEADER.SetName(pcName); }
  void SetTime(const char* pcTime) { KSCH_HEADER.SetTime(pcTime); }

  KREC_HEADER KSCH_HEADER;
  KSCH_BUFFER KSCH_DATA;
};

#pragma pack(pop)

inline constexpr FieldLayout kKschBufferFields[] = {
    {"revision_time", 0, 4},     {"delay", 4, 4},              {"last_execution_time", 8, 4},
    {"reserved", 12, 16},        {"reserved_time", 28, 13},    {"command", 41, 256},
    {"reserved_text1", 297, 256}, {"reserved_text2", 553, 256}, {"reserved_text3", 809, 256},
    {"flags", 1065, 4},          {"frequency", 1069, 4},
};
inline constexpr RecordLayout kKschBufferLayout = {"KSCH_BUFFER", 1073, kKschBufferFields, 11};
static_assert(sizeof(KSCH_BUFFER) == kKschBufferLayout.uiSize);
static_assert(LayoutIsContiguous(kKschBufferLayout));
HC_LAYOUT_FIELD(KSCH_BUFFER, kKschBufferLayout, revision_time);
HC_LAYOUT_FIELD(KSCH_BUFFER, kKschBufferLayout, delay);
HC_LAYOUT_FIELD(KSCH_BUFFER, kKschBufferLayout, last_execution_time);
HC_LAYOUT_FIELD(KSCH_BUFFER, kKschBufferLayout, reserved);
HC_LAYOUT_FIELD(KSCH_BUFFER, kKschBufferLayout, reserved_time);
HC_LAYOUT_FIELD(KSCH_BUFFER, kKschBufferLayout, command);
HC_LAYOUT_FIELD(KSCH_BUFFER, kKschBufferLayout, reserved_text1);
HC_LAYOUT_FIELD(KSCH_BUFFER, kKschBufferLayout, reserved_text2);
HC_LAYOUT_FIELD(KSCH_BUFFER, kKschBufferLayout, reserved_text3);
HC_LAYOUT_FIELD(KSCH_BUFFER, kKschBufferLayout, flags);
HC_LAYOUT_FIELD(KSCH_BUFFER, kKschBufferLayout, frequency);

inline constexpr FieldLayout kKscheduleBufferFields[] = {{"KSCH_HEADER", 0, 108},
                                                         {"KSCH_DATA", 108, 1073}};
inline constexpr RecordLayout kKscheduleBufferLayout = {"KSCHEDULE_BUFFER", 1181,
                                                        kKscheduleBufferFields, 2};
static_assert(sizeof(KSCHEDULE_BUFFER) == kKscheduleBufferLayout.uiSize);
static_assert(LayoutIsContiguous(kKscheduleBufferLayout));
HC_LAYOUT_FIELD(KSCHEDULE_BUFFER, kKscheduleBufferLayout, KSCH_HEADER);
HC_LAYOUT_FIELD(KSCHEDULE_BUFFER, kKscheduleBufferLayout, KSCH_DATA);

// Printers: status lines, data lines and record lines.
std::ostream& operator<<(std::ostream& os, const KSCH_FLAGS& r);
std::ostream& operator<<(std::ostream& os, const KSCH_BUFFER& r);
std::ostream& operator<<(std::ostream& os, const KSCHEDULE_BUFFER& r);

}  // namespace hc
