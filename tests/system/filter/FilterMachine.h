// The filter's system-test fixture: a booted machine with GvFilter listed,
// quotas added and read through device control on a folder's handle, the
// filter's event pipe served as the policy service serves it, and the
// allocation of a folder of C: as the volume counts it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "MachineFixture.h"
#include "gvfilter/QuotaBuffer.h"
#include "gvfilter/QuotaMessage.h"
#include "nt/Sid.h"
#include "win32/DeviceIo.h"
#include "win32/Error.h"
#include "win32/File.h"
#include "win32/Handle.h"
#include "win32/NamedPipe.h"

namespace gvsystem {

class FilterMachineTest : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(FilterListed()) << "GvFilter.so is not built";
  }

  void TearDown() override {
    if (pipe_ != INVALID_HANDLE_VALUE && pipe_ != nullptr) CloseHandle(pipe_);
    MachineFixture::TearDown();
  }

  // Adds a general quota on the folder "X:\path" (made on the mount first)
  // through device control on a handle of that folder; no usage scan.
  DWORD AddQuota(const std::string& folder, int64_t limit, int64_t overdraft, uint16_t flags = 0,
                 std::initializer_list<uint8_t> thresholds = {}) {
    std::string relative = folder.substr(3);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    std::filesystem::create_directories(MountPoint(folder[0]) + "/" + relative);
    QUOTA_BUFFER record{};
    record.perm_quota = limit;
    record.overdraft = overdraft;
    record.flags = static_cast<uint16_t>(QB_NO_SCAN | flags);
    size_t i = 0;
    for (uint8_t t : thresholds) record.thresh_percent[i++] = t;
    return Control(folder, IOCTL_QUOTA_ADD, &record);
  }

  // The usage of the folder's general entry, or -1.
  int64_t Usage(const std::string& folder) {
    QUOTA_BUFFER record{};
    if (Control(folder, IOCTL_QUOTA_GET, &record) != ERROR_SUCCESS) return -1;
    return record.used_quota;
  }

  // An owner entry on the folder for the SID (no usage scan).
  DWORD AddOwnerQuota(const std::string& folder, const SID& owner, int64_t limit, uint16_t flags = 0) {
    QUOTA_BUFFER record{};
    record.perm_quota = limit;
    record.flags = static_cast<uint16_t>(QB_NO_SCAN | QB_OWNER | flags);
    std::memcpy(record.owner_sid, &owner, RtlLengthSid(&owner));
    return Control(folder, IOCTL_QUOTA_ADD, &record);
  }

  int64_t OwnerUsage(const std::string& folder, const SID& owner) {
    QUOTA_BUFFER record{};
    record.flags = QB_OWNER;
    std::memcpy(record.owner_sid, &owner, RtlLengthSid(&owner));
    if (Control(folder, IOCTL_QUOTA_GET, &record) != ERROR_SUCCESS) return -1;
    return record.used_quota;
  }

  DWORD Control(const std::string& folder, DWORD code, QUOTA_BUFFER* record) {
    HANDLE h = CreateFileA(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(h, code, record, sizeof *record, record, sizeof *record, &returned, nullptr);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    return error;
  }

  // Serves the filter's event pipe, as the policy service does.
  void ServeEventPipe() {
    pipe_ = CreateNamedPipeA("\\\\.\\pipe\\GvDriverToServerConduit", PIPE_ACCESS_INBOUND,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0, 64 * 1527, 0, nullptr);
    ASSERT_NE(pipe_, INVALID_HANDLE_VALUE) << GetLastError();
  }

  // Reads event messages for up to `seconds` until `enough` holds.
  template <typename Enough>
  std::vector<QUOTA_SERVER_MESSAGE> Collect(int seconds, Enough enough) {
    std::vector<QUOTA_SERVER_MESSAGE> got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end && !enough(got)) {
      DWORD available = 0;
      if (!PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      QUOTA_SERVER_MESSAGE m{};
      DWORD read = 0;
      if (ReadFile(pipe_, &m, sizeof m, &read, nullptr) && read == sizeof m) got.push_back(m);
    }
    return got;
  }

  static std::string Path(const QUOTA_SERVER_MESSAGE& m) {
    char16_t path[QSM_PATH_CHARS];
    std::memcpy(path, reinterpret_cast<const char*>(&m) + offsetof(QUOTA_SERVER_MESSAGE, object_path), sizeof path);
    std::string out;
    for (char16_t c : path) {
      if (!c) break;
      out += static_cast<char>(c);
    }
    return out;
  }

  // The size of the machine's event log now (0 while there is none).
  std::uintmax_t EventLogSize() {
    std::error_code ec;
    auto size = std::filesystem::file_size(Root() + "/log/Application.evtlog", ec);
    return ec ? 0 : size;
  }

  // Waits (bounded) until the event log holds, past `from`, the filter's
  // event that the usage was counted again at a start after a crash (the
  // recount runs after the volume's quotas are loaded); returns the log.
  std::string AwaitCountedAgain(std::uintmax_t from) {
    std::string text;
    for (int i = 0; i < 600; ++i) {
      std::ifstream in(Root() + "/log/Application.evtlog");
      text.assign(std::istreambuf_iterator<char>(in), {});
      if (text.size() > from && text.find("counted again", from) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return text;
  }

  static int64_t FileSize(const std::string& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(size);
  }

  // Allocation of the files in a folder of C: as the volume counts it.
  int64_t OnDisk(const std::string& folder) {
    int64_t total = 0;
    for (auto& entry : std::filesystem::recursive_directory_iterator(Backing('C') + "/" + folder))
      if (entry.is_regular_file()) total += (static_cast<int64_t>(entry.file_size()) + 4095) / 4096 * 4096;
    return total;
  }

  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

}  // namespace gvsystem
