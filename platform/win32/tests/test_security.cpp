// Accounts from NSS, tokens, privileges and pipe access lists.
#include <gtest/gtest.h>

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "MachineFixture.h"
#include "gvtest/LargeGroup.h"
#include "nt/Thread.h"
#include "nt/Token.h"
#include "win32/Error.h"
#include "win32/Security.h"

namespace {

// Checks look-ups between accounts and SIDs, the process token with its privileges, and access
// lists, judging failures by GetLastError as well as by return value. AccountOf turns a SID into
// text for the look-up tests, while RawEntry, RawList and EveryoneEntry build access lists byte by
// byte, damaged ones included, for GvAclAdmits to judge. Several expectations depend on the
// effective uid: root counts as the local system account, and tests that need root skip themselves
// without it. The last error must be read straight after the call it belongs to, before another
// call can replace it.
class SecurityTest : public MachineTest {};

// Gives DOMAIN\name, or an empty string when the look-up fails, leaving the last error for the
// caller to read. Both buffers hold 64 bytes with the terminator, so a longer name would also come
// back as empty.
std::string AccountOf(const SID& sid, SID_NAME_USE* use) {
  char name[64], domain[64];
  DWORD n = sizeof name, d = sizeof domain;
  if (!LookupAccountSidA(nullptr, const_cast<SID*>(&sid), name, &n, domain, &d, use)) return "";
  return std::string(domain) + "\\" + name;
}

TEST_F(SecurityTest, AccountsAndSidsRoundTrip) {
  SID_NAME_USE use = SidTypeInvalid;
  EXPECT_EQ(AccountOf(GvLocalSystemSid(), &use), "NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(AccountOf(GvAdministratorsSid(), &use), "BUILTIN\\Administrators");
  EXPECT_EQ(use, SidTypeAlias);
  // Not every host has an account with uid 65534, so the checks that need one run only if it
  // exists.
  passwd* nobody = getpwuid(65534);
  if (nobody != nullptr) {
    std::string account = AccountOf(GvUserSid(65534), &use);
    // The domain part depends on the host, so only the text after the backslash is compared.
    // Without a backslash, find gives npos, npos + 1 wraps to 0, and the whole text is compared.
    EXPECT_EQ(account.substr(account.find('\\') + 1), nobody->pw_name);
    EXPECT_EQ(use, SidTypeUser);
    SID sid{};
    DWORD size = sizeof sid;
    char domain[64];
    DWORD dsize = sizeof domain;
    ASSERT_TRUE(LookupAccountNameA(nullptr, nobody->pw_name, &sid, &size, domain, &dsize, &use));
    EXPECT_EQ(GvSidToText(&sid), "S-1-22-1-65534");
    // A SID is 8 bytes of revision, count and authority plus 4 for each sub-authority.
    // S-1-22-1-65534 has two (1 and 65534), so 8 + 2 * 4 = 16.
    EXPECT_EQ(size, 16u);
  }
  // This relies on the host having no account with so high a uid.
  EXPECT_EQ(AccountOf(GvUserSid(4000000000u), &use), "");
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
  SID sid{};
  DWORD size = sizeof sid, dsize = 64;
  char domain[64];
  EXPECT_FALSE(LookupAccountNameA(nullptr, "no-such-account-here", &sid, &size, domain, &dsize, &use));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
  // The account part exists on the host, so it is the foreign domain in front that must make this
  // fail.
  EXPECT_FALSE(LookupAccountNameA(nullptr, "OTHERDOMAIN\\root", &sid, &size, domain, &dsize, &use));
  // A short buffer is told what it needs.
  char tiny[2];
  DWORD n = sizeof tiny;
  dsize = sizeof domain;
  SID system = GvLocalSystemSid();
  EXPECT_FALSE(LookupAccountSidA(nullptr, &system, tiny, &n, domain, &dsize, &use));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The count covers the terminator: six letters of SYSTEM plus one.
  EXPECT_EQ(n, 7u);
}

// A name service that cannot answer is never "no such account": callers
// delete quota data of accounts that are gone.
TEST_F(SecurityTest, AFailedLookUpIsNotTakenForAMissingAccount) {
  struct Case {
    const char* what;
    int error;
    // Both directory errors map to one code and memory shortage to another, but none may map to
    // ERROR_NONE_MAPPED.
    DWORD expected;
  };
  const Case cases[] = {
      {"directory unreachable", EIO, RPC_S_SERVER_UNAVAILABLE},
      {"directory timed out", EAGAIN, RPC_S_SERVER_UNAVAILABLE},
      {"no memory", ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stays in force for the user, group and name look-ups below, so each path has to pass the
    // error on by itself.
    GvSetAccountLookupFault(c.error);
    SID_NAME_USE use = SidTypeInvalid;
    EXPECT_EQ(AccountOf(GvUserSid(65534), &use), "");
    EXPECT_EQ(GetLastError(), c.expected) << "user by SID";
    EXPECT_EQ(AccountOf(GvGroupSid(0), &use), "");
    EXPECT_EQ(GetLastError(), c.expected) << "group by SID";
    SID sid{};
    DWORD size = sizeof sid, dsize = 64;
    char domain[64];
    EXPECT_FALSE(LookupAccountNameA(nullptr, "nobody", &sid, &size, domain, &dsize, &use));
    EXPECT_EQ(GetLastError(), c.expected) << "by name";
    char name[64];
    DWORD n = sizeof name;
    if (geteuid() != 0) {  // root is the local system account, known without the name service
      EXPECT_FALSE(GetUserNameA(name, &n));
      EXPECT_EQ(GetLastError(), c.expected) << "own name";
    }
    // The well-known accounts need no name service.
    EXPECT_EQ(AccountOf(GvLocalSystemSid(), &use), "NT AUTHORITY\\SYSTEM");
    // Must be cleared before the check after the loop, which expects a real "no such account"
    // answer again.
    GvSetAccountLookupFault(0);
  }
  SID_NAME_USE use = SidTypeInvalid;
  EXPECT_EQ(AccountOf(GvUserSid(4000000000u), &use), "");
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED) << "a SID no account has, with the fault off";
}

// A group whose entry does not fit the first look-up buffer is found by
// SID and by name, as any other.
TEST_F(SecurityTest, AGroupWithAMemberListOverSixteenKiBResolves) {
  if (geteuid() != 0) GTEST_SKIP() << "making a group needs root";
  gvtest::LargeGroup big;
  ASSERT_TRUE(big.ok());
  SID_NAME_USE use = SidTypeInvalid;
  std::string account = AccountOf(GvGroupSid(big.gid()), &use);
  EXPECT_EQ(account.substr(account.find('\\') + 1), big.name()) << GetLastError();
  // Groups are reported as aliases, the same kind as BUILTIN\Administrators.
  EXPECT_EQ(use, SidTypeAlias);
  SID sid{};
  DWORD size = sizeof sid, dsize = 64;
  char domain[64];
  ASSERT_TRUE(LookupAccountNameA(nullptr, big.name().c_str(), &sid, &size, domain, &dsize, &use)) << GetLastError();
  // The expected SID is built from the gid alone, so the look-up by name is checked against a
  // value that never went through the name service.
  SID expected = GvGroupSid(big.gid());
  EXPECT_TRUE(RtlEqualSid(&sid, &expected));
}

TEST_F(SecurityTest, ProcessTokenUserGroupsAndPrivileges) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  DWORD needed = 0;
  // With no buffer the call fails by design; this is how a caller learns the size it needs.
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The bytes are read back as structures that hold pointers, hence the alignment to 8.
  alignas(8) BYTE info[1024];
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, info, sizeof info, &needed));
  SID own = GvUserSid(geteuid());
  EXPECT_TRUE(RtlEqualSid(reinterpret_cast<TOKEN_USER*>(info)->User.Sid, &own));
  ASSERT_TRUE(GetTokenInformation(token, TokenGroups, info, sizeof info, &needed));
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(info);
  SID everyone = GvEveryoneSid();
  bool found = false;
  // Everyone may stand anywhere in the list, so the whole list is searched rather than one
  // position.
  for (DWORD i = 0; i < groups->GroupCount; ++i) found = found || RtlEqualSid(groups->Groups[i].Sid, &everyone);
  EXPECT_TRUE(found);

  LUID quota{};
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, "SeIncreaseQuotaPrivilege", &quota));
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &quota));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
  // Looked up again because the failed call above was handed the same variable, whose value is not
  // relied on after that.
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, "SeIncreaseQuotaPrivilege", &quota));
  TOKEN_PRIVILEGES change{1, {{quota, SE_PRIVILEGE_ENABLED}}};
  // Success here does not mean the privilege was granted: the call returns TRUE either way and
  // only the last error tells the two apart.
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &change, sizeof change, nullptr, nullptr));
  // Root holds it; any other account is told that not all were assigned.
  EXPECT_EQ(GetLastError(), geteuid() == 0 ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  CloseHandle(token);
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, info, sizeof info, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The thread impersonates nobody, so it has no token of its own, although the process has one.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);

  char name[64];
  // One byte has room for the terminator only, so any name is too long.
  DWORD size = 1;
  EXPECT_FALSE(GetUserNameA(name, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  size = sizeof name;
  ASSERT_TRUE(GetUserNameA(name, &size));
  if (geteuid() == 0) { EXPECT_STREQ(name, "SYSTEM"); }
}

// An account that holds no privilege is told that not all were assigned,
// also when the test runs as root: a child drops to an ordinary account.
TEST_F(SecurityTest, AnOrdinaryAccountIsToldNotAllPrivilegesWereAssigned) {
  if (geteuid() != 0) GTEST_SKIP() << "ProcessTokenUserGroupsAndPrivileges checks this account";
  // Dropping root cannot be undone, so a child does it and the test process keeps its rights for
  // the tests that follow.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups or gid. The child leaves through _exit with a code for each failed step, so it never
    // returns into the test runner.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // The process token is built afresh from the new credentials, as a
    // process started as that account has it.
    GvSetPrimaryToken(PsGetCurrentProcess(), nullptr);
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) _exit(3);
    LUID quota{};
    if (!LookupPrivilegeValueA(nullptr, "SeIncreaseQuotaPrivilege", &quota)) _exit(4);
    TOKEN_PRIVILEGES change{1, {{quota, SE_PRIVILEGE_ENABLED}}};
    if (!AdjustTokenPrivileges(token, FALSE, &change, sizeof change, nullptr, nullptr)) _exit(5);
    _exit(GetLastError() == ERROR_NOT_ALL_ASSIGNED ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not drop to uid 65534; 6: the adjustment claimed success";
}

// An access list in a heap block of exactly its size, so a read past it is
// caught: entries given as raw bytes after the list header.
std::vector<BYTE> RawList(const std::vector<std::vector<BYTE>>& entries) {
  // Room for the header comes first and is filled in last, because the total size is known only
  // once the entries are appended.
  std::vector<BYTE> list(sizeof(ACL));
  for (const auto& e : entries) list.insert(list.end(), e.begin(), e.end());
  // The list size and entry count are truthful even when the entries are not: an 8-byte header
  // with one 4-byte entry gives size 12 and count 1.
  ACL header{static_cast<BYTE>(ACL_REVISION), 0, static_cast<WORD>(list.size()), static_cast<WORD>(entries.size()), 0};
  std::memcpy(list.data(), &header, sizeof header);
  return list;
}

// An entry: type, flags, size as given (may lie), then body bytes.
std::vector<BYTE> RawEntry(BYTE type, WORD size, const std::vector<BYTE>& body) {
  // The size goes in low byte first, so 200 becomes C8 00. It is not compared with the body, which
  // lets a test claim more than it supplies.
  std::vector<BYTE> e = {type, 0, static_cast<BYTE>(size & 0xFF), static_cast<BYTE>(size >> 8)};
  e.insert(e.end(), body.begin(), body.end());
  return e;
}

// An allowed entry granting GENERIC_READ to Everyone, whole and sound.
std::vector<BYTE> EveryoneEntry() {
  SID everyone = GvEveryoneSid();
  std::vector<BYTE> body = {0, 0, 0, 0x80};  // GENERIC_READ
  const auto* sid = reinterpret_cast<const BYTE*>(&everyone);
  body.insert(body.end(), sid, sid + RtlLengthSid(&everyone));
  // The 4-byte entry header, the 4-byte mask and the 12 bytes of S-1-1-0 make 20.
  return RawEntry(ACCESS_ALLOWED_ACE_TYPE, static_cast<WORD>(4 + body.size()), body);
}

TEST_F(SecurityTest, DamagedEntriesAreCheckedBeforeAnythingInThemIsRead) {
  // User 1003 has group 100 and no others, so only a sound entry for Everyone can let this token
  // in.
  PACCESS_TOKEN token = GvTokenForAccount(1003, 100, {});
  // The mask GENERIC_READ, then the start of S-1-1-0 whose sub-authority
  // count of 1 claims 12 bytes.
  const std::vector<BYTE> mask_sid8 = {0, 0, 0, 0x80, 1, 1, 0, 0, 0, 0, 0, 1};
  struct Case {
    const char* what;
    std::vector<BYTE> list;
    // A damaged entry grants nothing and denies nothing. When its size still leads to the next
    // entry, that one counts, so the last two cases admit. An entry of 16 bytes leaves 12 after
    // its header, 4 for the mask and 8 for a SID that needs 12.
    bool admits;
  } cases[] = {
      {"last entry is only a header", RawList({RawEntry(ACCESS_ALLOWED_ACE_TYPE, 4, {})}), false},
      {"last entry stops inside its mask", RawList({RawEntry(ACCESS_ALLOWED_ACE_TYPE, 6, {0, 0})}), false},
      {"SID claims more than its entry holds", RawList({RawEntry(ACCESS_ALLOWED_ACE_TYPE, 16, mask_sid8)}), false},
      {"SID header cut by the entry", RawList({RawEntry(ACCESS_ALLOWED_ACE_TYPE, 12, {0, 0, 0, 0x80, 1, 1, 0, 0})}),
       false},
      {"entry size past the list", RawList({RawEntry(ACCESS_ALLOWED_ACE_TYPE, 200, {0, 0, 0, 0x80})}), false},
      {"short entry, then a sound one", RawList({RawEntry(ACCESS_DENIED_ACE_TYPE, 4, {}), EveryoneEntry()}), true},
      {"SID too long for its entry, then a sound one",
       RawList({RawEntry(ACCESS_DENIED_ACE_TYPE, 16, mask_sid8), EveryoneEntry()}), true},
  };
  for (const Case& c : cases) {
    // RawList grows its vector as entries are added, which may leave spare room behind the last
    // byte; a fresh copy does not carry that over.
    std::vector<BYTE> heap(c.list);  // exactly the list's size
    EXPECT_EQ(GvAclAdmits(reinterpret_cast<const ACL*>(heap.data()), *token), c.admits) << c.what;
  }
}

TEST_F(SecurityTest, AccessListsAdmitByUserGroupOrEveryone) {
  alignas(4) BYTE bytes[256];
  auto* acl = reinterpret_cast<ACL*>(bytes);
  ASSERT_TRUE(InitializeAcl(acl, sizeof bytes, ACL_REVISION));
  SID alice = GvUserSid(1001), staff = GvGroupSid(50);
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ, &alice));
  // The two entries grant different rights, yet either admits its holder: GvAclAdmits is given no
  // wanted access to compare with.
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_WRITE, &staff));
  PACCESS_TOKEN a = GvTokenForAccount(1001, 100, {});
  // User 1002 matches no user entry and gets in only through the additional group 50.
  PACCESS_TOKEN b = GvTokenForAccount(1002, 100, {50});
  PACCESS_TOKEN c = GvTokenForAccount(1003, 100, {});
  EXPECT_TRUE(GvAclAdmits(acl, *a));
  EXPECT_TRUE(GvAclAdmits(acl, *b));
  EXPECT_FALSE(GvAclAdmits(acl, *c));
  EXPECT_TRUE(GvAclAdmits(nullptr, *c));  // a null list lets everyone in
  SID everyone = GvEveryoneSid();
  // Appended to the same list, this turns the refusal of the third token into admission.
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, &everyone));
  EXPECT_TRUE(GvAclAdmits(acl, *c));

  // The header takes 8 of the 16 bytes. An entry for this user needs 4 + 4 + 16 = 24, so it cannot
  // fit in the 8 that are left.
  alignas(4) BYTE small[16];
  auto* full = reinterpret_cast<ACL*>(small);
  ASSERT_TRUE(InitializeAcl(full, sizeof small, ACL_REVISION));
  EXPECT_FALSE(AddAccessAllowedAce(full, ACL_REVISION, GENERIC_READ, &alice));
  EXPECT_EQ(GetLastError(), ERROR_ALLOTTED_SPACE_EXCEEDED);
  // Four bytes cannot hold even the list header.
  EXPECT_FALSE(InitializeAcl(full, 4, ACL_REVISION));
  SECURITY_DESCRIPTOR sd;
  EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);

  PSID built = nullptr;
  // The 2 says how many of the eight sub-authority arguments count; the zeros after them are
  // padding and stay out of the SID.
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                       DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &built));
  EXPECT_TRUE(IsValidSid(built));
  EXPECT_EQ(GetLengthSid(built), 16u);
  EXPECT_EQ(GvSidToText(built), "S-1-5-32-544");
  // The SID was allocated by the call above, so it is given back with FreeSid.
  FreeSid(built);
}

}  // namespace
