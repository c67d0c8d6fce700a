// One account's processes connecting to GVSrv's request pipe and hanging up,
// as fast as they can: root and an account that holds no session are still
// served at their first connect, every time, also while the listener is held
// in the start of one of that account's sessions.
#include <gtest/gtest.h>

#include <fcntl.h>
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

  // The pipe's socket, for the stormers' raw connects.
  sockaddr_un PipeAddress() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (root_ / "run" / "pipe" / "GVServerNamedPipe").string();
    if (path.size() < sizeof address.sun_path) std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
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
  const sockaddr_un address = PipeAddress();
  ASSERT_NE(address.sun_path[0], '\0');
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

// The listener runs in a child process of the test, made before any thread
// and killed at the end, with the session-start hook set: the first client
// whose session it is about to start (one of the storm's, come before any
// other) holds it there until the test lets it go on. No instance can be
// offered after that one meanwhile, so a client served now was served by an
// instance that listened already.
class HeldSessionStartTest : public ConnectStormTest {
 protected:
  HeldSessionStartTest() { start_ = false; }

  // Starts the listener; false when it did not come up.
  bool StartListener() {
    gvsrvtest::ListenerChild listener;
    if (!listener.Start(gvsrv::session_start_hook, &HoldFirstStart, &children_)) return false;
    held_ = listener.from_child;
    go_ = listener.to_child;
    return true;
  }

  // Whether the listener is held in the start of a session now.
  bool Held() {
    char c = 0;
    return ::read(held_, &c, 1) == 1 && c == 'H';
  }

  void LetGo() {
    char c = 'G';
    (void)!::write(go_, &c, 1);
  }

  static void HoldFirstStart() {
    static bool held = false;  // the listener's own thread only
    if (held) return;
    held = true;
    gvsrvtest::ListenerChild::TellAndWait('H');
  }

  int held_ = -1, go_ = -1;
};

// A process of uid opens a session with no wait for a busy pipe and writes
// 'S' to report when its open succeeded, else 'B'; then it asks one thing
// and ends with 0 when the answer came.
pid_t StartClient(uid_t uid, int report) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) _exit(100);
  RawClient client;
  const bool opened = client.Open(0) == 0;
  char outcome = opened ? 'S' : 'B';
  if (::write(report, &outcome, 1) != 1 || !opened || !client.SendHeader(GVUserInfo)) _exit(101);
  _exit(client.Receive().size() == sizeof(GVServerCommunicationUserRec) ? 0 : 102);
}

TEST_P(HeldSessionStartTest, RootAndAnAccountHoldingNoSessionAreServedWhileTheListenerStartsAStormersSession) {
  const bool root = GetParam();
  ASSERT_TRUE(StartListener()) << "the listener did not come up";
  const sockaddr_un address = PipeAddress();
  ASSERT_NE(address.sun_path[0], '\0');
  for (int i = 0; i < kStormers; ++i) ASSERT_TRUE(StartStormer(kNobody, address));
  ASSERT_TRUE(Held()) << "the listener ended";

  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t client = StartClient(root ? 0 : FreshUid(), report[1]);
  ::close(report[1]);
  ASSERT_GT(client, 0);
  children_.push_back(client);
  char outcome = 0;
  const bool reported = ::read(report[0], &outcome, 1) == 1;
  ::close(report[0]);
  LetGo();
  ASSERT_TRUE(reported) << "the client ended before its open";
  EXPECT_EQ(outcome, 'S') << "the open was refused as busy";
  int status = 0;
  ASSERT_EQ(::waitpid(client, &status, 0), client);
  children_.pop_back();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "once the listener went on, the request was answered";
}

INSTANTIATE_TEST_SUITE_P(Served, HeldSessionStartTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Root" : "NewAccount");
                         });

}  // namespace
