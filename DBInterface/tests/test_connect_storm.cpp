// One account's processes connecting to GVSrv's request pipe and hanging up,
// as fast as they can: root and an account that holds no session are still
// served at their first connect, every time.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "gvsvc/ProductKey.h"

namespace {

using gvsrvtest::RawClient;
using namespace gv;

constexpr uid_t kNobody = 65534;
constexpr int kStormers = 32;
constexpr int kOpens = 20;

// A uid no other test uses (the server knows an account by its uid).
uid_t FreshUid() { return 3500000 + (static_cast<uid_t>(::getpid()) % 10000) * 10; }

// Opens a session with no wait for a busy pipe and asks one thing.
bool ServedAtOnce() {
  RawClient client;
  if (client.Open(0) != 0 || !client.SendHeader(GVUserInfo)) return false;
  return client.Receive().size() == sizeof(GVServerCommunicationUserRec);
}

class ConnectStormTest : public gvsrvtest::ServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void Configure() override { SetText(gvsvc::kProductKey, "SessionIdleMilliseconds", "0"); }
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    children_.clear();
    ServerTest::TearDown();
  }

  // A process of uid that connects to the pipe's socket, reads the server's
  // greeting and hangs up, again and again until it is killed. A busy
  // greeting it answers with a pause of a millisecond, as a client waiting
  // for a free instance looks again. Only raw calls after the fork.
  bool StartStormer(uid_t uid, const sockaddr_un& address) {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(2);
      for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) _exit(3);
        uint32_t greeting[4] = {};
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::recv(fd, greeting, sizeof greeting, 0) == sizeof greeting && greeting[1] != 0)
          ::usleep(1000);
        ::close(fd);
      }
    }
    children_.push_back(pid);
    return true;
  }

  std::vector<pid_t> children_;
};

// The parameter: whether the one served is root (else a new account).
TEST_P(ConnectStormTest, RootAndAnAccountHoldingNoSessionAreServedAtTheirFirstConnect) {
  const bool root = GetParam();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (root_ / "run" / "pipe" / "GVServerNamedPipe").string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (int i = 0; i < kStormers; ++i) ASSERT_TRUE(StartStormer(kNobody, address));

  if (root) {
    int refused = 0;
    for (int i = 0; i < kOpens; ++i) refused += ServedAtOnce() ? 0 : 1;
    EXPECT_EQ(refused, 0) << "of root's " << kOpens << " sessions";
  } else {
    const uid_t fresh = FreshUid();
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(fresh) != 0 || ::setuid(fresh) != 0) _exit(100);
      int refused = 0;
      for (int i = 0; i < kOpens; ++i) refused += ServedAtOnce() ? 0 : 1;
      _exit(refused);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "of the new account's " << kOpens << " sessions";
  }
  EXPECT_TRUE(ServiceRunning()) << ServiceOutput();
}

INSTANTIATE_TEST_SUITE_P(Served, ConnectStormTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Root" : "NewAccount");
                         });

}  // namespace
