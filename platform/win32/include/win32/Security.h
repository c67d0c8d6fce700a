// Accounts, tokens, privileges and the security descriptors of the user side,
// as far as the services' pipe servers need them.
//
// Accounts come from NSS (getpwnam, getgrnam and their uid/gid forms), so a
// server joined to a directory sees the directory's accounts. SIDs:
// S-1-22-1-uid users, S-1-22-2-gid groups, S-1-5-18 the local system account
// (root, named "SYSTEM" of "NT AUTHORITY"), S-1-5-32-544 the administrators
// group ("Administrators" of "BUILTIN"; its gid is configured), S-1-1-0
// "Everyone" and S-1-5-11 "Authenticated Users" ("NT AUTHORITY"). Other
// accounts are named by this computer's name as their domain. Any system
// name given to the look-ups is answered from this machine (the domain's
// accounts are the same directory).
//
// Tokens are the kernel side's (nt/Token.h): the process token stands for
// this process's credentials, a thread's token for the client it
// impersonates. Token handles are handles of win32/Handle.h, closed with
// CloseHandle.
//
// A security descriptor and its access list are the platform's byte images;
// only the discretionary list is used: by CreateNamedPipeA, to decide who
// may connect. All calls are safe across threads; errors come back through
// GetLastError.
#pragma once

#include "nt/FileAccess.h"
#include "nt/Object.h"
#include "nt/Security.h"
#include "nt/Sid.h"
#include "nt/Token.h"
#include "win32/Handle.h"
#include "win32/Types.h"

#pragma pack(push, 1)
// An access control list: this header, then AceCount entries.
struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;  // the whole buffer, header included
  WORD AceCount;
  WORD Sbz2;
};
struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};
// An entry that grants Mask to the SID that starts at SidStart.
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  DWORD Mask;
  DWORD SidStart;
};
#pragma pack(pop)
static_assert(sizeof(ACL) == 8);
static_assert(offsetof(ACL, AclSize) == 2);
static_assert(offsetof(ACL, AceCount) == 4);
static_assert(sizeof(ACE_HEADER) == 4);
static_assert(sizeof(ACCESS_ALLOWED_ACE) == 12);
static_assert(offsetof(ACCESS_ALLOWED_ACE, Mask) == 4);
static_assert(offsetof(ACCESS_ALLOWED_ACE, SidStart) == 8);
using PACL = ACL*;

constexpr DWORD ACL_REVISION = 2;
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;

// SECURITY_DESCRIPTOR (the absolute form), SE_DACL_PRESENT and
// SECURITY_DESCRIPTOR_REVISION are the kernel side's (nt/Security.h).
constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);
constexpr WORD SE_DACL_DEFAULTED = 0x0008;

// Access rights the access lists of pipes use (GENERIC_ALL is nt/Object.h's).
constexpr DWORD FILE_ALL_ACCESS = 0x001F01FF;
constexpr DWORD FILE_GENERIC_READ = 0x00120089;
constexpr DWORD FILE_GENERIC_WRITE = 0x00120116;

// Empties a descriptor: no owner, no lists. FALSE with
// ERROR_INVALID_PARAMETER (null) or ERROR_UNKNOWN_REVISION (not revision 1).
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision);

// Sets (bDaclPresent) or removes the discretionary list; a present null list
// grants everyone everything. The descriptor points at pDacl, which the
// caller keeps alive. FALSE with ERROR_INVALID_PARAMETER.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                               BOOL bDaclDefaulted);

// Makes an empty list in nAclLength bytes. FALSE with
// ERROR_INSUFFICIENT_BUFFER (under 8 bytes or over 65,535) or
// ERROR_INVALID_PARAMETER.
BOOL InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision);

// Appends an entry granting AccessMask to pSid. FALSE with
// ERROR_ALLOTTED_SPACE_EXCEEDED when the list has no room,
// ERROR_INVALID_SID, ERROR_INVALID_PARAMETER.
BOOL AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid);

// Whether the SID is well formed (revision 1, at most 15 sub-authorities).
BOOL IsValidSid(PSID pSid);

// The SID's length in bytes (8 + 4 per sub-authority); 0 for an invalid one.
DWORD GetLengthSid(PSID pSid);

// Builds a SID of the authority (6 big-endian bytes) and the first
// nSubAuthorityCount (1 to 8) sub-authorities into *pSid, which the caller
// frees with FreeSid. FALSE with ERROR_INVALID_PARAMETER or
// ERROR_NOT_ENOUGH_MEMORY.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                              DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                              DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid);
// Frees a SID of AllocateAndInitializeSid. Returns null.
PVOID FreeSid(PSID pSid);

constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
constexpr DWORD SECURITY_WORLD_RID = 0;
constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 11;
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;

// The SID "Authenticated Users", S-1-5-11.
SID GvAuthenticatedUsersSid();

// One entry of an access list as GvNextAce reads it. mask and sid are set
// only when the entry is long enough for them and its SID is valid and fits
// within the entry; otherwise mask is 0 and sid is null.
struct GvAceView {
  BYTE type = 0;
  DWORD mask = 0;
  const void* sid = nullptr;
};

// Reads the entry at byte offset *at of an access list of `size` bytes
// (header included) and moves *at past it. False, with nothing read past the
// list, when the entry does not lie whole within the list or is shorter than
// its header: the list is damaged there. Every walk over a list's entries
// goes through it.
bool GvNextAce(const BYTE* list, size_t size, size_t* at, GvAceView* ace);

// Whether an access list lets the token connect to a pipe: an entry that
// grants read or write data (or a generic or all-access right) to the
// token's user, one of its groups, Everyone or Authenticated Users, with no
// earlier denying entry for it. A null list lets everyone in.
bool GvAclAdmits(const ACL* acl, const GvToken& token);

// Pseudo handles of the calling process and thread: what OpenProcessToken and
// OpenThreadToken take. Need not be closed.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

// Opens the process's primary token. *TokenHandle is a handle the caller
// closes. FALSE with ERROR_INVALID_HANDLE for any process but the current.
BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);

// Opens the token the calling thread impersonates (OpenAsSelf changes
// nothing here). FALSE with ERROR_NO_TOKEN when it impersonates nobody,
// ERROR_INVALID_HANDLE for another thread.
BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, PHANDLE TokenHandle);

struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
constexpr DWORD SE_GROUP_ENABLED = 0x00000004;

// TokenUser (a TOKEN_USER) or TokenGroups (a TOKEN_GROUPS); the SIDs follow
// the structure in the same buffer. *ReturnLength gets the bytes needed.
// FALSE with ERROR_INSUFFICIENT_BUFFER when they do not fit,
// ERROR_INVALID_PARAMETER for another class, ERROR_INVALID_HANDLE.
BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                         LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength);

// Enables or disables the listed privileges (or, with DisableAllPrivileges,
// every one). PreviousState must be null. TRUE also when some are not held:
// the last error is then ERROR_NOT_ALL_ASSIGNED, else ERROR_SUCCESS. FALSE
// with ERROR_INVALID_HANDLE or ERROR_INVALID_PARAMETER.
BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, TOKEN_PRIVILEGES* NewState,
                           DWORD BufferLength, TOKEN_PRIVILEGES* PreviousState, PDWORD ReturnLength);

// The value of a privilege name ("SeIncreaseQuotaPrivilege"). FALSE with
// ERROR_NO_SUCH_PRIVILEGE.
BOOL LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid);

enum SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
};
using PSID_NAME_USE = SID_NAME_USE*;

// The account of a SID: its name and domain, each with its terminator in
// the room *cchName / *cchReferencedDomainName gives (characters). When
// either does not fit: FALSE with ERROR_INSUFFICIENT_BUFFER and both counts
// set to what is needed. On success the counts are the lengths without
// terminators. FALSE with ERROR_NONE_MAPPED for a SID no account has,
// ERROR_INVALID_SID, ERROR_INVALID_PARAMETER; with RPC_S_SERVER_UNAVAILABLE
// or ERROR_NOT_ENOUGH_MEMORY when the name service could not answer (that
// says nothing about whether the account exists).
BOOL LookupAccountSidA(LPCSTR lpSystemName, PSID Sid, LPSTR Name, LPDWORD cchName, LPSTR ReferencedDomainName,
                       LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse);

// The SID of an account name ("name" or "DOMAIN\name"; the domain must be
// this computer, "BUILTIN" or "NT AUTHORITY"). Sizes as LookupAccountSidA
// (*cbSid in bytes). lpSystemName (null for this computer) must name a
// computer GvIsKnownComputer knows. FALSE with ERROR_NONE_MAPPED for an
// unknown name, ERROR_BAD_NETPATH for an unknown computer,
// ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER, or a failure of the
// name service as LookupAccountSidA.
BOOL LookupAccountNameA(LPCSTR lpSystemName, LPCSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                        LPSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse);

// For tests: while error (an errno) is not 0, every user and group look-up
// of the account calls above fails as a name service that cannot be
// reached. 0 switches it off. Process-wide.
void GvSetAccountLookupFault(int error);

// The name of the account the calling thread acts for ("SYSTEM" for root).
// *pcbBuffer in: room with the terminator; out: the length with it. FALSE
// with ERROR_INSUFFICIENT_BUFFER (*pcbBuffer = what is needed) or
// ERROR_NONE_MAPPED.
BOOL GetUserNameA(LPSTR lpBuffer, LPDWORD pcbBuffer);
