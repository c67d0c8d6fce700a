/*
 * Starts host programs with posix_spawn in an environment built here, and finds the path of the
 * net program. GvStartProgramWith spawns the program, collects its standard error when asked, and
 * then reaps it, in place or on a detached thread. The error text is read to its end before
 * waitpid, because a child blocked on a full pipe would not exit. A failed start is the returned
 * Win32 code; a program's own failure shows only in exit_code.
 */
#include "win32/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "win32/Error.h"
#include "win32/ErrorMap.h"
#include "win32/Registry.h"

namespace {

// error_fd, when not -1, becomes the program's standard error.
int Spawn(pid_t* pid, const std::string& path, const std::vector<std::string>& args,
          const GvProgramOptions& options, int error_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return ENOMEM;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Collecting the error text sends standard output to /dev/null too, even when null_output is
  // off.
  if (options.null_output || error_fd >= 0) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (error_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, error_fd, 2);
    } else {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
  }
  // The actions run in the order they were added: this must follow the dup2, or error_fd would be
  // closed before it is copied.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Every program starts in "/": the folder its starter runs in (a
  // service's is whatever folder it was started from) may be one an
  // ordinary user can write, and a relative name in a command run as root
  // would act there.
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec, so both are reset here; the flags below make the
  // two settings count.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                       "LANG=C.UTF-8"};
  if (const char* machine = std::getenv("GRAVONEL_MACHINE")) env_text.push_back(std::string("GRAVONEL_MACHINE=") + machine);
  env_text.insert(env_text.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> env;
  // The pointers are taken only once env_text is complete, as a later insertion could move the
  // strings.
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // A failure is the returned error number, not errno; *pid counts only when it is 0.
  int rc = posix_spawn(pid, path.c_str(), &actions, &attr, argv.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Reads fd to its end, keeping the first kGvProgramErrorTextSize bytes in
// *text; closes fd.
void Collect(int fd, std::string* text) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With room for 10 bytes and 4096 read, 10 are kept. Reading goes on with no room left, so the
    // program does not block on a full pipe.
    size_t room = kGvProgramErrorTextSize - std::min(text->size(), kGvProgramErrorTextSize);
    text->append(buffer, std::min(static_cast<size_t>(n), room));
  }
  ::close(fd);
}

DWORD WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  // Follows the shell's convention: a program killed by signal 9 gives 137.
  if (WIFSIGNALED(status)) return static_cast<DWORD>(128 + WTERMSIG(status));
  return 0;
}

}  // namespace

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
  // Gives the program a name as argv[0], and makes argv.begin() + 1 valid below.
  if (argv.empty()) argv.push_back(host_path);
  pid_t pid = -1;
  int error_pipe[2] = {-1, -1};
  const bool collect = wait && options.error_text != nullptr;
  if (collect) {
    options.error_text->clear();
    // O_CLOEXEC keeps both ends out of programs that other threads start meanwhile; the child's
    // copy on descriptor 2 stays open.
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) return GvWin32FromErrno(errno);
  }
  int rc = Spawn(&pid, host_path, argv, options, error_pipe[1]);
  // An executable script without a "#!" line ends up here. Arguments {"job", "-v"} become {"sh",
  // host_path, "-v"}: the old argv[0] gives way to the path.
  if (rc == ENOEXEC) {
    std::vector<std::string> shell_argv = {"sh", host_path};
    shell_argv.insert(shell_argv.end(), argv.begin() + 1, argv.end());
    rc = Spawn(&pid, "/bin/sh", shell_argv, options, error_pipe[1]);
  }
  // The write end must be closed here first, or Collect would wait for an end of file held back by
  // this process itself.
  if (collect) {
    ::close(error_pipe[1]);
    if (rc == 0) {
      Collect(error_pipe[0], options.error_text);
    } else {
      ::close(error_pipe[0]);
    }
  }
  if (rc != 0) return GvWin32FromErrno(rc);
  if (wait) {
    DWORD code = WaitFor(pid);
    if (exit_code) *exit_code = code;
    return ERROR_SUCCESS;
  }
  try {
    // Someone must reap the child, or it stays a zombie; its exit code is dropped and *exit_code
    // is left alone.
    std::thread([pid] { WaitFor(pid); }).detach();
  } catch (...) {
    // No thread to spare: wait here rather than leave a child unreaped.
    WaitFor(pid);
  }
  return ERROR_SUCCESS;
}

std::string GvNetProgramPath() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Programs", 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    char path[1024] = {};
    DWORD type = 0;
    // The byte held back stays zero, so path is terminated even if the stored value is not.
    DWORD size = sizeof path - 1;
    LONG rc = RegQueryValueExA(key, "Net", nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && type == REG_SZ && path[0] != '\0') return path;
  }
  char self[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string folder = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  size_t slash = folder.rfind('/');
  // "/opt/x/tool" gives "/opt/x" and so "/opt/x/net"; when the link cannot be read, the result is
  // "./net".
  folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
  return folder + "/net";
}
