// Listing a tree through the engine's in-process NT server (object manager,
// request path, NT_Server's walk, reply dispatcher, the client's header
// list) next to find(1) printing the same facts (name, size, times, owner
// and group) of the same tree, in the same run, both with a warm cache.
// Reports the time of each, their ratio (in-process / find; the target is
// at most 1.5), the time of the server's walk alone (replies counted, no
// client list) and the heap the listing holds per entry (target: at most
// 600 bytes).
//
// The tree: 100 x 100 folders of 100 files, 1,010,100 entries, in volume C:
// of a temporary machine (made as `gvmachine init` makes one; needs root).
// GV_BENCH_SMOKE=1 (set by CTest) uses 10 x 10 folders of 20 files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "gvtest/TempDir.h"
#include "hc/EngineRequest.h"
#include "hc/ErrorState.h"
#include "hc/NT_Server.h"
#include "hc/ObjectManager.h"
#include "hc/ReplyDispatcher.h"
#include "machine/Command.h"
#include "nt/Machine.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
  std::unique_ptr<gvtest::TempDir> dir;
  fs::path top;
  size_t entries = 0;
  bool ready = false;
};

Tree g_tree;
double g_ours_seconds = 0, g_find_seconds = 0, g_server_seconds = 0;
double g_bytes_per_entry = 0;
size_t g_listed = 0;

bool Smoke() {
  const char* s = std::getenv("GV_BENCH_SMOKE");
  return s != nullptr && *s == '1';
}

void MakeTree() {
  int outer = Smoke() ? 10 : 100, files = Smoke() ? 20 : 100;
  g_tree.dir = std::make_unique<gvtest::TempDir>("ntbench");
  fs::path root = g_tree.dir->path() / "m";
  std::ostringstream out, err;
  if (GvMachineMain({"init", "--root", root.string(), "--volume", "C:"}, out, err) != 0) {
    std::fprintf(stderr, "ntserver_bench: cannot make a machine: %s\n", err.str().c_str());
    return;
  }
  GvSetMachineRoot(root);
  g_tree.top = root / "volumes" / "C" / "tree";
  fs::create_directories(g_tree.top);
  for (int a = 0; a < outer; ++a) {
    fs::path first = g_tree.top / ("Dir" + std::to_string(a));
    fs::create_directory(first);
    ++g_tree.entries;
    for (int b = 0; b < outer; ++b) {
      fs::path second = first / ("sub_" + std::to_string(b));
      fs::create_directory(second);
      ++g_tree.entries;
      for (int i = 0; i < files; ++i) {
        std::string name = (second / ("file" + std::to_string(i) + ".dat")).string();
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        if (i % 7 == 0) (void)::ftruncate(fd, 1000 + i);
        ::close(fd);
        ++g_tree.entries;
      }
    }
  }
  g_tree.ready = true;
}

double RunFind() {
  std::string command = "find '" + g_tree.top.string() +
                        "' -mindepth 1 -printf '%P\\t%s\\t%T@\\t%A@\\t%B@\\t%U\\t%G\\n' > /dev/null";
  auto start = std::chrono::steady_clock::now();
  int rc = std::system(command.c_str());
  auto end = std::chrono::steady_clock::now();
  if (rc != 0) return -1;
  return std::chrono::duration<double>(end - start).count();
}

void BM_Find(benchmark::State& state) {
  if (!g_tree.ready) {
    state.SkipWithError("no tree (the machine needs root)");
    return;
  }
  RunFind();  // warm the cache
  for (auto _ : state) {
    double s = RunFind();
    if (s < 0) {
      state.SkipWithError("find failed");
      return;
    }
    g_find_seconds = s;
    state.SetIterationTime(s);
  }
  state.counters["entries"] = static_cast<double>(g_tree.entries);
}

void BM_InProcessListing(benchmark::State& state) {
  if (!g_tree.ready) {
    state.SkipWithError("no tree (the machine needs root)");
    return;
  }
  hc::InstallReplyDispatcher();
  hc::NT_Server::Install();
  for (auto _ : state) {
    auto object = std::make_unique<hc::KOBJ_BUFFER>();
    object->Clear();
    std::strcpy(object->KOBJ_R_DATA.KOBJ_T_ENTRY, "C:\\tree\\*.*");
    hc::list_mgr members(1);
    members.append_key(1, object.get());
    hc::object_entry entry;
    entry.record_id = 1;
    entry.obj_class = 4;
    entry.members = &members;
    auto cache = std::make_unique<hc::Server_Communication_interface>();
    auto manager = std::make_unique<hc::object_mgr>();
    size_t heap_before = mallinfo2().uordblks;
    void* result = nullptr;
    auto start = std::chrono::steady_clock::now();
    const char* error = manager->get(cache.get(), &entry, hc::KCLI_K_READ_ALL_FILES, &result, nullptr, 0);
    auto end = std::chrono::steady_clock::now();
    size_t heap_after = mallinfo2().uordblks;
    if (error != nullptr) {
      state.SkipWithError(error);
      return;
    }
    auto* list = static_cast<hc::list_mgr*>(result);
    g_listed = list != nullptr ? static_cast<size_t>(list->count()) : 0;
    g_ours_seconds = std::chrono::duration<double>(end - start).count();
    g_bytes_per_entry = g_listed ? static_cast<double>(heap_after - heap_before) / static_cast<double>(g_listed) : 0;
    state.SetIterationTime(g_ours_seconds);
    manager.reset();  // frees the listing (outside the timed part)
    cache.reset();
  }
  state.counters["entries"] = static_cast<double>(g_listed);
  state.counters["heap_bytes_per_entry"] = g_bytes_per_entry;
}

// The server's part alone: the same request with a reply handler that
// only counts the headers, so no client list is built.
size_t g_counted = 0;
const char* CountReplies(uint16_t usCode, const char*, uint16_t usLength, void*) {
  if (usCode == 7) g_counted += usLength / 476;
  return nullptr;
}

void BM_ServerWalkOnly(benchmark::State& state) {
  if (!g_tree.ready) {
    state.SkipWithError("no tree (the machine needs root)");
    return;
  }
  hc::NT_Server::Install();
  for (auto _ : state) {
    hc::SetReplyHandler(&CountReplies);
    hc::KOBJ_BUFFER object;
    object.Clear();
    std::strcpy(object.KOBJ_R_DATA.KOBJ_T_ENTRY, "C:\\tree\\*.*");
    hc::Server_Communication_interface cache;
    hc::SRVCOM srvcom(&cache);
    g_counted = 0;
    auto start = std::chrono::steady_clock::now();
    const char* error = srvcom.Get(&object, hc::KCLI_K_READ_ALL_FILES, &g_counted, nullptr, 0);
    auto end = std::chrono::steady_clock::now();
    hc::InstallReplyDispatcher();
    if (error != nullptr) {
      state.SkipWithError(error);
      return;
    }
    g_server_seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(g_server_seconds);
  }
  state.counters["entries"] = static_cast<double>(g_counted);
}

BENCHMARK(BM_Find)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcessListing)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerWalkOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() == 0) MakeTree();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_tree.ready && g_find_seconds > 0 && g_ours_seconds > 0) {
    std::printf("entries %zu listed %zu: in-process %.3f s, find %.3f s, ratio %.2f (target <= 1.5); "
                "the server's walk alone %.3f s, ratio %.2f; heap held %.0f bytes per entry (target <= 600; "
                "0 where the allocator does not tell, as under the sanitizers)\n",
                g_tree.entries, g_listed, g_ours_seconds, g_find_seconds, g_ours_seconds / g_find_seconds,
                g_server_seconds, g_server_seconds / g_find_seconds, g_bytes_per_entry);
  }
  if (g_tree.ready && g_listed != g_tree.entries) {
    std::fprintf(stderr, "ntserver_bench: listed %zu of %zu entries\n", g_listed, g_tree.entries);
    return 1;
  }
  return 0;
}
