// The client end of a pipe of another computer: a remote shell whose far
// side ("gvmachine pipe-connect") joins the pipe to its standard input and
// output. After a header {u32 status, u32 flags} from the far side, every
// message travels as a 4-byte little-endian length and its bytes.
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Openers.h"
#include "PipeIo.h"
#include "win32/Error.h"
#include "win32/ErrorMap.h"
#include "win32/NamedPipe.h"
#include "win32/Registry.h"

namespace {

// Taken when GRAVONEL_RSH is unset or empty. The -T matters because a terminal on the far side
// would alter the binary frames, and BatchMode because standard input carries the pipe, so no
// prompt could be answered there.
constexpr char kDefaultShell[] = "ssh -T -o BatchMode=yes";
// Serves both the search in ProgramOf and the child's own PATH, so the PATH of the calling process
// has no influence on which program runs.
constexpr char kSafePath[] = "/usr/local/bin:/usr/bin:/bin";

HANDLE FailHandle(DWORD code) {
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

// Ends the remote shell: it goes once its input closes; one that does not is
// killed after a few seconds.
void Reap(pid_t pid) {
  // 500 polls of 10 ms make about five seconds. waitpid gives 0 only while the child still runs;
  // its pid or an error such as ECHILD both end the wait.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Owns the socket and the shell process behind it. Reads take whole frames from the socket and
// hand them out through pending_, so a small buffer gets the rest of a message on its next call.
class RemotePipeClient : public GvPipeEnd {
 public:
  RemotePipeClient(int fd, pid_t pid, bool message, DWORD access)
      : GvPipeEnd(GvHandleKind::kPipeClient), socket_(std::make_shared<GvSocket>(fd)), pid_(pid),
        message_(message), access_(access) {}
  ~RemotePipeClient() override { Close(); }

  bool MessageMode() const override { return message_; }
  DWORD Alive() override { return GvPeerGone(socket_->fd) ? ERROR_BROKEN_PIPE : ERROR_SUCCESS; }

  DWORD Read(void* buffer, DWORD size, DWORD* done) override {
    *done = 0;
    // Either the generic or the specific right is enough, as access_ holds the caller's bits
    // unmapped.
    if (!(access_ & (GENERIC_READ | FILE_READ_DATA))) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> lock(read_mutex_);
    // The socket is touched only when the last message has been used up, so one Read never joins
    // bytes of two messages.
    if (pending_.Empty()) {
      // One deadline covers length and body, so the body gets no fresh time after a slow length.
      GvDeadline deadline = GvPipeDeadline();
      uint8_t head[4];
      DWORD rc = GvReadExactly(socket_->fd, head, sizeof head, deadline);
      if (rc != ERROR_SUCCESS) return rc;
      // Bytes 05 01 00 00 give 5 + 256 = 261. The top byte is widened to unsigned first, since a
      // shift by 24 could otherwise run into the sign bit of an int.
      uint32_t length = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24);
      // Must come before the resize, or a wild length would drive the allocation.
      if (length > kGvPipeFrameMax) return ERROR_INVALID_DATA;
      pending_.bytes.resize(length);
      pending_.at = 0;
      rc = GvReadExactly(socket_->fd, pending_.bytes.data(), length, deadline);
      // The vector already has its full size here. Left in place, its unfilled bytes would be
      // served as a message by the next Read.
      if (rc != ERROR_SUCCESS) {
        pending_ = GvPendingMessage{};
        return rc;
      }
    }
    DWORD rc = pending_.Take(buffer, size, done);
    // Take's result reaches the caller only in message mode, where the end of a message matters; a
    // byte-mode reader just sees the count in done.
    return message_ ? rc : ERROR_SUCCESS;
  }

  DWORD Write(const void* buffer, DWORD size, DWORD* done) override {
    *done = 0;
    if (!(access_ & (GENERIC_WRITE | FILE_WRITE_DATA))) return ERROR_ACCESS_DENIED;
    if (size > kGvPipeFrameMax) return ERROR_INVALID_PARAMETER;
    // No frame is sent for an empty write, not even a length of 0.
    if (size == 0) return ERROR_SUCCESS;
    uint8_t head[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
                       static_cast<uint8_t>(size >> 24)};
    // The four length bytes are counted here and not in done, so the caller sees only its own
    // bytes, and 0 if the length could not be sent.
    DWORD sent = 0;
    GvDeadline deadline = GvPipeDeadline();
    DWORD rc = GvSendAll(socket_->fd, false, head, sizeof head, &sent, deadline);
    if (rc == ERROR_SUCCESS) rc = GvSendAll(socket_->fd, false, buffer, size, done, deadline);
    return rc;
  }

  // May run more than once, for instance by hand and then from the destructor: pid_ is 0 after the
  // first. The shutdown comes before Reap because it is what ends the shell's input; without it
  // each close would wait for the kill.
  void Close() override {
    std::lock_guard<std::mutex> lock(close_mutex_);
    if (pid_ <= 0) return;
    ::shutdown(socket_->fd, SHUT_RDWR);
    Reap(pid_);
    pid_ = 0;
  }

 private:
  const GvSocketRef socket_;
  std::mutex close_mutex_;
  // Guarded by close_mutex_. Zeroed once reaped, so a number the system has since given to another
  // process is not signalled.
  pid_t pid_;
  const bool message_;
  const DWORD access_;
  // Guards pending_ and keeps the length and body of one frame in the hands of one reader.
  std::mutex read_mutex_;
  GvPendingMessage pending_;
};

// HKLM\SYSTEM\Network\Computers\<computer> value "Address"; empty when none.
std::string AddressOf(const std::string& computer) {
  std::string key = "SYSTEM\\Network\\Computers\\" + computer;
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "";
  char text[512];
  // Keeps a byte back for the terminator written below, as registry text may be stored without
  // one.
  DWORD size = sizeof text - 1;
  DWORD type = REG_NONE;
  LONG rc = RegQueryValueExA(h, "Address", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return "";
  text[size] = '\0';
  return text;
}

// An address the shell takes as one destination word: never an option.
bool AddressValid(const std::string& address) {
  if (address.empty() || address.size() > 255 || address[0] == '-') return false;
  for (char c : address) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Enough for host names, user@host and bracketed IPv6 addresses; blanks, quotes and slashes
    // are refused.
    if (!plain && std::strchr(".-_:@[]", c) == nullptr) return false;
  }
  return true;
}

bool ComputerNameValid(const std::string& computer) {
  if (computer.empty() || computer.size() > 63) return false;
  // The name becomes part of a registry path in AddressOf, where a backslash would lead to a
  // different key.
  for (char c : computer)
    if (c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// Splits at blanks and knows no quoting, so a word cannot contain a space. A setting of blanks
// alone gives no words, which the opener reports as ERROR_BAD_NETPATH.
std::vector<std::string> ShellWords() {
  const char* configured = std::getenv("GRAVONEL_RSH");
  std::string text = configured != nullptr && *configured != '\0' ? configured : kDefaultShell;
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(" \t", start);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

// The program file of the shell's first word (searched in the safe PATH when
// it has no "/"); empty when there is none.
std::string ProgramOf(const std::string& word) {
  if (word.find('/') != std::string::npos) return ::access(word.c_str(), X_OK) == 0 ? word : "";
  std::string dirs = kSafePath;
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(at, end - at) + "/" + word;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // Steps over the colon. After the last directory this is dirs.size() + 1, which ends the loop.
    at = end + 1;
  }
  return "";
}

// Starts the shell with its standard input and output on child_end. Returns
// its pid, or -1.
pid_t StartShell(const std::string& program, const std::vector<std::string>& args, int child_end) {
  // The child gets this list instead of the caller's environment. SSH_AUTH_SOCK is passed on so
  // that ssh can reach the user's key agent.
  std::vector<std::string> environment = {std::string("PATH=") + kSafePath};
  for (const char* name : {"HOME", "USER", "LOGNAME", "SSH_AUTH_SOCK"}) {
    const char* value = std::getenv(name);
    if (value != nullptr) environment.push_back(std::string(name) + "=" + value);
  }
  // Built before the fork, because allocating in the child of a threaded process can deadlock. The
  // pointers lead into args and environment, which must stay unchanged until execve.
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here.
  if (::dup2(child_end, 0) < 0 || ::dup2(child_end, 1) < 0) ::_exit(127);
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  ::execve(program.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace

// Checks every argument before a process is started, then waits for the far side's header before
// it makes a handle. Each failure past the fork has to close the socket and reap the shell.
HANDLE GvOpenRemotePipe(const std::string& computer, const std::string& name, DWORD access, DWORD disposition) {
  if (disposition != OPEN_EXISTING) return FailHandle(ERROR_INVALID_PARAMETER);
  if (!GvPipeNameValid(name)) return FailHandle(ERROR_INVALID_NAME);
  if (!ComputerNameValid(computer)) return FailHandle(ERROR_BAD_NETPATH);
  std::string address = AddressOf(computer);
  if (!AddressValid(address)) return FailHandle(ERROR_BAD_NETPATH);
  std::vector<std::string> args = ShellWords();
  std::string program = args.empty() ? "" : ProgramOf(args[0]);
  if (program.empty()) return FailHandle(ERROR_BAD_NETPATH);
  // Placed after the shell's own options, so the address is read as the destination and the rest
  // as the remote command.
  args.insert(args.end(), {address, "gvmachine", "pipe-connect", name});

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return FailHandle(GvWin32FromErrno(errno));
  // The parent closes ends[1] right after this. If it kept that end, the death of the shell would
  // never show as end of file on ends[0].
  pid_t pid = StartShell(program, args, ends[1]);
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    return FailHandle(ERROR_NO_SYSTEM_RESOURCES);
  }
  uint8_t head[8];
  DWORD rc = GvReadExactly(ends[0], head, sizeof head, GvPipeDeadline());
  uint32_t status = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24);
  // A nonzero status is used as the Win32 error code itself, so the caller sees the far side's own
  // reason.
  if (rc == ERROR_SUCCESS) rc = status;
  else if (rc == ERROR_BROKEN_PIPE) rc = ERROR_BAD_NETPATH;  // the far side never answered
  // The socket is closed before Reap so that the shell sees its input end and can leave by itself.
  if (rc != ERROR_SUCCESS) {
    ::shutdown(ends[0], SHUT_RDWR);
    ::close(ends[0]);
    Reap(pid);
    return FailHandle(rc);
  }
  bool message = (head[4] & kGvPipeMessageType) != 0;
  // From here the client's destructor does the shutdown and the reaping, so only a failed
  // allocation still needs them by hand.
  auto client = std::shared_ptr<RemotePipeClient>(new (std::nothrow) RemotePipeClient(ends[0], pid, message, access));
  if (!client) {
    ::close(ends[0]);
    Reap(pid);
    return FailHandle(ERROR_NOT_ENOUGH_MEMORY);
  }
  return GvInsertHandle(client);
}
