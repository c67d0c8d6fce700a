// The service dispatcher (in a service's own process) and service control
// (in any root process) of the user side.
//
// A service is a key below HKLM\SYSTEM\CurrentControlSet\Services: values
// "ImagePath" (the program and its arguments, environment names expanded;
// a quoted first word may hold blanks), "Type" (0x10 own process), "Start"
// (2 automatic, 3 on demand, 4 disabled), "ErrorControl", "DisplayName" and
// "ObjectName" (the account; services run as root).
//
// StartServiceA starts the image in a process of its own (a new session,
// working in the machine root, standard input from /dev/null, standard output and error appended to
// log/<name>.out below the machine root, a clean environment holding PATH,
// GRAVONEL_MACHINE, GRAVONEL_SERVICE=<name> and the sanitizer options when
// set), not as a child of the caller. The service process calls
// StartServiceCtrlDispatcherA, which serves the control socket
// run/services/<name>.ctl (mode 0600; a peer is served only when
// SO_PEERCRED shows root or this process's own user); SetServiceStatus
// writes run/services/<name>.status (replaced whole, never seen half
// written). ControlService sends a control over the socket and reads the
// status the handler left; QueryServiceStatus reads the status file and
// reports a service whose process is gone as stopped.
//
// All calls are safe across threads and set the last error on failure.
#pragma once

#include <string>
#include <vector>

#include "nt/FileAccess.h"  // DELETE
#include "win32/Types.h"

// Handles of the control manager and of services: not handles of
// win32/Handle.h; closed with CloseServiceHandle.
struct GvServiceHandle;
using SC_HANDLE = GvServiceHandle*;
// A service's status handle, for SetServiceStatus.
using SERVICE_STATUS_HANDLE = uintptr_t;

constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
constexpr DWORD SERVICE_WIN32 = 0x00000030;

constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// The registry key of the services (below HKEY_LOCAL_MACHINE).
inline constexpr char kGvServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD dwNumServicesArgs, LPSTR* lpServiceArgVectors);
using LPHANDLER_FUNCTION = void (*)(DWORD dwControl);

struct SERVICE_TABLE_ENTRYA {
  LPSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// --- In the service's process ---

// Connects the process to the control manager and runs the dispatcher on
// the calling thread until every service of the table has reported
// SERVICE_STOPPED. The service named by $GRAVONEL_SERVICE (set by
// StartServiceA) must be in the table (a null entry ends it); its main
// function runs on a new thread with argv {name}. Controls that arrive on
// the control socket are handed to the handler the service registered, on
// the dispatcher's thread, one at a time. Returns TRUE once the service
// stopped (the control socket is then gone), or FALSE with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (not started as a service, or
// $GRAVONEL_SERVICE not in the table), ERROR_SERVICE_ALREADY_RUNNING
// (the dispatcher already runs in this process, or another live process
// serves the name), ERROR_INVALID_PARAMETER, ERROR_PATH_NOT_FOUND (no
// run/services folder).
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable);

// Registers the handler of the service's controls. Returns the status
// handle, or 0 with ERROR_SERVICE_DOES_NOT_EXIST when the name is not the
// service the dispatcher runs (or no dispatcher runs).
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc);

// Records the service's status in run/services/<name>.status (with this
// process's id). SERVICE_STOPPED also lets the dispatcher return. FALSE
// with ERROR_INVALID_HANDLE (not a status handle of this process),
// ERROR_INVALID_DATA (a state outside 1 to 7), or the file's error.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);

// --- Service control, in any process (changes need root) ---

// Opens the control manager of this computer (null, "", ".", or this
// computer's name with or without "\\"); another name gives
// ERROR_BAD_NETPATH (services of other computers are not controlled from
// here). The database name must be null or "ServicesActive"
// (ERROR_INVALID_NAME). Returns a handle or null.
SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess);

// Writes the service's key. Only dwServiceType SERVICE_WIN32_OWN_PROCESS
// (or a driver type, which the machine loads itself) and start types 0 to 4
// are taken (else ERROR_INVALID_PARAMETER); the image path's program (its first word,
// quoted or not) must be absolute
// (ERROR_INVALID_PARAMETER). ERROR_SERVICE_EXISTS when the key exists,
// ERROR_INVALID_NAME for a name holding "\" or "/" or longer than 256,
// ERROR_ACCESS_DENIED for a caller that may not change HKLM. The other
// arguments (load order, tag, dependencies, password) must be null: a
// password is never stored. Returns a service handle or null.
SC_HANDLE CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                         LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies,
                         LPCSTR lpServiceStartName, LPCSTR lpPassword);

// Opens a service that has a key. ERROR_SERVICE_DOES_NOT_EXIST,
// ERROR_INVALID_NAME, ERROR_INVALID_HANDLE.
SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess);

// Starts the service's image (see the file comment) and waits, at most 30
// seconds, until its dispatcher serves the control socket. Arguments are not
// passed (must be 0 and null: ERROR_INVALID_PARAMETER). FALSE with
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED,
// ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_ACCESS_DENIED (not root),
// ERROR_SERVICE_DEPENDENCY_FAIL (the machine is not running:
// GvMachineRunning; nothing is started),
// ERROR_FILE_NOT_FOUND (no image), ERROR_SERVICE_REQUEST_TIMEOUT (the
// process ended or never connected its dispatcher; it is killed when still
// there).
BOOL StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors);

// Sends a control (1 to 255) and fills *lpServiceStatus with the status
// after the handler ran. FALSE with ERROR_SERVICE_NOT_ACTIVE (not running),
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL (stop while stop pending, or a state
// that takes no control), ERROR_INVALID_SERVICE_CONTROL,
// ERROR_SERVICE_REQUEST_TIMEOUT (the handler did not return within 30 s),
// ERROR_ACCESS_DENIED.
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);

// The last status the service reported; SERVICE_STOPPED when it never ran or
// its process is gone (exit code ERROR_PROCESS_ABORTED when it went without
// reporting stopped).
BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);

// Removes the service's key. A running service keeps running; its key is
// gone at once (ERROR_SERVICE_MARKED_FOR_DELETE is never needed here).
// FALSE with ERROR_ACCESS_DENIED, ERROR_SERVICE_DOES_NOT_EXIST (deleted
// already).
BOOL DeleteService(SC_HANDLE hService);

// Closes a handle of OpenSCManagerA, CreateServiceA or OpenServiceA. FALSE
// with ERROR_INVALID_HANDLE for anything else.
BOOL CloseServiceHandle(SC_HANDLE hSCObject);

// --- Helpers of the machine ---

// The services of the Services key whose type is a Win32 service and whose
// start type is automatic, in key order.
std::vector<std::string> GvAutomaticServices();

// Waits at most milliseconds for the service to report state (polling its
// status). TRUE when it did; FALSE with ERROR_SERVICE_REQUEST_TIMEOUT, or
// ERROR_SERVICE_NOT_ACTIVE when it stopped while another state was awaited.
BOOL GvWaitServiceState(SC_HANDLE hService, DWORD state, DWORD milliseconds);

// The process id of a running service, or 0.
int GvServiceProcessId(SC_HANDLE hService);

// Whether process pid is the service `name` of this machine, as its
// environment says (StartServiceA set GRAVONEL_SERVICE and GRAVONEL_MACHINE):
// a status file left from before may name a pid that another process has
// since taken. A process whose environment cannot be read counts as the
// service.
bool GvIsServiceProcess(int pid, const std::string& name);

// Stops a running service and makes sure its process is gone: lets a
// service still starting finish starting (it takes no stop until then),
// sends stop, waits for it to report stopped and for its process to end,
// all within milliseconds, then kills what is left. A status naming a
// process that is not this service of this machine (GvIsServiceProcess) is
// not acted on: that process is left alone. TRUE when it stopped by itself
// (or was not running), FALSE when it had to be killed.
BOOL GvStopServiceAndWait(SC_HANDLE hService, DWORD milliseconds);
