/*
 * Serves device opens and control requests from local processes over a Unix packet socket, each
 * under the token of the peer or of the client it names. The accept thread reads the peer's
 * credentials, admits or refuses the connection and queues a Job; a worker takes it and stays with
 * that connection until it ends. mutex_ guards the queue, the worker map, the active descriptors
 * and the account counts, and methods ending in Locked expect it held. Start sets the paths and
 * limits before it starts a thread, so workers read them without the lock. Stop ends the accept
 * thread first and the workers after it.
 */
#include "machine/DeviceSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include "nt/Token.h"
#include "nt/UnicodeString.h"
#include "nt/ZwFile.h"
#include "win32/DeviceWire.h"

namespace {

constexpr size_t kMaxMessage = sizeof(GvDeviceRequest) + kGvDeviceMaxPayload;
constexpr size_t kMaxNameBytes = 32767;
// The pauses of the accept loop while descriptors or memory run short.
constexpr int kFirstShortagePauseMs = 50;
constexpr int kLongestShortagePauseMs = 1000;

// Text passes when the trip to UTF-16 and back gives the same bytes.
bool ValidUtf8(std::string_view text) { return GvUtf16ToUtf8(GvUtf8ToUtf16(text)) == text; }

// Header and data go out in one send, because the socket keeps message boundaries and the peer
// reads a reply as one packet. False means it was not sent whole.
bool SendReply(int fd, NTSTATUS status, uint64_t information, const void* data, uint32_t length) {
  std::vector<unsigned char> message(sizeof(GvDeviceReply) + length);
  GvDeviceReply reply{kGvDeviceReplyMagic, status, information, length};
  std::memcpy(message.data(), &reply, sizeof reply);
  if (length) std::memcpy(message.data() + sizeof reply, data, length);
  ssize_t sent;
  // MSG_NOSIGNAL turns a peer that has closed into an error return; otherwise SIGPIPE could end
  // the whole daemon.
  do sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(message.size());
}

// The peer's token from its kernel-given credentials, and its uid.
PACCESS_TOKEN PeerToken(int fd, uid_t* uid) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return nullptr;
  *uid = cred.uid;
  // Room for 256 supplementary groups. The kernel writes back the length in bytes, so 12 bytes of
  // 4-byte ids leave a list of 3.
  std::vector<gid_t> groups(256);
  socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0)
    groups.resize(glen / sizeof(gid_t));
  else
    groups.clear();
  return GvTokenForAccount(cred.uid, cred.gid, groups);
}

}  // namespace

// Maps a client's name to an NT path in one of two forms: "\\.\Name" becomes "\DosDevices\Name",
// and a drive path becomes its volume's device name plus a cleaned path. Drive letters are looked
// up in upper case, so the keys of volumes must be upper case. *nt_name is set only on success.
NTSTATUS GvDeviceObjectName(const std::string& name, const std::map<char, std::string>& volumes,
                            std::u16string* nt_name) {
  if (name.empty() || name.size() > kMaxNameBytes || !ValidUtf8(name) || name.find('\0') != std::string::npos)
    return STATUS_OBJECT_NAME_INVALID;
  // The bare prefix with no device after it fails this test, then the drive test, and so is an
  // invalid name.
  if (name.size() > 4 && name.compare(0, 4, "\\\\.\\") == 0) {
    std::string device = name.substr(4);
    if (device.find_first_of("\\/") != std::string::npos) return STATUS_OBJECT_NAME_INVALID;
    *nt_name = u"\\DosDevices\\" + GvUtf8ToUtf16(device);
    return STATUS_SUCCESS;
  }
  // "C:" and "C:\x" pass; "C:x", a path relative to a drive's current folder, does not.
  bool drive = name.size() >= 2 && isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
               (name.size() == 2 || name[2] == '\\' || name[2] == '/');
  if (!drive) return STATUS_OBJECT_NAME_INVALID;
  auto volume = volumes.find(static_cast<char>(toupper(static_cast<unsigned char>(name[0]))));
  if (volume == volumes.end()) return STATUS_OBJECT_PATH_NOT_FOUND;
  std::u16string result = GvUtf8ToUtf16(volume->second);
  std::u16string rest = GvUtf8ToUtf16(name.substr(2));
  for (char16_t& c : rest)
    if (c == u'/') c = u'\\';
  // Repeated separators collapse; the root stays "\".
  std::u16string path;
  // For "c:/a//b/" the rest is "\a\\b\" by now; this loop makes it "\a\b\" and the next step drops
  // the last separator, giving "\a\b". A bare "C:" leaves it empty and becomes "\".
  for (char16_t c : rest)
    if (!(c == u'\\' && !path.empty() && path.back() == u'\\')) path += c;
  if (path.size() > 1 && path.back() == u'\\') path.pop_back();
  if (path.empty()) path = u"\\";
  *nt_name = result + path;
  return STATUS_SUCCESS;
}

bool GvDeviceSocket::Start(const std::string& path, const std::map<char, std::string>& volumes, std::string* error,
                           const GvDeviceSocketLimits& limits) {
  path_ = path;
  limits_ = limits;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    per_account_.SetLimits({limits.ordinary, limits.per_account, limits.ordinary / 2});
  }
  volumes_ = volumes;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, since the terminating zero copied below needs a byte of its own.
  if (path.size() >= sizeof address.sun_path) {
    *error = "the device socket's path is too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A packet socket delivers one send as one recv, so requests need no framing of their own.
  listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    *error = std::string("cannot make the device socket: ") + strerror(errno);
    return false;
  }
  // A socket file left by an earlier run would make bind fail with "address in use".
  unlink(path.c_str());
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listen_fd_, 64) != 0) {
    *error = "cannot listen on " + path + ": " + strerror(errno);
    return false;
  }
  // Connecting needs write permission on the socket file, which the umask may have withheld at
  // bind.
  chmod(path.c_str(), 0666);  // every user may ask; each request is checked
  {
    // One worker starts with the socket and waits for the first connection.
    // A thread's first start in a process built with the undefined-behaviour
    // sanitizer checks the thread's state through a pipe it makes; out of
    // descriptors that fails and reads as a report that ends the daemon. So
    // the first start of a worker comes now, while descriptors are free,
    // never in a shortage.
    std::unique_lock<std::mutex> lock(mutex_);
    try {
      StartWorkerLocked();
    } catch (const std::system_error& e) {
      *error = std::string("cannot start the device socket's worker: ") + e.what();
      return false;
    }
    // The wait releases mutex_, which the new worker needs before it can count itself idle.
    worker_waits_.wait(lock, [this] { return idle_ > 0; });
  }
  // Accepting starts last, when the socket listens and a worker is ready to take a job.
  accept_ = std::thread([this] {
    pthread_setname_np(pthread_self(), kAcceptThreadName);  // so tools can tell it from the workers
    AcceptLoop();
  });
  return true;
}

void GvDeviceSocket::AcceptLoop() {
  // Out of descriptors or memory, the pending connection stays queued and
  // is tried again after a pause that doubles up to a second while the
  // shortage lasts: a starved daemon wakes a few times, not twenty a second.
  int pause_ms = kFirstShortagePauseMs;
  for (;;) {
    // The second descriptor is the wake pipe: Stop writes to it to end a poll that has no timeout.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents || stopping_) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd wake{wake_[0], POLLIN, 0};
        // The queued connection keeps listen_fd_ readable, so without a pause the loop would spin.
        // Sleeping on the wake pipe lets Stop cut the pause short. The pauses run 50, 100, 200,
        // 400, 800, then 1000 ms.
        poll(&wake, 1, pause_ms);
        pause_ms = std::min(pause_ms * 2, kLongestShortagePauseMs);
      }
      continue;
    }
    pause_ms = kFirstShortagePauseMs;
    uid_t uid = 0;
    PACCESS_TOKEN peer = PeerToken(fd, &uid);
    if (!peer) {
      close(fd);
      continue;
    }
    // Peers with this privilege are not counted per account and have no idle limit in Serve. The
    // answer is kept in the Job so that the release at the end matches the admission here.
    bool privileged = peer->HoldsPrivilege(SE_IMPERSONATE_PRIVILEGE);
    std::lock_guard<std::mutex> lock(mutex_);
    // A worker cannot join itself, so those that ended are collected when the next connection
    // comes.
    JoinEndedLocked();
    if (!privileged && !AdmitLocked(uid)) {
      // The refusal waits in the socket for the client's first request.
      SendReply(fd, STATUS_INSUFFICIENT_RESOURCES, 0, nullptr, 0);
      close(fd);
      continue;
    }
    active_.insert(fd);
    waiting_.push_back(Job{fd, peer, uid, privileged});
    // A worker leaves idle_ and takes its job under one hold of the lock, so a job already
    // notified but not yet taken still counts on both sides. With two idle workers, two waiting
    // jobs start none and a third starts one.
    if (waiting_.size() > idle_) {
      try {
        StartWorkerLocked();
      } catch (const std::system_error&) {
        // mutex_ has been held since the push, so the last job is still this one. Queue, active
        // set and account count are all put back before the refusal.
        waiting_.pop_back();
        active_.erase(fd);
        if (!privileged) ForgetLocked(uid);
        SendReply(fd, STATUS_INSUFFICIENT_RESOURCES, 0, nullptr, 0);
        close(fd);
        continue;
      }
    }
    work_.notify_one();
  }
}

// The id is the worker's key in workers_ and lets it report its own end through ended_. The new
// thread blocks in Work until the caller releases mutex_.
void GvDeviceSocket::StartWorkerLocked() {
  const uint64_t id = next_worker_++;
  // The map's node first, so a started thread always has its owner.
  std::thread& slot = workers_[id];
  try {
    slot = std::thread([this, id] { Work(id); });
  } catch (...) {
    // An empty node left behind would make a later join throw, as it holds no thread.
    workers_.erase(id);
    throw;
  }
}

void GvDeviceSocket::Work(uint64_t id) {
  std::vector<unsigned char> buffer(kMaxMessage + 1);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    worker_waits_.notify_all();
    // False means 30 seconds passed without a job, and the worker then retires.
    bool woken = work_.wait_for(lock, std::chrono::seconds(30), [this] { return !waiting_.empty() || stopping_; });
    --idle_;
    if (waiting_.empty()) {
      if (!woken || stopping_) break;
      continue;
    }
    // Jobs still queued when stopping_ is set are taken as well: Serve then skips its loop and
    // only cleans up, so their descriptors are closed.
    Job job = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    Serve(job, buffer);
    lock.lock();
  }
  // This is the worker's last step under mutex_. Whoever reads the id holds the lock after it, so
  // the join cannot wait on a thread that still needs the lock.
  ended_.push_back(id);
}

void GvDeviceSocket::JoinEndedLocked() {
  for (uint64_t id : ended_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    it->second.join();
    workers_.erase(it);
  }
  ended_.clear();
}

bool GvDeviceSocket::AdmitLocked(uid_t uid) { return per_account_.Admit(uid); }

void GvDeviceSocket::ForgetLocked(uid_t uid) { per_account_.Release(uid); }

// Maps the name as the daemon, then opens it as the token's account; the rights, sharing,
// disposition and options come from the request.
NTSTATUS GvDeviceSocket::OpenAs(PACCESS_TOKEN token, std::string_view name, const GvDeviceRequest& request,
                                HANDLE* handle, IO_STATUS_BLOCK* iosb) const {
  std::u16string nt_name;
  NTSTATUS status = GvDeviceObjectName(std::string(name), volumes_, &nt_name);
  // UNICODE_STRING holds its length in 16 bits: 32767 units are 65534 bytes (0xFFFE) and fit,
  // while 32768 would be cast to 0. The volume's name can lengthen a path beyond the limit already
  // checked.
  if (NT_SUCCESS(status) && nt_name.size() * 2 > 0xFFFE) status = STATUS_OBJECT_NAME_INVALID;
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING text{static_cast<USHORT>(nt_name.size() * 2), static_cast<USHORT>(nt_name.size() * 2),
                      nt_name.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, 0, nullptr, nullptr);
  GvImpersonate(token);
  status = ZwCreateFile(handle, request.desired_access, &attributes, iosb, nullptr, 0, request.share_access,
                        request.disposition, request.options, nullptr, 0);
  // Workers serve connections of different accounts in turn, so the token must not outlast the
  // call.
  GvRevertToSelf();
  return status;
}

void GvDeviceSocket::ControlAs(int fd, PACCESS_TOKEN token, HANDLE handle, const GvDeviceRequest& request,
                               const unsigned char* input, size_t input_length) {
  std::vector<unsigned char> in(input, input + input_length);
  // Serve has already bounded output_length. The buffer starts zeroed, so bytes the driver leaves
  // unwritten are sent as zeros.
  std::vector<unsigned char> output(request.output_length);
  IO_STATUS_BLOCK iosb{};
  GvImpersonate(token);
  NTSTATUS status = ZwDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &iosb, request.code,
                                          in.empty() ? nullptr : in.data(), static_cast<ULONG>(in.size()),
                                          output.empty() ? nullptr : output.data(),
                                          static_cast<ULONG>(output.size()));
  GvRevertToSelf();
  uint32_t returned = 0;
  // Other failures send no data. The count is capped at the buffer: with Information 100 and room
  // for 64, 64 bytes go out while the reply still reports 100.
  if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)
    returned = static_cast<uint32_t>(std::min<uint64_t>(iosb.Information, output.size()));
  SendReply(fd, status, iosb.Information, output.data(), returned);
}

// Answers one connection's requests in order until it closes, idles too long or the daemon stops.
// handle belongs to the connection and lasts from a successful open to the end. A malformed
// request gets an error reply and the loop goes on.
void GvDeviceSocket::Serve(const Job& job, std::vector<unsigned char>& buffer) {
  const int fd = job.fd;
  const PACCESS_TOKEN& peer = job.peer;
  const bool privileged = job.privileged;
  HANDLE handle = nullptr;
  // -1 means no limit; other values are capped because poll takes an int.
  const int idle = privileged || limits_.idle_milliseconds == 0
                       ? -1
                       : static_cast<int>(std::min<unsigned>(limits_.idle_milliseconds, INT32_MAX));
  while (!stopping_) {
    if (idle >= 0) {
      // An ordinary peer that asks nothing for the idle limit loses its
      // connection (and the handle it holds).
      pollfd wait{fd, POLLIN, 0};
      int ready;
      do ready = poll(&wait, 1, idle);
      while (ready < 0 && errno == EINTR);
      if (ready <= 0) break;
    }
    ssize_t got;
    // MSG_TRUNC returns the packet's full length even when the buffer cut it, so the check below
    // sees an oversized request.
    do got = recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    while (got < 0 && errno == EINTR);
    if (got <= 0) break;  // the peer closed, perhaps mid-request
    if (static_cast<size_t>(got) > kMaxMessage || static_cast<size_t>(got) < sizeof(GvDeviceRequest)) {
      SendReply(fd, STATUS_INVALID_PARAMETER, 0, nullptr, 0);
      continue;
    }
    GvDeviceRequest request;
    std::memcpy(&request, buffer.data(), sizeof request);
    const unsigned char* payload = buffer.data() + sizeof request;
    // The payload length must match the packet exactly. The group count is bounded before it
    // serves as an array range, and the output length before it sizes a buffer.
    if (request.magic != kGvDeviceRequestMagic ||
        request.payload_length != static_cast<size_t>(got) - sizeof request ||
        request.client_group_count > kGvDeviceMaxGroups || request.output_length > kGvDeviceMaxPayload) {
      SendReply(fd, STATUS_INVALID_PARAMETER, 0, nullptr, 0);
      continue;
    }
    PACCESS_TOKEN token = peer;
    if (request.flags & kGvDeviceActsForClient) {
      // The privilege is asked of the peer itself, since the client's ids are only what the peer
      // states.
      if (!peer->HoldsPrivilege(SE_IMPERSONATE_PRIVILEGE)) {
        SendReply(fd, STATUS_ACCESS_DENIED, 0, nullptr, 0);
        continue;
      }
      std::vector<gid_t> groups(request.client_groups, request.client_groups + request.client_group_count);
      token = GvTokenForAccount(request.client_uid, request.client_gid, groups);
    }
    if (request.op == kGvDeviceOpen) {
      if (handle) {
        SendReply(fd, STATUS_INVALID_PARAMETER, 0, nullptr, 0);
        continue;
      }
      IO_STATUS_BLOCK iosb{};
      NTSTATUS status = OpenAs(token, std::string_view(reinterpret_cast<const char*>(payload), request.payload_length),
                               request, &handle, &iosb);
      // A failed open leaves the connection without a handle, so the client may try another open.
      if (!NT_SUCCESS(status)) handle = nullptr;
      SendReply(fd, status, iosb.Information, nullptr, 0);
    } else if (request.op == kGvDeviceControl) {
      if (!handle) {
        SendReply(fd, STATUS_INVALID_HANDLE, 0, nullptr, 0);
        continue;
      }
      ControlAs(fd, token, handle, request, payload, request.payload_length);
    } else if (request.op == kGvDeviceNamedControl) {
      // The name's length, the name, the input; the open is made and
      // checked anew for this request alone.
      uint32_t name_length = 0;
      if (request.payload_length < sizeof name_length) {
        SendReply(fd, STATUS_INVALID_PARAMETER, 0, nullptr, 0);
        continue;
      }
      std::memcpy(&name_length, payload, sizeof name_length);
      // The test above ensures at least four bytes, so the difference cannot wrap. With a payload
      // of 20 the name may take 16; a name of 6 leaves 10 bytes of input.
      if (name_length > request.payload_length - sizeof name_length) {
        SendReply(fd, STATUS_INVALID_PARAMETER, 0, nullptr, 0);
        continue;
      }
      const unsigned char* name = payload + sizeof name_length;
      HANDLE named = nullptr;
      IO_STATUS_BLOCK iosb{};
      // The copy keeps the request's share access. FILE_OPEN opens only what exists, so a named
      // control cannot create a file.
      GvDeviceRequest open = request;
      open.desired_access = 0;
      open.disposition = FILE_OPEN;
      open.options = 0;
      NTSTATUS status =
          OpenAs(token, std::string_view(reinterpret_cast<const char*>(name), name_length), open, &named, &iosb);
      if (!NT_SUCCESS(status)) {
        SendReply(fd, status, 0, nullptr, 0);
        continue;
      }
      ControlAs(fd, token, named, request, name + name_length,
                request.payload_length - sizeof name_length - name_length);
      // The connection's own handle is untouched, so named controls may be mixed with ordinary
      // ones.
      ZwClose(named);
    } else {
      SendReply(fd, STATUS_INVALID_PARAMETER, 0, nullptr, 0);
    }
  }
  if (handle) ZwClose(handle);
  // Forget the connection before its descriptor number can be reused.
  std::lock_guard<std::mutex> lock(mutex_);
  active_.erase(fd);
  // Privileged peers were never admitted, so there is no count to give back.
  if (!privileged) ForgetLocked(job.uid);
  // Closing under mutex_ keeps Stop, which walks active_ under the same lock, from shutting down a
  // number that now belongs to something else.
  close(fd);
}

void GvDeviceSocket::Stop() {
  // A second call finds the descriptor at -1 and the thread joined, and returns.
  if (listen_fd_ < 0 && !accept_.joinable()) return;
  stopping_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  // Once this thread has ended, no job or worker can be added behind the steps below.
  if (accept_.joinable()) accept_.join();
  std::map<uint64_t, std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // shutdown wakes a worker blocked in poll or recv but leaves the descriptor open; the worker
    // closes it.
    for (int fd : active_) shutdown(fd, SHUT_RDWR);
    work_.notify_all();
    // The threads are moved out so they can be joined without mutex_, which each needs in order to
    // finish.
    workers.swap(workers_);
  }
  // Each ends once the connections it serves do and none waits.
  for (auto& [id, thread] : workers) thread.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  for (int& f : wake_) {
    if (f >= 0) close(f);
    f = -1;
  }
  if (!path_.empty()) unlink(path_.c_str());
}
