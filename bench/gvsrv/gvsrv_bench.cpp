// A directory listing of N entries through GVCli and the real GVSrv (code
// 17: one 12-byte request with its 272-byte body, then N + 1 records of 272
// bytes), against the floor: N request-and-reply pairs of 12 and 272 bytes
// over a SOCK_SEQPACKET Unix socket between two threads. Reported: the
// listing's time per entry (the benchmark's time), the floor's ("floor_us"
// per entry) and their ratio ("ratio"; target: within 3).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "gv/GVCli.h"
#include "gvtest/MachineUp.h"
#include "machine/Init.h"
#include "nt/Machine.h"
#include "win32/Error.h"
#include "win32/NamedPipe.h"
#include "win32/Service.h"

namespace {

namespace fs = std::filesystem;

// Only the variable's presence counts, so even an empty GV_BENCH_SMOKE gives the small size. Start
// makes this many files and the benchmark expects the same number back.
size_t Entries() { return std::getenv("GV_BENCH_SMOKE") ? 500 : 10000; }

// A machine with GVSrv running and a folder of Entries() files on C:.
class Server {
 public:
  // On failure, whatever was already made stays in the members, and the destructor clears it away.
  bool Start(std::string* why) {
    if (::geteuid() != 0) {
      *why = "needs root: it makes a machine and runs GVSrv as a service";
      return false;
    }
    const char* tmp = std::getenv("GV_TEST_TMP");
    fs::create_directories(tmp ? tmp : "/tmp/gvtest");
    char pattern[256];
    std::snprintf(pattern, sizeof pattern, "%s/gvsrvbench.XXXXXX", tmp ? tmp : "/tmp/gvtest");
    // mkdtemp fills in the X's in place, so pattern holds the real folder name afterwards. dir_ is
    // set only then, and the destructor removes nothing while it is empty.
    if (!::mkdtemp(pattern)) {
      *why = "no temporary folder";
      return false;
    }
    dir_ = pattern;
    GvInitOptions options;
    options.root = (dir_ / "m").string();
    options.computer = "BENCH";
    std::string summary;
    if (!GvInitMachine(options, &summary, why)) return false;
    GvSetMachineRoot(dir_ / "m");
    machine_up_ = std::make_unique<gvtest::MachineUp>();  // services start only in a running machine
    fs::path folder = dir_ / "m" / "volumes" / "C" / "many";
    fs::create_directories(folder);
    // The files are written straight into the volume's host folder, not through the server, one
    // byte each.
    for (size_t i = 0; i < Entries(); ++i) std::ofstream(folder / ("file" + std::to_string(i) + ".dat")) << "x";
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    service_ = manager_ ? CreateServiceA(manager_, "GVServer", "GVServer", SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                         GV_GVSRV_IMAGE, nullptr, nullptr, nullptr, nullptr, nullptr)
                        : nullptr;
    // A manager that did not open leaves service_ null, so this one test covers opening, creating,
    // starting and waiting.
    if (!service_ || !StartServiceA(service_, 0, nullptr) || !GvWaitServiceState(service_, SERVICE_RUNNING, 60000)) {
      *why = "GVSrv did not start (" + std::to_string(GetLastError()) + ")";
      return false;
    }
    return true;
  }
  // The service is stopped before its handles close and its folder goes. machine_up_ is a member,
  // destroyed after this body, so it still exists while the service stops.
  ~Server() {
    if (service_) {
      GvStopServiceAndWait(service_, 20000);
      CloseServiceHandle(service_);
    }
    if (manager_) CloseServiceHandle(manager_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
  std::unique_ptr<gvtest::MachineUp> machine_up_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// Seconds for n request-and-reply pairs of the listing's sizes.
double Floor(size_t n) {
  int fds[2];
  // A result of 0 means no floor was measured.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return 0;
  std::thread server([&] {
    char request[12], reply[272] = {};
    for (size_t i = 0; i < n; ++i) {
      // SOCK_SEQPACKET keeps message boundaries, so one recv takes one whole request; any other
      // length ends the loop.
      if (::recv(fds[1], request, sizeof request, 0) != sizeof request) break;
      if (::send(fds[1], reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) break;
    }
  });
  char request[12] = {}, reply[272];
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) {
    if (::send(fds[0], request, sizeof request, MSG_NOSIGNAL) != sizeof request) break;
    if (::recv(fds[0], reply, sizeof reply, 0) != sizeof reply) break;
  }
  // The time is taken before the join, so the thread's ending is not counted.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  server.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return seconds;
}

void BM_GVCliListingAgainstTheFloor(benchmark::State& state) {
  // Declared before the client, so the client is destroyed first, while the service still runs.
  Server server;
  std::string why;
  if (!server.Start(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  GvSetPipeWaitLimit(60000);
  gv::GVCli cli;
  size_t n = Entries();
  double listing_total = 0, floor_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    gv::GVServerCommunicationFileRec record;
    int first = 1;
    size_t seen = 0;
    uint32_t rc;
    while ((rc = cli.GetFiles("C:\\many", &record, &first)) == 0) ++seen;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A listing counts only if it ends with 18 after exactly n entries: with 500 files, the 501st
    // call must return 18. A listing cut short would otherwise look fast.
    if (rc != 18 || seen != n) {
      state.SkipWithError(("listing ended with " + std::to_string(rc) + " after " + std::to_string(seen)).c_str());
      return;
    }
    // Manual timing reports only this value, which keeps the floor's run out of the benchmark's
    // time.
    state.SetIterationTime(seconds);
    listing_total += seconds;
    // The floor runs right after each listing, so both meet similar load on the host.
    floor_total += Floor(n);
  }
  // Five listings of 10000 entries taking 1 s in total give 1 / 5 / 10000 s, or 20 us an entry;
  // against a floor of 10 us the ratio is 2.
  double per_entry = listing_total / static_cast<double>(state.iterations()) / static_cast<double>(n);
  double floor_per_entry = floor_total / static_cast<double>(state.iterations()) / static_cast<double>(n);
  state.counters["entries"] = static_cast<double>(n);
  state.counters["listing_us"] = per_entry * 1e6;
  state.counters["floor_us"] = floor_per_entry * 1e6;
  state.counters["ratio"] = floor_per_entry > 0 ? per_entry / floor_per_entry : 0;
}
// The count is fixed at five listings, all on the one machine set up before the loop. Milliseconds
// apply to a whole listing; the counters carry the time per entry.
BENCHMARK(BM_GVCliListingAgainstTheFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
