// Service control and the dispatcher, with this test program itself as the
// service's image: started with $GRAVONEL_SERVICE naming one of the test
// services, it runs the dispatcher before any test and exits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "MachineFixture.h"
#include "gvtest/MachineUp.h"
#include "win32/Error.h"
#include "win32/Registry.h"
#include "win32/Service.h"
#include "win32/Sync.h"

namespace {

// --- The service side (runs in the started process) ---

SERVICE_STATUS_HANDLE g_status_handle = 0;
HANDLE g_stop = nullptr;
const char* g_mode = "";

void Report(DWORD state, DWORD accepted) {
  SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 0};
  SetServiceStatus(g_status_handle, &s);
}

void Handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOP_PENDING, 0);
    SetEvent(g_stop);
  } else {
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  }
}

void TestServiceMain(DWORD, LPSTR* argv) {
  g_status_handle = RegisterServiceCtrlHandlerA(argv[0], Handler);
  if (!g_status_handle) _exit(3);
  Report(SERVICE_START_PENDING, 0);
  if (std::strcmp(g_mode, "vanish") == 0) _exit(0);  // gone without reporting stopped
  if (std::strcmp(g_mode, "gate") == 0) {  // starting until the test opens the gate
    std::string gate = std::string(std::getenv("GRAVONEL_MACHINE")) + "/run/gate";
    while (::access(gate.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  WaitForSingleObject(g_stop, INFINITE);
  Report(SERVICE_STOPPED, 0);
}

struct RunAsService {
  RunAsService() {
    const char* name = std::getenv("GRAVONEL_SERVICE");
    if (!name || std::strncmp(name, "GvTestSvc", 9) != 0) return;
    g_mode = name + 9;
    char table_name[64];
    std::snprintf(table_name, sizeof table_name, "%s", name);
    SERVICE_TABLE_ENTRYA table[] = {{table_name, TestServiceMain}, {nullptr, nullptr}};
    BOOL ok = StartServiceCtrlDispatcherA(table);
    _exit(ok ? 0 : 2);
  }
} g_run_as_service;

// --- The control side ---

std::string SelfImage() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

class ServiceTest : public RootMachineTest {
 protected:
  void SetUp() override {
    RootMachineTest::SetUp();
    if (IsSkipped()) return;
    std::filesystem::create_directories(Root() + "/run/services");
    machine_up_ = std::make_unique<gvtest::MachineUp>();
    ASSERT_TRUE(machine_up_->held());
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    for (SC_HANDLE s : started_) {
      GvStopServiceAndWait(s, 10000);
      CloseServiceHandle(s);
    }
    if (manager_) CloseServiceHandle(manager_);
    RootMachineTest::TearDown();
  }

  SC_HANDLE Create(const std::string& name, DWORD start = SERVICE_DEMAND_START, std::string image = "") {
    if (image.empty()) image = SelfImage();
    return CreateServiceA(manager_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          start, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  SC_HANDLE Started(SC_HANDLE s) {
    started_.push_back(s);
    return s;
  }

  std::unique_ptr<gvtest::MachineUp> machine_up_;  // services start only in a running machine
  SC_HANDLE manager_ = nullptr;
  std::vector<SC_HANDLE> started_;
};

TEST_F(ServiceTest, StartsControlsAndStopsAService) {
  SC_HANDLE s = Started(Create("GvTestSvcPlain"));
  ASSERT_NE(s, nullptr) << GetLastError();
  SERVICE_STATUS st{};
  ASSERT_TRUE(QueryServiceStatus(s, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);

  ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(GvWaitServiceState(s, SERVICE_RUNNING, 20000)) << GetLastError();
  int pid = GvServiceProcessId(s);
  EXPECT_GT(pid, 0);
  EXPECT_NE(pid, getpid());
  // It works in the machine root, not in the folder of whoever started it.
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec),
            std::filesystem::path(Root()))
      << ec.message();

  // The control socket is root's alone.
  struct stat sb{};
  ASSERT_EQ(::stat((Root() + "/run/services/GvTestSvcPlain.ctl").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISSOCK(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // A second start is refused; interrogate re-reports running.
  EXPECT_FALSE(StartServiceA(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(st.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  // Pause is not among the controls it accepts.
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_PAUSE, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_FALSE(ControlService(s, 0, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);

  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_TRUE(st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED);
  ASSERT_TRUE(GvWaitServiceState(s, SERVICE_STOPPED, 20000));
  for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(pid, 0), 0) << "the service's process ends with its dispatcher";
  EXPECT_FALSE(std::filesystem::exists(Root() + "/run/services/GvTestSvcPlain.ctl"));
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  // It starts again after a stop.
  ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(GvWaitServiceState(s, SERVICE_RUNNING, 20000));
}

TEST_F(ServiceTest, ServiceGoneWithoutStoppingIsReportedStopped) {
  SC_HANDLE s = Started(Create("GvTestSvcvanish"));
  ASSERT_NE(s, nullptr);
  StartServiceA(s, 0, nullptr);  // may see the process go before or after it connected
  SERVICE_STATUS st{};
  for (int i = 0; i < 3000; ++i) {
    QueryServiceStatus(s, &st);
    if (st.dwCurrentState == SERVICE_STOPPED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_NE(st.dwWin32ExitCode, 0u);
}

// Whether the thread of this process is asleep (state S: waiting).
bool Asleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(in, text);
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// A stop asked for while the service is still starting (which takes no
// stop) waits for it to finish starting and stops it: it is not killed
// after the whole wait, as it was when the stop was sent only once, too
// early, and its refusal ignored.
TEST_F(ServiceTest, AStopWhileTheServiceIsStillStartingStopsItOnceItRuns) {
  SC_HANDLE s = Started(Create("GvTestSvcgate"));
  ASSERT_NE(s, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
  SERVICE_STATUS st{};
  ASSERT_TRUE(QueryServiceStatus(s, &st));
  ASSERT_EQ(st.dwCurrentState, SERVICE_START_PENDING);
  std::atomic<bool> stopping{false};
  const pid_t stopper = static_cast<pid_t>(::syscall(SYS_gettid));
  std::thread opener([&] {
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The stop is under way once this test's thread sleeps in it, waiting
    // for the service to finish starting.
    while (!Asleep(stopper)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    WriteWholeFile(Root() + "/run/gate", "");
  });
  stopping = true;
  BOOL stoppedByItself = GvStopServiceAndWait(s, 30000);
  opener.join();
  EXPECT_TRUE(stoppedByItself) << "the service was killed";
  ASSERT_TRUE(QueryServiceStatus(s, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
}

// The control side reads the status and then looks at the process it names.
// A service may report stopped and end between the two: the record read
// (pending) then names a process that is gone, yet the service did stop.
// The status file is made a FIFO so the reader gets the pending record only
// after its process has ended and the stopped record has replaced it.
TEST_F(ServiceTest, AServiceThatStoppedAndEndedJustAfterItsStatusWasReadIsNotTakenForACrash) {
  SC_HANDLE s = Started(Create("GvTestSvcRead"));  // closed at the end of the test
  ASSERT_NE(s, nullptr) << GetLastError();
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  std::string path = Root() + "/run/services/GvTestSvcRead.status";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

  SERVICE_STATUS st{};
  BOOL queried = FALSE;
  std::thread reader([&] { queried = QueryServiceStatus(s, &st); });
  // Waits for the reader to open the FIFO.
  int fd = -1;
  for (int i = 0; i < 2000 && fd < 0; ++i) {
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (fd < 0) {
    reader.join();  // it did not wait on the FIFO
    FAIL() << "the reader never opened the status";
  }
  // The stopped record the service wrote before it ended takes the name...
  std::string stopped = "16 1 0 5 0 0 0 " + std::to_string(gone) + " 0\n";
  WriteWholeFile(path + ".new", stopped);
  EXPECT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  // ...while the reader still gets the pending record it wrote earlier.
  std::string pending = "16 2 0 0 0 6 120000 " + std::to_string(gone) + " 1\n";
  EXPECT_EQ(::write(fd, pending.data(), pending.size()), static_cast<ssize_t>(pending.size()));
  ::close(fd);
  reader.join();
  ASSERT_TRUE(queried) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(st.dwWin32ExitCode, ERROR_ACCESS_DENIED) << "not ERROR_PROCESS_ABORTED: the service stopped";

  // A record that still names the gone process unstopped is a crash.
  WriteWholeFile(path, pending);
  ASSERT_TRUE(QueryServiceStatus(s, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(st.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
}

TEST_F(ServiceTest, RefusalsOfTheControlManager) {
  SC_HANDLE s = Create("GvTestSvcOne");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Create("GvTestSvcOne"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
  EXPECT_EQ(Create("bad\\name"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_EQ(Create("GvTestSvcRel", SERVICE_DEMAND_START, "relative/image"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenServiceA(manager_, "NoSuchService", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(OpenSCManagerA("\\\\SOMEWHERE-ELSE", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);

  SC_HANDLE disabled = Create("GvTestSvcOff", SERVICE_DISABLED);
  ASSERT_NE(disabled, nullptr);
  EXPECT_FALSE(StartServiceA(disabled, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);

  SC_HANDLE missing = Create("GvTestSvcMissing", SERVICE_DEMAND_START, "/nonexistent/GVSrv");
  ASSERT_NE(missing, nullptr);
  EXPECT_FALSE(StartServiceA(missing, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Outside a running machine nothing starts: no process, no status.
  machine_up_->Down();
  EXPECT_FALSE(StartServiceA(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DEPENDENCY_FAIL);
  EXPECT_FALSE(std::filesystem::exists(Root() + "/run/services/GvTestSvcOne.status"));
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(s, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

  // Only automatic Win32 services are started by the machine.
  SC_HANDLE automatic = Create("GvTestSvcAuto", SERVICE_AUTO_START);
  ASSERT_NE(automatic, nullptr);
  std::vector<std::string> names = GvAutomaticServices();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "GvTestSvcAuto");

  ASSERT_TRUE(DeleteService(s));
  SC_HANDLE again = OpenServiceA(manager_, "GvTestSvcOne", SERVICE_ALL_ACCESS);
  EXPECT_EQ(again, nullptr);
  EXPECT_FALSE(StartServiceA(s, 0, nullptr));
  for (SC_HANDLE h : {s, disabled, missing, automatic}) EXPECT_TRUE(CloseServiceHandle(h));
  EXPECT_FALSE(CloseServiceHandle(s));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ServiceDispatcher, RefusesAProcessNotStartedAsAService) {
  unsetenv("GRAVONEL_SERVICE");
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>("GVServer"), TestServiceMain}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(RegisterServiceCtrlHandlerA("GVServer", Handler), 0u);
  SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SetServiceStatus(0x5356, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
