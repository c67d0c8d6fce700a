// Usage scan against du: both count the allocation of the same generated
// tree (folders of 200 small files) in one run with a warm cache. The scan
// runs as the filter runs it, through its own thread and the volume's
// requests; du is the whole program, started per iteration. Counters: files
// per second, and for the comparison the scan's time over du's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Attach.h"
#include "QuotaFile.h"
#include "QuotaTable.h"
#include "Scan.h"
#include "hostfs/HostFs.h"
#include "nt/Io.h"
#include "nt/Machine.h"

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
    backing_ = root_ + "/disks/C";
    Generate("full", TreeFiles());
    Generate("half", TreeFiles() / 2);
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

  std::string Tree(const std::string& tree) const { return backing_ + "/" + tree; }

 private:
  void Generate(const std::string& tree, int64_t files) {
    for (int64_t made = 0, folder = 0; made < files; ++folder) {
      std::string dir = Tree(tree) + "/d" + std::to_string(folder);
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

// Both whole counts of the full tree in each iteration, back to back, in
// turns (the scan first, then du first), so both see the same load:
// scan_over_du is the median of the rounds' ratios, below 1 when the scan
// was faster; cpu_over_du the same of CPU time (all the scan's threads
// against du's process), which the machine's load moves less.
void BM_ScanOverDu(benchmark::State& state) {
  FILE_QUOTA* q = TheVolume().Object("full");
  std::string tree = TheVolume().Tree("full");
  RunScan(q);
  RunDu(tree);
  std::vector<double> ratios, cpu_ratios;
  for (auto _ : state) {
    double s = 0, d = 0, s_cpu = 0, d_cpu = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn + ratios.size()) % 2 == 0) {
        double c = CpuSeconds(RUSAGE_SELF);
        s = RunScan(q);
        s_cpu = CpuSeconds(RUSAGE_SELF) - c;
      } else {
        double c = CpuSeconds(RUSAGE_CHILDREN);
        d = RunDu(tree);
        d_cpu = CpuSeconds(RUSAGE_CHILDREN) - c;
      }
    }
    if (d > 0) ratios.push_back(s / d);
    if (d_cpu > 0) cpu_ratios.push_back(s_cpu / d_cpu);
    state.SetIterationTime(s + d);
  }
  state.counters["scan_over_du"] = Median(ratios);
  state.counters["cpu_over_du"] = Median(cpu_ratios);
  state.counters["rounds"] = static_cast<double>(ratios.size());
}
BENCHMARK(BM_ScanOverDu)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
