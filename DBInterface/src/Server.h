// GVSrv, the quota server service: its frame (service entry, control
// handler, status reports, start-up), the listener of the request pipe, the
// client sessions with their state-change lists and the request handlers.
// Process-wide state lives here; the process mutex guards the request log
// and the state-change lists and is never held across a pipe write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gv/ServerCommunication.h"
#include "gvsvc/Log.h"
#include "win32/Types.h"

namespace gvsrv {

inline constexpr char kServiceName[] = "GVServer";
inline constexpr char kPipeName[] = "\\\\.\\pipe\\GVServerNamedPipe";

// Sessions served at once; a client past them finds no free instance of
// the pipe (ERROR_PIPE_BUSY) until a session ends.
inline constexpr unsigned kMaxSessions = 64;
// Changes kept for one session between two fetches; past it the oldest go
// and the fetch begins with one marker record (change 0, reserved word =
// how many were dropped), telling the client to read everything again.
inline constexpr size_t kMaxPendingChanges = 1000;
// The change code of that marker.
inline constexpr uint32_t kChangesDropped = 0;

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
// Writes one request-log line under the process mutex when logging is on.
void LogRequest(const char* format, ...) __attribute__((format(printf, 1, 2)));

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
DWORD InitPipeSecurity(SECURITY_ATTRIBUTES* attributes);

// --- Sessions and state changes ---

DWORD ClientSessionThread(LPVOID pipe);
// Sessions running now; a session gives its slot back when it ends.
unsigned ActiveSessions();
void ReleaseSessionSlot();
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
// Disables the increase-quota privilege on the process token, so nothing
// the service does as itself carries it. 1 when done.
int TurnOffProcessQuotaPrivilege();

}  // namespace gvsrv
