// Access tokens: who a thread acts for (user SID, group SIDs, the Linux ids
// behind them) and which privileges it holds, each enabled or not. The
// process has a primary token; a thread may impersonate another token until
// it reverts. SeSinglePrivilegeCheck looks at the calling thread's effective
// token (impersonation token if any, else its process's token). Which
// privileges a Linux account holds is decided by the caller; GvDefaultPrivileges
// gives the policy the platform starts with. A GvToken is safe across threads
// (its privilege flags change under its own lock); tokens are shared by
// reference count.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "nt/Object.h"
#include "nt/Sid.h"
#include "nt/Status.h"
#include "nt/Thread.h"
#include "nt/Types.h"

// Privilege values (LUIDs) the system uses.
constexpr LUID SE_INCREASE_QUOTA_PRIVILEGE = RtlConvertLongToLuid(5);
constexpr LUID SE_TCB_PRIVILEGE = RtlConvertLongToLuid(7);
constexpr LUID SE_SECURITY_PRIVILEGE = RtlConvertLongToLuid(8);
constexpr LUID SE_TAKE_OWNERSHIP_PRIVILEGE = RtlConvertLongToLuid(9);
constexpr LUID SE_BACKUP_PRIVILEGE = RtlConvertLongToLuid(17);
constexpr LUID SE_RESTORE_PRIVILEGE = RtlConvertLongToLuid(18);
constexpr LUID SE_IMPERSONATE_PRIVILEGE = RtlConvertLongToLuid(29);

constexpr ULONG SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
constexpr ULONG SE_PRIVILEGE_ENABLED = 0x00000002;

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  ULONG Attributes;
};

// The privilege's name ("SeIncreaseQuotaPrivilege"), or null for a value the
// system does not use. Static text.
const char* GvPrivilegeName(LUID privilege);

// The value of a privilege name (exact match); nullopt when unknown.
std::optional<LUID> GvLookupPrivilege(std::string_view name);

// Every privilege above, in value order.
const std::vector<LUID>& GvKnownPrivileges();

class GvToken {
 public:
  GvToken(const SID& user, std::vector<SID> groups, std::vector<LUID_AND_ATTRIBUTES> privileges);

  // The Linux ids the token stands for, when it was built from them.
  struct LinuxIds {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
  };

  const SID& User() const { return user_; }
  // The group SIDs and the Linux ids: groups read first when they were
  // deferred (GvTokenWithDeferredGroups).
  const std::vector<SID>& Groups() const;
  const std::optional<LinuxIds>& Ids() const;
  void SetIds(LinuxIds ids) { ids_ = std::move(ids); }

  // The uid and gid the token was built from, in *uid and *gid, without
  // reading deferred groups; false for a token not built from Linux ids.
  bool LinuxUser(uid_t* uid, gid_t* gid) const;
  // Whether `gid` is the token's gid or one of its supplementary groups;
  // deferred groups are read only when the gid alone does not say.
  bool InLinuxGroup(gid_t gid) const;

  // TRUE when the user or one of the groups equals sid.
  bool HasSid(const void* sid) const;

  // Whether the privilege is held at all / held and enabled.
  bool HoldsPrivilege(LUID privilege) const;
  bool PrivilegeEnabled(LUID privilege) const;

  // Enables or disables a held privilege. STATUS_NOT_ALL_ASSIGNED when the
  // token does not hold it (nothing changes).
  NTSTATUS AdjustPrivilege(LUID privilege, bool enable);

  // A copy of the privileges and their attributes.
  std::vector<LUID_AND_ATTRIBUTES> Privileges() const;

 private:
  friend std::shared_ptr<GvToken> GvTokenWithDeferredGroups(uid_t uid, gid_t gid,
                                                            std::function<std::vector<gid_t>()> source);
  // Reads deferred groups once: their SIDs, the ids' list and the
  // privileges they bring.
  void LoadGroups() const;

  SID user_;
  mutable std::vector<SID> groups_;          // final once LoadGroups has run
  mutable std::optional<LinuxIds> ids_;      // the same
  std::function<std::vector<gid_t>()> source_;  // deferred groups; empty when none
  mutable std::once_flag loaded_;
  mutable std::mutex mutex_;  // guards privileges_
  mutable std::vector<LUID_AND_ATTRIBUTES> privileges_;
};

using PACCESS_TOKEN = std::shared_ptr<GvToken>;

// The privileges the platform grants by default to a Linux account: every
// known privilege, enabled, to uid 0 and to members of the administrators
// gid (GvAdministratorsGid); none to anyone else.
std::vector<LUID_AND_ATTRIBUTES> GvDefaultPrivileges(uid_t uid, gid_t gid,
                                                     const std::vector<gid_t>& groups);

// A token for Linux credentials: user GvUserSid(uid), groups GvGroupSid of
// gid and each supplementary gid (no duplicates), plus Everyone; privileges
// as given. Never null (throws std::bad_alloc only when memory runs out).
PACCESS_TOKEN GvTokenFromCredentials(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                                     std::vector<LUID_AND_ATTRIBUTES> privileges);

// The same with GvDefaultPrivileges.
PACCESS_TOKEN GvTokenForAccount(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);

// The token GvTokenForAccount gives for uid, gid and the supplementary groups
// `source` returns, except that `source` is called only when something first
// needs those groups (Groups, Ids, HasSid, the privilege calls, InLinuxGroup
// when the gid does not decide), at most once, on the thread that asks. A
// caller whose decisions rest on uid and gid alone (LinuxUser) never has
// them read. `source` must answer for as long as the token is in use.
PACCESS_TOKEN GvTokenWithDeferredGroups(uid_t uid, gid_t gid, std::function<std::vector<gid_t>()> source);

// The primary token of a process (the system process: built from this
// process's own credentials on first use, unless set). Never null.
PACCESS_TOKEN PsReferencePrimaryToken(PEPROCESS process);
void GvSetPrimaryToken(PEPROCESS process, PACCESS_TOKEN token);

// The token a thread impersonates, or null.
PACCESS_TOKEN PsReferenceImpersonationToken(PETHREAD thread);

// Makes the calling thread act for token (null reverts), until reverted.
void GvImpersonate(PACCESS_TOKEN token);
void GvRevertToSelf();

// The calling thread's effective token: its impersonation token, else its
// process's primary token. Never null.
PACCESS_TOKEN GvEffectiveToken();

// Whether the caller holds the privilege, enabled, in its effective token.
// KernelMode callers always pass.
BOOLEAN SeSinglePrivilegeCheck(LUID privilege, KPROCESSOR_MODE previous_mode);

extern POBJECT_TYPE SeTokenObjectType;

// Opens the token a thread impersonates. STATUS_NO_TOKEN when it
// impersonates none; handle errors as ObReferenceObjectByHandle. The token
// handle belongs to the caller (ZwClose). open_as_self is ignored.
NTSTATUS ZwOpenThreadToken(HANDLE thread_handle, ACCESS_MASK desired_access, BOOLEAN open_as_self,
                           PHANDLE token_handle);

// Opens the primary token of a process.
NTSTATUS ZwOpenProcessToken(HANDLE process_handle, ACCESS_MASK desired_access,
                            PHANDLE token_handle);

enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenGroups = 2, TokenPrivileges = 3 };

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  ULONG Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};

// TokenUser: a TOKEN_USER whose Sid points at the SID stored right after it
// in the same buffer. *return_length gets the bytes needed;
// STATUS_BUFFER_TOO_SMALL when length is short; STATUS_INVALID_INFO_CLASS for
// other classes.
NTSTATUS ZwQueryInformationToken(HANDLE token_handle, TOKEN_INFORMATION_CLASS info_class,
                                 PVOID info, ULONG length, ULONG* return_length);

// The token behind a token handle (for the user side and tests), or null.
PACCESS_TOKEN GvTokenFromHandle(HANDLE token_handle);
