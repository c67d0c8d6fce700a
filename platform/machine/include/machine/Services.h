// Starting and stopping the machine's services: `gvmachine start` starts the
// services marked automatic once the volumes and the device socket stand;
// `gvmachine stop` stops every running service first. Not safe to run twice
// at once for one machine.
#pragma once

#include <string>
#include <vector>

namespace gvmachine {

// Applies the configured administrators group to this process (the
// machine's tokens; see GvConfigureAdministrators), then starts every
// automatic Win32 service of the Services key that is not
// running and waits, at most wait_ms each, until it reports running. Returns
// true when all run; each failure is described in *problems ("GVServer: the
// service did not respond ... (1053)").
bool StartAutomaticServices(std::vector<std::string>* problems, unsigned wait_ms = 60000);

// Sends stop to every service of the Services key that runs, waits at most
// wait_ms for each to report stopped and kills what is still there after it.
// Returns the names of the services that had to be killed.
std::vector<std::string> StopServices(unsigned wait_ms = 30000);

// Stops the one service as StopServices does; false when it had to be
// killed.
bool StopService(const std::string& name, unsigned wait_ms = 30000);

// One Win32 service of the Services key as the service control sees it.
struct ServiceState {
  std::string name;
  std::string state;  // "stopped", "start pending", "running", "stop pending", ...
  int pid = 0;        // its process while it is not stopped, else 0
};

// Every Win32 service of the Services key, in the key's order.
std::vector<ServiceState> ServiceStates();

}  // namespace gvmachine
