// gvservice: service control from the command line, for scripts and the
// demo (the installer's part: register GVSrv as "GVServer").
//   gvservice create NAME IMAGE [auto|demand]
//   gvservice create-driver NAME IMAGE           a file-system filter the
//                                                machine loads at boot
//   gvservice start|stop|query|delete NAME
//   gvservice wait NAME running|stopped [SECONDS]
//   gvservice threshold-repeat SECONDS           the policy service's repeat
//                                                interval of a threshold
// The machine is $GRAVONEL_MACHINE. Exit status 0 on success, 1 on a
// failure (with the error's text and code), 2 for wrong arguments (the
// usage, naming the bad option or argument).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gvsvc/ProductKey.h"
#include "nt/Machine.h"
#include "win32/Error.h"
#include "win32/Service.h"

namespace {

// The usage on standard error after a bad command line (2), on standard
// output when it was asked for.
int Usage(FILE* stream = stderr) {
  std::fprintf(stream,
               "usage: gvservice create NAME IMAGE [auto|demand] | create-driver NAME IMAGE |"
               " start|stop|query|delete NAME |"
               " wait NAME running|stopped [SECONDS] | threshold-repeat SECONDS\n");
  return 2;
}

// The usage after a bad option or argument, naming it (what: "unknown
// option", ...).
int BadArgument(const char* what, const char* argument) {
  std::fprintf(stderr, "gvservice: %s \"%s\"\n", what, argument);
  return Usage();
}

// "gvservice: open failed: The service is not installed. (1060)".
int Fail(const char* what, DWORD code) {
  const char* text = GvWin32ErrorText(code);
  std::fprintf(stderr, "gvservice: %s failed: %s (%u)\n", what, text ? text : "error", code);
  return 1;
}

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "start pending";
    case SERVICE_STOP_PENDING: return "stop pending";
    case SERVICE_RUNNING: return "running";
    default: return "other";
  }
}

// Closes a handle of the service control when it goes.
struct Closer {
  SC_HANDLE handle;
  ~Closer() {
    if (handle) CloseServiceHandle(handle);
  }
};

// Writes the product key's "ThresholdRepeatSeconds", after checking it as
// the policy service reads it; the service takes it at its next start.
int SetThresholdRepeat(int argc, char** argv) {
  if (argc != 3) return Usage();
  uint32_t seconds = 0;
  if (!gvsvc::ParseSecondsText(argv[2], gvsvc::kMaxThresholdRepeatSeconds, &seconds)) {
    std::string what = "no number of seconds from 0 to " + std::to_string(gvsvc::kMaxThresholdRepeatSeconds);
    return BadArgument(what.c_str(), argv[2]);
  }
  if (uint32_t rc = gvsvc::WriteProductText(gvsvc::kThresholdRepeatSecondsValue, std::to_string(seconds).c_str()))
    return Fail("threshold-repeat", rc);
  std::printf("ThresholdRepeatSeconds is %u; GVPolicy uses it from its next start\n", seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage(stdout);
    return 0;
  }
  if (argc >= 2) {
    if (argv[1][0] == '-') return BadArgument("unknown option", argv[1]);
    static const char* const kCommands[] = {"create",  "create-driver", "start", "stop",
                                              "query",   "delete",        "wait",  "threshold-repeat"};
    bool known = false;
    for (const char* command : kCommands) known = known || std::strcmp(argv[1], command) == 0;
    if (!known) return BadArgument("unknown command", argv[1]);
  }
  if (argc < 3) return Usage();
  GvRequireMachineRoot("gvservice");
  if (std::strcmp(argv[1], "threshold-repeat") == 0) return SetThresholdRepeat(argc, argv);
  std::string command = argv[1];
  const char* name = argv[2];
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return Fail("service control", GetLastError());
  Closer close_manager{manager};
  if (command == "create-driver") {
    if (argc != 4) return Usage();
    SC_HANDLE driver = CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                                      SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL, argv[3], nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
    if (!driver) return Fail("create", GetLastError());
    CloseServiceHandle(driver);
    return 0;
  }
  if (command == "create") {
    if (argc < 4 || argc > 5) return Usage();
    DWORD start = SERVICE_AUTO_START;
    if (argc == 5) {
      if (std::strcmp(argv[4], "demand") == 0) {
        start = SERVICE_DEMAND_START;
      } else if (std::strcmp(argv[4], "auto") != 0) {
        return BadArgument("unknown start type", argv[4]);
      }
    }
    SC_HANDLE service = CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                                       SERVICE_ERROR_NORMAL, argv[3], nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!service) return Fail("create", GetLastError());
    CloseServiceHandle(service);
    return 0;
  }
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
  if (!service) return Fail("open", GetLastError());
  Closer close_service{service};
  SERVICE_STATUS status{};
  if (command == "start" && argc == 3) {
    if (!StartServiceA(service, 0, nullptr)) return Fail("start", GetLastError());
    return 0;
  }
  if (command == "stop" && argc == 3) {
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) return Fail("stop", GetLastError());
    return 0;
  }
  if (command == "query" && argc == 3) {
    if (!QueryServiceStatus(service, &status)) return Fail("query", GetLastError());
    std::printf("%s: %s (exit code %u)\n", name, StateName(status.dwCurrentState), status.dwWin32ExitCode);
    return 0;
  }
  if (command == "delete" && argc == 3) {
    if (!DeleteService(service)) return Fail("delete", GetLastError());
    return 0;
  }
  if (command == "wait" && (argc == 4 || argc == 5)) {
    DWORD state = std::strcmp(argv[3], "running") == 0   ? SERVICE_RUNNING
                  : std::strcmp(argv[3], "stopped") == 0 ? SERVICE_STOPPED
                                                         : 0;
    if (!state) return BadArgument("unknown state", argv[3]);
    DWORD seconds = argc == 5 ? static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10)) : 60;
    if (!GvWaitServiceState(service, state, seconds * 1000)) return Fail("wait", GetLastError());
    return 0;
  }
  return Usage();
}
