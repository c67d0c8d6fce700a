// The request handlers of GVSrv that GVDBApi does not serve: who the caller
// is, the server's drives, directories and volume facts, the domains, users
// and groups, the product properties and the privilege the service needs.
// Each runs on the session's thread as the client and writes its own reply;
// a failed write is logged and the handler goes on.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "Server.h"
#include "gvsvc/ErrorState.h"
#include "gvsvc/ProductKey.h"
#include "gvsvc/ServiceEvent.h"
#include "gvsvc/Text.h"
#include "win32/ComputerName.h"
#include "win32/Error.h"
#include "win32/LanMan.h"
#include "win32/Security.h"
#include "win32/Volume.h"

namespace gvsrv {

using gv::GVServerCommunicationBoolRec;
using gv::GVServerCommunicationFileRec;
using gv::GVServerCommunicationPropertiesRec;
using gv::GVServerCommunicationUserRec;

namespace {

constexpr size_t kNameLimit = 100;   // domain and user texts: 99 characters
constexpr size_t kServerLimit = 18;  // server and prefix names: 17 characters

// The token of the client this thread acts for; null with the last error.
HANDLE ClientToken() {
  // OpenThreadToken fails when the thread is not impersonating, so there is no fallback to the
  // service's own token. TRUE has the open checked against the process's identity, so a client
  // without rights on its own token can still be looked up. The caller closes the handle.
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return nullptr;
  return token;
}

// The bare name of a server text ("\\NAME" or "NAME").
std::string Bare(const char* name) {
  // Only a leading pair of backslashes is dropped: "\\SRV1" gives "SRV1", and "SRV1" passes
  // through unchanged.
  if (name[0] == '\\' && name[1] == '\\') name += 2;
  return name;
}

// An empty name and "." count as local. Otherwise the text must equal the NetBIOS computer name,
// ignoring case, so a dotted DNS name or an address does not match. If the computer name cannot be
// read, the answer is false.
bool IsThisComputer(const std::string& name) {
  if (name.empty() || name == ".") return true;
  char computer[MAX_COMPUTERNAME_LENGTH + 1] = "";
  DWORD size = sizeof computer;
  return GetComputerNameA(computer, &size) && strcasecmp(computer, name.c_str()) == 0;
}

// One entry of a user, group or domain list. The status field is not set here, and the write
// result is not passed back to the caller.
void SendUser(HANDLE pipe, const std::string& name, uint32_t local_group, uint32_t global_group) {
  GVServerCommunicationUserRec record;
  gvsvc::CopyText(record._acName, sizeof record._acName, name.c_str());
  record._uiIsLocalGroup = local_group;
  record._uiIsGlobalGroup = global_group;
  WriteRecord(pipe, &record, sizeof record);
}

// Closes a list begun with SendUser. The handlers pass ERROR_NO_MORE_ITEMS when the list ran to
// its end and another code when it stopped early.
void SendUserEnd(HANDLE pipe, uint32_t status) {
  GVServerCommunicationUserRec end;
  end._uiStatus = status;
  WriteRecord(pipe, &end, sizeof end);
}

}  // namespace

// Returns 0 for an account from elsewhere, ERROR_NO_MORE_ITEMS for an account of this computer or
// of BUILTIN, and otherwise an error code. The texts are filled in both of the first two cases.
// Each buffer passed must hold kNameLimit bytes; user may be null.
uint32_t GetClientAccount(char* domain, char* user) {
  HANDLE token = ClientToken();
  if (!token) return GetLastError();
  // The buffer receives a TOKEN_USER, which starts with a pointer, followed by the SID it points
  // to, hence the alignment.
  alignas(8) BYTE buffer[1000];
  DWORD needed = 0;
  BOOL ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed);
  // The error is saved before CloseHandle, which may overwrite it.
  DWORD error = GetLastError();
  CloseHandle(token);
  if (!ok) return error;
  char name[200], account_domain[200];
  DWORD name_size = sizeof name, domain_size = sizeof account_domain;
  SID_NAME_USE use;
  if (!LookupAccountSidA(nullptr, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, name, &name_size,
                         account_domain, &domain_size, &use)) {
    return GetLastError();
  }
  gvsvc::CopyText(domain, kNameLimit, account_domain);
  if (user) gvsvc::CopyText(user, kNameLimit, name);
  char computer[16] = "";
  DWORD computer_size = sizeof computer;
  if (!GetComputerNameA(computer, &computer_size)) return GetLastError();
  LogRequest("Computer %s", computer);
  LogRequest("Domain %s", account_domain);
  // On a computer named WS7, the account WS7\ann takes this branch, while SALES\ann goes on to
  // return 0. HandleUserInfo turns the special code back into success; HandleGetDomains ends its
  // list with it.
  if (strcasecmp(account_domain, "BUILTIN") == 0 || strcasecmp(account_domain, computer) == 0) {
    return ERROR_NO_MORE_ITEMS;
  }
  return 0;
}

// Looks for the Administrators SID in the token's group list. A failed query or SID allocation
// gives false. The token stays open and remains the caller's to close.
bool TokenInAdministrators(HANDLE token) {
  DWORD needed = 0;
  std::vector<BYTE> groups(1024);
  BOOL ok = GetTokenInformation(token, TokenGroups, groups.data(), static_cast<DWORD>(groups.size()), &needed);
  // 1024 bytes is only a first guess. A client in many groups makes the first query fail with the
  // size it needs, and the second runs with exactly that size. Any other error leaves ok false.
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    groups.resize(needed);
    ok = GetTokenInformation(token, TokenGroups, groups.data(), static_cast<DWORD>(groups.size()), &needed);
  }
  PSID administrators = nullptr;
  bool member = false;
  if (ok && AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                     0, 0, 0, 0, 0, 0, &administrators)) {
    const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
    for (DWORD i = 0; i < list->GroupCount; ++i) {
      if (RtlEqualSid(list->Groups[i].Sid, administrators)) member = true;
    }
    FreeSid(administrators);
  }
  return member;
}

void HandleUserInfo(HANDLE pipe) {
  GVServerCommunicationUserRec reply;
  // Administrator test: the client's groups hold S-1-5-32-544.
  if (HANDLE token = ClientToken()) {
    if (TokenInAdministrators(token)) reply._uiValue = 1;
    CloseHandle(token);
  }
  char domain[kNameLimit] = "", user[kNameLimit] = "";
  uint32_t status = GetClientAccount(domain, user);
  // A local account is a valid answer here, although GetClientAccount reports it with a code other
  // than 0. Without this line such clients would get no name. The administrator flag is set
  // independently of this status.
  if (status == ERROR_NO_MORE_ITEMS) status = 0;
  reply._uiStatus = status;
  if (status == 0) {
    std::string name = std::string(domain) + "\\" + user;
    gvsvc::CopyText(reply._acName, sizeof reply._acName, name.c_str());
  }
  WriteRecord(pipe, &reply, sizeof reply);
}

// Returns 0 when the size cannot be read. Where per-user quotas apply, the figure may be the
// client's share and not the full size of the volume.
uint64_t GetVolumeCapacity(const char* root) {
  // In bytes: a count of clusters in 32 bits stops at 16 TiB.
  ULARGE_INTEGER total{};
  if (!GetDiskFreeSpaceExA(root, nullptr, &total, nullptr)) return 0;
  return total.QuadPart;
}

// Derives the drive root from a path and asks for its type and file system. not_ntfs is required;
// drive_type and root may be null. A non-null root must hold MAX_PATH bytes and is written only on
// success.
uint32_t GetDriveInfo(const char* path, uint32_t* drive_type, int* not_ntfs, char* root) {
  constexpr uint32_t kBadArguments = 160;
  if (!not_ntfs) return kBadArguments;
  char text[MAX_PATH];
  gvsvc::CopyText(text, sizeof text, path);
  char* slash = std::strchr(text, '\\');
  // A path needs both a colon and a backslash: "D:\data\x" passes, while "\\SRV\data" and "D:x"
  // are refused.
  if (!std::strchr(text, ':') || !slash) return ERROR_INVALID_NAME;
  // The cut falls after the first backslash, so "D:\data\x" becomes "D:\". The backslash is kept
  // because the volume query needs a root that ends in one.
  slash[1] = '\0';
  if (drive_type) *drive_type = GetDriveTypeA(text);
  *not_ntfs = 0;
  char file_system[40] = "";
  // This fails, for example, on a drive with no medium. By then drive_type is already set and
  // not_ntfs is 0, so not_ntfs means something only when the return value is 0.
  if (!GetVolumeInformationA(text, nullptr, 0, nullptr, nullptr, nullptr, file_system, sizeof file_system)) {
    return GetLastError();
  }
  *not_ntfs = strcasecmp(file_system, "NTFS") != 0 ? 1 : 0;
  if (root) gvsvc::CopyText(root, MAX_PATH, text);
  return 0;
}

// Turns a client's path into a local one and checks its volume. If the share data is published
// from D:\pub, "\\SRV\data\a\b.txt" becomes "D:\pub\a\b.txt". local_path is written only after
// every check has passed.
uint32_t ParseObjectPath(const char* name_in, char* local_path, size_t local_path_size, uint64_t* volume_size,
                         int* not_ntfs) {
  char name[MAX_PATH];
  gvsvc::CopyText(name, sizeof name, name_in);
  std::string path = name;
  if (path.rfind("\\\\", 0) == 0) {
    size_t server_end = path.find('\\', 2);
    std::string server = path.substr(2, server_end == std::string::npos ? std::string::npos : server_end - 2);
    // Only names of this computer are served here; another computer's name
    // never reaches its shares through this one.
    if (!IsThisComputer(server)) return ERROR_BAD_NETPATH;
    std::string share, rest;
    if (server_end != std::string::npos) {
      size_t share_end = path.find('\\', server_end + 1);
      share = path.substr(server_end + 1, share_end == std::string::npos ? std::string::npos
                                                                          : share_end - server_end - 1);
      if (share_end != std::string::npos) rest = path.substr(share_end + 1);
    }
    LPBYTE info = nullptr;
    // If the share is unknown or its path may not be read, path keeps its network form. Without a
    // colon in it, GetDriveInfo then refuses it even if the file exists.
    if (!share.empty() && NetShareGetInfo(nullptr, share.c_str(), 2, &info) == NERR_Success) {
      const char* share_path = reinterpret_cast<SHARE_INFO_2*>(info)->shi2_path;
      if (share_path && *share_path) {
        std::string base = share_path;
        // A share of a whole drive has the path "D:\". Dropping its backslash first keeps the join
        // below from giving "D:\\a".
        if (!base.empty() && base.back() == '\\') base.pop_back();
        path = base + "\\" + rest;
      }
    }
    NetApiBufferFree(info);
  }
  // Existence and the volume are asked as the client.
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return GetLastError();
  uint32_t type = 0;
  char root[MAX_PATH] = "";
  uint32_t rc = GetDriveInfo(path.c_str(), &type, not_ntfs, root);
  if (rc != 0) return rc;
  // A drive letter mapped to a network share has passed the checks so far, but it is not a local
  // volume.
  if (type == DRIVE_REMOTE) return ERROR_INVALID_DRIVE;
  // The terminator needs a byte too: a buffer of 260 takes at most 259 characters.
  if (path.size() >= local_path_size) return ERROR_FILENAME_EXCED_RANGE;  // never cut
  std::memcpy(local_path, path.c_str(), path.size() + 1);
  if (volume_size) *volume_size = GetVolumeCapacity(root);
  return 0;
}

void HandleGetDomains(HANDLE pipe) {
  char domain[kNameLimit] = "";
  uint32_t status = GetClientAccount(domain, nullptr);
  // A client with a local account gets ERROR_NO_MORE_ITEMS here, which reads as a normal list with
  // no entries.
  if (status != 0) return SendUserEnd(pipe, status);
  LPBYTE dc = nullptr;
  status = NetGetDCName(nullptr, domain, &dc);
  if (status != NERR_Success) return SendUserEnd(pipe, status);
  // The name is copied because the buffer is freed on the next line, while the loop below still
  // needs the controller.
  std::string controller = reinterpret_cast<const char*>(dc);
  NetApiBufferFree(dc);
  LPBYTE buffer = nullptr;
  DWORD read = 0, total = 0;
  status = NetServerEnum(nullptr, 101, &buffer, 65536, &read, &total, SV_TYPE_DOMAIN_ENUM, nullptr, nullptr);
  if (status != NERR_Success) {
    NetApiBufferFree(buffer);
    return SendUserEnd(pipe, status);
  }
  const auto* domains = reinterpret_cast<const SERVER_INFO_101*>(buffer);
  for (DWORD i = 0; i < read; ++i) {
    const char* name = domains[i].sv101_name;
    // The client's own domain is sent without a further query. Any other domain is sent only if
    // the client's domain controller can name a controller for it, which leaves out domains that
    // are merely visible on the network.
    bool send = strcasecmp(name, domain) == 0;
    if (!send) {
      LPBYTE any = nullptr;
      send = NetGetAnyDCName(controller.c_str(), name, &any) == NERR_Success;
      NetApiBufferFree(any);
    }
    if (send) SendUser(pipe, name, 0, 0);
  }
  NetApiBufferFree(buffer);
  SendUserEnd(pipe, ERROR_NO_MORE_ITEMS);
}

// The answer is the status: 0 means machine is a controller of domain. ERROR_ACCESS_DENIED covers
// both a machine that is no controller and one that serves another domain; a failed query passes
// on its own code.
void HandleIsPdcBdc(HANDLE pipe, const char* machine, const char* domain) {
  GVServerCommunicationBoolRec reply;
  LPBYTE info = nullptr;
  uint32_t status = NetServerGetInfo(machine, 101, &info);
  if (status == NERR_Success) {
    DWORD type = reinterpret_cast<SERVER_INFO_101*>(info)->sv101_type;
    if (!(type & (SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL))) {
      status = ERROR_ACCESS_DENIED;
    } else {
      LPBYTE modals = nullptr;
      status = NetUserModalsGet(machine, 2, &modals);
      if (status == NERR_Success) {
        const char* name = reinterpret_cast<USER_MODALS_INFO_2*>(modals)->usrmod2_domain_name;
        status = strcasecmp(name, domain) == 0 ? 0 : ERROR_ACCESS_DENIED;
      }
      NetApiBufferFree(modals);
    }
  }
  NetApiBufferFree(info);
  reply._uiStatus = status;
  WriteRecord(pipe, &reply, sizeof reply);
}

// Sends users, then global groups, then local groups if a server was asked for, and closes with
// the status it also returns. If no controller is found for a domain, only the closing record is
// sent.
uint32_t HandleGetAllUsers(HANDLE pipe, const char* name, int is_domain) {
  char prefix[kServerLimit], server[kServerLimit];
  gvsvc::CopyText(prefix, sizeof prefix, name);
  uint32_t status = 0;
  // Entries of a domain are shown as "SALES\ann", those of an ordinary server as "ann". A server
  // that turns out to be a controller holds domain accounts, so the prefix is switched on below
  // with its domain's name.
  bool prefixed = is_domain != 0;
  if (is_domain) {
    LPBYTE dc = nullptr;
    status = NetGetDCName(nullptr, name, &dc);
    if (status == NERR_Success) gvsvc::CopyText(server, sizeof server, Bare(reinterpret_cast<char*>(dc)).c_str());
    NetApiBufferFree(dc);
  } else {
    gvsvc::CopyText(server, sizeof server, Bare(name).c_str());
    LPBYTE info = nullptr;
    if (NetServerGetInfo(server, 101, &info) == NERR_Success &&
        (reinterpret_cast<SERVER_INFO_101*>(info)->sv101_type & (SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL))) {
      LPBYTE modals = nullptr;
      if (NetUserModalsGet(server, 2, &modals) == NERR_Success) {
        gvsvc::CopyText(prefix, sizeof prefix, reinterpret_cast<USER_MODALS_INFO_2*>(modals)->usrmod2_domain_name);
        prefixed = true;
      }
      NetApiBufferFree(modals);
    }
    NetApiBufferFree(info);
  }
  // The accounts are enumerated as the client: what the client's identity
  // cannot see is not listed for it.
  if (status == 0) {
    // Level 1 lists users and level 3 global groups. Level 2, the machine accounts, is left out.
    for (DWORD level : {1u, 3u}) {
      DWORD index = 0;
      NET_API_STATUS rc;
      do {
        DWORD count = 0;
        void* buffer = nullptr;
        // Each call returns a small page, at most 16 entries. index, taken from the last entry
        // read, tells the next call where to go on.
        rc = NetQueryDisplayInformation(server, level, index, 16, 384, &count, &buffer);
        if (rc != NERR_Success && rc != ERROR_MORE_DATA) {
          NetApiBufferFree(buffer);
          break;
        }
        for (DWORD i = 0; i < count; ++i) {
          const char* entry;
          if (level == 1) {
            const auto& user = static_cast<NET_DISPLAY_USER*>(buffer)[i];
            entry = user.usri1_name;
            index = user.usri1_next_index;
          } else {
            const auto& group = static_cast<NET_DISPLAY_GROUP*>(buffer)[i];
            entry = group.grpi3_name;
            index = group.grpi3_next_index;
            // The skip must come after index is updated; otherwise a page ending in this group
            // would be followed from the wrong place.
            if (strcasecmp(entry, "None") == 0) continue;
          }
          std::string shown = prefixed ? std::string(prefix) + "\\" + entry : std::string(entry);
          SendUser(pipe, shown, 0, level == 3 ? 1 : 0);
        }
        NetApiBufferFree(buffer);
        // With no entries index does not move, so another ERROR_MORE_DATA would repeat the same
        // call forever.
        if (count == 0) break;
      } while (rc == ERROR_MORE_DATA);
    }
    if (is_domain) {
      status = ERROR_NO_MORE_ITEMS;
    } else {
      DWORD_PTR resume = 0;
      NET_API_STATUS rc;
      do {
        LPBYTE buffer = nullptr;
        DWORD read = 0, total = 0;
        rc = NetLocalGroupEnum(nullptr, 0, &buffer, 1000, &read, &total, &resume);
        if (rc == NERR_Success || rc == ERROR_MORE_DATA) {
          for (DWORD i = 0; i < read; ++i) {
            SendUser(pipe, reinterpret_cast<LOCALGROUP_INFO_0*>(buffer)[i].lgrpi0_name, 1, 0);
          }
        }
        NetApiBufferFree(buffer);
      } while (rc == ERROR_MORE_DATA);
      status = rc == NERR_Success ? ERROR_NO_MORE_ITEMS : rc;
    }
  }
  SendUserEnd(pipe, status);
  return status;
}

void HandleGetDevices(HANDLE pipe) {
  GVServerCommunicationFileRec reply;
  // A length of 0 is an error only if the call also set an error code, so an old code must be
  // cleared first.
  SetLastError(0);
  DWORD length = GetLogicalDriveStringsA(sizeof reply._acText, reply._acText);
  // A length beyond the buffer is the size that would be needed, not text that was written. The
  // field is cleared so that no partial list goes out.
  if (length > sizeof reply._acText - 1) {
    std::memset(reply._acText, 0, sizeof reply._acText);
    reply._uiStatus = ERROR_INSUFFICIENT_BUFFER;
  } else if (length == 0 && GetLastError() != 0) {
    reply._uiStatus = GetLastError();
  } else {
    // On success the status carries the length of the list: drives C and D give "C:\" and "D:\",
    // each with its terminator, so 8. The reader must not take a value other than 0 as an error by
    // itself.
    reply._uiStatus = length;
  }
  WriteRecord(pipe, &reply, sizeof reply);
}

void HandleGetProperties(HANDLE pipe) {
  GVServerCommunicationPropertiesRec reply;
  // A value that cannot be read leaves its field untouched, and the remaining values are still
  // read.
  auto read = [](const char* value, char* field, size_t size) {
    char buffer[MAX_PATH + 1] = "";
    uint32_t bytes = static_cast<uint32_t>(size);
    uint32_t rc = gvsvc::ObtainCorvathRegistryInfo(value, buffer, &bytes);
    if (rc == 0) gvsvc::CopyText(field, size, buffer, bytes);
    return rc;
  };
  read("CurrentVersion", reply._acCurrentVersion, sizeof reply._acCurrentVersion);
  read("ProductType", reply._acProductType, sizeof reply._acProductType);
  read("RegisteredOrganization", reply._acRegisteredOrganization, sizeof reply._acRegisteredOrganization);
  read("RegisteredOwner", reply._acRegisteredOwner, sizeof reply._acRegisteredOwner);
  read("ReleaseBuild", reply._acReleaseBuild, sizeof reply._acReleaseBuild);
  // Only the product directory decides the status; the codes of the five reads above are dropped.
  reply._uiStatus = read("GRAVONEL_DIR", reply._acProductDirectory, sizeof reply._acProductDirectory);
  WriteRecord(pipe, &reply, sizeof reply);
}

uint32_t HandleGetFiles(HANDLE pipe, const char* directory) {
  std::string pattern = directory;
  // "C:\" becomes "C:\*" and "C:\tmp" becomes "C:\tmp\*".
  pattern += (!pattern.empty() && pattern.back() == '\\') ? "*" : "\\*";
  uint32_t end_status;
  uint32_t running = 0;
  if (pattern.size() >= MAX_PATH) {
    end_status = ERROR_FILENAME_EXCED_RANGE;
  } else {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      end_status = GetLastError();
    } else {
      do {
        // continue in a do-while jumps to the condition, so FindNextFileA still moves on to the
        // next entry.
        if (std::strcmp(found.cFileName, ".") == 0 || std::strcmp(found.cFileName, "..") == 0) continue;
        GVServerCommunicationFileRec entry;
        entry._uiStatus = running;
        gvsvc::CopyText(entry._acText, sizeof entry._acText, found.cFileName);
        entry._uiIsDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
        uint32_t rc = WriteRecord(pipe, &entry, sizeof entry);
        if (rc != 0) running = rc;
        // A session whose client is gone lists no further for nobody.
      } while (running == 0 && FindNextFileA(search, &found));
      // The error must be read before FindClose can change it. After a full listing it is
      // ERROR_NO_MORE_FILES, so that code in the closing record means success.
      end_status = running != 0 ? running : GetLastError();
      FindClose(search);
    }
  }
  GVServerCommunicationFileRec end;
  end._uiStatus = end_status;
  WriteRecord(pipe, &end, sizeof end);
  return end_status;
}

// Enables the quota privilege on the process token if process is not 0, otherwise on the token of
// the client this thread acts for. Returns 1 on success and 0 on failure.
int TurnOnPrivileges(int process) {
  SetLastError(0);
  if (LoggingOn()) SessionEvent("In TurnOnPrivileges");
  TOKEN_PRIVILEGES privileges{};
  if (!LookupPrivilegeValueA(nullptr, "SeIncreaseQuotaPrivilege", &privileges.Privileges[0].Luid)) {
    SessionEvent("Error LookupPrivilegeValue");
    return 0;
  }
  HANDLE token = nullptr;
  BOOL opened = process ? OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)
                        : OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &token);
  if (!opened) {
    SessionEvent("Error OpenThreadToken");
    return 0;
  }
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // AdjustTokenPrivileges also returns TRUE when the token does not hold the privilege; only the
  // last error tells. It is tested before CloseHandle can overwrite it.
  BOOL ok = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) && GetLastError() == 0;
  CloseHandle(token);
  if (!ok) {
    SessionEvent("Error AdjustTokenPrivileges, Access denied");
    return 0;
  }
  return 1;
}

// Undoes TurnOnPrivileges for the process token only; a thread token is not touched.
int TurnOffProcessQuotaPrivilege() {
  TOKEN_PRIVILEGES privileges{};
  if (!LookupPrivilegeValueA(nullptr, "SeIncreaseQuotaPrivilege", &privileges.Privileges[0].Luid)) return 0;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return 0;
  privileges.PrivilegeCount = 1;
  // Attributes of 0 disable the privilege but leave it in the token, so it can be enabled again
  // later.
  privileges.Privileges[0].Attributes = 0;
  BOOL ok = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  CloseHandle(token);
  return ok ? 1 : 0;
}

}  // namespace gvsrv
