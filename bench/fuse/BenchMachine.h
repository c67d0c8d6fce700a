// What the FUSE benchmarks share: where the built programs are, booting and
// stopping a machine with one volume, finding a daemon's process, medians,
// and counting a daemon's system calls with strace attached to all its
// threads. Not safe across threads (it runs shell commands and forks).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
#include <sstream>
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

// The FUSE traffic of one mounted file system while some work ran.
struct FuseTraffic {
  bool traced = false;                          // requests counted: perf and the fuse tracepoints are there
  std::map<std::string, double> requests;       // by name ("LOOKUP"): how many the kernel sent
  std::map<std::string, double> round_trip_us;  // by name: the median from sending to the reply
  double daemon_switches = 0;                   // voluntary context switches, all the daemon's threads
  double caller_switches = 0;                   // voluntary context switches of the thread that did the work
};

// The voluntary context switches of all threads of process `pid` so far.
// CPU seconds the threads of process `pid` have run (user and system, in
// nanoseconds from each thread's schedstat, so a few thousand requests are
// measured finer than a clock tick); a thread that ended is not counted.
inline double CpuSeconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e9;
  }
  return total;
}

inline double VoluntarySwitches(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::strtod(line.c_str() + 24, nullptr);
  }
  return total;
}

// Whether `fd` becomes readable within `ms` milliseconds and then reads a
// line starting with "ack" (perf's answer on its control pipe).
inline bool AwaitAck(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char text[16] = {};
  return read(fd, text, sizeof text - 1) > 0 && std::string(text).rfind("ack", 0) == 0;
}

// What the kernel's FUSE connection of `mount` carried while `work` ran:
// the requests it sent (by name, from the fuse tracepoints, recorded with
// perf for that connection only, so other mounts of the machine do not
// count; forgets are queued apart and are not among them) with the median
// round trip of each, and the voluntary context switches of the daemon
// `daemon` and of the calling thread. Without perf or the tracepoints only
// the switches are counted.
inline FuseTraffic TraceFuse(const std::string& mount, pid_t daemon, const std::function<void()>& work) {
  FuseTraffic traffic;
  struct stat st{};
  bool can_trace = stat(mount.c_str(), &st) == 0 &&
                   (access("/sys/kernel/tracing/events/fuse/fuse_request_end", F_OK) == 0 ||
                    access("/sys/kernel/debug/tracing/events/fuse/fuse_request_end", F_OK) == 0) &&
                   Sh("command -v perf >/dev/null") == 0;
  // The kernel's encoding of the connection's device number.
  std::string filter = "connection == " + std::to_string((major(st.st_dev) << 20) | minor(st.st_dev));
  std::string folder = "/tmp/gv-bench-perf." + std::to_string(getpid());
  std::string data = folder + "/fuse.data", control = folder + "/control", ack = folder + "/ack";
  pid_t perf = -1;
  int control_fd = -1, ack_fd = -1;
  if (can_trace) {
    std::filesystem::create_directories(folder);
    can_trace = mkfifo(control.c_str(), 0600) == 0 && mkfifo(ack.c_str(), 0600) == 0;
  }
  if (can_trace) {
    // Read-write opens of the pipes never wait for perf to open its ends.
    control_fd = open(control.c_str(), O_RDWR | O_CLOEXEC);
    ack_fd = open(ack.c_str(), O_RDWR | O_CLOEXEC);
    std::string pipes = "fifo:" + control + "," + ack;
    perf = fork();
    if (perf == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execlp("perf", "perf", "record", "-q", "-a", "-D", "-1", "--control", pipes.c_str(), "-e",
             "fuse:fuse_request_send", "--filter", filter.c_str(), "-e", "fuse:fuse_request_end", "--filter",
             filter.c_str(), "-o", data.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Recording starts (events enabled) once perf acknowledges.
    can_trace = perf > 0 && control_fd >= 0 && ack_fd >= 0 && write(control_fd, "enable\n", 7) == 7 &&
                AwaitAck(ack_fd, 10000);
  }
  double daemon_before = VoluntarySwitches(daemon);
  rusage self_before{}, self_after{};
  getrusage(RUSAGE_THREAD, &self_before);
  work();
  getrusage(RUSAGE_THREAD, &self_after);
  traffic.daemon_switches = VoluntarySwitches(daemon) - daemon_before;
  traffic.caller_switches = static_cast<double>(self_after.ru_nvcsw - self_before.ru_nvcsw);
  if (can_trace && write(control_fd, "disable\n", 8) == 8) AwaitAck(ack_fd, 10000);
  if (perf > 0) {
    kill(perf, SIGINT);
    waitpid(perf, nullptr, 0);
  }
  if (control_fd >= 0) close(control_fd);
  if (ack_fd >= 0) close(ack_fd);
  std::string script;
  if (can_trace && Sh("perf script -i " + Quote(data) + " -F time,event,trace 2>/dev/null", &script) == 0) {
    traffic.traced = true;
    // "<seconds>: fuse:fuse_request_send: connection C req R opcode N (FUSE_NAME) len L"
    // "<seconds>: fuse:fuse_request_end: connection C req R len L error E"
    std::map<std::string, std::pair<double, std::string>> sent;  // by request id
    std::map<std::string, std::vector<double>> trips;
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
      double seconds = std::strtod(line.c_str(), nullptr);
      size_t req = line.find(" req ");
      if (req == std::string::npos) continue;
      std::string id = line.substr(req + 5, line.find(' ', req + 5) - req - 5);
      if (line.find("fuse_request_send:") != std::string::npos) {
        size_t open_at = line.find("(FUSE_"), close_at = line.find(')', open_at);
        if (open_at == std::string::npos || close_at == std::string::npos) continue;
        std::string name = line.substr(open_at + 6, close_at - open_at - 6);
        traffic.requests[name] += 1;
        sent[id] = {seconds, name};
      } else if (auto it = sent.find(id); it != sent.end()) {
        trips[it->second.second].push_back((seconds - it->second.first) * 1e6);
        sent.erase(it);
      }
    }
    for (auto& [name, values] : trips) traffic.round_trip_us[name] = Median(values);
  }
  std::filesystem::remove_all(folder);
  return traffic;
}

// Whether a system call is the FUSE device's own traffic (requests read,
// replies written), which every FUSE daemon pays alike.
inline bool DeviceCall(const std::string& name) { return name == "read" || name == "writev" || name == "splice"; }

}  // namespace gvbench
