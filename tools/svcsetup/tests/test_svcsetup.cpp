// svcsetup against the service control of a temporary machine root (made
// for each test, not booted): each argument list gives its exact standard
// error text, nothing on standard output, its exit code, and the services it
// leaves installed, running or gone. The install directory
// ("Program Files/Gravonel") holds a blank, so the stored program path
// must keep it whole for the services to start. Needs root (the machine's
// registry and its services belong to root).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ToolMachine.h"
#include "ToolRun.h"
#include "console/ErrorText.h"
#include "gvtest/MachineUp.h"
#include "gvtest/TempDir.h"
#include "gvtest/TestUser.h"
#include "win32/Error.h"
#include "win32/Registry.h"
#include "win32/Service.h"
#include "win32/Sync.h"

namespace {

namespace fs = std::filesystem;

// --- A policy service that takes its time to start (runs in the started
// process: this test program, installed as GVPolicy's program). It reports
// start-pending for a while, as a real service does while it sets up, then
// running until stopped.
SERVICE_STATUS_HANDLE g_status_handle = 0;
HANDLE g_stop = nullptr;

void Report(DWORD state, DWORD accepted) {
  SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 0};
  SetServiceStatus(g_status_handle, &s);
}

void SlowHandler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOP_PENDING, 0);
    SetEvent(g_stop);
  }
}

void SlowServiceMain(DWORD, LPSTR* argv) {
  g_status_handle = RegisterServiceCtrlHandlerA(argv[0], SlowHandler);
  if (!g_status_handle) _exit(3);
  g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Report(SERVICE_START_PENDING, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
  WaitForSingleObject(g_stop, INFINITE);
  Report(SERVICE_STOPPED, 0);
}

struct RunAsSlowService {
  RunAsSlowService() {
    const char* name = std::getenv("GRAVONEL_SERVICE");
    if (!name || std::strcmp(name, "GVPolicy") != 0) return;
    char table_name[] = "GVPolicy";
    SERVICE_TABLE_ENTRYA table[] = {{table_name, SlowServiceMain}, {nullptr, nullptr}};
    _exit(StartServiceCtrlDispatcherA(table) ? 0 : 2);
  }
} g_run_as_slow_service;

constexpr char kUsage[] =
    "Usage:\n\t-f\t<0=GVServer, 1=GVPolicy>\n\t-a\t<Install Both>\n\t-x\t<Remove Both>\n\t-i\t<Install GVServer "
    "Service>\n\t-r\t<Remove GVServer Service>\n";

// The text of a code as svcsetup prints it: one line.
std::string ErrorText(DWORD code) {
  char text[260] = "";
  GetErrorText(code, text, sizeof text);
  std::string line = text;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line + "\n";
}

class SvcsetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service control of a machine root is root's";
    ASSERT_FALSE(tooltest::BuildBin().empty());
    ::chmod(dir_.path().c_str(), 0755);
    root_ = dir_.path() / "m";
    std::string error;
    ASSERT_TRUE(tooltest::MakeToolMachine(root_, &error)) << error;
    machine_up_ = std::make_unique<gvtest::MachineUp>();
    ASSERT_TRUE(machine_up_->held());
    bin_ = root_ / "Program Files" / "Gravonel" / "bin";
    fs::create_directories(bin_);
    for (const char* program : {"GVSrv", "GVPolicy"}) {
      fs::create_symlink(tooltest::BuildBin() + "/" + program, bin_ / program);
    }
  }

  void TearDown() override {
    for (const char* name : {"GVServer", "GVPolicy"}) Remove(name);
  }

  tooltest::ToolResult Run(const std::vector<std::string>& args) {
    return tooltest::RunTool(tooltest::BuildBin() + "/svcsetup", args, dir_.path().string());
  }

  // "absent", "stopped" or "running", with the stored image path. A service
  // that svcsetup started may still be starting when it returns (its start
  // returns once the service's dispatcher is up): the state read is the one
  // it reaches after start-pending, within the service's own start limit.
  static std::string State(const char* name, std::string* image = nullptr) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceA(manager, name, SERVICE_ALL_ACCESS) : nullptr;
    std::string state = "absent";
    if (service) {
      SERVICE_STATUS status{};
      QueryServiceStatus(service, &status);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (status.dwCurrentState == SERVICE_START_PENDING && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QueryServiceStatus(service, &status);
      }
      state = status.dwCurrentState == SERVICE_RUNNING   ? "running"
              : status.dwCurrentState == SERVICE_STOPPED ? "stopped"
                                                         : "state " + std::to_string(status.dwCurrentState);
      CloseServiceHandle(service);
    }
    if (manager) CloseServiceHandle(manager);
    if (image) *image = ServiceValue(name, "ImagePath");
    return state;
  }

  static std::string ServiceValue(const char* name, const char* value) {
    HKEY key = nullptr;
    std::string path = std::string(kGvServicesKey) + "\\" + name;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
    char text[2048] = "";
    DWORD size = sizeof text, type = 0;
    DWORD number = 0;
    std::string result;
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS) {
      if (type == REG_DWORD) {
        std::memcpy(&number, text, sizeof number);
        result = std::to_string(number);
      } else {
        result = text;
      }
    }
    RegCloseKey(key);
    return result;
  }

  // Stops (waiting for the process) and removes a service left behind.
  static void Remove(const char* name) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return;
    if (SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS)) {
      GvStopServiceAndWait(service, 30000);
      DeleteService(service);
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
  }

  void SetInstallDir(const std::string& dir) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Corvath\\Gravonel\\2.1", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "GRAVONEL_DIR", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                   static_cast<DWORD>(dir.size() + 1));
    RegCloseKey(key);
  }

  std::string Quoted(const char* program) const { return "\"" + (bin_ / program).string() + "\""; }

  gvtest::TempDir dir_{"gvsvcsetup"};
  fs::path root_;
  std::unique_ptr<gvtest::MachineUp> machine_up_;  // services start only in a running machine
  fs::path bin_;
};

struct Case {
  std::vector<std::string> args;
  bool server_before;  // GVServer installed and running before the run
  std::string err;
  std::string server_after;
  std::string policy_after;
  int exit_code = 0;
  std::string out = "";
};

// A refused command line: its reason, then the usage.
std::string Refused(const std::string& reason) { return "svcsetup: " + reason + "\n" + kUsage; }

TEST_F(SvcsetupTest, ArgumentListsGiveTheirTextsAndLeaveTheServicesAsTheySay) {
  const std::string no_service = ErrorText(ERROR_SERVICE_DOES_NOT_EXIST);
  ASSERT_FALSE(no_service.empty());
  const std::string needs_i = Refused("-i needs the service chosen before it: -f 0 (GVServer) or -f 1 (GVPolicy)");
  const std::string needs_r = Refused("-r needs the service chosen before it: -f 0 (GVServer) or -f 1 (GVPolicy)");
  auto not_a_service = [](const char* value) {
    return Refused(std::string("-f takes 0 (GVServer) or 1 (GVPolicy), not \"") + value + "\"");
  };
  const std::vector<Case> cases = {
      {{}, false, kUsage, "absent", "absent"},
      // A command line that cannot be carried out says what it lacks, and
      // nothing is done.
      {{"-i"}, false, needs_i, "absent", "absent", 2},
      {{"-r"}, true, needs_r, "running", "absent", 2},
      {{"-i", "-f", "0", "-i"}, false, needs_i, "absent", "absent", 2},
      {{"-f"}, false, Refused("-f needs 0 (GVServer) or 1 (GVPolicy) after it"), "absent", "absent", 2},
      {{"-f", "2", "-i"}, false, not_a_service("2"), "absent", "absent", 2},
      // The value of -f is never read again as an option.
      {{"-f", "-i"}, false, not_a_service("-i"), "absent", "absent", 2},
      {{"-f", "-r", "-r"}, true, not_a_service("-r"), "running", "absent", 2},
      {{"-f", "1", "-i"}, false, "Service GVPolicy has been installed and started\n", "absent", "running"},
      {{"-f", "0", "-i"}, false, "Service GVSrv has been installed and started\n", "running", "absent"},
      // Options are whole arguments: anything else is refused with the
      // usage before anything is done.
      {{"-f", "0", "-r", "--i"}, true, Refused("unknown option \"--i\""), "running", "absent", 2},
      {{"-ix"}, true, Refused("unknown option \"-ix\""), "running", "absent", 2},
      {{"-f0", "-x"}, true, Refused("unknown option \"-f0\""), "running", "absent", 2},
      {{"-x", "/srv/bin-install"}, true, Refused("unknown option \"/srv/bin-install\""), "running", "absent", 2},
      {{"--help"}, true, "", "running", "absent", 0, kUsage},
      {{"-f", "0", "-r"}, true, "Service GVSrv has been removed\n", "absent", "absent"},
      // A removal of what is not there fails.
      {{"-f", "0", "-r"}, false, no_service, "absent", "absent", 1},
      {{"-f", "0", "-r", "-f", "1", "-r"}, false, no_service + no_service, "absent", "absent", 1},
      {{"-x"}, false, no_service + no_service, "absent", "absent", 1},
      {{"-x"}, true, "Service GVSrv has been removed\n" + no_service, "absent", "absent", 1},
      // A first install says only what it did: its removal step found
      // nothing to remove.
      {{"-a"},
       false,
       "Service GVSrv has been installed and started\nService GVPolicy has been installed and started\n",
       "running", "running"},
      {{"-a"},
       true,
       "Service GVSrv has been removed\n"
       "Service GVSrv has been installed and started\nService GVPolicy has been installed and started\n",
       "running", "running"},
      {{"-f", "1", "-i", "-i"},
       false,
       "Service GVPolicy has been installed and started\n" + ErrorText(ERROR_SERVICE_EXISTS), "absent", "running", 1},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    if (c.server_before) {
      tooltest::ToolResult setup = Run({"-f", "0", "-i"});
      ASSERT_EQ(State("GVServer"), "running") << setup.err;
    }
    tooltest::ToolResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(State("GVServer"), c.server_after);
    EXPECT_EQ(State("GVPolicy"), c.policy_after);
    for (const char* name : {"GVServer", "GVPolicy"}) Remove(name);
  }
}

TEST_F(SvcsetupTest, InstalledServicesAreStoredWholeStartAtBootAndStopAndGo) {
  tooltest::ToolResult r = Run({"-a"});
  ASSERT_EQ(State("GVServer"), "running") << r.err;
  ASSERT_EQ(State("GVPolicy"), "running") << r.err;
  std::string image;
  State("GVServer", &image);
  EXPECT_EQ(image, Quoted("GVSrv"));
  State("GVPolicy", &image);
  EXPECT_EQ(image, Quoted("GVPolicy"));
  EXPECT_EQ(ServiceValue("GVPolicy", "Start"), std::to_string(SERVICE_AUTO_START));
  EXPECT_EQ(ServiceValue("GVPolicy", "Type"), std::to_string(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(ServiceValue("GVPolicy", "ErrorControl"), std::to_string(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(ServiceValue("GVPolicy", "DisplayName"), "GVPolicy");
  std::vector<std::string> automatic = GvAutomaticServices();
  EXPECT_NE(std::find(automatic.begin(), automatic.end(), "GVServer"), automatic.end());
  EXPECT_NE(std::find(automatic.begin(), automatic.end(), "GVPolicy"), automatic.end());

  // The processes that ran the services are gone once -x returns.
  std::vector<int> pids;
  for (const char* name : {"GVServer", "GVPolicy"}) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
    pids.push_back(GvServiceProcessId(service));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }
  r = Run({"-x"});
  EXPECT_EQ(r.err, "Service GVSrv has been removed\nService GVPolicy has been removed\n");
  EXPECT_EQ(State("GVServer"), "absent");
  EXPECT_EQ(State("GVPolicy"), "absent");
  for (int pid : pids) {
    ASSERT_GT(pid, 0);
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone) << pid;
  }
}

TEST_F(SvcsetupTest, AServiceThatFailsToStartStaysInstalledWithTheStartsError) {
  fs::remove(bin_ / "GVSrv");
  {
    std::ofstream script(bin_ / "GVSrv");
    script << "#!/bin/sh\nexit 1\n";
  }
  fs::permissions(bin_ / "GVSrv", fs::perms::owner_all);
  tooltest::ToolResult r = Run({"-f", "0", "-i", "-f", "1", "-i"});
  EXPECT_EQ(r.err, ErrorText(ERROR_SERVICE_REQUEST_TIMEOUT) + "Service GVPolicy has been installed and started\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(State("GVServer"), "stopped");
  EXPECT_EQ(State("GVPolicy"), "running");
}

TEST_F(SvcsetupTest, AnInstallDirectoryThatCannotGiveAPathInstallsNothing) {
  fs::path long_dir = dir_.path();
  while (long_dir.string().size() < 1100) long_dir /= std::string(100, 'd');
  fs::create_directories(long_dir / "bin");
  fs::path quote_dir = dir_.path() / "a\"b";
  fs::create_directories(quote_dir / "bin");
  for (const std::string& dir : {(dir_.path() / "missing").string(), long_dir.string(), quote_dir.string()}) {
    SCOPED_TRACE(dir.substr(0, 80));
    SetInstallDir(dir);
    tooltest::ToolResult r = Run({"-f", "1", "-i", "-a"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find("has been installed"), std::string::npos) << r.err;
    EXPECT_EQ(State("GVServer"), "absent");
    EXPECT_EQ(State("GVPolicy"), "absent");
  }
}

}  // namespace

namespace {

TEST_F(SvcsetupTest, AnOrdinaryAccountChangesNothing) {
  tooltest::ToolResult setup = Run({"-f", "1", "-i"});
  ASSERT_EQ(State("GVPolicy"), "running") << setup.err;
  std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                   tooltest::BuildBin() + "/svcsetup", "-x", "-a", "-f", "1", "-r"};
  tooltest::ToolResult r = tooltest::RunTool("/usr/bin/setpriv", args, dir_.path().string());
  // GVServer is not there to remove; the refusal of GVPolicy's removal is
  // said once, with why, and ends the run, which fails.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  std::string denied = ErrorText(ERROR_ACCESS_DENIED);
  EXPECT_EQ(r.err, ErrorText(ERROR_SERVICE_DOES_NOT_EXIST) + denied.substr(0, denied.size() - 1) +
                       " (only an administrator may install, start, stop or remove the services)\n");
  EXPECT_EQ(State("GVPolicy"), "running");
  EXPECT_EQ(State("GVServer"), "absent");
}

// Each option alone, run by an ordinary account (made with useradd) on a
// machine whose services an administrator installed or did not: every
// option that would change a service is refused with why, exits 1, and
// leaves both services as they were.
TEST_F(SvcsetupTest, EachOptionAloneByAnOrdinaryAccountIsRefusedAndChangesNothing) {
  gvtest::TestUser user;
  ASSERT_TRUE(user.ok());
  const passwd* account = ::getpwnam(user.name().c_str());
  ASSERT_NE(account, nullptr);
  const std::string uid = std::to_string(account->pw_uid), gid = std::to_string(account->pw_gid);
  std::string denied = ErrorText(ERROR_ACCESS_DENIED);
  denied = denied.substr(0, denied.size() - 1) +
           " (only an administrator may install, start, stop or remove the services)\n";
  struct OrdinaryCase {
    std::vector<std::string> args;
    bool installed;  // both services installed and running before the run
    std::string err;
    int exit_code;
  };
  const std::vector<OrdinaryCase> cases = {
      {{"-a"}, true, denied, 1},
      {{"-a"}, false, denied, 1},
      {{"-x"}, true, denied, 1},
      {{"-f", "0", "-i"}, false, denied, 1},
      {{"-f", "1", "-i"}, false, denied, 1},
      {{"-f", "0", "-r"}, true, denied, 1},
      {{"-f", "1", "-r"}, true, denied, 1},
  };
  for (const OrdinaryCase& c : cases) {
    std::string label = c.installed ? "installed " : "absent ";
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    const std::string before = c.installed ? "running" : "absent";
    if (c.installed) {
      tooltest::ToolResult setup = Run({"-a"});
      ASSERT_EQ(State("GVServer"), "running") << setup.err;
      ASSERT_EQ(State("GVPolicy"), "running") << setup.err;
    }
    std::vector<std::string> args = {"--reuid=" + uid, "--regid=" + gid, "--clear-groups",
                                     tooltest::BuildBin() + "/svcsetup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    tooltest::ToolResult r = tooltest::RunTool("/usr/bin/setpriv", args, dir_.path().string());
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(State("GVServer"), before);
    EXPECT_EQ(State("GVPolicy"), before);
    for (const char* name : {"GVServer", "GVPolicy"}) Remove(name);
  }
}

}  // namespace

namespace {

TEST_F(SvcsetupTest, AMissingProgramIsNamedAndNothingIsInstalledHalfWay) {
  const std::string policy_missing = (bin_ / "GVPolicy").string() + " (svcsetup installs";
  fs::remove(bin_ / "GVPolicy");
  // -a checks both programs before it removes or installs anything.
  tooltest::ToolResult setup = Run({"-f", "0", "-i"});
  ASSERT_EQ(State("GVServer"), "running") << setup.err;
  tooltest::ToolResult r = Run({"-a"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, ErrorText(ERROR_FILE_NOT_FOUND).substr(0, ErrorText(ERROR_FILE_NOT_FOUND).size() - 1) +
                       " The program of GVPolicy is missing: " + (bin_ / "GVPolicy").string() +
                       " (svcsetup installs the services from the install directory's \"bin\" folder)\n");
  EXPECT_EQ(State("GVServer"), "running");
  EXPECT_EQ(State("GVPolicy"), "absent");
  Remove("GVServer");

  // An empty bin folder: each missing program named once, no service made.
  fs::remove(bin_ / "GVSrv");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-a"}, {"-f", "0", "-i", "-f", "1", "-i"}}) {
    r = Run(args);
    SCOPED_TRACE(r.err);
    EXPECT_NE(r.err.find((bin_ / "GVSrv").string() + " (svcsetup installs"), std::string::npos);
    EXPECT_NE(r.err.find(policy_missing), std::string::npos);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.find("has been"), std::string::npos);
    EXPECT_EQ(State("GVServer"), "absent");
    EXPECT_EQ(State("GVPolicy"), "absent");
  }
}

TEST_F(SvcsetupTest, ARemovalWaitsForAServiceStillStartingToStop) {
  // This program stands in for GVPolicy: it stays start-pending for a while.
  fs::remove(bin_ / "GVPolicy");
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), bin_ / "GVPolicy");
  tooltest::ToolResult r = Run({"-f", "1", "-i", "-f", "1", "-r", "-f", "1", "-i"});
  EXPECT_EQ(r.err,
            "Service GVPolicy has been installed and started\nService GVPolicy has been removed\n"
            "Service GVPolicy has been installed and started\n");
  EXPECT_EQ(State("GVPolicy"), "running");
}

TEST_F(SvcsetupTest, AFolderThatHoldsNoMachineIsNamed) {
  fs::path empty = dir_.path() / "empty";
  fs::create_directories(empty);
  std::string saved = getenv("GRAVONEL_MACHINE") ? getenv("GRAVONEL_MACHINE") : "";
  setenv("GRAVONEL_MACHINE", empty.c_str(), 1);
  tooltest::ToolResult r = Run({"-a"});
  setenv("GRAVONEL_MACHINE", saved.c_str(), 1);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "svcsetup: no machine at " + empty.string() +
                       " (the machine root named by GRAVONEL_MACHINE): it holds no machine (no registry/HKLM.reg); "
                       "make one with \"gvmachine init\", or set GRAVONEL_MACHINE to the folder of a machine\n");
  EXPECT_EQ(State("GVServer"), "absent");
}

}  // namespace
