// The services live only inside their running machine: on a machine that
// was stopped and on one never started, svcsetup and gvservice refuse to
// start them, saying the machine is not running and how to start it, exit
// non-zero and leave no service process; "gvmachine status" lists the
// services; "gvmachine stop" ends the service processes it finds of a
// machine that is not running. Needs root and /dev/fuse.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MachineFixture.h"
#include "gvtest/MachineUp.h"
#include "gvtest/TempDir.h"
#include "win32/Service.h"

namespace gvsystem {
namespace {

namespace fs = std::filesystem;

constexpr char kNotRunning[] = "The machine is not running; start it with \"gvmachine start\".";

// The processes started as a service of the machine at `root`: their
// environment names the machine and the service.
std::vector<pid_t> ServiceProcesses(const std::string& root) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool machine = text.find(std::string("GRAVONEL_MACHINE=") + root + '\0') != std::string::npos;
    bool service = text.find(std::string("GRAVONEL_SERVICE=")) != std::string::npos;
    if (machine && service) pids.push_back(std::stoi(name));
  }
  return pids;
}

class ServicesOutsideTest : public MachineFixture {
 protected:
  void BeforeStart() override { LinkPrograms(Root()); }

  // The install directory's "bin" of the machine at `root` gets the
  // services' programs, as the README's "ln -s" line does.
  static void LinkPrograms(const std::string& root) {
    fs::path bin = fs::path(root) / "Program Files" / "Gravonel" / "bin";
    fs::create_directories(bin);
    for (const char* program : {"GVSrv", "GVPolicy"}) fs::create_symlink(BuildBin() + "/" + program, bin / program);
  }

  // Runs a program of the build on the machine at `root`; its exit status.
  static int Tool(const std::string& root, const std::string& command, std::string* out) {
    return Sh("GRAVONEL_MACHINE=" + Quote(root) + " " + Quote(BuildBin()) + "/" + command + " 2>&1", out);
  }

  // Ends what a failed case left running.
  static void KillAll(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) kill(pid, SIGKILL);
  }
};

TEST_F(ServicesOutsideTest, NoToolStartsAServiceOfAMachineThatIsNotRunning) {
  // Inside the running machine the same commands start both services, and
  // the status lists them.
  std::string out;
  ASSERT_EQ(Tool(Root(), "svcsetup -a", &out), 0) << out;
  ASSERT_EQ(Gvmachine("status --root " + Quote(Root()), &out), 0) << out;
  for (const char* name : {"GVServer", "GVPolicy"})
    EXPECT_NE(out.find(std::string("service ") + name + ": running, pid "), std::string::npos) << out;
  ASSERT_TRUE(Stop(&out)) << out;
  EXPECT_TRUE(ServiceProcesses(Root()).empty()) << "the stop left a service running";

  gvtest::TempDir other("never");
  const std::string never = other.str() + "/m";
  ASSERT_EQ(Gvmachine("init --root " + Quote(never) + " --volume C:", &out), 0) << out;
  LinkPrograms(never);

  const std::string create = "gvservice create GVServer " + Quote(BuildBin() + "/GVSrv") + " auto";
  struct Case {
    const char* machine;
    std::string root;
    std::string command;
    std::string before;  // run first, after the services are removed
  };
  const std::vector<Case> cases = {
      {"stopped", Root(), "svcsetup -a", ""},
      {"stopped", Root(), "svcsetup -f 0 -i", ""},
      {"stopped", Root(), "gvservice start GVServer", create},
      {"never started", never, "svcsetup -a", ""},
      {"never started", never, "svcsetup -f 0 -i", ""},
      {"never started", never, "gvservice start GVServer", create},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + ": " + c.command);
    Tool(c.root, "svcsetup -x", &out);
    if (!c.before.empty()) ASSERT_EQ(Tool(c.root, c.before, &out), 0) << out;
    int status = Tool(c.root, c.command, &out);
    std::vector<pid_t> left = ServiceProcesses(c.root);
    KillAll(left);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find(kNotRunning), std::string::npos) << out;
    EXPECT_EQ(out.find("and started"), std::string::npos) << out;
    EXPECT_TRUE(left.empty()) << out;
  }
}

TEST_F(ServicesOutsideTest, StopEndsTheServiceProcessesOfANeverStartedMachine) {
  gvtest::TempDir other("never");
  const std::string never = other.str() + "/m";
  std::string out;
  ASSERT_EQ(Gvmachine("init --root " + Quote(never) + " --volume C:", &out), 0) << out;
  LinkPrograms(never);
  // A service process outside its machine, as an earlier build let one
  // start: this test holds the machine's lock while it starts the service.
  {
    GvSetMachineRoot(never);
    gvtest::MachineUp up;
    ASSERT_TRUE(up.held());
    ASSERT_EQ(Tool(never, "svcsetup -f 0 -i", &out), 0) << out;
    // svcsetup returns once the service is started, which may be before the
    // service reports itself running: the status below is read after that.
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceA(manager, "GVServer", SERVICE_QUERY_STATUS);
    bool runs = service != nullptr && GvWaitServiceState(service, SERVICE_RUNNING, 60000);
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    GvSetMachineRoot(Root());
    ASSERT_TRUE(runs) << "GVServer did not report running within 60 s";
  }
  std::vector<pid_t> running = ServiceProcesses(never);
  ASSERT_EQ(running.size(), 1u);
  const std::string pid = std::to_string(running[0]);
  EXPECT_EQ(Gvmachine("status --root " + Quote(never), &out), 3) << out;
  EXPECT_NE(out.find("service GVServer: running, pid " + pid + ", outside the machine"), std::string::npos) << out;

  int status = Gvmachine("stop --root " + Quote(never), &out);
  std::vector<pid_t> left = ServiceProcesses(never);
  KillAll(left);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("gvmachine stop: not running\n"), std::string::npos) << out;
  EXPECT_NE(out.find("stopped: GVServer (pid " + pid + ")"), std::string::npos) << out;
  EXPECT_TRUE(left.empty()) << out;
  ASSERT_EQ(Gvmachine("status --root " + Quote(never), &out), 3) << out;
  EXPECT_NE(out.find("service GVServer: stopped\n"), std::string::npos) << out;
}

// A status file left from before that names a running service whose pid
// another process has taken since: that process is no service of the
// machine, so the status says stopped and the stop leaves it alone.
TEST_F(ServicesOutsideTest, AStalePidInAServiceStatusIsNotTakenForTheService) {
  gvtest::TempDir other("never");
  const std::string never = other.str() + "/m";
  std::string out;
  ASSERT_EQ(Gvmachine("init --root " + Quote(never) + " --volume C:", &out), 0) << out;
  ASSERT_EQ(Tool(never, "gvservice create GVServer " + Quote(BuildBin() + "/GVSrv") + " auto", &out), 0) << out;
  pid_t stranger = fork();
  if (stranger == 0) {
    execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(stranger, 0);
  fs::create_directories(never + "/run/services");
  // Running (4), accepting stop (1), dispatcher up (1), in the stranger.
  std::ofstream(never + "/run/services/GVServer.status") << "16 4 1 0 0 0 0 " << stranger << " 1\n";

  ASSERT_EQ(Gvmachine("status --root " + Quote(never), &out), 3) << out;
  EXPECT_NE(out.find("service GVServer: stopped\n"), std::string::npos) << out;
  EXPECT_EQ(Gvmachine("stop --root " + Quote(never), &out), 0) << out;
  EXPECT_EQ(out.find("GVServer"), std::string::npos) << out;
  EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), 0) << "the stop ended a process that is no service";
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
}

// The machine's own stop makes the same check: a status file left from
// before that names a process which is no service of the machine (its pid
// taken since) gets no stop and no kill, whether it says running or
// stopping; the machine stops all the same.
TEST_F(ServicesOutsideTest, TheMachinesStopLeavesAProcessAStaleStatusNamesAlone) {
  std::string out;
  struct Row {
    const char* service;
    const char* program;
    int state;  // as the stale status says
    pid_t stranger = -1;
  };
  Row rows[] = {{"GVServer", "GVSrv", 4}, {"GVPolicy", "GVPolicy", 3}};
  fs::create_directories(Root() + "/run/services");
  for (Row& row : rows) {
    ASSERT_EQ(Tool(Root(), std::string("gvservice create ") + row.service + " " +
                               Quote(BuildBin() + "/" + row.program) + " demand",
                   &out),
              0)
        << out;
    row.stranger = fork();
    if (row.stranger == 0) {
      execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(row.stranger, 0);
    // Accepting stop (1), dispatcher up (1), in the stranger.
    std::ofstream(Root() + "/run/services/" + row.service + ".status")
        << "16 " << row.state << " 1 0 0 0 0 " << row.stranger << " 1\n";
  }
  EXPECT_TRUE(Stop(&out)) << out;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.service);
    EXPECT_EQ(waitpid(row.stranger, nullptr, WNOHANG), 0) << "the machine's stop ended a process that is no service";
    kill(row.stranger, SIGKILL);
    waitpid(row.stranger, nullptr, 0);
  }
  std::ifstream log(Root() + "/log/gvmachine.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("killed at stop"), std::string::npos) << text;
}

}  // namespace
}  // namespace gvsystem
