// GVSrv, the quota server service: its frame (service entry, control
// handler, status reports, start-up), the listener of the request pipe, the
// client sessions with their state-change lists and the request handlers.
// Process-wide state lives here; the process mutex guards the request log
// and the state-change lists and is never held across a pipe write.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "gv/GVDBApi.h"
#include "gv/ServerCommunication.h"
#include "gvsvc/Log.h"
#include "win32/Types.h"

namespace gvsrv {

inline constexpr char kServiceName[] = "GVServer";
inline constexpr char kPipeName[] = "\\\\.\\pipe\\GVServerNamedPipe";

// Sessions served at once; a client past them finds no free instance of
// the pipe (ERROR_PIPE_BUSY) until a session ends.
inline constexpr unsigned kMaxSessions = 64;
// Of them, the sessions only administrators (root, the local system account,
// members of the administrators group) may take: ordinary accounts together
// hold at most kOrdinarySessions.
inline constexpr unsigned kAdministratorSessions = 8;
inline constexpr unsigned kOrdinarySessions = kMaxSessions - kAdministratorSessions;
// Of the ordinary sessions, those only an account holding no session may
// take, so an account's first session is refused only while more than this
// many accounts hold sessions.
inline constexpr unsigned kFirstSessionPlaces = kOrdinarySessions / 2;
// The sessions one ordinary account may hold at once, unless the product
// key's "SessionsPerAccount" (decimal text) says otherwise; the share
// shrinks as accounts arrive, to the sessions outside kFirstSessionPlaces
// divided among the accounts holding sessions (at least one). A client past
// its account's share is disconnected at once.
inline constexpr unsigned kSessionsPerAccount = 16;
// How long a session waits for the next request (or the rest of one) from
// its client before it ends, unless the product key's
// "SessionIdleMilliseconds" (decimal text, 0: no limit) says otherwise.
inline constexpr unsigned kSessionIdleMilliseconds = 300000;
// Changes kept for one session between two fetches; past it the oldest go
// and the fetch begins with one marker record (change 0, reserved word =
// how many were dropped), telling the client to read everything again.
inline constexpr size_t kMaxPendingChanges = 1000;
// The change code of that marker.
inline constexpr uint32_t kChangesDropped = 0;

// Who a session serves: the client's account (its SID text) and whether it
// is an administrator.
struct SessionClient {
  std::string account;
  bool administrator = false;
};

// --- Process-wide state ---

// Whether request logging is on ("ServerLogging" = "enabled").
bool LoggingOn();
void SetLoggingOn(bool on);
// The request log, or null before the start-up made it.
gvsvc::Log* RequestLog();
void SetRequestLog(gvsvc::Log* log);
// The process mutex: created by main before the dispatcher runs.
void CreateProcessMutex();
void CloseProcessMutex();
void LockLogFile();
void UnlockLogFile();
// Writes one request-log line under the process mutex when logging is on
// (within the bound of the account the calling thread serves).
void LogRequest(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- Lines an ordinary account's activity causes ---
// Each ordinary account's sessions (and its refused clients) cause at most
// kAccountEventsPerInterval events and kAccountLinesPerInterval lines of the
// request log per kAccountLineIntervalSeconds; further ones are counted and said
// once, in one line, when the account's next interval begins, when one of
// its sessions ends after the interval, or when the service stops.
// Administrators' lines are not bounded. Lines alike (the same text) of an
// account within its interval are written once; the ones after it are
// counted and said once, with the line, when the interval has ended.
inline constexpr unsigned kAccountEventsPerInterval = 10;
inline constexpr unsigned kAccountLinesPerInterval = 300;
inline constexpr unsigned kAccountLineIntervalSeconds = 60;
// All ordinary accounts' request-log lines together (those counts among
// them) take at most kOrdinaryLogBytesPerInterval bytes of the log (time
// stamp included) per kOrdinaryLogIntervalSeconds; lines past it are counted
// and said once when the next interval begins. A day of them, under 750,000
// bytes, is less than the request log keeps (a file of up to 1 MiB and the
// one before it), so ordinary accounts cannot push out the log's last day.
inline constexpr unsigned kOrdinaryLogBytesPerInterval = 30000;
inline constexpr unsigned kOrdinaryLogIntervalSeconds = 3600;
// The client whose session the calling thread serves, or null; the client
// outlives the setting.
void SetSessionClient(const SessionClient* client);
// Writes text as a severe event of the service, as LogServiceEvent does,
// within the bound of the account the calling thread serves.
void SessionEvent(const char* text);
// Writes one request-log line whatever the logging switch, within the bound
// of account (none for an administrator or an empty account).
void LogAccountLine(const std::string& account, bool administrator, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Says the counts held back in intervals that have ended (all of them with
// all).
void SayHeldBackLines(bool all);
// Logs that a client of the ordinary account was turned away past its
// share of the sessions, within the account's bound.
void RefusedOverShare(const std::string& account);

// --- Frame and listener ---

// The entry point of the service process: 1 when the dispatcher returns.
int ServiceProcessMain();
void RunServiceDispatcher(const char* name);
void ServiceMain(DWORD argc, LPSTR* argv);
void ServiceCtrlHandler(DWORD control);
BOOL SendStatusToSCM(DWORD state, DWORD exit_code, DWORD specific_code, DWORD checkpoint, DWORD wait_hint);
void TerminateService(DWORD error);
void AbortService();
DWORD ServiceThread(LPVOID);
int32_t Main();
int32_t ServePipeClients();
// The listener itself: offers instances of the pipe, admits each client and
// starts its session, until an instance cannot be made. It keeps two
// instances listening, one of them for root and accounts holding no session
// (GvReservePipeInstances), and offers the next before it starts a
// client's session. first_offered runs once, when the first instance waits
// for its client; false from it ends the listener. ServePipeClients runs it between the service's status reports.
int32_t ListenForClients(SECURITY_ATTRIBUTES* attributes, const std::function<bool()>& first_offered);
// Test hook: when set, the listener calls it once a client is connected and
// the next instances are offered, before it tells who the client is and
// starts its session. The service never sets it.
extern std::atomic<void (*)()> session_start_hook;
DWORD InitPipeSecurity(SECURITY_ATTRIBUTES* attributes);
// Puts the filter in line with the policy database (GVDBApi::AlignFilter),
// each difference said in the event log.
void AlignFilterWithPolicy();
// The event text for a policy record and a filter entry that are not one
// quota (FilterAlignment::kDisagrees), then outcome: what was done.
std::string NotOneQuotaText(const gv::GVDBApi::FilterAlignment& a, const char* outcome);

// --- Sessions and state changes ---

// What the listener hands a new session thread, which owns it.
struct SessionStart {
  HANDLE pipe;
  SessionClient client;
};

// Tells who the client connected to pipe is, impersonating it for the time
// of the question. False when that cannot be told.
bool IdentifyClient(HANDLE pipe, SessionClient* client);
// Takes a share of the sessions for the client: false (nothing taken) when
// an ordinary account already holds its share, the ordinary sessions are
// all held, or the account holds a session and only first sessions are
// left (GvAccountShares). Administrators are always admitted.
bool AdmitClient(const SessionClient& client);
// Gives the client's share back.
void ReleaseClient(const SessionClient& client);
// The configured share of one account and the idle limit (0: none).
unsigned SessionsPerAccount();
unsigned SessionIdleMilliseconds();
// Reads both from the product key; the defaults where unset or unreadable.
void ReadSessionLimits();

// The session thread; argument is a SessionStart made with new.
DWORD ClientSessionThread(LPVOID start);
// Test hook: when set, a session thread calls it once its client was told
// that the session ended (the instance disconnected), before the thread
// gives up its slot and closes the instance. What a client may count on
// once it sees the end (its account's share given back) is done before.
// The service never sets it.
extern std::atomic<void (*)()> session_told_hook;
// Sessions running now; a session gives its slot back when it ends.
unsigned ActiveSessions();
void ReleaseSessionSlot();
// Closes a session's pipe instance once the listener offers the next one (or
// has stopped), so the pipe's name never goes away while the server runs: a
// client finding no name would take the server for stopped.
void CloseOnceOffered(HANDLE pipe);
// Starts the thread that ends sessions idle past the limit (once; none when
// there is no limit).
void StartIdleWatch();
uint32_t CreateStateList(uint32_t thread_id);
void BroadcastStateChange(uint32_t change, const char* object, const char* text, uint32_t own_thread_id);
uint32_t HandleStateChanged(HANDLE pipe, uint32_t own_thread_id);
void ClearStateList(uint32_t thread_id, int remove);
// Records pending for a session, or 0 when it has no list (tests).
size_t PendingChanges(uint32_t thread_id);

// Writes a whole record to the pipe. Returns 0, or the error (a short write
// gives ERROR_WRITE_FAULT); "Error Write Named Pipe" is logged on failure.
uint32_t WriteRecord(HANDLE pipe, const void* record, uint32_t size);

// --- Request handlers ---

uint32_t GetClientAccount(char* domain, char* user);
void HandleUserInfo(HANDLE pipe);
uint64_t GetVolumeCapacity(const char* root);
uint32_t GetDriveInfo(const char* path, uint32_t* drive_type, int* not_ntfs, char* root);
uint32_t ParseObjectPath(const char* name, char* local_path, size_t local_path_size, uint64_t* volume_size,
                         int* not_ntfs);
void HandleGetDomains(HANDLE pipe);
void HandleIsPdcBdc(HANDLE pipe, const char* machine, const char* domain);
uint32_t HandleGetAllUsers(HANDLE pipe, const char* name, int is_domain);
void HandleGetDevices(HANDLE pipe);
void HandleGetProperties(HANDLE pipe);
uint32_t HandleGetFiles(HANDLE pipe, const char* directory);
int TurnOnPrivileges(int process);
// Whether the token's groups hold the administrators alias (S-1-5-32-544).
bool TokenInAdministrators(HANDLE token);
// Disables the increase-quota privilege on the process token, so nothing
// the service does as itself carries it. 1 when done.
int TurnOffProcessQuotaPrivilege();

}  // namespace gvsrv
