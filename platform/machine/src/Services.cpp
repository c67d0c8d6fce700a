/*
 * Starts, stops and lists the machine's services through the service control manager. Starting
 * follows the list of automatic services, while stopping all and listing walk the Services key of
 * the registry, so they also cover services started by hand. Each function opens its own manager
 * handle and closes it before returning, and keeps no state between calls. One service's failure
 * doesn't keep the others from their turn.
 */
#include "machine/Services.h"

#include "nt/Machine.h"
#include "win32/Error.h"
#include "win32/LanMan.h"
#include "win32/Registry.h"
#include "win32/Service.h"

namespace gvmachine {

namespace {

// Builds one problem line, as in "name: text (5)". The code stays in the line, so the problem can
// be identified even if the system has no text for it.
std::string Describe(const std::string& name, DWORD code) {
  char text[256] = "";
  // Inserts are ignored because no arguments are passed for the placeholders a system message may
  // hold.
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, sizeof text,
                 nullptr);
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return name + ": " + message + " (" + std::to_string(code) + ")";
}

// Every Win32 service of the Services key.
std::vector<std::string> AllServices() {
  std::vector<std::string> names;
  HKEY services = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kGvServicesKey, 0, KEY_READ, &services) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    char name[260];
    // Reset on each turn, because RegEnumKeyExA overwrites it with the length of the name it
    // returned.
    DWORD size = sizeof name;
    if (RegEnumKeyExA(services, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY key = nullptr;
    if (RegOpenKeyExA(services, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    DWORD type = 0, bytes = sizeof type, kind = 0;
    // SERVICE_WIN32 is a mask of the own-process (0x10) and shared-process (0x20) bits, so a type
    // of 0x110 passes and a kernel driver's 0x1 doesn't. A key without a Type value is left out.
    bool win32 = RegQueryValueExA(key, "Type", nullptr, &kind, reinterpret_cast<BYTE*>(&type), &bytes) ==
                     ERROR_SUCCESS &&
                 (type & SERVICE_WIN32);
    RegCloseKey(key);
    if (win32) names.push_back(name);
  }
  RegCloseKey(services);
  return names;
}

}  // namespace

// Returns true only if each automatic service could be opened and none failed to start. `problems`
// may be null; otherwise it gains one line per failure. `wait_ms` applies to each service
// separately, so three slow ones can take three times as long.
bool StartAutomaticServices(std::vector<std::string>* problems, unsigned wait_ms) {
  // The machine's tokens (the filter's privilege check) and the services'
  // must agree on who the administrators are; applied before any service runs.
  GvConfigureAdministrators();
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    if (problems) problems->push_back(Describe("service control", GetLastError()));
    return false;
  }
  bool all = true;
  for (const std::string& name : GvAutomaticServices()) {
    SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (!service) {
      all = false;
      if (problems) problems->push_back(Describe(name, GetLastError()));
      continue;
    }
    SERVICE_STATUS status{};
    QueryServiceStatus(service, &status);
    // A service in another state, such as running or start pending, is left as it is and not
    // waited for.
    if (status.dwCurrentState == SERVICE_STOPPED) {
      if (!StartServiceA(service, 0, nullptr) || !GvWaitServiceState(service, SERVICE_RUNNING, wait_ms)) {
        all = false;
        // Read before the next query, which may change the last error.
        DWORD code = GetLastError();
        QueryServiceStatus(service, &status);
        // A service that ran and stopped with an exit code of its own tells more than the failed
        // start or wait: if the wait failed with a timeout but the service exited with 5, 5 is
        // reported.
        if (status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode != 0) code = status.dwWin32ExitCode;
        if (problems) problems->push_back(Describe(name, code));
      }
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return all;
}

// Returns the names of the services for which GvStopServiceAndWait gave false within their own
// `wait_ms`. The list is also empty when the manager can't be opened, and services that can't be
// opened are passed over.
std::vector<std::string> StopServices(unsigned wait_ms) {
  std::vector<std::string> killed;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return killed;
  for (const std::string& name : AllServices()) {
    SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (!service) continue;
    if (!GvStopServiceAndWait(service, wait_ms)) killed.push_back(name);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return killed;
}

// False only when the stop itself failed; a manager or service that can't be opened gives true, as
// there was nothing to stop through it.
bool StopService(const std::string& name, unsigned wait_ms) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return true;
  bool stopped = true;
  if (SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_ALL_ACCESS)) {
    stopped = GvStopServiceAndWait(service, wait_ms);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return stopped;
}

std::vector<ServiceState> ServiceStates() {
  std::vector<ServiceState> states;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return states;
  for (const std::string& name : AllServices()) {
    // Asks only for the right to query, as nothing is changed here.
    SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_QUERY_STATUS);
    if (!service) continue;
    SERVICE_STATUS status{};
    QueryServiceStatus(service, &status);
    ServiceState s{name, "", GvServiceProcessId(service)};
    // A recorded process id can outlive its process and be reused by the system. If 812 now
    // belongs to some other program, the service is listed as stopped with pid 0.
    if (s.pid > 0 && !GvIsServiceProcess(s.pid, name)) {
      s.pid = 0;
      status.dwCurrentState = SERVICE_STOPPED;  // its process ended long ago
    }
    switch (status.dwCurrentState) {
      case SERVICE_STOPPED: s.state = "stopped"; break;
      case SERVICE_START_PENDING: s.state = "start pending"; break;
      case SERVICE_STOP_PENDING: s.state = "stop pending"; break;
      case SERVICE_RUNNING: s.state = "running"; break;
      // States without a word here keep their number: a paused service (7) shows as "state 7".
      default: s.state = "state " + std::to_string(status.dwCurrentState); break;
    }
    CloseServiceHandle(service);
    states.push_back(s);
  }
  CloseServiceHandle(manager);
  return states;
}

}  // namespace gvmachine
