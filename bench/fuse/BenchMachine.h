// What the FUSE benchmarks share: where the built programs are, booting and
// stopping a machine with one volume, finding a daemon's process, medians,
// and counting a daemon's system calls with strace attached to all its
// threads. Not safe across threads (it runs shell commands and forks).
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "gvtest/Shell.h"
#include "nt/Machine.h"
#include "win32/Registry.h"

namespace gvbench {

using gvtest::Quote;
using gvtest::Sh;

// The folder of the built programs: $GV_BUILD_BIN, else this program's.
inline std::string BuildBin() {
  const char* bin = std::getenv("GV_BUILD_BIN");
  if (bin && *bin) return bin;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// 77 (the skip code) with the reason printed when this process cannot
// mount FUSE file systems (not root, or no /dev/fuse); else 0.
inline int SkipUnlessFuse() {
  if (geteuid() != 0) {
    std::printf("SKIPPED: the benchmark needs root\n");
    return 77;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    std::printf("SKIPPED: the benchmark needs /dev/fuse\n");
    return 77;
  }
  return 0;
}

// A new folder for one run ($GV_TEST_TMP, else /tmp, then `prefix` and six
// random characters), mode 0755; empty when it cannot be made.
inline std::string MakeRunFolder(const std::string& prefix) {
  const char* tmp = std::getenv("GV_TEST_TMP");
  std::string base_root = tmp && *tmp ? tmp : "/tmp";
  std::filesystem::create_directories(base_root);
  std::string base = base_root + "/" + prefix + ".XXXXXX";
  if (!mkdtemp(base.data())) return {};
  chmod(base.c_str(), 0755);
  return base;
}

// The number a command prints, as a process id; 0 when it fails.
inline pid_t PidOf(const std::string& command) {
  std::string out;
  if (Sh(command, &out) != 0) return 0;
  return static_cast<pid_t>(std::atol(out.c_str()));
}

// The process running `program` with `argument` among its arguments.
inline pid_t PidOfProgram(const std::string& program, const std::string& argument) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    if (std::filesystem::read_symlink(entry.path() / "exe", link_error) != program) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(argument) != std::string::npos) return static_cast<pid_t>(std::atol(name.c_str()));
  }
  return 0;
}

// The load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline std::string LoadAverage() {
  std::string load;
  Sh("cut -d' ' -f1-3 /proc/loadavg", &load);
  while (!load.empty() && load.back() == '\n') load.pop_back();
  return load;
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A machine with one NTFS volume C: at `root`, booted; the filter listed
// when asked.
inline bool BootMachine(const std::string& bin, const std::string& root, bool filter, std::string* error) {
  if (Sh(Quote(bin + "/gvmachine") + " init --root " + Quote(root) + " --volume C:", error) != 0) return false;
  if (filter) {
    std::string image = bin + "/GvFilter.so";
    if (access(image.c_str(), R_OK) != 0) {
      *error = image + " is not built";
      return false;
    }
    GvSetMachineRoot(root);
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\GvFilter", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      *error = "cannot list the filter in the registry";
      return false;
    }
    DWORD type = 2, start = 1;
    RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
    RegSetValueExA(key, "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), sizeof start);
    RegSetValueExA(key, "ImagePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                   static_cast<DWORD>(image.size() + 1));
    RegCloseKey(key);
  }
  return Sh(Quote(bin + "/gvmachine") + " start --root " + Quote(root), error) == 0;
}

// Stops the machine at `root` if it was made, killing it when the stop
// fails, and unmounts its volume C: whatever happened.
inline void StopMachine(const std::string& bin, const std::string& root) {
  if (!std::filesystem::exists(root + "/registry")) return;
  if (Sh(Quote(bin + "/gvmachine") + " stop --root " + Quote(root)) != 0) {
    // The machine this run started never outlives it.
    std::string pid;
    Sh("cat " + Quote(root + "/run/gvmachine.pid") + " 2>/dev/null", &pid);
    if (std::atol(pid.c_str()) > 0) kill(static_cast<pid_t>(std::atol(pid.c_str())), SIGKILL);
  }
  Sh("fusermount3 -uz " + Quote(root + "/volumes/C") + " 2>/dev/null");
}

inline void UnmountPassthrough(const std::string& mount) { Sh("fusermount3 -uz " + Quote(mount)); }

// Mounts libfuse's low-level passthrough example (built as
// `bin`/fuse_passthrough_ll) serving `source` on `mount`, as the benchmarks
// compare against it: other users allowed, the kernel checking permissions.
// Both folders are made when missing. The example's process id; 0 with
// *error set when it cannot be mounted. Unmount with UnmountPassthrough.
inline pid_t MountPassthrough(const std::string& bin, const std::string& source, const std::string& mount,
                              std::string* error) {
  std::filesystem::create_directories(source);
  std::filesystem::create_directories(mount);
  std::string program = bin + "/fuse_passthrough_ll";
  if (Sh(Quote(program) + " -o source=" + Quote(source) + " -o allow_other,default_permissions " + Quote(mount),
         error) != 0)
    return 0;
  pid_t pid = PidOfProgram(program, mount);
  if (pid == 0) {
    *error = "the passthrough example on " + mount + " has no process";
    UnmountPassthrough(mount);
  }
  return pid;
}

// The system calls of process `daemon` (all its threads) while `work` runs,
// by name, counted by strace -c -f; empty when strace is missing or cannot
// attach.
inline std::map<std::string, double> CountCalls(pid_t daemon, const std::function<void()>& work) {
  std::map<std::string, double> counts;
  if (daemon <= 0 || Sh("command -v strace >/dev/null") != 0) return counts;
  std::string file = "/tmp/gv-bench-strace." + std::to_string(getpid());
  pid_t tracer = fork();
  if (tracer == 0) {
    execlp("strace", "strace", "-q", "-f", "-c", "-o", file.c_str(), "-p", std::to_string(daemon).c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  if (tracer < 0) return counts;
  sleep(1);  // strace attaches to every thread
  work();
  kill(tracer, SIGINT);
  waitpid(tracer, nullptr, 0);
  std::string table;
  Sh("cat " + Quote(file), &table);
  std::filesystem::remove(file);
  // Rows: % time, seconds, usecs/call, calls, [errors,] syscall.
  size_t at = 0;
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    std::string line = table.substr(at, end - at);
    at = end + 1;
    std::vector<std::string> words;
    for (size_t w = 0; w < line.size();) {
      while (w < line.size() && line[w] == ' ') ++w;
      size_t e = line.find(' ', w);
      if (e == std::string::npos) e = line.size();
      if (e > w) words.push_back(line.substr(w, e - w));
      w = e;
    }
    if (words.size() < 5 || words.back() == "total" || words[0].find('-') == 0 || words[0] == "%") continue;
    counts[words.back()] += std::strtod(words[3].c_str(), nullptr);
  }
  return counts;
}

// Whether a system call is the FUSE device's own traffic (requests read,
// replies written), which every FUSE daemon pays alike.
inline bool DeviceCall(const std::string& name) { return name == "read" || name == "writev" || name == "splice"; }

}  // namespace gvbench
