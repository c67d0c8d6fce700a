// The event log: events go, one a line, to log/Application.evtlog below the
// machine root, and the same line to syslog with the source as identity (a
// host without a syslog daemon just loses that copy). Each line is
//
//   time <TAB> source <TAB> type <TAB> event id <TAB> category <TAB>
//   computer <TAB> user <TAB> data [<TAB> string]...
//
// time "YYYY-MM-DD HH:MM:SS" in local time from GvNow(); type one of
// "Success", "Error", "Warning", "Information", "Audit Success",
// "Audit Failure"; event id "0x%08X"; category decimal; user the SID text
// ("S-1-5-18") or "-"; data the raw bytes in lower-case hex or "-"; then one
// field per string. In source, computer and strings "\" becomes "\\", tab
// "\t", line feed "\n", carriage return "\r" and any other control character
// "\xNN", so an event is always one line. Lines are appended with O_APPEND
// under the machine's private lock run/lock/Application.evtlog (no other
// account can open it; waited for at most 10 s), so writers in many
// processes never interleave, and a torn last line is ended before the next
// event. Safe across threads.
#pragma once

#include <string>
#include <vector>

#include "win32/Types.h"

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// Opens an event source for this computer. server may be null, "", or this
// computer's name (with or without a leading "\\"). Returns a handle the
// caller closes with DeregisterEventSource, or null with the last error set:
// ERROR_INVALID_PARAMETER for a missing source name, RPC_S_SERVER_UNAVAILABLE
// for another computer (events are not sent across machines).
HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source);

// Writes one event (see the line format above). userSid may be null; strings
// holds stringCount texts (a null entry counts as ""); data holds dataSize
// bytes or is null. Returns TRUE, or FALSE with the last error set:
// ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER (unknown type, null strings
// with a count, null data with a size), or the file error of the append;
// an event the log could not take is also written, with the reason, to the
// process's standard error (a service's log/<name>.out).
BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD stringCount,
                  DWORD dataSize, LPCSTR* strings, LPVOID data);

// Closes an event source. Returns TRUE, or FALSE with ERROR_INVALID_HANDLE.
BOOL DeregisterEventSource(HANDLE eventLog);

// The name of an event type ("Warning"), or null for an unknown type.
const char* GvEventTypeName(WORD type);

// The event log file of this machine.
std::string GvEventLogPath();

// One event as read back from the log; texts unescaped.
struct GvEventRecord {
  std::string time;
  std::string source;
  std::string type;
  DWORD eventId = 0;
  WORD category = 0;
  std::string computer;
  std::string user;  // "" when none
  std::vector<BYTE> data;
  std::vector<std::string> strings;
};

// Reads every event of a log file into *events. Returns true; false with
// *error naming the line when the file cannot be read or a line is not an
// event. The caller owns what it gets.
bool GvReadEventLog(const std::string& path, std::vector<GvEventRecord>* events, std::string* error);

// Escapes a text for one field of an event line, and back: a control
// character becomes "\xHH", and so does a backslash that "xHH" follows;
// everything else stands as written. GvUnescapeEventField reads any field
// (a backslash not followed by "xHH" is itself) and returns true.
std::string GvEscapeEventField(const std::string& text);
bool GvUnescapeEventField(const std::string& field, std::string* text);
