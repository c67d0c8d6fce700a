// The account-rights store: rights added and removed per account, unknown
// names and unchecked handles refused with nothing written, changes refused
// to an account other than root, and other computers' policies not opened.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MachineFixture.h"
#include "nt/Sid.h"
#include "nt/UnicodeString.h"
#include "win32/Error.h"
#include "win32/Lsa.h"
#include "win32/Registry.h"

namespace {

// Exercises the account-rights calls against the machine's store. A test opens a policy handle
// with certain access bits, adds or removes rights through it and reads the outcome back with
// GvAccountRights, which needs no handle. The access asked for at the open decides what the handle
// may change later.
class LsaTest : public RootMachineTest {
 protected:
  // The lengths are in bytes, without and with the closing null: the 19 characters of
  // "SeServiceLogonRight" give 38 and 40. The result points into the caller's string, which must
  // outlive it and stay unchanged.
  static LSA_UNICODE_STRING Text(std::u16string& text) {
    return {static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2 + 2), text.data()};
  }
};

TEST_F(LsaTest, RightsAreAddedAndRemovedPerAccount) {
  LSA_HANDLE policy = nullptr;
  ASSERT_EQ(LsaOpenPolicy(nullptr, nullptr, POLICY_LOOKUP_NAMES | POLICY_CREATE_ACCOUNT, &policy), STATUS_SUCCESS);
  SID user = GvUserSid(65534);
  SID other = GvUserSid(1);
  std::u16string logon = u"SeServiceLogonRight", quota = u"SeIncreaseQuotaPrivilege";
  LSA_UNICODE_STRING both[] = {Text(logon), Text(quota)};
  ASSERT_EQ(LsaAddAccountRights(policy, &user, both, 2), STATUS_SUCCESS);
  // The quota right comes first although it was added second.
  EXPECT_EQ(GvAccountRights(&user), (std::vector<std::string>{"SeIncreaseQuotaPrivilege", "SeServiceLogonRight"}));
  EXPECT_TRUE(GvAccountRights(&other).empty());

  // A count of 1 takes only the first element, the logon right, so the quota right must stay.
  ASSERT_EQ(LsaRemoveAccountRights(policy, &user, FALSE, both, 1), STATUS_SUCCESS);
  EXPECT_EQ(GvAccountRights(&user), std::vector<std::string>{"SeIncreaseQuotaPrivilege"});
  // TRUE removes all the account's rights, so no list is passed. Doing it again below finds
  // nothing to remove and reports that as an error.
  ASSERT_EQ(LsaRemoveAccountRights(policy, &user, TRUE, nullptr, 0), STATUS_SUCCESS);
  EXPECT_TRUE(GvAccountRights(&user).empty());
  EXPECT_EQ(LsaNtStatusToWinError(LsaRemoveAccountRights(policy, &user, TRUE, nullptr, 0)),
            static_cast<ULONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(LsaClose(policy), STATUS_SUCCESS);
}

TEST_F(LsaTest, BadCallsWriteNothing) {
  SID user = GvUserSid(65534);
  std::u16string logon = u"SeServiceLogonRight", bogus = u"SeMakeMeAdminRight";
  // The valid right stands first: a call that stored names as it checked them would leave it
  // behind when the second one fails.
  LSA_UNICODE_STRING mixed[] = {Text(logon), Text(bogus)};
  LSA_HANDLE policy = nullptr;
  ASSERT_EQ(LsaOpenPolicy(nullptr, nullptr, POLICY_CREATE_ACCOUNT, &policy), STATUS_SUCCESS);
  EXPECT_EQ(LsaNtStatusToWinError(LsaAddAccountRights(policy, &user, mixed, 2)),
            static_cast<ULONG>(ERROR_NO_SUCH_PRIVILEGE));
  // The first byte of a SID is its revision, which is 1 in a valid one; 9 makes it invalid. The
  // right passed with it is a valid one, so only the SID can be at fault.
  BYTE broken[8] = {9, 0};
  EXPECT_EQ(LsaNtStatusToWinError(LsaAddAccountRights(policy, broken, mixed, 1)),
            static_cast<ULONG>(ERROR_INVALID_SID));
  EXPECT_TRUE(GvAccountRights(&user).empty());
  LsaClose(policy);

  // A handle opened only to look names up changes nothing.
  ASSERT_EQ(LsaOpenPolicy(nullptr, nullptr, POLICY_LOOKUP_NAMES, &policy), STATUS_SUCCESS);
  EXPECT_EQ(LsaAddAccountRights(policy, &user, mixed, 1), STATUS_ACCESS_DENIED);
  LsaClose(policy);
  EXPECT_EQ(LsaAddAccountRights(nullptr, &user, mixed, 1), STATUS_INVALID_HANDLE);
  EXPECT_TRUE(GvAccountRights(&user).empty());

  // Another computer's policy is not changed from here.
  std::u16string far = u"\\\\FARHOST";
  LSA_UNICODE_STRING name = Text(far);
  EXPECT_EQ(LsaOpenPolicy(&name, nullptr, POLICY_CREATE_ACCOUNT, &policy), STATUS_NOT_SUPPORTED);
  // The variable still held the closed handle's value, so null shows that the refused open cleared
  // it.
  EXPECT_EQ(policy, nullptr);
}

TEST_F(LsaTest, OnlyRootOpensThePolicyForChanges) {
  // The account is dropped in a child process because the test process could not become root
  // again.
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. Each exit code names the step that failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    LSA_HANDLE policy = nullptr;
    if (LsaOpenPolicy(nullptr, nullptr, POLICY_CREATE_ACCOUNT, &policy) != STATUS_ACCESS_DENIED) _exit(3);
    if (LsaOpenPolicy(nullptr, nullptr, POLICY_LOOKUP_NAMES, &policy) != STATUS_SUCCESS) _exit(4);
    LsaClose(policy);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
