/*
 * Keeps account rights in the registry, with one key per SID under SECURITY\Accounts and one
 * nonzero DWORD value per right. LsaOpenPolicy decides what a handle may do and stores the granted
 * mask in it; the add and remove calls test that mask before they touch the registry. Registry
 * errors come back as NTSTATUS codes, which LsaNtStatusToWinError turns into Win32 codes.
 * GvAccountRights reads the same keys back and needs no policy handle.
 */
#include "win32/Lsa.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "Ascii.h"
#include "nt/Sid.h"
#include "nt/UnicodeString.h"
#include "win32/ComputerName.h"
#include "win32/Error.h"
#include "win32/ErrorMap.h"
#include "win32/Registry.h"

struct GvLsaPolicy {
  ACCESS_MASK access;
};

namespace {

constexpr char kAccountsKey[] = "SECURITY\\Accounts";

// The rights and privileges the store keeps.
constexpr const char* kKnownRights[] = {
    "SeServiceLogonRight", "SeInteractiveLogonRight", "SeNetworkLogonRight", "SeBatchLogonRight",
    "SeIncreaseQuotaPrivilege", "SeRestorePrivilege", "SeBackupPrivilege", "SeTakeOwnershipPrivilege",
    "SeSecurityPrivilege",
};

// A null or empty name, "." and a bare "\\" all mean the local machine. Length counts bytes, so it
// is halved to get UTF-16 units. A name such as \\BOX loses its two backslashes and is then
// compared with the computer name, ignoring ASCII case.
bool IsThisComputer(PLSA_UNICODE_STRING name) {
  if (!name || !name->Buffer || name->Length == 0) return true;
  std::string text = GvUtf16ToUtf8(std::u16string_view(name->Buffer, name->Length / 2));
  if (text.rfind("\\\\", 0) == 0) text = text.substr(2);
  if (text.empty() || text == ".") return true;
  char self[MAX_COMPUTERNAME_LENGTH + 1] = "";
  DWORD size = sizeof self;
  return GetComputerNameA(self, &size) && GvAsciiEqualNoCase(text, self);
}

// The right names of the list, or false when one is unknown or ill-formed.
bool RightNames(PLSA_UNICODE_STRING rights, ULONG count, std::vector<std::string>* names) {
  // A null array is accepted only with a count of zero, which yields an empty list and success.
  if (count > 0 && !rights) return false;
  for (ULONG i = 0; i < count; ++i) {
    if (!rights[i].Buffer || rights[i].Length % 2 != 0) return false;
    std::string name = GvUtf16ToUtf8(std::u16string_view(rights[i].Buffer, rights[i].Length / 2));
    // The comparison is case-sensitive, so a right spelled in another case counts as unknown.
    if (std::find_if(std::begin(kKnownRights), std::end(kKnownRights),
                     [&](const char* known) { return name == known; }) == std::end(kKnownRights)) {
      return false;
    }
    names->push_back(name);
  }
  return true;
}

NTSTATUS StatusOf(LONG rc) {
  if (rc == ERROR_SUCCESS) return STATUS_SUCCESS;
  if (rc == ERROR_ACCESS_DENIED) return STATUS_ACCESS_DENIED;
  if (rc == ERROR_FILE_NOT_FOUND) return STATUS_OBJECT_NAME_NOT_FOUND;
  return STATUS_UNSUCCESSFUL;
}

// The handle is a plain pointer that is read here, so it must not be used after LsaClose has
// deleted it.
NTSTATUS CheckCall(LSA_HANDLE policy, PSID sid) {
  if (!policy) return STATUS_INVALID_HANDLE;
  if (!(policy->access & POLICY_CREATE_ACCOUNT)) return STATUS_ACCESS_DENIED;
  if (!sid || !RtlValidSid(sid)) return STATUS_INVALID_SID;
  return STATUS_SUCCESS;
}

std::string AccountKey(PSID sid) { return std::string(kAccountsKey) + "\\" + GvSidToText(sid); }

}  // namespace

NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING SystemName, PLSA_OBJECT_ATTRIBUTES, ACCESS_MASK DesiredAccess,
                       PLSA_HANDLE PolicyHandle) {
  if (!PolicyHandle) return STATUS_INVALID_PARAMETER;
  *PolicyHandle = nullptr;
  if (!IsThisComputer(SystemName)) return STATUS_NOT_SUPPORTED;
  // Any bit beyond these two needs an effective uid of 0, and POLICY_CREATE_ACCOUNT is such a bit.
  // Other users can still open a policy for lookups, but CheckCall then refuses their changes.
  if ((DesiredAccess & ~(POLICY_VIEW_LOCAL_INFORMATION | POLICY_LOOKUP_NAMES)) != 0 && ::geteuid() != 0) {
    return STATUS_ACCESS_DENIED;
  }
  auto* policy = new (std::nothrow) GvLsaPolicy{DesiredAccess};
  if (!policy) return STATUS_NO_MEMORY;
  *PolicyHandle = policy;
  return STATUS_SUCCESS;
}

NTSTATUS LsaAddAccountRights(LSA_HANDLE PolicyHandle, PSID AccountSid, PLSA_UNICODE_STRING UserRights,
                             ULONG CountOfRights) {
  NTSTATUS status = CheckCall(PolicyHandle, AccountSid);
  if (status != STATUS_SUCCESS) return status;
  std::vector<std::string> names;
  // The whole list is checked before the key is created, so one unknown name leaves the registry
  // untouched.
  if (!RightNames(UserRights, CountOfRights, &names)) return STATUS_NO_SUCH_PRIVILEGE;
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, AccountKey(AccountSid).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return StatusOf(rc);
  DWORD one = 1;
  for (const std::string& name : names) {
    rc = RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    // Rights written before a failure stay in place, as nothing is rolled back.
    if (rc != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  return StatusOf(rc);
}

NTSTATUS LsaRemoveAccountRights(LSA_HANDLE PolicyHandle, PSID AccountSid, BOOLEAN AllRights,
                                PLSA_UNICODE_STRING UserRights, ULONG CountOfRights) {
  NTSTATUS status = CheckCall(PolicyHandle, AccountSid);
  if (status != STATUS_SUCCESS) return status;
  std::vector<std::string> names;
  if (!AllRights && !RightNames(UserRights, CountOfRights, &names)) return STATUS_NO_SUCH_PRIVILEGE;
  std::string path = AccountKey(AccountSid);
  // Dropping all rights deletes the account's key itself; the caller's list is neither checked nor
  // used.
  if (AllRights) return StatusOf(RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()));
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) return StatusOf(rc);
  for (const std::string& name : names) {
    LONG removed = RegDeleteValueA(key, name.c_str());
    // A right the account does not hold counts as removed. Other errors do not stop the loop, and
    // the last one is returned.
    if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) rc = removed;
  }
  RegCloseKey(key);
  return StatusOf(rc);
}

NTSTATUS LsaClose(LSA_HANDLE ObjectHandle) {
  if (!ObjectHandle) return STATUS_INVALID_HANDLE;
  delete ObjectHandle;
  return STATUS_SUCCESS;
}

ULONG LsaNtStatusToWinError(NTSTATUS Status) {
  if (Status == STATUS_NO_SUCH_PRIVILEGE) return ERROR_NO_SUCH_PRIVILEGE;
  if (Status == STATUS_INVALID_SID) return ERROR_INVALID_SID;
  return RtlNtStatusToDosError(Status);
}

std::vector<std::string> GvAccountRights(PSID AccountSid) {
  std::vector<std::string> rights;
  if (!AccountSid || !RtlValidSid(AccountSid)) return rights;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, AccountKey(AccountSid).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return rights;
  }
  for (DWORD index = 0;; ++index) {
    char name[256];
    // The call overwrites both sizes with the lengths it found, so they are set afresh for each
    // entry.
    DWORD name_size = sizeof name, type = 0, value = 0, value_size = sizeof value;
    if (RegEnumValueA(key, index, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(&value), &value_size) !=
        ERROR_SUCCESS) {
      break;
    }
    if (type == REG_DWORD && value != 0) rights.push_back(name);
  }
  RegCloseKey(key);
  std::sort(rights.begin(), rights.end());
  return rights;
}
