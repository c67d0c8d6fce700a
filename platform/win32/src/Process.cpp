#include "win32/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "win32/Error.h"
#include "win32/ErrorMap.h"
#include "win32/Registry.h"

namespace {

int Spawn(pid_t* pid, const std::string& path, const std::vector<std::string>& args,
          const GvProgramOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return ENOMEM;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.null_output) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.job != nullptr) {
    // A group of its own, which the job's end reaches as a whole.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                       "LANG=C.UTF-8"};
  if (const char* machine = std::getenv("GRAVONEL_MACHINE")) env_text.push_back(std::string("GRAVONEL_MACHINE=") + machine);
  env_text.insert(env_text.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  int rc = posix_spawn(pid, path.c_str(), &actions, &attr, argv.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

// The job's side of a start and of a wait.
struct GvProgramJobAccess {
  // Spawns under the job's lock, so an end of the job either refuses the
  // start or finds the program.
  static int Start(GvProgramJob* job, pid_t* pid, const std::string& path, const std::vector<std::string>& args,
                   const GvProgramOptions& options) {
    std::lock_guard<std::mutex> lock(job->mutex_);
    if (job->terminated_) return ESHUTDOWN;
    int rc = Spawn(pid, path, args, options);
    if (rc == 0) job->running_.insert(*pid);
    return rc;
  }
  // The program has ended but is not reaped yet: its id leaves the job
  // before it can be given to another process.
  static void Ended(GvProgramJob* job, pid_t pid) {
    std::lock_guard<std::mutex> lock(job->mutex_);
    job->running_.erase(pid);
    job->ended_.notify_all();
  }
};

namespace {

DWORD WaitFor(pid_t pid, GvProgramJob* job = nullptr) {
  if (job != nullptr) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    GvProgramJobAccess::Ended(job, pid);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<DWORD>(128 + WTERMSIG(status));
  return 0;
}

}  // namespace

size_t GvProgramJob::Terminate(uint32_t grace_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  terminated_ = true;
  const size_t running = running_.size();
  for (pid_t pid : running_) ::kill(-pid, SIGTERM);
  if (!ended_.wait_for(lock, std::chrono::milliseconds(grace_ms), [&] { return running_.empty(); })) {
    for (pid_t pid : running_) ::kill(-pid, SIGKILL);
  }
  return running;
}

size_t GvProgramJob::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_.size();
}

DWORD GvStartProgram(const std::string& host_path, const std::vector<std::string>& args, bool wait,
                     DWORD* exit_code) {
  GvProgramOptions options;
  options.wait = wait;
  return GvStartProgramWith(host_path, args, options, exit_code);
}

DWORD GvStartProgramWith(const std::string& host_path, const std::vector<std::string>& args,
                         const GvProgramOptions& options, DWORD* exit_code) {
  const bool wait = options.wait;
  std::vector<std::string> argv = args;
  if (argv.empty()) argv.push_back(host_path);
  GvProgramJob* job = options.job;
  pid_t pid = -1;
  auto start = [&](const std::string& path, const std::vector<std::string>& words) {
    return job != nullptr ? GvProgramJobAccess::Start(job, &pid, path, words, options)
                          : Spawn(&pid, path, words, options);
  };
  int rc = start(host_path, argv);
  if (rc == ENOEXEC) {
    std::vector<std::string> shell_argv = {"sh", host_path};
    shell_argv.insert(shell_argv.end(), argv.begin() + 1, argv.end());
    rc = start("/bin/sh", shell_argv);
  }
  if (rc == ESHUTDOWN) return ERROR_SHUTDOWN_IN_PROGRESS;
  if (rc != 0) return GvWin32FromErrno(rc);
  if (wait) {
    DWORD code = WaitFor(pid, job);
    if (exit_code) *exit_code = code;
    return ERROR_SUCCESS;
  }
  try {
    std::thread([pid, job] { WaitFor(pid, job); }).detach();
  } catch (...) {
    // No thread to spare: wait here rather than leave a child unreaped.
    WaitFor(pid, job);
  }
  return ERROR_SUCCESS;
}

std::string GvNetProgramPath() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Programs", 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    char path[1024] = {};
    DWORD type = 0;
    DWORD size = sizeof path - 1;
    LONG rc = RegQueryValueExA(key, "Net", nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && type == REG_SZ && path[0] != '\0') return path;
  }
  char self[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string folder = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
  return folder + "/net";
}
