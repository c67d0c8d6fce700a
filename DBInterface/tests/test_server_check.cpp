// GVCli talks only to a quota server that runs as root or as the service
// account: on this machine and through the remote shell, a pipe whose socket
// belongs to another account is refused before any request is sent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ServerFixture.h"
#include "gv/GVCli.h"

namespace {

class ServerCheckTest : public gvsrvtest::ServerTest {
 protected:
  void Configure() override {
    SetText("SYSTEM\\Network\\Computers\\FARHOST", "Address", "farhost.example");
    // The remote shell: runs the far side's command on this same machine.
    script_ = dir_.path() / "rsh";
    std::ofstream(script_) << "#!/bin/sh\n"
                           << "[ \"$1\" = farhost.example ] && [ \"$2\" = gvmachine ] || exit 3\n"
                           << "shift 2\n"
                           << "exec env GRAVONEL_MACHINE='" << root_.string() << "' '" << std::getenv("GV_BUILD_BIN")
                           << "/gvmachine' \"$@\"\n";
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    setenv("GRAVONEL_RSH", script_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("GRAVONEL_RSH");
    gvsrvtest::ServerTest::TearDown();
  }

  static uint32_t Ask(const char* server, std::string* name) {
    gv::GVCli cli;
    uint32_t rc = cli.Connect(server);
    if (rc != 0) return rc;
    char text[gv::GVCli::kUserNameSize] = "";
    int admin = 0;
    rc = cli.UserInfo(text, admin);
    if (name) *name = text;
    return rc;
  }

  std::filesystem::path script_;
};

TEST_F(ServerCheckTest, AServerOfAnotherAccountIsRefusedHereAndFarAway) {
  std::string name;
  ASSERT_EQ(Ask(nullptr, &name), 0u);
  EXPECT_EQ(name, "NT AUTHORITY\\SYSTEM");
  ASSERT_EQ(Ask("FARHOST", &name), 0u);
  EXPECT_EQ(name, "NT AUTHORITY\\SYSTEM") << "the far server sees the caller's own account";

  // The socket now belongs to an account that is neither root nor the
  // machine's owner: whoever holds it is not the quota server.
  std::string socket = (root_ / "run" / "pipe" / "GVServerNamedPipe").string();
  ASSERT_EQ(::chown(socket.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Ask(nullptr, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_NE(Ask("FARHOST", nullptr), 0u);
  ASSERT_EQ(::chown(socket.c_str(), 0, 0), 0);
  EXPECT_EQ(Ask(nullptr, nullptr), 0u);
  EXPECT_EQ(Ask("FARHOST", nullptr), 0u);
}

}  // namespace
