// Another local account takes a lock on every file of a running machine that
// it can open (the event log, the pid file, the pipes' status files, the
// hive, the services' logs) and holds them all while the services restart,
// events are written, the hive is changed, and the machine is killed and
// started again: none of it waits on that account, since every lock the
// machine and its services depend on is one only the machine's own account
// can open.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "QuotaServerMachine.h"
#include "gvtest/TempDir.h"
#include "win32/EventLog.h"
#include "win32/NamedPipe.h"
#include "win32/Registry.h"
#include "win32/Service.h"

namespace {

using gvsystem::Quote;
using gvsystem::Sh;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitFor(const std::function<bool()>& done, int milliseconds) {
  for (int waited = 0; !done(); waited += 50) {
    if (waited > milliseconds) return false;
    ::usleep(50000);
  }
  return true;
}

// Runs body in a child process and waits for it at most 60 s (killing it
// then): true when it ended by itself with exit code 0. A call held up for
// good fails the test instead of hanging it.
bool EndsInTime(const std::function<bool()>& body) {
  pid_t child = fork();
  if (child == 0) _exit(body() ? 0 : 1);
  int status = -1;
  for (int waited = 0; waited < 6000 && waitpid(child, &status, WNOHANG) == 0; ++waited) usleep(10000);
  if (status == -1) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ForeignLocksTest : public gvsystem::MachineFixture {
 protected:
  void SetUp() override {
    gvsystem::MachineFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(FilterListed()) << "GvFilter.so is not built";
    GvSetPipeWaitLimit(30000);
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    ASSERT_TRUE(gvsystem::StartBuiltService(manager_, "GVServer", "GVSrv", &server_));
    ASSERT_TRUE(gvsystem::StartBuiltService(manager_, "GVPolicy", "GVPolicy", &policy_));
  }

  void TearDown() override {
    Release();
    for (SC_HANDLE* service : {&policy_, &server_}) gvsystem::StopService(service, 30000);
    if (manager_) CloseServiceHandle(manager_);
    gvsystem::MachineFixture::TearDown();
  }

  // Has the user lock every file below the machine root that it can open
  // (the volumes aside) and keep them locked until Release(); a file the
  // machine holds locked at the time is waited for in the background and
  // taken the moment it is let go (a service's stop, a crash). Returns the
  // files, one a line, relative to the root ("(waiting)" after those
  // waited for).
  std::string HoldEverything(const gvsystem::TestUser& user) {
    chmod(notes_.path().c_str(), 0777);
    held_ = notes_.str() + "/held";
    release_ = notes_.str() + "/release";
    std::string script =
        "cd " + Quote(Root()) +
        " || exit 1; : > " + Quote(held_ + ".new") +
        "; for f in $(find . -path ./volumes -prune -o -path ./disks -prune -o -type f -readable -print); do "
        "exec {fd}<\"$f\" || continue; if flock -n -x $fd; then echo \"${f#./}\" >> " + Quote(held_ + ".new") +
        "; else (flock -x $fd; while [ ! -e " + Quote(release_) + " ]; do sleep 0.05; done) & "
        "echo \"${f#./} (waiting)\" >> " + Quote(held_ + ".new") + "; fi; done; mv " + Quote(held_ + ".new") + " " + Quote(held_) +
        "; while [ ! -e " + Quote(release_) + " ]; do sleep 0.05; done";
    EXPECT_EQ(Sh("runuser -u " + user.name() + " -- /bin/bash -c " + Quote(script) + " >/dev/null 2>&1 &"), 0);
    holding_ = true;
    holder_ = user.name();
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(held_); }, 60000)) << "the user never held the files";
    return ReadAll(held_);
  }

  // Lets the user's files go and waits (bounded) until its process ended,
  // so its account can be removed.
  void Release() {
    if (!holding_) return;
    std::ofstream(release_) << "";
    holding_ = false;
    WaitFor([&] { return Sh("pgrep -u " + holder_ + " >/dev/null") != 0; }, 30000);
  }

  // Stops the service and starts it again; true once it runs.
  bool Restart(SC_HANDLE service) {
    if (!GvStopServiceAndWait(service, 60000)) return false;
    return StartServiceA(service, 0, nullptr) && GvWaitServiceState(service, SERVICE_RUNNING, 60000);
  }

  SC_HANDLE manager_ = nullptr;
  SC_HANDLE server_ = nullptr;
  SC_HANDLE policy_ = nullptr;
  gvsystem::TestUser user_;        // the other account; removed after TearDown let its files go
  gvtest::TempDir notes_{"held"};  // the user's list of held files, and the word to let go
  std::string held_, release_, holder_;
  bool holding_ = false;
};

TEST_F(ForeignLocksTest, AnotherAccountHoldingEveryFileItCanOpenHoldsUpNothing) {
  ASSERT_TRUE(user_.ok()) << "useradd failed";
  HANDLE source = RegisterEventSourceA(nullptr, "Gravonel");
  LPCSTR first[] = {"before the other account came"};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0x40000400, nullptr, 1, 0, first, nullptr));
  DeregisterEventSource(source);
  std::string held = HoldEverything(user_);
  // The files that once carried the machine's locks are among those held.
  for (const char* file : {"log/Application.evtlog", "run/gvmachine.pid", "registry/HKLM.reg",
                           "run/pipe/.GVServerNamedPipe.status", "run/pipe/.GvDriverToServerConduit.status"})
    EXPECT_NE(held.find(std::string(file)), std::string::npos) << file << " not held; held:\n" << held;
  EXPECT_EQ(held.find("run/lock/"), std::string::npos) << "the user could open a lock of the machine:\n" << held;

  // Both services stop and start again, each serving its pipe.
  EXPECT_TRUE(Restart(server_)) << "GVServer did not start again:\n" << ReadAll(Root() + "/log/GVServer.out");
  EXPECT_TRUE(Restart(policy_)) << "GVPolicy did not start again:\n" << ReadAll(Root() + "/log/GVPolicy.out");

  // Events and hive changes go through.
  EXPECT_TRUE(EndsInTime([] {
    HANDLE source = RegisterEventSourceA(nullptr, "Gravonel");
    LPCSTR strings[] = {"written while another account holds the log"};
    return ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0x40000400, nullptr, 1, 0, strings, nullptr) != 0;
  }));
  EXPECT_NE(ReadAll(Root() + "/log/Application.evtlog").find("written while another account holds the log"),
            std::string::npos);
  EXPECT_TRUE(EndsInTime([] {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      return false;
    DWORD one = 1;
    bool ok = RegSetValueExA(key, "Set", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one) ==
              ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
  }));

  // A crashed machine is started again, and says it runs.
  for (SC_HANDLE* service : {&policy_, &server_}) gvsystem::StopService(service, 30000);
  KillMachine();
  std::string out;
  EXPECT_TRUE(Start(&out)) << out;
  EXPECT_EQ(Gvmachine("status --root " + Quote(Root()), &out), 0) << out;
  EXPECT_NE(out.find("running, pid " + std::to_string(MachinePid())), std::string::npos) << out;
  Release();
}

}  // namespace
