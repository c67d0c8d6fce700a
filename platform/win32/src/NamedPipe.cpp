#include "win32/NamedPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "Ascii.h"
#include "Openers.h"
#include "PipeIo.h"
#include "nt/Machine.h"
#include "nt/MachineLock.h"
#include "nt/Token.h"
#include "win32/Error.h"
#include "win32/ErrorMap.h"
#include "win32/Security.h"

namespace {

constexpr char kLocalPrefix[] = "\\\\.\\pipe\\";
std::atomic<DWORD> gWaitLimit{300000};

#pragma pack(push, 1)
// The state a server publishes in the pipe's status file for WaitNamedPipeA.
struct PipeStatus {
  uint32_t free_instances;
  uint32_t default_timeout;
};
#pragma pack(pop)
static_assert(sizeof(PipeStatus) == 8);
static_assert(offsetof(PipeStatus, default_timeout) == 4);

// run/pipe/.<name>.status: the status a server publishes, for every client
// to read.
std::string StatusName(const std::string& name) { return "." + name + ".status"; }

// The machine's private lock of a name, which only the machine's own account
// can open: whoever holds it serves the name. (A lock on a file that clients
// can read could be held by any of them, keeping the server from starting.)
std::string ServerLockName(const std::string& name) { return "pipe." + name; }

std::string Lower(std::string s) {
  for (char& c : s) c = GvAsciiLower(c);
  return s;
}

// "/proc/self/fd/<folder>/<name>": a socket address that reaches the name
// through a folder already opened and checked.
bool AddressIn(int folder, const std::string& name, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  int n = std::snprintf(address->sun_path, sizeof address->sun_path, "/proc/self/fd/%d/%s", folder, name.c_str());
  return n > 0 && static_cast<size_t>(n) < sizeof address->sun_path;
}

// Who a connected socket's peer is.
struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  std::vector<gid_t> groups;
};

bool PeerOf(int fd, PeerCredentials* peer) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  peer->pid = cred.pid;
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      peer->groups = groups;
      return true;
    }
    if (errno != ERANGE) return false;
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
  return false;
}

// ---- Trust of the pipe folder (client side) -------------------------------

// The accounts a client trusts to serve pipes: root, and the owner of the
// machine root (the account the machine's services run as).
bool TrustedOwner(uid_t uid) {
  if (uid == 0) return true;
  struct stat st;
  return ::stat(GvMachineRoot().c_str(), &st) == 0 && st.st_uid == uid;
}

// Opens run/pipe when it is a real folder of a trusted account that group
// and others cannot write. -1 with *error otherwise.
int OpenTrustedFolder(DWORD* error) {
  int run = ::open(GvMachinePath("run").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (run < 0) {
    *error = ERROR_FILE_NOT_FOUND;
    return -1;
  }
  int folder = ::openat(run, "pipe", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int err = errno;
  ::close(run);
  if (folder < 0) {
    *error = err == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return -1;
  }
  struct stat st;
  if (::fstat(folder, &st) != 0 || !TrustedOwner(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    ::close(folder);
    *error = ERROR_ACCESS_DENIED;
    return -1;
  }
  return folder;
}

// Checks that name in folder is a socket of a trusted account.
DWORD CheckSocketFile(int folder, const std::string& name) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ERROR_FILE_NOT_FOUND;
  if (!S_ISSOCK(st.st_mode) || !TrustedOwner(st.st_uid)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Reads the status a server published; false when there is none to trust.
// The open never waits (a FIFO there would hold every client) and never
// follows a link; only a regular file is read.
bool ReadStatus(int folder, const std::string& name, PipeStatus* status) {
  int fd = ::openat(folder, StatusName(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && TrustedOwner(st.st_uid) &&
            ::pread(fd, status, sizeof *status, 0) == static_cast<ssize_t>(sizeof *status);
  ::close(fd);
  return ok;
}

// ---- Server ------------------------------------------------------------------

class PipeServer;

// Who may connect to a name's instances.
struct PipeAccess {
  enum Kind { kDefault, kEveryone, kList } kind = kDefault;
  std::vector<BYTE> acl;  // kList: a copy of the access list

  bool Admits(const PeerCredentials& peer) const {
    if (kind == kEveryone) return true;
    if (kind == kDefault) {
      std::optional<gid_t> admins = GvAdministratorsGid();
      bool admin = admins && (peer.gid == *admins ||
                              std::find(peer.groups.begin(), peer.groups.end(), *admins) != peer.groups.end());
      return peer.uid == 0 || peer.uid == ::geteuid() || admin;
    }
    PACCESS_TOKEN token = GvTokenForAccount(peer.uid, peer.gid, peer.groups);
    return GvAclAdmits(reinterpret_cast<const ACL*>(acl.data()), *token);
  }

  // The socket file's mode: open to all when anyone but root may connect
  // (who exactly is checked when the client is accepted).
  mode_t SocketMode() const {
    if (kind == kEveryone) return 0666;
    if (kind == kDefault) return GvAdministratorsGid() ? 0660 : 0600;
    return ListNamesOthers() ? 0666 : 0600;
  }

  // Whether the list grants a SID other than the local system account.
  bool ListNamesOthers() const {
    const auto* list = reinterpret_cast<const ACL*>(acl.data());
    SID system = GvLocalSystemSid();
    size_t size = std::min<size_t>(acl.size(), list->AclSize);
    size_t at = sizeof(ACL);
    GvAceView ace;
    for (WORD i = 0; i < list->AceCount && GvNextAce(acl.data(), size, &at, &ace); ++i) {
      if (ace.type == ACCESS_ALLOWED_ACE_TYPE && ace.sid != nullptr && !RtlEqualSid(ace.sid, &system)) return true;
    }
    return false;
  }
};

DWORD AccessOf(const SECURITY_ATTRIBUTES* attributes, PipeAccess* access) {
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return ERROR_SUCCESS;
  const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
  if (sd->Revision != SECURITY_DESCRIPTOR_REVISION || (sd->Control & SE_SELF_RELATIVE)) return ERROR_INVALID_PARAMETER;
  if (!(sd->Control & SE_DACL_PRESENT)) return ERROR_SUCCESS;
  if (sd->Dacl == nullptr) {
    access->kind = PipeAccess::kEveryone;
    return ERROR_SUCCESS;
  }
  const auto* list = static_cast<const ACL*>(sd->Dacl);
  const auto* bytes = reinterpret_cast<const BYTE*>(list);
  access->kind = PipeAccess::kList;
  access->acl.assign(bytes, bytes + std::max<size_t>(list->AclSize, sizeof(ACL)));
  return ERROR_SUCCESS;
}

// The socket of one pipe name in this process, shared by its instances, with
// the thread that accepts its clients. Guarded by mutex.
class PipeListener {
 public:
  std::string name;
  bool message = true;
  bool inbound = false;
  DWORD max_instances = 1;
  DWORD room = 0;
  DWORD default_timeout = 0;
  DWORD reserved = 0;  // listening instances kept for newcomers (GvReservePipeInstances)
  PipeAccess access;

  int folder = -1;
  int lock_fd = -1;    // the machine's private lock of the name, held while serving
  int status_fd = -1;  // run/pipe/.<name>.status
  int listen_fd = -1;
  int wake_fd = -1;
  int kick_fd = -1;  // eventfd: an instance listens while clients wait for one
  ino_t socket_ino = 0;
  std::thread acceptor;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PipeServer*> instances;  // in creation order
  size_t waiting_count = 0;            // clients accepted and waiting for an instance
  size_t published_free = 0;           // the free instances last published

  ~PipeListener();
  DWORD Start();
  void Stop();
  void PublishLocked();

 private:
  // A client accepted while no instance listened for it. It waits, without
  // its greeting, for an instance: told the pipe is busy once no instance
  // went to any client for the pipe's hold while none listens, or at the
  // latest after the longest hold. Owned by the accept thread.
  struct Waiting {
    int fd;
    PeerCredentials peer;
    std::chrono::steady_clock::time_point since;
    uint64_t handed_out;  // instances handed out when it came
  };

  void AcceptLoop();
  void AcceptOne(int fd);
  bool MayWaitLocked() const;
  bool NewcomerLocked(uid_t uid) const;
  void HandOut();
  void Refuse(int fd, DWORD status);

  std::chrono::steady_clock::time_point BusyAt(const Waiting& w) const;

  std::vector<Waiting> waiting_;  // in arrival order
  uint64_t handed_out_ = 0;       // instances handed out to waiting clients
  // Whether an instance listened when the waiting clients were last looked
  // at (one kept for newcomers): the server is not stalled then.
  bool listening_ = false;
  // When each account's client last got an instance (handed_out_ then);
  // forgotten when it grows past a bound.
  std::map<uid_t, uint64_t> last_served_;
};

enum class InstanceState { kListening, kConnected, kDisconnected, kClosed };

// One instance of a pipe, the server's handle. Its state is guarded by the
// listener's mutex; one thread reads and one writes at a time.
class PipeServer : public GvPipeEnd {
 public:
  explicit PipeServer(std::shared_ptr<PipeListener> listener)
      : GvPipeEnd(GvHandleKind::kPipeServer), listener_(std::move(listener)) {}

  bool MessageMode() const override { return listener_->message; }
  DWORD Instances() override {
    std::lock_guard<std::mutex> lock(listener_->mutex);
    return static_cast<DWORD>(listener_->instances.size());
  }

  DWORD Alive() override {
    GvSocketRef socket = Socket();
    return socket ? ERROR_SUCCESS : ERROR_PIPE_LISTENING;
  }

  DWORD Read(void* buffer, DWORD size, DWORD* done) override {
    *done = 0;
    GvSocketRef socket = Socket();
    if (!socket) return ERROR_PIPE_LISTENING;
    std::lock_guard<std::mutex> lock(read_mutex_);
    DWORD rc = listener_->message ? GvReadMessage(socket->fd, &pending_, buffer, size, done, std::nullopt)
                                  : GvReadBytes(socket->fd, buffer, size, done, std::nullopt);
    if ((rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) && listener_->inbound) Credit(socket->fd, *done);
    return rc;
  }

  DWORD Write(const void* buffer, DWORD size, DWORD* done) override {
    *done = 0;
    GvSocketRef socket = Socket();
    if (!socket) return ERROR_PIPE_LISTENING;
    if (listener_->inbound) return ERROR_ACCESS_DENIED;
    return GvSendAll(socket->fd, listener_->message, buffer, size, done, GvPipeDeadline());
  }

  DWORD Flush() override {
    GvSocketRef socket = Socket();
    return socket ? GvWaitDrained(socket->fd) : ERROR_PIPE_LISTENING;
  }

  DWORD Peek(void* buffer, DWORD size, DWORD* read, DWORD* avail, DWORD* left) override {
    GvSocketRef socket = Socket();
    if (!socket) return ERROR_PIPE_LISTENING;
    std::lock_guard<std::mutex> lock(read_mutex_);
    return GvPeekSocket(socket->fd, listener_->message, pending_, buffer, size, read, avail, left);
  }

  void Close() override;

  // ConnectNamedPipe.
  DWORD Connect() {
    std::unique_lock<std::mutex> lock(listener_->mutex);
    if (state_ == InstanceState::kConnected) {
      return socket_ && GvPeerGone(socket_->fd) && !Readable(socket_->fd) ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED;
    }
    if (state_ == InstanceState::kDisconnected) {
      state_ = InstanceState::kListening;
      listener_->PublishLocked();
    }
    listener_->changed.wait(lock, [&] { return state_ != InstanceState::kListening; });
    return state_ == InstanceState::kConnected ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  }

  // DisconnectNamedPipe.
  void Disconnect() {
    GvSocketRef socket;
    {
      std::lock_guard<std::mutex> lock(listener_->mutex);
      if (state_ == InstanceState::kClosed) return;
      socket = std::move(socket_);
      if (state_ == InstanceState::kConnected) state_ = InstanceState::kDisconnected;
      listener_->PublishLocked();
    }
    if (socket) ::shutdown(socket->fd, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(read_mutex_);
    pending_ = GvPendingMessage{};
    read_total_ = 0;
  }

  // GvReservePipeInstances.
  void Reserve(DWORD count) {
    std::lock_guard<std::mutex> lock(listener_->mutex);
    listener_->reserved = count;
    listener_->PublishLocked();
  }

  // Takes a client; caller holds the listener's mutex.
  bool TakeLocked(int fd, const PeerCredentials& peer) {
    if (state_ != InstanceState::kListening) return false;
    socket_ = std::make_shared<GvSocket>(fd);
    peer_ = peer;
    state_ = InstanceState::kConnected;
    return true;
  }
  bool ListeningLocked() const { return state_ == InstanceState::kListening; }
  bool DisconnectedLocked() const { return state_ == InstanceState::kDisconnected; }
  // Whether a client of uid is connected to this instance.
  bool HeldByLocked(uid_t uid) const { return state_ == InstanceState::kConnected && peer_.uid == uid; }

  // The client's credentials; false when none is connected.
  bool Client(PeerCredentials* peer) {
    std::lock_guard<std::mutex> lock(listener_->mutex);
    if (state_ != InstanceState::kConnected) return false;
    *peer = peer_;
    return true;
  }

 private:
  GvSocketRef Socket() {
    std::lock_guard<std::mutex> lock(listener_->mutex);
    return state_ == InstanceState::kConnected ? socket_ : nullptr;
  }

  static bool Readable(int fd) {
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
  }

  // Tells the writer of an inbound pipe what has been read, so a writer that
  // checks the room sees it free again. Never waits; a note that does not
  // fit is made good by the next one (the count is a running total).
  void Credit(int fd, DWORD bytes) {
    read_total_ += bytes;
    GvPipeCredit credit{kGvPipeCreditMagic, 0, read_total_};
    ::send(fd, &credit, sizeof credit, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  const std::shared_ptr<PipeListener> listener_;
  InstanceState state_ = InstanceState::kListening;
  GvSocketRef socket_;
  PeerCredentials peer_;
  std::mutex read_mutex_;  // one reader at a time; guards pending_ and read_total_
  GvPendingMessage pending_;
  uint64_t read_total_ = 0;
};

// The listeners of this process by lower-case name. Taken before a
// listener's own mutex.
std::mutex& RegistryLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::map<std::string, std::weak_ptr<PipeListener>>& Registry() {
  static auto* registry = new std::map<std::string, std::weak_ptr<PipeListener>>;
  return *registry;
}

PipeListener::~PipeListener() {
  if (listen_fd >= 0) ::close(listen_fd);
  if (wake_fd >= 0) ::close(wake_fd);
  if (kick_fd >= 0) ::close(kick_fd);
  if (lock_fd >= 0) ::close(lock_fd);
  if (status_fd >= 0) ::close(status_fd);
  if (folder >= 0) ::close(folder);
}

void PipeListener::PublishLocked() {
  PipeStatus status{0, default_timeout};
  for (PipeServer* instance : instances)
    if (instance->ListeningLocked()) ++status.free_instances;
  if (status_fd >= 0) (void)!::pwrite(status_fd, &status, sizeof status, 0);
  // Waiting clients are looked at again when an instance is free, or when
  // the free ones changed (one may now go to a client it was kept from, or
  // none listens any more).
  const bool changed_free = status.free_instances != published_free;
  published_free = status.free_instances;
  if ((status.free_instances > 0 || changed_free) && waiting_count > 0 && kick_fd >= 0) {
    uint64_t one = 1;
    (void)!::write(kick_fd, &one, sizeof one);
  }
  changed.notify_all();
}

// Makes run/pipe when it is missing (root's, not writable by others).
int OpenServerFolder(DWORD* error) {
  std::string run = GvMachinePath("run").string();
  ::mkdir(run.c_str(), 0755);
  ::mkdir((run + "/pipe").c_str(), 0755);
  int folder = ::open((run + "/pipe").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) *error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
  return folder;
}

DWORD PipeListener::Start() {
  DWORD error = ERROR_SUCCESS;
  folder = OpenServerFolder(&error);
  if (folder < 0) return error;
  lock_fd = GvOpenMachineLock(ServerLockName(name));
  if (lock_fd < 0) return ERROR_ACCESS_DENIED;
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {  // another process serves it: leave its status alone
    ::close(lock_fd);
    lock_fd = -1;
    return ERROR_ACCESS_DENIED;
  }
  status_fd = ::openat(folder, StatusName(name).c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (status_fd < 0) return ERROR_ACCESS_DENIED;
  struct stat status_st {};
  if (::fstat(status_fd, &status_st) != 0 || !S_ISREG(status_st.st_mode)) {
    // Anything but a regular file is no status: a FIFO would be written to
    // no one. It is left as found.
    ::close(status_fd);
    status_fd = -1;
    return ERROR_ACCESS_DENIED;
  }
  ::fchmod(status_fd, 0644);
  listen_fd = ::socket(AF_UNIX, (message ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  wake_fd = ::eventfd(0, EFD_CLOEXEC);
  kick_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listen_fd < 0 || wake_fd < 0 || kick_fd < 0) return ERROR_NO_SYSTEM_RESOURCES;
  // Bind under a private name, set the mode, then move it into place, so no
  // client ever sees the socket with a wider mode than the pipe allows.
  std::string fresh = "." + name + "." + std::to_string(::getpid()) + ".new";
  ::unlinkat(folder, fresh.c_str(), 0);
  sockaddr_un address;
  if (!AddressIn(folder, fresh, &address)) return ERROR_FILENAME_EXCED_RANGE;
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return GvWin32FromErrno(errno);
  mode_t mode = access.SocketMode();
  std::optional<gid_t> admins = GvAdministratorsGid();
  bool ok = ::fchmodat(folder, fresh.c_str(), mode, 0) == 0 &&
            (access.kind != PipeAccess::kDefault || !admins ||
             ::fchownat(folder, fresh.c_str(), static_cast<uid_t>(-1), *admins, AT_SYMLINK_NOFOLLOW) == 0) &&
            ::listen(listen_fd, SOMAXCONN) == 0 && ::renameat(folder, fresh.c_str(), folder, name.c_str()) == 0;
  if (!ok) {
    DWORD rc = GvWin32FromErrno(errno);
    ::unlinkat(folder, fresh.c_str(), 0);
    return rc;
  }
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) socket_ino = st.st_ino;
  try {
    acceptor = std::thread([this] { AcceptLoop(); });
  } catch (const std::system_error&) {
    ::unlinkat(folder, name.c_str(), 0);
    return ERROR_NO_SYSTEM_RESOURCES;
  }
  return ERROR_SUCCESS;
}

void PipeListener::Stop() {
  if (acceptor.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
    acceptor.join();
  }
  // Remove the socket only while it is still ours.
  struct stat st;
  if (folder >= 0 && socket_ino != 0 && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_ino == socket_ino)
    ::unlinkat(folder, name.c_str(), 0);
  // Give the name up now, not when the last reference to this listener
  // goes: a thread still inside a call on a closed instance must not keep
  // the lock that a new instance of the same name takes at once.
  std::lock_guard<std::mutex> lock(mutex);
  if (listen_fd >= 0) ::close(listen_fd);  // clients still queued on it see it reset
  listen_fd = -1;
  if (status_fd >= 0) {
    PipeStatus none{0, default_timeout};
    (void)!::pwrite(status_fd, &none, sizeof none, 0);
    ::close(status_fd);
  }
  status_fd = -1;
  if (lock_fd >= 0) ::close(lock_fd);
  lock_fd = -1;
}

GvPipeGreeting GreetingOf(DWORD status, const PipeListener& listener) {
  return GvPipeGreeting{kGvPipeGreetingMagic, status, listener.room,
                        (listener.message ? kGvPipeMessageType : 0) | (listener.inbound ? kGvPipeInbound : 0)};
}

void SendGreeting(int fd, DWORD status, const PipeListener& listener) {
  GvPipeGreeting greeting = GreetingOf(status, listener);
  ::send(fd, &greeting, sizeof greeting, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Clients of one account that may wait for an instance at once, and of all
// accounts together: past them a client is told at once that the pipe is
// busy, before anything else is done for it, so one account's storm of
// connects costs the others nothing but its accepts.
constexpr size_t kWaitingPerAccount = 2;
constexpr size_t kWaitingAtMost = 64;
// How long a client waits while no instance goes to anyone, when the pipe's
// default time-out does not say (a server with every instance in use), and
// how long at most while instances go to others first.
constexpr DWORD kDefaultHoldMs = 250;
constexpr DWORD kLongestHoldMs = 5000;
constexpr size_t kServedRemembered = 1024;

std::chrono::steady_clock::time_point PipeListener::BusyAt(const Waiting& w) const {
  const DWORD hold = default_timeout != 0 ? default_timeout : kDefaultHoldMs;
  const DWORD longest = std::max(hold, kLongestHoldMs);
  const bool stalled = handed_out_ == w.handed_out && !listening_;
  return w.since + std::chrono::milliseconds(stalled ? hold : longest);
}

void PipeListener::Refuse(int fd, DWORD status) {
  SendGreeting(fd, status, *this);
  ::close(fd);
}

// Whether an instance may still come to listen: one may be made, or a
// disconnected one may listen again. Otherwise a client is busy at once.
bool PipeListener::MayWaitLocked() const {
  if (max_instances == PIPE_UNLIMITED_INSTANCES || instances.size() < max_instances) return true;
  return std::any_of(instances.begin(), instances.end(), [](PipeServer* i) { return i->DisconnectedLocked(); });
}

void PipeListener::AcceptOne(int fd) {
  PeerCredentials peer;
  if (!PeerOf(fd, &peer)) {
    ::close(fd);
    return;
  }
  size_t same = static_cast<size_t>(
      std::count_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.peer.uid == peer.uid; }));
  if (same >= kWaitingPerAccount || waiting_.size() >= kWaitingAtMost) {
    Refuse(fd, ERROR_PIPE_BUSY);
    return;
  }
  if (!access.Admits(peer)) {
    Refuse(fd, ERROR_ACCESS_DENIED);
    return;
  }
  try {
    waiting_.push_back(Waiting{fd, std::move(peer), std::chrono::steady_clock::now(), handed_out_});
  } catch (const std::bad_alloc&) {
    Refuse(fd, ERROR_PIPE_BUSY);
  }
}

// Whether a client of uid may take an instance kept for newcomers: root's,
// or one of an account that holds no connected instance of the name.
bool PipeListener::NewcomerLocked(uid_t uid) const {
  return uid == 0 ||
         std::none_of(instances.begin(), instances.end(), [uid](PipeServer* s) { return s->HeldByLocked(uid); });
}

// Gives listening instances to waiting clients: first the client whose
// account holds the fewest connected instances, among equals the one whose
// account was served longest ago (or never), then the one that came first.
// So an account that holds none (root's tools, a new account) gets the next
// instance however many clients another account sends. The last `reserved`
// listening instances go to newcomers only (root, an account holding none),
// so they find one listening whatever another account's connects cost the
// server before it offers the next.
void PipeListener::HandOut() {
  std::lock_guard<std::mutex> lock(mutex);
  while (!waiting_.empty()) {
    auto free = std::find_if(instances.begin(), instances.end(), [](PipeServer* i) { return i->ListeningLocked(); });
    if (free == instances.end()) break;
    const auto listening = static_cast<size_t>(
        std::count_if(instances.begin(), instances.end(), [](PipeServer* i) { return i->ListeningLocked(); }));
    const bool newcomers_only = listening <= reserved;
    size_t best = SIZE_MAX;
    std::pair<size_t, uint64_t> best_rank{SIZE_MAX, UINT64_MAX};
    for (size_t i = 0; i < waiting_.size(); ++i) {
      uid_t uid = waiting_[i].peer.uid;
      if (newcomers_only && !NewcomerLocked(uid)) continue;
      auto held = static_cast<size_t>(
          std::count_if(instances.begin(), instances.end(), [uid](PipeServer* s) { return s->HeldByLocked(uid); }));
      auto served = last_served_.find(uid);
      std::pair<size_t, uint64_t> rank{held, served == last_served_.end() ? 0 : served->second};
      if (rank < best_rank) {
        best = i;
        best_rank = rank;
      }
    }
    if (best == SIZE_MAX) break;  // every free instance is kept for newcomers, and none waits
    Waiting client = std::move(waiting_[best]);
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(best));
    GvPipeGreeting greeting = GreetingOf(ERROR_SUCCESS, *this);
    if (::send(client.fd, &greeting, sizeof greeting, MSG_DONTWAIT | MSG_NOSIGNAL) != sizeof greeting) {
      ::close(client.fd);  // gone before it was served
      continue;
    }
    (*free)->TakeLocked(client.fd, client.peer);
    ++handed_out_;
    if (last_served_.size() >= kServedRemembered) last_served_.clear();
    last_served_[client.peer.uid] = handed_out_;
    PublishLocked();
  }
  if (!waiting_.empty() && !MayWaitLocked()) {
    for (const Waiting& w : waiting_) Refuse(w.fd, ERROR_PIPE_BUSY);
    waiting_.clear();
  }
  listening_ = std::any_of(instances.begin(), instances.end(), [](PipeServer* i) { return i->ListeningLocked(); });
  if (waiting_count != waiting_.size()) {
    waiting_count = waiting_.size();
    changed.notify_all();
  }
}

void PipeListener::AcceptLoop() {
  using Clock = std::chrono::steady_clock;
  // Out of descriptors or memory, the client stays queued and is tried
  // again after a pause that doubles up to a second while the shortage
  // lasts: a starved process wakes a few times, not a hundred a second.
  constexpr int kFirstPauseMs = 10, kLongestPauseMs = 1000;
  int pause_ms = kFirstPauseMs;
  std::optional<Clock::time_point> paused_until;
  std::vector<pollfd> waits;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (paused_until && now >= *paused_until) paused_until.reset();
    waits.clear();
    waits.push_back({wake_fd, POLLIN, 0});
    waits.push_back({kick_fd, POLLIN, 0});
    waits.push_back({paused_until ? -1 : listen_fd, POLLIN, 0});
    std::optional<Clock::time_point> next = paused_until;
    for (const Waiting& w : waiting_) {
      waits.push_back({w.fd, 0, 0});  // a hang-up only
      if (!next || BusyAt(w) < *next) next = BusyAt(w);
    }
    int timeout = -1;
    if (next) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 1000000));
    }
    if (::poll(waits.data(), waits.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waits[0].revents) break;
    if (waits[1].revents) {
      uint64_t kicks = 0;
      (void)!::read(kick_fd, &kicks, sizeof kicks);
    }
    // Waiting clients that hung up go; those whose hold ran out are busy.
    now = Clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < waiting_.size(); ++i) {
      if (waits[3 + i].revents & (POLLHUP | POLLERR)) {
        ::close(waiting_[i].fd);
      } else if (now >= BusyAt(waiting_[i])) {
        Refuse(waiting_[i].fd, ERROR_PIPE_BUSY);
      } else {
        if (kept != i) waiting_[kept] = std::move(waiting_[i]);
        ++kept;
      }
    }
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(kept), waiting_.end());
    if (waits[2].revents & POLLIN) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        pause_ms = kFirstPauseMs;
        AcceptOne(fd);
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        paused_until = now + std::chrono::milliseconds(pause_ms);
        pause_ms = std::min(pause_ms * 2, kLongestPauseMs);
      }
    }
    HandOut();
  }
  // Stopped: the clients still waiting see their connection reset (busy).
  std::lock_guard<std::mutex> lock(mutex);
  for (const Waiting& w : waiting_) ::close(w.fd);
  waiting_.clear();
  waiting_count = 0;
  changed.notify_all();
}

void PipeServer::Close() {
  std::lock_guard<std::mutex> registry(RegistryLock());
  GvSocketRef socket;
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(listener_->mutex);
    if (state_ == InstanceState::kClosed) return;
    state_ = InstanceState::kClosed;
    socket = std::move(socket_);
    auto& list = listener_->instances;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    last = list.empty();
    listener_->PublishLocked();
  }
  if (socket) ::shutdown(socket->fd, SHUT_RDWR);
  if (last) {
    Registry().erase(Lower(listener_->name));
    listener_->Stop();
  }
}

HANDLE FailHandle(DWORD code) {
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  size_t n = std::strlen(prefix);
  return std::strlen(text) >= n && GvAsciiEqualNoCase(std::string_view(text, n), prefix);
}

// ---- Client --------------------------------------------------------------------

// The client end of a local pipe.
class PipeClient : public GvPipeEnd {
 public:
  PipeClient(int fd, bool message, bool inbound, DWORD access)
      : GvPipeEnd(GvHandleKind::kPipeClient), socket_(std::make_shared<GvSocket>(fd)), message_(message),
        inbound_(inbound), access_(access) {}

  bool MessageMode() const override { return message_; }
  DWORD Alive() override { return GvPeerGone(socket_->fd) ? ERROR_BROKEN_PIPE : ERROR_SUCCESS; }

  DWORD Read(void* buffer, DWORD size, DWORD* done) override {
    *done = 0;
    if (!(access_ & (GENERIC_READ | FILE_READ_DATA)) || inbound_) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> lock(read_mutex_);
    return message_ ? GvReadMessage(socket_->fd, &pending_, buffer, size, done, GvPipeDeadline())
                    : GvReadBytes(socket_->fd, buffer, size, done, GvPipeDeadline());
  }

  DWORD Write(const void* buffer, DWORD size, DWORD* done) override {
    *done = 0;
    if (!(access_ & (GENERIC_WRITE | FILE_WRITE_DATA))) return ERROR_ACCESS_DENIED;
    if (inbound_) DropCredits();
    return GvSendAll(socket_->fd, message_, buffer, size, done, GvPipeDeadline());
  }

  DWORD WriteTwo(const void* first, DWORD first_size, const void* second, DWORD second_size) override {
    // Empty messages are not sent at all: those go the ordinary way.
    if (!message_ || first_size == 0 || second_size == 0 || !(access_ & (GENERIC_WRITE | FILE_WRITE_DATA)))
      return GvPipeEnd::WriteTwo(first, first_size, second, second_size);
    if (inbound_) DropCredits();
    return GvSendTwoMessages(socket_->fd, first, first_size, second, second_size, GvPipeDeadline());
  }

  DWORD Flush() override { return GvWaitDrained(socket_->fd); }

  DWORD Peek(void* buffer, DWORD size, DWORD* read, DWORD* avail, DWORD* left) override {
    std::lock_guard<std::mutex> lock(read_mutex_);
    return GvPeekSocket(socket_->fd, message_, pending_, buffer, size, read, avail, left);
  }

  void Close() override { ::shutdown(socket_->fd, SHUT_RDWR); }

 private:
  // The server's notes of what it read, which a blocking writer does not need.
  void DropCredits() {
    GvPipeCredit credit;
    while (::recv(socket_->fd, &credit, sizeof credit, MSG_DONTWAIT) > 0) {
    }
  }

  const GvSocketRef socket_;
  const bool message_;
  const bool inbound_;
  const DWORD access_;
  std::mutex read_mutex_;
  GvPendingMessage pending_;
};

// ---- Impersonation ----------------------------------------------------------------

// The process's own supplementary groups (kept by the first impersonation)
// and whether the calling thread's file-system identity is a client's.
std::mutex gOwnGroupsLock;
std::optional<std::vector<gid_t>> gOwnGroups;
thread_local bool tSwitched = false;

long SetThreadGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

// Switches this thread's file-system identity (only this thread's: the raw
// calls, not the C library's, which change every thread).
DWORD SwitchIdentity(const PeerCredentials& peer) {
  {
    std::lock_guard<std::mutex> lock(gOwnGroupsLock);
    if (!gOwnGroups && !tSwitched) {
      long n = ::syscall(SYS_getgroups, 0, nullptr);
      std::vector<gid_t> own(static_cast<size_t>(std::max(n, 0L)));
      if (n < 0 || (n > 0 && ::syscall(SYS_getgroups, n, own.data()) < 0)) return GvWin32FromErrno(errno);
      gOwnGroups = own;
    }
  }
  if (SetThreadGroups(peer.groups) != 0) return ERROR_ACCESS_DENIED;
  tSwitched = true;
  ::syscall(SYS_setfsgid, peer.gid);
  ::syscall(SYS_setfsuid, peer.uid);
  if (static_cast<uid_t>(::syscall(SYS_setfsuid, -1)) != peer.uid ||
      static_cast<gid_t>(::syscall(SYS_setfsgid, -1)) != peer.gid)
    return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

}  // namespace

void GvRestoreOwnIdentity() {
  ::syscall(SYS_setfsuid, ::geteuid());
  ::syscall(SYS_setfsgid, ::getegid());
  std::lock_guard<std::mutex> lock(gOwnGroupsLock);
  if (gOwnGroups) SetThreadGroups(*gOwnGroups);
  tSwitched = false;
}

bool GvThreadHasClientIdentity() { return tSwitched; }

GvActAsProcess::GvActAsProcess() {
  if (!tSwitched) return;
  fsuid_ = static_cast<uid_t>(::syscall(SYS_setfsuid, -1));
  fsgid_ = static_cast<gid_t>(::syscall(SYS_setfsgid, -1));
  long n = ::syscall(SYS_getgroups, 0, nullptr);
  if (n < 0) return;
  groups_.resize(static_cast<size_t>(n));
  if (n > 0 && ::syscall(SYS_getgroups, n, groups_.data()) < 0) return;
  GvRestoreOwnIdentity();
  switched_ = true;
}

GvActAsProcess::~GvActAsProcess() {
  if (!switched_) return;
  SetThreadGroups(groups_);
  ::syscall(SYS_setfsgid, fsgid_);
  ::syscall(SYS_setfsuid, fsuid_);
  tSwitched = true;
}

void GvSetPipeWaitLimit(DWORD milliseconds) { gWaitLimit = milliseconds; }
DWORD GvPipeWaitLimit() { return gWaitLimit; }

bool GvWaitForWaitingPipeClients(const std::string& name, size_t count, DWORD milliseconds) {
  std::shared_ptr<PipeListener> listener;
  {
    std::lock_guard<std::mutex> registry(RegistryLock());
    auto it = Registry().find(Lower(name));
    if (it != Registry().end()) listener = it->second.lock();
  }
  if (!listener) return false;
  std::unique_lock<std::mutex> lock(listener->mutex);
  return listener->changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                    [&] { return listener->waiting_count == count; });
}

bool GvPipeNameValid(const std::string& name) {
  if (name.empty() || name.size() > kGvPipeNameMax || name[0] == '.') return false;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain && std::strchr("-_.$#{}+@~", c) == nullptr) return false;
  }
  return true;
}

HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances, DWORD,
                        DWORD nInBufferSize, DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  if (lpName == nullptr) return FailHandle(ERROR_INVALID_PARAMETER);
  if (!StartsWithNoCase(lpName, kLocalPrefix)) return FailHandle(ERROR_INVALID_NAME);
  std::string name(lpName + std::strlen(kLocalPrefix));
  if (!GvPipeNameValid(name)) return FailHandle(ERROR_INVALID_NAME);
  DWORD access = dwOpenMode & PIPE_ACCESS_DUPLEX;
  bool message = (dwPipeMode & PIPE_TYPE_MESSAGE) != 0;
  if (access == 0 || (dwPipeMode & PIPE_NOWAIT) || (!message && (dwPipeMode & PIPE_READMODE_MESSAGE)) ||
      nMaxInstances == 0 || nMaxInstances > PIPE_UNLIMITED_INSTANCES)
    return FailHandle(ERROR_INVALID_PARAMETER);
  PipeAccess rights;
  DWORD rc = AccessOf(lpSecurityAttributes, &rights);
  if (rc != ERROR_SUCCESS) return FailHandle(rc);

  std::lock_guard<std::mutex> registry(RegistryLock());
  std::shared_ptr<PipeListener> listener = Registry()[Lower(name)].lock();
  if (listener) {
    std::lock_guard<std::mutex> lock(listener->mutex);
    if (listener->message != message || listener->max_instances != nMaxInstances ||
        listener->inbound != (access == PIPE_ACCESS_INBOUND) || (dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE))
      return FailHandle(ERROR_ACCESS_DENIED);
    if (nMaxInstances != PIPE_UNLIMITED_INSTANCES && listener->instances.size() >= nMaxInstances)
      return FailHandle(ERROR_PIPE_BUSY);
  } else {
    listener = std::make_shared<PipeListener>();
    listener->name = name;
    listener->message = message;
    listener->inbound = access == PIPE_ACCESS_INBOUND;
    listener->max_instances = nMaxInstances;
    listener->room = nInBufferSize;
    listener->default_timeout = nDefaultTimeOut;
    listener->access = std::move(rights);
    rc = listener->Start();
    if (rc != ERROR_SUCCESS) {
      listener->Stop();
      Registry().erase(Lower(name));
      return FailHandle(rc);
    }
    Registry()[Lower(name)] = listener;
  }
  auto server = std::shared_ptr<PipeServer>(new (std::nothrow) PipeServer(listener));
  if (!server) return FailHandle(ERROR_NOT_ENOUGH_MEMORY);
  {
    std::lock_guard<std::mutex> lock(listener->mutex);
    listener->instances.push_back(server.get());
    listener->PublishLocked();
  }
  HANDLE h = GvInsertHandle(server);
  if (h == INVALID_HANDLE_VALUE) {
    std::lock_guard<std::mutex> lock(listener->mutex);
    auto& list = listener->instances;
    list.erase(std::remove(list.begin(), list.end(), server.get()), list.end());
  }
  return h;
}

BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPVOID lpOverlapped) {
  if (lpOverlapped != nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto server = GvLookupHandleAs<PipeServer>(hNamedPipe, GvHandleKind::kPipeServer);
  if (!server) return Fail(ERROR_INVALID_HANDLE);
  DWORD rc = server->Connect();
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

BOOL DisconnectNamedPipe(HANDLE hNamedPipe) {
  auto server = GvLookupHandleAs<PipeServer>(hNamedPipe, GvHandleKind::kPipeServer);
  if (!server) return Fail(ERROR_INVALID_HANDLE);
  server->Disconnect();
  return TRUE;
}

BOOL GvReservePipeInstances(HANDLE hNamedPipe, DWORD count) {
  auto server = GvLookupHandleAs<PipeServer>(hNamedPipe, GvHandleKind::kPipeServer);
  if (!server) return Fail(ERROR_INVALID_HANDLE);
  server->Reserve(count);
  return TRUE;
}

BOOL WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut) {
  if (lpNamedPipeName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string full(lpNamedPipeName);
  std::string name;
  if (StartsWithNoCase(lpNamedPipeName, kLocalPrefix)) {
    name = full.substr(std::strlen(kLocalPrefix));
  } else {
    size_t server_end = full.size() > 2 && full[0] == '\\' && full[1] == '\\' ? full.find('\\', 2) : std::string::npos;
    if (server_end == std::string::npos || !StartsWithNoCase(full.c_str() + server_end, "\\pipe\\"))
      return Fail(ERROR_INVALID_NAME);
    if (!GvIsThisComputer(full.substr(2, server_end - 2))) return Fail(ERROR_BAD_NETPATH);
    name = full.substr(server_end + 6);
  }
  if (!GvPipeNameValid(name)) return Fail(ERROR_INVALID_NAME);
  DWORD error = ERROR_SUCCESS;
  int folder = OpenTrustedFolder(&error);
  if (folder < 0) return Fail(error);
  PipeStatus status{};
  if (CheckSocketFile(folder, name) != ERROR_SUCCESS || !ReadStatus(folder, name, &status)) {
    ::close(folder);
    return Fail(ERROR_FILE_NOT_FOUND);
  }
  DWORD wait = nTimeOut == NMPWAIT_USE_DEFAULT_WAIT ? (status.default_timeout ? status.default_timeout : 50)
               : nTimeOut == NMPWAIT_WAIT_FOREVER   ? GvPipeWaitLimit()
                                                    : nTimeOut;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(wait, GvPipeWaitLimit()));
  // The server rewrites its status whenever an instance starts or stops
  // listening; look again with a growing pause until one is free.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (!ReadStatus(folder, name, &status)) {
      ::close(folder);
      return Fail(ERROR_FILE_NOT_FOUND);
    }
    if (status.free_instances > 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(folder);
      return Fail(ERROR_SEM_TIMEOUT);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(32));
  }
  ::close(folder);
  return TRUE;
}

BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage) {
  auto end = GvPipeEndOf(hNamedPipe);
  if (!end) return FALSE;
  DWORD read = 0, avail = 0, left = 0;
  DWORD rc = end->Peek(lpBuffer, nBufferSize, &read, &avail, &left);
  if (lpBytesRead != nullptr) *lpBytesRead = read;
  if (lpTotalBytesAvail != nullptr) *lpTotalBytesAvail = avail;
  if (lpBytesLeftThisMessage != nullptr) *lpBytesLeftThisMessage = left;
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

BOOL GvWritePipeMessages(HANDLE hPipe, const void* first, DWORD first_size, const void* second, DWORD second_size) {
  if ((first == nullptr && first_size != 0) || (second == nullptr && second_size != 0)) return Fail(ERROR_INVALID_PARAMETER);
  auto end = GvPipeEndOf(hPipe);
  if (!end) return FALSE;
  DWORD rc = end->WriteTwo(first, first_size, second, second_size);
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

BOOL GetNamedPipeHandleStateA(HANDLE hNamedPipe, LPDWORD lpState, LPDWORD lpCurInstances,
                              LPDWORD lpMaxCollectionCount, LPDWORD lpCollectDataTimeout, LPSTR lpUserName,
                              DWORD) {
  auto end = GvPipeEndOf(hNamedPipe);
  if (!end) return FALSE;
  if (lpUserName != nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (end->Kind() == GvHandleKind::kPipeClient) {
    DWORD rc = end->Alive();
    if (rc != ERROR_SUCCESS) return Fail(rc);
  }
  if (lpState != nullptr) *lpState = end->MessageMode() ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE;
  if (lpCurInstances != nullptr) *lpCurInstances = end->Instances();
  if (lpMaxCollectionCount != nullptr) *lpMaxCollectionCount = 0;
  if (lpCollectDataTimeout != nullptr) *lpCollectDataTimeout = 0;
  return TRUE;
}

namespace {

// Connects a socket of the pipe's type to address; -1 with *error.
int ConnectSocket(const sockaddr_un& address, bool* message, DWORD* error) {
  for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
    int sock = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) {
      *error = ERROR_NO_SYSTEM_RESOURCES;
      return -1;
    }
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      *message = type == SOCK_SEQPACKET;
      return sock;
    }
    int err = errno;
    ::close(sock);
    if (err == EPROTOTYPE) continue;  // a pipe of the other type
    *error = err == EAGAIN                               ? ERROR_PIPE_BUSY  // the backlog is full
             : err == ECONNREFUSED || err == ENOENT ? ERROR_FILE_NOT_FOUND
                                                         : GvWin32FromErrno(err);
    return -1;
  }
  *error = ERROR_FILE_NOT_FOUND;
  return -1;
}

// Reads the server's answer to a connect.
DWORD ReadGreeting(int sock, bool message, GvPipeGreeting* greeting) {
  GvDeadline deadline = GvPipeDeadline();
  DWORD rc;
  if (message) {
    GvPendingMessage pending;
    DWORD got = 0;
    rc = GvReadMessage(sock, &pending, greeting, sizeof *greeting, &got, deadline);
    if (rc == ERROR_SUCCESS && got != sizeof *greeting) rc = ERROR_ACCESS_DENIED;
    if (rc == ERROR_MORE_DATA) rc = ERROR_ACCESS_DENIED;  // not a pipe server
  } else {
    rc = GvReadExactly(sock, greeting, sizeof *greeting, deadline);
  }
  if (rc == ERROR_BROKEN_PIPE) return ERROR_PIPE_BUSY;  // closed before it answered
  if (rc == ERROR_SUCCESS && greeting->magic != kGvPipeGreetingMagic) return ERROR_ACCESS_DENIED;
  return rc == ERROR_SUCCESS ? greeting->status : rc;
}

}  // namespace

DWORD GvConnectLocalPipe(const std::string& name, GvPipeConnection* connection) {
  if (!GvPipeNameValid(name)) return ERROR_INVALID_NAME;
  DWORD error = ERROR_SUCCESS;
  int folder = OpenTrustedFolder(&error);
  if (folder < 0) return error;
  error = CheckSocketFile(folder, name);
  sockaddr_un address;
  if (error == ERROR_SUCCESS && !AddressIn(folder, name, &address)) error = ERROR_FILENAME_EXCED_RANGE;
  bool message = false;
  int sock = error == ERROR_SUCCESS ? ConnectSocket(address, &message, &error) : -1;
  ::close(folder);
  PeerCredentials peer;
  if (sock >= 0 && (!PeerOf(sock, &peer) || !TrustedOwner(peer.uid))) error = ERROR_ACCESS_DENIED;
  GvPipeGreeting greeting{};
  if (sock >= 0 && error == ERROR_SUCCESS) error = ReadGreeting(sock, message, &greeting);
  if (error != ERROR_SUCCESS) {
    if (sock >= 0) ::close(sock);
    return error;
  }
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) & ~O_NONBLOCK);
  connection->fd = sock;
  connection->message = message;
  connection->inbound = (greeting.flags & kGvPipeInbound) != 0;
  connection->room = greeting.room;
  return ERROR_SUCCESS;
}

HANDLE GvOpenLocalPipe(const std::string& name, DWORD access, DWORD disposition) {
  if (disposition != OPEN_EXISTING) return FailHandle(ERROR_INVALID_PARAMETER);
  GvPipeConnection connection;
  DWORD rc = GvConnectLocalPipe(name, &connection);
  if (rc != ERROR_SUCCESS) return FailHandle(rc);
  auto client = std::shared_ptr<PipeClient>(
      new (std::nothrow) PipeClient(connection.fd, connection.message, connection.inbound, access));
  if (!client) {
    ::close(connection.fd);
    return FailHandle(ERROR_NOT_ENOUGH_MEMORY);
  }
  return GvInsertHandle(client);
}

BOOL ImpersonateNamedPipeClient(HANDLE hNamedPipe) {
  auto server = GvLookupHandleAs<PipeServer>(hNamedPipe, GvHandleKind::kPipeServer);
  if (!server) return Fail(ERROR_INVALID_HANDLE);
  PeerCredentials peer;
  if (!server->Client(&peer)) return Fail(ERROR_CANNOT_IMPERSONATE);
  if (::geteuid() == 0) {
    DWORD rc = SwitchIdentity(peer);
    if (rc != ERROR_SUCCESS) {
      GvRestoreOwnIdentity();
      return Fail(rc);
    }
  } else if (peer.uid != ::geteuid()) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  GvImpersonate(GvTokenForAccount(peer.uid, peer.gid, peer.groups));
  return TRUE;
}

BOOL RevertToSelf() {
  GvRevertToSelf();
  if (tSwitched) GvRestoreOwnIdentity();
  return TRUE;
}
