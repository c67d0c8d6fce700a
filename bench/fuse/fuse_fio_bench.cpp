// fio on four places, the same jobs each: a volume of a booted machine with
// the quota filter loaded, one without it, libfuse's low-level passthrough
// example over a plain folder, and a plain folder. Sequential 1 MiB writes
// and random 4 KiB writes; the results as MiB/s and as ratios, with the
// daemons' CPU per random write and (when strace is installed) their system
// calls per random write. Needs root,
// /dev/fuse and fio (else it says which is missing and exits 77). --smoke
// runs a few MiB only, to show the whole path works.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "BenchMachine.h"

namespace {

using gvbench::BootMachine;
using gvbench::BuildBin;
using gvbench::Median;
using gvbench::MountPassthrough;
using gvbench::PidOf;
using gvbench::PidOfProgram;
using gvbench::UnmountPassthrough;
using gvtest::Quote;
using gvtest::Sh;

// The write bandwidth fio reports in its JSON output, in bytes per second.
double WriteBandwidth(const std::string& json) {
  size_t write = json.find("\"write\" :");
  if (write == std::string::npos) return 0;
  size_t bw = json.find("\"bw_bytes\" :", write);
  if (bw == std::string::npos) return 0;
  return std::strtod(json.c_str() + bw + 12, nullptr);
}

struct Place {
  std::string name;
  std::string folder;
  pid_t daemon = 0;  // the process serving the folder; 0 for the plain folder
  double seq = 0, rand = 0;  // MiB/s, the median of the rounds
  std::vector<double> seq_rounds{}, rand_rounds{};
  double cpu_us = 0;  // the daemon's CPU per random 4 KiB write, median of the rounds
  std::vector<double> cpu_rounds{};
  // System calls of the daemon per random 4 KiB write (strace -c -f): all
  // besides the FUSE device's read and writev, and the data writes and
  // stat calls among them; negative when not measured.
  double calls = -1, pwrites = -1, stats = -1;
};

// CPU time (user and system, all threads) the process has used, in µs.
double CpuMicros(pid_t pid) {
  std::string stat;
  if (pid <= 0 || Sh("cat /proc/" + std::to_string(pid) + "/stat 2>/dev/null", &stat) != 0) return 0;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state is field 3, utime 14 and stime 15.
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size()) {
    size_t end = stat.find(' ', at);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 13) return 0;
  double ticks = std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr);
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The ratios a[r] / b[r] of the rounds taken side by side, as "median
// (lowest-highest)": a slow spell of the shared host falls on both places of
// one round, so these move less than the ratio of the two medians does.
std::string RoundRatios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (size_t r = 0; r < a.size() && r < b.size(); ++r)
    if (b[r] > 0) ratios.push_back(a[r] / b[r]);
  if (ratios.empty()) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.3f (%.3f-%.3f)", Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  return text;
}

// One round of both jobs on a place; dirty data of earlier runs is written
// out first so no run pays for another's.
bool RunFio(Place* place, int seq_mib, int rand_mib) {
  Sh("sync");
  // Whole paths: fio takes a --filename given before --directory as
  // relative to its working folder.
  std::string common = " --ioengine=psync --numjobs=1 --output-format=json";
  std::string out;
  if (Sh("fio --name=seq --filename=" + Quote(place->folder + "/seq.dat") + " --rw=write --bs=1M --size=" + std::to_string(seq_mib) + "M" + common,
         &out) != 0) {
    std::cerr << place->name << ": fio failed:\n" << out << "\n";
    return false;
  }
  place->seq_rounds.push_back(WriteBandwidth(out) / (1 << 20));
  std::filesystem::remove(place->folder + "/seq.dat");
  Sh("sync");
  double cpu_before = CpuMicros(place->daemon);
  if (Sh("fio --name=rand --filename=" + Quote(place->folder + "/rand.dat") + " --rw=randwrite --bs=4k --size=" + std::to_string(rand_mib) + "M" +
             common,
         &out) != 0) {
    std::cerr << place->name << ": fio failed:\n" << out << "\n";
    return false;
  }
  place->rand_rounds.push_back(WriteBandwidth(out) / (1 << 20));
  if (place->daemon) place->cpu_rounds.push_back((CpuMicros(place->daemon) - cpu_before) / (rand_mib * 256.0));
  std::filesystem::remove(place->folder + "/rand.dat");
  place->seq = Median(place->seq_rounds);
  place->rand = Median(place->rand_rounds);
  place->cpu_us = Median(place->cpu_rounds);
  return true;
}

// The daemon's system calls per random 4 KiB write, counted by strace
// attached to all its threads while fio writes `mib` MiB (not timed).
void CountCalls(Place* place, int mib) {
  auto counts = gvbench::CountCalls(place->daemon, [&] {
    Sh("fio --name=calls --filename=" + Quote(place->folder + "/calls.dat") + " --rw=randwrite --bs=4k --size=" +
       std::to_string(mib) + "M --ioengine=psync --numjobs=1 --output-format=json");
  });
  std::filesystem::remove(place->folder + "/calls.dat");
  if (counts.empty()) return;
  double total = 0, device = 0, pwrites = 0, stats = 0;
  for (const auto& [name, calls] : counts) {
    total += calls;
    if (gvbench::DeviceCall(name)) device += calls;
    if (name == "pwrite64" || name == "pwritev" || name == "write") pwrites += calls;
    if (name.find("stat") != std::string::npos) stats += calls;
  }
  double writes = mib * 256.0;
  place->calls = (total - device) / writes;
  place->pwrites = pwrites / writes;
  place->stats = stats / writes;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
  if (int skip = gvbench::SkipUnlessFuse()) return skip;
  if (Sh("command -v fio >/dev/null") != 0) {
    std::cout << "SKIPPED: the benchmark needs fio (scripts/install-deps)\n";
    return 77;
  }
  const char* seq_env = std::getenv("GV_FIO_SEQ_MIB");
  const char* rand_env = std::getenv("GV_FIO_RAND_MIB");
  int seq_mib = seq_env ? std::atoi(seq_env) : smoke ? 16 : 1024;
  int rand_mib = rand_env ? std::atoi(rand_env) : smoke ? 4 : 256;
  const char* rounds_env = std::getenv("GV_FIO_ROUNDS");
  int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : smoke ? 1 : 3;

  std::string bin = BuildBin();
  std::string base = gvbench::MakeRunFolder("fio");
  if (base.empty()) return 1;
  std::string on = base + "/on", off = base + "/off";
  std::string pt_source = on + "/disks/P", pt_mount = base + "/pt", direct = base + "/direct";
  std::string load_before = gvbench::LoadAverage();

  int rc = 0;
  std::string error;
  std::vector<Place> places;
  bool pt_mounted = false;
  if (!BootMachine(bin, on, true, &error) || !BootMachine(bin, off, false, &error)) {
    std::cerr << "cannot boot the machines: " << error << "\n";
    rc = 1;
  } else {
    std::filesystem::create_directories(direct);
    pid_t pt_pid = MountPassthrough(bin, pt_source, pt_mount, &error);
    if (pt_pid == 0) {
      std::cerr << "cannot mount the passthrough example: " << error << "\n";
      rc = 1;
    } else {
      pt_mounted = true;
      places = {{"filter on", on + "/volumes/C", PidOf("cat " + Quote(on + "/run/gvmachine.pid"))},
                {"filter off", off + "/volumes/C", PidOf("cat " + Quote(off + "/run/gvmachine.pid"))},
                {"passthrough_ll", pt_mount, pt_pid},
                {"backing folder", direct}};
      // Rounds go through the places in turn, so a slow spell of the host
      // falls on all of them; each place reports its median.
      for (int round = 0; round < rounds && rc == 0; ++round)
        for (Place& p : places)
          if (!RunFio(&p, seq_mib, rand_mib)) rc = 1;
      if (rc == 0)
        for (Place& p : places) CountCalls(&p, smoke ? 1 : 8);
    }
  }
  if (rc == 0) {
    std::printf("fio: sequential 1 MiB writes of %d MiB, random 4 KiB writes over %d MiB; median of %d rounds\n",
                seq_mib, rand_mib, rounds);
    std::printf("load average before %s, after %s\n", load_before.c_str(), gvbench::LoadAverage().c_str());
    std::printf("%-16s %12s %12s\n", "place", "seq MiB/s", "rand MiB/s");
    for (const Place& p : places) std::printf("%-16s %12.1f %12.1f\n", p.name.c_str(), p.seq, p.rand);
    const Place &f = places[0], &n = places[1], &pt = places[2], &d = places[3];
    std::printf("filter on / filter off:       seq %.3f  rand %.3f  (target >= 0.97)\n", f.seq / n.seq,
                f.rand / n.rand);
    std::printf("filter on / passthrough_ll:   seq %.3f  rand %.3f  (targets >= 1.0 each)\n", f.seq / pt.seq,
                f.rand / pt.rand);
    std::printf("filter on / backing folder:   seq %.3f  rand %.3f\n", f.seq / d.seq, f.rand / d.rand);
    std::printf("daemon CPU per random 4 KiB write (µs): filter on %.1f, filter off %.1f, passthrough_ll %.1f;"
                " filter on / passthrough_ll %.2f (target <= 1.2)\n",
                f.cpu_us, n.cpu_us, pt.cpu_us, pt.cpu_us > 0 ? f.cpu_us / pt.cpu_us : 0);
    std::printf("filter on / passthrough_ll by round: seq %s, rand %s, CPU per random write %s\n",
                RoundRatios(f.seq_rounds, pt.seq_rounds).c_str(), RoundRatios(f.rand_rounds, pt.rand_rounds).c_str(),
                RoundRatios(f.cpu_rounds, pt.cpu_rounds).c_str());
    for (const Place& p : {f, n, pt}) {
      if (p.calls < 0) {
        std::printf("%-16s system calls: not counted (strace missing)\n", p.name.c_str());
        continue;
      }
      std::printf("%-16s system calls per 4 KiB write besides the FUSE device: %.2f (pwrite %.2f, stat %.2f)\n",
                  p.name.c_str(), p.calls, p.pwrites, p.stats);
    }
  }
  if (pt_mounted) UnmountPassthrough(pt_mount);
  for (const std::string& root : {on, off}) gvbench::StopMachine(bin, root);
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return rc;
}
