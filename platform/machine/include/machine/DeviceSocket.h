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
// Thread safety: Start and Stop from one thread; each connection is served
// on its own thread.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nt/Status.h"

class GvDeviceSocket {
 public:
  GvDeviceSocket() = default;
  ~GvDeviceSocket() { Stop(); }
  GvDeviceSocket(const GvDeviceSocket&) = delete;
  GvDeviceSocket& operator=(const GvDeviceSocket&) = delete;

  // Listens on `path` (a stale socket there is replaced), mode 0666 in a
  // folder the caller made root's and not writable by others. `volumes`
  // maps drive letters to their partition device names. False with *error.
  bool Start(const std::string& path, const std::map<char, std::string>& volumes, std::string* error);

  // Stops listening, ends every connection (closing its handle) and removes
  // the socket. Safe to call twice.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  std::string path_;
  std::map<char, std::string> volumes_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread accept_;
  std::mutex mutex_;  // guards connections_
  std::map<int, std::thread> connections_;
  std::vector<std::thread> finished_;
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
