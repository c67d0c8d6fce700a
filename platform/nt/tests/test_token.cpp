/*
 * Checks how tokens built from Linux uids, gids and groups answer questions about SIDs, membership
 * and privileges, and how they are found through threads, processes and handles. Some tests only
 * build a token and ask it; others install it as the process token or impersonate it on a thread,
 * then look at it through privilege checks or queries. The process token and the administrators
 * gid are shared state, so the fixture saves the token before each test and resets both
 * afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "nt/Event.h"
#include "nt/Object.h"
#include "nt/Token.h"

namespace {

// Restores the process token and the administrators gid after each test.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = PsReferencePrimaryToken(PsInitialSystemProcess()); }
  void TearDown() override {
    // Needed because a test may end while still impersonating, as the handle test does. gtest also
    // runs TearDown after a failed ASSERT.
    GvRevertToSelf();
    GvSetPrimaryToken(PsInitialSystemProcess(), saved_);
    GvSetAdministratorsGid(std::nullopt);
  }

 private:
  PACCESS_TOKEN saved_;
};

}  // namespace

TEST_F(TokenTest, CredentialsGiveSidsAndDefaultPrivileges) {
  // With this gid, an account counts as an administrator whether 600 is its primary group or a
  // supplementary one; the last two cases cover both.
  GvSetAdministratorsGid(600);
  struct Case {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    const char* user;
    bool privileged;
  };
  // uid 0 maps to the LocalSystem SID and is privileged without any group. Other uids are appended
  // to S-1-22-1, so 1000 gives S-1-22-1-1000.
  const Case cases[] = {
      {0, 0, {}, "S-1-5-18", true},
      {1000, 1000, {}, "S-1-22-1-1000", false},
      {1001, 1001, {600}, "S-1-22-1-1001", true},  // member of the administrators
      {1002, 600, {}, "S-1-22-1-1002", true},
  };
  for (const Case& c : cases) {
    PACCESS_TOKEN token = GvTokenForAccount(c.uid, c.gid, c.groups);
    EXPECT_EQ(GvSidToText(&token->User()), c.user);
    // All or nothing: a privileged account has every known privilege enabled, any other account
    // has none.
    for (LUID privilege : GvKnownPrivileges()) {
      EXPECT_EQ(token->PrivilegeEnabled(privilege), c.privileged) << c.user << " " << GvPrivilegeName(privilege);
    }
    // The primary group must show up as a SID even where the case lists no supplementary groups.
    SID primary = GvGroupSid(c.gid);
    SID everyone = GvEveryoneSid();
    EXPECT_TRUE(token->HasSid(&primary));
    EXPECT_TRUE(token->HasSid(&everyone));
    // ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(token->Ids().has_value());
    EXPECT_EQ(token->Ids()->uid, c.uid);
  }
  // Groups are not repeated.
  PACCESS_TOKEN token = GvTokenForAccount(1000, 1000, {1000, 5, 5});
  EXPECT_EQ(token->Groups().size(), 3u);  // 1000, 5, Everyone
}

// A token whose supplementary groups are read on demand answers every
// question as the token built with them does, reading them once, and only
// when the question needs them.
TEST_F(TokenTest, DeferredGroupsAreReadOnceAndOnlyWhenAQuestionNeedsThem) {
  GvSetAdministratorsGid(600);
  SID in_group = GvGroupSid(77), other = GvGroupSid(78), primary = GvGroupSid(1000);
  struct Case {
    const char* question;
    // Returns true when the answer is right, not when membership holds; "not a member" passes by
    // negating.
    std::function<bool(const GvToken&)> ask;
    bool reads;  // whether the groups are read for it
  };
  // The uid, the primary gid and the user SID are known without the list. A primary group SID is
  // not answered that early: HasSid reads the groups for it, while InLinuxGroup(1000) does not.
  const Case cases[] = {
      {"uid and gid", [](const GvToken& t) {
         uid_t uid = 0;
         gid_t gid = 0;
         return t.LinuxUser(&uid, &gid) && uid == 1000 && gid == 1000;
       }, false},
      {"member by gid", [](const GvToken& t) { return t.InLinuxGroup(1000); }, false},
      {"user SID", [](const GvToken& t) { return t.HasSid(&t.User()); }, false},
      {"member by supplementary group", [](const GvToken& t) { return t.InLinuxGroup(77); }, true},
      {"not a member", [](const GvToken& t) { return !t.InLinuxGroup(78); }, true},
      {"group SID", [&](const GvToken& t) { return t.HasSid(&in_group) && !t.HasSid(&other); }, true},
      {"primary group SID", [&](const GvToken& t) { return t.HasSid(&primary); }, true},
      {"group list", [](const GvToken& t) { return t.Groups().size() == 4; }, true},  // 1000, 77, 600, Everyone
      {"ids", [](const GvToken& t) { return t.Ids()->groups == std::vector<gid_t>{77, 600}; }, true},
      {"administrator through a group",
       [](const GvToken& t) { return t.PrivilegeEnabled(SE_INCREASE_QUOTA_PRIVILEGE); }, true},
      {"held privileges", [](const GvToken& t) { return t.Privileges().size() == GvKnownPrivileges().size(); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    // Each case gets a new token and counter, so no case profits from a read made by an earlier
    // one.
    int reads = 0;
    PACCESS_TOKEN token = GvTokenWithDeferredGroups(1000, 1000, [&reads] {
      ++reads;
      // 77 is the group asked about. 600 matches the administrators gid, so the privilege
      // questions can only be answered yes after this list is read.
      return std::vector<gid_t>{77, 600};
    });
    EXPECT_TRUE(c.ask(*token));
    EXPECT_EQ(reads, c.reads ? 1 : 0);
    EXPECT_TRUE(c.ask(*token));  // asked again: not read again
    // Forces the read for the questions that did not need it, so the count goes from 0 to 1 there
    // and stays at 1 for the rest.
    EXPECT_TRUE(token->InLinuxGroup(77));
    EXPECT_EQ(reads, 1);
  }
  // Threads asking at once read them once.
  std::atomic<int> reads{0};
  PACCESS_TOKEN token = GvTokenWithDeferredGroups(1000, 1000, [&reads] {
    ++reads;
    return std::vector<gid_t>{77};
  });
  std::vector<std::thread> threads;
  std::atomic<int> members{0};
  // Each true adds 1, so eight right answers total 8, even for threads that arrive while another
  // is still reading.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { members += token->InLinuxGroup(77); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(members.load(), 8);
  EXPECT_EQ(reads.load(), 1);
}

TEST_F(TokenTest, PrivilegeCheckUsesTheCallersEffectiveToken) {
  GvSetPrimaryToken(PsInitialSystemProcess(), GvTokenForAccount(1000, 1000, {}));
  EXPECT_FALSE(SeSinglePrivilegeCheck(SE_INCREASE_QUOTA_PRIVILEGE, UserMode));
  // Same unprivileged token, but a kernel mode caller passes without the token being consulted.
  EXPECT_TRUE(SeSinglePrivilegeCheck(SE_INCREASE_QUOTA_PRIVILEGE, KernelMode));

  // Held but disabled, then enabled.
  PACCESS_TOKEN client = GvTokenFromCredentials(
      1001, 1001, {}, {{SE_INCREASE_QUOTA_PRIVILEGE, 0}, {SE_BACKUP_PRIVILEGE, SE_PRIVILEGE_ENABLED}});
  GvImpersonate(client);
  // The privilege is held with attributes 0, and holding it without SE_PRIVILEGE_ENABLED is not
  // enough.
  EXPECT_FALSE(SeSinglePrivilegeCheck(SE_INCREASE_QUOTA_PRIVILEGE, UserMode));
  EXPECT_TRUE(SeSinglePrivilegeCheck(SE_BACKUP_PRIVILEGE, UserMode));
  // This changes the token already being impersonated, so the next check sees it without another
  // GvImpersonate.
  EXPECT_EQ(client->AdjustPrivilege(SE_INCREASE_QUOTA_PRIVILEGE, true), STATUS_SUCCESS);
  EXPECT_TRUE(SeSinglePrivilegeCheck(SE_INCREASE_QUOTA_PRIVILEGE, UserMode));
  // Adjusting cannot add a privilege the token lacks. This status is in NT's success range, so an
  // NT_SUCCESS test would not notice it.
  EXPECT_EQ(client->AdjustPrivilege(SE_RESTORE_PRIVILEGE, true), STATUS_NOT_ALL_ASSIGNED);
  EXPECT_FALSE(client->HoldsPrivilege(SE_RESTORE_PRIVILEGE));

  // Impersonation belongs to this thread only.
  BOOLEAN other = TRUE;
  // The new thread falls back to the process token of uid 1000. Starting from TRUE makes a FALSE
  // result proof that the check ran.
  std::thread([&] { other = SeSinglePrivilegeCheck(SE_INCREASE_QUOTA_PRIVILEGE, UserMode); }).join();
  EXPECT_FALSE(other);

  GvRevertToSelf();
  EXPECT_FALSE(SeSinglePrivilegeCheck(SE_INCREASE_QUOTA_PRIVILEGE, UserMode));
}

TEST_F(TokenTest, TokenHandlesAndTheUserQuery) {
  HANDLE token = nullptr;
  // A thread that is not impersonating has no token of its own, and the process token is not
  // handed out instead.
  EXPECT_EQ(ZwOpenThreadToken(NtCurrentThread(), TOKEN_QUERY, TRUE, &token), STATUS_NO_TOKEN);

  ULONG handles = GvOpenHandleCount();
  GvImpersonate(GvTokenForAccount(1000, 1000, {}));
  ASSERT_EQ(ZwOpenThreadToken(NtCurrentThread(), TOKEN_QUERY, TRUE, &token), STATUS_SUCCESS);
  ULONG needed = 0;
  UCHAR small[8];
  EXPECT_EQ(ZwQueryInformationToken(token, TokenUser, small, sizeof small, &needed),
            STATUS_BUFFER_TOO_SMALL);
  // The SID follows the structure: 8 fixed bytes plus 4 for each of its two subauthorities, 1 and
  // 1000, make 16.
  EXPECT_EQ(needed, sizeof(TOKEN_USER) + 16);
  // Aligned because the buffer is read as a TOKEN_USER, which holds a pointer.
  alignas(8) UCHAR buffer[128];
  ASSERT_EQ(ZwQueryInformationToken(token, TokenUser, buffer, sizeof buffer, &needed), STATUS_SUCCESS);
  auto* user = reinterpret_cast<TOKEN_USER*>(buffer);
  EXPECT_EQ(GvSidToText(user->User.Sid), "S-1-22-1-1000");
  EXPECT_EQ(ZwQueryInformationToken(token, TokenGroups, buffer, sizeof buffer, &needed),
            STATUS_INVALID_INFO_CLASS);
  EXPECT_EQ(ZwClose(token), STATUS_SUCCESS);
  EXPECT_EQ(GvOpenHandleCount(), handles);

  // The process token, through the process pseudo handle.
  GvSetPrimaryToken(PsInitialSystemProcess(), GvTokenForAccount(0, 0, {}));
  // This thread still impersonates uid 1000, yet the process token must come back as the one just
  // set. The query below refills the same buffer, so user shows the new result.
  ASSERT_EQ(ZwOpenProcessToken(NtCurrentProcess(), TOKEN_QUERY, &token), STATUS_SUCCESS);
  ASSERT_EQ(ZwQueryInformationToken(token, TokenUser, buffer, sizeof buffer, &needed), STATUS_SUCCESS);
  EXPECT_EQ(GvSidToText(user->User.Sid), "S-1-5-18");
  EXPECT_EQ(ZwClose(token), STATUS_SUCCESS);
}

TEST_F(TokenTest, AnotherThreadsTokenThroughItsObject) {
  // As the filter's worker does: open the requestor thread recorded earlier
  // and read the user it acted for.
  PETHREAD requestor = nullptr;
  KEVENT recorded, finish;
  KeInitializeEvent(&recorded, NotificationEvent, FALSE);
  KeInitializeEvent(&finish, NotificationEvent, FALSE);
  std::thread worker([&] {
    GvImpersonate(GvTokenForAccount(1234, 1234, {}));
    requestor = KeGetCurrentThread();
    // Keeps the thread object valid for the test thread, which drops this reference after the
    // join.
    ObReferenceObject(requestor);
    // Set only after requestor is written and referenced, so the waiting thread never sees it
    // null.
    KeSetEvent(&recorded, 0, FALSE);
    // Holds the worker alive and impersonating until its token has been read.
    KeWaitForSingleObject(&finish, Executive, KernelMode, FALSE, nullptr);
  });
  ASSERT_EQ(KeWaitForSingleObject(&recorded, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  HANDLE thread = nullptr, token = nullptr;
  ASSERT_EQ(ObOpenObjectByPointer(requestor, OBJ_KERNEL_HANDLE, nullptr, 0, PsThreadType, KernelMode,
                                  &thread),
            STATUS_SUCCESS);
  ASSERT_EQ(ZwOpenThreadToken(thread, TOKEN_QUERY, TRUE, &token), STATUS_SUCCESS);
  PACCESS_TOKEN seen = GvTokenFromHandle(token);
  ASSERT_NE(seen, nullptr);
  // The test thread impersonates nobody here, so 1234 can only come from the worker.
  EXPECT_EQ(GvSidToText(&seen->User()), "S-1-22-1-1234");
  ZwClose(token);
  ZwClose(thread);
  KeSetEvent(&finish, 0, FALSE);
  worker.join();
  ObDereferenceObject(requestor);
}

TEST(Privileges, NamesAndValues) {
  EXPECT_STREQ(GvPrivilegeName(SE_INCREASE_QUOTA_PRIVILEGE), "SeIncreaseQuotaPrivilege");
  EXPECT_EQ(SE_INCREASE_QUOTA_PRIVILEGE.LowPart, 5u);
  EXPECT_EQ(GvLookupPrivilege("SeRestorePrivilege").value(), SE_RESTORE_PRIVILEGE);
  EXPECT_FALSE(GvLookupPrivilege("SeNoSuchPrivilege").has_value());
  // An unknown LUID gives a null name, so callers must check before using it as text.
  EXPECT_EQ(GvPrivilegeName(RtlConvertLongToLuid(99)), nullptr);
  // Pins the size of the known set; adding a privilege means changing this number.
  EXPECT_EQ(GvKnownPrivileges().size(), 7u);
}
