/*
 * Implements the Win32 service control calls on Linux with registry keys, small files and Unix
 * sockets. A service's settings live under its Services key, its last status in a status file, and
 * controls travel over a socket that the service's own process serves. StartServiceA launches that
 * process and polls the status file until StartServiceCtrlDispatcherA has marked it connected; the
 * dispatcher then runs the service's main function on a thread and answers ControlService until
 * SetServiceStatus reports stopped. Handler registration must come before the first status report.
 * Readers on the control side go through CurrentStatus, which corrects records whose process has
 * died.
 */
#include "win32/Service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "Ascii.h"
#include "nt/Machine.h"
#include "nt/MachineLock.h"
#include "win32/ComputerName.h"
#include "win32/Environment.h"
#include "win32/Error.h"
#include "win32/Registry.h"

struct GvServiceHandle {
  // True for a handle from OpenSCManagerA, false for one from CreateServiceA or OpenServiceA.
  // Checked compares it, so one kind cannot stand in for the other.
  bool manager = false;
  std::string name;  // a service's key name
  DWORD access = 0;
};

namespace {

// How long StartServiceA waits for the dispatcher to come up before it kills the new process.
constexpr int kStartWaitMs = 30000;
// How long ControlService waits for a reply. It is divided by 1000 into whole seconds (30000 gives
// 30), so a value that is not a multiple of 1000 would be cut down.
constexpr int kControlWaitMs = 30000;
constexpr size_t kServiceNameMax = 256;

std::mutex g_handles_mutex;
// Open handles by address. Membership is the proof that a handle is valid: it is looked up here
// before anything reads through the pointer.
std::set<GvServiceHandle*> g_handles;

SC_HANDLE NewHandle(bool manager, std::string name, DWORD access) {
  auto* handle = new (std::nothrow) GvServiceHandle{manager, std::move(name), access};
  if (!handle) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  g_handles.insert(handle);
  return handle;
}

// The handle when it is open and of the kind, else null with
// ERROR_INVALID_HANDLE.
GvServiceHandle* Checked(SC_HANDLE handle, bool manager) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  // The membership test must stay ahead of handle->manager, since a closed handle points to freed
  // memory.
  if (!handle || !g_handles.count(handle) || handle->manager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return handle;
}

// The name becomes both a registry key component and part of a file name. Separators and a leading
// dot are refused, so "a/b" and ".." cannot lead out of the services directory. A name of 256
// bytes passes, one of 257 does not.
bool NameValid(const char* name) {
  if (!name || !*name) return false;
  size_t n = std::strlen(name);
  if (n > kServiceNameMax) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = name[i];
    // The cast keeps bytes from 0x80 up from counting as control characters where char is signed
    // and they would be negative.
    if (c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return name[0] != '.';
}

// The directory has to exist beforehand: the dispatcher checks for it and fails with
// ERROR_PATH_NOT_FOUND otherwise.
std::string ServicesDir() { return GvMachinePath("run/services").string(); }
std::string StatusPath(const std::string& name) { return ServicesDir() + "/" + name + ".status"; }
std::string ControlPath(const std::string& name) { return ServicesDir() + "/" + name + ".ctl"; }

// What the status file holds.
struct StatusRecord {
  SERVICE_STATUS status{};
  // Zero means no process; ProcessAlive answers false for it.
  int pid = 0;
  int connected = 0;  // the dispatcher came up (and serves the control socket unless stopped)
};

// Reads nine blank-separated numbers in the order WriteStatusFile and SpawnDetached write them. A
// pending record looks like "16 2 0 0 0 0 2000 4711 0": type, state, four zeros, wait hint, pid,
// connected. If a number is missing or malformed the result is false and *out keeps its old
// content.
bool ReadStatusFile(const std::string& name, StatusRecord* out) {
  std::ifstream in(StatusPath(name));
  if (!in) return false;
  StatusRecord r;
  SERVICE_STATUS& s = r.status;
  if (!(in >> s.dwServiceType >> s.dwCurrentState >> s.dwControlsAccepted >> s.dwWin32ExitCode >>
        s.dwServiceSpecificExitCode >> s.dwCheckPoint >> s.dwWaitHint >> r.pid >> r.connected)) {
    return false;
  }
  *out = r;
  return true;
}

// Replaces the status file whole (temporary file, then rename). Returns a
// Win32 code.
DWORD WriteStatusFile(const std::string& name, const StatusRecord& r) {
  std::string path = StatusPath(name);
  // The pid in the name keeps two processes that write the same service's status from sharing a
  // temporary file. It lies beside the target because rename replaces a file atomically only
  // within one file system.
  std::string temp = path + "." + std::to_string(getpid()) + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  // With O_CREAT, ENOENT can only come from a missing directory, not from the file itself.
  if (fd < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
  const SERVICE_STATUS& s = r.status;
  // Seven unsigned numbers of up to 10 digits, two ints of up to 11 characters and nine separators
  // make 101 characters at most, so the line is not cut.
  char line[256];
  int n = std::snprintf(line, sizeof line, "%u %u %u %u %u %u %u %d %d\n", s.dwServiceType, s.dwCurrentState,
                        s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint,
                        s.dwWaitHint, r.pid, r.connected);
  bool ok = ::write(fd, line, static_cast<size_t>(n)) == n;
  ::close(fd);
  // A reader sees either the old record or the new one, because the target name changes only after
  // the whole line is written.
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return ERROR_WRITE_FAULT;
  }
  return ERROR_SUCCESS;
}

// Whether the process lives (a zombie counts as gone).
bool ProcessAlive(int pid) {
  // For kill, 0 means the caller's process group and negative numbers mean groups or every
  // process, so these must not reach it.
  if (pid <= 0) return false;
  // EPERM means the process exists but belongs to someone else, so it still counts as alive.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name stands in parentheses and may itself hold blanks and ')', so the last ')' is
  // the one that ends it. In "4711 (a) b) S 1" it is at index 10 and the state letter at 12.
  size_t close = text.rfind(')');
  // Without a usable stat line the answer from kill stands.
  if (close != std::string::npos && close + 2 < text.size()) {
    char state = text[close + 2];
    if (state == 'Z' || state == 'X') return false;
  }
  return true;
}

// The status of a service without a status file.
StatusRecord NeverStarted() {
  StatusRecord r;
  r.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  r.status.dwCurrentState = SERVICE_STOPPED;
  return r;
}

// The service's status as the control side sees it.
StatusRecord CurrentStatus(const std::string& name) {
  StatusRecord r;
  if (!ReadStatusFile(name, &r)) return NeverStarted();
  // A record naming a process that is gone may have been read just before
  // the process reported stopped and ended. Once the process is seen gone,
  // all it wrote is in the file, so the record is read again; only a record
  // read after that which still names it unstopped means it ended without
  // stopping. A new start may have replaced the record meanwhile: that one
  // is judged the same way (a few times at most).
  for (int reads = 1; r.status.dwCurrentState != SERVICE_STOPPED && !ProcessAlive(r.pid); ++reads) {
    StatusRecord again;
    if (!ReadStatusFile(name, &again)) return NeverStarted();
    // Has to be worked out before r is overwritten, as it compares the pids of two successive
    // reads.
    bool same_process = again.pid == r.pid;
    r = again;
    if (r.status.dwCurrentState == SERVICE_STOPPED) break;
    // If pid 100 is gone and the second read still names 100, the matter is settled at once. If
    // each read names yet another dead pid, the fourth reread ends the loop.
    if (same_process || reads == 4) {
      // Only the returned copy is changed; the file keeps what the process last wrote, so each
      // later call comes to this result afresh.
      r.status.dwCurrentState = SERVICE_STOPPED;
      r.status.dwControlsAccepted = 0;
      r.status.dwCheckPoint = 0;
      r.status.dwWaitHint = 0;
      r.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
      r.connected = 0;
      break;
    }
  }
  return r;
}

// May the caller start and control services: root, or the owner of the
// machine root (a test machine).
bool MayControl() {
  if (::geteuid() == 0) return true;
  struct stat st{};
  // A machine root that cannot be examined counts as not owned.
  return ::stat(GvMachineRoot().c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// The credentials are those the kernel recorded when the peer connected, not something the peer
// sends. Root may control any service; otherwise the peer must run as the same user as the
// service.
bool PeerMayControl(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == ::geteuid();
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The terminator must fit too: with the 108 bytes Linux gives sun_path, a path of 107 bytes
  // passes and one of 108 is refused.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The reply of the dispatcher to one control.
struct ControlReply {
  // A Win32 code, or zero when the handler was called. The struct crosses the socket as raw bytes
  // in one message, so dispatcher and controller must agree on its layout; ControlService takes a
  // reply of another length as no answer.
  DWORD error;
  SERVICE_STATUS status;
};

// --- The dispatcher of this process ---

constexpr SERVICE_STATUS_HANDLE kStatusHandle = 0x5356;  // the one status handle of a process

// Shared by the dispatcher loop and the threads on which the service registers its handler and
// reports its status. The mutex guards every other field.
struct Dispatcher {
  std::mutex mutex;
  // Claimed before the socket is made and dropped when the dispatcher ends or fails to come up, so
  // there is one dispatcher at a time in a process.
  bool running = false;
  std::string name;
  LPHANDLER_FUNCTION handler = nullptr;
  bool registered = false;
  // The last status that reached the status file, apart from the start pending one set at the
  // beginning. Controls are judged against it and replies carry it.
  SERVICE_STATUS last{};
  bool stopped = false;
  // Set to -1 under the mutex when the loop ends, so SetServiceStatus does not write to a
  // descriptor number that has been closed and perhaps reused.
  int wake_fd = -1;
};

// A function-local static is built on first use, and C++ makes that happen once even when several
// threads arrive together.
Dispatcher& TheDispatcher() {
  static Dispatcher d;
  return d;
}

std::string ReadStringValue(HKEY key, const char* value) {
  char buffer[4096];
  // One byte is held back because registry strings may be stored without their terminator: 4095
  // bytes of data still leave buffer[4095] for it.
  DWORD size = sizeof buffer - 1, type = 0;
  if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) {
    return "";
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return "";
  buffer[size < sizeof buffer ? size : sizeof buffer - 1] = '\0';
  return buffer;
}

// Leaves *out alone when the value is missing or of another type, so callers set their default
// first and may ignore the result.
bool ReadDwordValue(HKEY key, const char* value, DWORD* out) {
  DWORD data = 0, size = sizeof data, type = 0;
  if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    return false;
  }
  *out = data;
  return true;
}

// Returns the registry code without setting the last error, so each caller can map a missing key
// to its own meaning. On success the caller closes the key.
LONG OpenServiceKey(const std::string& name, REGSAM access, HKEY* key) {
  std::string path = std::string(kGvServicesKey) + "\\" + name;
  return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, key);
}

// Splits an image path into words: a first word in double quotes may hold
// blanks; the others are parted at blanks.
std::vector<std::string> SplitImagePath(const std::string& text) {
  // For example, "/opt/my svc/run" in quotes followed by -a b gives three words: /opt/my svc/run,
  // -a and b. Quotes after the first word are ordinary characters and do not hold blanks together.
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && text[i] == '"') {
    size_t end = text.find('"', i + 1);
    // An unclosed quote yields no words at all, which StartServiceA reports as
    // ERROR_FILE_NOT_FOUND.
    if (end == std::string::npos) return {};
    words.push_back(text.substr(i + 1, end - i - 1));
    i = end + 1;
  }
  std::istringstream rest(text.substr(i));
  std::string word;
  while (rest >> word) words.push_back(word);
  return words;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Starts argv as a process of its own (not a child of this one). Returns its
// pid, or -1 with errno.
// Before it runs the image, the new process writes its own pending status:
// status_prefix, its pid and " 0\n" into status_temp, renamed to
// status_path, so the status names it before its dispatcher can write. It
// runs in work_dir ("/" when that cannot be entered).
int SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
                  const std::string& status_prefix, const std::string& status_temp, const std::string& status_path,
                  const std::string& work_dir) {
  // The pointer arrays are built before the fork. In a process with several threads another thread
  // may hold the heap lock at that moment, so the child must not allocate. The arrays point into
  // argv and env, which have to outlive this call.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  if (child == 0) {
    ::setsid();
    // The second fork makes the service an orphan that the system reaps: the first child exits at
    // once and is the only one the caller has to wait for. The service is also no session leader,
    // so it does not gain a controlling terminal by opening one.
    pid_t grandchild = ::fork();
    // This branch also takes a failed fork: -1 goes through the pipe and the caller sees it as a
    // failed start.
    if (grandchild != 0) {
      int value = grandchild;
      if (::write(report[1], &value, sizeof value) < 0) _exit(1);
      _exit(0);
    }
    {
      char digits[16];
      int n = 0;
      // The pid is turned into text by hand because formatting functions are not meant for use
      // between fork and exec. Digits come out last first: 4711 is stored as "1174" and reversed
      // below.
      for (unsigned v = static_cast<unsigned>(::getpid()); v; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
      char pid_text[16];
      for (int i = 0; i < n; ++i) pid_text[i] = digits[n - 1 - i];
      int sfd = ::open(status_temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      // Failing to write the record does not stop the launch; the status then first names this
      // process when its dispatcher writes it.
      if (sfd >= 0) {
        bool ok = ::write(sfd, status_prefix.data(), status_prefix.size()) ==
                      static_cast<ssize_t>(status_prefix.size()) &&
                  ::write(sfd, pid_text, static_cast<size_t>(n)) == n && ::write(sfd, " 0\n", 3) == 3;
        ::close(sfd);
        if (!ok || ::rename(status_temp.c_str(), status_path.c_str()) != 0) ::unlink(status_temp.c_str());
      }
    }
    // The service works in its machine's root, never in the folder it was
    // started from: nothing it names relatively lands in a caller's folder.
    if (::chdir(work_dir.c_str()) != 0 && ::chdir("/") != 0) _exit(127);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    if (out_fd >= 0) {
      ::dup2(out_fd, 1);
      ::dup2(out_fd, 2);
    }
    // Only the standard descriptors go on to the service.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::execve(args[0], args.data(), envp.data());
    // Reached when the image cannot be run. StartServiceA then finds the process gone and records
    // the failed start.
    _exit(127);
  }
  ::close(report[1]);
  int pid = -1;
  // The parent's own write end is closed first; otherwise this read would never see the end of the
  // pipe if the first child died without writing.
  ssize_t got = ::read(report[0], &pid, sizeof pid);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != sizeof pid || pid <= 0) {
    errno = ECHILD;
    return -1;
  }
  return pid;
}

}  // namespace

// --- In the service's process ---

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  // Turns the calling thread into the service's control loop. It returns TRUE only after
  // SetServiceStatus has reported SERVICE_STOPPED, and FALSE at once if the dispatcher cannot come
  // up.
  if (!table) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // StartServiceA puts this variable in the service's environment. A program run by hand normally
  // lacks it and gets the connect error.
  const char* wanted = std::getenv("GRAVONEL_SERVICE");
  if (!wanted || !NameValid(wanted)) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  LPSERVICE_MAIN_FUNCTIONA main_function = nullptr;
  std::string name;
  // The table ends at an entry with a null name. Entries without a function are passed over.
  for (const SERVICE_TABLE_ENTRYA* e = table; e->lpServiceName; ++e) {
    if (GvAsciiEqualNoCase(e->lpServiceName, wanted) && e->lpServiceProc) {
      main_function = e->lpServiceProc;
      // The table's spelling goes to the main function as its first argument; it may differ in
      // case from the name in the environment.
      name = e->lpServiceName;
      break;
    }
  }
  if (!main_function) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  std::string key_name = wanted;  // files are named as the Services key names the service
  Dispatcher& d = TheDispatcher();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.running) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    StatusRecord current;
    // Another live process already serves this name. The own pid is left out because exec keeps
    // the pid, so the pending record written before the image ran names this very process.
    if (ReadStatusFile(key_name, &current) && current.pid != getpid() && current.connected &&
        current.status.dwCurrentState != SERVICE_STOPPED && ProcessAlive(current.pid)) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    d.running = true;
    d.name = key_name;
    d.handler = nullptr;
    d.registered = false;
    d.stopped = false;
    // Until the service reports for itself it counts as start pending and accepting no controls.
    d.last = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  }
  // Gives up the claim on running so that a later call can try again. It takes the mutex itself
  // and must therefore be called without it.
  auto fail = [&](DWORD code, int fd) {
    if (fd >= 0) ::close(fd);
    std::lock_guard<std::mutex> lock(d.mutex);
    d.running = false;
    SetLastError(code);
    return FALSE;
  };
  struct stat st{};
  if (::stat(ServicesDir().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(ERROR_PATH_NOT_FOUND, -1);

  std::string control_path = ControlPath(key_name);
  sockaddr_un addr;
  if (!FillAddress(control_path, &addr)) return fail(ERROR_INVALID_NAME, -1);
  // SOCK_SEQPACKET keeps message boundaries, so one recv yields one whole control or one whole
  // reply.
  int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0) return fail(ERROR_NO_SYSTEM_RESOURCES, -1);
  ::unlink(control_path.c_str());
  // The mask makes bind create the socket with mode 0600 from the start (0777 without 0177). The
  // old file is removed first, as bind fails on an existing path. The mask belongs to the whole
  // process and is put back right after.
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (bound != 0 || ::chmod(control_path.c_str(), 0600) != 0 || ::listen(listener, 16) != 0) {
    return fail(ERROR_ACCESS_DENIED, listener);
  }
  // Lets SetServiceStatus interrupt the poll when the service stops, instead of leaving it to the
  // timeout.
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::unlink(control_path.c_str());
    return fail(ERROR_NO_SYSTEM_RESOURCES, listener);
  }
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.wake_fd = wake;
    // Written only once the socket listens: StartServiceA returns success on seeing connected, and
    // its caller may send a control straight away.
    StatusRecord r;
    r.status = d.last;
    r.pid = getpid();
    r.connected = 1;
    WriteStatusFile(key_name, r);
  }

  // The service's main function on its own thread.
  std::thread([main_function, name]() {
    // The thread works on its own copies because it is detached and may still run after this
    // function has returned. argv needs writable text, hence the second copy.
    std::string arg0 = name;
    char* argv[2] = {arg0.data(), nullptr};
    main_function(1, argv);
  }).detach();

  for (;;) {
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      if (d.stopped) break;
    }
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    // The one-second limit makes the loop look at stopped again even without a wake. Timeouts and
    // interrupted calls both come back to the top.
    int n = ::poll(fds, 2, 1000);
    if (n <= 0) continue;
    if (fds[1].revents) {
      uint64_t value;
      // Reading resets the eventfd counter; left unread, it would make every following poll return
      // immediately.
      if (::read(wake, &value, sizeof value) < 0) {
      }
      continue;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    if (!PeerMayControl(peer)) {
      ::close(peer);
      continue;
    }
    // Peers are served one after another, so one that connects and sends nothing may hold up the
    // rest for five seconds at most.
    timeval tv{5, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    DWORD control = 0;
    if (::recv(peer, &control, sizeof control, 0) != sizeof control) {
      ::close(peer);
      continue;
    }
    // Starts as zero, which further down means that no reason for a refusal has been chosen yet.
    ControlReply reply{};
    LPHANDLER_FUNCTION handler = nullptr;
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      DWORD state = d.last.dwCurrentState;
      DWORD accepted = d.last.dwControlsAccepted;
      // Stays true for controls from 1 to 255 that no branch names, such as
      // SERVICE_CONTROL_INTERROGATE and user-defined codes: with a handler and an unstopped
      // service they go through whatever the accepted mask says.
      bool allowed = true;
      if (control == 0 || control > 255) {
        reply.error = ERROR_INVALID_SERVICE_CONTROL;
        allowed = false;
      } else if (state == SERVICE_STOPPED || !d.handler) {
        reply.error = state == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        allowed = false;
      } else if (control == SERVICE_CONTROL_STOP) {
        // A second stop is refused while the first is being carried out, even if the service still
        // lists stop as accepted.
        allowed = (accepted & SERVICE_ACCEPT_STOP) && state != SERVICE_STOP_PENDING;
      } else if (control == SERVICE_CONTROL_SHUTDOWN) {
        allowed = (accepted & SERVICE_ACCEPT_SHUTDOWN) != 0;
      } else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) {
        allowed = (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) != 0;
      }
      if (allowed) {
        handler = d.handler;
      } else if (reply.error == 0) {
        reply.error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      }
    }
    // Called without the mutex, since a handler usually calls SetServiceStatus, which locks it;
    // holding it here would deadlock.
    if (handler) handler(control);
    {
      // Read again after the handler so the reply shows what it reported, for instance
      // SERVICE_STOP_PENDING. If the handler already reported stopped, this reply still goes out
      // before the loop ends.
      std::lock_guard<std::mutex> lock(d.mutex);
      reply.status = d.last;
    }
    ::send(peer, &reply, sizeof reply, MSG_NOSIGNAL);
    ::close(peer);
  }

  ::unlink(control_path.c_str());
  ::close(listener);
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    ::close(d.wake_fd);
    d.wake_fd = -1;
    d.running = false;
    d.registered = false;
    d.handler = nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Works only while the dispatcher runs, which in practice means from the service's main function.
// Calling it again replaces the handler and returns the same handle.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR name, LPHANDLER_FUNCTION handler) {
  Dispatcher& d = TheDispatcher();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.running || !name || !GvAsciiEqualNoCase(name, d.name) || !handler) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return 0;
  }
  d.handler = handler;
  d.registered = true;
  return kStatusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  Dispatcher& d = TheDispatcher();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (handle != kStatusHandle || !d.running || !d.registered) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The states run without gaps from SERVICE_STOPPED (1) to SERVICE_PAUSED (7), so a range test
  // covers them.
  if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  StatusRecord r;
  r.status = *status;
  r.pid = getpid();
  // A stopped status keeps the mark: the dispatcher came up, so the start
  // that waits for it succeeded whatever the service did next.
  r.connected = 1;
  // The file comes first. If it cannot be written, last and stopped stay as they were, and the
  // dispatcher goes on with the state the control side can still read.
  DWORD rc = WriteStatusFile(d.name, r);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return FALSE;
  }
  d.last = *status;
  if (status->dwCurrentState == SERVICE_STOPPED) {
    // Set before the wake is written and under the mutex, so the loop finds it true once it wakes.
    // After the dispatcher has ended, further reports fail with ERROR_INVALID_HANDLE.
    d.stopped = true;
    uint64_t one = 1;
    if (d.wake_fd >= 0 && ::write(d.wake_fd, &one, sizeof one) < 0) {
    }
  }
  return TRUE;
}

// --- Service control ---

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access) {
  // Only the local machine is served: null, an empty name, "." or its own computer name, with or
  // without two leading backslashes and in any case. With a computer called BOX, \\box is
  // accepted.
  if (machine && *machine && std::strcmp(machine, ".") != 0) {
    const char* bare = machine;
    if (bare[0] == '\\' && bare[1] == '\\') bare += 2;
    char computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof computer;
    if (!GetComputerNameA(computer, &size) || !GvAsciiEqualNoCase(bare, computer)) {
      SetLastError(ERROR_BAD_NETPATH);
      return nullptr;
    }
  }
  if (database && std::strcmp(database, "ServicesActive") != 0) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  return NewHandle(true, "", access);
}

// Registers a service by writing its registry key; nothing is started and no status file is made,
// so the new service reads as stopped.
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR display, DWORD access, DWORD type, DWORD start,
                         DWORD error_control, LPCSTR image, LPCSTR load_order, LPDWORD tag, LPCSTR dependencies,
                         LPCSTR account, LPCSTR password) {
  if (!Checked(manager, true)) return nullptr;
  if (!NameValid(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  bool driver = type == SERVICE_KERNEL_DRIVER || type == SERVICE_FILE_SYSTEM_DRIVER;
  // The program (the first word, quoted when it holds blanks) must be absolute.
  bool absolute = image && (image[0] == '/' || (image[0] == '"' && image[1] == '/'));
  // Arguments that cannot be honoured (load order, tag, dependencies, password) are refused rather
  // than dropped silently.
  if ((type != SERVICE_WIN32_OWN_PROCESS && !driver) || start > SERVICE_DISABLED || !absolute || load_order ||
      tag || dependencies || password) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string path = std::string(kGvServicesKey) + "\\" + name;
  HKEY key = nullptr;
  DWORD disposition = 0;
  // This call creates or opens the key in one step and the disposition tells which, so of two
  // callers creating the same name only one gets past the check below.
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            &disposition);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  if (disposition == REG_OPENED_EXISTING_KEY) {
    RegCloseKey(key);
    SetLastError(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  // Text is stored as REG_EXPAND_SZ with its terminator counted in, so a %NAME% in the image path
  // stays as written and is expanded at each start.
  auto set_text = [&](const char* value, const char* text) {
    return RegSetValueExA(key, value, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>(std::strlen(text) + 1));
  };
  auto set_dword = [&](const char* value, DWORD data) {
    return RegSetValueExA(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
  };
  // The first failure skips the remaining values and keeps its code in rc.
  rc = set_text("ImagePath", image);
  if (rc == ERROR_SUCCESS) rc = set_dword("Type", type);
  if (rc == ERROR_SUCCESS) rc = set_dword("Start", start);
  if (rc == ERROR_SUCCESS) rc = set_dword("ErrorControl", error_control);
  if (rc == ERROR_SUCCESS) rc = set_text("DisplayName", display ? display : name);
  if (rc == ERROR_SUCCESS) rc = set_text("ObjectName", account ? account : "LocalSystem");
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    // Nothing half made stays behind.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  return NewHandle(false, name, access);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access) {
  if (!Checked(manager, true)) return nullptr;
  if (!NameValid(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  HKEY key = nullptr;
  LONG rc = OpenServiceKey(name, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) {
    // A missing key simply means there is no such service; other registry errors are passed on
    // unchanged.
    SetLastError(rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : static_cast<DWORD>(rc));
    return nullptr;
  }
  // The key's own spelling names the service's files.
  RegCloseKey(key);
  return NewHandle(false, name, access);
}

// Blocks until the new process's dispatcher is up, the process ends or kStartWaitMs runs out. TRUE
// means the dispatcher connected, not that the service is running: it may still be start pending,
// and GvWaitServiceState can wait for more. Start arguments are not supported.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv) {
  GvServiceHandle* h = Checked(service, false);
  if (!h) return FALSE;
  if (argc != 0 || argv) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!MayControl()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A service runs only inside its running machine: outside it no volume is
  // mounted and no filter answers, and nothing would stop it.
  if (!GvMachineRunning()) {
    SetLastError(ERROR_SERVICE_DEPENDENCY_FAIL);
    return FALSE;
  }
  HKEY key = nullptr;
  LONG rc = OpenServiceKey(h->name, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) {
    // The key was there when the handle was made, so its absence now means the service was deleted
    // meanwhile.
    SetLastError(rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_MARKED_FOR_DELETE : static_cast<DWORD>(rc));
    return FALSE;
  }
  std::string image = ReadStringValue(key, "ImagePath");
  // Defaults for values that are missing or of the wrong type.
  DWORD start = SERVICE_DEMAND_START, type = SERVICE_WIN32_OWN_PROCESS;
  ReadDwordValue(key, "Start", &start);
  ReadDwordValue(key, "Type", &type);
  RegCloseKey(key);
  if (start == SERVICE_DISABLED) {
    SetLastError(ERROR_SERVICE_DISABLED);
    return FALSE;
  }
  if (!(type & SERVICE_WIN32)) {
    SetLastError(ERROR_INVALID_PARAMETER);  // drivers are loaded by the machine
    return FALSE;
  }
  StatusRecord current = CurrentStatus(h->name);
  if (current.status.dwCurrentState != SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
  }
  // The first call only asks for the size, terminator included; the resize afterwards cuts the
  // string back to its real text.
  DWORD need = ExpandEnvironmentStringsA(image.c_str(), nullptr, 0);
  std::string expanded(need ? need : 1, '\0');
  ExpandEnvironmentStringsA(image.c_str(), expanded.data(), static_cast<DWORD>(expanded.size()));
  expanded.resize(std::strlen(expanded.c_str()));
  std::vector<std::string> words = SplitImagePath(expanded);
  // Absoluteness is tested again after expansion, because a variable may have changed the first
  // word.
  if (words.empty() || words[0].empty() || words[0][0] != '/' || ::access(words[0].c_str(), X_OK) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }

  // The environment is built from nothing, so the service sees only what is listed here.
  // GRAVONEL_SERVICE and GRAVONEL_MACHINE are also how GvIsServiceProcess recognises the process
  // later.
  std::vector<std::string> env;
  const char* path_env = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path_env ? path_env : "/usr/sbin:/usr/bin:/sbin:/bin"));
  env.push_back("GRAVONEL_MACHINE=" + GvMachineRoot().string());
  env.push_back("GRAVONEL_SERVICE=" + h->name);
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "TZ", "GRAVONEL_RSH"}) {
    if (const char* value = std::getenv(pass)) env.push_back(std::string(pass) + "=" + value);
  }
  std::filesystem::create_directories(GvMachinePath("log"));
  std::string out_path = GvMachinePath("log/" + h->name + ".out").string();
  // Output of successive runs is appended. If the file cannot be opened, the service keeps the
  // starter's standard output and error.
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);

  // The new process marks itself start pending before the image runs, so a
  // second start is refused while this one waits.
  char prefix[128];
  // Seven of the nine status numbers, ending in a wait hint of 2000 ms; SpawnDetached adds the pid
  // and the connected mark.
  std::snprintf(prefix, sizeof prefix, "%u %u 0 0 0 0 2000 ", SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING);
  std::string status_path = StatusPath(h->name);
  int pid = SpawnDetached(words, env, out_fd, prefix, status_path + ".start.tmp", status_path,
                          GvMachineRoot().string());
  if (out_fd >= 0) ::close(out_fd);
  if (pid <= 0) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return FALSE;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Whether the process lives is asked before its status is read: a
    // process seen gone has written all it ever will, so a stopped status it
    // wrote just before it ended is found here and not overwritten below.
    bool alive = ProcessAlive(pid);
    StatusRecord r;
    // The pid test skips a record left by an earlier run, which would otherwise pass for the
    // result of this start.
    if (ReadStatusFile(h->name, &r) && r.pid == pid && (r.connected || r.status.dwCurrentState == SERVICE_STOPPED)) {
      // Stopped before its dispatcher came up: the start failed. A service
      // that came up and stopped at once was started, as when this looks
      // before it stops.
      if (!r.connected) {
        SetLastError(r.status.dwWin32ExitCode ? r.status.dwWin32ExitCode : ERROR_SERVICE_REQUEST_TIMEOUT);
        return FALSE;
      }
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    // The process was already gone before the read above, so no further record can come from it.
    if (!alive) break;
    SleepMs(10);
  }
  if (ProcessAlive(pid)) ::kill(pid, SIGKILL);
  // Replaces the pending record, so later queries show the timeout as exit code rather than
  // ERROR_PROCESS_ABORTED.
  StatusRecord gone;
  gone.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_SERVICE_REQUEST_TIMEOUT, 0, 0, 0};
  gone.pid = pid;
  WriteStatusFile(h->name, gone);
  SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
  return FALSE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  GvServiceHandle* h = Checked(service, false);
  if (!h) return FALSE;
  if (!status || control == 0 || control > 255) {
    SetLastError(!status ? ERROR_INVALID_PARAMETER : ERROR_INVALID_SERVICE_CONTROL);
    return FALSE;
  }
  if (!MayControl()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The caller's status is filled in even when the call fails below, so it can see the state that
  // led to the refusal.
  StatusRecord current = CurrentStatus(h->name);
  *status = current.status;
  if (current.status.dwCurrentState == SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  // The process exists but its dispatcher has not come up, so there is no socket to talk to yet.
  if (!current.connected) {
    SetLastError(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    return FALSE;
  }
  sockaddr_un addr;
  if (!FillAddress(ControlPath(h->name), &addr)) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return FALSE;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    // EACCES comes from the socket's permissions; other failures mean nobody listens there any
    // more.
    SetLastError(e == EACCES ? ERROR_ACCESS_DENIED : ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  timeval tv{kControlWaitMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ControlReply reply{};
  bool sent = ::send(fd, &control, sizeof control, MSG_NOSIGNAL) == sizeof control;
  ssize_t got = sent ? ::recv(fd, &reply, sizeof reply, 0) : -1;
  // Saved at once because close and the file reads below may change errno.
  int e = errno;
  ::close(fd);
  if (got != static_cast<ssize_t>(sizeof reply)) {
    // The dispatcher went away (the service stopped) or did not answer.
    StatusRecord after = CurrentStatus(h->name);
    *status = after.status;
    // A receive that ran into its time limit gives EAGAIN. An ended connection gives zero bytes or
    // another error and is reported as not active.
    SetLastError(got < 0 && (e == EAGAIN || e == EWOULDBLOCK) ? ERROR_SERVICE_REQUEST_TIMEOUT
                                                              : ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  *status = reply.status;
  if (reply.error != ERROR_SUCCESS) {
    SetLastError(reply.error);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  GvServiceHandle* h = Checked(service, false);
  if (!h) return FALSE;
  if (!status) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *status = CurrentStatus(h->name).status;
  return TRUE;
}

// Removes the registry key only. A running process and its status file stay, and so do open
// handles; StartServiceA on such a handle reports ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL DeleteService(SC_HANDLE service) {
  GvServiceHandle* h = Checked(service, false);
  if (!h) return FALSE;
  std::string path = std::string(kGvServicesKey) + "\\" + h->name;
  LONG rc = RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : static_cast<DWORD>(rc));
    return FALSE;
  }
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  // erase looks up and removes in one step under the lock, so a second close of the same handle
  // fails instead of freeing it twice.
  if (!handle || !g_handles.erase(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete handle;
  return TRUE;
}

std::vector<std::string> GvAutomaticServices() {
  std::vector<std::string> names;
  HKEY services = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kGvServicesKey, 0, KEY_READ, &services) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    // Holds the longest valid name, 256 bytes, with its terminator. size is set anew on each round
    // because the call overwrites it with the length found.
    char name[kServiceNameMax + 2];
    DWORD size = sizeof name;
    if (RegEnumKeyExA(services, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY key = nullptr;
    if (RegOpenKeyExA(services, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    // Defaults that keep a key with missing values off the list.
    DWORD type = 0, start = SERVICE_DISABLED;
    ReadDwordValue(key, "Type", &type);
    ReadDwordValue(key, "Start", &start);
    RegCloseKey(key);
    if ((type & SERVICE_WIN32) && start == SERVICE_AUTO_START) names.push_back(name);
  }
  RegCloseKey(services);
  return names;
}

// The wanted state is compared first, so waiting for SERVICE_STOPPED succeeds on a stopped
// service, while a wait for another state gives up as soon as the service stops. With 0
// milliseconds the state is still looked at once.
BOOL GvWaitServiceState(SC_HANDLE service, DWORD state, DWORD milliseconds) {
  GvServiceHandle* h = Checked(service, false);
  if (!h) return FALSE;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    DWORD now = CurrentStatus(h->name).status.dwCurrentState;
    if (now == state) return TRUE;
    if (now == SERVICE_STOPPED) {
      SetLastError(ERROR_SERVICE_NOT_ACTIVE);
      return FALSE;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
      return FALSE;
    }
    SleepMs(10);
  }
}

// Zero stands for a bad handle as well as for a stopped service.
int GvServiceProcessId(SC_HANDLE service) {
  GvServiceHandle* h = Checked(service, false);
  if (!h) return 0;
  StatusRecord r = CurrentStatus(h->name);
  return r.status.dwCurrentState == SERVICE_STOPPED ? 0 : r.pid;
}

// Tells by the environment a process was started with whether it is this service of this machine.
// When that environment cannot be opened the answer is true, and the process is treated as the
// service.
bool GvIsServiceProcess(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return true;
  // A leading null byte lets the first variable be searched like the others, with one on both
  // sides. Looking for service "foo" then finds neither "foobar" nor a variable whose name merely
  // ends in GRAVONEL_SERVICE.
  std::string text(1, '\0');
  text.append((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.find(std::string(1, '\0') + "GRAVONEL_SERVICE=" + name + '\0') == std::string::npos) return false;
  size_t at = text.find(std::string(1, '\0') + "GRAVONEL_MACHINE=");
  if (at == std::string::npos) return false;
  // Skips the null byte and the 17 characters of "GRAVONEL_MACHINE=", so at points to the value,
  // which runs to the next null byte.
  at += 18;
  std::error_code ec;
  // Both paths are resolved so that symbolic links or dots in one spelling do not make the same
  // root look different.
  auto root = std::filesystem::weakly_canonical(GvMachineRoot(), ec);
  auto theirs = std::filesystem::weakly_canonical(text.substr(at, text.find('\0', at) - at), ec);
  return root == theirs;
}

// TRUE means the service is down without force, or there was nothing to stop, which includes an
// invalid handle. FALSE means it outlived the time limit and was killed. All the waits share one
// deadline.
BOOL GvStopServiceAndWait(SC_HANDLE service, DWORD milliseconds) {
  GvServiceHandle* h = Checked(service, false);
  int pid = h ? GvServiceProcessId(service) : 0;
  if (pid <= 0) return TRUE;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  auto left = [&deadline] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped because a negative rest would turn into a huge unsigned wait: -5 would become
    // 4294967291 ms.
    return static_cast<DWORD>(std::max<int64_t>(0, ms.count()));
  };
  // A service still starting accepts no stop: let it finish starting first.
  // Until its image runs, a process just started has the starter's
  // environment, so whether it is the service is asked after that wait.
  SERVICE_STATUS status{};
  if (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_START_PENDING)
    GvWaitServiceState(service, SERVICE_RUNNING, left());
  // A status file left from before may name a pid another process has
  // taken since: that process is no service of this machine and is left
  // alone.
  if (!GvIsServiceProcess(pid, h->name)) return TRUE;
  // The result is not needed: a service that refuses the stop stays alive and is caught at the
  // deadline, and one already gone ends the waits at once.
  ControlService(service, SERVICE_CONTROL_STOP, &status);
  GvWaitServiceState(service, SERVICE_STOPPED, left());
  // The process ends with its dispatcher, within the same time.
  while (ProcessAlive(pid) && std::chrono::steady_clock::now() < deadline) SleepMs(10);
  // Asked once more, so a process that ended just as time ran out still counts as stopped by
  // itself.
  if (!ProcessAlive(pid)) return TRUE;
  ::kill(pid, SIGKILL);
  return FALSE;
}
