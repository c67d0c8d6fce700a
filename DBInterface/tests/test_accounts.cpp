// Real accounts against the real GVSrv: users made with useradd connect from
// processes running as them, and the server answers as each of them.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ServerFixture.h"

namespace {

using gvsrvtest::RawClient;
using namespace gv;

constexpr char kGroup[] = "gvsrvtadm";
constexpr char kAdmin[] = "gvsrvtbob";
constexpr char kUser[] = "gvsrvtann";

// Runs both before the accounts are made and after the test, so the commands' results are ignored:
// on a first run there is nothing to delete.
void RemoveAccounts() {
  std::string quiet = " >/dev/null 2>&1";
  std::system((std::string("userdel ") + kAdmin + quiet).c_str());
  std::system((std::string("userdel ") + kUser + quiet).c_str());
  std::system((std::string("groupdel ") + kGroup + quiet).c_str());
}

// What a client running as an account saw.
struct Seen {
  // Starting values no check expects. A request the child never reached, or a reply of the wrong
  // size, leaves them in place and the test fails on them. The struct crosses a pipe as raw bytes,
  // so it must stay free of pointers and of members that own memory.
  uint32_t info_status = 0xFFFFFFFF;
  uint32_t admin = 0xFFFFFFFF;
  char name[260] = "";
  uint32_t secret_listing = 0xFFFFFFFF;  // end status of code 17 on a folder only root may read
  uint32_t open_listing = 0xFFFFFFFF;    // end status of code 17 on a folder everyone may read
  uint32_t secret_parse = 0xFFFFFFFF;    // status of code 13 on a file below that folder
};

class AccountTest : public gvsrvtest::ServerTest {
 protected:
  void SetUp() override {
    // A skip leaves SetUp but gtest still calls TearDown, which therefore also runs when
    // ServerTest::SetUp did not.
    if (::geteuid() != 0) GTEST_SKIP() << "making accounts needs root";
    if (std::system("command -v useradd >/dev/null 2>&1") != 0) GTEST_SKIP() << "useradd is not installed";
    RemoveAccounts();
    ASSERT_EQ(std::system((std::string("groupadd ") + kGroup).c_str()), 0);
    // The supplementary group is the one difference between the two accounts, so a different admin
    // value can come only from the membership.
    ASSERT_EQ(std::system((std::string("useradd -M -s /usr/sbin/nologin -G ") + kGroup + " " + kAdmin).c_str()), 0);
    ASSERT_EQ(std::system((std::string("useradd -M -s /usr/sbin/nologin ") + kUser).c_str()), 0);
    ServerTest::SetUp();
    // A skip or failed assertion inside the base SetUp returns from that function only; without
    // this check the folder would be made for a server that is not there.
    if (IsSkipped() || HasFatalFailure()) return;
    auto secret = root_ / "volumes" / "C" / "secret";
    std::filesystem::create_directories(secret);
    std::ofstream(secret / "x.txt") << "x";
    ::chmod(secret.c_str(), 0700);
  }
  void TearDown() override {
    ServerTest::TearDown();
    RemoveAccounts();
  }
  void Configure() override { SetText("SECURITY", "AdministratorsGroup", kGroup); }

  // Runs the requests in a child process as the account.
  Seen As(const char* account) {
    // As returns a value, so it can use EXPECT but not ASSERT, which needs a void function; hence
    // the explicit return after a failed lookup.
    Seen seen;
    passwd* pw = ::getpwnam(account);
    EXPECT_NE(pw, nullptr);
    if (!pw) return seen;
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      // The uid goes last: once it has changed, the process may no longer set its groups. A
      // failure exits before anything is written, so the parent reads 0 bytes and sees exit code
      // 2.
      if (::initgroups(account, gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(2);
      Seen s;
      RawClient client;
      if (client.Open() == 0) {
        client.SendHeader(GVUserInfo);
        std::vector<char> reply = client.Receive();
        if (reply.size() == sizeof(GVServerCommunicationUserRec)) {
          GVServerCommunicationUserRec user;
          std::memcpy(&user, reply.data(), sizeof user);
          s.info_status = user._uiStatus;
          s.admin = user._uiValue;
          std::memcpy(s.name, user._acName, sizeof s.name);
        }
        auto listing = [&](const char* folder) {
          GVServerCommunicationFileRec request;
          std::strcpy(request._acText, folder);
          client.SendHeader(GVGetFiles);
          client.Send(&request, sizeof request);
          auto elements = client.ReceiveStream(sizeof(GVServerCommunicationFileRec));
          // A stream with no element at all gives 0xFFFFFFFE, which tells it apart from a listing
          // never asked for, still 0xFFFFFFFF.
          return elements.empty() ? 0xFFFFFFFEu : RawClient::Status(elements.back());
        };
        s.secret_listing = listing("C:\\secret");
        s.open_listing = listing("C:\\data");
        GVServerCommunicationParseRec parse;
        std::strcpy(parse._acName, "C:\\secret\\x.txt");
        client.SendHeader(GVParseObject);
        client.Send(&parse, sizeof parse);
        reply = client.Receive();
        if (reply.size() == sizeof(GVServerCommunicationBaseDbRec)) s.secret_parse = RawClient::Status(reply);
      }
      ssize_t n = ::write(fds[1], &s, sizeof s);
      // _exit skips the exit handlers and stream flushing the child inherited from the test
      // process. Failures travel as exit codes because an EXPECT in the child would not reach the
      // parent's results.
      _exit(n == sizeof s ? 0 : 3);
    }
    ::close(fds[1]);
    // The parent's copy of the write end is closed by now, so a child that dies early ends this
    // read with 0 instead of blocking it forever.
    ssize_t got = ::read(fds[0], &seen, sizeof seen);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(got, static_cast<ssize_t>(sizeof seen));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return seen;
  }
};

TEST_F(AccountTest, TheServerAnswersAsEachClient) {
  Seen admin = As(kAdmin);
  EXPECT_EQ(admin.info_status, 0u);
  EXPECT_EQ(admin.admin, 1u) << "a member of the administrators group";
  EXPECT_STREQ(admin.name, (std::string("FILESRV\\") + kAdmin).c_str());

  Seen user = As(kUser);
  EXPECT_EQ(user.info_status, 0u);
  EXPECT_EQ(user.admin, 0u);
  EXPECT_STREQ(user.name, (std::string("FILESRV\\") + kUser).c_str());

  // What a client may not see is not shown to it, though the service could.
  EXPECT_EQ(user.secret_listing, ERROR_ACCESS_DENIED);
  // 18 ends a listing that was read through, so the refusal above belongs to the folder and not to
  // the account's listings in general.
  EXPECT_EQ(user.open_listing, 18u);
  EXPECT_EQ(user.secret_parse, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(ServiceRunning());
}

}  // namespace
