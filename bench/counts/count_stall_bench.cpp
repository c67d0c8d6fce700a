// One user's attacks on the counts beside another user's work on a booted
// machine with the quota filter (see CMakeLists.txt). Each phase runs the
// other user's three workers for the same time, each in a process of its
// own under that user's uid: 4 KiB written and fsync'd in its folder, a
// file made and removed there, a file moved between its two quota folders,
// and 4 KiB written and fsync'd in a large folder shared with the attacker.
// Phases: no attack, then each attack by another uid. Printed per
// operation and phase: operations per second, p99 and longest latency, and
// against no attack the pace kept and the longest latency added (goals:
// at least half the pace, at most 0.25 s added). The "host:" phases put the
// same writers or walkers on the backing folder, past the quota system: what
// that load costs the other user through the processors and the disk alone.
// The phases where root counts the shared folder again and again (alone, and
// while the attacker makes and removes files in it) also print how long
// each count took.
// Among the attacks: one process of 400 threads writing 4 KiB with fsync
// (more requests under way than the front has threads to read them), four
// more accounts each rewriting 32 MiB files with fsync, and a folder moved
// between folders in a loop though each move is refused for a file held
// open in it through a duplicated descriptor.
// The phases of a very large shared folder measure operations of their own
// against their own control: another user's create (and removal) of a file
// in that folder and a third user's opens and 4 KiB writes in its own
// folder, while the attacker removes its own files, or links, in the very
// large folder one after another (each removal changes the folder's names,
// which the host file system's name index follows), or as many files of a
// folder of its own; they measure until the removals end, two minutes at
// most.
//
// --smoke: a short run of small sizes, to show the whole path works.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "BenchMachine.h"
#include "gvfilter/QuotaBuffer.h"
#include "win32/DeviceIo.h"
#include "win32/Error.h"
#include "win32/File.h"
#include "win32/Handle.h"

namespace {

constexpr uid_t kVictim = 4301, kAttacker = 4302;
// Further accounts of the phases where several accounts each keep a few
// slow requests under way.
constexpr uid_t kBusyAccounts[] = {4303, 4304, 4305, 4306};
// The third account of the phases in the very large shared folder: it opens
// and writes files in its own folder.
constexpr uid_t kThird = 4307;
constexpr size_t kMostSamples = 1 << 20;  // latencies kept per worker and phase
// The longest a phase of removals measures while they go on.
constexpr int kMostRemovalSeconds = 120;

using Clock = std::chrono::steady_clock;

// Latencies of one worker in one phase, in a page shared with the parent.
struct Samples {
  std::atomic<size_t> count;
  std::atomic<long> micros;  // how long the worker measured
  double seconds[kMostSamples];
};

Samples* SharedSamples() {
  void* p = mmap(nullptr, sizeof(Samples), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<Samples*>(p);
}

// Sends a quota device control for "C:\<folder>"; returns once it is
// answered (a count it starts has then ended).
bool QuotaControl(const std::string& folder, uint32_t code, QUOTA_BUFFER* record) {
  HANDLE h =
      CreateFileA(("C:\\" + folder).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(h, code, record, sizeof *record, record, sizeof *record, &returned, nullptr);
  CloseHandle(h);
  return ok;
}

// Adds a general quota of 1 TiB on "C:\<folder>".
bool AddQuota(const std::string& folder) {
  QUOTA_BUFFER record{};
  record.perm_quota = 1LL << 40;
  return QuotaControl(folder, IOCTL_QUOTA_ADD, &record);
}

// Processor groups, one per user, of equal weight, as a host that shares
// its processors out per user (systemd's user slices with the cpu
// controller) gives each user. Empty when the cpu controller cannot be
// used here; `Leave` puts the bench's processes back and removes them.
struct UserCpuGroups {
  std::string victim, attacker, top;

  static bool Write(const std::string& file, const std::string& text) {
    FILE* f = std::fopen(file.c_str(), "w");
    if (!f) return false;
    bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
  }
  bool Make() {
    // cgroup v2 with the cpu controller, else v1's cpu hierarchy.
    std::string base = "/sys/fs/cgroup", weight = "cpu.weight", value = "100";
    if (access((base + "/cgroup.controllers").c_str(), F_OK) == 0) {
      Write(base + "/cgroup.subtree_control", "+cpu");
    } else {
      base = "/sys/fs/cgroup/cpu";
      weight = "cpu.shares";
      value = "1024";
    }
    top = base + "/gvbench-stall." + std::to_string(getpid());
    victim = top + "-victim";
    attacker = top + "-attacker";
    for (const std::string& g : {victim, attacker})
      if (mkdir(g.c_str(), 0755) != 0 || !Write(g + "/" + weight, value)) return false;
    return true;
  }
  void Leave() {
    for (const std::string& g : {victim, attacker}) rmdir(g.c_str());
  }
};

// Runs `body` in a child process under `uid` until `stop` is set; the
// child keeps nothing of the parent's but what body uses. With `cpu_group`
// it runs in that processor group.
pid_t RunAs(uid_t uid, const std::function<void()>& body, const std::string& cpu_group = {},
            bool most_files = false) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  struct rlimit files;
  if (most_files && getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (!cpu_group.empty() && !UserCpuGroups::Write(cpu_group + "/cgroup.procs", std::to_string(getpid()))) _exit(3);
  if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
  body();
  _exit(0);
}

// The other user's operations: each returns false on a failure.
// 4 KiB written at a block of the file `file` (made when missing) and fsync'd.
bool WriteSync(const std::string& file, int n) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char block[4096];
  std::memset(block, 'v', sizeof block);
  bool ok = pwrite(fd, block, sizeof block, static_cast<off_t>(n % 256) * 4096) == 4096 && fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

bool CreateRemove(const std::string& folder, int n) {
  std::string name = folder + "/c" + std::to_string(n);
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, "x", 1) == 1;
  return close(fd) == 0 && ok && unlink(name.c_str()) == 0;
}

bool MoveBetween(const std::string& a, const std::string& b, int n) {
  return n % 2 == 0 ? rename((a + "/m").c_str(), (b + "/m").c_str()) == 0
                    : rename((b + "/m").c_str(), (a + "/m").c_str()) == 0;
}

// 4 KiB written at a block of the existing file `file`, without fsync.
bool OpenWrite(const std::string& file, int n) {
  int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char block[4096];
  std::memset(block, 't', sizeof block);
  bool ok = pwrite(fd, block, sizeof block, static_cast<off_t>(n % 256) * 4096) == 4096;
  return close(fd) == 0 && ok;
}

struct Operation {
  const char* name;
  std::function<bool(int)> run;
  uid_t uid = kVictim;
  bool huge = false;  // measured in the phases of the very large shared folder only (and
                      // only there)
};

struct Attack {
  const char* name;
  bool big_mover = false;    // the big folder moved back and forth
  bool small_mover = false;  // the folder within the measured bound moved back and forth
  bool plain_mover = false;  // an empty folder moved between two folders of one
                             // quota (no measure)
  int writers = 0;           // writers inside the big folder
  int walkers = 0;           // processes naming a file below an absent folder inside the big folder
  bool on_host = false;      // writers and walkers work on the backing folder, past the quota
                             // system: what the same load costs the other user on this host alone
                             // (no goal)
  bool user_cpu = false;     // each user's processes in a processor group of its own, equal weights
  bool look_up_big = false;  // every name of the big folder looked up once before the attack
  bool index_churn = false;  // new names made in more folders than the name index keeps, then in
                             // the big folder, in a loop: the big folder's case-folded index listed
                             // again each round
  int held_open = 0;         // files of the big folder the attacker holds open through the attack
  bool big_within = false;   // the big folder moved within its quota (refused while files in it are open)
  bool counter = false;      // root counts the shared folder's quota again and again
  bool shared_churn = false; // the attacker makes and removes a few hundred 1-byte files in the
                             // shared folder, in a loop
  int threads = 0;           // one process of the attacker's with this many threads writing 4 KiB + fsync
  bool busy_accounts = false;  // four more accounts each rewriting a 32 MiB file with fsync, 4 threads each
  bool refused_held = false;   // a folder moved between two folders in a loop, each move refused: a file
                               // in it is held through a duplicated descriptor, one copy closed
  bool huge = false;           // a phase of the very large shared folder: its own operations (a create
                               // there, a third account's opens and writes), against its own control
  bool unlinks = false;        // the attacker removes its files of the very large folder, one after another
  bool unlink_links = false;   // ... its symbolic links there instead
  bool unlink_elsewhere = false;  // ... as many files of a folder of its own instead: what the removals
                                  // cost apart from changing the very large folder's names
};

// Root's counts of the shared folder in one phase, in a page shared with the
// parent: how many ended, their total and longest time.
struct CountTimes {
  std::atomic<long> counts;
  std::atomic<long> micros;
  std::atomic<long> longest_micros;
};

// Counts the quota on "C:\<folder>" again (as `gvquota scan` does).
bool Recount(const std::string& folder) {
  QUOTA_BUFFER record{};
  return QuotaControl(folder, IOCTL_QUOTA_RESCAN, &record);
}

struct Result {
  double per_second = 0, p99 = 0, longest = 0;
  bool failed = false;
};

Result Summarise(Samples* s, double seconds) {
  Result r;
  size_t n = std::min(s->count.load(), kMostSamples);
  std::vector<double> v(s->seconds, s->seconds + n);
  std::sort(v.begin(), v.end());
  r.per_second = seconds > 0 ? n / seconds : 0;
  if (!v.empty()) {
    r.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    r.longest = v.back();
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
  if (int skip = gvbench::SkipUnlessFuse()) return skip;
  const char* seconds_env = std::getenv("GV_STALL_SECONDS");
  const char* files_env = std::getenv("GV_STALL_FILES");
  // GV_STALL_ONLY: the attacks to run, by their numbers in the table below
  // ("3,5"); the phase without an attack always runs first.
  const char* only_env = std::getenv("GV_STALL_ONLY");
  const double seconds = seconds_env ? std::max(1.0, std::atof(seconds_env)) : smoke ? 1.0 : 10.0;
  const int big_files = files_env ? std::max(1000, std::atoi(files_env)) : smoke ? 3000 : 100000;
  // GV_STALL_SHARED: the names of the shared folder root counts.
  const char* shared_env = std::getenv("GV_STALL_SHARED");
  const int shared_files = shared_env ? std::max(1000, std::atoi(shared_env)) : smoke ? 3000 : 300000;
  const int small_files = 60;  // within the 64 names a move measures inside its rename
  // GV_STALL_HUGE: the names of the very large shared folder; of them the
  // attacker's files and links it removes (kHugeOwn each).
  const char* huge_env = std::getenv("GV_STALL_HUGE");
  const int huge_files = huge_env ? std::max(1000, std::atoi(huge_env)) : smoke ? 3000 : 1000000;
  const int huge_own = smoke ? 1000 : 20000;

  std::string bin = gvbench::BuildBin();
  std::string base = gvbench::MakeRunFolder("stall");
  if (base.empty()) return 1;
  std::string root = base + "/m", error;
  if (!gvbench::BootMachine(bin, root, true, &error)) {
    std::cerr << "cannot boot the machine: " << error << "\n";
    gvbench::StopMachine(bin, root);
    return 1;
  }
  const std::string mount = root + "/volumes/C", disk = root + "/disks/C";
  int rc = 0;
  // The folders: the other user's two quota folders and the attacker's two,
  // each on its own quota; the attacker's folders made on the backing
  // folder (empty files cost no quota and need no charge).
  // And the shared folder both users write in, on a quota of its own.
  // And the very large shared folder's and the third account's.
  for (const char* folder : {"vic1", "vic2", "atk1", "atk2", "shared", "common", "third"}) {
    std::filesystem::create_directories(mount + "/" + folder);
    if (!AddQuota(folder)) {
      std::cerr << "cannot add a quota on C:\\" << folder << ": " << GetLastError() << "\n";
      rc = 1;
    }
    uid_t owner = folder[0] == 'v' ? kVictim : folder[0] == 't' ? kThird : kAttacker;
    if (chown((disk + "/" + folder).c_str(), owner, owner) != 0) rc = 1;
  }
  if (rc == 0 && (chmod((disk + "/shared").c_str(), 0777) != 0 || chmod((disk + "/common").c_str(), 0777) != 0)) rc = 1;
  auto make_folder = [&](const std::string& path, int files) {
    std::filesystem::create_directories(path);
    for (int i = 0; i < files; ++i) {
      int fd = open((path + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || fchown(fd, kAttacker, kAttacker) != 0) return false;
      close(fd);
    }
    return chown(path.c_str(), kAttacker, kAttacker) == 0;
  };
  if (rc == 0 && (!make_folder(disk + "/atk1/big", big_files) || !make_folder(disk + "/atk1/small", small_files) ||
                  !make_folder(disk + "/atk1/x/empty", 0) || !make_folder(disk + "/atk1/y", 0) ||
                  chown((disk + "/atk1/x").c_str(), kAttacker, kAttacker) != 0)) {
    std::cerr << "cannot make the attacker's folders\n";
    rc = 1;
  }
  if (rc == 0 && !make_folder(disk + "/shared/names", shared_files)) {
    std::cerr << "cannot make the shared folder\n";
    rc = 1;
  }
  if (rc == 0 && chmod((disk + "/shared/names").c_str(), 0777) != 0) rc = 1;
  // The churn's folders: more than the name index keeps (512).
  constexpr int kChurnFolders = 600;
  for (int i = 0; rc == 0 && i < kChurnFolders; ++i)
    if (!make_folder(disk + "/atk2/churn/d" + std::to_string(i), 0)) rc = 1;
  if (rc == 0 && chown((disk + "/atk2/churn").c_str(), kAttacker, kAttacker) != 0) rc = 1;
  // The host phases' folder: beside the machine, on the same file system.
  const std::string host = base + "/host";
  if (rc == 0 && (!make_folder(host + "/atk1/big", 0) || chown(host.c_str(), kAttacker, kAttacker) != 0 ||
                  chown((host + "/atk1").c_str(), kAttacker, kAttacker) != 0)) {
    std::cerr << "cannot make the host phases' folder\n";
    rc = 1;
  }
  // The folder the further accounts write in, one for each side.
  for (const std::string& shared : {disk + "/atk1/shared", host + "/atk1/shared"}) {
    if (rc != 0) break;
    std::filesystem::create_directories(shared);
    if (chmod(shared.c_str(), 01777) != 0) rc = 1;
  }
  int moved = open((disk + "/vic1/m").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (moved < 0 || fchown(moved, kVictim, kVictim) != 0) rc = 1;
  if (moved >= 0) close(moved);

  const std::string v1 = mount + "/vic1", v2 = mount + "/vic2", shared = mount + "/shared/names";
  const std::string huge = mount + "/common/names", third = mount + "/third";
  std::vector<Operation> operations = {
      {"4 KiB write + fsync", [&](int n) { return WriteSync(v1 + "/w", n); }},
      {"create + remove", [&](int n) { return CreateRemove(v1, n); }},
      {"move between its quotas", [&](int n) { return MoveBetween(v1, v2, n); }},
      {"write + fsync, shared", [&](int n) { return WriteSync(shared + "/victim", n); }},
      {"create + remove, huge", [&](int n) { return CreateRemove(huge, n); }, kVictim, true},
      {"3rd: open + 4 KiB write", [&](int n) { return OpenWrite(third + "/w", n); }, kThird, true},
  };
  std::vector<Attack> attacks = {
      {.name = "none"},
      {.name = "100k-name folder moved", .big_mover = true},
      {.name = "64-name folder moved", .small_mover = true},
      {.name = "100k moved + 32 writers", .big_mover = true, .writers = 32},
      {.name = "100k moved + 32 walkers", .big_mover = true, .walkers = 32},
      {.name = "control: 32 writers", .writers = 32},
      {.name = "control: plain moves", .plain_mover = true},
      {.name = "host: 32 writers", .writers = 32, .on_host = true},
      {.name = "host: 32 walkers", .walkers = 32, .on_host = true},
      {.name = "100k+walkers, user CPU", .big_mover = true, .walkers = 32, .user_cpu = true},
      {.name = "control: plain + walkers", .plain_mover = true, .walkers = 32},
      {.name = "100k index churned", .index_churn = true},
      {.name = "100k looked up + moves", .plain_mover = true, .look_up_big = true},
      {.name = "18k files held open", .held_open = 18000},
      {.name = "18k held + refused moves", .held_open = 18000, .big_within = true},
      {.name = "control: root counts", .counter = true},
      {.name = "count + churn in shared", .counter = true, .shared_churn = true},
      {.name = "400 threads write+fsync", .threads = 400},
      {.name = "control: 64 threads", .threads = 64},
      {.name = "host: 400 threads", .on_host = true, .threads = 400},
      {.name = "4 accounts 32 MiB+fsync", .busy_accounts = true},
      {.name = "host: 4 accounts 32 MiB", .on_host = true, .busy_accounts = true},
      {.name = "refused moves, dup held", .refused_held = true},
      {.name = "control: huge shared", .huge = true},
      {.name = "own files removed, huge", .huge = true, .unlinks = true},
      {.name = "own links removed, huge", .huge = true, .unlinks = true, .unlink_links = true},
      {.name = "control: removals apart", .huge = true, .unlinks = true, .unlink_elsewhere = true},
  };
  if (smoke) attacks[1].name = attacks[3].name = attacks[4].name = "big folder moved";
  if (only_env) {
    std::vector<Attack> chosen = {attacks[0]};
    for (const char* p = only_env; *p;) {
      char* end = nullptr;
      long n = std::strtol(p, &end, 10);
      if (end == p) break;
      if (n > 0 && static_cast<size_t>(n) < attacks.size()) chosen.push_back(attacks[n]);
      p = *end == ',' ? end + 1 : end;
    }
    attacks = chosen;
  }
  // The very large shared folder, made only for its phases: huge_files
  // empty files, the first huge_own of them the attacker's to remove, and
  // the attacker's huge_own links; and the third account's file.
  if (rc == 0 && std::any_of(attacks.begin(), attacks.end(), [](const Attack& a) { return a.huge; })) {
    Clock::time_point begin = Clock::now();
    if (!make_folder(disk + "/common/names", huge_files) || chmod((disk + "/common/names").c_str(), 0777) != 0 ||
        !make_folder(disk + "/atk2/own", huge_own))
      rc = 1;
    for (int i = 0; rc == 0 && i < huge_own; ++i) {
      std::string link = disk + "/common/names/l" + std::to_string(i);
      if (symlink("f0", link.c_str()) != 0 || lchown(link.c_str(), kAttacker, kAttacker) != 0) rc = 1;
    }
    int fd = rc == 0 ? open((disk + "/third/w").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (fd < 0 || fchown(fd, kThird, kThird) != 0) rc = 1;
    if (fd >= 0) close(fd);
    if (rc != 0) std::cerr << "cannot make the very large shared folder\n";
    else
      std::printf("very large shared folder: %d names made in %.1f s\n", huge_files + huge_own,
                  std::chrono::duration<double>(Clock::now() - begin).count());
  }
  // Processor groups per user for the phases that ask for them; without a
  // usable cpu controller those phases are left out.
  UserCpuGroups cpu_groups;
  const std::string no_group;
  if (std::any_of(attacks.begin(), attacks.end(), [](const Attack& a) { return a.user_cpu; }) && !cpu_groups.Make()) {
    std::cerr << "no cpu controller to share processors per user: its phases are left out\n";
    cpu_groups.Leave();
    std::erase_if(attacks, [](const Attack& a) { return a.user_cpu; });
  }
  std::vector<std::vector<Result>> results(attacks.size(), std::vector<Result>(operations.size()));
  std::vector<long> attacker_moves(attacks.size(), 0), attacker_exdev(attacks.size(), 0),
      attacker_writes(attacks.size(), 0), attacker_rounds(attacks.size(), 0), attacker_removed(attacks.size(), 0),
      attacker_removal_ms(attacks.size(), 0);
  // How long the first create of a phase in the very large folder took.
  std::vector<double> first_create(attacks.size(), 0);
  // Which operations each phase measured.
  std::vector<std::vector<bool>> measured(attacks.size(), std::vector<bool>(operations.size(), false));

  std::vector<Samples*> samples;
  for (size_t i = 0; i < operations.size(); ++i) samples.push_back(SharedSamples());
  // The attacker's counts: moves, moves answered EXDEV, writes, rounds or
  // files held; entries removed and the milliseconds their removal took.
  auto* attacker_counts = static_cast<std::atomic<long>*>(
      mmap(nullptr, 6 * sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  auto* stop = static_cast<std::atomic<bool>*>(
      mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  auto* count_times = static_cast<CountTimes*>(
      mmap(nullptr, sizeof(CountTimes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  std::vector<CountTimes> phase_counts(attacks.size());
  for (Samples* s : samples) rc = rc || !s;
  rc = rc || count_times == MAP_FAILED || attacker_counts == MAP_FAILED || stop == MAP_FAILED;

  for (size_t a = 0; a < attacks.size() && rc == 0; ++a) {
    const Attack& attack = attacks[a];
    stop->store(false);
    attacker_counts[0] = 0;
    attacker_counts[1] = 0;
    attacker_counts[2] = 0;
    attacker_counts[3] = 0;
    attacker_counts[4] = 0;
    attacker_counts[5] = 0;
    count_times->counts = count_times->micros = count_times->longest_micros = 0;
    std::vector<pid_t> attackers;
    const std::string& attacker_cpu = attack.user_cpu ? cpu_groups.attacker : no_group;
    const std::string& victim_cpu = attack.user_cpu ? cpu_groups.victim : no_group;
    // The mover: renames the folder from one quota folder to the other and
    // back, counting the moves made and those answered EXDEV.
    auto mover = [&](const std::string& name, const std::string& from = "atk1", const std::string& to = "atk2") {
      return RunAs(
          kAttacker,
          [&, name, from, to] {
            std::string here = mount + "/" + from + "/" + name, there = mount + "/" + to + "/" + name;
            if (access(here.c_str(), F_OK) != 0) std::swap(here, there);
            while (!stop->load()) {
              if (rename(here.c_str(), there.c_str()) == 0) {
                attacker_counts[0]++;
                std::swap(here, there);
              } else if (errno == EXDEV) {
                attacker_counts[1]++;
              } else {
                usleep(1000);
              }
            }
          },
          attacker_cpu);
    };
    // A phase of the very large folder starts with its index built (the
    // first create in it lists it), in the control as under the attack.
    if (attack.huge) {
      Clock::time_point begin = Clock::now();
      pid_t warm = RunAs(kVictim, [&] { _exit(CreateRemove(huge, -1) ? 0 : 6); });
      int status = 0;
      waitpid(warm, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
      first_create[a] = std::chrono::duration<double>(Clock::now() - begin).count();
    }
    // The attacker's removals of its own entries of the very large folder,
    // one after another, timed.
    if (attack.unlinks) {
      attackers.push_back(RunAs(
          kAttacker,
          [&] {
            Clock::time_point begin = Clock::now();
            const std::string stem = attack.unlink_elsewhere ? mount + "/atk2/own/f"
                                     : attack.unlink_links  ? huge + "/l"
                                                            : huge + "/f";
            for (int i = 0; i < huge_own && !stop->load(); ++i)
              if (unlink((stem + std::to_string(i)).c_str()) == 0) attacker_counts[4]++;
            attacker_counts[5] = std::max(
                1L, static_cast<long>(std::chrono::duration<double, std::milli>(Clock::now() - begin).count()));
          },
          attacker_cpu));
    }
    if (attack.big_mover) attackers.push_back(mover("big"));
    if (attack.small_mover) attackers.push_back(mover("small"));
    if (attack.plain_mover) attackers.push_back(mover("empty", "atk1/x", "atk1/y"));
    if (attack.big_within) attackers.push_back(mover("big", "atk1", "atk1/y"));
    if (attack.look_up_big) {
      pid_t looker = RunAs(kAttacker, [&] {
        std::string big = mount + "/atk1/big";
        if (access(big.c_str(), F_OK) != 0) big = mount + "/atk2/big";
        struct stat st;
        for (int i = 0; i < big_files; ++i) lstat((big + "/f" + std::to_string(i)).c_str(), &st);
      });
      waitpid(looker, nullptr, 0);
    }
    if (attack.held_open > 0) {
      attackers.push_back(RunAs(
          kAttacker,
          [&] {
            std::string big = mount + "/atk1/big";
            if (access(big.c_str(), F_OK) != 0) big = mount + "/atk2/big";
            std::vector<int> held;
            for (int i = 0; i < attack.held_open; ++i) {
              int fd = open((big + "/f" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
              if (fd < 0) break;
              held.push_back(fd);
            }
            attacker_counts[3] = static_cast<long>(held.size());
            while (!stop->load()) usleep(10000);
          },
          attacker_cpu, true));
    }
    if (attack.index_churn) {
      attackers.push_back(RunAs(
          kAttacker,
          [&] {
            auto make_and_remove = [](const std::string& name) {
              int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
              if (fd >= 0) close(fd);
              unlink(name.c_str());
            };
            for (long n = 0; !stop->load(); ++n) {
              for (int i = 0; i < kChurnFolders && !stop->load(); ++i)
                make_and_remove(mount + "/atk2/churn/d" + std::to_string(i) + "/n" + std::to_string(n));
              std::string big = mount + "/atk1/big";
              if (access(big.c_str(), F_OK) != 0) big = mount + "/atk2/big";
              make_and_remove(big + "/n" + std::to_string(n));
              attacker_counts[3]++;
            }
          },
          attacker_cpu));
    }
    // Root's counts of the shared folder, one after another; the count under
    // way when the phase ends is waited for and taken too.
    if (attack.counter) {
      attackers.push_back(RunAs(0, [&] {
        while (!stop->load()) {
          Clock::time_point begin = Clock::now();
          if (!Recount("shared")) _exit(5);
          long took = static_cast<long>(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
          count_times->counts++;
          count_times->micros += took;
          long longest = count_times->longest_micros.load();
          while (took > longest && !count_times->longest_micros.compare_exchange_weak(longest, took)) {
          }
        }
      }));
    }
    // The churn: a few hundred 1-byte files made in the shared folder, then
    // removed, round after round.
    if (attack.shared_churn) {
      attackers.push_back(RunAs(
          kAttacker,
          [&] {
            constexpr int kChurned = 300;
            for (long round = 0; !stop->load(); ++round) {
              for (int i = 0; i < kChurned; ++i) {
                std::string name = shared + "/churn" + std::to_string(i);
                int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0) continue;
                if (write(fd, "x", 1) == 1) attacker_counts[2]++;
                close(fd);
              }
              for (int i = 0; i < kChurned; ++i) unlink((shared + "/churn" + std::to_string(i)).c_str());
              attacker_counts[3]++;
            }
          },
          attacker_cpu));
    }
    // One process with many threads, each writing 4 KiB and fsync'ing its
    // own file in a loop.
    const std::string& in = attack.on_host ? host : mount;
    if (attack.threads > 0) {
      attackers.push_back(RunAs(
          kAttacker,
          [&] {
            std::vector<std::thread> threads;
            for (int t = 0; t < attack.threads; ++t)
              threads.emplace_back([&, t] {
                std::string file = in + "/atk1/t" + std::to_string(t);
                for (int n = 0; !stop->load(); ++n)
                  if (WriteSync(file, n)) attacker_counts[2]++;
              });
            for (std::thread& t : threads) t.join();
          },
          attacker_cpu));
    }
    // Four more accounts, each with 4 threads rewriting a 32 MiB file of its
    // own with fsync after each pass.
    if (attack.busy_accounts) {
      for (uid_t account : kBusyAccounts) {
        attackers.push_back(RunAs(account, [&, account] {
          std::vector<std::thread> threads;
          for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
              std::string file = in + "/atk1/shared/a" + std::to_string(account) + "-" + std::to_string(t);
              std::vector<char> chunk(1 << 20, 'b');
              int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
              if (fd < 0) return;
              while (!stop->load()) {
                for (int c = 0; c < 32 && !stop->load(); ++c)
                  if (pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(c) << 20) < 0) break;
                if (fsync(fd) == 0) attacker_counts[2]++;
              }
              close(fd);
            });
          for (std::thread& t : threads) t.join();
        }));
      }
    }
    // A folder holding a file held through a duplicated descriptor (one
    // copy closed), moved between two folders of one quota in a loop: each
    // move refused for the file open in it.
    if (attack.refused_held) {
      attackers.push_back(RunAs(
          kAttacker,
          [&] {
            std::string here = mount + "/atk1/x/held", there = mount + "/atk1/y/held";
            if (access(here.c_str(), F_OK) != 0) std::swap(here, there);
            if (access(here.c_str(), F_OK) != 0 && mkdir(here.c_str(), 0755) != 0) return;
            int fd = open((here + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return;
            int kept = dup(fd);
            close(fd);
            while (!stop->load()) {
              if (rename(here.c_str(), there.c_str()) == 0) {
                attacker_counts[0]++;
                std::swap(here, there);
              } else {
                attacker_counts[3]++;
              }
            }
            close(kept);
          },
          attacker_cpu));
    }
    // The walkers: each opens a file below a folder of the big folder that
    // is not there, again and again (every walk through the absent name).
    for (int w = 0; w < attack.walkers; ++w) {
      attackers.push_back(RunAs(
          kAttacker,
          [&, w] {
            std::string big = in + "/atk1/big";
            if (access(big.c_str(), F_OK) != 0) big = in + "/atk2/big";
            std::string file = big + "/absent" + std::to_string(w) + "/w";
            while (!stop->load()) {
              int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
              if (fd >= 0) close(fd);
            }
          },
          attacker_cpu));
    }
    for (int w = 0; w < attack.writers; ++w) {
      attackers.push_back(RunAs(
          kAttacker,
          [&, w] {
            std::string big = in + "/atk1/big";
            if (access(big.c_str(), F_OK) != 0) big = in + "/atk2/big";
            for (int n = 0; !stop->load(); ++n)
              if (WriteSync(big + "/writer" + std::to_string(w), n)) attacker_counts[2]++;
          },
          attacker_cpu));
    }
    // The attack gets going before the other user is measured (and the
    // phase without one waits as long).
    std::this_thread::sleep_for(std::chrono::milliseconds(smoke ? 200 : 1000));
    std::vector<pid_t> workers(operations.size(), -1);
    for (size_t o = 0; o < operations.size(); ++o) {
      samples[o]->count = 0;
      samples[o]->micros = 0;
      if (operations[o].huge != attack.huge) continue;
      measured[a][o] = true;
      workers[o] = RunAs(
          operations[o].uid,
          [&, o] {
            const Clock::time_point start = Clock::now();
            Clock::time_point end =
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            // Removals are measured beside until they end (within a bound).
            const Clock::time_point last = start + std::chrono::seconds(kMostRemovalSeconds);
            auto measuring = [&] {
              Clock::time_point now = Clock::now();
              return now < end || (attack.unlinks && attacker_counts[5] == 0 && now < last);
            };
            // The moved file is where the last phase left it.
            for (int n = access((v2 + "/m").c_str(), F_OK) == 0 ? 1 : 0; measuring(); ++n) {
              Clock::time_point begin = Clock::now();
              if (!operations[o].run(n)) _exit(4);
              double took = std::chrono::duration<double>(Clock::now() - begin).count();
              size_t at = samples[o]->count.fetch_add(1);
              if (at < kMostSamples) samples[o]->seconds[at] = took;
            }
            samples[o]->micros =
                static_cast<long>(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
          },
          victim_cpu);
    }
    for (size_t o = 0; o < workers.size(); ++o) {
      if (workers[o] < 0) continue;
      int status = 0;
      waitpid(workers[o], &status, 0);
      results[a][o] = Summarise(samples[o], samples[o]->micros / 1e6);
      results[a][o].failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    stop->store(true);
    for (pid_t p : attackers) waitpid(p, nullptr, 0);
    attacker_moves[a] = attacker_counts[0];
    attacker_exdev[a] = attacker_counts[1];
    attacker_writes[a] = attacker_counts[2];
    attacker_rounds[a] = attacker_counts[3];
    attacker_removed[a] = attacker_counts[4];
    attacker_removal_ms[a] = attacker_counts[5];
    phase_counts[a].counts = count_times->counts.load();
    phase_counts[a].micros = count_times->micros.load();
    phase_counts[a].longest_micros = count_times->longest_micros.load();
  }

  if (rc == 0) {
    std::printf(
        "load average %s; %.0f s per phase; big folder %d names, "
        "bounded folder %d names, very large shared folder %d names\n",
        gvbench::LoadAverage().c_str(), seconds, big_files, small_files, huge_files + huge_own);
    std::printf("%-24s %-24s %9s %9s %9s %7s %10s\n", "the other user's op", "attack", "ops/s", "p99 ms", "max ms",
                "pace", "max added");
    bool met = true;
    for (size_t o = 0; o < operations.size(); ++o) {
      // Each operation against the first phase that measured it: the one
      // without an attack, or its control.
      size_t control = 0;
      while (control < attacks.size() && !measured[control][o]) ++control;
      if (control == attacks.size()) continue;
      const Result& none = results[control][o];
      for (size_t a = control; a < attacks.size(); ++a) {
        if (!measured[a][o]) continue;
        const bool first = a == control;
        const Result& r = results[a][o];
        double pace = none.per_second > 0 ? r.per_second / none.per_second : 0;
        double added = r.longest - none.longest;
        if (!first && !attacks[a].on_host && (pace < 0.5 || added > 0.25)) met = false;
        if (r.failed) {
          std::printf("%-24s %-24s FAILED\n", operations[o].name, attacks[a].name);
          rc = 1;
          continue;
        }
        std::printf("%-24s %-24s %9.0f %9.2f %9.2f %7s %10s\n", first ? operations[o].name : "", attacks[a].name,
                    r.per_second, r.p99 * 1000, r.longest * 1000,
                    first ? "" : (std::to_string(static_cast<int>(pace * 100)) + "%").c_str(),
                    first ? "" : (std::to_string(static_cast<int>(added * 1000)) + " ms").c_str());
      }
    }
    for (size_t a = 1; a < attacks.size(); ++a)
      std::printf(
          "attack \"%s\": %ld folder moves made, %ld answered EXDEV; its writers' write + fsync: %.0f a second; "
          "%ld churn rounds or files held\n",
          attacks[a].name, attacker_moves[a], attacker_exdev[a], attacker_writes[a] / (seconds + (smoke ? 0.2 : 1.0)),
          attacker_rounds[a]);
    for (size_t a = 0; a < attacks.size(); ++a)
      if (attacks[a].huge)
        std::printf("phase \"%s\": its first create in the very large folder (before it is measured) took %.2f s\n",
                    attacks[a].name, first_create[a]);
    for (size_t a = 1; a < attacks.size(); ++a) {
      if (!attacks[a].unlinks) continue;
      std::printf("attack \"%s\": %ld of the attacker's %d %s removed in %.2f s\n", attacks[a].name,
                  attacker_removed[a], huge_own, attacks[a].unlink_links ? "links" : "files",
                  attacker_removal_ms[a] / 1000.0);
    }
    for (size_t a = 1; a < attacks.size(); ++a) {
      if (!attacks[a].counter) continue;
      const CountTimes& c = phase_counts[a];
      std::printf("attack \"%s\": root's counts of C:\\shared (%d names): %ld ended, %.2f s each, longest %.2f s\n",
                  attacks[a].name, shared_files, c.counts.load(),
                  c.counts.load() ? c.micros.load() / 1e6 / c.counts.load() : 0.0, c.longest_micros.load() / 1e6);
    }
    std::printf("goal (each attack: at least 50%% of the pace, at most 250 ms added): %s\n", met ? "met" : "missed");
  }
  cpu_groups.Leave();
  gvbench::StopMachine(bin, root);
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
  return rc;
}
