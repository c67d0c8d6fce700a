// Helpers of the policy service's tests: a machine root made in a temporary
// folder (computer "FILESRV", NTFS C: and FAT D:), crafted event messages,
// a writer of the event pipe, and file readers. Not safe across threads.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gvfilter/QuotaMessage.h"
#include "gvtest/TempDir.h"
#include "machine/Init.h"
#include "nt/Machine.h"
#include "nt/Sid.h"
#include "nt/UnicodeString.h"
#include "win32/NamedPipe.h"
#include "win32/Registry.h"

namespace policytest {

inline constexpr char kComputer[] = "FILESRV";
inline constexpr char kVolumeC[] = "\\Device\\Harddisk0\\Partition1";
inline constexpr char kPipeShortName[] = "GvDriverToServerConduit";

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits up to milliseconds for done(); returns its last answer.
inline bool WaitFor(const std::function<bool()>& done, int milliseconds = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A machine root of its own, the process's machine root while it lives.
class MachineRoot {
 public:
  MachineRoot() : dir_("gvpol") {
    // Other accounts reach run/pipe below it (and are refused there).
    ::chmod(dir_.path().c_str(), 0755);
    root_ = dir_.path() / "m";
    GvInitOptions options;
    options.root = root_.string();
    options.computer = kComputer;
    GvVolumeSpec c;
    c.letter = 'C';
    GvVolumeSpec d;
    d.letter = 'D';
    d.fat = true;
    options.volumes = {c, d};
    std::string summary;
    ok_ = GvInitMachine(options, &summary, &error_);
    GvSetMachineRoot(root_);
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path Bin() const { return root_ / "Program Files" / "Gravonel" / "bin"; }
  std::string EventLog() const { return ReadAll(root_ / "log" / "Application.evtlog"); }

  // Writes a text value of the product key.
  void SetProductText(const char* name, const std::string& text) const {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Corvath\\Gravonel\\2.1", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
  }

 private:
  gvtest::TempDir dir_;
  std::filesystem::path root_;
  bool ok_ = false;
  std::string error_;
};

// Puts text (UTF-8) into a UCS-2 field of chars units.
inline void PutText(char16_t* field, size_t chars, const std::string& text) {
  std::memset(field, 0, chars * 2);
  GvUtf8ToUtf16(text, field, chars);
}

inline void PutSid(uint8_t* field, const SID& sid) {
  std::memset(field, 0, QSM_SID_BYTES);
  std::memcpy(field, &sid, 8 + 4 * sid.SubAuthorityCount);
}

inline SID UserSid(uint32_t uid) {
  SID sid{};
  sid.Revision = 1;
  sid.SubAuthorityCount = 2;
  sid.IdentifierAuthority = {{0, 0, 0, 0, 0, 22}};
  sid.SubAuthority[0] = 1;
  sid.SubAuthority[1] = uid;
  return sid;
}

// A message as the filter builds it: object C:<path>, file <file>, usage.
inline QUOTA_SERVER_MESSAGE Message(uint16_t type, const std::string& path, const std::string& file = "",
                                    int64_t used = 0, uint8_t level = 0) {
  QUOTA_SERVER_MESSAGE m;
  std::memset(&m, 0, sizeof m);
  m.type = type;
  PutText(m.object_volume, QSM_VOLUME_CHARS, kVolumeC);
  PutText(m.object_path, QSM_PATH_CHARS, path);
  if (!file.empty()) {
    PutText(m.file_volume, QSM_VOLUME_CHARS, kVolumeC);
    PutText(m.file_path, QSM_PATH_CHARS, file);
  }
  m.used_quota = used;
  m.level = level;
  return m;
}

// A type 5 message: the object moved from old_path to new_path on C:.
inline QUOTA_SERVER_MESSAGE RenameMessage(const std::string& old_path, const std::string& new_path) {
  QUOTA_SERVER_MESSAGE m = Message(eGVMsgObjectRenamed, new_path);
  char16_t old_field[QSM_PATH_CHARS];
  PutText(old_field, QSM_PATH_CHARS, old_path);
  std::memcpy(reinterpret_cast<uint8_t*>(&m) + QSM_OLD_PATH_OFFSET, old_field, sizeof old_field);
  return m;
}

// A writer of the event pipe, as the test process's account.
class PipeWriter {
 public:
  PipeWriter() = default;
  ~PipeWriter() { Close(); }
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Connects; the Win32 code of the connect.
  DWORD Connect() {
    Close();
    GvPipeConnection connection;
    DWORD rc = GvConnectLocalPipe(kPipeShortName, &connection);
    if (rc == 0) fd_ = connection.fd;
    return rc;
  }
  bool Send(const void* data, size_t size) {
    return fd_ >= 0 && ::send(fd_, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  }
  bool Send(const QUOTA_SERVER_MESSAGE& m) { return Send(&m, sizeof m); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The Win32 code of a connect to the event pipe made by a child process
// running as the ordinary account nobody (0xFFFFFFFF when the child could not
// become nobody or report).
inline DWORD ConnectAsNobody() {
  int fds[2];
  if (::pipe(fds) != 0) return 0xFFFFFFFF;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    DWORD rc = 0xFFFFFFFF;
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      PipeWriter stranger;
      rc = stranger.Connect();
    }
    _exit(::write(fds[1], &rc, sizeof rc) == sizeof rc ? 0 : 1);
  }
  ::close(fds[1]);
  DWORD rc = 0xFFFFFFFF;
  if (::read(fds[0], &rc, sizeof rc) != static_cast<ssize_t>(sizeof rc)) rc = 0xFFFFFFFF;
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return rc;
}

}  // namespace policytest
