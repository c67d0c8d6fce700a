// How GVSrv shares its sessions among accounts: an ordinary account gets its
// share and no more, administrators keep room of their own, and a session
// whose client asks nothing for the idle limit ends, saying so in the log.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "Server.h"
#include "gvsvc/ProductKey.h"

namespace {

using gvsrvtest::RawClient;
using namespace gv;

// Whether a client got a session: its open succeeded and a request was
// answered. A busy pipe (the listener has not yet offered its next
// instance) is waited for, as every client of the server waits; a client
// past its share is refused after it connected.
bool Served(RawClient& client) {
  if (client.Open() != 0 || !client.SendHeader(GVUserInfo)) return false;
  return client.Receive().size() == sizeof(GVServerCommunicationUserRec);
}

// A child process running as uid/gid that opens `attempts` clients and keeps
// them. It reports how many were served, then holds them until Release
// ends it.
class Holder {
 public:
  Holder(uid_t uid, gid_t gid, int attempts) {
    int up[2];
    if (::pipe(up) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(2);
      std::vector<std::unique_ptr<RawClient>> clients;
      int served = 0;
      for (int i = 0; i < attempts; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        if (Served(*clients.back())) ++served;
      }
      (void)!::write(up[1], &served, sizeof served);
      for (;;) ::pause();
    }
    ::close(up[1]);
    if (::read(up[0], &served_, sizeof served_) != sizeof served_) served_ = -1;
    ::close(up[0]);
  }
  ~Holder() { Release(); }

  int served() const { return served_; }
  void Release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int served_ = -1;
};

constexpr uid_t kNobody = 65534;

// Another ordinary account of every Debian system.
uid_t OtherUid() {
  passwd* pw = ::getpwnam("daemon");
  return pw ? pw->pw_uid : 1;
}

class SessionShareTest : public gvsrvtest::ServerTest {
 protected:
  void Configure() override {
    SetText(gvsvc::kProductKey, "SessionsPerAccount", "4");
    SetText(gvsvc::kProductKey, "SessionIdleMilliseconds", "0");
  }
};

TEST_F(SessionShareTest, AnAccountGetsItsShareAndOthersAndRootStillGetIn) {
  GvSetPipeWaitLimit(5000);
  Holder flooder(kNobody, kNobody, 30);
  EXPECT_EQ(flooder.served(), 4);
  Holder other(OtherUid(), kNobody, 10);
  EXPECT_EQ(other.served(), 4);
  std::vector<std::unique_ptr<RawClient>> root;
  for (int i = 0; i < 20; ++i) {
    root.push_back(std::make_unique<RawClient>());
    EXPECT_TRUE(Served(*root.back())) << "root's client " << i;
  }
  // A share given back is there to take again. The server gives it back as
  // each session thread notices its client is gone; wait for the flooder's
  // four session threads to end (bounded), then take the share again.
  int threads = ServiceThreads();
  ASSERT_GT(threads, 4);
  flooder.Release();
  for (int i = 0; i < 400 && ServiceThreads() > threads - 4; ++i) ::usleep(50000);
  ASSERT_LE(ServiceThreads(), threads - 4) << "the flooder's sessions never ended";
  Holder again(kNobody, kNobody, 10);
  EXPECT_EQ(again.served(), 4);
  EXPECT_TRUE(ServiceRunning());
}

class SessionReserveTest : public gvsrvtest::ServerTest {
 protected:
  void Configure() override {
    SetText(gvsvc::kProductKey, "SessionsPerAccount", "0");  // no share: only the ordinary total bounds
    SetText(gvsvc::kProductKey, "SessionIdleMilliseconds", "0");
  }
};

TEST_F(SessionReserveTest, OrdinaryAccountsLeaveTheAdministratorsTheirSessions) {
  GvSetPipeWaitLimit(5000);
  Holder flooder(kNobody, kNobody, gvsrv::kMaxSessions + 10);
  EXPECT_EQ(flooder.served(), static_cast<int>(gvsrv::kMaxSessions - gvsrv::kAdministratorSessions));
  std::vector<std::unique_ptr<RawClient>> root;
  for (unsigned i = 0; i < gvsrv::kAdministratorSessions; ++i) {
    root.push_back(std::make_unique<RawClient>());
    EXPECT_TRUE(Served(*root.back())) << "root's client " << i;
  }
}

class SessionIdleTest : public gvsrvtest::ServerTest {
 protected:
  void Configure() override {
    SetText(gvsvc::kProductKey, "SessionsPerAccount", "2");
    SetText(gvsvc::kProductKey, "SessionIdleMilliseconds", "300");
  }
  std::string Log() {
    std::ifstream in(root_ / "Program Files" / "Gravonel" / "bin" / "GVServer.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(SessionIdleTest, AnIdleSessionEndsAndGivesItsShareBack) {
  GvSetPipeWaitLimit(60000);
  // A client that connects and asks nothing, and one that sends half a
  // request: the server ends both (a read on them would otherwise wait for
  // the whole pipe wait limit).
  struct Case {
    const char* what;
    bool header;
  };
  for (const Case& c : {Case{"nothing asked", false}, Case{"a header without its body", true}}) {
    SCOPED_TRACE(c.what);
    RawClient client;
    ASSERT_EQ(client.Open(), 0u);
    if (c.header) {
      ASSERT_TRUE(client.SendHeader(GVGet__3));
    }
    DWORD error = 0;
    EXPECT_TRUE(client.Receive(&error).empty());
    EXPECT_NE(error, static_cast<DWORD>(ERROR_SEM_TIMEOUT)) << "the server kept the session";
  }
  std::string log = Log();
  EXPECT_NE(log.find("no request for 300 ms"), std::string::npos) << log;
  // An account whose clients hold their sessions idle gets its share back
  // once the server ends them (waited for, bounded).
  Holder idle(kNobody, kNobody, 2);
  EXPECT_EQ(idle.served(), 2);
  int served = 0;
  for (int i = 0; i < 100 && served != 2; ++i) {
    Holder next(kNobody, kNobody, 2);
    served = next.served();
    if (served != 2) ::usleep(100000);
  }
  EXPECT_EQ(served, 2);
}

TEST_F(SessionIdleTest, ASessionWhoseClientTakesNoReplyEnds) {
  GvSetPipeWaitLimit(60000);
  // A client that sends requests and never reads a reply: once its pipe is
  // full the server's write waits for it, and the idle limit ends that wait
  // as it ends a wait for the next request.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (root_ / "run" / "pipe" / "GVServerNamedPipe").string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  uint32_t greeting[4] = {};
  ASSERT_EQ(::recv(fd, greeting, sizeof greeting, 0), static_cast<ssize_t>(sizeof greeting));
  ASSERT_EQ(greeting[1], 0u) << "the server refused the client";
  // Requests until the server takes no more: it is then held in a reply's
  // write (a server waiting for a request takes the next one at once). The
  // server ends the session, and with it this socket, within the limit; a
  // server that keeps it lets the wait run out.
  GVServerCommunicationBoolRec header;
  header._uiCode = GVUserInfo;
  bool ended = false;
  for (int i = 0; i < 100000 && !ended; ++i) {
    if (::send(fd, &header, sizeof header, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof header))
      continue;
    if (errno != EAGAIN) {
      ended = true;  // the server shut the connection
      break;
    }
    pollfd wait{fd, POLLOUT, 0};
    int n = ::poll(&wait, 1, 20000);
    if (n == 0) break;  // the server kept the session
    ended = (wait.revents & (POLLHUP | POLLERR)) != 0;
  }
  ::close(fd);
  EXPECT_TRUE(ended) << "the server kept a session whose client takes no reply";
  std::string log;
  for (int i = 0; i < 200 && log.find("no reply taken for 300 ms") == std::string::npos; ++i) {
    if (i) ::usleep(50000);
    log = Log();
  }
  EXPECT_NE(log.find("no reply taken for 300 ms"), std::string::npos) << log;
  RawClient next;
  EXPECT_TRUE(Served(next));
}

// The pipe's name must exist for as long as the server runs: a client that
// comes while every instance is busy waits for one, but one that finds no
// name takes the server for stopped. Sessions that end while the listener
// is still between handing one client off and offering the next instance
// must not take the name with them.
class PipeNameTest : public gvsrvtest::ServerTest {};

TEST_F(PipeNameTest, TheNameStaysWhileSessionsComeAndGo) {
  GvSetPipeWaitLimit(20000);
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (root_ / "run" / "pipe").c_str(), IN_DELETE | IN_MOVED_FROM), 0);
  // Clients that leave at once and clients that ask one thing and leave,
  // one after another as a busy console's would.
  int not_found = 0;
  for (int i = 0; i < 300; ++i) {
    RawClient client;
    DWORD rc = client.Open();
    if (rc == ERROR_FILE_NOT_FOUND) ++not_found;
    if (rc != 0) continue;
    if (i % 2 && client.SendHeader(GVUserInfo)) client.Receive();
  }
  EXPECT_EQ(not_found, 0) << "clients found no server";
  std::vector<std::string> gone;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    ssize_t got = ::read(watch, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      auto* event = reinterpret_cast<inotify_event*>(buffer + at);
      std::string name = event->len ? event->name : "";
      if (!name.empty() && name[0] != '.') gone.push_back(name);  // not a socket bound under its private name
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_TRUE(gone.empty()) << "the pipe's name went away " << gone.size() << " times, first " << gone.front();
  EXPECT_TRUE(ServiceRunning()) << ServiceOutput();
}

}  // namespace
