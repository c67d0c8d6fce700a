// Usage scan against du: both count the allocation of the same generated
// tree (folders of 200 small files) in one run with a warm cache. The scan
// runs as the filter runs it, through its own thread and the volume's
// requests; du is the whole program, started per iteration. Counters: files
// per second, and for the comparison the scan's time over du's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Attach.h"
#include "QuotaFile.h"
#include "QuotaTable.h"
#include "Scan.h"
#include "hostfs/HostFs.h"
#include "nt/Io.h"
#include "nt/Machine.h"
#include "nt/Sid.h"

namespace {

constexpr int kFilesPerFolder = 200;

int64_t TreeFiles() {
  if (const char* n = std::getenv("GV_SCAN_BENCH_FILES")) return std::atoll(n);
  return std::getenv("GV_BENCH_SMOKE") ? 2000 : 200000;
}

// A machine root with one NTFS volume whose backing folder holds two trees,
// "half" and "full", and the filter started above it.
class Volume {
 public:
  Volume() {
    const char* tmp = std::getenv("GV_TEST_TMP");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    std::filesystem::create_directories(base);
    std::string pattern = base + "/scanbench.XXXXXX";
    root_ = mkdtemp(pattern.data());
    GvSetMachineRoot(root_);
    std::filesystem::create_directories(root_ + "/SystemRoot/system32/drivers");
    std::filesystem::create_directories(root_ + "/run/pipe");
    // GV_SCAN_BENCH_BACKING names a backing folder kept across runs (so
    // builds compared one after the other count the very same tree).
    const char* kept = std::getenv("GV_SCAN_BENCH_BACKING");
    backing_ = kept && *kept ? kept : root_ + "/disks/C";
    std::filesystem::create_directories(backing_);
    driver_ = GvIoCreateDriverObject(u"\\Driver\\GvFilter");
    DriverEntry(driver_, nullptr);
    GvHostFsRegister();
    GV_HOST_VOLUME config{u"\\Device\\Harddisk0\\Partition1", backing_.c_str(), false, 4096, false};
    GvHostFsCreatePartition(&config, &partition_);
    DEVICE_OBJECT* volume = nullptr;
    GvHostFsMount(partition_, &volume);
    filter_ = volume ? volume->AttachedDevice : nullptr;
    GvIoRunDriverReinitialization(driver_, 5, 20);
    wait_for_quota_checks();
  }

  ~Volume() {
    wait_for_quota_checks();
    GvHostFsDismount(partition_);
    GvHostFsDeletePartition(partition_);
    GvHostFsUnregister();
    unload_driver(driver_);
    GvIoDeleteDriverObject(driver_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The quota object on the tree, made once.
  FILE_QUOTA* Object(const std::string& tree) {
    Tree(tree);
    std::u16string path = u"\\" + std::u16string(tree.begin(), tree.end());
    UNICODE_STRING p{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
    FILTER_DEVICE_EXTENSION* ext = extension_of(filter_);
    acquire_global_mutex();
    FILE_QUOTA* q = find_file_quota(&p, &ext->quota_objects);
    if (!q) {
      q = create_quota_object(filter_, &p);
      INSQUE(&q->links, &ext->quota_objects);
      QUOTA_ENTRY e{};
      e.perm_quota = int64_t{1} << 50;
      FILE_QUOTA* node = nullptr;
      uint32_t index = 0;
      append_quota_entry(q, e, &node, &index);
    }
    release_global_mutex();
    return q;
  }

  // The tree's folder, generated on first use ("full", or "half" of it)
  // unless a kept backing folder holds it whole already.
  std::string Tree(const std::string& tree) {
    std::string done = backing_ + "/" + tree + ".complete";
    if (access(done.c_str(), F_OK) != 0) {
      std::error_code ec;
      std::filesystem::remove_all(backing_ + "/" + tree, ec);
      Generate(tree, tree == "full" ? TreeFiles() : TreeFiles() / 2);
      int fd = open(done.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
    return backing_ + "/" + tree;
  }

  // Enables (or disables) an owner entry of the object, for the owner of
  // the tree's files, appended the first time.
  void OwnerEntry(FILE_QUOTA* q, bool enabled) {
    SID owner = GvUserSid(getuid());
    acquire_global_mutex();
    QUOTA_ENTRY* found = nullptr;
    for (FILE_QUOTA* n = q; n && !found; n = n->next)
      for (uint32_t i = 0; i < n->count && !found; ++i)
        if (n->entries[i].flags & QE_OWNER) found = &n->entries[i];
    if (!found && enabled) {
      QUOTA_ENTRY e{};
      e.flags = QE_OWNER;
      e.perm_quota = int64_t{1} << 50;
      std::memcpy(e.owner_sid, &owner, RtlLengthSid(&owner));
      FILE_QUOTA* node = nullptr;
      uint32_t index = 0;
      append_quota_entry(q, e, &node, &index);
    } else if (found) {
      found->flags = enabled ? (found->flags & ~QE_DISABLED) : (found->flags | QE_DISABLED);
    }
    release_global_mutex();
  }

 private:
  void Generate(const std::string& tree, int64_t files) {
    for (int64_t made = 0, folder = 0; made < files; ++folder) {
      std::string dir = backing_ + "/" + tree + "/d" + std::to_string(folder);
      std::filesystem::create_directories(dir);
      for (int i = 0; i < kFilesPerFolder && made < files; ++i, ++made) {
        int fd = open((dir + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd >= 0) {
          if (write(fd, "0123456789", 1 + i % 10) < 0) perror("write");
          close(fd);
        }
      }
    }
  }

  std::string root_;
  std::string backing_;
  DRIVER_OBJECT* driver_ = nullptr;
  DEVICE_OBJECT* partition_ = nullptr;
  DEVICE_OBJECT* filter_ = nullptr;
};

Volume& TheVolume() {
  static Volume volume;
  return volume;
}

const char* TreeName(int64_t arg) { return arg ? "full" : "half"; }

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double RunDu(const std::string& tree) {
  auto start = std::chrono::steady_clock::now();
  if (std::system(("du -s '" + tree + "' >/dev/null").c_str()) != 0) return -1;
  return Seconds(start);
}

double RunScan(FILE_QUOTA* q) {
  auto start = std::chrono::steady_clock::now();
  scan_filesystem(q);
  return Seconds(start);
}

int64_t Files(int64_t arg) { return arg ? TreeFiles() : TreeFiles() / 2; }

void BM_Scan(benchmark::State& state) {
  FILE_QUOTA* q = TheVolume().Object(TreeName(state.range(0)));
  RunScan(q);  // warm the cache
  for (auto _ : state) state.SetIterationTime(RunScan(q));
  state.counters["files"] = static_cast<double>(Files(state.range(0)));
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(Files(state.range(0)) * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Scan)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Du(benchmark::State& state) {
  std::string tree = TheVolume().Tree(TreeName(state.range(0)));
  RunDu(tree);
  for (auto _ : state) state.SetIterationTime(RunDu(tree));
  state.counters["files"] = static_cast<double>(Files(state.range(0)));
}
BENCHMARK(BM_Du)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU seconds (user and system) of this process's threads, or of the
// children it has waited for.
double CpuSeconds(int who) {
  struct rusage u {};
  getrusage(who, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The count perf stat wrote to `file` (removed) with -x, for one event;
// -1 when there is none.
double CountIn(const std::string& file) {
  double total = -1;
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      double count = 0;
      if (std::strstr(line, "raw_syscalls:sys_enter") && std::sscanf(line, "%lf,", &count) == 1) total = count;
    }
    std::fclose(f);
  }
  std::remove(file.c_str());
  return total;
}

// Starts perf stat counting the system calls of `pid` (its threads and
// those they start; strace does not see every call, getxattrat among
// them) or, with `program`, of that program; 0 when perf cannot start.
// With `control` (perf's control and answer pipes) it starts with the
// count disabled until asked.
pid_t StartCounting(const std::string& file, pid_t pid, const std::vector<std::string>& program = {},
                    const std::string& control = "") {
  if (std::system("command -v perf >/dev/null") != 0) return 0;
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    std::vector<std::string> args{"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o", file};
    if (!control.empty()) {
      args.insert(args.end(), {"-D", "-1", "--control", control});
    }
    if (program.empty()) {
      args.push_back("-p");
      args.push_back(std::to_string(pid));
    } else {
      args.push_back("--");
      args.insert(args.end(), program.begin(), program.end());
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("perf", argv.data());
    _exit(127);
  }
  return child < 0 ? 0 : child;
}

// Whether `fd` becomes readable within `ms` milliseconds and then reads a
// line starting with "ack" (perf's answer on its control pipe).
bool AwaitAck(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char text[16] = {};
  return read(fd, text, sizeof text - 1) > 0 && std::strncmp(text, "ack", 3) == 0;
}

// System calls this process makes while `work` runs; -1 when they cannot
// be counted. The count is enabled, and so attached to every thread of the
// process, before the work starts, however slowly perf starts.
double CountCalls(const std::function<void()>& work) {
  std::string folder = "/tmp/gv-scan-calls." + std::to_string(getpid());
  std::string file = folder + "/count", control = folder + "/control", ack = folder + "/ack";
  std::filesystem::create_directories(folder);
  double total = -1;
  if (mkfifo(control.c_str(), 0600) == 0 && mkfifo(ack.c_str(), 0600) == 0) {
    // Read-write opens of the pipes never wait for perf to open its ends.
    int control_fd = open(control.c_str(), O_RDWR | O_CLOEXEC);
    int ack_fd = open(ack.c_str(), O_RDWR | O_CLOEXEC);
    pid_t counter = StartCounting(file, getpid(), {}, "fifo:" + control + "," + ack);
    if (counter > 0) {
      bool counting = write(control_fd, "enable\n", 7) == 7 && AwaitAck(ack_fd, 30000);
      if (counting) work();
      kill(counter, SIGINT);
      waitpid(counter, nullptr, 0);
      if (counting) total = CountIn(file);
    }
    close(control_fd);
    close(ack_fd);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return total;
}

// du's system calls on `tree`.
double DuCalls(const std::string& tree) {
  std::string file = "/tmp/gv-du-calls." + std::to_string(getpid());
  pid_t counter = StartCounting(file, 0, {"du", "-s", tree});
  if (counter == 0) return -1;
  waitpid(counter, nullptr, 0);
  return CountIn(file);
}

// Median and range of a run's ratios, as counters `name`, `name_min`,
// `name_max`, and a line on standard error.
void Report(benchmark::State& state, const std::string& name, const std::vector<double>& ratios) {
  if (ratios.empty()) return;
  double low = *std::min_element(ratios.begin(), ratios.end());
  double high = *std::max_element(ratios.begin(), ratios.end());
  state.counters[name] = Median(ratios);
  state.counters[name + "_min"] = low;
  state.counters[name + "_max"] = high;
  std::fprintf(stderr, "%-28s %.2f [%.2f-%.2f] over %zu rounds\n", name.c_str(), Median(ratios), low, high,
               ratios.size());
}

std::string LoadAverage() {
  char text[128] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(text, sizeof text, f)) std::strcpy(text, "?");
    std::fclose(f);
  }
  std::string load(text);
  while (!load.empty() && load.back() == '\n') load.pop_back();
  return load;
}

// Three whole counts of the full tree in each round, in turns (which goes
// first moves by one each round), so all see the same load: the scan of an
// object with a general entry alone (no owner is read), the scan of the
// same object with an owner entry enabled too (each file's owner is read,
// as every scan did before owners were read only for owner entries), and
// du. Each ratio is the median of the rounds' ratios with their range:
// scan_over_du (time) and cpu_over_du (CPU: all the scan's threads against
// du's process, which the machine's load moves less), and the same with
// owners. Host calls per file, of one more scan of each kind and of du,
// are counted by perf stat.
void BM_ScanOverDu(benchmark::State& state) {
  Volume& volume = TheVolume();
  FILE_QUOTA* q = volume.Object("full");
  std::string tree = volume.Tree("full");
  std::string load_before = LoadAverage();
  volume.OwnerEntry(q, false);
  RunScan(q);
  RunDu(tree);
  std::vector<double> ratios, cpu_ratios, owned_ratios, owned_cpu_ratios;
  size_t round = 0;
  for (auto _ : state) {
    double s = 0, o = 0, d = 0, s_cpu = 0, o_cpu = 0, d_cpu = 0;
    for (int turn = 0; turn < 3; ++turn) {
      switch ((turn + round) % 3) {
        case 0: {
          volume.OwnerEntry(q, false);
          double c = CpuSeconds(RUSAGE_SELF);
          s = RunScan(q);
          s_cpu = CpuSeconds(RUSAGE_SELF) - c;
          break;
        }
        case 1: {
          volume.OwnerEntry(q, true);
          double c = CpuSeconds(RUSAGE_SELF);
          o = RunScan(q);
          o_cpu = CpuSeconds(RUSAGE_SELF) - c;
          break;
        }
        default: {
          double c = CpuSeconds(RUSAGE_CHILDREN);
          d = RunDu(tree);
          d_cpu = CpuSeconds(RUSAGE_CHILDREN) - c;
        }
      }
    }
    ++round;
    if (d > 0) {
      ratios.push_back(s / d);
      owned_ratios.push_back(o / d);
    }
    if (d_cpu > 0) {
      cpu_ratios.push_back(s_cpu / d_cpu);
      owned_cpu_ratios.push_back(o_cpu / d_cpu);
    }
    state.SetIterationTime(s + o + d);
  }
  std::fprintf(stderr, "load average before %s, after %s; %lld files\n", load_before.c_str(),
               LoadAverage().c_str(), static_cast<long long>(Files(1)));
  Report(state, "scan_over_du", ratios);
  Report(state, "cpu_over_du", cpu_ratios);
  Report(state, "owners_scan_over_du", owned_ratios);
  Report(state, "owners_cpu_over_du", owned_cpu_ratios);
  double files = static_cast<double>(Files(1));
  volume.OwnerEntry(q, false);
  double plain = CountCalls([&] { RunScan(q); });
  volume.OwnerEntry(q, true);
  double owned = CountCalls([&] { RunScan(q); });
  volume.OwnerEntry(q, false);
  double du = DuCalls(tree);
  if (plain >= 0 && owned >= 0 && du >= 0) {
    state.counters["calls_per_file"] = plain / files;
    state.counters["owners_calls_per_file"] = owned / files;
    state.counters["du_calls_per_file"] = du / files;
    std::fprintf(stderr, "host calls per file: scan %.2f, scan with owners %.2f, du %.2f\n", plain / files,
                 owned / files, du / files);
  }
  state.counters["rounds"] = static_cast<double>(ratios.size());
}
// Rounds of the comparison: GV_SCAN_BENCH_ROUNDS, else 7 (1 in the smoke pass).
int Rounds() {
  if (const char* n = std::getenv("GV_SCAN_BENCH_ROUNDS")) return std::max(1, std::atoi(n));
  return std::getenv("GV_BENCH_SMOKE") ? 1 : 7;
}
BENCHMARK(BM_ScanOverDu)->Iterations(Rounds())->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
