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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MachineFixture.h"
#include "gvtest/TempDir.h"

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
  BootedMachine(const std::string& root, const std::string& computer) : root_(root) {
    std::string bin = BuildBin();
    ok_ = Sh(Quote(bin + "/gvmachine") + " init --root " + Quote(root_) + " --computer " + computer +
             " --volume C:", &out_) == 0;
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
  std::string out_;
  bool ok_ = false;
  bool started_ = false;
};

// A GVMgr process; SIGTERM closes it as Exit does, SIGKILL on the way out.
class GVMgrProcess {
 public:
  explicit GVMgrProcess(const std::vector<std::string>& environment) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const std::string& e : environment) ::putenv(const_cast<char*>(e.c_str()));
      std::string image = BuildBin() + "/GVMgr";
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

}  // namespace gvmgrtest
