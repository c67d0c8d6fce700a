// svcsetup: installs, starts, stops and removes the quota server service
// (GVServer) and the policy service (GVPolicy) of this machine, taking both
// programs from the "bin" folder of the install directory
// (<machine>/Program Files/Gravonel/bin). Every text goes to the standard
// error stream, one line each; --help prints the usage to the standard
// output. The exit code is 0 when every step succeeded, 1 when a step
// failed (said on its line) or the machine root holds no machine, and 2
// after a bad command line (nothing is done then). A service starts only in
// its running machine: outside it, it is installed but not started (said),
// and the machine starts it with the other automatic services.
//
// Options are whole arguments, processed left to right; the argument after
// "-f" is its value ("0" or "1") and is never read again as an option.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console/ErrorText.h"
#include "gvsvc/InstallPath.h"
#include "gvsvc/ProductKey.h"
#include "nt/Machine.h"
#include "win32/Error.h"
#include "win32/Service.h"

namespace {

struct ServiceChoice {
  const char* name;     // service name, also its display name
  const char* program;  // program file in the install directory's "bin" folder
};

constexpr ServiceChoice kQuotaServer{"GVServer", "GVSrv"};
constexpr ServiceChoice kPolicyService{"GVPolicy", "GVPolicy"};

// How long a removal waits for the service to finish starting and then to
// stop before its process is ended.
constexpr DWORD kStopWaitMs = 30000;

constexpr char kUsage[] =
    "Usage:\n\t-f\t<0=GVServer, 1=GVPolicy>\n\t-a\t<Install Both>\n\t-x\t<Remove Both>\n\t-i\t<Install GVServer "
    "Service>\n\t-r\t<Remove GVServer Service>\n";

void PrintError(DWORD code) { PrintErrorLine(stderr, code); }

// The text of code followed by what it concerns, as one line.
void PrintNamedError(DWORD code, const std::string& cause) {
  char text[260] = "";
  GetErrorText(code, text, sizeof text);
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  line += " " + cause;
  PrintLine(stderr, line.c_str());
}

// Closes a service-control handle when it goes out of scope.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ScHandle() {
    if (handle_) CloseServiceHandle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

// Creates the service (own process, automatic start, normal error control,
// the local system account) and starts it. Returns 0 or the error of the
// failing call; after a failed start the service stays installed.
DWORD InstallService(const char* name, const char* display_name, const char* binary_path) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager.get()) return GetLastError();
  ScHandle service(CreateServiceA(manager.get(), name, display_name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binary_path, nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
  if (!service.get()) return GetLastError();
  if (!StartServiceA(service.get(), 0, nullptr)) return GetLastError();
  // "Started" means running: a service still starting is waited for, as
  // long as a stop would wait, so the status read next says running.
  GvWaitServiceState(service.get(), SERVICE_RUNNING, kStopWaitMs);
  return 0;
}

// Stops the service when it runs and removes it. Returns 0 or the error of
// the failing call.
DWORD RemoveService(const char* name) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager.get()) return GetLastError();
  ScHandle service(OpenServiceA(manager.get(), name, SERVICE_ALL_ACCESS));
  if (!service.get()) return GetLastError();
  // The service's process is gone before its key goes, so an install that
  // follows starts it afresh. A service still starting takes no stop: it is
  // let finish starting first.
  SERVICE_STATUS status{};
  if (QueryServiceStatus(service.get(), &status) && status.dwCurrentState == SERVICE_START_PENDING)
    GvWaitServiceState(service.get(), SERVICE_RUNNING, kStopWaitMs);
  if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    GvStopServiceAndWait(service.get(), kStopWaitMs);
  } else if (GetLastError() == ERROR_ACCESS_DENIED) {
    return ERROR_ACCESS_DENIED;  // may not stop it, so may not remove it either
  }
  if (!DeleteService(service.get())) return GetLastError();
  return 0;
}

// The image path of the service's program, quoted whole so that blanks in
// the install directory cannot part it into words. False when it cannot be
// built: the path builder has said why, or the path is refused here with
// its text (too long, or holding a character the image path cannot carry).
bool BinaryPath(const ServiceChoice& choice, std::string* image) {
  char path[gvsvc::kPathBufferSize] = "";
  const char* built = gvsvc::BldHalcrenPathNm(path, "GRAVONEL_DIR", "bin", choice.program, 1);
  if (built == nullptr) {  // the builder says nothing when the folder is missing
    char dir[gvsvc::kPathBufferSize] = "";
    gvsvc::ReadProductText("GRAVONEL_DIR", dir, sizeof dir);
    PrintNamedError(ERROR_PATH_NOT_FOUND, std::string("The install directory is missing or not a folder: ") + dir +
                                              " (GRAVONEL_DIR of the product key)");
    return false;
  }
  if (built != path) return false;
  std::string text = path;
  std::string tail = std::string("/bin/") + choice.program;
  if (text.size() + 1 >= sizeof path || text.size() < tail.size() ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    PrintError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  // A double quote would end the quoted word; "%" would be expanded when
  // the service starts.
  if (text.find_first_of("\"%") != std::string::npos) {
    PrintError(ERROR_BAD_PATHNAME);
    return false;
  }
  // The program must be there before the service is made: a service whose
  // program is missing would stay installed and never start.
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(text.c_str(), X_OK) != 0) {
    PrintNamedError(ERROR_FILE_NOT_FOUND, "The program of " + std::string(choice.name) + " is missing: " + text +
                                              " (svcsetup installs the services from the install directory's "
                                              "\"bin\" folder)");
    return false;
  }
  *image = "\"" + text + "\"";
  return true;
}

// Installs and starts one service with *code the result of the step.
// False when its path could not be built (already reported: nothing made).
bool Install(const ServiceChoice& choice, DWORD* code) {
  std::string image;
  if (!BinaryPath(choice, &image)) return false;
  *code = InstallService(choice.name, choice.name, image.c_str());
  return true;
}

// The reason the command line is refused, or "" when every argument is an
// option or the value of "-f", every "-f" names a service and every "-i"
// and "-r" follows one.
std::string CheckArguments(int argc, char** argv) {
  bool selected = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-f") {
      if (i + 1 >= argc) return "-f needs 0 (GVServer) or 1 (GVPolicy) after it";
      std::string value = argv[++i];
      if (value != "0" && value != "1")
        return "-f takes 0 (GVServer) or 1 (GVPolicy), not \"" + value + "\"";
      selected = true;
    } else if (arg == "-i" || arg == "-r") {
      if (!selected) return arg + " needs the service chosen before it: -f 0 (GVServer) or -f 1 (GVPolicy)";
    } else if (arg != "-a" && arg != "-x") {
      return "unknown option \"" + arg + "\"";
    }
  }
  return "";
}

// What a step came to. Its line is printed, except for a refusal of access:
// main says that once and stops, since every further step would only say
// the same.
enum class Outcome { kDone, kFailed, kDenied };

Outcome Failure(DWORD code) {
  if (code == ERROR_ACCESS_DENIED) return Outcome::kDenied;
  PrintError(code);
  return Outcome::kFailed;
}

// Says the result of one removal. A service that is not there is no
// failure where the removal only clears the way for an install.
Outcome ReportRemoval(const ServiceChoice& choice, bool before_install) {
  DWORD code = RemoveService(choice.name);
  if (code == 0) {
    std::fprintf(stderr, "Service %s has been removed\n", choice.program);
    return Outcome::kDone;
  }
  if (before_install && code == ERROR_SERVICE_DOES_NOT_EXIST) return Outcome::kDone;
  return Failure(code);
}

// Installs and starts one service and says the result.
Outcome InstallAndReport(const ServiceChoice& choice) {
  DWORD code = 0;
  if (!Install(choice, &code)) return Outcome::kFailed;
  if (code == ERROR_SERVICE_DEPENDENCY_FAIL) {
    // Installed, and started by the machine's start with the other
    // automatic services; nothing runs outside the machine.
    std::string line = std::string("Service ") + choice.program + " has been installed but not started: ";
    char text[260] = "";
    GetErrorText(code, text, sizeof text);
    line += text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    PrintLine(stderr, line.c_str());
    return Outcome::kFailed;
  }
  if (code != 0) return Failure(code);
  std::fprintf(stderr, "Service %s has been installed and started\n", choice.program);
  return Outcome::kDone;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "%s", kUsage);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fprintf(stdout, "%s", kUsage);
    return 0;
  }
  std::string bad = CheckArguments(argc, argv);
  if (!bad.empty()) {
    std::fprintf(stderr, "svcsetup: %s\n%s", bad.c_str(), kUsage);
    return 2;
  }
  GvRequireMachineRoot("svcsetup");
  const ServiceChoice* selected = nullptr;
  std::vector<Outcome> outcomes;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-f") == 0) {
      selected = std::strcmp(argv[++i], "0") == 0 ? &kQuotaServer : &kPolicyService;
    } else if (std::strcmp(arg, "-i") == 0) {
      outcomes.push_back(InstallAndReport(*selected));
    } else if (std::strcmp(arg, "-r") == 0) {
      outcomes.push_back(ReportRemoval(*selected, false));
    } else if (std::strcmp(arg, "-a") == 0 || std::strcmp(arg, "-x") == 0) {
      bool install = arg[1] == 'a';
      // Both programs are checked before anything changes, so "-a" never
      // leaves one service installed without the other.
      if (install) {
        std::string image;
        bool server_ok = BinaryPath(kQuotaServer, &image);
        bool policy_ok = BinaryPath(kPolicyService, &image);
        if (!server_ok || !policy_ok) {
          outcomes.push_back(Outcome::kFailed);
          continue;
        }
      }
      // A refused step ends the option here; the refusal is said below.
      for (const ServiceChoice* choice : {&kQuotaServer, &kPolicyService}) {
        outcomes.push_back(ReportRemoval(*choice, install));
        if (outcomes.back() == Outcome::kDenied) break;
      }
      if (install && outcomes.back() != Outcome::kDenied) {
        for (const ServiceChoice* choice : {&kQuotaServer, &kPolicyService}) {
          outcomes.push_back(InstallAndReport(*choice));
          if (outcomes.back() == Outcome::kDenied) break;
        }
      }
    }
    if (!outcomes.empty() && outcomes.back() == Outcome::kDenied) {
      PrintNamedError(ERROR_ACCESS_DENIED, "(only an administrator may install, start, stop or remove the services)");
      return 1;
    }
  }
  bool ok = std::find(outcomes.begin(), outcomes.end(), Outcome::kFailed) == outcomes.end();
  return ok ? 0 : 1;
}
