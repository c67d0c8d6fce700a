// A machine booted for one test: a temporary machine root with one NTFS
// volume C: and one FAT volume D:, the quota filter GvFilter.so listed in
// the Services key (when it is built), "gvmachine start", and on every path
// "gvmachine stop" plus a lazy "fusermount3 -uz" of each mount point, so a
// failed test leaves no daemon and no mount behind. The test process's
// machine root is the temporary one ($GRAVONEL_MACHINE is exported), so the
// user side's calls (registry, CreateFileA, DeviceIoControl) reach the
// booted machine.
//
// A test that cannot boot a machine here (not root, no /dev/fuse) ends its
// process with exit code 77, which CTest counts as skipped, saying which is
// missing. Label such tests `system`.
//
// Use: derive (or use directly) with TEST_F; Sh() runs a shell command with
// the machine's environment, MountPoint('C') is where C: is mounted.
// Not safe across threads (one test, one machine).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gvtest/Shell.h"
#include "gvtest/TempDir.h"
#include "gvtest/TestUser.h"
#include "nt/Machine.h"
#include "win32/Registry.h"

namespace gvsystem {

// The folder holding the built programs and libraries.
inline std::string BuildBin() {
  const char* bin = std::getenv("GV_BUILD_BIN");
  return bin && *bin ? bin : "";
}

// Exits with 77 (skipped) when this process cannot boot a machine.
inline void SkipUnlessMachineCanRun() {
  std::string missing;
  if (geteuid() != 0) missing = "root (the test runs as uid " + std::to_string(geteuid()) + ")";
  else if (access("/dev/fuse", R_OK | W_OK) != 0) missing = "/dev/fuse";
  if (missing.empty()) return;
  std::cout << "SKIPPED: a system test needs " << missing << "\n";
  std::cout.flush();
  std::_Exit(77);
}

using gvtest::Quote;
using gvtest::Sh;

// What a failed test shows of a program's log (the daemon's, a service's
// output): its last `tail` lines, reaching back to the first line of the
// first sanitizer report in it, so a report is shown whole however long it
// is and whatever was written after it. At most 1,000 lines, the middle
// left out of a longer excerpt. "" for a missing file.
inline std::string LogExcerpt(const std::string& path, size_t tail) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The first line of a report of the address, leak, thread or
  // undefined-behaviour sanitizer (or of a warning of the runtime's).
  const std::regex report("(: runtime error: |^==[0-9]+==(ERROR|WARNING): |^WARNING: ThreadSanitizer: )");
  size_t from = lines.size() > tail ? lines.size() - tail : 0;
  for (size_t i = 0; i < from; ++i)
    if (std::regex_search(lines[i], report)) {
      from = i;
      break;
    }
  constexpr size_t kHalf = 500;
  std::string excerpt;
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines.size() - from > 2 * kHalf && i == from + kHalf) {
      const size_t skip = lines.size() - from - 2 * kHalf;
      excerpt += "[... " + std::to_string(skip) + " lines left out ...]\n";
      i += skip - 1;
      continue;
    }
    excerpt += lines[i] + "\n";
  }
  return excerpt;
}

using gvtest::TestUser;

class MachineFixture : public ::testing::Test {
 protected:
  // Whether SetUp lists GvFilter.so in the Services key (when it is built).
  virtual bool WithFilter() const { return true; }

  void SetUp() override {
    SkipUnlessMachineCanRun();
    root_ = std::make_unique<gvtest::TempDir>("m");
    GvSetMachineRoot(root_->path());
    std::string out;
    ASSERT_EQ(Gvmachine("init --root " + Quote(Root()) + " --volume C: --volume D:=" + Quote(Root() + "/disks/D") +
                            ",FAT",
                        &out),
              0)
        << out;
    // Ordinary users reach the mount points (mkdtemp made the root 0700).
    chmod(Root().c_str(), 0755);
    chmod((Root() + "/volumes").c_str(), 0755);
    if (WithFilter()) ListFilter();
    BeforeStart();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Start(&out)) << out;
    // Every user may work in the volumes' roots; files keep their own modes.
    for (char letter : {'C', 'D'}) chmod(MountPoint(letter).c_str(), 01777);
  }

  void TearDown() override {
    if (!root_) return;
    if (!Stop()) KillMachine();  // the machine this test started never outlives it
    for (char letter : {'C', 'D'}) Sh("fusermount3 -uz " + Quote(MountPoint(letter)) + " 2>/dev/null");
    // A failed test shows the end of the daemon's log and every sanitizer
    // report of the daemon and its services (their standard error goes to
    // log/), read once they ended so reports made at exit are in: the
    // temporary root and its logs are gone once the test ends.
    if (HasFailure()) PrintLogs();
  }

  void PrintLogs() const {
    std::cout << "--- the end of log/gvmachine.log ---\n" << LogExcerpt(Root() + "/log/gvmachine.log", 40) << "---\n";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(Root() + "/log", ec)) {
      if (entry.path().extension() != ".out") continue;
      std::string report = LogExcerpt(entry.path().string(), 0);
      if (!report.empty())
        std::cout << "--- log/" << entry.path().filename().string() << " from its sanitizer report ---\n"
                  << report << "---\n";
    }
  }

  // Runs once the machine root is made and before the machine starts (to put
  // a volume's backing folder on a disk of the test's own, say).
  virtual void BeforeStart() {}

  // Lists the filter as a file-system driver started at boot.
  void ListFilter() { filter_listed_ = ListDriver("GvFilter", "GvFilter.so"); }

  // Lists the module `file` of the build as the driver `name`, started at
  // boot; false when it is not built.
  bool ListDriver(const std::string& name, const std::string& file) {
    std::string image = BuildBin() + "/" + file;
    if (access(image.c_str(), R_OK) != 0) return false;
    HKEY key = nullptr;
    std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + name;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (key == nullptr) return false;
    DWORD type = 2, start = 1;
    RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
    RegSetValueExA(key, "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), sizeof start);
    RegSetValueExA(key, "ImagePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                   static_cast<DWORD>(image.size() + 1));
    RegCloseKey(key);
    return true;
  }

  // Runs "gvmachine ARGS"; returns its exit status.
  int Gvmachine(const std::string& args, std::string* output = nullptr) {
    return Sh(Quote(BuildBin() + "/gvmachine") + " " + args, output);
  }

  bool Start(std::string* output = nullptr) { return Gvmachine("start --root " + Quote(Root()), output) == 0; }
  bool Stop(std::string* output = nullptr) { return Gvmachine("stop --root " + Quote(Root()), output) == 0; }

  // The running daemon's pid from its pid file, or 0.
  pid_t MachinePid() const {
    std::ifstream in(Root() + "/run/gvmachine.pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

  // Kills the daemon with SIGKILL and waits until it is gone.
  void KillMachine() {
    pid_t pid = MachinePid();
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i) {
      waitpid(pid, nullptr, WNOHANG);
      std::string state;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string skip;
      stat >> skip >> skip >> state;
      if (state == "Z") break;
      usleep(10000);
    }
    // A leader seen as a zombie may still have threads exiting that hold the
    // daemon's lock, which a start takes for a running machine: wait
    // (bounded) until the lock is free.
    int fd = open((Root() + "/run/lock/gvmachine").c_str(), O_RDONLY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < 1000; ++i) {
      if (flock(fd, LOCK_SH | LOCK_NB) == 0) break;
      usleep(10000);
    }
    if (fd >= 0) close(fd);
  }

  bool FilterListed() const { return filter_listed_; }
  std::string Root() const { return root_->str(); }
  std::string MountPoint(char letter) const { return Root() + "/volumes/" + std::string(1, letter); }
  std::string Backing(char letter) const { return Root() + "/disks/" + std::string(1, letter); }

 private:
  std::unique_ptr<gvtest::TempDir> root_;
  bool filter_listed_ = false;
};

}  // namespace gvsystem
