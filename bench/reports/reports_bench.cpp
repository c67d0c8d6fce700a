// Reports over generated trees, each next to a shell pipeline that reads
// the same facts of the same tree in the same run, with a warm cache:
// - GVHCCli::Execute with all eight keywords (HTML and comma-delimited
//   copies on) against find -printf of names, sizes, times and owners, on
//   the whole tree and on half of it (the doubling ratio), with the peak
//   resident memory the run adds per entry and the page faults it takes;
// - the duplicate report alone against find -printf '%f/%s' | sort | uniq -D;
// - Execute with one report (large files) over a 100,000-entry tree against
//   the bare listing of that tree through the object manager (the
//   measure: what the formatter and the manager add).
// Targets: eight reports within 3x the walk, at most 600 bytes per entry,
// doubling the tree at most 2.2x the time.
//
// The eight reports and the walk run in alternating rounds on the same
// tree (find first in even rounds, the reports first in odd ones), and the
// ratio printed is the median of the rounds' own ratios with their range:
// on a shared, loaded machine a ratio of two figures taken moments apart
// moves far less than either figure. GV_REPORTS_BENCH_ROUNDS sets the
// rounds (5; 1 in the smoke pass).
//
// Trees come from the seeded generator: folders of about 50 entries, sizes
// up to 64 KiB as holes (no disk used), some empty, some over 4 GiB,
// repeated names, owners root, 1000 and an unmapped uid. 1,000,000 entries
// by default, GV_REPORTS_BENCH_ENTRIES to change, GV_REPORTS_BENCH_KEYWORDS to
// run other keywords in place of the eight; GV_BENCH_SMOKE=1 (set by
// CTest) uses 20,000 for every tree.
//
// GV_REPORTS_BENCH_OUTPUT=<folder> keeps the files of the eight reports over
// the whole tree in that folder, with the clock and the trees' dates pinned
// to noon of the day, so two builds' reports can be compared with diff -r.
//
// GV_REPORTS_BENCH_MACHINE=<folder> makes the machine and its trees in that
// folder and keeps them, or uses them when an earlier run left them there
// (same entries): two builds then measure the very same trees, one process
// after the other (bench/reports/compare_builds).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gvtest/TempDir.h"
#include "gvtest/TreeGen.h"
#include "hc/EngineRequest.h"
#include "hc/ErrorState.h"
#include "hc/GVHCCli.h"
#include "hc/NT_Server.h"
#include "hc/ObjectManager.h"
#include "hc/ReplyDispatcher.h"
#include "hc/list_mgr.h"
#include "machine/Command.h"
#include "nt/Clock.h"
#include "nt/Machine.h"

namespace {

namespace fs = std::filesystem;

bool Smoke() {
  const char* s = std::getenv("GV_BENCH_SMOKE");
  return s != nullptr && *s == '1';
}

size_t FullEntries() {
  if (Smoke()) return 20000;
  if (const char* n = std::getenv("GV_REPORTS_BENCH_ENTRIES")) return static_cast<size_t>(std::atoll(n));
  return 1000000;
}

size_t SingleReportEntries() { return Smoke() ? 20000 : 100000; }

int Rounds() {
  if (Smoke()) return 1;
  const char* n = std::getenv("GV_REPORTS_BENCH_ROUNDS");
  int r = n != nullptr ? std::atoi(n) : 5;
  return r > 0 ? r : 1;
}

// The folder a kept machine lives in, or null.
const char* MachineFolder() {
  const char* m = std::getenv("GV_REPORTS_BENCH_MACHINE");
  return m != nullptr && *m ? m : nullptr;
}

// The folder the eight reports' files are kept in, or null.
const char* KeepFolder() {
  const char* k = std::getenv("GV_REPORTS_BENCH_OUTPUT");
  return k != nullptr && *k ? k : nullptr;
}

// Noon of the current day (UTC): the pinned time of a kept run.
std::time_t PinnedNoon() { return std::time(nullptr) / 86400 * 86400 + 43200; }

struct Machine {
  std::unique_ptr<gvtest::TempDir> dir;  // none for a kept machine
  fs::path volume;
  std::map<std::string, size_t> entries;  // tree name -> entries
  bool ready = false;
};
Machine g_machine;

// Measured seconds and figures, by name.
std::map<std::string, double> g_seconds;
std::map<std::string, double> g_bytes_per_entry;
std::string g_execute_text;

void MakeTree(const std::string& name, size_t entries, uint64_t seed) {
  gvtest::TreeShape s;
  s.seed = seed;
  s.dirs = entries / 50;
  s.files = entries - s.dirs;
  s.max_depth = 6;
  s.max_size = 64 * 1024;
  s.zero_share = 0.02;
  s.sparse_share = 0.001;
  s.write_content = false;
  s.future_share = 0.01;
  s.duplicate_share = 0.05;
  s.uids = {0, 1000, 4000000};
  if (KeepFolder() != nullptr) s.now = PinnedNoon();
  gvtest::Tree t = gvtest::make_tree(g_machine.volume / name, s);
  g_machine.entries[name] = t.entries.size();
}

// The trees' names and entries, one "name entries" line each, in a kept
// machine's folder; what the kept trees were made for.
std::string TreesRecord() {
  std::ostringstream s;
  s << "requested " << FullEntries() << " " << SingleReportEntries() << " " << (Smoke() ? 1 : 0) << " "
    << (KeepFolder() != nullptr ? PinnedNoon() : 0) << "\n";
  return s.str();
}

// Reads the trees a kept machine holds; false when there are none made for
// this run's sizes (and pinned day).
bool ReadKeptTrees(const fs::path& folder) {
  std::ifstream in(folder / "trees.txt");
  std::string first;
  if (!std::getline(in, first) || first + "\n" != TreesRecord()) return false;
  std::string name;
  size_t n = 0;
  while (in >> name >> n) g_machine.entries[name] = n;
  return g_machine.entries.count("full") != 0;
}

void MakeMachine() {
  fs::path root;
  bool bKept = false;
  if (const char* m = MachineFolder()) {
    fs::create_directories(m);
    ::chmod(m, 0700);
    root = fs::path(m) / "m";
    bKept = fs::exists(root) && ReadKeptTrees(m);
    if (!bKept) {
      std::error_code ec;
      fs::remove_all(root, ec);
      fs::remove(fs::path(m) / "trees.txt", ec);
      g_machine.entries.clear();
    }
  } else {
    g_machine.dir = std::make_unique<gvtest::TempDir>("rptbench");
    root = g_machine.dir->path() / "m";
  }
  if (!bKept) {
    std::ostringstream out, err;
    if (GvMachineMain({"init", "--root", root.string(), "--volume", "C:"}, out, err) != 0) {
      std::fprintf(stderr, "reports_bench: cannot make a machine: %s\n", err.str().c_str());
      return;
    }
  }
  GvSetMachineRoot(root);
  fs::create_directories(root / "Program Files" / "Gravonel" / "bin");
  g_machine.volume = root / "volumes" / "C";
  fs::create_directories(g_machine.volume / "out");
  auto start = std::chrono::steady_clock::now();
  if (!bKept) {
    MakeTree("full", FullEntries(), 1);
    if (!Smoke()) {
      MakeTree("half", FullEntries() / 2, 2);
      MakeTree("t100k", SingleReportEntries(), 3);
    }
    if (const char* m = MachineFolder()) {
      std::ofstream out(fs::path(m) / "trees.txt");
      out << TreesRecord();
      for (const auto& [name, n] : g_machine.entries) out << name << " " << n << "\n";
    }
  }
  std::fprintf(stderr, "reports_bench: trees %s in %.1f s\n", bKept ? "kept from an earlier run" : "made",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (KeepFolder() != nullptr) GvSetClock(std::chrono::system_clock::from_time_t(PinnedNoon()));
  unsetenv("HALCREN_TMP");
  hc::InstallReplyDispatcher();
  hc::NT_Server::Install();
  g_machine.ready = true;
}

// The tree a benchmark argument names (smoke: every tree is "full").
std::string Tree(const std::string& name) { return Smoke() ? "full" : name; }

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds (user and system) of this process, or of its waited-for
// children: on a loaded machine the CPU ratio moves less than the wall one.
double CpuSeconds(int who) {
  struct rusage u {};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// CPU seconds of the last Shell or Execute.
double g_last_cpu = 0;
// Page faults served without I/O during the last Execute: each first touch
// of a fresh page is one, and on a virtual machine each costs microseconds.
double g_last_faults = 0;

double MinorFaults() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_minflt);
}

double Shell(const std::string& command) {
  double cpu = CpuSeconds(RUSAGE_CHILDREN);
  auto start = std::chrono::steady_clock::now();
  int rc = std::system(command.c_str());
  double seconds = Since(start);
  g_last_cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu;
  return rc == 0 ? seconds : -1;
}

double FindWalk(const std::string& tree) {
  return Shell("find '" + (g_machine.volume / tree).string() +
               "' -mindepth 1 -printf '%P\\t%s\\t%T@\\t%A@\\t%U\\t%G\\n' > /dev/null");
}

double SortUniq(const std::string& tree) {
  return Shell("find '" + (g_machine.volume / tree).string() +
               "' -type f -printf '%f/%s\\n' | sort | uniq -D > /dev/null");
}

// A process figure from /proc/self/status in bytes ("VmRSS", "VmHWM").
double ProcBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field) + 1) * 1024.0;
  }
  return 0;
}

// Restarts the peak resident size at the current size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Execute(const std::string& tree, const char* keywords, double* pdPeakAdded) {
  std::error_code ec;
  fs::remove_all(g_machine.volume / "out", ec);
  fs::create_directories(g_machine.volume / "out");
  std::vector<char> object(::GVHCCli::kObjectNameSize, '\0');
  std::vector<char> folder(::GVHCCli::kOutputDirectorySize, '\0');
  std::vector<char> error(::GVHCCli::kErrorTextSize, '\0');
  std::snprintf(object.data(), object.size(), "C:\\%s", tree.c_str());
  std::snprintf(folder.data(), folder.size(), "C:\\out");
  double before = ProcBytes("VmRSS:");
  ResetPeak();
  double cpu = CpuSeconds(RUSAGE_SELF);
  double faults = MinorFaults();
  auto start = std::chrono::steady_clock::now();
  ::GVHCCli cli;
  uint32_t code = cli.Execute(keywords, object.data(), folder.data(), "", "", "", "", "Reports", 0, 1, 1,
                              error.data());
  double seconds = Since(start);
  g_last_cpu = CpuSeconds(RUSAGE_SELF) - cpu;
  g_last_faults = MinorFaults() - faults;
  if (pdPeakAdded != nullptr) *pdPeakAdded = ProcBytes("VmHWM:") - before;
  if (code != 0) g_execute_text = std::string(keywords) + ": " + error.data();
  return seconds;
}

// All eight keywords (GV_REPORTS_BENCH_KEYWORDS replaces them, to time a
// few reports alone).
const char* Eight() {
  const char* k = std::getenv("GV_REPORTS_BENCH_KEYWORDS");
  return k != nullptr && *k ? k : "NEWFILES AGEDFILES DUPLICATES LARGE DIRUSAGE SUMMARY UICUSAGE LASTACCESS";
}

bool Ready(benchmark::State& state) {
  if (!g_machine.ready) state.SkipWithError("no trees (the machine and the owners need root)");
  return g_machine.ready;
}

void BM_FindWalk(benchmark::State& state, const std::string& name) {
  if (!Ready(state)) return;
  std::string tree = Tree(name);
  FindWalk(tree);  // warm the cache
  for (auto _ : state) {
    double s = FindWalk(tree);
    if (s < 0) return state.SkipWithError("find failed");
    g_seconds["find " + name] = s;
    g_seconds["find cpu " + name] = g_last_cpu;
    state.counters["cpu_s"] = g_last_cpu;
    state.SetIterationTime(s);
  }
  state.counters["entries"] = static_cast<double>(g_machine.entries[tree]);
}

// Per-round ratios of the eight reports to the walk, by tree name.
std::map<std::string, std::vector<double>> g_round_ratios;
std::map<std::string, std::vector<double>> g_round_cpu_ratios;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The eight reports and the walk in alternating rounds on one tree: each
// round's ratio is taken from two runs moments apart.
void BM_EightAndFind(benchmark::State& state, const std::string& name) {
  if (!Ready(state)) return;
  std::string tree = Tree(name);
  FindWalk(tree);  // warm the cache
  std::vector<double> vEight, vEightCpu, vFind, vFindCpu;
  for (auto _ : state) {
    for (int round = 0; round < Rounds(); ++round) {
      double dFind = 0, dFindCpu = 0, dEight = 0, dEightCpu = 0, dPeak = 0;
      auto find = [&] {
        dFind = FindWalk(tree);
        dFindCpu = g_last_cpu;
      };
      auto eight = [&] {
        dEight = Execute(tree, Eight(), &dPeak);
        dEightCpu = g_last_cpu;
      };
      if (round % 2 == 0) {
        find();
        eight();
      } else {
        eight();
        find();
      }
      if (dFind <= 0) return state.SkipWithError("find failed");
      vFind.push_back(dFind);
      vFindCpu.push_back(dFindCpu);
      vEight.push_back(dEight);
      vEightCpu.push_back(dEightCpu);
      g_round_ratios[name].push_back(dEight / dFind);
      g_round_cpu_ratios[name].push_back(dFindCpu > 0 ? dEightCpu / dFindCpu : 0);
      g_bytes_per_entry[name] = std::max(g_bytes_per_entry[name], dPeak / static_cast<double>(g_machine.entries[tree]));
      std::fprintf(stderr, "reports_bench: %s round %d: eight %.2f s (CPU %.2f), find %.2f s (CPU %.2f)\n",
                   name.c_str(), round + 1, dEight, dEightCpu, dFind, dFindCpu);
    }
    g_seconds["eight " + name] = Median(vEight);
    g_seconds["eight cpu " + name] = Median(vEightCpu);
    g_seconds["find " + name] = Median(vFind);
    g_seconds["find cpu " + name] = Median(vFindCpu);
    state.counters["cpu_s"] = Median(vEightCpu);
    state.counters["find_s"] = Median(vFind);
    state.counters["minor_faults"] = g_last_faults;
    state.SetIterationTime(Median(vEight));
    if (KeepFolder() != nullptr && name == "full") {
      std::error_code ec;
      fs::remove_all(KeepFolder(), ec);
      fs::copy(g_machine.volume / "out", KeepFolder(), fs::copy_options::recursive, ec);
      if (ec) std::fprintf(stderr, "reports_bench: cannot keep the reports: %s\n", ec.message().c_str());
    }
  }
  state.counters["entries"] = static_cast<double>(g_machine.entries[tree]);
  state.counters["peak_bytes_per_entry"] = g_bytes_per_entry[name];
}

void BM_SortUniq(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    double s = SortUniq("full");
    if (s < 0) return state.SkipWithError("sort | uniq failed");
    g_seconds["sortuniq"] = s;
    state.SetIterationTime(s);
  }
}

void BM_Duplicates(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    double s = Execute("full", "DUPLICATES", nullptr);
    g_seconds["duplicates"] = s;
    state.SetIterationTime(s);
  }
}

void BM_OneReport(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    double s = Execute(Tree("t100k"), "LARGE", nullptr);
    g_seconds["one report"] = s;
    state.SetIterationTime(s);
  }
  state.counters["entries"] = static_cast<double>(g_machine.entries[Tree("t100k")]);
}

// The bare listing: the object's file headers through the object manager
// and the in-process server, no report.
void BM_BareListing(benchmark::State& state) {
  if (!Ready(state)) return;
  std::string entry = "C:\\" + Tree("t100k") + "\\*.*";
  for (auto _ : state) {
    auto object = std::make_unique<hc::KOBJ_BUFFER>();
    object->Clear();
    std::snprintf(object->KOBJ_R_DATA.KOBJ_T_ENTRY, sizeof object->KOBJ_R_DATA.KOBJ_T_ENTRY, "%s", entry.c_str());
    hc::list_mgr members(1);
    members.append_key(1, object.get());
    hc::object_entry e;
    e.record_id = 1;
    e.obj_class = 4;
    e.members = &members;
    auto cache = std::make_unique<hc::Server_Communication_interface>();
    auto manager = std::make_unique<hc::object_mgr>();
    void* result = nullptr;
    auto start = std::chrono::steady_clock::now();
    const char* error = manager->get(cache.get(), &e, hc::KCLI_K_READ_ALL_FILES, &result, nullptr, 0);
    double s = Since(start);
    if (error != nullptr) return state.SkipWithError(error);
    g_seconds["listing"] = s;
    state.SetIterationTime(s);
    manager.reset();
    cache.reset();
  }
}

void Register() {
  auto ms = [](benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  for (const char* name : {"half", "full"}) {
    if (Smoke() && std::strcmp(name, "half") == 0) continue;
    ms(benchmark::RegisterBenchmark((std::string("BM_EightAndFind/") + name).c_str(), BM_EightAndFind,
                                    std::string(name)));
  }
  ms(benchmark::RegisterBenchmark("BM_SortUniq/full", BM_SortUniq));
  ms(benchmark::RegisterBenchmark("BM_Duplicates/full", BM_Duplicates));
  ms(benchmark::RegisterBenchmark("BM_FindWalk/t100k", BM_FindWalk, std::string("t100k")));
  ms(benchmark::RegisterBenchmark("BM_BareListing/t100k", BM_BareListing));
  ms(benchmark::RegisterBenchmark("BM_OneReport/t100k", BM_OneReport));
}

double Ratio(const std::string& a, const std::string& b) {
  return g_seconds.count(a) && g_seconds.count(b) && g_seconds[b] > 0 ? g_seconds[a] / g_seconds[b] : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() == 0) MakeMachine();
  benchmark::Initialize(&argc, argv);
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_machine.ready) return 0;
  std::printf("entries: full %zu%s\n", g_machine.entries["full"],
              Smoke() ? " (smoke: one tree for every measure)" : "");
  auto range = [](const std::vector<double>& v) {
    char ac[96];
    if (v.empty()) return std::string("no rounds");
    std::snprintf(ac, sizeof ac, "%.2f-%.2f over %zu round%s", *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()), v.size(), v.size() == 1 ? "" : "s");
    return std::string(ac);
  };
  std::printf("eight reports / find walk: %.2f (target <= 3; median of the rounds' ratios, %s); CPU time: %.2f "
              "(%s)\n",
              Median(g_round_ratios["full"]), range(g_round_ratios["full"]).c_str(),
              Median(g_round_cpu_ratios["full"]), range(g_round_cpu_ratios["full"]).c_str());
  std::printf("duplicate report / sort | uniq -D: %.2f\n", Ratio("duplicates", "sortuniq"));
  std::printf("peak resident bytes added per entry by the eight reports: %.0f (target <= 600; inflated under "
              "the sanitizers)\n",
              g_bytes_per_entry["full"]);
  if (!Smoke()) {
    std::printf("doubling: eight reports %.2f (target <= 2.2), find %.2f; CPU time: %.2f and %.2f\n",
                Ratio("eight full", "eight half"), Ratio("find full", "find half"),
                Ratio("eight cpu full", "eight cpu half"), Ratio("find cpu full", "find cpu half"));
  }
  std::printf("one report / bare listing (%zu entries): %.2f; one report / find: %.2f\n",
              g_machine.entries[Tree("t100k")], Ratio("one report", "listing"), Ratio("one report", "find t100k"));
  if (!g_execute_text.empty()) std::printf("last Execute failure: %s\n", g_execute_text.c_str());
  return 0;
}
