// A machine root made by "gvmachine init" in a temporary folder, with GVSrv
// installed as the service "GVServer" and started through the service
// control, and a scripted client that speaks the request pipe byte for byte.
// Needs root (the machine's registry and the service belong to root):
// skipped, saying so, otherwise. The service is stopped on every path.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Server.h"
#include "gv/ServerCommunication.h"
#include "gvtest/MachineUp.h"
#include "gvtest/ProcStatus.h"
#include "gvtest/TempDir.h"
#include "machine/Init.h"
#include "nt/Machine.h"
#include "win32/Error.h"
#include "win32/File.h"
#include "win32/LanMan.h"
#include "win32/NamedPipe.h"
#include "win32/Registry.h"
#include "win32/Service.h"

namespace gvsrvtest {

inline constexpr char kPipe[] = "\\\\.\\pipe\\GVServerNamedPipe";

// One connection to GVSrv, written and read as raw messages.
class RawClient {
 public:
  RawClient() = default;
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Opens the pipe; the Win32 code of the open. A busy server (every
  // instance taken, or the next one not yet offered) is waited for as GVCli
  // waits, at most busy_waits times.
  DWORD Open(int busy_waits = 20) {
    for (int i = 0;; ++i) {
      handle_ = CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (handle_ != INVALID_HANDLE_VALUE) return 0;
      DWORD error = GetLastError();
      if (error != ERROR_PIPE_BUSY || i >= busy_waits) return error;
      if (!WaitNamedPipeA(kPipe, 100)) ::usleep(10000);
    }
  }
  void Close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

  bool Send(const void* data, size_t size) {
    DWORD written = 0;
    return WriteFile(handle_, data, static_cast<DWORD>(size), &written, nullptr) && written == size;
  }
  bool SendHeader(uint32_t code, uint32_t value = 0) {
    gv::GVServerCommunicationBoolRec header;
    header._uiCode = code;
    header._uiValue = value;
    return Send(&header, sizeof header);
  }
  // One whole message, or an empty vector when the read failed (*error).
  std::vector<char> Receive(DWORD* error = nullptr) {
    std::vector<char> buffer(65536);
    DWORD got = 0;
    if (!ReadFile(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      if (error) *error = GetLastError();
      return {};
    }
    if (error) *error = 0;
    buffer.resize(got);
    return buffer;
  }
  static uint32_t Status(const std::vector<char>& message) {
    uint32_t status = 0;
    if (message.size() >= 8) std::memcpy(&status, message.data() + 4, 4);
    return status;
  }
  // Reads a stream: every element until one whose status is not 0. Returns
  // the elements, the end included; stops at a failed read or a message of
  // another size.
  std::vector<std::vector<char>> ReceiveStream(size_t element_size, size_t limit = 100000) {
    std::vector<std::vector<char>> elements;
    for (size_t i = 0; i < limit; ++i) {
      std::vector<char> m = Receive();
      if (m.size() != element_size) {
        if (!m.empty()) elements.push_back(m);
        break;
      }
      elements.push_back(m);
      if (Status(m) != 0) break;
    }
    return elements;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The listener of the request pipe (ListenForClients) and its sessions in a
// child process of the test, made before any thread, with one of the
// listener's test hooks set: the child's ends of two pipes are
// ListenerChild::to_test (it writes 'R' there once the first instance is
// offered; a hook writes what it tells) and ListenerChild::from_test (what a
// hook waits for). The caller kills the child.
struct ListenerChild {
  pid_t pid = -1;
  int from_child = -1;  // the test's end of what the child tells
  int to_child = -1;    // the test's end of what the child waits for
  static inline int to_test = -1, from_test = -1;

  // Starts it; false when it did not come up. A child made is added to
  // children, for the caller to kill.
  bool Start(std::atomic<void (*)()>& hook_slot, void (*hook)(), std::vector<pid_t>* children) {
    int tell[2], wait[2];
    if (::pipe2(tell, O_CLOEXEC) != 0 || ::pipe2(wait, O_CLOEXEC) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::close(tell[0]);
      ::close(wait[1]);
      to_test = tell[1];
      from_test = wait[0];
      gvsrv::CreateProcessMutex();
      GvConfigureAdministrators();
      gvsrv::ReadSessionLimits();
      hook_slot.store(hook);
      SECURITY_ATTRIBUTES attributes{};
      if (gvsrv::InitPipeSecurity(&attributes) != 0) _exit(3);
      gvsrv::ListenForClients(&attributes, [] {
        char ready = 'R';
        return ::write(to_test, &ready, 1) == 1;
      });
      _exit(4);
    }
    ::close(tell[1]);
    ::close(wait[0]);
    if (pid > 0) children->push_back(pid);
    from_child = tell[0];
    to_child = wait[1];
    char ready = 0;
    return pid > 0 && ::read(from_child, &ready, 1) == 1 && ready == 'R';
  }

  // In the child, for a hook: tells the test c, then waits for its byte.
  static void TellAndWait(char c) {
    if (::write(to_test, &c, 1) != 1) return;
    (void)!::read(from_test, &c, 1);
  }
};

// Runs GVSrv on a machine of its own.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "GVSrv runs as a root service on a machine only root may make";
    const char* bin = std::getenv("GV_BUILD_BIN");
    ASSERT_NE(bin, nullptr);
    image_ = std::string(bin) + "/GVSrv";
    ASSERT_EQ(::access(image_.c_str(), X_OK), 0) << image_;
    // Other accounts' clients must reach run/pipe below the machine root.
    ::chmod(dir_.path().c_str(), 0755);
    root_ = dir_.path() / "m";
    GvInitOptions options;
    options.root = root_.string();
    options.computer = "FILESRV";
    GvVolumeSpec c;
    c.letter = 'C';
    GvVolumeSpec d;
    d.letter = 'D';
    d.fat = true;
    options.volumes = {c, d};
    std::string summary, error;
    ASSERT_TRUE(GvInitMachine(options, &summary, &error)) << error;
    GvSetMachineRoot(root_);
    machine_up_ = std::make_unique<gvtest::MachineUp>();
    ASSERT_TRUE(machine_up_->held());
    GvSetPipeWaitLimit(20000);
    std::filesystem::create_directories(root_ / "volumes" / "C" / "data" / "sub");
    std::ofstream(root_ / "volumes" / "C" / "data" / "one.txt") << "1";
    std::ofstream(root_ / "volumes" / "C" / "data" / "two.txt") << "22";
    Configure();
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    service_ = CreateServiceA(manager_, "GVServer", "Gravonel quota server", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image_.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service_, nullptr) << GetLastError();
    if (!start_) return;
    ASSERT_TRUE(StartServiceA(service_, 0, nullptr)) << GetLastError() << "\n" << ServiceOutput();
    ASSERT_TRUE(GvWaitServiceState(service_, SERVICE_RUNNING, 60000)) << GetLastError() << "\n" << ServiceOutput();
  }

  void TearDown() override {
    if (service_) {
      GvStopServiceAndWait(service_, 20000);
      CloseServiceHandle(service_);
    }
    if (manager_) CloseServiceHandle(manager_);
  }

  // Registry settings a test wants before the service starts.
  virtual void Configure() {}

  void SetText(const std::string& key_path, const char* name, const std::string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
  }

  std::string ServiceOutput() const {
    std::ifstream in(root_ / "log" / "GVServer.out");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The service process's id, from the status file the service control
  // keeps; 0 when it cannot be read.
  pid_t ServicePid() const {
    std::ifstream in(root_ / "run" / "services" / "GVServer.status");
    unsigned field = 0;
    long pid = 0;
    for (int i = 0; i < 7; ++i) in >> field;
    in >> pid;
    return in ? static_cast<pid_t>(pid) : 0;
  }

  // The threads the service process runs now (each session is one), from
  // the count the kernel keeps. A listing of /proc/<pid>/task is no count:
  // it ends early when the thread it stands on exits, so it can show fewer
  // threads than run while sessions end.
  int ServiceThreads() const {
    pid_t pid = ServicePid();
    if (pid <= 0) return -1;
    return static_cast<int>(gvtest::ProcStatusField("/proc/" + std::to_string(pid) + "/status", "Threads:"));
  }

  bool ServiceRunning() {
    SERVICE_STATUS status{};
    return QueryServiceStatus(service_, &status) && status.dwCurrentState == SERVICE_RUNNING;
  }

  bool start_ = true;  // SetUp starts the service and waits until it runs
  gvtest::TempDir dir_{"gvsrv"};
  std::filesystem::path root_;
  std::unique_ptr<gvtest::MachineUp> machine_up_;  // services start only in a running machine
  std::string image_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

}  // namespace gvsrvtest
