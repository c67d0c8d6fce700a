// The local security policy's account rights: the account-rights store
// HKLM\SECURITY\Accounts\<SID text>, one REG_DWORD value 1 per right or
// privilege the account holds ("SeServiceLogonRight",
// "SeIncreaseQuotaPrivilege", ...). Only this computer's policy is kept
// here; only root may change it. Safe across threads; results are NTSTATUS
// values (LsaNtStatusToWinError gives the Win32 code).
#pragma once

#include <string>
#include <vector>

#include "nt/Status.h"
#include "nt/FileAccess.h"
#include "win32/Types.h"

// A right or privilege name that is none of the known ones.
constexpr NTSTATUS STATUS_NO_SUCH_PRIVILEGE = static_cast<NTSTATUS>(0xC0000060u);

// A counted UCS-2 text; Length and MaximumLength in bytes.
struct LSA_UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  char16_t* Buffer;
};
using PLSA_UNICODE_STRING = LSA_UNICODE_STRING*;

struct LSA_OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PLSA_UNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using PLSA_OBJECT_ATTRIBUTES = LSA_OBJECT_ATTRIBUTES*;

struct GvLsaPolicy;
using LSA_HANDLE = GvLsaPolicy*;
using PLSA_HANDLE = LSA_HANDLE*;

constexpr ACCESS_MASK POLICY_VIEW_LOCAL_INFORMATION = 0x00000001;
constexpr ACCESS_MASK POLICY_CREATE_ACCOUNT = 0x00000010;
constexpr ACCESS_MASK POLICY_LOOKUP_NAMES = 0x00000800;
constexpr ACCESS_MASK POLICY_ALL_ACCESS = 0x000F0FFF;

// Opens the policy of this computer (SystemName null, empty, ".", or this
// computer's name with or without "\\"). STATUS_INVALID_PARAMETER for a null
// handle out; STATUS_NOT_SUPPORTED for another computer (its policy is not
// changed from here); STATUS_ACCESS_DENIED when access asks for a change
// (anything beyond viewing and looking up names) and the caller is not root.
NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING SystemName, PLSA_OBJECT_ATTRIBUTES ObjectAttributes,
                       ACCESS_MASK DesiredAccess, PLSA_HANDLE PolicyHandle);

// Gives the account the listed rights (kept when held already).
// STATUS_INVALID_HANDLE, STATUS_ACCESS_DENIED (the handle was opened
// without POLICY_CREATE_ACCOUNT), STATUS_INVALID_SID, STATUS_NO_SUCH_PRIVILEGE
// for a name that is no known right (nothing is written then), or the
// registry's failure.
NTSTATUS LsaAddAccountRights(LSA_HANDLE PolicyHandle, PSID AccountSid, PLSA_UNICODE_STRING UserRights,
                             ULONG CountOfRights);

// Takes the listed rights (or with AllRights every right and the account's
// key) from the account. Errors as LsaAddAccountRights;
// STATUS_OBJECT_NAME_NOT_FOUND when the account holds no rights.
NTSTATUS LsaRemoveAccountRights(LSA_HANDLE PolicyHandle, PSID AccountSid, BOOLEAN AllRights,
                                PLSA_UNICODE_STRING UserRights, ULONG CountOfRights);

// Closes a policy handle. STATUS_INVALID_HANDLE for null.
NTSTATUS LsaClose(LSA_HANDLE ObjectHandle);

// The Win32 code of an LSA status.
ULONG LsaNtStatusToWinError(NTSTATUS Status);

// The rights the store grants the account, in name order (empty when none
// or on a failure to read).
std::vector<std::string> GvAccountRights(PSID AccountSid);
