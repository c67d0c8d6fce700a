// The directory usage and directory tree reports on generated trees of N and
// 2N directories (one file each, up to eight levels), read once through the
// in-process server and then reported from the object manager's cached
// trees, so only the reports are timed. The counters give the seconds per
// directory of each tree and the ratio of the two times: work linear in the
// entries keeps the ratio near 2 (target at most 2.2); a visited-directory
// test or subtree sums that walk lists per directory would make it near 4.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "gvtest/TempDir.h"
#include "gvtest/TreeGen.h"
#include "hc/EngineRequest.h"
#include "hc/ErrorState.h"
#include "hc/NT_Server.h"
#include "hc/ObjectManager.h"
#include "hc/PolicyRecords.h"
#include "hc/ReplyDispatcher.h"
#include "hc/ReportManager.h"
#include "hc/list_mgr.h"
#include "machine/Command.h"
#include "nt/Machine.h"

namespace {

namespace fs = std::filesystem;

bool Smoke() {
  const char* s = std::getenv("GV_BENCH_SMOKE");
  return s != nullptr && *s == '1';
}

size_t Dirs() {
  if (Smoke()) return 2000;
  if (const char* n = std::getenv("GV_DIRREPORTS_BENCH_DIRS")) return static_cast<size_t>(std::atoll(n));
  return 40000;
}

struct Machine {
  std::unique_ptr<gvtest::TempDir> dir;
  fs::path volume;
  bool ready = false;
};
Machine g_machine;
std::map<std::string, double> g_seconds;

void MakeMachine() {
  g_machine.dir = std::make_unique<gvtest::TempDir>("dirbench");
  fs::path root = g_machine.dir->path() / "m";
  std::ostringstream out, err;
  if (GvMachineMain({"init", "--root", root.string(), "--volume", "C:"}, out, err) != 0) {
    std::fprintf(stderr, "dirreports_bench: cannot make a machine: %s\n", err.str().c_str());
    return;
  }
  GvSetMachineRoot(root);
  g_machine.volume = root / "volumes" / "C";
  fs::create_directories(g_machine.volume / "out");
  for (size_t k : {size_t{1}, size_t{2}}) {
    gvtest::TreeShape s;
    s.seed = k;
    s.dirs = Dirs() * k / 2;
    s.files = s.dirs;
    s.max_depth = 8;
    s.write_content = false;
    gvtest::make_tree(g_machine.volume / ("t" + std::to_string(k)), s);
  }
  unsetenv("HALCREN_TMP");
  hc::InstallReplyDispatcher();
  hc::NT_Server::Install();
  g_machine.ready = true;
}

// One tree's object entry, object manager and policy (directory usage and
// tree reports on, comma-delimited copies too).
struct Run {
  explicit Run(const std::string& tree) {
    members.append_key(1, &object);
    object.Clear();
    std::string path = "C:\\" + tree + "\\*.*";
    std::strncpy(object.KOBJ_R_DATA.KOBJ_T_ENTRY, path.c_str(), sizeof object.KOBJ_R_DATA.KOBJ_T_ENTRY - 1);
    entry.record_id = tree == "t1" ? 1 : 2;
    entry.obj_class = 4;
    std::snprintf(entry.name, sizeof entry.name, "%s", path.c_str());
    entry.members = &members;
    std::memset(static_cast<void*>(&policy), 0, sizeof policy);
    auto* f = reinterpret_cast<hc::KPOL_NTREPORT_BUFFER*>(&policy);
    for (hc::policy_report_structure_nodef* b : {&f->common.dir_usage.block, &f->common.tree.block}) {
      b->TurnFlagOn(1);
      b->TurnFlagOn(4096);
    }
  }
  const char* Once() {
    hc::report_mgr_nt m;
    m.set_output_folder((g_machine.volume / "out").string().c_str());
    hc::list_mgr* outputs = nullptr;
    hc::list_mgr* scripts = nullptr;
    hc::list_mgr* automail = nullptr;
    return m.run_reports(&sci, &entry, &om, &policy, &outputs, &scripts, &automail);
  }

  hc::KOBJ_BUFFER object;
  hc::list_mgr members{1};
  hc::object_entry entry;
  hc::KPOLICY_BUFFER policy;
  hc::Server_Communication_interface sci;
  hc::object_mgr om;
};

void BM_DirectoryReports(benchmark::State& state) {
  if (!g_machine.ready) {
    state.SkipWithError("no machine (needs root)");
    return;
  }
  std::string tree = "t" + std::to_string(state.range(0));
  auto run = std::make_unique<Run>(tree);
  if (const char* pc = run->Once()) {  // lists the tree once; later runs use the cache
    state.SkipWithError(pc);
    return;
  }
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const char* pc = run->Once();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (pc != nullptr) {
      state.SkipWithError(pc);
      return;
    }
    state.SetIterationTime(s);
    total += s;
  }
  double dirs = static_cast<double>(Dirs() * state.range(0) / 2);
  double per_run = total / static_cast<double>(state.iterations());
  g_seconds[tree] = per_run;
  state.counters["directories"] = dirs;
  state.counters["us_per_directory"] = per_run / dirs * 1e6;
  if (g_seconds.count("t1") && g_seconds.count("t2") && g_seconds["t1"] > 0) {
    state.counters["doubling_ratio"] = g_seconds["t2"] / g_seconds["t1"];
  }
}
BENCHMARK(BM_DirectoryReports)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "UTC", 1);
  if (geteuid() == 0) MakeMachine();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_machine.dir.reset();
  return 0;
}
