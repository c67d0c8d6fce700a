/*
 * Builds access tokens from Linux credentials, decides which privileges they carry, and ties them
 * to threads, processes and handles. A check uses the thread's impersonation token if there is
 * one, otherwise the process's primary token, which is made from the running process's own
 * credentials on first need. Tokens are shared pointers, so one stays alive while a thread,
 * process, handle or caller still uses it. GvTokenLock guards the pointers on threads and
 * processes, while each token's own mutex guards its privileges. A token may also put off reading
 * its groups until a question depends on them.
 */
#include "nt/Token.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "KernelInternal.h"

namespace {

struct PrivilegeName {
  LUID luid;
  const char* name;
};

// The single source for name lookups and for GvKnownPrivileges. Adding a row therefore also grants
// that privilege, enabled, to administrators through GvDefaultPrivileges.
constexpr PrivilegeName kPrivileges[] = {
    {SE_INCREASE_QUOTA_PRIVILEGE, "SeIncreaseQuotaPrivilege"},
    {SE_TCB_PRIVILEGE, "SeTcbPrivilege"},
    {SE_SECURITY_PRIVILEGE, "SeSecurityPrivilege"},
    {SE_TAKE_OWNERSHIP_PRIVILEGE, "SeTakeOwnershipPrivilege"},
    {SE_BACKUP_PRIVILEGE, "SeBackupPrivilege"},
    {SE_RESTORE_PRIVILEGE, "SeRestorePrivilege"},
    {SE_IMPERSONATE_PRIVILEGE, "SeImpersonatePrivilege"},
};

// A token object: the body holds a reference to the token.
struct TokenObject {
  PACCESS_TOKEN token;
};

// Running the destructor gives up the token reference that the body holds.
void DeleteTokenObject(PVOID body) { static_cast<TokenObject*>(body)->~TokenObject(); }

OBJECT_TYPE gTokenType{"Token", DeleteTokenObject, nullptr, nullptr};

NTSTATUS OpenTokenHandle(const PACCESS_TOKEN& token, PHANDLE token_handle) {
  PVOID body = nullptr;
  NTSTATUS status = ObCreateObject(&gTokenType, sizeof(TokenObject), &body);
  if (!NT_SUCCESS(status)) return status;
  new (body) TokenObject{token};
  status = ObOpenObjectByPointer(body, 0, nullptr, TOKEN_ALL_ACCESS, &gTokenType, KernelMode,
                                 token_handle);
  // The handle keeps the object alive from here. If opening it failed, this drops the last
  // reference and the token goes with it.
  ObDereferenceObject(body);
  return status;
}

// Opens a handle to the token that token_of finds on the object of handle
// (a thread or a process). STATUS_NO_TOKEN when it finds none.
NTSTATUS OpenTokenOf(HANDLE handle, ACCESS_MASK desired_access, POBJECT_TYPE type,
                     PHANDLE token_handle, PACCESS_TOKEN (*token_of)(PVOID object)) {
  PVOID object = nullptr;
  NTSTATUS status = ObReferenceObjectByHandle(handle, desired_access, type, KernelMode, &object, nullptr);
  if (!NT_SUCCESS(status)) return status;
  PACCESS_TOKEN token = token_of(object);
  // The token pointer was copied first, so the token survives even if the thread or process goes
  // away now.
  ObDereferenceObject(object);
  if (!token) return STATUS_NO_TOKEN;
  return OpenTokenHandle(token, token_handle);
}

PACCESS_TOKEN OwnCredentialsToken() {
  // The first call only asks for the count; a failure of -1 is treated as no groups.
  std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  int n = getgroups(static_cast<int>(groups.size()), groups.data());
  // The set may have changed between the calls, so the second result decides the size, and a
  // failure leaves the list empty.
  groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return GvTokenForAccount(geteuid(), getegid(), groups);
}

}  // namespace

POBJECT_TYPE SeTokenObjectType = &gTokenType;

const char* GvPrivilegeName(LUID privilege) {
  for (const auto& p : kPrivileges)
    if (p.luid == privilege) return p.name;
  return nullptr;
}

// The match is exact, including case.
std::optional<LUID> GvLookupPrivilege(std::string_view name) {
  for (const auto& p : kPrivileges)
    if (name == p.name) return p.luid;
  return std::nullopt;
}

const std::vector<LUID>& GvKnownPrivileges() {
  static const auto* all = [] {
    auto* list = new std::vector<LUID>;
    for (const auto& p : kPrivileges) list->push_back(p.luid);
    // Sorted by the low part, so the order does not depend on the order of the table.
    std::sort(list->begin(), list->end(), [](LUID a, LUID b) { return a.LowPart < b.LowPart; });
    return list;
  }();
  return *all;
}

GvToken::GvToken(const SID& user, std::vector<SID> groups,
                 std::vector<LUID_AND_ATTRIBUTES> privileges)
    : user_(user), groups_(std::move(groups)), privileges_(std::move(privileges)) {}

// Reads deferred groups at most once, however many threads ask. Tokens whose groups were given at
// creation have no source and return at once. The user, the primary group and Everyone are already
// in place before this runs.
void GvToken::LoadGroups() const {
  if (!source_) return;
  // Other callers wait until the first one finishes. If source_ throws, the load does not count as
  // done and the next caller tries again.
  std::call_once(loaded_, [this] {
    std::vector<gid_t> groups = source_();
    for (gid_t g : groups) {
      SID sid = GvGroupSid(g);
      // The list already holds the primary group and Everyone, and the source may repeat a gid.
      if (std::none_of(groups_.begin(), groups_.end(), [&sid](const SID& s) { return RtlEqualSid(&s, &sid); }))
        groups_.push_back(sid);
    }
    // Only the privileges need this lock, as they can change later. The groups are written here
    // once, and readers go through LoadGroups before looking at them.
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the privileges worked out from uid and gid alone. The methods that read or adjust
    // privileges call LoadGroups first, so this cannot undo an earlier adjustment.
    privileges_ = GvDefaultPrivileges(ids_->uid, ids_->gid, groups);
    // Moved last, because the line above still needs the list.
    ids_->groups = std::move(groups);
  });
}

// The reference stays valid as long as the token does, since the list no longer changes once
// loaded.
const std::vector<SID>& GvToken::Groups() const {
  LoadGroups();
  return groups_;
}

const std::optional<GvToken::LinuxIds>& GvToken::Ids() const {
  LoadGroups();
  return ids_;
}

// Answers without loading groups, as uid and gid are known from the start. The outputs are left
// alone when the token has no Linux ids.
bool GvToken::LinuxUser(uid_t* uid, gid_t* gid) const {
  if (!ids_) return false;
  *uid = ids_->uid;
  *gid = ids_->gid;
  return true;
}

bool GvToken::InLinuxGroup(gid_t gid) const {
  if (!ids_) return false;
  // The primary gid settles the question without running a possibly slow source.
  if (ids_->gid == gid) return true;
  LoadGroups();
  return std::find(ids_->groups.begin(), ids_->groups.end(), gid) != ids_->groups.end();
}

bool GvToken::HasSid(const void* sid) const {
  // A match on the user avoids loading the groups.
  if (RtlEqualSid(&user_, sid)) return true;
  LoadGroups();
  return std::any_of(groups_.begin(), groups_.end(),
                     [sid](const SID& g) { return RtlEqualSid(&g, sid); });
}

// True for a disabled privilege as well; PrivilegeEnabled also looks at the enabled bit.
bool GvToken::HoldsPrivilege(LUID privilege) const {
  LoadGroups();
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(privileges_.begin(), privileges_.end(),
                     [privilege](const LUID_AND_ATTRIBUTES& p) { return p.Luid == privilege; });
}

bool GvToken::PrivilegeEnabled(LUID privilege) const {
  LoadGroups();
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(privileges_.begin(), privileges_.end(), [privilege](const LUID_AND_ATTRIBUTES& p) {
    return p.Luid == privilege && (p.Attributes & SE_PRIVILEGE_ENABLED);
  });
}

// Switches a privilege the token already holds and leaves its other attribute bits alone. It
// cannot add one: an absent privilege gives STATUS_NOT_ALL_ASSIGNED.
NTSTATUS GvToken::AdjustPrivilege(LUID privilege, bool enable) {
  LoadGroups();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& p : privileges_) {
    if (!(p.Luid == privilege)) continue;
    p.Attributes = enable ? (p.Attributes | SE_PRIVILEGE_ENABLED) : (p.Attributes & ~SE_PRIVILEGE_ENABLED);
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_ALL_ASSIGNED;
}

std::vector<LUID_AND_ATTRIBUTES> GvToken::Privileges() const {
  LoadGroups();
  std::lock_guard<std::mutex> lock(mutex_);
  return privileges_;
}

std::vector<LUID_AND_ATTRIBUTES> GvDefaultPrivileges(uid_t uid, gid_t gid,
                                                     const std::vector<gid_t>& groups) {
  std::optional<gid_t> admins = GvAdministratorsGid();
  // Root counts, as does membership through the primary or any other group. With administrators
  // gid 100, uid 1000 with gid 1000 and groups {100} qualifies; with no such gid set, only uid 0
  // does.
  bool administrator = uid == 0 || (admins && (gid == *admins || std::find(groups.begin(), groups.end(),
                                                                          *admins) != groups.end()));
  std::vector<LUID_AND_ATTRIBUTES> privileges;
  if (!administrator) return privileges;
  for (LUID luid : GvKnownPrivileges())
    privileges.push_back({luid, SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT});
  return privileges;
}

PACCESS_TOKEN GvTokenFromCredentials(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                                     std::vector<LUID_AND_ATTRIBUTES> privileges) {
  std::vector<SID> sids;
  // Keeps the first of equal SIDs, so a primary gid repeated in groups appears once, at the front.
  auto add = [&sids](const SID& sid) {
    for (const SID& s : sids)
      if (RtlEqualSid(&s, &sid)) return;
    sids.push_back(sid);
  };
  add(GvGroupSid(gid));
  for (gid_t g : groups) add(GvGroupSid(g));
  add(GvEveryoneSid());
  auto token = std::make_shared<GvToken>(GvUserSid(uid), std::move(sids), std::move(privileges));
  token->SetIds({uid, gid, groups});
  return token;
}

PACCESS_TOKEN GvTokenForAccount(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  return GvTokenFromCredentials(uid, gid, groups, GvDefaultPrivileges(uid, gid, groups));
}

PACCESS_TOKEN GvTokenWithDeferredGroups(uid_t uid, gid_t gid, std::function<std::vector<gid_t>()> source) {
  // The SIDs and privileges of uid and gid alone until the groups are read.
  PACCESS_TOKEN token = GvTokenForAccount(uid, gid, {});
  // Set before the token is handed out, so no other thread can look at source_ while it changes.
  // The source later runs on whichever thread first needs the groups.
  token->source_ = std::move(source);
  return token;
}

PACCESS_TOKEN PsReferencePrimaryToken(PEPROCESS process) {
  {
    std::lock_guard<std::mutex> lock(GvTokenLock());
    if (process->PrimaryToken) return process->PrimaryToken;
  }
  // Built without the lock, so the system calls and the SID work do not hold up other threads.
  PACCESS_TOKEN own = OwnCredentialsToken();
  std::lock_guard<std::mutex> lock(GvTokenLock());
  // Another thread may have stored a token in the meantime. The first one stored wins, so all
  // callers share the same token.
  if (!process->PrimaryToken) process->PrimaryToken = own;
  return process->PrimaryToken;
}

void GvSetPrimaryToken(PEPROCESS process, PACCESS_TOKEN token) {
  std::lock_guard<std::mutex> lock(GvTokenLock());
  process->PrimaryToken = std::move(token);
}

// Gives null when the thread is not impersonating.
PACCESS_TOKEN PsReferenceImpersonationToken(PETHREAD thread) {
  std::lock_guard<std::mutex> lock(GvTokenLock());
  return thread->Impersonation;
}

void GvImpersonate(PACCESS_TOKEN token) {
  KTHREAD* self = KeGetCurrentThread();
  // Declared outside the locked block, so if this was the last reference the old token is
  // destroyed after the lock is released.
  PACCESS_TOKEN old;
  {
    std::lock_guard<std::mutex> lock(GvTokenLock());
    old = std::move(self->Impersonation);
    self->Impersonation = std::move(token);
  }
}

// A null token clears the impersonation, and GvEffectiveToken falls back to the primary token.
void GvRevertToSelf() { GvImpersonate(nullptr); }

PACCESS_TOKEN GvEffectiveToken() {
  KTHREAD* self = KeGetCurrentThread();
  if (PACCESS_TOKEN token = PsReferenceImpersonationToken(self)) return token;
  return PsReferencePrimaryToken(PsGetCurrentProcess());
}

BOOLEAN SeSinglePrivilegeCheck(LUID privilege, KPROCESSOR_MODE previous_mode) {
  // Kernel-mode callers pass without any token being looked at.
  if (previous_mode == KernelMode) return TRUE;
  return GvEffectiveToken()->PrivilegeEnabled(privilege) ? TRUE : FALSE;
}

NTSTATUS ZwOpenThreadToken(HANDLE thread_handle, ACCESS_MASK desired_access, BOOLEAN open_as_self,
                           PHANDLE token_handle) {
  return OpenTokenOf(thread_handle, desired_access, PsThreadType, token_handle, [](PVOID thread) {
    return PsReferenceImpersonationToken(static_cast<PETHREAD>(thread));
  });
}

NTSTATUS ZwOpenProcessToken(HANDLE process_handle, ACCESS_MASK desired_access,
                            PHANDLE token_handle) {
  return OpenTokenOf(process_handle, desired_access, PsProcessType, token_handle, [](PVOID process) {
    return PsReferencePrimaryToken(static_cast<PEPROCESS>(process));
  });
}

// Gives null when the handle does not lead to a token object. The returned pointer is independent
// of the handle, which may be closed afterwards.
PACCESS_TOKEN GvTokenFromHandle(HANDLE token_handle) {
  PVOID body = nullptr;
  if (!NT_SUCCESS(ObReferenceObjectByHandle(token_handle, TOKEN_QUERY, &gTokenType, KernelMode,
                                            &body, nullptr)))
    return nullptr;
  PACCESS_TOKEN token = static_cast<TokenObject*>(body)->token;
  ObDereferenceObject(body);
  return token;
}

NTSTATUS ZwQueryInformationToken(HANDLE token_handle, TOKEN_INFORMATION_CLASS info_class,
                                 PVOID info, ULONG length, ULONG* return_length) {
  PACCESS_TOKEN token = GvTokenFromHandle(token_handle);
  if (!token) return STATUS_INVALID_HANDLE;
  if (info_class != TokenUser) return STATUS_INVALID_INFO_CLASS;
  ULONG sid_length = RtlLengthSid(&token->User());
  // The buffer holds the TOKEN_USER and, straight after it, the SID: for S-1-22-1-1000 that is
  // sizeof(TOKEN_USER) + 16.
  ULONG needed = static_cast<ULONG>(sizeof(TOKEN_USER)) + sid_length;
  // Reported before the size check, so a caller can ask with length 0 and then allocate what is
  // needed.
  if (return_length) *return_length = needed;
  if (length < needed || !info) return STATUS_BUFFER_TOO_SMALL;
  auto* user = static_cast<TOKEN_USER*>(info);
  auto* sid = reinterpret_cast<UCHAR*>(user + 1);
  std::memcpy(sid, &token->User(), sid_length);
  // Points into the caller's own buffer, so the result is not valid when copied elsewhere byte by
  // byte.
  user->User.Sid = sid;
  user->User.Attributes = 0;
  return STATUS_SUCCESS;
}
