#include "OwnerChanger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "console/ErrorText.h"
#include "nt/Sid.h"
#include "win32/ComputerName.h"
#include "win32/Error.h"
#include "win32/ErrorMap.h"
#include "win32/FileSecurity.h"
#include "win32/FindExtra.h"
#include "win32/Security.h"
#include "win32/Volume.h"
#include "win32/VolumePath.h"

namespace {

constexpr size_t kTextSize = 260;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The text of a code without its line break, to end a line of its own.
std::string ErrorText(DWORD code) {
  char text[kTextSize];
  GetErrorText(code, text, sizeof text);
  std::string line = text;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// The NT folder (with its trailing separator) of the host's current
// directory when it lies on a volume; empty otherwise.
std::string CurrentNtFolder() {
  char* host = realpath(".", nullptr);
  if (host == nullptr) return "";
  std::string cwd = host;
  free(host);
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    GvVolume volume;
    if (GvLookupVolume(letter, &volume) != ERROR_SUCCESS) continue;
    char* mount_real = realpath(volume.mount.c_str(), nullptr);
    if (mount_real == nullptr) continue;
    std::string mount = mount_real;
    free(mount_real);
    if (cwd != mount && cwd.compare(0, mount.size() + 1, mount + "/") != 0) continue;
    std::string rest = cwd.substr(mount.size());
    for (char& c : rest)
      if (c == '/') c = '\\';
    std::string folder = std::string(1, letter) + ":" + rest;
    if (folder.back() != '\\') folder += '\\';
    return folder;
  }
  return "";
}

}  // namespace

OwnerChanger::OwnerChanger(bool verbose) : verbose_(verbose ? 1 : 0) { std::memset(sid_, 0, sizeof sid_); }

OwnerChanger::~OwnerChanger() = default;

DWORD OwnerChanger::EnableRestorePrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return GetLastError();
  TOKEN_PRIVILEGES privileges{};
  if (!LookupPrivilegeValueA(nullptr, "SeRestorePrivilege", &privileges.Privileges[0].Luid)) {
    CloseHandle(token);
    return 0;
  }
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr);
  DWORD error = GetLastError();
  CloseHandle(token);
  return error;
}

DWORD OwnerChanger::ResolveOwner(const char* owner) {
  if (owner == nullptr || *owner == 0) return ERROR_BAD_ARGUMENTS;
  std::string text = owner, server, account;
  if (text.compare(0, 2, "\\\\") == 0) {
    std::string rest = text.substr(2);
    size_t slash = rest.rfind('\\');
    if (slash == std::string::npos) return ERROR_BAD_ARGUMENTS;
    server = rest.substr(0, std::min<size_t>(slash, 15));
    account = rest.substr(slash + 1);
  } else {
    char name[64] = {};
    DWORD size = sizeof name;
    GetComputerNameA(name, &size);
    server = name;
    account = text;
  }
  // A domain named alone is no owner. The account look-up knows no domain
  // accounts, so the names of the domains it answers for are caught here.
  std::string computer = GvHostComputerName();
  {
    char name[64] = {};
    DWORD size = sizeof name;
    if (GetComputerNameA(name, &size)) computer = name;
  }
  std::string bare = account;
  if (!bare.empty() && bare.back() == '\\') bare.pop_back();
  if (EqualNoCase(bare, computer) || EqualNoCase(bare, "BUILTIN") || EqualNoCase(bare, "NT AUTHORITY"))
    return ERROR_INVALID_SID;
  char domain[64];
  DWORD domain_size = sizeof domain;
  sid_size_ = sizeof sid_;
  SID_NAME_USE use = SidTypeUnknown;
  if (!LookupAccountNameA(server.c_str(), account.c_str(), sid_, &sid_size_, domain, &domain_size, &use))
    return GetLastError();
  if (use != SidTypeUser && use != SidTypeGroup && use != SidTypeAlias && use != SidTypeWellKnownGroup)
    return ERROR_INVALID_SID;
  return IsValidSid(sid_pointer_) ? ERROR_SUCCESS : GetLastError();
}

DWORD OwnerChanger::ChangeOwner(const char* path, const char* owner) {
  if (path == nullptr || owner == nullptr || *path == 0 || *owner == 0) return ERROR_BAD_ARGUMENTS;
  SECURITY_DESCRIPTOR descriptor{};
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) return GetLastError();
  if (!IsValidSid(sid_pointer_)) return ERROR_INVALID_SID;
  descriptor.Owner = sid_pointer_;  // not defaulted
  return ApplyDescriptor(&descriptor, path);
}

DWORD OwnerChanger::ApplyDescriptor(PSECURITY_DESCRIPTOR descriptor, const char* path) {
  if (descriptor == nullptr || path == nullptr || *path == 0) return ERROR_INVALID_PARAMETER;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) return GetLastError();
  if (owner == nullptr || !IsValidSid(owner)) return ERROR_INVALID_SID;
  std::optional<uid_t> uid = GvSidToUid(owner);
  if (!uid) return ERROR_INVALID_OWNER;  // a file's owner is a user here

  // The folder is opened as the volume's paths are (no link, no other
  // mount); the object itself below it without following a link.
  std::string text = path;
  size_t cut = text.size();
  while (cut > 0 && !IsSeparator(text[cut - 1])) --cut;
  std::string folder = text.substr(0, cut), name = text.substr(cut);
  if (name.empty()) {
    // "X:\a\b\" names the folder itself.
    folder = text;
  } else if (folder.empty()) {
    return ERROR_INVALID_NAME;
  }
  int folder_fd = -1;
  GvVolume volume;
  DWORD error = GvOpenVolumeFolder(folder, &folder_fd, &volume);
  if (error != ERROR_SUCCESS) return error;
  int fd = folder_fd;
  if (!name.empty()) {
    if (!GvIsValidNtComponent(name.c_str(), name.size(), false)) {
      close(folder_fd);
      return ERROR_INVALID_NAME;
    }
    fd = openat(folder_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : GvWin32FromErrno(errno);
      close(folder_fd);
      return error;
    }
    struct stat parent {}, object {};
    if (fstat(folder_fd, &parent) != 0 || fstat(fd, &object) != 0) {
      error = GvWin32FromErrno(errno);
    } else if (S_ISLNK(object.st_mode) || object.st_dev != parent.st_dev) {
      error = ERROR_ACCESS_DENIED;  // a link or another mount is not ours to change
    }
    close(folder_fd);
    if (error != ERROR_SUCCESS) {
      close(fd);
      return error;
    }
  }
  if (fchownat(fd, "", *uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) error = GvWin32FromErrno(errno);
  close(fd);
  return error;
}

DWORD OwnerChanger::ChangeOwnerTree(const char* path, const char* owner, bool recurse) {
  if (path == nullptr || *path == 0) return ERROR_BAD_ARGUMENTS;
  std::string text = path;
  DWORD attributes = GetFileAttributesA(path);
  bool directory = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  std::string folder, pattern;
  if (IsSeparator(text.back())) {
    folder = text;
    pattern = text + "*";
  } else if (directory) {
    if (text != "." && text != "..") {
      DWORD error = ChangeOwner(path, owner);
      if (error != ERROR_SUCCESS) {
        std::printf("%s, %s\n", path, ErrorText(error).c_str());
        ++failures_;
      } else if (verbose_) {
        std::printf("Directory %s, owner changed to %s\n", path, owner);
      }
    }
    folder = text + "\\";
    pattern = folder + "*";
  } else {
    size_t cut = text.find_last_of("\\/");
    folder = cut == std::string::npos ? CurrentNtFolder() : text.substr(0, cut + 1);
    if (cut == std::string::npos && folder.empty()) return ERROR_PATH_NOT_FOUND;
    pattern = cut == std::string::npos ? folder + text : text;
  }
  WIN32_FIND_DATAA entry{};
  HANDLE search = GvFindFirstEntry(pattern.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // A folder's search here has no "." entry, so an empty folder finds
    // nothing: that is a complete walk, not a missing file.
    bool whole_folder = pattern.size() == folder.size() + 1 && pattern.back() == '*';
    if (error == ERROR_FILE_NOT_FOUND && whole_folder) {
      DWORD folder_attributes = GetFileAttributesA(folder.c_str());
      if (folder_attributes != INVALID_FILE_ATTRIBUTES && (folder_attributes & FILE_ATTRIBUTE_DIRECTORY))
        return ERROR_NO_MORE_FILES;
    }
    return error;
  }
  DWORD result = ERROR_NO_MORE_FILES;
  do {
    if (std::strcmp(entry.cFileName, ".") == 0 || std::strcmp(entry.cFileName, "..") == 0) continue;
    std::string full = folder + entry.cFileName;
    bool is_directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    DWORD error = ChangeOwner(full.c_str(), owner);
    if (error == ERROR_NOT_ALL_ASSIGNED) {
      result = error;
      break;
    }
    if (error != ERROR_SUCCESS) {
      std::printf("%s, %s\n", full.c_str(), ErrorText(error).c_str());
      ++failures_;
    } else if (verbose_) {
      std::printf(is_directory ? "Directory %s, owner changed to %s\n" : "%s, owner changed to %s\n", full.c_str(),
                  owner);
    }
    // A link is never a folder to the search, so the walk never follows one.
    if (is_directory && recurse) ChangeOwnerTree((full + "\\").c_str(), owner, recurse);
  } while (GvFindNextEntry(search, &entry) || (result = GetLastError(), false));
  GvFindEnd(search);
  std::fflush(stdout);
  return result;
}
