// Names and small files on three places: a volume of a booted machine with
// the quota filter loaded, one without it, and libfuse's low-level
// passthrough example over a plain folder.
//  - Creates per second in a folder that already holds N files (N-batch
//    made on the backing folder, one created through the mount untimed, then
//    `batch` created through the mount),
//    for a small and a large N: the large over the small shows whether a
//    create costs more as its folder grows.
//  - Create, stat and unlink of small files, each phase timed on its own
//    (the kernel's cached entries and attributes expire between phases, so
//    every stat and unlink asks the daemon).
// Rounds go through the places in turn, each round starting at the next
// place, so a slow spell of the host falls on all of them; each figure is
// the median of the rounds, and the daemon's CPU time in each small-file
// phase over the passthrough example's in the same round is given as the
// median of those ratios with their range. Then, with strace
// -c -f on each daemon, its system calls per operation besides the FUSE
// device's reads and replies; and once more without strace, the FUSE
// requests per operation with their round trips (the kernel's fuse
// tracepoints, recorded with perf) and the voluntary context switches of
// daemon and caller. Needs root and /dev/fuse (else exits 77).
// --smoke runs small sizes once, to show the whole path works.
// GV_NAMES_BEFORE=<folder of another build's programs> adds a fourth place,
// a volume with the filter booted from that build, in the same rounds: a
// change measured before and after in one run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <thread>

#include "BenchMachine.h"

namespace {

using gvbench::Quote;
using gvbench::Sh;
using Clock = std::chrono::steady_clock;

struct Place {
  std::string name;
  std::string mount;    // where programs use it
  std::string backing;  // the folder it serves
  pid_t daemon = 0;
  std::map<std::string, std::vector<double>> rounds{};  // per measure, operations per second
  std::map<std::string, std::vector<double>> cpu{};     // per phase, the daemon's CPU seconds of each round
  std::map<std::string, std::map<std::string, double>> calls{};  // per phase, system calls by name
  std::map<std::string, gvbench::FuseTraffic> traffic{};           // per phase
};

std::string FileName(const std::string& folder, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "/f%06d", i);
  return folder + name;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

bool CreateFiles(const std::string& folder, int from, int to) {
  for (int i = from; i < to; ++i) {
    int fd = open(FileName(folder, i).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror(FileName(folder, i).c_str());
      return false;
    }
    close(fd);
  }
  return true;
}

bool StatFiles(const std::string& folder, int count) {
  for (int i = 0; i < count; ++i) {
    struct stat st;
    if (stat(FileName(folder, i).c_str(), &st) != 0) {
      std::perror(FileName(folder, i).c_str());
      return false;
    }
  }
  return true;
}

bool UnlinkFiles(const std::string& folder, int count) {
  for (int i = 0; i < count; ++i) {
    if (unlink(FileName(folder, i).c_str()) != 0) {
      std::perror(FileName(folder, i).c_str());
      return false;
    }
  }
  return true;
}

// Creates per second of `batch` files made through the mount in a folder
// that holds size - batch files made on the backing folder.
bool FolderRound(Place* p, int size, int batch, int round) {
  std::string name = "big" + std::to_string(size) + "." + std::to_string(round);
  std::string host = p->backing + "/" + name, mounted = p->mount + "/" + name;
  std::filesystem::create_directories(host);
  if (!CreateFiles(host, batch, size)) return false;  // the names the batch does not use
  Sh("sync");
  // One create first, untimed: what a daemon learns of a folder once (the
  // volume's name index) is not a cost per create.
  int warm = open((mounted + "/warm").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (warm < 0) {
    std::perror((mounted + "/warm").c_str());
    return false;
  }
  close(warm);
  auto start = Clock::now();
  if (!CreateFiles(mounted, 0, batch)) return false;
  p->rounds["creates in " + std::to_string(size)].push_back(batch / Seconds(start));
  // The folder stays until the run's folder goes: one removed on the host
  // behind the mount while the kernel still caches it can hand its inode
  // to the next folder made there, which the kernel then refuses as an
  // alias of the old one until its cached entry expires.
  return true;
}

// Waits until the kernel's cached entries and attributes (1 s on every
// place) have expired.
void LetCachesExpire() { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); }

bool SmallFilesRound(Place* p, int count, int round) {
  std::string folder = p->mount + "/small." + std::to_string(round);
  if (mkdir(folder.c_str(), 0755) != 0) {
    std::perror(folder.c_str());
    return false;
  }
  Sh("sync");
  // Each phase timed, and the daemon's CPU time it took.
  auto phase = [&](const char* name, const std::function<bool()>& work) {
    double cpu = gvbench::CpuSeconds(p->daemon);
    auto start = Clock::now();
    if (!work()) return false;
    p->rounds[name].push_back(count / Seconds(start));
    p->cpu[name].push_back(gvbench::CpuSeconds(p->daemon) - cpu);
    return true;
  };
  if (!phase("create", [&] { return CreateFiles(folder, 0, count); })) return false;
  LetCachesExpire();
  if (!phase("stat", [&] { return StatFiles(folder, count); })) return false;
  LetCachesExpire();
  if (!phase("unlink", [&] { return UnlinkFiles(folder, count); })) return false;
  if (rmdir(folder.c_str()) != 0) {
    std::perror(("rmdir " + folder).c_str());
    return false;
  }
  return true;
}

// Each phase of the small files once more with strace on the daemon.
bool CountRound(Place* p, int count) {
  std::string folder = p->mount + "/calls";
  if (mkdir(folder.c_str(), 0755) != 0) {
    std::perror(folder.c_str());
    return false;
  }
  bool ok = true;
  p->calls["create"] = gvbench::CountCalls(p->daemon, [&] { ok = CreateFiles(folder, 0, count) && ok; });
  LetCachesExpire();
  p->calls["stat"] = gvbench::CountCalls(p->daemon, [&] { ok = StatFiles(folder, count) && ok; });
  LetCachesExpire();
  p->calls["unlink"] = gvbench::CountCalls(p->daemon, [&] { ok = UnlinkFiles(folder, count) && ok; });
  if (ok && rmdir(folder.c_str()) != 0) {
    std::perror(("rmdir " + folder).c_str());
    return false;
  }
  return ok;
}

// Each phase of the small files once more, counting the FUSE requests the
// kernel sends for it and the context switches it costs (no strace: the
// round trips are the daemon's own).
bool TrafficRound(Place* p, int count) {
  std::string folder = p->mount + "/traffic";
  if (mkdir(folder.c_str(), 0755) != 0) {
    std::perror(folder.c_str());
    return false;
  }
  bool ok = true;
  p->traffic["create"] = gvbench::TraceFuse(p->mount, p->daemon, [&] { ok = CreateFiles(folder, 0, count) && ok; });
  LetCachesExpire();
  p->traffic["stat"] = gvbench::TraceFuse(p->mount, p->daemon, [&] { ok = StatFiles(folder, count) && ok; });
  LetCachesExpire();
  p->traffic["unlink"] = gvbench::TraceFuse(p->mount, p->daemon, [&] { ok = UnlinkFiles(folder, count) && ok; });
  if (ok && rmdir(folder.c_str()) != 0) {
    std::perror(("rmdir " + folder).c_str());
    return false;
  }
  return ok;
}

// "LOOKUP 1.0 (25 us), ...; switches: daemon 4.0, caller 3.0" per operation.
std::string TrafficText(const gvbench::FuseTraffic& traffic, int operations) {
  std::string text;
  char part[128];
  if (!traffic.traced) text = "requests not counted (perf or the fuse tracepoints missing)";
  for (const auto& [name, n] : traffic.requests) {
    auto trip = traffic.round_trip_us.find(name);
    std::snprintf(part, sizeof part, "%s%s %.2f (%.0f us)", text.empty() ? "" : ", ", name.c_str(), n / operations,
                  trip == traffic.round_trip_us.end() ? 0.0 : trip->second);
    text += part;
  }
  std::snprintf(part, sizeof part, "; switches: daemon %.1f, caller %.1f", traffic.daemon_switches / operations,
                traffic.caller_switches / operations);
  return text + part;
}

// "median [lowest-highest]" of each round's ratio of `p`'s daemon CPU time in
// `phase` to `base`'s in the same round.
std::string CpuRatioText(Place& p, Place& base, const std::string& phase) {
  std::vector<double> ratios;
  const std::vector<double>& mine = p.cpu[phase];
  const std::vector<double>& theirs = base.cpu[phase];
  for (size_t i = 0; i < mine.size() && i < theirs.size(); ++i)
    if (theirs[i] > 0) ratios.push_back(mine[i] / theirs[i]);
  if (ratios.empty()) return "not measured";
  char text[96];
  std::snprintf(text, sizeof text, "%.2f [%.2f-%.2f]", gvbench::Median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  return text;
}

// "N calls per operation (name n, ...)" for the busiest calls besides the
// FUSE device's.
std::string CallsText(const std::map<std::string, double>& calls, int operations) {
  if (calls.empty()) return "not counted (strace missing)";
  std::vector<std::pair<double, std::string>> rows;
  double total = 0, device = 0;
  for (const auto& [name, n] : calls) {
    total += n;
    if (gvbench::DeviceCall(name)) device += n;
    else rows.emplace_back(n, name);
  }
  std::sort(rows.rbegin(), rows.rend());
  char text[512];
  int at = std::snprintf(text, sizeof text, "%.1f (", (total - device) / operations);
  for (size_t i = 0; i < rows.size() && i < 6 && at < 400; ++i)
    at += std::snprintf(text + at, sizeof text - at, "%s%s %.1f", i ? ", " : "", rows[i].second.c_str(),
                        rows[i].first / operations);
  double reads = calls.count("read") ? calls.at("read") : 0;
  std::snprintf(text + at, sizeof text - at, "); read incl. the device's %.1f", reads / operations);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
  if (int skip = gvbench::SkipUnlessFuse()) return skip;
  const char* rounds_env = std::getenv("GV_NAMES_ROUNDS");
  int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : smoke ? 1 : 3;
  const char* large_env = std::getenv("GV_NAMES_LARGE");
  int small_size = smoke ? 200 : 2000, large_size = large_env ? std::atoi(large_env) : smoke ? 2000 : 50000;
  int batch = smoke ? 100 : 1000, files = smoke ? 100 : 2000, counted = smoke ? 50 : 500;

  std::string bin = gvbench::BuildBin();
  std::string base = gvbench::MakeRunFolder("names");
  if (base.empty()) return 1;
  std::string on = base + "/on", off = base + "/off", before = base + "/before";
  const char* before_env = std::getenv("GV_NAMES_BEFORE");
  std::string before_bin = before_env ? before_env : "";
  std::string pt_source = on + "/disks/P", pt_mount = base + "/pt";
  std::string load_before = gvbench::LoadAverage();

  int rc = 0;
  std::string error;
  std::vector<Place> places;
  bool pt_mounted = false;
  if (!gvbench::BootMachine(bin, on, true, &error) || !gvbench::BootMachine(bin, off, false, &error) ||
      (!before_bin.empty() && !gvbench::BootMachine(before_bin, before, true, &error))) {
    std::cerr << "cannot boot the machines: " << error << "\n";
    rc = 1;
  } else {
    pid_t pt_pid = gvbench::MountPassthrough(bin, pt_source, pt_mount, &error);
    pt_mounted = pt_pid != 0;
    if (pt_pid == 0) {
      std::cerr << "cannot mount the passthrough example: " << error << "\n";
      rc = 1;
    } else {
      places = {{"filter on", on + "/volumes/C", on + "/disks/C",
                 gvbench::PidOf("cat " + Quote(on + "/run/gvmachine.pid"))},
                {"filter off", off + "/volumes/C", off + "/disks/C",
                 gvbench::PidOf("cat " + Quote(off + "/run/gvmachine.pid"))},
                {"passthrough_ll", pt_mount, pt_source, pt_pid}};
      if (!before_bin.empty())
        places.push_back({"before (on)", before + "/volumes/C", before + "/disks/C",
                          gvbench::PidOf("cat " + Quote(before + "/run/gvmachine.pid"))});
      // Each round starts at the next place, so none is always first.
      for (int round = 0; round < rounds && rc == 0; ++round)
        for (size_t i = 0; i < places.size() && rc == 0; ++i) {
          Place& p = places[(i + round) % places.size()];
          if (!FolderRound(&p, small_size, batch, round) || !FolderRound(&p, large_size, batch, round) ||
              !SmallFilesRound(&p, files, round))
            rc = 1;
        }
      for (Place& p : places)
        if (rc == 0 && (!CountRound(&p, counted) || !TrafficRound(&p, counted))) rc = 1;
    }
  }
  if (rc == 0) {
    std::printf("load average before %s, after %s; median of %d rounds\n", load_before.c_str(),
                gvbench::LoadAverage().c_str(), rounds);
    std::string small = "creates in " + std::to_string(small_size), large = "creates in " + std::to_string(large_size);
    std::printf("%-16s %14s %14s %10s %10s %10s\n", "place", ("/s at " + std::to_string(small_size)).c_str(),
                ("/s at " + std::to_string(large_size)).c_str(), "create/s", "stat/s", "unlink/s");
    for (Place& p : places)
      std::printf("%-16s %14.0f %14.0f %10.0f %10.0f %10.0f\n", p.name.c_str(), gvbench::Median(p.rounds[small]),
                  gvbench::Median(p.rounds[large]), gvbench::Median(p.rounds["create"]),
                  gvbench::Median(p.rounds["stat"]), gvbench::Median(p.rounds["unlink"]));
    Place& pt = places[2];
    for (Place& p : places)
      std::printf("%-16s creates at %d / at %d: %.2f (target >= 0.9)\n", p.name.c_str(), large_size, small_size,
                  gvbench::Median(p.rounds[large]) / gvbench::Median(p.rounds[small]));
    for (size_t i = 0; i < places.size(); ++i) {
      if (i == 2) continue;
      Place& p = places[i];
      std::printf("%s / passthrough_ll: create %.2f, stat %.2f, unlink %.2f (targets >= 1.0 each);"
                  " creates at %d %.2f\n",
                  p.name.c_str(), gvbench::Median(p.rounds["create"]) / gvbench::Median(pt.rounds["create"]),
                  gvbench::Median(p.rounds["stat"]) / gvbench::Median(pt.rounds["stat"]),
                  gvbench::Median(p.rounds["unlink"]) / gvbench::Median(pt.rounds["unlink"]), large_size,
                  gvbench::Median(p.rounds[large]) / gvbench::Median(pt.rounds[large]));
    }
    std::printf("daemon CPU time / passthrough_ll's, median [range] of the rounds' ratios (%d files; target <= 1.0):\n",
                files);
    for (size_t i = 0; i < places.size(); ++i) {
      if (i == 2) continue;
      std::printf("  %-16s create %s, stat %s, unlink %s\n", places[i].name.c_str(),
                  CpuRatioText(places[i], pt, "create").c_str(), CpuRatioText(places[i], pt, "stat").c_str(),
                  CpuRatioText(places[i], pt, "unlink").c_str());
    }
    std::printf("daemon system calls per file besides the FUSE device's (%d files):\n", counted);
    for (Place& p : places)
      for (const char* phase : {"create", "stat", "unlink"})
        std::printf("  %-16s %-7s %s\n", p.name.c_str(), phase, CallsText(p.calls[phase], counted).c_str());
    std::printf("FUSE requests per file (median round trip; forgets not counted), voluntary context switches per"
                " file (%d files):\n", counted);
    for (Place& p : places)
      for (const char* phase : {"create", "stat", "unlink"})
        std::printf("  %-16s %-7s %s\n", p.name.c_str(), phase, TrafficText(p.traffic[phase], counted).c_str());
  }
  if (pt_mounted) gvbench::UnmountPassthrough(pt_mount);
  for (const std::string& root : {on, off}) gvbench::StopMachine(bin, root);
  if (!before_bin.empty()) gvbench::StopMachine(before_bin, before);
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return rc;
}
