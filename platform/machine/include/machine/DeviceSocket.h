// The device socket <machine root>/run/kernel.sock: the kernel's side of the
// user side's CreateFileA on "\\.\NAME" and on volume paths, and of
// DeviceIoControl (records in win32/DeviceWire.h). One connection is one
// open handle. Every request runs under the caller's token built from the
// socket peer's credentials (SO_PEERCRED, SO_PEERGROUPS); a peer whose token
// holds the impersonate right may name the client it acts for, and the
// request then runs under the client's token; others naming a client get
// STATUS_ACCESS_DENIED. Bad input (a malformed, truncated or over-long
// request, invalid UTF-8, a name that is not a device or a volume path, a
// path climbing out of the volume) gets an error status; a peer closing
// mid-request only ends its connection.
//
// Ordinary peers (whose token lacks the impersonate right, so not root, the
// services or the administrators) are bounded so that no user can starve
// the machine of descriptors or threads: each account may hold a number of
// connections, all of them together another, and a connection of theirs
// that sends no request for the idle limit is closed. Half of the ordinary
// connections only an account holding none may take, and an account's share
// shrinks as accounts arrive (GvAccountShares), so a few accounts holding
// all they may never shut out another account. A connection past a
// bound gets one reply, STATUS_INSUFFICIENT_RESOURCES, and is closed (the
// client reads it as the answer to its open). Privileged peers are never
// refused nor timed out.
//
// Thread safety: Start and Stop from one thread; each connection is served
// on a thread of its own while it lasts, taken from the threads that served
// earlier connections where one waits (a thread waits 30 s for another
// connection before it ends), so a connection costs no thread start. Start
// returns once the first such thread waits.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nt/AccountShares.h"
#include "nt/Io.h"
#include "nt/Status.h"
#include "nt/Token.h"
#include "win32/DeviceWire.h"

// The name of the thread that accepts the socket's connections.
inline constexpr char kAcceptThreadName[] = "gv-devsock";

// The bounds on ordinary peers; 0 in a field means no bound.
struct GvDeviceSocketLimits {
  unsigned per_account = 32;         // connections one account may hold
  unsigned ordinary = 256;           // connections all ordinary accounts may hold together
  unsigned idle_milliseconds = 300000;  // how long a connection may wait between requests
};

class GvDeviceSocket {
 public:
  GvDeviceSocket() = default;
  ~GvDeviceSocket() { Stop(); }
  GvDeviceSocket(const GvDeviceSocket&) = delete;
  GvDeviceSocket& operator=(const GvDeviceSocket&) = delete;

  // Listens on `path` (a stale socket there is replaced), mode 0666 in a
  // folder the caller made root's and not writable by others. `volumes`
  // maps drive letters to their partition device names. False with *error.
  bool Start(const std::string& path, const std::map<char, std::string>& volumes, std::string* error,
             const GvDeviceSocketLimits& limits = GvDeviceSocketLimits{});

  // Stops listening, ends every connection (closing its handle) and removes
  // the socket. Safe to call twice.
  void Stop();

 private:
  // A connection admitted and waiting for a thread.
  struct Job {
    int fd;
    PACCESS_TOKEN peer;
    uid_t uid;
    bool privileged;
  };

  void AcceptLoop();
  // A serving thread: takes waiting connections until none comes for a
  // while, or the socket stops.
  void Work(uint64_t id);
  // Starts a serving thread, owned by workers_. Caller holds mutex_. Throws
  // std::system_error when no thread can start.
  void StartWorkerLocked();
  // Joins the threads that ended. Caller holds mutex_.
  void JoinEndedLocked();
  // Whether an ordinary peer of account uid may have one more connection;
  // counts it when so. Caller holds mutex_.
  bool AdmitLocked(uid_t uid);
  // Gives back an ordinary connection of account uid. Caller holds mutex_.
  void ForgetLocked(uid_t uid);
  void Serve(const Job& job, std::vector<unsigned char>& buffer);
  // Opens name under token with the request's access, share, disposition
  // and options. The open's status; *handle on success.
  NTSTATUS OpenAs(PACCESS_TOKEN token, std::string_view name, const GvDeviceRequest& request, HANDLE* handle,
                  IO_STATUS_BLOCK* iosb) const;
  // Sends the request's device control on handle under token and replies on fd.
  static void ControlAs(int fd, PACCESS_TOKEN token, HANDLE handle, const GvDeviceRequest& request,
                        const unsigned char* input, size_t input_length);

  std::string path_;
  std::map<char, std::string> volumes_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread accept_;
  GvDeviceSocketLimits limits_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable work_;
  std::condition_variable worker_waits_;  // a worker began waiting for a connection
  std::set<int> active_;         // connections taken, by descriptor
  std::deque<Job> waiting_;      // connections no thread took yet
  unsigned idle_ = 0;            // threads waiting for a connection
  std::map<uint64_t, std::thread> workers_;
  std::vector<uint64_t> ended_;  // workers that ended, to be joined
  uint64_t next_worker_ = 0;
  GvAccountShares<uid_t> per_account_;  // ordinary connections by account
  std::atomic<bool> stopping_{false};
};

// Maps a Win32 name to the kernel's object name: "\\.\NAME" to
// "\DosDevices\NAME"; "X:\path" (also with "/") to the volume's device name
// and the path. STATUS_OBJECT_NAME_INVALID for anything else, invalid
// UTF-8, or a device name holding "\"; STATUS_OBJECT_PATH_NOT_FOUND for a
// drive that is not configured. (".." and empty components are refused by
// the file system below.)
NTSTATUS GvDeviceObjectName(const std::string& win32_name, const std::map<char, std::string>& volumes,
                            std::u16string* nt_name);
