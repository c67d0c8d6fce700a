// Helpers of GVMgr's system tests: a machine booted with the quota filter
// and GVSrv (stopped and unmounted on every path), the console's own machine
// root (not booted) that reaches the others through a remote shell script,
// one QApplication for the test process, and GVMgr run as a process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MachineFixture.h"
#include "ObjListView.h"
#include "Resources.h"
#include "gv/GVCli.h"
#include "gv/GravonelDbRec.h"
#include "gvtest/TempDir.h"
#include "nt/Machine.h"
#include "ui/Profile.h"
#include "win32/Registry.h"

namespace gvmgrtest {

using gvsystem::BuildBin;
using gvsystem::Quote;
using gvsystem::Sh;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Deletes the test process's QApplication after the last test, so Qt lets
// go of what it holds before the leak check runs.
class QtEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { delete QApplication::instance(); }
};

// The QApplication of the test process (offscreen unless told otherwise).
inline QApplication* TestApplication(const char* platform = "offscreen") {
  if (!QApplication::instance()) {
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);
    setenv("QT_QPA_PLATFORM", platform, 1);
    static int argc = 1;
    static char name[] = "gvmgr_system_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
  }
  return static_cast<QApplication*>(QApplication::instance());
}

// A machine booted with GvFilter and GVSrv, one quota on C:\projects.
class BootedMachine {
 public:
  // volumes: more "--volume" arguments of gvmachine init ("D:,FAT").
  BootedMachine(const std::string& root, const std::string& computer, const std::vector<std::string>& volumes = {})
      : root_(root) {
    std::string bin = BuildBin();
    std::string more;
    for (const std::string& v : volumes) more += " --volume " + Quote(v);
    volumes_ = volumes;
    ok_ = Sh(Quote(bin + "/gvmachine") + " init --root " + Quote(root_) + " --computer " + computer +
             " --volume C:" + more, &out_) == 0;
    if (!ok_) return;
    ::chmod(root_.c_str(), 0755);
    ::chmod((root_ + "/volumes").c_str(), 0755);
    if (::access((bin + "/GvFilter.so").c_str(), R_OK) == 0)
      ok_ = Run("gvservice create-driver GvFilter " + Quote(bin + "/GvFilter.so")) == 0;
    ok_ = ok_ && Run("gvservice create GVServer " + Quote(bin + "/GVSrv") + " auto") == 0;
    ok_ = ok_ && Run("gvmachine start --root " + Quote(root_)) == 0;
    started_ = ok_;
    ok_ = ok_ && Run("gvservice wait GVServer running 60") == 0;
    std::filesystem::create_directories(root_ + "/volumes/C/projects");
    ok_ = ok_ && Run("gvquota set 'C:\\projects' 1048576") == 0;
  }
  ~BootedMachine() {
    if (started_) Run("gvmachine stop --root " + Quote(root_));
    Sh("fusermount3 -uz " + Quote(root_ + "/volumes/C") + " 2>/dev/null");
    for (const std::string& v : volumes_) Sh("fusermount3 -uz " + Quote(root_ + "/volumes/" + v.substr(0, 1)) + " 2>/dev/null");
  }
  BootedMachine(const BootedMachine&) = delete;
  BootedMachine& operator=(const BootedMachine&) = delete;

  // Runs one of the build's programs with this machine as its machine.
  int Run(const std::string& command, std::string* output = nullptr) {
    std::string text;
    int rc = Sh("GRAVONEL_MACHINE=" + Quote(root_) + " " + Quote(BuildBin()) + "/" + command, &text);
    out_ += text;
    if (output) *output = text;
    return rc;
  }
  bool ok() const { return ok_; }
  const std::string& output() const { return out_; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::vector<std::string> volumes_;
  std::string out_;
  bool ok_ = false;
  bool started_ = false;
};

// A GVMgr process; SIGTERM closes it as Exit does, SIGKILL on the way out.
// It runs the console's test build, which answers its boxes and dialogs
// through GV_UI_ANSWER_LOG (the program users run ignores that variable).
class GVMgrProcess {
 public:
  explicit GVMgrProcess(const std::vector<std::string>& environment) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const std::string& e : environment) ::putenv(const_cast<char*>(e.c_str()));
      std::string image = BuildBin() + "/gvmgr_answering";
      ::execl(image.c_str(), image.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~GVMgrProcess() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits for the end; the exit status, or -1 after the time ran out.
  int Wait(int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        done_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  void Terminate() { ::kill(pid_, SIGTERM); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
};

// The start of a GVMgr system test: skipped (77) without root or
// /dev/fuse; the test process's QApplication and GVMgr's strings; the
// test's folder opened to the machines' services.
inline void StartSystemTest(const std::string& dir) {
  gvsystem::SkipUnlessMachineCanRun();
  TestApplication();
  gvmgr::LoadStrings();
  ::chmod(dir.c_str(), 0755);
}

// StartSystemTest, then the computers ALPHA and BETA booted in dir/alpha
// and dir/beta. A failure with the output of the first machine that did not
// boot (a machine made stays in *alpha or *beta for the teardown to stop).
inline ::testing::AssertionResult StartWithAlphaAndBeta(const std::string& dir, std::unique_ptr<BootedMachine>* alpha,
                                                        std::unique_ptr<BootedMachine>* beta) {
  StartSystemTest(dir);
  *alpha = std::make_unique<BootedMachine>(dir + "/alpha", "ALPHA");
  if (!(*alpha)->ok()) return ::testing::AssertionFailure() << (*alpha)->output();
  *beta = std::make_unique<BootedMachine>(dir + "/beta", "BETA");
  if (!(*beta)->ok()) return ::testing::AssertionFailure() << (*beta)->output();
  return ::testing::AssertionSuccess();
}

// Where the system tests save screenshots for review: the build tree's
// console/gvmgr/screenshots.
inline std::string ScreenshotFolder() {
  std::string dir = BuildBin() + "/../console/gvmgr/screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

// The first-column texts of a list view's rows, in row order.
inline std::vector<std::string> ListRows(gvmgr::CObjListView* list) {
  std::vector<std::string> out;
  for (int i = 0; i < list->RowCount(); ++i) out.push_back(list->RowText(i, 0));
  return out;
}

// The console's own machine (not booted) in dir/console, used by the test
// process: its registry names each computer (name, machine root) with the
// address "<name>.test", and the remote shell script dir/rsh runs the far
// side of "\\NAME\pipe\..." on this host against that computer's machine
// root (any other address fails). The profile lives in dir/cfg, the runtime
// folder is dir/run. Returns false with what went wrong in *out.
inline bool UseConsoleMachine(const std::string& dir,
                              const std::vector<std::pair<std::string, std::string>>& computers,
                              std::string* out) {
  std::string console = dir + "/console";
  if (Sh(Quote(BuildBin() + "/gvmachine") + " init --root " + Quote(console) + " --computer CONSOLE", out) != 0)
    return false;
  GvSetMachineRoot(console);
  std::ofstream rsh(dir + "/rsh");
  rsh << "#!/bin/sh\ncase \"$1\" in\n";
  for (const auto& [name, root] : computers) {
    std::string address = name + ".test";
    HKEY key = nullptr;
    std::string path = "SYSTEM\\Network\\Computers\\" + name;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      *out = "cannot make " + path;
      return false;
    }
    RegSetValueExA(key, "Address", 0, REG_SZ, reinterpret_cast<const BYTE*>(address.c_str()),
                   static_cast<DWORD>(address.size() + 1));
    RegCloseKey(key);
    rsh << "  " << address << ") root=" << Quote(root) << " ;;\n";
  }
  rsh << "  *) exit 255 ;;\nesac\nshift 2\n"
      << "exec env GRAVONEL_MACHINE=\"$root\" " << Quote(BuildBin() + "/gvmachine") << " \"$@\"\n";
  rsh.close();
  std::filesystem::permissions(dir + "/rsh", std::filesystem::perms::owner_all);
  setenv("GRAVONEL_RSH", (dir + "/rsh").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/cfg").c_str(), 1);
  std::filesystem::create_directories(dir + "/run");
  ::chmod((dir + "/run").c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  ui::Profile::SetRoot("Corvath", "Gravonel");
  return true;
}

// Another client's requests, as a second console makes them: one entry of
// an object ("C:\\data"; owner null or "" for the general entry) saved with
// a limit, or read whole.
inline uint32_t SaveEntry(gv::GVCli& cli, const std::string& object, const char* owner, uint64_t limit) {
  char device[gv::GVCli::kPathOutSize] = "", path[gv::GVCli::kPathOutSize] = "";
  uint32_t rc = cli.ParseDeviceFile(device, path, object.c_str());
  if (rc != 0) return rc;
  gv::GravonelDbRec record;
  record.Clear();
  record.SetObjectName(device, path);
  record.SetFileOwner(owner);
  record.SetPermQuota(limit);
  return cli.Save(&record, 0);
}
inline uint32_t ReadEntry(gv::GVCli& cli, const std::string& object, const char* owner, gv::GravonelDbRec* record) {
  char device[gv::GVCli::kPathOutSize] = "", path[gv::GVCli::kPathOutSize] = "";
  uint32_t rc = cli.ParseDeviceFile(device, path, object.c_str());
  if (rc != 0) return rc;
  return cli.Get(record, device, path, owner ? owner : "", 0);
}

}  // namespace gvmgrtest
