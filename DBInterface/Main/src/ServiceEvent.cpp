#include "gvsvc/ServiceEvent.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "gvsvc/Log.h"
#include "gvsvc/Text.h"
#include "win32/EventLog.h"

namespace gvsvc {

namespace {

struct ServiceEventTarget {
  std::mutex mutex;
  std::string name;
  Log* request_log = nullptr;
  void (*lock)() = nullptr;
  void (*unlock)() = nullptr;
};

ServiceEventTarget& Target() {
  static ServiceEventTarget target;
  return target;
}

// The event type and id of a severity; false for a severity that is not
// reported.
bool EventKind(int32_t severity, WORD* type, DWORD* id) {
  switch (severity) {
    case 1:
      *type = EVENTLOG_INFORMATION_TYPE;
      *id = kEventIdInformation;
      return true;
    case 2:
      *type = EVENTLOG_WARNING_TYPE;
      *id = kEventIdWarning;
      return true;
    case 3:
    case 4:
      *type = EVENTLOG_ERROR_TYPE;
      *id = kEventIdError;
      return true;
    default:
      return false;
  }
}

}  // namespace

void EventLogMessage::Clear() { std::memset(this, 0, sizeof *this); }

void EventLogMessage::ConvertHostToNetworkByteOrder() {
  severity = static_cast<int32_t>(htonl(static_cast<uint32_t>(severity)));
}

void EventLogMessage::ConvertNetworkToHostByteOrder() {
  severity = static_cast<int32_t>(ntohl(static_cast<uint32_t>(severity)));
}

void WriteEventLog(const EventLogMessage* message, const char* source) {
  if (!message) return;
  // Read from a copy: the record may come from a wire or a file and need not
  // be terminated, and the caller's record stays in network order.
  EventLogMessage event;
  std::memcpy(&event, message, sizeof event);
  event.ConvertNetworkToHostByteOrder();
  event.text[kEventTextSize - 1] = '\0';
  event.server[kEventServerSize - 1] = '\0';
  WORD type = 0;
  DWORD id = 0;
  if (!EventKind(event.severity, &type, &id)) return;
  HANDLE source_handle = RegisterEventSourceA(event.server[0] ? event.server : nullptr, source);
  if (!source_handle) return;
  const char* strings[1] = {event.text};
  ReportEventA(source_handle, type, 0, id, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source_handle);
}

void SetServiceEventName(const char* name) {
  ServiceEventTarget& target = Target();
  std::lock_guard<std::mutex> lock(target.mutex);
  target.name = name ? name : "";
}

void SetServiceRequestLog(Log* log, void (*lock)(), void (*unlock)()) {
  ServiceEventTarget& target = Target();
  std::lock_guard<std::mutex> guard(target.mutex);
  target.request_log = log;
  target.lock = lock;
  target.unlock = unlock;
}

void LogServiceEvent(const char* text, int log_flag, int32_t severity) {
  ServiceEventTarget& target = Target();
  std::string name;
  Log* request_log;
  void (*lock)();
  void (*unlock)();
  {
    std::lock_guard<std::mutex> guard(target.mutex);
    name = target.name;
    request_log = target.request_log;
    lock = target.lock;
    unlock = target.unlock;
  }
  EventLogMessage message;
  message.Clear();
  std::string line = "Service " + name + ";  " + (text ? text : "");
  CopyText(message.text, sizeof message.text, line.c_str());
  message.severity = severity;
  message.ConvertHostToNetworkByteOrder();
  WriteEventLog(&message, kServiceEventSource);

  if (log_flag && request_log) {
    if (lock) lock();
    request_log->LogEntry("%s", message.text);
    if (unlock) unlock();
  }
}

}  // namespace gvsvc
