#include "gvsvc/ServiceEvent.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "gvsvc/Log.h"
#include "gvsvc/Text.h"
#include "win32/Error.h"
#include "win32/EventLog.h"
#include "win32/NamedPipe.h"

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

// The short text of a Win32 code, or a general one.
const char* ErrorWords(DWORD error) {
  const char* text = GvWin32ErrorText(error);
  return text ? text : "the system gave no text for it";
}

}  // namespace

void EventLogMessage::Clear() { std::memset(this, 0, sizeof *this); }

void EventLogMessage::ConvertHostToNetworkByteOrder() {
  severity = static_cast<int32_t>(htonl(static_cast<uint32_t>(severity)));
}

void EventLogMessage::ConvertNetworkToHostByteOrder() {
  severity = static_cast<int32_t>(ntohl(static_cast<uint32_t>(severity)));
}

const char* WriteEventLog(const EventLogMessage* message, const char* source) {
  if (!message) return nullptr;
  // Read from a copy: the record may come from a wire or a file and need not
  // be terminated, and the caller's record stays in network order.
  EventLogMessage event;
  std::memcpy(&event, message, sizeof event);
  event.ConvertNetworkToHostByteOrder();
  event.text[kEventTextSize - 1] = '\0';
  event.server[kEventServerSize - 1] = '\0';
  WORD type = 0;
  DWORD id = 0;
  if (!EventKind(event.severity, &type, &id)) return nullptr;
  static thread_local char failure[kEventServerSize + 160];
  const char* where = event.server[0] ? event.server : "this computer";
  // A service writes its events as itself, also on a thread that serves a
  // client: the event log is not the client's to write.
  GvActAsProcess as_service;
  HANDLE source_handle = RegisterEventSourceA(event.server[0] ? event.server : nullptr, source);
  if (!source_handle) {
    DWORD error = GetLastError();
    std::snprintf(failure, sizeof failure, "Error opening the event log of %s, %s (%lu)", where,
                  ErrorWords(error), static_cast<unsigned long>(error));
    return failure;
  }
  const char* strings[1] = {event.text};
  BOOL written = ReportEventA(source_handle, type, 0, id, nullptr, 1, 0, strings, nullptr);
  DWORD error = GetLastError();
  DeregisterEventSource(source_handle);
  if (written) return nullptr;
  std::snprintf(failure, sizeof failure, "Error writing to the event log of %s, %s (%lu)", where,
                ErrorWords(error), static_cast<unsigned long>(error));
  return failure;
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
  const char* failure = WriteEventLog(&message, kServiceEventSource);

  // An event the event log could not take is said on the service's own
  // log too, whatever log_flag says, so it is never lost without a word.
  if ((log_flag || failure) && request_log) {
    if (lock) lock();
    if (failure) request_log->LogEntry("%s; the event was: %s", failure, message.text);
    if (log_flag) request_log->LogEntry("%s", message.text);
    if (unlock) unlock();
  }
}

}  // namespace gvsvc
