// The library "service": five plain C functions for an installation script
// outside the system (texts of Win32 and LAN Manager codes, this computer's
// name and controller role, its domain, whether an account exists, and the
// right to log on as a service). Nothing is displayed or logged; each
// function returns the code of its first failing call. Only these five are
// exported (the library is built with hidden visibility).
#include <algorithm>
#include <cstring>
#include <string>

#include "nt/UnicodeString.h"
#include "win32/ComputerName.h"
#include "win32/Error.h"
#include "win32/LanMan.h"
#include "win32/Lsa.h"
#include "win32/Security.h"

#define GV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct FixedText {
  uint32_t code;
  const char* text;
};

// Texts of LAN Manager codes the system table lacks.
constexpr FixedText kFixedTexts[] = {
    {2102, "Device driver not installed."},
    {2106, "This operation can be performed only on a server."},
    {2123, "Buffer too small for fixed-length data."},
    {2138, "The Workstation service is not started."},
    {2141, "The server is not configured for this transaction; IPC$ is not shared."},
    {2219, "LAN Manager could not find the user accounts database file accounts.lmx."},
    {2221, "You specified an unknown user name."},
    {2227, "Server not running in user-level security."},
    {2229, "Error encountered in accessing accounts database."},
    {2247, "The user accounts database file accounts.lmx is corrupted."},
    {2351, "Invalid computername specified."},
    {2453, "Could not find the domain controller for the domain."},
};

// Copies text into buffer (size bytes), cut to size - 1 and terminated.
// Returns the length written.
int CopyBounded(const char* text, char* buffer, int size) {
  size_t length = std::min(std::strlen(text), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

// A counted text over text (null: all 0); lengths in bytes.
void MakeLsaString(LSA_UNICODE_STRING* out, char16_t* text) {
  if (!text) {
    *out = {0, 0, nullptr};
    return;
  }
  size_t length = std::char_traits<char16_t>::length(text) * sizeof(char16_t);
  out->Buffer = text;
  out->Length = static_cast<USHORT>(length);
  out->MaximumLength = static_cast<USHORT>(length + sizeof(char16_t));
}

NTSTATUS OpenLsaPolicy(char16_t* server, ACCESS_MASK access, LSA_HANDLE* policy) {
  LSA_OBJECT_ATTRIBUTES attributes{};
  LSA_UNICODE_STRING name;
  MakeLsaString(&name, server);
  return LsaOpenPolicy(server ? &name : nullptr, &attributes, access, policy);
}

// The SID of the account (looked up on server, null: this computer) in a
// heap buffer the caller frees with delete[]; false with the last error set.
bool FindAccountSid(const char* server, const char* account, PSID* sid) {
  *sid = nullptr;
  DWORD sid_size = 128, domain_size = 16;
  BYTE* sid_buffer = new (std::nothrow) BYTE[sid_size];
  char* domain = new (std::nothrow) char[domain_size];
  bool found = false;
  while (sid_buffer && domain) {
    SID_NAME_USE use{};
    if (LookupAccountNameA(server, account, sid_buffer, &sid_size, domain, &domain_size, &use)) {
      found = true;
      break;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    delete[] sid_buffer;
    delete[] domain;
    sid_buffer = new (std::nothrow) BYTE[sid_size];
    domain = new (std::nothrow) char[domain_size];
  }
  if (!sid_buffer || !domain) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  DWORD error = GetLastError();
  delete[] domain;
  if (!found) {
    delete[] sid_buffer;
    SetLastError(error);
    return false;
  }
  *sid = sid_buffer;
  return true;
}

NTSTATUS ChangeAccountRight(LSA_HANDLE policy, PSID sid, char16_t* right, int add) {
  LSA_UNICODE_STRING name;
  MakeLsaString(&name, right);
  if (add) return LsaAddAccountRights(policy, sid, &name, 1);
  return LsaRemoveAccountRights(policy, sid, FALSE, &name, 1);
}

}  // namespace

GV_EXPORT int CvtErrMsg(uint32_t code, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  // The system text is taken whole and cut here, so a text longer than
  // the buffer still arrives, terminated.
  char* text = nullptr;
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  if (length > 0 && text) {
    int written = CopyBounded(text, buffer, size);
    LocalFree(text);
    return written;
  }
  for (const FixedText& fixed : kFixedTexts) {
    if (fixed.code == code) return CopyBounded(fixed.text, buffer, size);
  }
  return 0;
}

GV_EXPORT uint32_t GetCurrentComputer(char* buffer) {
  if (!buffer) return ERROR_INVALID_PARAMETER;
  std::strcpy(buffer, "\\\\");
  char name[17] = "";
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return GetLastError();
  std::strcpy(buffer + 2, name);
  LPBYTE info = nullptr;
  uint32_t controller = 0;
  if (NetServerGetInfo(nullptr, 101, &info) == NERR_Success && info) {
    DWORD type = reinterpret_cast<SERVER_INFO_101*>(info)->sv101_type;
    controller = (type & (SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL)) ? 1 : 0;
  }
  NetApiBufferFree(info);
  return controller;
}

GV_EXPORT uint32_t GetCurrentDomain(char* buffer, int size) {
  if (!buffer || size <= 0) return ERROR_INVALID_PARAMETER;
  LPBYTE controller = nullptr;
  NET_API_STATUS rc = NetGetDCName(nullptr, nullptr, &controller);
  if (rc != NERR_Success) return rc;
  LPBYTE info = nullptr;
  rc = NetUserModalsGet(reinterpret_cast<const char*>(controller), 2, &info);
  if (rc == NERR_Success) CopyBounded(reinterpret_cast<USER_MODALS_INFO_2*>(info)->usrmod2_domain_name, buffer, size);
  NetApiBufferFree(info);
  NetApiBufferFree(controller);
  return rc;
}

GV_EXPORT uint32_t DoesAccountExist(char* domain, char* account) {
  if (!domain || !account) return ERROR_INVALID_PARAMETER;
  // The account name travels in a 200-byte wide buffer: a longer name
  // names no account (it is never cut to another's name).
  if (GvUtf8ToUtf16(account).size() >= 100) return NERR_UserNotFound;
  LPBYTE controller = nullptr;
  if (std::strstr(domain, "\\\\") == nullptr) {
    NET_API_STATUS rc = NetGetDCName(nullptr, domain, &controller);
    if (rc != NERR_Success) return rc;
    char own[100] = "";
    rc = GetCurrentDomain(own, sizeof own);
    if (rc != NERR_Success) {
      NetApiBufferFree(controller);
      return rc;
    }
    if (std::strcmp(domain, own) != 0) {
      LPBYTE trusted = nullptr;
      rc = NetGetAnyDCName(reinterpret_cast<const char*>(controller), domain, &trusted);
      NetApiBufferFree(trusted);
      if (rc != NERR_Success) {
        NetApiBufferFree(controller);
        return rc;
      }
    }
  }
  LPBYTE info = nullptr;
  NET_API_STATUS rc = NetUserGetInfo(reinterpret_cast<const char*>(controller), account, 0, &info);
  NetApiBufferFree(info);
  NetApiBufferFree(controller);
  return rc;
}

GV_EXPORT uint32_t GrantLoginRight(char* account) {
  if (!account) return ERROR_INVALID_PARAMETER;
  LPBYTE info = nullptr;
  NET_API_STATUS rc = NetServerGetInfo(nullptr, 101, &info);
  if (rc != NERR_Success) return rc;
  bool backup = reinterpret_cast<SERVER_INFO_101*>(info)->sv101_type & SV_TYPE_DOMAIN_BAKCTRL;
  NetApiBufferFree(info);
  std::u16string server;
  if (backup) {
    LPBYTE controller = nullptr;
    rc = NetGetDCName(nullptr, nullptr, &controller);
    if (rc != NERR_Success) return rc;
    server = GvUtf8ToUtf16(reinterpret_cast<const char*>(controller));
    NetApiBufferFree(controller);
  }
  LSA_HANDLE policy = nullptr;
  NTSTATUS status =
      OpenLsaPolicy(backup ? server.data() : nullptr, POLICY_LOOKUP_NAMES | POLICY_CREATE_ACCOUNT, &policy);
  if (status != STATUS_SUCCESS) return LsaNtStatusToWinError(status);
  PSID sid = nullptr;
  uint32_t result = 0;
  if (!FindAccountSid(nullptr, account, &sid)) {
    result = GetLastError();
  } else {
    std::u16string right = u"SeServiceLogonRight";
    status = ChangeAccountRight(policy, sid, right.data(), 1);
    if (status != STATUS_SUCCESS) result = LsaNtStatusToWinError(status);
  }
  LsaClose(policy);
  delete[] static_cast<BYTE*>(sid);
  return result;
}
