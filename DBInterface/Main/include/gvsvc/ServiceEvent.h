// Events of the services in the event log: the record handed to the writer
// (EventLogMessage), the writer (WriteEventLog) and the services' own events
// (LogServiceEvent, "Service <name>;  <text>" under the source "Gravonel",
// also written to the service's request log when asked). Safe across
// threads; the service name and the request log are set once at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gvsvc {

class Log;

// Sizes of the record's texts, terminator included.
inline constexpr size_t kEventTextSize = 1025;
inline constexpr size_t kEventServerSize = 257;

// Event ids by severity.
inline constexpr uint32_t kEventIdInformation = 0x40000400u;
inline constexpr uint32_t kEventIdWarning = 0x80000401u;
inline constexpr uint32_t kEventIdError = 0xC0000402u;

// The event source of the services.
inline constexpr char kServiceEventSource[] = "Gravonel";

#pragma pack(push, 1)
// One event for WriteEventLog. The severity is kept in network byte order
// while the record is handed over.
struct EventLogMessage {
  char text[kEventTextSize];      // the event text
  char server[kEventServerSize];  // computer whose event log gets it; "" = this one
  int32_t severity;               // 1 information, 2 warning, 3 error, 4 severe error

  // Zeroes the record.
  void Clear();
  // Converts the severity between host and network byte order.
  void ConvertHostToNetworkByteOrder();
  void ConvertNetworkToHostByteOrder();
};
#pragma pack(pop)
static_assert(sizeof(EventLogMessage) == 1286);
static_assert(offsetof(EventLogMessage, text) == 0);
static_assert(offsetof(EventLogMessage, server) == 1025);
static_assert(offsetof(EventLogMessage, severity) == 1282);

// Reports message (severity in network byte order) under source on the
// message's server: severity 1 as information (0x40000400), 2 as warning
// (0x80000401), 3 and 4 as error (0xC0000402); any other severity reports
// nothing. The event is written as the process itself, also while the
// calling thread impersonates a client. Returns null when the event was written (or there was nothing to
// write), else the text of the failure (the event log that could not be
// opened or written, and why), kept in a per-thread buffer until the
// thread's next call. The record is left as it was.
const char* WriteEventLog(const EventLogMessage* message, const char* source);

// Names the service in its events ("GVServer", "GVPolicy"); copied.
void SetServiceEventName(const char* name);

// Installs the request log that LogServiceEvent also writes to, with the
// lock (the process mutex) taken around each line; lock and unlock may be
// null. The log is not owned. Null uninstalls.
void SetServiceRequestLog(Log* log, void (*lock)(), void (*unlock)());

// Writes "Service <name>;  <text>" with severity to the event log under
// "Gravonel", whatever log_flag says; with log_flag set and a request log
// installed, also writes the same text to that log under its lock. When the
// event log cannot take the event, the installed request log gets the
// failure and the event whatever log_flag says.
void LogServiceEvent(const char* text, int log_flag, int32_t severity);

}  // namespace gvsvc
