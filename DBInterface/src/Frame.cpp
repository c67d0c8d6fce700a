// The service frame of GVSrv: the dispatcher, the control handler and the
// status reports, the start-up on the service thread and the listener of the
// request pipe.
#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Server.h"
#include "gv/GVDBApi.h"
#include "gvsvc/AlikeLines.h"
#include "gvsvc/InstallPath.h"
#include "gvsvc/LineGate.h"
#include "gvsvc/Log.h"
#include "gvsvc/ProductKey.h"
#include "gvsvc/Program.h"
#include "gvsvc/ServiceEvent.h"
#include "gvsvc/ServiceStatus.h"
#include "nt/AccountShares.h"
#include "nt/Sid.h"
#include "win32/Error.h"
#include "win32/LanMan.h"
#include "win32/NamedPipe.h"
#include "win32/Security.h"
#include "win32/Service.h"
#include "win32/Sync.h"
#include "win32/VolumePath.h"

namespace gvsrv {

namespace {

HANDLE g_process_mutex = nullptr;
std::atomic<bool> g_logging{false};
std::atomic<gvsvc::Log*> g_request_log{nullptr};

HANDLE g_stop_event = nullptr;
HANDLE g_service_thread = nullptr;

// The session slots: the listener takes one before it offers a new pipe
// instance, a session gives it back when it ends.
std::mutex g_slots_mutex;
std::condition_variable g_slots_cv;
unsigned g_sessions = 0;
// The ordinary accounts' sessions, by account and together; guarded by
// g_slots_mutex.
GvAccountShares<std::string> g_account_sessions;
// Whether the listener offers a listening instance now, and whether it has
// stopped for good; guarded by g_slots_mutex. An instance is closed only
// while another is offered, so the pipe's name stays while the server runs.
bool g_offering = false;
bool g_listener_gone = false;
std::condition_variable g_offering_cv;

void SetOffering(bool offering) {
  {
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    g_offering = offering;
  }
  if (offering) g_offering_cv.notify_all();
}

// Marks the listener stopped when ServePipeClients returns, whatever the path.
struct ListenerGoneOnReturn {
  ~ListenerGoneOnReturn() {
    {
      std::lock_guard<std::mutex> lock(g_slots_mutex);
      g_listener_gone = true;
    }
    g_offering_cv.notify_all();
  }
};

// Instances the listener keeps listening: one more than an account that
// holds a session may take, so root and an account holding none find one
// listening whatever another account's connects cost the listener.
constexpr size_t kListening = 2;

std::atomic<unsigned> g_sessions_per_account{kSessionsPerAccount};
std::atomic<unsigned> g_idle_milliseconds{kSessionIdleMilliseconds};

// A setting of the product key as a decimal number, or fallback.
unsigned ProductNumber(const char* name, unsigned fallback) {
  char text[40] = "";
  if (gvsvc::ReadProductText(name, text, sizeof text) != 0 || !*text) return fallback;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  return (*end == '\0' && value <= 0xFFFFFFFFul) ? static_cast<unsigned>(value) : fallback;
}

void TakeSlot() {
  std::unique_lock<std::mutex> lock(g_slots_mutex);
  g_slots_cv.wait(lock, [] { return g_sessions < kMaxSessions; });
  ++g_sessions;
}

// Takes a slot when one is free now; false when every one is taken.
bool TryTakeSlot() {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  if (g_sessions >= kMaxSessions) return false;
  ++g_sessions;
  return true;
}

// A start-up failure of ServiceMain's steps.
void StepFailed(const char* function, const char* format) {
  DWORD error = GetLastError();
  gvsvc::ErrorState::SetError(&gvsvc::ProgramErrorState(), __FILE__, __LINE__, function, gvsvc::kErrGeneral,
                              gvsvc::kSevError, 1, format, static_cast<int>(error));
  if (gvsvc::Log* log = gvsvc::ErrorLog()) {
    log->LogEntry("Error: %s", gvsvc::ProgramErrorState().GetErrorMessage());
  }
  TerminateService(error);
}

// A failure of Main's start-up: recorded, logged, reported as an event, and
// the process ends.
[[noreturn]] void StartFailed(const char* text) {
  gvsvc::ErrorState::SetError(&gvsvc::ProgramErrorState(), __FILE__, __LINE__, "Main", gvsvc::kErrGeneral,
                              gvsvc::kSevSevere, 0, "%s", text);
  if (gvsvc::Log* log = gvsvc::ErrorLog()) log->LogEntry("Error: %s", text);
  const char* message = gvsvc::ProgramErrorState().GetErrorMessage();
  gvsvc::LogServiceEvent(message ? message : text, 0, gvsvc::kSevSevere);
  std::exit(1);
}

}  // namespace

// Within the account's bound of lines, and said once a minute with the
// count of the others, so a client that keeps trying cannot flood the log.
void RefusedOverShare(const std::string& account) {
  LogAccountLine(account, false, "Session refused: account %s is past its share of the sessions (%u an account)",
                 account.c_str(), SessionsPerAccount());
}

std::string NotOneQuotaText(const gv::GVDBApi::FilterAlignment& a, const char* outcome) {
  const std::string by = a.owner.empty() ? std::string() : " (owner " + a.owner + ")";
  const std::string object = a.object + by, entry = a.entry_object + by;
  const char* why = a.entry_id == a.record_id
                        ? "the entry keeps the record's id but is on another folder than the record was set on"
                        : "the entry is on the record's folder but keeps another record id";
  char text[1024];
  std::snprintf(text, sizeof text,
                "The quota of %s in the policy database (record %u, limit %llu bytes) and the filter's quota of %s "
                "(record id %u, limit %llu bytes) are not one quota: %s. %s",
                object.c_str(), static_cast<unsigned>(a.record_id), static_cast<unsigned long long>(a.limit),
                entry.c_str(), static_cast<unsigned>(a.entry_id), static_cast<unsigned long long>(a.entry_limit), why,
                outcome);
  return text;
}

void AlignFilterWithPolicy() {
  auto api = std::make_unique<gv::GVDBApi>();
  auto say = [](int32_t severity, const char* format, auto... values) {
    char text[1024];
    std::snprintf(text, sizeof text, format, values...);
    gvsvc::LogServiceEvent(text, LoggingOn(), severity);
  };
  if (!api->IsReady()) {
    say(gvsvc::kSevError, "%s", "The filter could not be put in line with the policy database: it cannot be opened");
    return;
  }
  uint32_t rc = api->AlignFilter([&](const gv::GVDBApi::FilterAlignment& a) {
    std::string object = a.object + (a.owner.empty() ? std::string() : " (owner " + a.owner + ")");
    const char* name = object.c_str();
    auto limit = static_cast<unsigned long long>(a.limit);
    switch (a.kind) {
      case gv::GVDBApi::FilterAlignment::kAdded:
        say(gvsvc::kSevWarning,
            "The quota of %s was missing in the filter; it was put back from the policy database with its limit of "
            "%llu bytes and its usage counted",
            name, limit);
        break;
      case gv::GVDBApi::FilterAlignment::kFollowed:
        say(gvsvc::kSevWarning,
            "The quota of %s in the filter (limit %llu bytes) differed from the policy database; it now follows the "
            "database's record (limit %llu bytes)",
            name, static_cast<unsigned long long>(a.old_limit), limit);
        break;
      case gv::GVDBApi::FilterAlignment::kStale:
        // A folder is called gone only where its volume is there to look in.
        if (a.object.size() >= 2 && a.object[1] == ':' && !GvVolumeMounted(a.object[0])) {
          say(gvsvc::kSevWarning,
              "The quota of %s in the policy database was not put back into the filter: its volume %c: is not "
              "mounted",
              name, a.object[0]);
          break;
        }
        say(gvsvc::kSevFyi,
            "The quota of %s in the policy database was not put back into the filter: its folder no longer exists",
            name);
        break;
      case gv::GVDBApi::FilterAlignment::kMoving:
        say(gvsvc::kSevFyi,
            "The quota of %s in the policy database was not put back into the filter: its folder is being moved "
            "(the filter's move journal notes the move), and the quota follows it",
            name);
        break;
      case gv::GVDBApi::FilterAlignment::kRenamed:
        say(gvsvc::kSevFyi,
            "The quota of %s in the policy database (record %u) now names its folder as the filter does: %s",
            (a.old_object + (a.owner.empty() ? std::string() : " (owner " + a.owner + ")")).c_str(),
            static_cast<unsigned>(a.record_id), a.object.c_str());
        break;
      case gv::GVDBApi::FilterAlignment::kLost:
        if (a.unproven) {
          say(gvsvc::kSevWarning,
              "The quota of %s in the policy database (record %u) is in no entry of the filter, and the folder now "
              "at that name cannot be shown to be the folder it was set on (its file system keeps no generation or "
              "birth time for it): it was not put on that folder",
              name, static_cast<unsigned>(a.record_id));
          break;
        }
        say(gvsvc::kSevWarning,
            "The quota of %s in the policy database (record %u) is in no entry of the filter, and the folder now at "
            "that name is not the folder it was set on: it was not put on that folder",
            name, static_cast<unsigned>(a.record_id));
        break;
      case gv::GVDBApi::FilterAlignment::kDisagrees:
        say(gvsvc::kSevWarning, "%s",
            NotOneQuotaText(a, "Neither was put on the other's folder; the filter keeps enforcing its own limit "
                               "there")
                .c_str());
        break;
      case gv::GVDBApi::FilterAlignment::kFailed: {
        char reason[256] = "";
        api->CvtErrorCodeToMsg(a.error, reason, sizeof reason);
        size_t n = std::strlen(reason);
        while (n > 0 && (reason[n - 1] == '\n' || reason[n - 1] == '\r' || reason[n - 1] == '.')) reason[--n] = '\0';
        say(gvsvc::kSevError, "The quota of %s could not be put in line with the policy database: %s (%u)", name,
            reason, static_cast<unsigned>(a.error));
        break;
      }
    }
  });
  if (rc != 0) {
    say(gvsvc::kSevError, "The filter could not be put in line with the policy database: it cannot be read (%u)",
        static_cast<unsigned>(rc));
  }
}

void CloseOnceOffered(HANDLE pipe) {
  {
    std::unique_lock<std::mutex> lock(g_slots_mutex);
    g_offering_cv.wait(lock, [] { return g_offering || g_listener_gone; });
  }
  CloseHandle(pipe);
}

void ReleaseSessionSlot() {
  {
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    if (g_sessions > 0) --g_sessions;
  }
  g_slots_cv.notify_one();
}

bool IdentifyClient(HANDLE pipe, SessionClient* client) {
  if (!ImpersonateNamedPipeClient(pipe)) return false;
  HANDLE token = nullptr;
  bool known = false;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    alignas(8) BYTE buffer[256];
    DWORD needed = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed)) {
      PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
      SID system = GvLocalSystemSid();
      client->account = GvSidToText(user);
      client->administrator = RtlEqualSid(user, &system) || TokenInAdministrators(token);
      known = !client->account.empty();
    }
    CloseHandle(token);
  }
  RevertToSelf();
  return known;
}

bool AdmitClient(const SessionClient& client) {
  if (client.administrator) return true;
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  g_account_sessions.SetLimits({kOrdinarySessions, g_sessions_per_account.load(), kFirstSessionPlaces});
  return g_account_sessions.Admit(client.account);
}

void ReleaseClient(const SessionClient& client) {
  if (client.administrator) return;
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  g_account_sessions.Release(client.account);
}

unsigned SessionsPerAccount() { return g_sessions_per_account.load(); }
unsigned SessionIdleMilliseconds() { return g_idle_milliseconds.load(); }

void ReadSessionLimits() {
  g_sessions_per_account.store(ProductNumber("SessionsPerAccount", kSessionsPerAccount));
  g_idle_milliseconds.store(ProductNumber("SessionIdleMilliseconds", kSessionIdleMilliseconds));
}

unsigned ActiveSessions() {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  return g_sessions;
}

bool LoggingOn() { return g_logging.load(); }
void SetLoggingOn(bool on) { g_logging.store(on); }
gvsvc::Log* RequestLog() { return g_request_log.load(); }
void SetRequestLog(gvsvc::Log* log) { g_request_log.store(log); }

void CreateProcessMutex() {
  if (!g_process_mutex) g_process_mutex = CreateMutexA(nullptr, FALSE, nullptr);
}

void CloseProcessMutex() {
  if (g_process_mutex) CloseHandle(g_process_mutex);
  g_process_mutex = nullptr;
}

void LockLogFile() {
  if (g_process_mutex) WaitForSingleObject(g_process_mutex, INFINITE);
}

void UnlockLogFile() {
  if (g_process_mutex) ReleaseMutex(g_process_mutex);
}

namespace {

gvsvc::LineGate& EventGate() {
  static gvsvc::LineGate gate(kAccountEventsPerInterval, std::chrono::seconds(kAccountLineIntervalSeconds));
  return gate;
}

gvsvc::LineGate& RequestLineGate() {
  static gvsvc::LineGate gate(kAccountLinesPerInterval, std::chrono::seconds(kAccountLineIntervalSeconds));
  return gate;
}

thread_local const SessionClient* t_client = nullptr;

void SayHeldBackEvents(const std::string& account, uint64_t held) {
  char text[256];
  std::snprintf(text, sizeof text,
                "%llu more events of the sessions of account %s were held back (at most %u are written in %u seconds)",
                static_cast<unsigned long long>(held), account.c_str(), kAccountEventsPerInterval,
                kAccountLineIntervalSeconds);
  gvsvc::LogServiceEvent(text, LoggingOn(), gvsvc::kSevWarning);
}

void WriteRequestLine(const char* line) {
  if (gvsvc::Log* log = RequestLog()) {
    LockLogFile();
    log->LogEntry("%s", line);
    UnlockLogFile();
  }
}

gvsvc::AlikeLines& AlikeRequestLines() {
  static gvsvc::AlikeLines lines{std::chrono::seconds(kAccountLineIntervalSeconds)};
  return lines;
}

// The share of the request log all ordinary accounts' lines take together:
// bytes written in the current interval, and lines held back past it.
class OrdinaryShare {
 public:
  // Whether a line of `bytes` may be written now. *held_back: the lines held
  // back in an interval that has ended (to say first), else 0.
  bool Admit(size_t bytes, uint64_t* held_back) {
    *held_back = 0;
    const GvTime now = GvNow();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || Ended(now)) {
      *held_back = held_;
      started_ = true;
      start_ = now;
      used_ = 0;
      held_ = 0;
    }
    if (used_ + bytes > kOrdinaryLogBytesPerInterval) {
      ++held_;
      return false;
    }
    used_ += bytes;
    return true;
  }

  // The lines held back in an interval that has ended (or in the current
  // one with all), taken so the count is said once.
  uint64_t TakeHeldBack(bool all) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || (!all && !Ended(GvNow()))) return 0;
    uint64_t held = held_;
    held_ = 0;
    return held;
  }

 private:
  bool Ended(GvTime now) const {
    return now - start_ >= std::chrono::seconds(kOrdinaryLogIntervalSeconds) || now < start_;
  }

  std::mutex mutex_;
  bool started_ = false;
  GvTime start_{};
  size_t used_ = 0;
  uint64_t held_ = 0;
};

OrdinaryShare& OrdinaryLines() {
  static OrdinaryShare share;
  return share;
}

void SayOrdinaryHeldBack(uint64_t held) {
  if (held == 0) return;
  char text[256];
  std::snprintf(text, sizeof text,
                "%llu more lines of ordinary accounts were held back (at most %u bytes of their lines are written in "
                "%u seconds)",
                static_cast<unsigned long long>(held), kOrdinaryLogBytesPerInterval, kOrdinaryLogIntervalSeconds);
  WriteRequestLine(text);
}

// Writes a line an ordinary account caused, within the share of all of
// them; says first what the share's last interval held back.
void WriteOrdinaryLine(const char* line) {
  // A line as written: its time stamp, a tab, the text and the line's end.
  constexpr size_t kStampAndEnd = 32;
  uint64_t held = 0;
  bool admitted = OrdinaryLines().Admit(std::strlen(line) + kStampAndEnd, &held);
  SayOrdinaryHeldBack(held);
  if (admitted) WriteRequestLine(line);
}

void SayHeldBackRequestLines(const std::string& account, uint64_t held) {
  char text[256];
  std::snprintf(text, sizeof text, "%llu more lines of account %s were held back (at most %u are written in %u seconds)",
                static_cast<unsigned long long>(held), account.c_str(), kAccountLinesPerInterval,
                kAccountLineIntervalSeconds);
  WriteOrdinaryLine(text);
}

void SayRepeats(const std::vector<gvsvc::AlikeLines::Repeated>& repeats) {
  for (const auto& r : repeats) {
    char text[1200];
    std::snprintf(text, sizeof text, "%s (and %llu more times in %u seconds)", r.text.c_str(),
                  static_cast<unsigned long long>(r.times), kAccountLineIntervalSeconds);
    WriteOrdinaryLine(text);
  }
}

// Whether a request-log line of the account may be written; says what its
// last interval held back first.
bool AdmitRequestLine(const std::string& account, bool administrator) {
  if (administrator || account.empty()) return true;
  uint64_t held = 0;
  bool admitted = RequestLineGate().Admit(account, &held);
  if (held) SayHeldBackRequestLines(account, held);
  return admitted;
}

void VLogAccountLine(const std::string& account, bool administrator, const char* format, va_list args) {
  if (!RequestLog()) return;
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  if (administrator || account.empty()) {
    WriteRequestLine(line);
    return;
  }
  std::vector<gvsvc::AlikeLines::Repeated> ended;
  bool repeated = false;
  try {
    repeated = AlikeRequestLines().Repeat(account, line, &ended);
  } catch (const std::bad_alloc&) {
  }
  SayRepeats(ended);
  if (repeated || !AdmitRequestLine(account, false)) return;
  try {
    AlikeRequestLines().Written(account, line);
  } catch (const std::bad_alloc&) {
    // Not remembered: a line alike it is written again, within the bounds.
  }
  WriteOrdinaryLine(line);
}

}  // namespace

void SetSessionClient(const SessionClient* client) { t_client = client; }

void SessionEvent(const char* text) {
  const SessionClient* client = t_client;
  if (client && !client->administrator && !client->account.empty()) {
    uint64_t held = 0;
    bool admitted = EventGate().Admit(client->account, &held);
    if (held) SayHeldBackEvents(client->account, held);
    if (!admitted) return;
  }
  gvsvc::LogServiceEvent(text, LoggingOn(), gvsvc::kSevSevere);
}

void LogAccountLine(const std::string& account, bool administrator, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VLogAccountLine(account, administrator, format, args);
  va_end(args);
}

void SayHeldBackLines(bool all) {
  for (const auto& [account, held] : EventGate().TakeHeldBack(all)) SayHeldBackEvents(account, held);
  for (const auto& [account, held] : RequestLineGate().TakeHeldBack(all)) SayHeldBackRequestLines(account, held);
  SayRepeats(AlikeRequestLines().TakeRepeats(all));
  SayOrdinaryHeldBack(OrdinaryLines().TakeHeldBack(all));
}

void LogRequest(const char* format, ...) {
  if (!LoggingOn() || !RequestLog()) return;
  const SessionClient* client = t_client;
  va_list args;
  va_start(args, format);
  if (client) {
    VLogAccountLine(client->account, client->administrator, format, args);
  } else {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    WriteRequestLine(line);
  }
  va_end(args);
}

int ServiceProcessMain() {
  // The program's error log: "GVServer.log" in the install directory's bin.
  static gvsvc::Log error_log("GVServer.log", gvsvc::kLogNameAsGiven, 1024, 1048576, 1, 1);
  gvsvc::SetErrorLog(&error_log);
  gvsvc::SetServiceEventName(kServiceName);
  CreateProcessMutex();
  RunServiceDispatcher(kServiceName);
  CloseProcessMutex();
  return 1;
}

void RunServiceDispatcher(const char* name) { gvsvc::RunServiceDispatcher(name, ServiceMain, "GVSrv"); }

BOOL SendStatusToSCM(DWORD state, DWORD exit_code, DWORD specific_code, DWORD checkpoint, DWORD wait_hint) {
  return gvsvc::SendStatusToSCM(state, exit_code, specific_code, checkpoint, wait_hint);
}

void TerminateService(DWORD error) {
  // Once only: a listener that failed ends the service from the service
  // thread, and the main function's wait then returns too; the error stays.
  static std::atomic<bool> terminated{false};
  if (terminated.exchange(true)) return;
  gvsvc::SetServiceStopEvent(nullptr);
  if (g_stop_event) CloseHandle(g_stop_event);
  g_stop_event = nullptr;
  if (gvsvc::ServiceStatusHandle()) SendStatusToSCM(SERVICE_STOPPED, error, 0, 0, 0);
  if (g_service_thread) CloseHandle(g_service_thread);
  g_service_thread = nullptr;
}

void AbortService() {
  CloseProcessMutex();
  if (gvsvc::ServiceStatusHandle()) SendStatusToSCM(SERVICE_STOPPED, GetLastError(), 0, 0, 0);
  gvsvc::SetServiceStopEvent(nullptr);
  if (g_stop_event) CloseHandle(g_stop_event);
  g_stop_event = nullptr;
  if (g_service_thread) CloseHandle(g_service_thread);
  g_service_thread = nullptr;
}

void ServiceCtrlHandler(DWORD control) { gvsvc::ServiceCtrlHandler(control); }

void ServiceMain(DWORD, LPSTR*) {
  gvsvc::SetServiceAbort(AbortService);
  if (!gvsvc::RegisterServiceHandler()) return StepFailed("Service Register", "Service Register Error '%d'");
  if (!SendStatusToSCM(SERVICE_START_PENDING, 0, 0, 1, 120000)) {
    return StepFailed("Service Start Pending", "Service Start Pending Error '%d'");
  }
  g_stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!g_stop_event) return StepFailed("Service Create Event", "Service Create Event Error '%d'");
  gvsvc::SetServiceStopEvent(g_stop_event);
  if (!SendStatusToSCM(SERVICE_START_PENDING, 0, 0, 2, 120000)) {
    return StepFailed("Service Pending", "Service Pending Error '%d'");
  }
  g_service_thread = CreateThread(nullptr, 0, ServiceThread, nullptr, 0, nullptr);
  if (!g_service_thread) return StepFailed("Service INIT", "Service INIT Error '%d'");
  HANDLE stop = g_stop_event;
  WaitForSingleObject(stop, INFINITE);
  SayHeldBackLines(true);
  TerminateService(0);
}

DWORD ServiceThread(LPVOID) {
  int32_t result = Main();
  if (result != 0) TerminateService(GetLastError());
  return static_cast<DWORD>(result);
}

int32_t Main() {
  if (!SendStatusToSCM(SERVICE_START_PENDING, 0, 0, 3, 120000)) return 0;
  char folder[gvsvc::kPathBufferSize];
  const char* bin = gvsvc::BldHalcrenPathNm(folder, "GRAVONEL_DIR", "bin", nullptr, 0);
  if (gvsvc::ProgramErrorState().HasError() || !bin) {
    const char* message = gvsvc::ProgramErrorState().GetErrorMessage();
    StartFailed(message ? message : "The install directory's bin folder cannot be found");
  }
  std::string path = std::string(bin) + "/GVServer.log";
  auto* log = new (std::nothrow) gvsvc::Log(path.c_str(), gvsvc::kLogNameAsGiven, 1024, 1048576, 1, 0);
  if (!log || log->GetErrorCode() != 0) StartFailed("Insufficent Memory, pclLogFile");
  SetRequestLog(log);
  gvsvc::SetServiceRequestLog(log, LockLogFile, UnlockLogFile);
  // The administrators group, so that a client's token shows S-1-5-32-544.
  GvConfigureAdministrators();
  SendStatusToSCM(SERVICE_START_PENDING, 0, 0, 4, 120000);
  char value[40] = "";
  if (gvsvc::ReadProductText("ServerLogging", value, sizeof value) == 0 && strcasecmp(value, "enabled") == 0) {
    SetLoggingOn(true);
  }
  // The policy database is the administrator's record: before the first
  // client is served the filter follows it (quotas a damaged or lost quota
  // file dropped come back, a save cut short between the two halves is
  // mended).
  AlignFilterWithPolicy();
  return ServePipeClients();
}

DWORD InitPipeSecurity(SECURITY_ATTRIBUTES* attributes) {
  static SECURITY_DESCRIPTOR descriptor;
  alignas(8) static BYTE acl_bytes[256];
  static SID authenticated = GvAuthenticatedUsersSid();
  static SID system = GvLocalSystemSid();
  static SID administrators = GvAdministratorsSid();
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) {
    gvsvc::LogServiceEvent("Error InitializeSecurityDescriptor", LoggingOn(), gvsvc::kSevSevere);
    return GetLastError();
  }
  auto* acl = reinterpret_cast<ACL*>(acl_bytes);
  // Authenticated callers read and write; the local system and the
  // administrators have every right; nobody else (anonymous callers) gets in.
  if (!InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE, &authenticated) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, &system) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, &administrators) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
    gvsvc::LogServiceEvent("Error SetSecurityDescriptorDacl", LoggingOn(), gvsvc::kSevSevere);
    return GetLastError();
  }
  attributes->nLength = sizeof *attributes;
  attributes->lpSecurityDescriptor = &descriptor;
  attributes->bInheritHandle = TRUE;
  return 0;
}

int32_t ServePipeClients() {
  if (!SendStatusToSCM(SERVICE_START_PENDING, 0, 0, 5, 120000)) return 0;
  // The filter checks the increase-quota privilege on the client's token,
  // which each session impersonates; the service's own token never carries
  // it enabled, so nothing done as the service passes for a client's change.
  TurnOffProcessQuotaPrivilege();
  SECURITY_ATTRIBUTES attributes{};
  DWORD rc = InitPipeSecurity(&attributes);
  if (rc != 0) return static_cast<int32_t>(rc);
  if (!SendStatusToSCM(SERVICE_START_PENDING, 0, 0, 6, 120000)) return 0;
  ReadSessionLimits();
  StartIdleWatch();

  DWORD running_error = 0;
  int32_t result = ListenForClients(&attributes, [&running_error] {
    if (gvsvc::Log* log = RequestLog()) {
      LockLogFile();
      log->LogEntry("GVServer Started");
      UnlockLogFile();
    }
    if (SendStatusToSCM(SERVICE_RUNNING, 0, 0, 0, 0)) return true;
    running_error = GetLastError();
    if (gvsvc::Log* log = RequestLog()) {
      LockLogFile();
      log->LogEntry("Error SendStatusToSCM(Running), '%d'", static_cast<int>(running_error));
      UnlockLogFile();
    }
    return false;
  });
  return running_error != 0 ? static_cast<int32_t>(running_error) : result;
}

std::atomic<void (*)()> session_start_hook{nullptr};

int32_t ListenForClients(SECURITY_ATTRIBUTES* attributes, const std::function<bool()>& first_offered) {
  ListenerGoneOnReturn gone_on_return;
  // The instances offered, listening, oldest first (the pipe hands out the
  // oldest first, so the front is the one to wait on).
  std::deque<HANDLE> offered;
  // An instance the listener itself is done with (a refused or failed
  // client's) is closed once another is offered.
  HANDLE spent = nullptr;
  bool first = true;
  // Closes an instance the listener is done with, now when another is
  // offered, else once the next is.
  auto retire = [&](HANDLE pipe) {
    if (offered.empty()) {
      spent = pipe;
    } else {
      CloseHandle(pipe);
    }
  };
  auto stop = [&] {
    SetOffering(false);
    for (HANDLE pipe : offered) {
      CloseHandle(pipe);
      ReleaseSessionSlot();
    }
    offered.clear();
    if (spent) CloseHandle(spent);
    spent = nullptr;
  };
  // Offers instances until kListening listen: 1 when they do, 0 when no
  // slot is free now (with wait, a slot is waited for while none is
  // offered), -1 when an instance cannot be made (the error is the last
  // error) or the first one's report said to stop (0 as last error).
  auto top_up = [&](bool wait) -> int {
    while (offered.size() < kListening) {
      if (wait && offered.empty()) {
        TakeSlot();
      } else if (!TryTakeSlot()) {
        return 0;
      }
      HANDLE pipe = CreateNamedPipeA(kPipeName, PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                     8, 8, 0, attributes);
      if (pipe == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        ReleaseSessionSlot();
        gvsvc::LogServiceEvent("Error CreateNamedPipe", LoggingOn(), gvsvc::kSevSevere);
        SetLastError(error);
        return -1;
      }
      // One of the instances listening is kept for root and accounts that
      // hold no session: however long another account's connects keep the
      // listener from offering the next, they find one listening.
      GvReservePipeInstances(pipe, kListening - 1);
      offered.push_back(pipe);
      SetOffering(true);
      if (spent) CloseHandle(spent);
      spent = nullptr;
      if (first) {
        first = false;
        if (!first_offered()) {
          SetLastError(0);
          return -1;
        }
      }
    }
    return 1;
  };
  for (;;) {
    if (top_up(true) < 0) {
      DWORD error = GetLastError();
      stop();
      return static_cast<int32_t>(error);
    }
    HANDLE pipe = offered.front();
    BOOL connected = ConnectNamedPipe(pipe, nullptr);
    DWORD connect_error = connected ? 0 : GetLastError();
    offered.pop_front();
    SetOffering(!offered.empty());
    // The next instance listens before this client's session is started,
    // so what starting it costs keeps no other client waiting. No slot is
    // waited for here: this client's session comes first.
    if (top_up(false) < 0) {
      DWORD error = GetLastError();
      CloseHandle(pipe);
      ReleaseSessionSlot();
      stop();
      return static_cast<int32_t>(error);
    }
    if (!connected && connect_error != ERROR_PIPE_CONNECTED) {
      retire(pipe);
      ReleaseSessionSlot();
      continue;
    }
    if (auto hook = session_start_hook.load(std::memory_order_acquire)) hook();
    // A client that went without a request (one that connects and hangs up
    // at once) has nothing to serve: it costs no session start.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, nullptr) && GetLastError() == ERROR_BROKEN_PIPE) {
      DisconnectNamedPipe(pipe);
      retire(pipe);
      ReleaseSessionSlot();
      continue;
    }
    // Each ordinary account gets a share of the sessions, and some are kept
    // for administrators, so no account can lock the others out.
    auto* start = new (std::nothrow) SessionStart{pipe, {}};
    if (!start || !IdentifyClient(pipe, &start->client) || !AdmitClient(start->client)) {
      if (start && !start->client.account.empty()) RefusedOverShare(start->client.account);
      delete start;
      DisconnectNamedPipe(pipe);
      retire(pipe);
      ReleaseSessionSlot();
      continue;
    }
    HANDLE thread = CreateThread(nullptr, 0, ClientSessionThread, start, 0, nullptr);
    if (!thread) {
      // This client is refused; the listener goes on with the next one.
      gvsvc::LogServiceEvent("Error CreateThread", LoggingOn(), gvsvc::kSevSevere);
      ReleaseClient(start->client);
      delete start;
      DisconnectNamedPipe(pipe);
      retire(pipe);
      ReleaseSessionSlot();
      continue;
    }
    CloseHandle(thread);
  }
}

}  // namespace gvsrv
