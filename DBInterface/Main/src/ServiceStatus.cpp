// The status reports and the control handler of a service process.
#include "gvsvc/ServiceStatus.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "gvsvc/ServiceEvent.h"
#include "win32/Error.h"
#include "win32/Sync.h"

namespace gvsvc {

namespace {

std::mutex g_mutex;
std::string g_name;
std::atomic<SERVICE_STATUS_HANDLE> g_status_handle{0};
SERVICE_STATUS g_status{};
// Grows by one with each report other than running or stopped and is never set back: after start
// reports 1 and 2, the first stop report carries 3.
DWORD g_checkpoint = 1;
// Guarded by g_mutex and never cleared, so the abort function runs at most once even if it reports
// a status that fails too.
bool g_aborting = false;
std::atomic<HANDLE> g_stop_event{nullptr};
void (*g_abort)() = nullptr;

}  // namespace

BOOL RunServiceDispatcher(const char* name, LPSERVICE_MAIN_FUNCTIONA service_main, const char* program) {
  // The service table takes a writable string, hence the copy. A name over 63 characters is cut,
  // and RegisterServiceHandler later registers the cut form.
  char table_name[64];
  std::snprintf(table_name, sizeof table_name, "%s", name);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_name = table_name;
  }
  SERVICE_TABLE_ENTRYA table[] = {{table_name, service_main}, {nullptr, nullptr}};
  // Blocks while the service runs, so g_name has to be set before it: service_main needs the name
  // to register its handler.
  BOOL ok = StartServiceCtrlDispatcherA(table);
  if (!ok) {
    std::fprintf(stderr, "%s runs as the service %s, started by the service control (error %u)\n", program, name,
                 GetLastError());
  }
  return ok;
}

const char* ServiceName() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_name.c_str();
}

SERVICE_STATUS_HANDLE RegisterServiceHandler() {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    name = g_name;
  }
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA(name.c_str(), ServiceCtrlHandler);
  g_status_handle.store(handle);
  return handle;
}

SERVICE_STATUS_HANDLE ServiceStatusHandle() { return g_status_handle.load(); }

void SetServiceStopEvent(HANDLE event) { g_stop_event.store(event); }

void SetServiceAbort(void (*abort)()) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_abort = abort;
}

BOOL SendStatusToSCM(DWORD state, DWORD exit_code, DWORD specific_code, DWORD, DWORD wait_hint) {
  SERVICE_STATUS status;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    g_status.dwWaitHint = wait_hint;
    g_status.dwControlsAccepted =
        state == SERVICE_START_PENDING ? 0 : (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    // A specific code wins over exit_code: with 5 and 7 given, the 7 is sent under
    // ERROR_SERVICE_SPECIFIC_ERROR and the 5 is dropped.
    if (specific_code != 0) {
      g_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      g_status.dwServiceSpecificExitCode = specific_code;
    } else {
      g_status.dwWin32ExitCode = exit_code;
      g_status.dwServiceSpecificExitCode = 0;
    }
    g_status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : g_checkpoint++;
    status = g_status;
  }
  BOOL ok = SetServiceStatus(g_status_handle.load(), &status);
  if (!ok) {
    LogServiceEvent("SetServiceStatus Error", 0, 4);
    void (*abort)() = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (!g_aborting) abort = g_abort;
      g_aborting = true;
    }
    // Called with g_mutex released, since the abort function may itself call SendStatusToSCM,
    // which takes that mutex.
    if (abort) abort();
  }
  return ok;
}

void ServiceCtrlHandler(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // Reported before the event is set; otherwise the woken service could report stopped first
      // and this would put it back to pending.
      SendStatusToSCM(SERVICE_STOP_PENDING, 0, 0, 0, 30000);
      if (HANDLE stop = g_stop_event.load()) SetEvent(stop);
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      break;
    default:
      SendStatusToSCM(SERVICE_RUNNING, 0, 0, 0, 0);
      break;
  }
}

}  // namespace gvsvc
