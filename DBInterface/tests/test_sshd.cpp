// The request pipe of another computer through a real sshd on loopback: the
// test runs its own sshd with a host key and a user key made here, the remote
// shell is ssh, and the far side's "gvmachine pipe-connect" joins GVSrv's
// pipe. The client runs as an ordinary account, which the far server sees.
#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ServerFixture.h"
#include "gv/GVCli.h"

namespace {

namespace fs = std::filesystem;

// This account exists only for the length of a test. Its name also appears in AllowUsers and in
// the caller name the test expects.
constexpr char kUser[] = "gvsrvtssh";
constexpr char kSshd[] = "/usr/sbin/sshd";

// Binding to port 0 lets the kernel pick an unused port, which getsockname reads back. The socket
// is closed again so that sshd can bind the number itself. Gives 0 on failure.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

class SshdTest : public gvsrvtest::ServerTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running sshd and making accounts needs root";
    if (::access(kSshd, X_OK) != 0) GTEST_SKIP() << "sshd is not installed (scripts/install-deps installs it)";
    // Removes an account left by an interrupted run, since useradd refuses an existing name.
    // Usually there is none, so the result is ignored.
    Shell(std::string("userdel ") + kUser + " >/dev/null 2>&1");
    // A login shell, and a password field that is empty of any password but
    // not locked, so sshd lets the key in.
    ASSERT_EQ(Shell(std::string("useradd -M -N -s /bin/sh ") + kUser + " && usermod -p '*' " + kUser), 0);
    gvsrvtest::ServerTest::SetUp();
    // A fatal failure or skip in the base SetUp returns only from that function, so it has to be
    // checked here.
    if (HasFatalFailure() || IsSkipped()) return;

    fs::path ssh = dir_.path() / "ssh";
    fs::create_directories(ssh);
    fs::permissions(ssh, fs::perms(0755));
    std::string s = ssh.string();
    // Neither key has a passphrase, so nothing prompts. The client runs as the test account and
    // must read its private key, hence the chown.
    ASSERT_EQ(Shell("ssh-keygen -q -t ed25519 -N '' -f " + s + "/host_key && ssh-keygen -q -t ed25519 -N '' -f " + s +
                  "/user_key && cp " + s + "/user_key.pub " + s + "/authorized_keys && chown " + kUser + " " + s +
                  "/user_key"),
              0);
    // The far side: the command ssh asks for, run on this machine root.
    std::ofstream(ssh / "far-side") << "#!/bin/sh\nset -- $SSH_ORIGINAL_COMMAND\n[ \"$1\" = gvmachine ] || exit 3\n"
                                    << "shift\nexec env GRAVONEL_MACHINE='" << root_.string() << "' '"
                                    << std::getenv("GV_BUILD_BIN") << "/gvmachine' \"$@\"\n";
    // The script splits the requested command into words, exits with 3 unless the first is
    // gvmachine, and passes the rest to the built binary with this test's machine root.
    fs::permissions(ssh / "far-side", fs::perms(0755));
    port_ = FreePort();
    ASSERT_GT(port_, 0);
    // ForceCommand runs far-side whatever the client asks for; sshd leaves the request in
    // SSH_ORIGINAL_COMMAND. StrictModes is off because the key file lies in a test directory, not
    // in the account's home.
    std::ofstream(ssh / "sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\n"
                                       << "HostKey " << s << "/host_key\nPidFile " << s << "/sshd.pid\n"
                                       << "AuthorizedKeysFile " << s << "/authorized_keys\n"
                                       << "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                       << "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                                       << "AllowUsers " << kUser << "\nForceCommand " << s << "/far-side\n"
                                       << "LogLevel ERROR\n";
    fs::create_directories("/run/sshd");
    // With -D sshd stays in the foreground, so this pid is the daemon's own and TearDown can
    // signal and reap it.
    sshd_ = ::fork();
    if (sshd_ == 0) {
      ::execl(kSshd, kSshd, "-D", "-f", (s + "/sshd_config").c_str(), "-E", (s + "/sshd.log").c_str(),
              static_cast<char*>(nullptr));
      // _exit skips the exit handlers and stdio buffers copied from the test process.
      _exit(127);
    }
    // Ready once it listens.
    for (int i = 0; i < 500; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) break;
      ::usleep(10000);
    }
    // The host key is new in every run, so it is neither checked against nor saved to a
    // known-hosts file. BatchMode makes ssh fail instead of prompting.
    rsh_ = "ssh -T -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
           " -p " +
           std::to_string(port_) + " -i " + s + "/user_key";
  }

  void Configure() override { SetText("SYSTEM\\Network\\Computers\\LOOPHOST", "Address", "127.0.0.1"); }

  void TearDown() override {
    // The guard matters after an early skip or a failed fork: sshd_ is then -1, and kill(-1) would
    // signal every process root may signal.
    if (sshd_ > 0) {
      ::kill(sshd_, SIGTERM);
      ::waitpid(sshd_, nullptr, 0);
    }
    gvsrvtest::ServerTest::TearDown();
    Shell(std::string("userdel ") + kUser + " >/dev/null 2>&1");
  }

  int port_ = 0;
  pid_t sshd_ = -1;
  std::string rsh_;
};

TEST_F(SshdTest, RequestsTravelThroughSshAndTheFarServerSeesTheCaller) {
  passwd* pw = ::getpwnam(kUser);
  ASSERT_NE(pw, nullptr);
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  // The values start as failures, so a child that cannot connect still sends a complete struct and
  // the checks below fail on it.
  struct Seen {
    uint32_t info = 0xFFFFFFFF;
    char name[260] = "";
    uint32_t properties = 0xFFFFFFFF;
  };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Only the child gives up root. It sends its results back as bytes because gtest failures
  // recorded in a forked child would not reach the parent.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The order matters: after setuid the process may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(2);
    ::setenv("GRAVONEL_RSH", rsh_.c_str(), 1);
    Seen s;
    gv::GVCli cli;
    if (cli.Connect("LOOPHOST") == 0) {
      int admin = 0;
      s.info = cli.UserInfo(s.name, admin);
      char version[8], build[8], type[20], owner[80], organization[80], reserved[30], directory[260];
      s.properties = cli.GetProperties(version, build, type, owner, organization, reserved, directory);
    }
    _exit(::write(fds[1], &s, sizeof s) == sizeof s ? 0 : 3);
  }
  ::close(fds[1]);
  Seen seen;
  // The parent has closed its own write end, so a child that dies early gives a read of 0 bytes
  // instead of blocking forever.
  ASSERT_EQ(::read(fds[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(seen.info, 0u);
  EXPECT_STREQ(seen.name, (std::string("FILESRV\\") + kUser).c_str()) << "the far server sees the caller";
  EXPECT_EQ(seen.properties, 0u);
}

}  // namespace
