// GVSrv's Get (code 5: a 12-byte header and a request body, one quota record
// back) on a booted machine with the quota filter, against the floor: the
// same messages as request-and-reply pairs over a SOCK_SEQPACKET socket
// between two threads. Everything runs in one program in alternated rounds,
// each row given as its median and range over the rounds:
//   - one client's median latency against the floor's (target: at most 10
//     times);
//   - 16 clients' Gets a second (target: at least 20,000), and the floor's
//     against them;
//   - host stat calls of GVSrv (strace) for one Get of a session that is
//     open, and for one "gvquota get" (a new session each; target: at most
//     5), with the system calls of the kernel process and of GVSrv a Get.
// --baseline DIR boots a second machine from the programs built in DIR (an
// earlier build) and measures it in the same rounds, so before and after
// share the load of the moment. Needs root, /dev/fuse and the built filter
// (else it says which is missing and exits 77). --smoke runs a few Gets
// only, to show the whole path works; GV_GET_ROUNDS and GV_GET_COUNT change
// the rounds and the Gets a round.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gv/GVCli.h"
#include "gv/GravonelDbRec.h"
#include "gv/ServerCommunication.h"
#include "gvtest/Shell.h"
#include "nt/Machine.h"
#include "win32/Error.h"
#include "win32/NamedPipe.h"
#include "win32/Registry.h"
#include "win32/Service.h"

namespace {

using gvtest::Quote;
using gvtest::Sh;
using Clock = std::chrono::steady_clock;

std::atomic<uint32_t> g_failure{0};  // the error of the last failed Get

constexpr int kClients = 16;

std::string BuildBin() {
  const char* bin = std::getenv("GV_BUILD_BIN");
  if (bin && *bin) return bin;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

int EnvNumber(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A machine with the filter and GVSrv, a folder C:\q with a quota.
class Machine {
 public:
  // Makes this machine the one the program's calls reach.
  void Use() const {
    if (!root_.empty()) GvSetMachineRoot(root_);
  }

  bool Boot(const std::string& bin, std::string* error) {
    bin_ = bin;
    const char* tmp = std::getenv("GV_TEST_TMP");
    std::filesystem::create_directories(tmp ? tmp : "/tmp/gvtest");
    std::string pattern = std::string(tmp ? tmp : "/tmp/gvtest") + "/gvsrvget.XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      *error = "no temporary folder";
      return false;
    }
    root_ = pattern;
    if (Sh(Quote(bin + "/gvmachine") + " init --root " + Quote(root_) + " --volume C:", error) != 0) return false;
    GvSetMachineRoot(root_);
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\GvFilter", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      *error = "cannot list the filter in the registry";
      return false;
    }
    std::string image = bin + "/GvFilter.so";
    DWORD type = 2, start = 1;
    RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
    RegSetValueExA(key, "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), sizeof start);
    RegSetValueExA(key, "ImagePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                   static_cast<DWORD>(image.size() + 1));
    RegCloseKey(key);
    if (Sh(Quote(bin + "/gvmachine") + " start --root " + Quote(root_), error) != 0) return false;
    booted_ = true;
    std::filesystem::create_directories(root_ + "/volumes/C/q");
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    std::string gvsrv = bin + "/GVSrv";
    service_ = manager_ ? CreateServiceA(manager_, "GVServer", "GVServer", SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                         gvsrv.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr)
                        : nullptr;
    if (!service_ || !StartServiceA(service_, 0, nullptr) || !GvWaitServiceState(service_, SERVICE_RUNNING, 60000)) {
      *error = "GVSrv did not start (" + std::to_string(GetLastError()) + ")";
      return false;
    }
    gv::GVCli cli;
    char device[100] = "", path[100] = "";
    if (cli.ParseDeviceFile(device, path, "C:\\q") != 0) {
      *error = "C:\\q does not parse";
      return false;
    }
    device_ = device;
    path_ = path;
    gv::GravonelDbRec record;
    record.Clear();
    record.SetObjectName(device, path);
    record.SetFileOwner(nullptr);
    record.SetPermQuota(1 << 20);
    if (uint32_t rc = cli.Save(&record, 0)) {
      *error = "the quota was not saved (" + std::to_string(rc) + ")";
      return false;
    }
    return true;
  }

  ~Machine() {
    Use();
    if (service_) {
      GvStopServiceAndWait(service_, 20000);
      CloseServiceHandle(service_);
    }
    if (manager_) CloseServiceHandle(manager_);
    if (booted_ && Sh(Quote(bin_ + "/gvmachine") + " stop --root " + Quote(root_)) != 0) {
      // The machine this run started never outlives it.
      std::string pid;
      Sh("cat " + Quote(root_ + "/run/gvmachine.pid") + " 2>/dev/null", &pid);
      if (std::atol(pid.c_str()) > 0) ::kill(static_cast<pid_t>(std::atol(pid.c_str())), SIGKILL);
    }
    if (!root_.empty()) {
      Sh("fusermount3 -uz " + Quote(root_ + "/volumes/C") + " 2>/dev/null");
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }

  // One Get of C:\q's general entry; 0 or the error.
  uint32_t Get(gv::GVCli& cli) const {
    gv::GravonelDbRec record;
    uint32_t rc = cli.Get(&record, device_.c_str(), path_.c_str(), "", 0);
    if (rc == 0 && record.GetPermQuota() != (1 << 20)) rc = 13;
    if (rc != 0) g_failure = rc;
    return rc;
  }

  pid_t KernelPid() const { return PidIn(root_ + "/run/gvmachine.pid"); }
  pid_t ServerPid() const {
    std::string out;
    Sh("pgrep -f " + Quote("^" + bin_ + "/GVSrv") + " | head -1", &out);
    return static_cast<pid_t>(std::atol(out.c_str()));
  }

  // One "gvquota get" of C:\q, a client process of its own (a new
  // session); true when it succeeded.
  bool QuotaCommand() const {
    return Sh("GRAVONEL_MACHINE=" + Quote(root_) + " " + Quote(bin_ + "/gvquota") + " get 'C:\\q' >/dev/null 2>&1") ==
           0;
  }

 private:
  static pid_t PidIn(const std::string& file) {
    std::string out;
    Sh("cat " + Quote(file) + " 2>/dev/null", &out);
    return static_cast<pid_t>(std::atol(out.c_str()));
  }

  std::string bin_, root_, device_, path_;
  bool booted_ = false;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// The floor: a server thread answering each request (header, then body) with
// a reply of a Get's size, on a socket pair of its own.
class Floor {
 public:
  Floor() {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) return;
    server_ = std::thread([this] {
      std::vector<char> in(sizeof(gv::GVServerCommunicationGenericRec) + 64);
      std::vector<char> reply(sizeof(gv::GVServerCommunicationDbRec), 0);
      for (;;) {
        if (::recv(fds_[1], in.data(), in.size(), 0) <= 0) break;
        if (::recv(fds_[1], in.data(), in.size(), 0) <= 0) break;
        if (::send(fds_[1], reply.data(), reply.size(), MSG_NOSIGNAL) <= 0) break;
      }
    });
  }
  ~Floor() {
    ::shutdown(fds_[0], SHUT_RDWR);
    if (server_.joinable()) server_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  bool RoundTrip() {
    gv::GVServerCommunicationBoolRec header;
    gv::GVServerCommunicationGenericRec body;
    static thread_local std::vector<char> reply(sizeof(gv::GVServerCommunicationDbRec) + 64);
    return ::send(fds_[0], &header, sizeof header, MSG_NOSIGNAL) == sizeof header &&
           ::send(fds_[0], &body, sizeof body, MSG_NOSIGNAL) == sizeof body &&
           ::recv(fds_[0], reply.data(), reply.size(), 0) == sizeof(gv::GVServerCommunicationDbRec);
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread server_;
};

// The CPU time pid has used (all its threads), in microseconds.
double CpuMicroseconds(pid_t pid) {
  std::string out;
  Sh("cat /proc/" + std::to_string(pid) + "/stat 2>/dev/null", &out);
  size_t close = out.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(out.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::atof(field.c_str());
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The median latency of n operations, in microseconds; 0 when one failed.
template <typename Op>
double MedianLatency(int n, Op op) {
  std::vector<double> times;
  times.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    if (!op()) return 0;
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return Median(times);
}

// Operations a second of kClients threads doing n each; 0 when one failed.
// Each thread's first operation (which connects) is made before the clock
// starts, tried again while the server is busy taking the others.
template <typename MakeOp>
double Throughput(int n, MakeOp make) {
  std::atomic<bool> failed{false};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&] {
      auto op = make();
      bool connected = false;
      for (int i = 0; i < 100 && !connected; ++i) connected = op();
      if (!connected) failed = true;
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < n && !failed; ++i)
        if (!op()) failed = true;
    });
  }
  while (ready < kClients) std::this_thread::yield();
  auto start = Clock::now();
  go = true;
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? 0 : kClients * n / seconds;
}

// What strace counted in a process (with its threads) while some work ran.
struct Counted {
  double calls = -1;  // every system call, a unit of work
  double stats = -1;  // the stat calls among them (stat, fstat, lstat, newfstatat, statx)
  std::string detail; // the calls of each kind (those of at least one in ten units)
};

// Runs op n times while strace counts the system calls of pid. calls is -1
// without strace.
template <typename Op>
Counted SystemCalls(pid_t pid, int n, Op op) {
  Counted counted;
  if (pid <= 0 || Sh("command -v strace >/dev/null") != 0) return counted;
  std::string out_file = "/tmp/gvsrvget.strace." + std::to_string(::getpid());
  pid_t tracer = ::fork();
  if (tracer == 0) {
    std::string p = std::to_string(pid);
    ::execlp("strace", "strace", "-c", "-f", "-q", "-o", out_file.c_str(), "-p", p.c_str(), nullptr);
    _exit(127);
  }
  ::usleep(500000);  // strace attaches to every thread
  for (int i = 0; i < n; ++i) op();
  ::kill(tracer, SIGINT);
  ::waitpid(tracer, nullptr, 0);
  // Lines "% seconds usecs/call calls [errors] name", the last one "total".
  std::string total, stats;
  Sh("awk '$NF == \"total\" {print $4}' " + Quote(out_file), &total);
  Sh("awk '$NF ~ /^(stat|fstat|lstat|newfstatat|statx|fstatat64)$/ {n += $4} END {print n + 0}' " + Quote(out_file),
     &stats);
  Sh("awk -v n=" + std::to_string(n) +
         " '$1 ~ /^[0-9.]+$/ && $NF != \"total\" && $4 / n >= 0.1 {printf \" %s %.1f\", $NF, $4 / n}' " +
         Quote(out_file),
     &counted.detail);
  std::filesystem::remove(out_file);
  counted.calls = std::atof(total.c_str()) / n;
  counted.stats = std::atof(stats.c_str()) / n;
  return counted;
}

// A row's values over the rounds.
struct Series {
  std::vector<double> values;
  void Add(double v) { values.push_back(v); }
  std::string Text(const char* format = "%.1f") const {
    if (values.empty()) return "-";
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[128];
    std::string f = std::string(format) + " [" + format + "-" + format + "]";
    std::snprintf(text, sizeof text, f.c_str(), Median(values), *low, *high);
    return text;
  }
};

// Everything measured of one machine.
struct Measured {
  Series latency, floor_latency, ratio;         // one client: us, us, Get / floor
  Series rate, floor_rate, rate_ratio;          // 16 clients: Gets/s, floor/s, floor / Get
  Series stats_per_get, stats_per_session;      // GVSrv's stat calls
  Series kernel_calls, server_calls;            // system calls a Get
  Series kernel_cpu, server_cpu;                // CPU us a Get (one client)
  std::string kernel_detail, server_detail;
};

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  std::string baseline;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--smoke") smoke = true;
    else if (arg == "--baseline" && i + 1 < argc) baseline = argv[++i];
    else {
      std::cerr << "usage: gvsrv_get_bench [--smoke] [--baseline BUILD_BIN_DIR]\n";
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::cout << "SKIPPED: the benchmark needs root\n";
    return 77;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::cout << "SKIPPED: the benchmark needs /dev/fuse\n";
    return 77;
  }
  std::vector<std::string> bins{BuildBin()};
  if (!baseline.empty()) bins.insert(bins.begin(), baseline);
  for (const std::string& bin : bins) {
    for (const char* program : {"gvmachine", "GvFilter.so", "GVSrv", "gvquota"}) {
      if (::access((bin + "/" + program).c_str(), R_OK) != 0) {
        std::cout << "SKIPPED: " << bin << "/" << program << " is not built\n";
        return 77;
      }
    }
  }
  const int rounds = smoke ? 2 : EnvNumber("GV_GET_ROUNDS", 7);
  const int count = smoke ? 20 : EnvNumber("GV_GET_COUNT", 2000);
  const int traced = smoke ? 10 : 500, sessions = smoke ? 3 : 20, traced_rounds = smoke ? 1 : 3;
  GvSetPipeWaitLimit(60000);
  // machines[0] is the baseline when one is given.
  std::vector<std::unique_ptr<Machine>> machines;
  for (const std::string& bin : bins) {
    machines.push_back(std::make_unique<Machine>());
    std::string error;
    if (!machines.back()->Boot(bin, &error)) {
      std::cerr << "cannot boot the machine of " << bin << ": " << error << "\n";
      return 1;
    }
  }
  std::vector<Measured> measured(machines.size());
  std::vector<std::unique_ptr<gv::GVCli>> clients;
  for (auto& m : machines) {
    m->Use();
    clients.push_back(std::make_unique<gv::GVCli>());
    if (m->Get(*clients.back()) != 0) {
      std::cerr << "a Get failed: " << g_failure.load() << "\n";
      return 1;
    }
  }
  Floor floor;
  for (int round = 0; round < rounds; ++round) {
    // The machines take turns, in the other order every round.
    for (size_t k = 0; k < machines.size(); ++k) {
      size_t i = round % 2 == 0 ? k : machines.size() - 1 - k;
      Machine& m = *machines[i];
      Measured& out = measured[i];
      m.Use();
      const pid_t kernel = m.KernelPid(), server = m.ServerPid();
      double k0 = CpuMicroseconds(kernel), s0 = CpuMicroseconds(server);
      double latency = MedianLatency(count, [&] { return m.Get(*clients[i]) == 0; });
      out.kernel_cpu.Add((CpuMicroseconds(kernel) - k0) / count);
      out.server_cpu.Add((CpuMicroseconds(server) - s0) / count);
      double floor_latency = MedianLatency(count, [&] { return floor.RoundTrip(); });
      double rate = Throughput(count / 4 + 1, [&] {
        auto own = std::make_shared<gv::GVCli>();
        return [&m, own] { return m.Get(*own) == 0; };
      });
      double floor_rate = Throughput(count / 4 + 1, [] {
        auto own = std::make_shared<Floor>();
        return [own] { return own->RoundTrip(); };
      });
      if (latency == 0 || rate == 0) {
        std::cerr << "a Get failed: " << g_failure.load() << "\n";
        return 1;
      }
      out.latency.Add(latency);
      out.floor_latency.Add(floor_latency);
      out.ratio.Add(floor_latency > 0 ? latency / floor_latency : 0);
      out.rate.Add(rate);
      out.floor_rate.Add(floor_rate);
      out.rate_ratio.Add(floor_rate / rate);
    }
  }
  bool traced_any = true;
  for (int round = 0; round < traced_rounds && traced_any; ++round) {
    for (size_t k = 0; k < machines.size(); ++k) {
      size_t i = round % 2 == 0 ? k : machines.size() - 1 - k;
      Machine& m = *machines[i];
      Measured& out = measured[i];
      m.Use();
      gv::GVCli cli;
      m.Get(cli);  // the session is open before the count starts
      Counted kernel = SystemCalls(m.KernelPid(), traced, [&] { m.Get(cli); });
      Counted server = SystemCalls(m.ServerPid(), traced, [&] { m.Get(cli); });
      bool failed = false;
      Counted session = SystemCalls(m.ServerPid(), sessions, [&] { failed = !m.QuotaCommand() || failed; });
      if (failed) {
        std::cerr << "gvquota get failed\n";
        return 1;
      }
      if (kernel.calls < 0 || server.calls < 0 || session.calls < 0) {
        traced_any = false;
        break;
      }
      out.kernel_calls.Add(kernel.calls);
      out.server_calls.Add(server.calls);
      out.stats_per_get.Add(server.stats);
      out.stats_per_session.Add(session.stats);
      out.kernel_detail = kernel.detail;
      out.server_detail = server.detail;
    }
  }

  std::printf("%d rounds of %d Gets, %zu build(s) in alternation; each value: median [lowest-highest]\n", rounds,
              count, machines.size());
  std::vector<std::string> names;
  if (machines.size() > 1) names = {"before (" + bins[0] + ")", "after (" + bins[1] + ")"};
  else names = {"this build (" + bins[0] + ")"};
  for (size_t i = 0; i < machines.size(); ++i) {
    const Measured& m = measured[i];
    std::printf("\n%s\n", names[i].c_str());
    std::printf("  Get, one client:        ratio %s to the floor (target <= 10); Get %s us, floor %s us\n",
                m.ratio.Text().c_str(), m.latency.Text().c_str(), m.floor_latency.Text().c_str());
    std::printf("  Get, %d clients:        %s Gets/s (target >= 20000); floor %s/s, ratio %s\n", kClients,
                m.rate.Text("%.0f").c_str(), m.floor_rate.Text("%.0f").c_str(), m.rate_ratio.Text().c_str());
    std::printf("  CPU a Get (one client): kernel process %s us, GVSrv %s us\n", m.kernel_cpu.Text("%.0f").c_str(),
                m.server_cpu.Text("%.0f").c_str());
    if (!traced_any) {
      std::printf("  host calls:             strace is not installed\n");
      continue;
    }
    std::printf("  host stat calls, GVSrv: %s a Get of an open session; %s a gvquota get, new session (target <= 5)\n",
                m.stats_per_get.Text().c_str(), m.stats_per_session.Text().c_str());
    std::printf("  system calls a Get:     kernel process %s, GVSrv %s\n", m.kernel_calls.Text().c_str(),
                m.server_calls.Text().c_str());
    std::printf("    kernel process:%s\n    GVSrv:%s\n", m.kernel_detail.c_str(), m.server_detail.c_str());
  }
  return 0;
}
