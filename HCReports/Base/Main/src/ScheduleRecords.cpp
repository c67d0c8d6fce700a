/*
 * Resets schedule records and prints them as text. KSCHEDULE_BUFFER joins a record header to the
 * schedule's own data: its constructor logs the layout and clears both halves, and its stream
 * operator prints the header fields, then passes the data to the KSCH_BUFFER operator, which
 * passes the flags on in turn. Each nested operator ends its own last line, so the newline added
 * after it leaves a blank line.
 */
#include "hc/ScheduleRecords.h"

#include <atomic>
#include <cstring>

#include "hc/DebugTraceLog.h"

namespace hc {
namespace {
std::atomic<bool> gbLayoutPending{true};
}  // namespace

void KSCH_BUFFER::Clear() {
  revision_time = 0;
  delay = 0;
  last_execution_time = 0;
  std::memset(reserved, 0, sizeof reserved);
  std::memset(reserved_time, 0, sizeof reserved_time);
  std::memset(command, 0, sizeof command);
  std::memset(reserved_text1, 0, sizeof reserved_text1);
  std::memset(reserved_text2, 0, sizeof reserved_text2);
  std::memset(reserved_text3, 0, sizeof reserved_text3);
  flags.Clear();
  frequency.Clear();
}

KSCHEDULE_BUFFER::KSCHEDULE_BUFFER() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "KSCHEDULE_BUFFER::KSCHEDULE_BUFFER");
  LogLayoutOnce(gbLayoutPending, kKscheduleBufferLayout);
  Clear();
}

void KSCHEDULE_BUFFER::Clear() {
  DebugTraceLog clTrace(__FILE__, __LINE__, "KSCHEDULE_BUFFER::Clear");
  KSCH_HEADER.Clear();
  KSCH_DATA.Clear();
}

std::ostream& operator<<(std::ostream& os, const KSCH_FLAGS& r) {
  os << " Schedule Status" << '\n';
  // For a container the state lines are left out even when their bits are set. Otherwise every set
  // bit prints its line, in table order: with idle and started both on, both lines appear.
  if (r.IsFlagOn(kSchContainer)) {
    os << " Schedule is a container " << '\n';
    return os;
  }
  static constexpr struct {
    uint32_t uiBit;
    const char* pcText;
  } kLines[] = {
      {kSchPaused, " Job is paused "},
      {kSchIdle, " Job is idle "},
      {kSchStarted, " Job is started "},
      {kSchRunning, " Job is running "},
  };
  for (const auto& l : kLines) {
    if (r.IsFlagOn(l.uiBit)) os << l.pcText << '\n';
  }
  return os;
}

std::ostream& operator<<(std::ostream& os, const KSCH_BUFFER& r) {
  os << "Revision Time:  " << r.revision_time << '\n';
  os << "Last Execution: " << r.last_execution_time << '\n';
  os << r.flags << '\n';
  return os;
}

std::ostream& operator<<(std::ostream& os, const KSCHEDULE_BUFFER& r) {
  const KREC_HEADER& h = r.KSCH_HEADER;
  os << "Schedule Name: " << FieldText(h.name) << '\n';
  os << "Record Id      " << h.record_id << '\n';
  os << "Sequence Id    " << h.sequence_id << '\n';
  os << "Parent Id      " << h.parent_id << '\n';
  os << "Creation Time  " << FieldText(h.time) << '\n';
  os << r.KSCH_DATA << '\n';
  return os;
}

}  // namespace hc
