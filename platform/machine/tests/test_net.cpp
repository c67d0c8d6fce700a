// The network message program's stand-in: "net send NAME TEXT" reaches the
// terminals where NAME is logged on, with every control character taken
// out, and only terminals that belong to NAME.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "gvtest/TempDir.h"
#include "win32/Error.h"
#include "win32/Process.h"

namespace {

std::string NetProgram() { return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "net").string(); }

class NetSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a terminal of the account \"root\" is needed";
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    terminal_ = ptsname(master_);
    ASSERT_EQ(terminal_.rfind("/dev/", 0), 0u);
    slave_ = open(terminal_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
    utmp_ = (dir_.path() / "utmp").string();
    AddLogin("root", terminal_.substr(5));
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  void AddLogin(const std::string& user, const std::string& line) {
    struct utmpx u {};
    u.ut_type = USER_PROCESS;
    u.ut_pid = getpid();
    std::strncpy(u.ut_user, user.c_str(), sizeof u.ut_user);
    std::strncpy(u.ut_line, line.c_str(), sizeof u.ut_line);
    FILE* f = std::fopen(utmp_.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(&u, sizeof u, 1, f), 1u);
    std::fclose(f);
  }

  DWORD Net(const std::vector<std::string>& args) {
    GvProgramOptions options;
    options.environment = {"GRAVONEL_UTMP=" + utmp_};
    options.null_output = true;
    std::vector<std::string> argv = {NetProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    DWORD code = 99;
    EXPECT_EQ(GvStartProgramWith(NetProgram(), argv, options, &code), ERROR_SUCCESS);
    return code;
  }

  // What the terminal shows (the master side), read until quiet.
  std::string Screen() {
    std::string text;
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 200) > 0) {
      char buffer[4096];
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  gvtest::TempDir dir_{"net"};
  int master_ = -1;
  int slave_ = -1;
  std::string terminal_;
  std::string utmp_;
};

TEST_F(NetSendTest, TheMessageReachesTheUsersTerminalWithoutControlCharacters) {
  ASSERT_EQ(Net({"SEND", "root", "Quota\x1b[2J alert\x07 for\r\nC:\\data \xc2\x9b" "31m\x9b" "0m \xc3\xa9t\xc3\xa9"}), 0u);
  std::string screen = Screen();
  EXPECT_NE(screen.find("Message from "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" to root on "), std::string::npos) << screen;
  EXPECT_NE(screen.find("Quota[2J alert forC:\\data 31m0m \xc3\xa9t\xc3\xa9"), std::string::npos) << screen;
  EXPECT_EQ(screen.find('\x1b'), std::string::npos);
  EXPECT_EQ(screen.find('\x07'), std::string::npos);
  EXPECT_EQ(screen.find("\x9b"), std::string::npos);
  // Words of the text come as separate arguments too, joined by blanks.
  ASSERT_EQ(Net({"send", "root", "two", "words"}), 0u);
  EXPECT_NE(Screen().find("two words"), std::string::npos);
}

TEST_F(NetSendTest, OnlyTheAccountsOwnTerminalsAreWritten) {
  // A terminal that is not the account's own is never written.
  ASSERT_EQ(fchown(slave_, 12345, 12345), 0);
  EXPECT_EQ(Net({"send", "root", "hello"}), 1u);
  EXPECT_EQ(Screen().find("hello"), std::string::npos);
  // An account that is not logged on, one that does not exist, a line that
  // leaves /dev.
  AddLogin("daemon", "../tmp/x");
  EXPECT_EQ(Net({"send", "daemon", "hello"}), 1u);
  EXPECT_EQ(Net({"send", "no-such-account-xyz", "hello"}), 1u);
  EXPECT_EQ(Net({"send", "root"}), 2u);
  EXPECT_EQ(Net({"receive", "root", "hello"}), 2u);
}

}  // namespace
