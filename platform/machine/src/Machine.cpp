#include "machine/Machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "machine/Command.h"
#include "machine/DeviceSocket.h"
#include "machine/FuseFront.h"
#include "machine/Kernel.h"
#include "machine/Services.h"
#include "nt/Machine.h"
#include "nt/MachineLock.h"
#include "win32/DeviceWire.h"
#include "win32/Registry.h"

namespace {

constexpr int kExitNotRunning = 3;
constexpr auto kStopWait = std::chrono::seconds(60);

std::string PidFile() { return GvMachinePath("run/gvmachine.pid").string(); }

// The daemon's lock, held for its whole life: run/lock/gvmachine, which only
// the machine's own account can open (the pid file is for everyone to read,
// so a lock on it could be held by anyone).
constexpr const char* kDaemonLock = kGvDaemonLockName;

// The device socket's bounds on ordinary users: the defaults, or the REG_DWORD
// values "MaxConnectionsPerAccount", "MaxConnections" and "IdleMilliseconds"
// of HKLM\SYSTEM\CurrentControlSet\Control\DeviceSocket where set (0: no bound).
GvDeviceSocketLimits DeviceSocketLimits() {
  GvDeviceSocketLimits limits;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\DeviceSocket", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return limits;
  auto read = [key](const char* name, unsigned* field) {
    DWORD value = 0, type = 0, size = sizeof value;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
        type == REG_DWORD)
      *field = value;
  };
  read("MaxConnectionsPerAccount", &limits.per_account);
  read("MaxConnections", &limits.ordinary);
  read("IdleMilliseconds", &limits.idle_milliseconds);
  RegCloseKey(key);
  return limits;
}
std::string StatusFile() { return GvMachinePath("run/gvmachine.status").string(); }

// Options shared by the three commands.
struct Options {
  std::string root;
  bool foreground = false;
  bool help = false;
};

std::string CommandUsage(const std::string& command, bool allow_foreground) {
  return "usage: gvmachine " + command + " [--root DIR]" + (allow_foreground ? " [--foreground]" : "") +
         "\n  --root DIR      the machine root (default $GRAVONEL_MACHINE or /var/lib/gravonel)\n" +
         (allow_foreground ? "  --foreground    serve in the foreground instead of leaving a daemon\n" : "");
}

// Parses the options; --help prints the usage to out and sets o->help. A bad
// option is named on err with the usage.
bool ParseOptions(const std::string& command, const std::vector<std::string>& args, bool allow_foreground,
                  Options* o, std::ostream& out, std::ostream& err) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      o->help = true;
    } else if (args[i] == "--root" && i + 1 < args.size()) {
      o->root = args[++i];
    } else if (args[i].rfind("--root=", 0) == 0 && args[i].size() > 7) {
      o->root = args[i].substr(7);
    } else if (allow_foreground && (args[i] == "--foreground" || args[i] == "-f")) {
      o->foreground = true;
    } else {
      err << "gvmachine " << command << ": "
          << (args[i] == "--root" || args[i] == "--root=" ? "--root needs an argument"
                                                          : "unknown option \"" + args[i] + "\"")
          << "\n"
          << CommandUsage(command, allow_foreground);
      return false;
    }
  }
  if (o->help) {
    out << CommandUsage(command, allow_foreground);
    return true;
  }
  if (!o->root.empty()) GvSetMachineRoot(std::filesystem::absolute(o->root));
  return true;
}

// The pid written in the pid file, or 0.
pid_t PidFileText() {
  std::ifstream in(PidFile());
  long pid = 0;
  in >> pid;
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// The pid of the daemon that holds the machine's lock, or 0. A caller that
// may not open the lock (an ordinary user asking for the status) is told
// the pid file's pid while that process lives.
pid_t RunningPid() {
  int fd = GvOpenMachineLockToRead(kDaemonLock);
  if (fd < 0) {
    if (errno != EACCES) return 0;
    pid_t pid = PidFileText();
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM) ? pid : 0;
  }
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held ? PidFileText() : 0;
}

// Replaces the pid file by one holding pid (mode 0644, readable by all).
bool WritePidFile(pid_t pid) {
  std::string temporary = PidFile() + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  std::string text = std::to_string(pid) + "\n";
  bool ok = fchmod(fd, 0644) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok && rename(temporary.c_str(), PidFile().c_str()) == 0;
}

// One line of /proc/self/mountinfo: device number and mount point.
struct Mount {
  long id;
  dev_t device;
  std::string point;
  std::string type;
};

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() + 0 && isdigit(static_cast<unsigned char>(text[i + 1]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<Mount> Mounts() {
  std::vector<Mount> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    fields >> id >> parent >> numbers >> root >> point;
    std::string field, type;
    while (fields >> field && field != "-") {
    }
    fields >> type;
    unsigned major_number = 0, minor_number = 0;
    sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number);
    mounts.push_back({atol(id.c_str()), makedev(major_number, minor_number), Unescape(point), type});
  }
  return mounts;
}

// A mount point as mountinfo spells it, found without touching the mount
// (a hung or dead FUSE mount must not block the caller).
std::string MountSpelling(const std::string& point) {
  std::string text = std::filesystem::absolute(point).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool IsMounted(const std::string& point) {
  std::string wanted = MountSpelling(point);
  for (const Mount& m : Mounts())
    if (m.point == wanted) return true;
  return false;
}

// Whether path is at or below the folder `under` (both without a trailing
// "/").
bool AtOrBelow(const std::string& path, const std::string& under) {
  return path.compare(0, under.size(), under) == 0 && (path.size() == under.size() || path[under.size()] == '/');
}

// The processes (other than this one) using something at or below the mount
// point: their working or root folder, their program, an open or a mapped
// file. Read from /proc by link text only, so a mount that no longer
// answers is never touched. Each as "pid (command)", by pid.
std::vector<std::string> VolumeUsers(const std::string& mount_point) {
  const std::string under = MountSpelling(mount_point);
  std::vector<std::pair<long, std::string>> users;
  DIR* proc = opendir("/proc");
  if (!proc) return {};
  auto uses = [&under](const std::string& link) {
    char target[PATH_MAX + 1];
    ssize_t n = readlink(link.c_str(), target, PATH_MAX);
    return n > 0 && AtOrBelow(std::string(target, static_cast<size_t>(n)), under);
  };
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == getpid()) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    bool in_use = uses(base + "/cwd") || uses(base + "/root") || uses(base + "/exe");
    if (!in_use) {
      if (DIR* fds = opendir((base + "/fd").c_str())) {
        while (dirent* fd = readdir(fds))
          if (fd->d_name[0] != '.' && uses(base + "/fd/" + fd->d_name)) {
            in_use = true;
            break;
          }
        closedir(fds);
      }
    }
    if (!in_use) {
      std::ifstream maps(base + "/maps");
      for (std::string line; !in_use && std::getline(maps, line);) {
        size_t slash = line.find('/');
        in_use = slash != std::string::npos && AtOrBelow(line.substr(slash), under);
      }
    }
    if (!in_use) continue;
    std::string command;
    std::getline(std::ifstream(base + "/comm"), command);
    users.emplace_back(pid, command);
  }
  closedir(proc);
  std::sort(users.begin(), users.end());
  std::vector<std::string> named;
  for (const auto& [pid, command] : users) named.push_back(std::to_string(pid) + " (" + command + ")");
  return named;
}

void WriteStatus(const GvKernel& kernel) {
  std::string temporary = StatusFile() + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "pid " << getpid() << "\n";
    for (const GvMachineDriver& d : kernel.Drivers()) out << "driver " << d.name << " " << d.image << "\n";
  }
  rename(temporary.c_str(), StatusFile().c_str());
}

// The daemon's life after the fork: boots, tells `ready_fd` "ok" or the
// error, serves until SIGTERM/SIGINT, then takes everything down.
int RunDaemon(int ready_fd, int lock_fd, std::ostream& log) {
  auto tell = [&](const std::string& text) {
    if (ready_fd < 0) return;
    (void)!write(ready_fd, text.data(), text.size());
    close(ready_fd);
    ready_fd = -1;
  };
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  umask(022);
  // Requests in flight, open files and listings each hold a descriptor:
  // the soft limit (often 1,024) is raised to the hard one.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) log << "cannot raise the descriptor limit: " << strerror(errno) << "\n";
  }

  (void)lock_fd;  // held, not written: the pid goes to the pid file
  if (!WritePidFile(getpid())) {
    tell("cannot write the pid file " + PidFile() + ": " + strerror(errno) + "\n");
    return kGvExitFailed;
  }

  GvKernel kernel;
  GvFuseFront fuse;
  GvDeviceSocket device_socket;
  std::string error;
  bool up = kernel.Boot(log, &error);
  if (up) {
    for (const GvMachineVolume& v : kernel.Volumes()) {
      if (!fuse.Mount(v, &error)) {
        up = false;
        break;
      }
      log << "volume " << v.letter << ": mounted on " << v.mount_point << "\n";
    }
  }
  if (up) {
    std::map<char, std::string> devices;
    for (const GvMachineVolume& v : kernel.Volumes()) devices[v.letter] = v.device;
    up = device_socket.Start(GvMachinePath(std::string("run/") + kGvKernelSocketName).string(), devices, &error,
                             DeviceSocketLimits());
  }
  if (!up) {
    log << "boot failed: " << error << "\n";
    fuse.Unmount();
    device_socket.Stop();
    kernel.Shutdown(log);
    unlink(PidFile().c_str());
    tell(error + "\n");
    return kGvExitFailed;
  }
  std::vector<std::string> problems;
  if (!gvmachine::StartAutomaticServices(&problems))
    for (const std::string& p : problems) log << "service " << p << "\n";
  WriteStatus(kernel);
  log << "machine up\n";
  log.flush();
  tell("ok");

  int signal_number = 0;
  sigwait(&signals, &signal_number);
  log << "stopping (signal " << signal_number << ")\n";
  // Counts under way end first: the services, the mounts and the device
  // socket would otherwise wait for requests that wait for them.
  kernel.NotifyFileSystemsOfStop(log);
  for (const std::string& name : gvmachine::StopServices()) log << "service " << name << ": killed at stop\n";
  fuse.Unmount();
  device_socket.Stop();
  kernel.Shutdown(log);
  unlink(StatusFile().c_str());
  unlink(PidFile().c_str());
  log << "machine down\n";
  log.flush();
  return kGvExitOk;
}

bool CheckCanRun(const std::string& command, std::ostream& err) {
  if (geteuid() != 0) {
    err << "gvmachine " << command << ": must run as root\n";
    return false;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    err << "gvmachine " << command << ": /dev/fuse is missing or not usable\n";
    return false;
  }
  std::string why;
  if (!GvCheckMachineRoot(&why)) {
    err << "gvmachine " << command << ": " << why << "\n";
    return false;
  }
  return true;
}

}  // namespace

int GvCleanStaleMounts(std::ostream& log) {
  std::vector<GvMachineVolume> volumes;
  std::string error;
  if (!GvReadVolumes(&volumes, &error)) return 0;
  int cleaned = 0;
  for (const GvMachineVolume& v : volumes) {
    std::string wanted = MountSpelling(v.mount_point);
    for (const Mount& m : Mounts()) {
      if (m.point != wanted || m.type.rfind("fuse", 0) != 0) continue;
      // The switch found by the mount's device number is its connection's
      // only when the mount is still listed once the switch is open.
      GvFuseAbortSwitch abort(m.device);
      bool still = false;
      for (const Mount& now : Mounts()) still |= now.id == m.id && now.device == m.device && now.point == m.point;
      if (still) abort.Throw();
      if (umount2(m.point.c_str(), MNT_DETACH) == 0) {
        log << "detached a stale mount on " << m.point << "\n";
        ++cleaned;
      }
    }
  }
  return cleaned;
}

int GvMachineStart(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options o;
  if (!ParseOptions("start", args, true, &o, out, err)) return kGvExitUsage;
  if (o.help) return kGvExitOk;
  if (!CheckCanRun("start", err)) return kGvExitFailed;
  std::filesystem::create_directories(GvMachinePath("run"));
  chmod(GvMachinePath("run").c_str(), 0755);
  std::filesystem::create_directories(GvMachinePath("log"));
  int lock_fd = GvOpenMachineLock(kDaemonLock);
  if (lock_fd < 0) {
    err << "gvmachine start: cannot open " << GvMachineLockFolder() << "/" << kDaemonLock << ": " << strerror(errno)
        << "\n";
    return kGvExitFailed;
  }
  // Others look whether the machine runs by taking the lock shared for a
  // moment: such a look is waited out, a running daemon is not.
  if (GvLockWithin(lock_fd, LOCK_EX, std::chrono::milliseconds(500)) != 0) {
    close(lock_fd);
    err << "gvmachine start: the machine at " << GvMachineRoot().string() << " runs already (pid " << RunningPid()
        << ")\n";
    return kGvExitFailed;
  }
  // A killed daemon's pid goes at once: no one reads it for the new one.
  unlink(PidFile().c_str());
  // A damaged hive would boot a machine without its volumes, drivers and
  // services: it is named and the start refused.
  {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
      close(lock_fd);
      std::string problem = GvRegLastProblem();
      if (problem.empty()) problem = GvRegMachineHivePath() + ": error " + std::to_string(rc);
      err << "gvmachine start: " << (rc == ERROR_BADDB ? "the machine hive is damaged: " : "cannot read the machine hive: ")
          << problem << "\n";
      return kGvExitFailed;
    }
    RegCloseKey(key);
  }
  GvCleanStaleMounts(out);
  out.flush();

  if (o.foreground) {
    int rc = RunDaemon(-1, lock_fd, out);
    close(lock_fd);
    return rc;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    err << "gvmachine start: " << strerror(errno) << "\n";
    return kGvExitFailed;
  }
  std::cout.flush();
  std::cerr.flush();
  pid_t child = fork();
  if (child < 0) {
    err << "gvmachine start: cannot fork: " << strerror(errno) << "\n";
    return kGvExitFailed;
  }
  if (child == 0) {
    close(ready[0]);
    setsid();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    std::string log_path = GvMachinePath("log/gvmachine.log").string();
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    dup2(null, 0);
    dup2(log_fd >= 0 ? log_fd : null, 1);
    dup2(log_fd >= 0 ? log_fd : null, 2);
    std::ofstream log(log_path, std::ios::app);
    int rc = RunDaemon(ready[1], lock_fd, log);
    // _exit runs no destructor: the log's last lines (a failed boot's own)
    // are written out first.
    log.flush();
    _exit(rc);
  }
  close(ready[1]);
  close(lock_fd);  // the child holds the lock through its own descriptor
  std::string answer;
  char buffer[512];
  ssize_t n;
  while ((n = read(ready[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(ready[0]);
  if (answer != "ok") {
    int status = 0;
    waitpid(child, &status, 0);
    err << "gvmachine start: " << (answer.empty() ? "the machine ended while booting\n" : answer)
        << "gvmachine start: the boot's own lines are in " << GvMachinePath("log/gvmachine.log").string() << "\n";
    return kGvExitFailed;
  }
  out << "gvmachine start: machine " << GvMachineRoot().string() << " up (pid " << child << ")\n";
  return kGvExitOk;
}

int GvMachineStop(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options o;
  if (!ParseOptions("stop", args, false, &o, out, err)) return kGvExitUsage;
  if (o.help) return kGvExitOk;
  if (geteuid() != 0) {
    err << "gvmachine stop: must run as root\n";
    return kGvExitFailed;
  }
  std::string why;
  if (!GvCheckMachineRoot(&why)) {
    err << "gvmachine stop: " << why << "\n";
    return kGvExitFailed;
  }
  pid_t pid = RunningPid();
  if (pid <= 0) {
    int cleaned = GvCleanStaleMounts(out);
    out << "gvmachine stop: not running" << (cleaned ? " (stale mounts detached)" : "") << "\n";
    // Service processes left outside the machine (a daemon killed, or a
    // service started while the machine was down) end here too.
    std::string ran, killed;
    for (const gvmachine::ServiceState& s : gvmachine::ServiceStates()) {
      if (s.pid <= 0) continue;
      ran += (ran.empty() ? "" : ", ") + s.name + " (pid " + std::to_string(s.pid) + ")";
      if (!gvmachine::StopService(s.name)) killed += (killed.empty() ? "" : ", ") + s.name;
    }
    if (!ran.empty()) out << "gvmachine stop: services running outside the machine stopped: " << ran << "\n";
    if (!killed.empty()) out << "gvmachine stop: killed as they did not stop in time: " << killed << "\n";
    return kGvExitOk;
  }
  // What still uses a volume loses it with the unmount: said before, each
  // volume's processes named (the first 20).
  std::vector<GvMachineVolume> volumes;
  std::string volume_error;
  if (GvReadVolumes(&volumes, &volume_error)) {
    for (const GvMachineVolume& v : volumes) {
      if (!IsMounted(v.mount_point)) continue;
      std::vector<std::string> users = VolumeUsers(v.mount_point);
      if (users.empty()) continue;
      std::string list;
      for (size_t i = 0; i < users.size() && i < 20; ++i) list += (i ? ", " : "") + users[i];
      if (users.size() > 20) list += " and " + std::to_string(users.size() - 20) + " more";
      out << "gvmachine stop: volume " << v.letter << ": (" << v.mount_point
          << ") is still in use; these processes lose its files and folders: " << list << "\n";
    }
  }
  out.flush();
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (RunningPid() == pid && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (RunningPid() == pid) {
    err << "gvmachine stop: pid " << pid << " did not end in time; killed\n";
    kill(pid, SIGKILL);
    while (RunningPid() == pid) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The daemon may be the child of this process (tests): reap it.
  waitpid(pid, nullptr, WNOHANG);
  GvCleanStaleMounts(out);
  out << "gvmachine stop: stopped (pid " << pid << ")\n";
  return kGvExitOk;
}

int GvMachineStatus(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options o;
  if (!ParseOptions("status", args, false, &o, out, err)) return kGvExitUsage;
  if (o.help) return kGvExitOk;
  std::string why;
  if (!GvCheckMachineRoot(&why)) {
    err << "gvmachine status: " << why << "\n";
    return kGvExitFailed;
  }
  pid_t pid = RunningPid();
  out << "machine " << GvMachineRoot().string() << ": " << (pid > 0 ? "running, pid " + std::to_string(pid)
                                                                     : std::string("not running"))
      << "\n";
  std::vector<GvMachineVolume> volumes;
  std::string error;
  if (GvReadVolumes(&volumes, &error)) {
    for (const GvMachineVolume& v : volumes)
      out << "volume " << v.letter << ": " << (v.fat ? "FAT" : "NTFS") << " " << v.mount_point << " "
          << (IsMounted(v.mount_point) ? "mounted" : "not mounted") << "\n";
  }
  if (pid > 0) {
    std::ifstream status(StatusFile());
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("driver ", 0) == 0) out << line << "\n";
    std::string socket = GvMachinePath(std::string("run/") + kGvKernelSocketName).string();
    struct stat st;
    out << "device socket " << socket << (stat(socket.c_str(), &st) == 0 ? " listening" : " missing") << "\n";
  }
  for (const gvmachine::ServiceState& s : gvmachine::ServiceStates()) {
    out << "service " << s.name << ": " << s.state;
    if (s.pid > 0) out << ", pid " << s.pid << (pid > 0 ? "" : ", outside the machine (\"gvmachine stop\" ends it)");
    out << "\n";
  }
  return pid > 0 ? kGvExitOk : kExitNotRunning;
}
