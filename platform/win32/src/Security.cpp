/*
 * Answers the Win32 security calls from the process and thread tokens and from the Unix user and
 * group databases. Token handles wrap a token pointer, which the query and privilege calls fetch
 * back through the handle table. Account look-ups in both directions try a fixed table of
 * well-known names first, then users, then groups. Access lists are flat buffers of the caller:
 * InitializeAcl prepares one, AddAccessAllowedAce appends to it, and one bounds-checked walker
 * serves both appending and the access decision. Calls that fill caller buffers report the needed
 * size when the room is short, so they can be called twice.
 */
#include "win32/Security.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <new>
#include <string>
#include <vector>

#include "Ascii.h"
#include "Nss.h"
#include "win32/ComputerName.h"
#include "win32/Error.h"
#include "win32/Handle.h"
#include "win32/LanMan.h"

namespace {

using gvwin32::NssLookup;

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// A token handle's object.
class TokenObject : public GvHandleObject {
 public:
  explicit TokenObject(PACCESS_TOKEN token) : GvHandleObject(GvHandleKind::kToken), token(std::move(token)) {}
  const PACCESS_TOKEN token;
};

BOOL OpenToken(PACCESS_TOKEN token, PHANDLE out) {
  // Checked before the handle is made, since a handle that could not be handed back would leak.
  if (out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto object = std::shared_ptr<TokenObject>(new (std::nothrow) TokenObject(std::move(token)));
  HANDLE h = GvInsertHandle(object);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  *out = h;
  return TRUE;
}

// Null for an unknown handle and for one of another kind; callers turn that into
// ERROR_INVALID_HANDLE.
PACCESS_TOKEN TokenOf(HANDLE h) {
  auto object = GvLookupHandleAs<TokenObject>(h, GvHandleKind::kToken);
  return object ? object->token : nullptr;
}

std::string ComputerName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? std::string(name) : std::string();
}

// An account as the look-ups report it.
struct Account {
  std::string name;
  std::string domain;
  SID sid;
  SID_NAME_USE use;
};

struct WellKnown {
  const char* name;
  const char* domain;
  // A function rather than a value, so the SID is built when a look-up needs it and the table does
  // not depend on start-up order.
  SID (*sid)();
  SID_NAME_USE use;
};

// Searched before the system's databases, so a local user or group of the same name cannot take
// the place of one of these.
const WellKnown kWellKnown[] = {
    {"SYSTEM", "NT AUTHORITY", GvLocalSystemSid, SidTypeWellKnownGroup},
    {"Administrators", "BUILTIN", GvAdministratorsSid, SidTypeAlias},
    {"Everyone", "", GvEveryoneSid, SidTypeWellKnownGroup},
    {"Authenticated Users", "NT AUTHORITY", GvAuthenticatedUsersSid, SidTypeWellKnownGroup},
};


// ERROR_SUCCESS, ERROR_NONE_MAPPED for a SID no account has, or the
// look-up's failure.
DWORD AccountOfSid(const void* sid, Account* account) {
  for (const WellKnown& w : kWellKnown) {
    SID known = w.sid();
    if (RtlEqualSid(sid, &known)) {
      *account = {w.name, w.domain, known, w.use};
      return ERROR_SUCCESS;
    }
  }
  // Backs the strings that pw and gr point to, so it has to live until they are copied into the
  // account.
  std::vector<char> buffer;
  // The form of the SID decides which database is asked, and that answer is final: a user SID
  // without a user is not tried as a group.
  if (std::optional<uid_t> uid = GvSidToUid(sid)) {
    passwd pw{};
    DWORD rc = NssLookup(getpwuid_r, *uid, &pw, &buffer);
    if (rc == ERROR_SUCCESS) *account = {pw.pw_name, ComputerName(), GvUserSid(*uid), SidTypeUser};
    return rc;
  }
  if (std::optional<gid_t> gid = GvSidToGid(sid)) {
    group gr{};
    DWORD rc = NssLookup(getgrgid_r, *gid, &gr, &buffer);
    if (rc == ERROR_SUCCESS) *account = {gr.gr_name, ComputerName(), GvGroupSid(*gid), SidTypeAlias};
    return rc;
  }
  return ERROR_NONE_MAPPED;
}

// As AccountOfSid, for a name.
DWORD AccountOfName(const std::string& full, Account* account) {
  std::string domain, name = full;
  // Splits at the first backslash: "BOX\alice" gives domain "BOX" and name "alice". A plain
  // "alice" leaves the domain empty, which matches anywhere.
  size_t slash = full.find('\\');
  if (slash != std::string::npos) {
    domain = full.substr(0, slash);
    name = full.substr(slash + 1);
  }
  for (const WellKnown& w : kWellKnown) {
    // "administrators" and "builtin\ADMINISTRATORS" both match here, while "BOX\Administrators"
    // does not and goes on to the local accounts.
    if (GvAsciiEqualNoCase(name, w.name) && (domain.empty() || GvAsciiEqualNoCase(domain, w.domain))) {
      *account = {w.name, w.domain, w.sid(), w.use};
      return ERROR_SUCCESS;
    }
  }
  // Past the table only this computer's own name is accepted as a domain.
  if (!domain.empty() && !GvAsciiEqualNoCase(domain, ComputerName())) return ERROR_NONE_MAPPED;
  if (name.empty()) return ERROR_NONE_MAPPED;
  std::vector<char> buffer;
  passwd pw{};
  DWORD rc = NssLookup(getpwnam_r, name.c_str(), &pw, &buffer);
  if (rc == ERROR_SUCCESS) {
    if (pw.pw_uid == 0) {  // root is the local system account
      *account = {"SYSTEM", "NT AUTHORITY", GvLocalSystemSid(), SidTypeWellKnownGroup};
      return ERROR_SUCCESS;
    }
    *account = {pw.pw_name, ComputerName(), GvUserSid(pw.pw_uid), SidTypeUser};
    return ERROR_SUCCESS;
  }
  // Only a user that does not exist leads on to the groups. Any other failure is returned, so a
  // broken database is not taken for a missing name. Where a user and a group share a name, the
  // user wins.
  if (rc != ERROR_NONE_MAPPED) return rc;
  group gr{};
  rc = NssLookup(getgrnam_r, name.c_str(), &gr, &buffer);
  if (rc == ERROR_SUCCESS) *account = {gr.gr_name, ComputerName(), GvGroupSid(gr.gr_gid), SidTypeAlias};
  return rc;
}

// Copies text with its terminator into room characters; false when short.
bool CopyText(const std::string& text, LPSTR out, DWORD room) {
  // The extra 1 is the terminator: "SYSTEM" needs room for 7. Nothing is written when it does not
  // fit.
  if (out == nullptr || room < text.size() + 1) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// One common bit is enough: 0x0006 shares 0x0002 and counts, 0x0004 shares none, and its entry has
// no say in GvAclAdmits.
bool Grants(DWORD mask) {
  constexpr DWORD kConnectRights = 0x0001 | 0x0002 | 0x80000000u | 0x40000000u | 0x10000000u;
  return (mask & kConnectRights) != 0;
}

}  // namespace

SID GvAuthenticatedUsersSid() { return GvMakeSid(5, {SECURITY_AUTHENTICATED_USER_RID}); }

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
  if (pSecurityDescriptor == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // This call has to come first on new memory, because SetSecurityDescriptorDacl refuses a
  // descriptor whose Revision is not set.
  if (dwRevision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  *static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor) = SECURITY_DESCRIPTOR{1, 0, 0, nullptr, nullptr, nullptr, nullptr};
  return TRUE;
}

// Stores the caller's list pointer without copying, so the list must outlive the descriptor.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                               BOOL bDaclDefaulted) {
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
  // A self-relative descriptor holds offsets in place of pointers, so a list pointer cannot be
  // stored in it.
  if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION || (sd->Control & SE_SELF_RELATIVE))
    return Fail(ERROR_INVALID_PARAMETER);
  if (pDacl != nullptr && (pDacl->AclRevision != ACL_REVISION || pDacl->AclSize < sizeof(ACL)))
    return Fail(ERROR_INVALID_PARAMETER);
  // Both bits and the pointer are cleared first, so a repeated call keeps nothing of the earlier
  // one.
  sd->Control = static_cast<USHORT>(sd->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  sd->Dacl = nullptr;
  // A present but null list is legal and differs from an empty one: GvAclAdmits lets everyone in
  // for null and nobody for empty.
  if (bDaclPresent) {
    sd->Control |= SE_DACL_PRESENT;
    if (bDaclDefaulted) sd->Control |= SE_DACL_DEFAULTED;
    sd->Dacl = pDacl;
  }
  return TRUE;
}

BOOL InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
  if (pAcl == nullptr || dwAclRevision != ACL_REVISION) return Fail(ERROR_INVALID_PARAMETER);
  // The size field has 16 bits, hence the upper limit. The stored size is rounded down to a
  // multiple of 4, so 30 bytes are used as 28; the header still fits after rounding.
  if (nAclLength < sizeof(ACL) || nAclLength > 0xFFFF) return Fail(ERROR_INSUFFICIENT_BUFFER);
  *pAcl = ACL{static_cast<BYTE>(ACL_REVISION), 0, static_cast<WORD>(nAclLength & ~3u), 0, 0};
  return TRUE;
}

// Reads the entry at *at and moves *at past it. False means no complete entry is there, and *at
// then stays where it was. An entry that fits but carries no valid SID is still returned, with a
// null sid and mask 0, so that callers can step over it.
bool GvNextAce(const BYTE* list, size_t size, size_t* at, GvAceView* ace) {
  ACE_HEADER header;
  // The first test keeps the subtraction from wrapping around. The header is then copied out, as
  // the list may not be aligned.
  if (*at > size || size - *at < sizeof header) return false;
  std::memcpy(&header, list + *at, sizeof header);
  // A size below the header's would leave the walk standing still or inside the same entry; a
  // larger one than what is left would lead out of the list.
  if (header.AceSize < sizeof header || header.AceSize > size - *at) return false;
  *ace = GvAceView{header.AceType, 0, nullptr};
  if (header.AceSize >= sizeof(ACCESS_ALLOWED_ACE)) {
    std::memcpy(&ace->mask, list + *at + offsetof(ACCESS_ALLOWED_ACE, Mask), sizeof ace->mask);
    const BYTE* sid = list + *at + offsetof(ACCESS_ALLOWED_ACE, SidStart);
    // The SID may use only the bytes of its own entry, so its count of sub-authorities cannot
    // reach into the next one.
    if (GvValidSidBytes(sid, header.AceSize - offsetof(ACCESS_ALLOWED_ACE, SidStart))) ace->sid = sid;
    else ace->mask = 0;
  }
  *at += header.AceSize;
  return true;
}

// The byte offset past the last entry; 0 when the list is damaged.
static size_t UsedBytes(const ACL* acl) {
  // Starts behind the list header, so a sound list never gives 0, even when empty, and 0 is free
  // to mean damage.
  size_t at = sizeof(ACL);
  GvAceView ace;
  for (WORD i = 0; i < acl->AceCount; ++i) {
    if (!GvNextAce(reinterpret_cast<const BYTE*>(acl), acl->AclSize, &at, &ace)) return 0;
  }
  return at;
}

BOOL AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
  if (pAcl == nullptr || dwAceRevision != ACL_REVISION || pAcl->AclRevision != ACL_REVISION)
    return Fail(ERROR_INVALID_PARAMETER);
  if (pSid == nullptr || !RtlValidSid(pSid)) return Fail(ERROR_INVALID_SID);
  // The free space is found by walking the entries, as the header stores only their count and the
  // total size.
  size_t used = UsedBytes(pAcl);
  if (used == 0) return Fail(ERROR_INVALID_PARAMETER);
  // SidStart is the first DWORD of the SID itself and must not count twice. A SID with one
  // sub-authority has 12 bytes, so the entry takes 12 - 4 + 12 = 20.
  size_t size = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + RtlLengthSid(pSid);
  if (used + size > pAcl->AclSize) return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  auto* at = reinterpret_cast<BYTE*>(pAcl) + used;
  ACCESS_ALLOWED_ACE ace{{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<WORD>(size)}, AccessMask, 0};
  std::memcpy(at, &ace, sizeof ace - sizeof(DWORD));
  std::memcpy(at + offsetof(ACCESS_ALLOWED_ACE, SidStart), pSid, RtlLengthSid(pSid));
  // Raised only after the entry is complete; each failure above leaves the list as it was.
  pAcl->AceCount++;
  return TRUE;
}

// The first entry that applies to the token and holds a connect right decides, so order matters: a
// refusal placed after a matching grant has no effect. The caller's wanted access is not asked
// for; any connect right in an entry counts.
bool GvAclAdmits(const ACL* acl, const GvToken& token) {
  if (acl == nullptr) return true;
  // The whole list is walked once before any entry is used, so damage behind a matching grant
  // still refuses access.
  if (UsedBytes(acl) == 0) return false;
  SID everyone = GvEveryoneSid(), authenticated = GvAuthenticatedUsersSid();
  size_t at = sizeof(ACL);
  GvAceView ace;
  for (WORD i = 0; i < acl->AceCount; ++i) {
    if (!GvNextAce(reinterpret_cast<const BYTE*>(acl), acl->AclSize, &at, &ace)) return false;
    if (ace.sid == nullptr || !Grants(ace.mask)) continue;
    // The two general SIDs apply to every token, whether or not its groups name them.
    bool applies = token.HasSid(ace.sid) || RtlEqualSid(ace.sid, &everyone) || RtlEqualSid(ace.sid, &authenticated);
    if (!applies) continue;
    if (ace.type == ACCESS_DENIED_ACE_TYPE) return false;
    if (ace.type == ACCESS_ALLOWED_ACE_TYPE) return true;
  }
  // No entry spoke for the token, which refuses it; an empty list ends here too.
  return false;
}

BOOL IsValidSid(PSID pSid) { return pSid != nullptr && RtlValidSid(pSid) ? TRUE : FALSE; }

// Gives 0 for a null or malformed SID, whose length field cannot be relied on.
DWORD GetLengthSid(PSID pSid) { return IsValidSid(pSid) ? RtlLengthSid(pSid) : 0; }

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD n0, DWORD n1, DWORD n2, DWORD n3, DWORD n4, DWORD n5, DWORD n6, DWORD n7,
                              PSID* pSid) {
  if (pIdentifierAuthority == nullptr || pSid == nullptr || nSubAuthorityCount == 0 || nSubAuthorityCount > 8)
    return Fail(ERROR_INVALID_PARAMETER);
  // Allocated as a full SID whatever the count, which is what lets FreeSid delete it as one.
  auto* sid = new (std::nothrow) SID{};
  if (sid == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  sid->Revision = SID_REVISION;
  sid->SubAuthorityCount = nSubAuthorityCount;
  sid->IdentifierAuthority = *pIdentifierAuthority;
  const DWORD values[8] = {n0, n1, n2, n3, n4, n5, n6, n7};
  // Only the first nSubAuthorityCount values are taken; with a count of 2, n2 to n7 are ignored.
  for (BYTE i = 0; i < nSubAuthorityCount; ++i) sid->SubAuthority[i] = values[i];
  *pSid = sid;
  return TRUE;
}

// Only for SIDs from AllocateAndInitializeSid, as it deletes the object. Null is accepted, and the
// null result lets callers clear their pointer in the same statement.
PVOID FreeSid(PSID pSid) {
  delete static_cast<SID*>(pSid);
  return nullptr;
}

HANDLE GetCurrentProcess() { return NtCurrentProcess(); }
HANDLE GetCurrentThread() { return NtCurrentThread(); }

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD, PHANDLE TokenHandle) {
  // Only the pseudo handle of the calling process is accepted. The access argument has no name
  // because it is not looked at.
  if (ProcessHandle != GetCurrentProcess()) return Fail(ERROR_INVALID_HANDLE);
  return OpenToken(PsReferencePrimaryToken(PsGetCurrentProcess()), TokenHandle);
}

BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD, BOOL, PHANDLE TokenHandle) {
  if (ThreadHandle != GetCurrentThread()) return Fail(ERROR_INVALID_HANDLE);
  PACCESS_TOKEN token = PsReferenceImpersonationToken(KeGetCurrentThread());
  // A thread that impersonates nobody has no token of its own; callers usually take this code as
  // the sign to open the process token.
  if (!token) return Fail(ERROR_NO_TOKEN);
  return OpenToken(std::move(token), TokenHandle);
}

// Fills one block: the fixed structure with its entries first, then the SIDs packed behind it. The
// entries point into that same block, so a caller that copies it elsewhere keeps pointers to the
// old place.
BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                         LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength) {
  PACCESS_TOKEN token = TokenOf(TokenHandle);
  if (!token) return Fail(ERROR_INVALID_HANDLE);
  std::vector<const SID*> sids;
  size_t head;
  if (TokenInformationClass == TokenUser) {
    sids.push_back(&token->User());
    head = sizeof(TOKEN_USER);
  } else if (TokenInformationClass == TokenGroups) {
    for (const SID& sid : token->Groups()) sids.push_back(&sid);
    // At least one entry is counted because TOKEN_GROUPS is declared with one. In a 64-bit build
    // two groups with SIDs of 12 and 16 bytes need 8 + 2 * 16 + 28 = 68 bytes.
    head = offsetof(TOKEN_GROUPS, Groups) + sizeof(SID_AND_ATTRIBUTES) * std::max<size_t>(sids.size(), 1);
  } else {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  size_t needed = head;
  for (const SID* sid : sids) needed += RtlLengthSid(sid);
  // Set before the room is checked, so a first call with a null buffer learns the size from its
  // failure.
  if (ReturnLength != nullptr) *ReturnLength = static_cast<DWORD>(needed);
  if (TokenInformation == nullptr || TokenInformationLength < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  auto* base = static_cast<BYTE*>(TokenInformation);
  SID_AND_ATTRIBUTES* entries = TokenInformationClass == TokenUser
                                    ? &static_cast<TOKEN_USER*>(TokenInformation)->User
                                    : static_cast<TOKEN_GROUPS*>(TokenInformation)->Groups;
  if (TokenInformationClass == TokenGroups)
    static_cast<TOKEN_GROUPS*>(TokenInformation)->GroupCount = static_cast<DWORD>(sids.size());
  size_t at = head;
  for (size_t i = 0; i < sids.size(); ++i) {
    std::memcpy(base + at, sids[i], RtlLengthSid(sids[i]));
    // The pointer is stored before at moves on, so entry i leads to the SID just copied.
    entries[i].Sid = base + at;
    entries[i].Attributes = TokenInformationClass == TokenGroups ? SE_GROUP_ENABLED : 0;
    at += RtlLengthSid(sids[i]);
  }
  return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, TOKEN_PRIVILEGES* NewState,
                           DWORD BufferLength, TOKEN_PRIVILEGES* PreviousState, PDWORD ReturnLength) {
  PACCESS_TOKEN token = TokenOf(TokenHandle);
  if (!token) return Fail(ERROR_INVALID_HANDLE);
  // The old state is never reported, so a request for it is refused instead of leaving the
  // caller's structure unfilled.
  if (PreviousState != nullptr || (!DisableAllPrivileges && NewState == nullptr)) return Fail(ERROR_INVALID_PARAMETER);
  if (ReturnLength != nullptr) *ReturnLength = 0;
  (void)BufferLength;
  // One privilege that cannot be set does not stop the others; it only changes the last error at
  // the end.
  bool all = true;
  if (DisableAllPrivileges) {
    for (const LUID_AND_ATTRIBUTES& p : token->Privileges()) token->AdjustPrivilege(p.Luid, false);
  } else {
    for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& p = NewState->Privileges[i];
      bool enable = (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
      if (token->AdjustPrivilege(p.Luid, enable) != STATUS_SUCCESS) all = false;  // NOT_ALL_ASSIGNED is a success status
    }
  }
  // The call returns TRUE even when some privileges were not set, so callers must read the last
  // error. It is set on full success too, or an old code could be taken for a miss.
  SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

BOOL LookupPrivilegeValueA(LPCSTR, LPCSTR lpName, PLUID lpLuid) {
  if (lpName == nullptr || lpLuid == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::optional<LUID> value = GvLookupPrivilege(lpName);
  if (!value) return Fail(ERROR_NO_SUCH_PRIVILEGE);
  *lpLuid = *value;
  return TRUE;
}

BOOL LookupAccountSidA(LPCSTR, PSID Sid, LPSTR Name, LPDWORD cchName, LPSTR ReferencedDomainName,
                       LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse) {
  if (cchName == nullptr || cchReferencedDomainName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (Sid == nullptr || !RtlValidSid(Sid)) return Fail(ERROR_INVALID_SID);
  Account account;
  if (DWORD rc = AccountOfSid(Sid, &account)) return Fail(rc);
  // Both buffers are checked before either is written, so a short one leaves both untouched and
  // both needed sizes are reported together.
  if (*cchName < account.name.size() + 1 || *cchReferencedDomainName < account.domain.size() + 1 ||
      Name == nullptr || ReferencedDomainName == nullptr) {
    *cchName = static_cast<DWORD>(account.name.size() + 1);
    *cchReferencedDomainName = static_cast<DWORD>(account.domain.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // The counts mean two things: on failure they include the terminator, on success they do not.
  // For "alice" a short call reports 6 and a good one 5.
  CopyText(account.name, Name, *cchName);
  CopyText(account.domain, ReferencedDomainName, *cchReferencedDomainName);
  *cchName = static_cast<DWORD>(account.name.size());
  *cchReferencedDomainName = static_cast<DWORD>(account.domain.size());
  if (peUse != nullptr) *peUse = account.use;
  return TRUE;
}

BOOL LookupAccountNameA(LPCSTR lpSystemName, LPCSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                        LPSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse) {
  if (lpAccountName == nullptr || cbSid == nullptr || cchReferencedDomainName == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  // Accounts are this computer's and its network's: a computer it does not
  // know has none to answer with.
  if (!GvIsKnownComputer(lpSystemName)) return Fail(ERROR_BAD_NETPATH);
  Account account;
  if (DWORD rc = AccountOfName(lpAccountName, &account)) return Fail(rc);
  // Depends on the number of sub-authorities, so only the used part of the SID is asked for and
  // copied.
  DWORD sid_length = RtlLengthSid(&account.sid);
  // As in LookupAccountSidA, any short or null buffer fails the call before anything is copied,
  // and both sizes are given back.
  if (*cbSid < sid_length || *cchReferencedDomainName < account.domain.size() + 1 || Sid == nullptr ||
      ReferencedDomainName == nullptr) {
    *cbSid = sid_length;
    *cchReferencedDomainName = static_cast<DWORD>(account.domain.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(Sid, &account.sid, sid_length);
  *cbSid = sid_length;
  CopyText(account.domain, ReferencedDomainName, *cchReferencedDomainName);
  *cchReferencedDomainName = static_cast<DWORD>(account.domain.size());
  if (peUse != nullptr) *peUse = account.use;
  return TRUE;
}

namespace gvwin32 {
namespace {
// The errno every account look-up fails with while a test sets it; 0: off.
std::atomic<int> g_lookup_fault{0};
}  // namespace
int AccountLookupFault() { return g_lookup_fault.load(); }
}  // namespace gvwin32

// The value stays in force for all threads until it is set again, so a test has to put 0 back.
void GvSetAccountLookupFault(int error) { gvwin32::g_lookup_fault.store(error); }

BOOL GetUserNameA(LPSTR lpBuffer, LPDWORD pcbBuffer) {
  if (pcbBuffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  Account account;
  // Uses the effective token, so a thread that impersonates gets the name of the user it acts for.
  // A uid without an account fails here with the look-up's code.
  if (DWORD rc = AccountOfSid(&GvEffectiveToken()->User(), &account)) return Fail(rc);
  // Here the terminator is counted on success as well, unlike in LookupAccountSidA: "alice" gives
  // 6 both times.
  DWORD needed = static_cast<DWORD>(account.name.size() + 1);
  if (lpBuffer == nullptr || *pcbBuffer < needed) {
    *pcbBuffer = needed;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  CopyText(account.name, lpBuffer, *pcbBuffer);
  *pcbBuffer = needed;
  return TRUE;
}
